// The count text of one counter of a task's status entry: the count, with its size when the
// task's sizes are meaningful and with its share of the selected figure once that is known.
#include "dtb/texts.h"
#include "qword_int.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/util.h"

namespace {

constexpr uint32_t Msg(uint32_t number) {
  return SvcMessageId(MSG_GROUP_SUPPORT, number);
}

constexpr uint32_t kSizeTextBytes = 64;
constexpr uint32_t kCount = Msg(0x031F);
constexpr uint32_t kCountSize = Msg(0x0320);
constexpr uint32_t kCountPercent = Msg(0x0321);
constexpr uint32_t kCountSizePercent = Msg(0x0322);

}  // namespace

uint32_t EntTaskGetCountString(const uint8_t* statusEntry, uint32_t flags, uint64_t bytes,
                               uint32_t count, uint32_t size, char* text) {
  if (statusEntry == nullptr || text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  const bool sizes = (flags & DTB_STATUS_SIZES_KNOWN) != 0;
  const bool totals = (flags & DTB_STATUS_TOTALS_KNOWN) != 0;
  char sizeText[kSizeTextBytes] = {};
  if (sizes) {
    const SVC_QWORD quantity = qword::Make(bytes);
    const uint32_t status = SvcGetSizeStringFromQword(&quantity, sizeof sizeText, sizeText);
    if (status != SVC_OK) return status;
  }
  uint32_t percent = 0;
  if (totals) {
    const uint32_t status = EntGetStatusPercent(statusEntry, flags, bytes, count, &percent);
    if (status != SVC_OK) return status;
  }
  // The texts take unsigned longs.
  const unsigned long items = count;
  const unsigned long share = percent;
  if (sizes && totals) {
    Txtsnprintf(text, size, SvcGetMessagePtr(kCountSizePercent), items, sizeText, share);
  } else if (totals) {
    Txtsnprintf(text, size, SvcGetMessagePtr(kCountPercent), items, share);
  } else if (sizes) {
    Txtsnprintf(text, size, SvcGetMessagePtr(kCountSize), items, sizeText);
  } else {
    Txtsnprintf(text, size, SvcGetMessagePtr(kCount), items);
  }
  return SVC_OK;
}
