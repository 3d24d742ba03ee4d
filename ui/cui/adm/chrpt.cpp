// The script module "rpt": report scripts open a status window, write a line of what they do
// and their progress into it, and learn from each call whether the operator pressed Escape.
// A script's texts are its own: they are cut to the window's line and written as texts, never
// read as formats.
#include "chrpt.h"

#include <string>

#include "chint.h"
#include "cui/form.h"
#include "cui/keys.h"
#include "cui/win.h"
#include "scr/hostcall.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kStyle = 0x450;
constexpr int32_t kRows = 6;
constexpr int32_t kColumns = 52;
constexpr uint32_t kLineColumns = 51;
constexpr uint32_t kKeyPrompts = 0x2A002B;
constexpr uint32_t kProgressText = 0xB005E;
constexpr int32_t kMessageRow = 1;
constexpr int32_t kProgressRow = 3;
constexpr int32_t kMostPercent = 100;

// The status window of the run; used only on the interface thread that runs the scripts.
struct RptInfo {
  SVC_HANDLE statusForm;
  uint32_t running;
};
constinit RptInfo g_rpt{};

// The first `columns` characters of a UTF-8 text, never cutting one in two.
std::string Cut(const char* text, uint32_t columns, uint32_t* count) {
  std::string cut;
  uint32_t characters = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    const bool lead = (static_cast<unsigned char>(*at) & 0xC0) != 0x80;
    if (lead && characters == columns) break;
    if (lead) ++characters;
    cut += *at;
  }
  *count = characters;
  return cut;
}

// Writes the text centred on the row of the window; the key poll follows in any case.
uint32_t WriteLine(SVC_HANDLE form, int32_t row, const char* text) {
  SVC_HANDLE window = 0;
  if (form != 0 && WinGetFormWindow(form, &window) == SVC_OK) {
    uint32_t characters = 0;
    const std::string line = Cut(text, kLineColumns, &characters);
    const int32_t column =
        characters < kLineColumns ? static_cast<int32_t>((kLineColumns - characters) / 2) : 1;
    SUP_IGNORE_STATUS(WinEraseLine(window, row, 1));
    SUP_IGNORE_STATUS(WinPutsAt(window, row, column, line.c_str()));
    SUP_IGNORE_STATUS(WinUpdateScreen());
  }
  uint32_t key = 0;
  if (WinGetKey(window, &key) == SVC_OK && key == WIN_KEY_ESCAPE) return CAD_CANCELLED;
  return SVC_OK;
}

uint32_t CloseStatus() {
  g_rpt.running = 0;
  if (g_rpt.statusForm != 0) SUP_IGNORE_STATUS(WinReleaseForm(g_rpt.statusForm));
  g_rpt.statusForm = 0;
  return SVC_OK;
}

uint32_t RptOpenStatus(_tagSCR_CONTEXT* context, void*) {
  const char* title = nullptr;
  uint32_t status = SeGetStringParameter(context, 0, &title);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(CloseStatus());
  SVC_HANDLE form = 0;
  status = PrvOpenStatusWindow(title, &form);
  if (status != SVC_OK) return status;
  g_rpt.statusForm = form;
  g_rpt.running = 1;
  return SVC_OK;
}

uint32_t RptCloseStatus(_tagSCR_CONTEXT*, void*) {
  return CloseStatus();
}

uint32_t RptSetMessage(_tagSCR_CONTEXT* context, void*) {
  const char* text = nullptr;
  const uint32_t status = SeGetStringParameter(context, 0, &text);
  if (status != SVC_OK) return status;
  return PrvStatusMessage(g_rpt.statusForm, text);
}

uint32_t RptSetProgress(_tagSCR_CONTEXT* context, void*) {
  int32_t percent = 0;
  const uint32_t status = SeGetNumberParameter(context, 0, &percent);
  if (status != SVC_OK) return status;
  return PrvStatusProgress(g_rpt.statusForm, percent);
}

uint32_t RptSession(_tagSCR_CONTEXT*, uint32_t command, void*) {
  switch (command) {
    case SCR_SESSION_FIRST_USE:
      g_rpt.running = 1;
      g_rpt.statusForm = 0;
      return SVC_OK;
    case SCR_SESSION_END_OF_RUN:
      // A script that ended without closing its window leaves none behind.
      return CloseStatus();
    default:
      return CAD_NOT_HANDLED;
  }
}

_tagSCR_MEMBER g_rptExterns[] = {
    SeModuleFunction("rptOpenStatus", SCR_MEMBER_MODULE_ERROR, SCR_ARGUMENT_STRING, 1, 1,
                     RptOpenStatus),
    SeModuleFunction("rptCloseStatus", SCR_MEMBER_MODULE_ERROR, 0, 0, 0, RptCloseStatus),
    SeModuleFunction("rptSetMessage", SCR_MEMBER_MODULE_ERROR, SCR_ARGUMENT_STRING, 1, 1,
                     RptSetMessage),
    SeModuleFunction("rptSetProgress", SCR_MEMBER_MODULE_ERROR, SCR_ARGUMENT_NUMBER, 1, 1,
                     RptSetProgress),
    {},
};

_tagSCR_MODULE g_rptModule = {{}, "rpt", RptSession, nullptr, 0};

}  // namespace

uint32_t PrvOpenStatusWindow(const char* title, SVC_HANDLE* made) {
  *made = 0;
  SVC_HANDLE form = 0;
  uint32_t status = WinAllocateForm(title, kStyle, -1, -1, kRows, kColumns, kRows, kColumns, &form);
  if (status != SVC_OK) return status;
  SVC_HANDLE window = 0;
  status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kKeyPrompts));
  if (status == SVC_OK) status = WinGetFormWindow(form, &window);
  if (status == SVC_OK) status = WinSetFocusWindow(window);
  if (status == SVC_OK) status = WinShowWindow(window);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(WinReleaseForm(form));
    return status;
  }
  *made = form;
  return SVC_OK;
}

uint32_t PrvStatusMessage(SVC_HANDLE form, const char* text) {
  return WriteLine(form, kMessageRow, text);
}

uint32_t PrvStatusProgress(SVC_HANDLE form, int64_t percent) {
  if (percent > kMostPercent) percent = kMostPercent;
  std::string text = SvcGetMessagePtr(kProgressText);
  const size_t mark = text.find("%s");
  if (mark != std::string::npos) text.replace(mark, 2, std::to_string(percent));
  return WriteLine(form, kProgressRow, text.c_str());
}

uint32_t PrvRptInit() {
  return SeRegisterModule(&g_rptModule, g_rptExterns);
}

uint32_t PrvRptDeinit() {
  SUP_IGNORE_STATUS(CloseStatus());
  return SeDeregisterModule(&g_rptModule);
}
