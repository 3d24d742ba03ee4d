// The console administrator's alerts: the list of the catalog's open alerts (Ctrl+A), one
// alert's view with the answers it takes, and the header's sign while an alert is waiting.
#include <cstring>
#include <string>

#include "chint.h"
#include "cui/form.h"
#include "cui/keys.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "cui/win.h"
#include "dtb/alert.h"
#include "dtb/object.h"
#include "sup/datetime.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/txtutil.h"

namespace {

// Message ids follow the layout described for msgc, with the group in bits 16 and up: 0xB03C2 is
// message 0x3C2 of group 0xB, and 0x2A003C is message 0x3C of group 0x2A.
constexpr uint32_t kListTitle = 0xB03C2;
constexpr uint32_t kListHeader = 0xB03C3;
constexpr uint32_t kListHelp = 0xB8078;
constexpr uint32_t kLineFormat = 0xB0057;
constexpr uint32_t kListKeys = 0x2A003C;
// The catalog's texts hold a format at the id the default kind took; the program names it.
constexpr uint32_t kKindDefault = 0xB0058;
constexpr uint32_t kKindWarning = 0x2801A1;
constexpr uint32_t kKindInformation = 0x2801A2;
constexpr uint32_t kPromptCancel = 0x2A0043;
constexpr uint32_t kPromptContinue = 0x2A0044;
constexpr uint32_t kPromptRetry = 0x2A0046;
constexpr uint32_t kListStyle = 0x450;
constexpr uint32_t kPlainViewStyle = 0x459;
constexpr uint32_t kEnterKeepsMarks = 0x40000;
constexpr uint32_t kViewKeyEvent = 56;
constexpr uint32_t kKeyF2 = 0x3C00;
constexpr uint32_t kNameColumns = 40;
constexpr uint32_t kLineBytes = 256;
constexpr uint32_t kPromptBytes = 64;
constexpr int32_t kViewRows = 30;
constexpr int32_t kViewColumns = 78;
constexpr int32_t kSignRow = 2;
constexpr int32_t kSignEraseColumn = 45;
constexpr uint32_t kSignColor = 10;

// Replies of the catalog's alerts.
enum : uint32_t { kReplyContinue = 1, kReplyRetry = 2, kReplyCancel = 4 };

// The header's sign is up; an alert's view is open. Both live on the interface thread.
uint32_t AlertIsPending = 0;
// Set by PrvViewAlert around the whole life of a view, so a second request made meanwhile opens
// nothing.
uint32_t AlertDisplayed = 0;

// Wraps an alert's handle for the two places that carry it: each list item, and slot 0 of the
// view's form. Both callbacks read it back through value.handle.
WinItemData AlertData(SVC_HANDLE alert) {
  WinItemData data{};
  data.type = SVC_VT_HANDLE;
  data.value.handle = alert;
  return data;
}

// The name of the most specific object of the alert that still exists; empty when none does.
std::string ObjectName(const _tagDTBALERT_RQU* record) {
  // Counts down from the last id, so the first lookup that succeeds wins; with three ids the order
  // is 2, 1, 0. The test comes before the decrement because the index is unsigned and could never
  // be seen below 0. Any failed lookup counts as a missing object.
  for (uint32_t index = DTB_ALERT_OBJECTS; index-- > 0;) {
    _tagDTBOBJECT object{};
    if (EntGetObject(hDatabaseView, &record->objectIds[index], 0, &object) == SVC_OK)
      return object.name;
  }
  return "";
}

// Warning is tested last and so wins when both flags are set; with neither flag the default kind
// stays.
const char* KindText(uint32_t flags) {
  uint32_t message = kKindDefault;
  if ((flags & DTB_ALERT_INFORMATION) != 0) message = kKindInformation;
  if ((flags & DTB_ALERT_WARNING) != 0) message = kKindWarning;
  return SvcGetMessagePtr(message);
}

// The list's line of an alert: its time, its kind and its object, in that order.
std::string Line(const _tagDTBALERT_RQU* record) {
  char time[kLineBytes] = "";
  SUP_IGNORE_STATUS(SvcGetDateTimeString(record->timeRaised, 2, sizeof time, time));
  char name[CAD_TEXT_BYTES];
  PrvCopyText(name, ObjectName(record).c_str(), sizeof name);
  // Shortens the name to its column width before it goes into the line, which has a limit of its
  // own below.
  SUP_IGNORE_STATUS(SvcDotDotDot(kNameColumns, name));
  // The format is the program's own; the texts go in as arguments, never as formats.
  std::string line = SvcGetMessagePtr(kLineFormat);
  // Each turn fills the leftmost %s still in the line, so the order here must match the order of
  // the marks in the catalog's format. A format with only two marks shows time and kind and drops
  // the name.
  const char* const parts[] = {time, KindText(record->flags), name};
  for (const char* part : parts) {
    const size_t mark = line.find("%s");
    if (mark == std::string::npos) break;
    line.replace(mark, 2, part);
  }
  return line.substr(0, kLineBytes - 1);
}

// Adds one alert to the list during the walk. It returns SVC_OK for silent alerts, missing records
// and failed additions alike, so none of them reports an error to the walk. The first item added
// becomes the current one.
uint32_t LclEnumAlerts(SVC_HANDLE alert, const _tagDTBALERT_RQU* record, void* user) {
  if (record == nullptr || (record->flags & DTB_ALERT_SILENT) != 0) return SVC_OK;
  const SVC_HANDLE form = *static_cast<SVC_HANDLE*>(user);
  const WinItemData data = AlertData(alert);
  uint32_t index = 0;
  if (WinAddItem(form, 1, Line(record).c_str(), &data, &index) == SVC_OK && index == 0)
    SUP_IGNORE_STATUS(WinSetCurrentItem(form, 1, 0));
  return SVC_OK;
}

// Rebuilds the list from nothing: clears field 1, then lets LclEnumAlerts add a line per alert.
// The deferral is ended before the status is looked at, so a failed walk can't leave the field
// deferred.
uint32_t LclRefreshAlertList(SVC_HANDLE form) {
  SUP_IGNORE_STATUS(WinBeginDeferField(form, 1));
  SUP_IGNORE_STATUS(WinClearList(form, 1));
  // The walk hands this variable's address to LclEnumAlerts, which reads the form's handle back
  // through it.
  SVC_HANDLE user = form;
  const uint32_t status = EntEnumAlerts(hDatabaseView, nullptr, LclEnumAlerts, &user);
  SUP_IGNORE_STATUS(WinEndDeferField(form, 1));
  // The walk ends with 64 after the last alert.
  return status == SVC_NOT_FOUND ? SVC_OK : status;
}

// The view's text: kind, time and object, then what the alert says.
std::string ViewText(const _tagDTBALERT_RQU* record) {
  // The length is bounded by the field because the data may fill it without a terminating NUL.
  const size_t length = strnlen(reinterpret_cast<const char*>(record->data), sizeof record->data);
  return Line(record) + "\n\n" + std::string(reinterpret_cast<const char*>(record->data), length);
}

// Writes the text from row 1, flowing each paragraph by itself, and stops before row kViewRows, so
// at most rows 1 to 29 are used. For "a\n\nb" with short paragraphs, a lands on row 1, row 2 stays
// blank and b lands on row 3. Text beyond the last row is dropped.
void PutFlowed(SVC_HANDLE window, const std::string& text) {
  int32_t row = 1;
  size_t start = 0;
  while (start <= text.size() && row < kViewRows) {
    const size_t end = text.find('\n', start);
    const std::string paragraph = text.substr(start, end == std::string::npos ? end : end - start);
    char table[kViewRows * kLineBytes];
    // On entry this is the number of rows still free; after the call it is the number of lines the
    // paragraph took, which bounds the loop below.
    uint32_t lines = static_cast<uint32_t>(kViewRows - row);
    uint32_t width = kViewColumns - 2;
    if (!paragraph.empty() && WinFlowText(paragraph.c_str(), &lines, &width, table) == SVC_OK) {
      for (uint32_t line = 0; line < lines && row < kViewRows; ++line)
        SUP_IGNORE_STATUS(WinPutsAt(window, row++, 1, table + line * (kViewColumns - 2)));
    } else {
      // An empty paragraph takes one blank row, and so does one that could not be flowed.
      ++row;
    }
    // Needed before the step below: npos + 1 wraps to 0 and would start the text over.
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// Turns a key into a reply, but only if the alert offers that answer. A key without a matching
// flag, an unknown key and an alert already answered all return SVC_OK with nothing sent, so
// callers can't tell from the status whether a reply went out.
uint32_t LclRespondAlert(SVC_HANDLE alert, uint32_t key) {
  _tagDTBALERT_RQU record{};
  // The record is read afresh rather than passed in, since the alert may have been answered while
  // its view was open.
  uint32_t status = EntGetAlertRequest(hDatabaseView, alert, &record);
  if (status != SVC_OK) return status;
  if ((record.flags & DTB_ALERT_ANSWERED) != 0) return SVC_OK;
  DTBALERT_RPL reply{};
  switch (key) {
    case 'r':
    case 'R':
      if ((record.flags & DTB_ALERT_RETRY) == 0) return SVC_OK;
      reply.value = kReplyRetry;
      break;
    case WIN_KEY_ESCAPE:
      if ((record.flags & DTB_ALERT_CANCEL) == 0) return SVC_OK;
      reply.value = kReplyCancel;
      break;
    case WIN_KEY_F10:
    case WIN_KEY_ENTER:
      if ((record.flags & DTB_ALERT_CONTINUE) == 0) return SVC_OK;
      reply.value = kReplyContinue;
      break;
    default:
      return SVC_OK;
  }
  return EntReplyToAlert(hDatabaseView, alert, &reply);
}

// Handles a key in the view. The alert comes from slot 0 of the form, which LclViewAlert must fill
// before the form is edited.
uint32_t LclAlertFormCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  if (event != kViewKeyEvent || variants == nullptr) return SVC_OK;
  SVC_VARIANT slot{};
  uint32_t status = WinGetFormOtherInfo(form, 0, &slot);
  if (status != SVC_OK) return status;
  _tagDTBALERT_RQU record{};
  status = EntGetAlertRequest(hDatabaseView, slot.value.handle, &record);
  if (status != SVC_OK) return status;
  // A reference into the event's variant, so assigning to it replaces the key that the caller
  // sees.
  uint32_t& key = variants->value.u32;
  // Once the alert is answered, whatever key arrives is turned into F10 and no reply is attempted.
  if ((record.flags & DTB_ALERT_ANSWERED) != 0) {
    key = WIN_KEY_F10;
    return SVC_OK;
  }
  if (key == 'r' || key == 'R' || key == kKeyF2 || key == WIN_KEY_ENTER) {
    // A failed reply goes to PrvCatch rather than to the caller, and the key becomes F10 whether
    // or not a reply was sent.
    PrvCatch(LclRespondAlert(slot.value.handle, key));
    key = WIN_KEY_F10;
  }
  return SVC_OK;
}

// Builds, edits and releases the view of one alert; silent alerts return at once. After the form
// is allocated, each step runs only while the status is good, and every path reaches the release
// at the end.
uint32_t LclViewAlert(SVC_HANDLE alert) {
  _tagDTBALERT_RQU record{};
  uint32_t status = EntGetAlertRequest(hDatabaseView, alert, &record);
  if (status != SVC_OK) return status;
  if ((record.flags & DTB_ALERT_SILENT) != 0) return SVC_OK;
  const bool plain = (record.flags & (DTB_ALERT_INFORMATION | DTB_ALERT_WARNING)) != 0;
  char prompts[kPromptBytes] = "";
  const std::pair<uint32_t, uint32_t> answers[] = {{DTB_ALERT_CANCEL, kPromptCancel},
                                                   {DTB_ALERT_CONTINUE, kPromptContinue},
                                                   {DTB_ALERT_RETRY, kPromptRetry}};
  for (const auto& [flag, message] : answers) {
    if ((record.flags & flag) == 0) continue;
    // Each prompt is appended at the current end with only the remaining room as its limit, so the
    // prompts offered share one buffer of kPromptBytes.
    const size_t used = std::strlen(prompts);
    PrvCopyText(prompts + used, SvcGetMessagePtr(message),
                static_cast<uint32_t>(sizeof prompts - used));
  }
  SVC_HANDLE form = 0;
  status = WinAllocateForm("", plain ? kListStyle : kPlainViewStyle, -1, -1, kViewRows,
                           kViewColumns, 0, 0, &form);
  if (status != SVC_OK) return status;
  SVC_HANDLE window = 0;
  status = WinGetFormWindow(form, &window);
  if (status == SVC_OK) {
    PutFlowed(window, ViewText(&record));
    status = WinSetFormScrollLength(form, -1);
  }
  const WinItemData data = AlertData(alert);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, prompts);
  // Slot 0 is set before the callback is installed, because the callback reads the alert's handle
  // from it.
  if (status == SVC_OK) status = WinSetFormOtherInfo(form, 0, &data);
  if (status == SVC_OK) status = WinSetFormCallback(form, LclAlertFormCallback);
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(WinPushKeyPrompt(prompts));
    status = WinEditForm(form);
    // Leaving the view by cancelling counts as the Escape answer. LclRespondAlert checks the flags
    // again, so an alert that doesn't offer cancel is simply closed without a reply.
    if (status == CAD_CANCELLED) status = LclRespondAlert(alert, WIN_KEY_ESCAPE);
    SUP_IGNORE_STATUS(WinPopKeyPrompt());
  }
  SUP_IGNORE_STATUS(WinReleaseForm(form));
  return status;
}

