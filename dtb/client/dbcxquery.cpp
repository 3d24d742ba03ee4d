// A client view's filter and query: filter reads and writes kept in the view's own copy, browse
// mode, the media query, the query's status and cancel, and the texts of the filter dialogs.
#include <cstring>
#include <iterator>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dbcxtext_int.h"
#include "dtb/client.h"
#include "dtb/query.h"
#include "dtb/view.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/txtutil.h"
#include "sup/utf8.h"
#include "sup/util.h"

namespace {

constexpr uint32_t Msg(uint32_t number) {
  return SvcMessageId(MSG_GROUP_SUPPORT, number);
}

enum : uint32_t {
  FILTER_OPERATION = 0,
  FILTER_SERVER_VIEW = 4,
  FILTER_RECORD = 12,
  VALUE_BYTES = 128,
};

// The messages of one kind of range, for range kinds 0 to 4.
constexpr uint32_t kDateTexts[] = {Msg(0x016B), Msg(0x016C), Msg(0x016D), Msg(0x016E), Msg(0x016F)};
constexpr uint32_t kSizeTexts[] = {Msg(0x0170), Msg(0x0171), Msg(0x0172), Msg(0x0173), Msg(0x0174)};
constexpr uint32_t kInstanceTexts[] = {Msg(0x0175), Msg(0x0176), Msg(0x0177), Msg(0x0178),
                                       Msg(0x0179)};
constexpr char kUnknownRange[] = "?";
constexpr uint32_t kMsgAttrOpen = Msg(0x017A);
constexpr uint32_t kMsgAttrClose = Msg(0x0186);
struct AttributeMark {
  uint32_t bit;
  uint32_t set;
  uint32_t clear;
};
constexpr AttributeMark kAttributeMarks[] = {
    {0x1, Msg(0x017D), Msg(0x017C)},
    {0x2, Msg(0x017F), Msg(0x017B)},
    {0x4, Msg(0x0180), Msg(0x017C)},
};

// A FILTER operation without a filter of its own (cancel, status): the reply's filter area.
uint32_t QueryRequest(SVC_HANDLE view, uint32_t operation, uint8_t* area) {
  return PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[DTB_FILTER_BODY_BYTES] = {};
    bytes::PutU32(body + FILTER_OPERATION, operation);
    bytes::PutU64(body + FILTER_SERVER_VIEW, serverView);
    uint8_t reply[DTB_FILTER_BODY_BYTES];
    const uint32_t status = PrvDtbRequest(connection, DTB_REQUEST_FILTER, body, sizeof body,
                                          {reply, sizeof reply, false});
    if (status == SVC_OK && area != nullptr)
      std::memcpy(area, reply + FILTER_RECORD, DTB_FILTER_BYTES);
    return status;
  });
}

// Reads the filter, lets `change` edit it and writes it back.
template <typename Change>
uint32_t ChangeFilter(SVC_HANDLE view, Change change) {
  DTBFILTER filter{};
  uint32_t status = EntGetViewFilter(view, &filter);
  if (status != SVC_OK) return status;
  change(filter);
  return EntSetViewFilter(view, &filter);
}

// The range's message, formatted with the two value texts it names.
uint32_t FormatRange(const uint32_t (&texts)[5], uint32_t kind, const char* low, const char* high,
                     uint32_t size, char* text) {
  if (text == nullptr) return size == 0 ? uint32_t{SVC_OK} : uint32_t{SVC_BAD_ARGUMENT};
  if (size == 0) return SVC_OK;
  if (kind >= std::size(texts)) {
    Utf8ncpy(text, kUnknownRange, size);
    return SVC_OK;
  }
  const char* format = SvcGetMessagePtr(texts[kind]);
  switch (kind) {
    case DTB_RANGE_ANY:
      Utf8ncpy(text, format, size);
      break;
    case DTB_RANGE_BELOW:
      Txtsnprintf(text, size, format, high);
      break;
    case DTB_RANGE_ABOVE:
      Txtsnprintf(text, size, format, low);
      break;
    default:
      Txtsnprintf(text, size, format, low, high);
      break;
  }
  return SVC_OK;
}

void DateText(uint32_t time, char (&text)[VALUE_BYTES]) {
  text[0] = 0;
  SUP_IGNORE_STATUS(SvcGetDateTimeString(time, DATETIME_SHORT, sizeof text, text));
}

void SizeText(const uint64_t* value, char (&text)[VALUE_BYTES]) {
  text[0] = 0;
  if (value == nullptr) return;
  const SVC_QWORD quantity{static_cast<uint32_t>(*value), static_cast<uint32_t>(*value >> 32)};
  SUP_IGNORE_STATUS(SvcGetSizeStringFromQword(&quantity, sizeof text, text));
}

}  // namespace

