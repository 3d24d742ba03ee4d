// The console installer's text, prompt and status screens: the agreement, the text viewer,
// the final screen, the prompt, one line of text, the message box, and the status window that
// stays on the screen while the script works.
#include "cui/form.h"
#include "cui/html.h"
#include "cui/keys.h"
#include "cui/menu.h"
#include "cui/screen.h"
#include "cui/win.h"
#include "inint.h"
#include "ins/frontend.h"
#include "scr/hostcall.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

// Text placement of a page: where its HTML text goes in the form's window.
struct Page {
  uint32_t (*allocate)(InsForm*);
  uint32_t keyPrompts;
  bool windowTitle;  // the window is titled with string parameter 0
  uint32_t rows;
  bool scrolls;       // the scroll length is set to the end of the text
  bool escapeIsDone;  // Escape accepts the page as F10 does
};

constexpr uint32_t kPageColumns = 74;
constexpr Page kAgreement = {
    PrvInsAllocateLicAgreement, INS_MSG_VIEW_KEYS, false, 1000, true, false};
constexpr Page kNotes = {PrvInsAllocateReleaseNotes, INS_MSG_VIEW_KEYS, false, 148, true, false};
constexpr Page kFinal = {PrvInsAllocateFinalScreen, INS_MSG_FINAL_KEYS, true, 148, true, true};
constexpr Page kPrompt = {PrvInsAllocateConfirmation, INS_MSG_FORM_KEYS, true, 148, false, false};

// Status window rows and the widest text that still starts at its centre column.
constexpr int32_t kSummaryRow = 0;
constexpr int32_t kStatusRow = 2;
constexpr int32_t kStatusRows = 4;
constexpr uint32_t kCentredChars = 51;
constexpr int32_t kCentredColumn = 13;

uint32_t ShowPage(const Page& page, const char* title, const char* text) {
  InsForm record{};
  uint32_t status = page.allocate(&record);
  if (status != SVC_OK) return status;
  SVC_HANDLE window = 0;
  status = WinGetFormWindow(record.form, &window);
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(WinSetFormKeyPrompts(record.form, SvcGetMessagePtr(page.keyPrompts)));
    if (page.windowTitle) SUP_IGNORE_STATUS(WinSetTitle(window, 0, title));
    status = WinPutHtml(window, 1, 1, page.rows, kPageColumns, text);
  }
  if (status == SVC_OK) {
    if (page.scrolls) SUP_IGNORE_STATUS(WinSetFormScrollLength(record.form, -1));
    status = PrvInsEditForm(&record);
  }
  PrvInsReleaseForm(&record);
  if (page.escapeIsDone && status == WIN_ESCAPED) return SVC_OK;
  return PrvInsEscapeStatus(status);
}

// A page whose title and text are string parameters 0 and 1.
uint32_t ShowScriptPage(_tagSCR_CONTEXT* context, const Page& page) {
  const char* title = nullptr;
  const char* text = nullptr;
  uint32_t status = SeGetStringParameter(context, 0, &title);
  if (status == SVC_OK) status = SeGetStringParameter(context, 1, &text);
  if (status != SVC_OK) return status;
  return ShowPage(page, title, text);
}

// One key polled without waiting: 118 when it is Escape; any other key is swallowed.
uint32_t PollForEscape() {
  uint32_t key = 0;
  if (WinGetKey(0, &key) != SVC_OK) return SVC_OK;
  return key == WIN_KEY_ESCAPE ? INS_ESCAPED : SVC_OK;
}

uint32_t StatusWindow(InsRunData* run, SVC_HANDLE* window) {
  return WinGetFormWindow(run != nullptr ? run->statusForm : 0, window);
}

}  // namespace

uint32_t PrvIns_PageEula(_tagSCR_CONTEXT* context, void*) {
  int32_t id = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &id);
  if (status != SVC_OK) return status;
  return ShowPage(kAgreement, nullptr, SvcGetMessagePtr(static_cast<uint32_t>(id)));
}

uint32_t PrvIns_ViewText(_tagSCR_CONTEXT* context, void*) {
  return ShowScriptPage(context, kNotes);
}

uint32_t PrvIns_ViewFinalScreen(_tagSCR_CONTEXT* context, void*) {
  return ShowScriptPage(context, kFinal);
}

uint32_t PrvIns_Prompt(_tagSCR_CONTEXT* context, void*) {
  return ShowScriptPage(context, kPrompt);
}

uint32_t PrvIns_GetText(_tagSCR_CONTEXT* context, void*) {
  // Bit 0x2 of the third argument asks for a secret, typed into a masked entry.
  constexpr int32_t kSecretEntry = 0x2;
  int32_t options = 0;
  if (SeGetNumberParameter(context, 2, &options) != SVC_OK) options = 0;
  const auto allocate =
      (options & kSecretEntry) != 0 ? PrvInsAllocateGetSecret : PrvInsAllocateGetText;
  return PrvInsAskText(context, allocate, kInsTextFieldBytes, 7, 73);
}