// Opens the current alert when Enter is pressed in the list, then rebuilds the list, since the
// view may have changed which alerts are open. Errors go to PrvCatch, and the form gets SVC_OK in
// every case.
uint32_t PrvCallback_Alerts(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr || variants->value.u32 != WIN_KEY_ENTER)
    return SVC_OK;
  uint32_t count = 0;
  // With an empty list there is no current item to read, so Enter does nothing.
  if (WinGetNumberOfItems(form, 1, &count) != SVC_OK || count == 0) return SVC_OK;
  WinItemData data{};
  uint32_t status = WinGetCurrentItemData(form, 1, &data);
  if (status == SVC_OK) status = PrvViewAlert(data.value.handle);
  if (status == SVC_OK) status = LclRefreshAlertList(form);
  PrvCatch(status);
  return SVC_OK;
}

}  // namespace

// The entry point for showing an alert, used by the list's callback too. If a view is already open
// it returns SVC_OK without showing anything, so success doesn't prove that the alert was seen.
uint32_t PrvViewAlert(SVC_HANDLE alert) {
  if (AlertDisplayed != 0) return SVC_OK;
  AlertDisplayed = 1;
  const uint32_t status = LclViewAlert(alert);
  AlertDisplayed = 0;
  return status;
}

// Shows the list form until the user leaves it. Without a connection it does nothing. Setup stops
// at the first failure and skips the editing, but the status still goes to PrvCatch and the form
// is still released.
uint32_t PrvAlert(uint32_t) {
  if (hConn == 0) return SVC_OK;
  SVC_HANDLE form = 0;
  WinItemData chosen{};
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kListTitle), kListStyle, -1, -1, 14, 76, 0, 0, &form);
  if (status != SVC_OK) {
    PrvCatch(status);
    return SVC_OK;
  }
  status = WinSetFormContextHelp(form, kListHelp);
  if (status == SVC_OK) status = WinAddListToForm(form, 1, kEnterKeepsMarks, 0, 0, 14, 76, &chosen);
  if (status == SVC_OK) status = WinSetListText(form, 1, SvcGetMessagePtr(kListHeader));
  if (status == SVC_OK) status = WinSetFieldCallback(form, 1, PrvCallback_Alerts);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kListKeys));
  // Filled after the list field exists and before editing begins, so the form opens with its lines
  // in place.
  if (status == SVC_OK) status = LclRefreshAlertList(form);
  if (status == SVC_OK) status = WinEditForm(form);
  PrvCatch(status);
  SUP_IGNORE_STATUS(WinReleaseForm(form));
  return SVC_OK;
}

