// GUIDs made from the clock and a counter, without any network hardware identity.
#include "sup/guid.h"

#include <atomic>

#include "guid_int.h"
#include "sup/datetime.h"
#include "sup/status.h"

namespace {

// The sums are added to from many threads at once; each GUID takes the sum its own addition
// produced, and the counter keeps two simultaneous GUIDs apart.
struct GuidState {
  std::atomic<uint32_t> timeSum;
  std::atomic<uint32_t> millisecondSum;
  std::atomic<uint32_t> counter;
};

GuidState g_guidState;

int32_t CompareWord(uint32_t first, uint32_t second) {
  if (first < second) return -1;
  return first > second ? 1 : 0;
}

}  // namespace

void PrvSetGuidCounterStart(uint32_t counter) {
  g_guidState.counter.store(counter);
}

SUP_STATUS SvcNewGuidEx(uint32_t kind, uint32_t counter, SVC_GUID* guid) {
  if (guid == nullptr) return SVC_BAD_ARGUMENT;
  if (counter == 0) counter = g_guidState.counter.fetch_add(1) + 1;
  uint32_t seconds = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&seconds));
  OsdGuidDispatch();
  uint32_t milliseconds = OsdGuidMilliseconds();
  guid->data[0] = kind == 0 ? SVC_GUID_KIND_DEFAULT : kind;
  guid->data[1] = g_guidState.timeSum.fetch_add(seconds) + seconds;
  guid->data[2] = g_guidState.millisecondSum.fetch_add(milliseconds) + milliseconds;
  guid->data[3] = counter;
  return SVC_OK;
}

SUP_STATUS SvcNewGuid(SVC_GUID* guid) {
  return SvcNewGuidEx(0, 0, guid);
}

SUP_EXPORT int32_t SvcCompareGuid(const SVC_GUID* first, const SVC_GUID* second) {
  static constexpr int kOrder[] = {0, 3, 1, 2};
  for (int word : kOrder) {
    int32_t result = CompareWord(first->data[word], second->data[word]);
    if (result != 0) return result;
  }
  return 0;
}

SUP_EXPORT uint32_t SvcIsNullGuid(const SVC_GUID* guid) {
  const uint32_t* words = guid->data;
  return (words[0] | words[1] | words[2] | words[3]) == 0 ? 1 : 0;
}