uint32_t PrvIns_Popup(_tagSCR_CONTEXT* context, void*) {
  const char* title = nullptr;
  const char* text = nullptr;
  int32_t buttons = 0;
  uint32_t status = SeGetStringParameter(context, 0, &title);
  if (status == SVC_OK) status = SeGetStringParameter(context, 1, &text);
  if (status == SVC_OK) status = SeGetNumberParameter(context, 2, &buttons);
  if (status != SVC_OK) return status;
  constexpr int32_t kOk = 0;
  constexpr int32_t kYesNo = 2;
  constexpr uint32_t kBoxStyle = 0x45D;
  if (buttons == kYesNo) return WinYesNoMenu(text, 1) == 1 ? SVC_OK : WIN_ESCAPED;
  uint32_t key = 0;
  if (buttons == kOk) {
    SVC_HANDLE box = 0;
    status = WinBoxHtml(title, kBoxStyle, text, &box);
    if (status != SVC_OK) return status;
    SUP_IGNORE_STATUS(WinWaitKey(box, &key));
    SUP_IGNORE_STATUS(WinClose(box));
    return key == WIN_KEY_F10 ? SVC_OK : WIN_ESCAPED;
  }
  // The text is shown as it is: it is the argument of the format, never the format.
  status = WinWarningBox(&key, WIN_BOX_HTML, title, "%s", text);
  if (status != SVC_OK) return status;
  return key == WIN_KEY_F10 ? SVC_OK : WIN_ESCAPED;
}

uint32_t PrvIns_OpenStatus(_tagSCR_CONTEXT* context, void* moduleData) {
  InsRunData* run = PrvInsRunData(moduleData);
  if (run == nullptr) return SVC_NOT_HANDLED;
  int32_t id = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &id);
  if (status != SVC_OK) return status;
  // A second open replaces the window: the first would otherwise stay on the screen with
  // nothing left to release it.
  if (run->statusForm != 0) {
    SUP_IGNORE_STATUS(WinReleaseForm(run->statusForm));
    run->statusForm = 0;
  }
  status = WinAllocateForm(SvcGetMessagePtr(static_cast<uint32_t>(id)), STD_INS_FRAME_STYLE, -1, -1,
                           6, 52, 6, 52, &run->statusForm);
  if (status != SVC_OK) {
    run->statusForm = 0;
    return status;
  }
  SVC_HANDLE window = 0;
  status = WinGetFormWindow(run->statusForm, &window);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(WinReleaseForm(run->statusForm));
    run->statusForm = 0;
    return status;
  }
  SUP_IGNORE_STATUS(WinSetFormKeyPrompts(run->statusForm, SvcGetMessagePtr(INS_MSG_STATUS_KEYS)));
  status = WinShowWindow(window);
  if (status == SVC_OK) SUP_IGNORE_STATUS(WinSetFocusWindow(window));
  return status;
}

uint32_t PrvIns_UpdateStatus(_tagSCR_CONTEXT* context, void* moduleData) {
  InsRunData* run = PrvInsRunData(moduleData);
  if (run == nullptr || run->statusForm == 0) return SVC_OK;
  uint32_t count = 0;
  uint32_t status = SeGetNumberOfParameters(context, &count);
  if (status != SVC_OK) return status;
  const char* detail = nullptr;
  if (count == 3) {
    const char* unused = nullptr;
    status = SeGetStringParameter(context, 2, &unused);
    if (status == SVC_OK) status = SeGetStringParameter(context, 1, &detail);
    if (status != SVC_OK) return status;
  }
  int32_t id = 0;
  status = SeGetNumberParameter(context, 0, &id);
  if (status != SVC_OK) return status;
  const char* message = SvcGetMessagePtr(static_cast<uint32_t>(id));
  char text[kInsLineBytes];
  if (detail != nullptr) {
    SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, "%s %s", message, detail));
  } else {
    PrvInsCopyText(text, sizeof text, message);
  }
  SVC_HANDLE window = 0;
  status = StatusWindow(run, &window);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(WinBeginDefer(window));
  for (int32_t row = kStatusRow; row < kStatusRow + kStatusRows; ++row) {
    SUP_IGNORE_STATUS(WinEraseLine(window, row, 0));
  }
  const int32_t column = Utf8len(text) <= kCentredChars ? kCentredColumn : 1;
  SUP_IGNORE_STATUS(WinPutsAt(window, kStatusRow, column, text));
  SUP_IGNORE_STATUS(WinEndDefer(window));
  return PollForEscape();
}

uint32_t PrvIns_UpdateSummary(_tagSCR_CONTEXT* context, void* moduleData) {
  InsRunData* run = PrvInsRunData(moduleData);
  if (run == nullptr || run->statusForm == 0) return SVC_OK;
  int32_t id = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &id);
  if (status != SVC_OK) return status;
  SVC_HANDLE window = 0;
  status = StatusWindow(run, &window);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(WinBeginDefer(window));
  SUP_IGNORE_STATUS(WinEraseLine(window, kSummaryRow, 0));
  SUP_IGNORE_STATUS(WinEraseLine(window, kSummaryRow + 1, 0));
  SUP_IGNORE_STATUS(WinPutsAt(window, kSummaryRow, 1, SvcGetMessagePtr(static_cast<uint32_t>(id))));
  SUP_IGNORE_STATUS(WinEndDefer(window));
  return PollForEscape();
}

uint32_t PrvIns_CloseStatus(_tagSCR_CONTEXT*, void* moduleData) {
  InsRunData* run = PrvInsRunData(moduleData);
  SVC_HANDLE window = 0;
  uint32_t status = StatusWindow(run, &window);
  if (status != SVC_OK) return status;
  uint32_t key = 0;
  SUP_IGNORE_STATUS(WinGetKey(0, &key));
  SUP_IGNORE_STATUS(WinReleaseForm(run->statusForm));
  run->statusForm = 0;
  return SVC_OK;
}