// Keeps the header's sign in step with the catalog. It draws or erases only when the pending state
// differs from AlertIsPending, so repeated calls with no change write nothing to the header.
uint32_t PrvNullKeyProcedure(uint32_t) {
  const SVC_HANDLE header = PrvHeaderWindow();
  if (header == 0) return SVC_OK;
  // The handles are tested first, so the catalog isn't asked without a connection. A lost
  // connection counts as nothing pending, which takes the sign down.
  const bool pending = hConn != 0 && hDatabaseView != 0 && EntIsAlertPending(hDatabaseView) != 0;
  uint32_t rows = 0;
  uint32_t columns = 0;
  SUP_IGNORE_STATUS(WinGetDimensions(&rows, &columns));
  if (pending && AlertIsPending == 0) {
    // The sign is right-aligned with one column to spare: with 80 columns and a sign of 10 bytes
    // it starts at column 69. Erasing starts at kSignEraseColumn, so a sign that began left of
    // column 45 would not be fully removed.
    const char* sign = SvcGetMessagePtr(CAD_MSG_ALERT_SIGN);
    SUP_IGNORE_STATUS(WinSetColor(header, kSignColor));
    SUP_IGNORE_STATUS(
        WinPutsAt(header, kSignRow, static_cast<int32_t>(columns - std::strlen(sign) - 1), sign));
    SUP_IGNORE_STATUS(WinSetColor(header, 0));
    AlertIsPending = 1;
  } else if (!pending && AlertIsPending != 0) {
    SUP_IGNORE_STATUS(WinSetColor(header, 0));
    SUP_IGNORE_STATUS(WinEraseLine(header, kSignRow, kSignEraseColumn));
    AlertIsPending = 0;
  }
  return SVC_OK;
}