uint32_t EntGetViewFilter(SVC_HANDLE view, DTBFILTER* filter) {
  if (filter == nullptr) return SVC_BAD_ARGUMENT;
  DTBFILTER answer{};
  const uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    return PrvFilterRequest(connection, DTB_FILTER_READ, serverView, &answer);
  });
  if (status == SVC_OK) *filter = answer;
  return status;
}

uint32_t EntSetViewFilter(SVC_HANDLE handle, DTBFILTER* filter) {
  if (filter == nullptr) return SVC_BAD_ARGUMENT;
  DTBFILTER answer = *filter;
  uint32_t status = PrvRunViewChange(handle, [&](SVC_HANDLE connection, uint64_t serverView) {
    answer = *filter;
    return PrvFilterRequest(connection, DTB_FILTER_WRITE, serverView, &answer);
  });
  if (status != SVC_OK) return status;
  *filter = answer;
  DtbPinnedView view(handle);
  status = view.status();
  if (status != SVC_OK) return status;
  DtbContextLock hold(view->record);
  view->filter = answer;
  return SVC_OK;
}

uint32_t EntSetFilterViewBrowseMode(SVC_HANDLE view) {
  return ChangeFilter(view, [](DTBFILTER& filter) { filter.filterFlags |= DTB_FILTER_BROWSE; });
}

uint32_t EntClearFilterViewBrowseMode(SVC_HANDLE view) {
  return ChangeFilter(
      view, [](DTBFILTER& filter) { filter.filterFlags &= ~uint32_t{DTB_FILTER_BROWSE}; });
}

uint32_t EntQueryMedia(SVC_HANDLE view, const SVC_GUID* mediaId) {
  if (mediaId == nullptr) return SVC_BAD_ARGUMENT;
  return ChangeFilter(view, [mediaId](DTBFILTER& filter) {
    EntSetDefaultFilter(filter.viewType, &filter);
    filter.mediaIds[0] = *mediaId;
  });
}

uint32_t EntGetQueryStatus(SVC_HANDLE view, uint32_t* running, uint32_t* count) {
  if (running == nullptr || count == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t area[DTB_FILTER_BYTES];
  const uint32_t status = QueryRequest(view, DTB_FILTER_STATUS, area);
  if (status != SVC_OK) return status;
  *running = bytes::GetU32(area + DTB_FILTER_STATUS_RUNNING);
  *count = bytes::GetU32(area + DTB_FILTER_STATUS_COUNT);
  return SVC_OK;
}

uint32_t EntCancelQuery(SVC_HANDLE view) {
  return QueryRequest(view, DTB_FILTER_CANCEL, nullptr);
}

uint32_t EntFormatFilterDate(uint32_t kind, uint32_t low, uint32_t high, uint32_t size,
                             char* text) {
  char lowText[VALUE_BYTES];
  char highText[VALUE_BYTES];
  DateText(low, lowText);
  DateText(high, highText);
  return FormatRange(kDateTexts, kind, lowText, highText, size, text);
}

uint32_t EntFormatFilterSize(uint32_t kind, const uint64_t* low, const uint64_t* high,
                             uint32_t size, char* text) {
  char lowText[VALUE_BYTES];
  char highText[VALUE_BYTES];
  SizeText(low, lowText);
  SizeText(high, highText);
  return FormatRange(kSizeTexts, kind, lowText, highText, size, text);
}

uint32_t EntFormatFilterInstances(uint32_t kind, uint32_t low, uint32_t high, uint32_t size,
                                  char* text) {
  char lowText[VALUE_BYTES];
  char highText[VALUE_BYTES];
  Txtsnprintf(lowText, sizeof lowText, "%u", low);
  Txtsnprintf(highText, sizeof highText, "%u", high);
  return FormatRange(kInstanceTexts, kind, lowText, highText, size, text);
}

uint32_t EntFormatFilterAttribute(uint32_t attributes, uint32_t size, char* text) {
  if (text == nullptr) return size == 0 ? uint32_t{SVC_OK} : uint32_t{SVC_BAD_ARGUMENT};
  if (size == 0) return SVC_OK;
  text[0] = 0;
  PrvAppendText(SvcGetMessagePtr(kMsgAttrOpen), size, text);
  for (const AttributeMark& mark : kAttributeMarks)
    PrvAppendText(SvcGetMessagePtr((attributes & mark.bit) != 0 ? mark.set : mark.clear), size,
                  text);
  PrvAppendText(SvcGetMessagePtr(kMsgAttrClose), size, text);
  return SVC_OK;
}
