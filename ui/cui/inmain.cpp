// The console installer's run record and user interface: the module-event handler that makes
// and frees the record, the start and stop of the window library with its header and redraw
// key, and the builtins that have nothing to show on a console.
#include <cstring>

#include "cui/form.h"
#include "cui/keys.h"
#include "cui/screen.h"
#include "cui/win.h"
#include "inint.h"
#include "ins/frontend.h"
#include "sup/format.h"
#include "sup/kernel.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t kSessionStart = 1;
constexpr uint32_t kSessionEnd = 2;
constexpr uint32_t kHeaderStyle = 4;
constexpr uint32_t kHeaderRows = 3;
constexpr uint32_t kSupportManagers = 3;

constexpr char kAppName[] = "$product$ Installation for %s";
constexpr char kAppCopyright1[] = "$copyright1$";
constexpr char kAppCopyright2[] = "$copyright2$";

// The header window while it is open, and whether the window library runs for the screens;
// written only on the program's one thread.
SVC_HANDLE HeaderWin = 0;
bool ScreensOpen = false;

// The first header line is a format of the operating-system name; the others are shown as
// they expand.
void PutHeaderLine(int32_t row, const char* text, const char* osName) {
  char line[kInsLineBytes];
  PrvInsCopyText(line, sizeof line, text);
  SUP_IGNORE_STATUS(SvcExpandString(sizeof line, line));
  if (osName != nullptr) {
    SUP_IGNORE_STATUS(WinTxtPrintfAt(HeaderWin, row, 1, line, osName));
  } else {
    SUP_IGNORE_STATUS(WinPutsAt(HeaderWin, row, 1, line));
  }
}

uint32_t LclOpenHeader() {
  if (HeaderWin != 0) return SVC_OK;
  uint32_t rows = 0;
  uint32_t columns = 0;
  SUP_IGNORE_STATUS(WinGetDimensions(&rows, &columns));
  SVC_HANDLE window = 0;
  uint32_t status =
      WinOpen("", kHeaderStyle, kHeaderRows, columns, 0, -1, kHeaderRows, columns, &window);
  if (status != SVC_OK) return status;
  HeaderWin = window;
  PutHeaderLine(0, kAppName, PrvInsOsName(SvcGetOSType()));
  PutHeaderLine(1, kAppCopyright1, nullptr);
  PutHeaderLine(2, kAppCopyright2, nullptr);
  return SVC_OK;
}

void LclCloseHeader() {
  if (HeaderWin != 0) SUP_IGNORE_STATUS(WinClose(HeaderWin));
  HeaderWin = 0;
}

// Ctrl+L: the screen driver clears the terminal under the library's lock and every window is
// drawn again.
uint32_t LclRefreshScreen(uint32_t) {
  return WinClearTerminal();
}

}  // namespace

uint32_t PrvIns_SessionCallback(_tagSCR_CONTEXT*, uint32_t event, void* moduleData) {
  SVC_VARIANT* slot = static_cast<SVC_VARIANT*>(moduleData);
  if (event == kSessionStart) {
    void* memory = nullptr;
    uint32_t status = Rel_SvcAllocateMemory(static_cast<uint32_t>(sizeof(InsRunData)), 0,
                                            SvcGetMessagePtr(INS_MSG_RUN_TAG), &memory);
    if (status != SVC_OK) return status;
    std::memset(memory, 0, sizeof(InsRunData));
    *slot = SVC_VARIANT{};
    slot->type = SVC_VT_POINTER;
    slot->value.pointer = memory;
    return SVC_OK;
  }
  if (event == kSessionEnd) {
    InsRunData* run = PrvInsRunData(moduleData);
    if (run == nullptr) return SVC_OK;
    // A script that ended with its status window open leaves no form behind.
    if (run->statusForm != 0) SUP_IGNORE_STATUS(WinReleaseForm(run->statusForm));
    slot->value.pointer = nullptr;
    return Rel_SvcReleaseMemory(run);
  }
  return SVC_NOT_HANDLED;
}

uint32_t PrvIns_InitUI(_tagSCR_CONTEXT*, void*) {
  uint32_t status = WinInitialize();
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcDeinitialize(kSupportManagers));
    SUP_IGNORE_STATUS(Txtprintf("Fatal Error: Unable to initialize U/I manager (%ld)",
                                static_cast<long>(status)));
    return status;
  }
  ScreensOpen = true;
  // Without a hold the output still reaches the terminal, only across the screens.
  SUP_IGNORE_STATUS(PrvInsHoldOutput());
  SUP_IGNORE_STATUS(WinOpenKey());
  SUP_IGNORE_STATUS(SvcLoadMessage(kCuiInsGroup, kCuiInsCatalog));
  SUP_IGNORE_STATUS(WinInstallHotKey(WIN_KEY_CTRL_L, LclRefreshScreen));
  return LclOpenHeader();
}

uint32_t PrvIns_DeinitUI(_tagSCR_CONTEXT*, void*) {
  SUP_IGNORE_STATUS(WinRemoveHotKey(WIN_KEY_CTRL_L));
  LclCloseHeader();
  SUP_IGNORE_STATUS(WinCloseKey());
  SUP_IGNORE_STATUS(SvcUnloadMessage(kCuiInsGroup));
  SUP_IGNORE_STATUS(WinDeinitialize());
  ScreensOpen = false;
  // The terminal is the console's again: what was held goes out now.
  PrvInsReleaseOutput();
  return SVC_OK;
}

void PrvInsEndScreens(void) {
  if (ScreensOpen) SUP_IGNORE_STATUS(PrvIns_DeinitUI(nullptr, nullptr));
}

// Nothing to show on a console: none of these reads its parameters.
uint32_t PrvIns_SetBackground(_tagSCR_CONTEXT*, void*) {
  return SVC_OK;
}
uint32_t PrvIns_SetOverlayText(_tagSCR_CONTEXT*, void*) {
  return SVC_OK;
}
uint32_t PrvIns_ClearAction(_tagSCR_CONTEXT*, void*) {
  return SVC_OK;
}
uint32_t PrvIns_CloseSummary(_tagSCR_CONTEXT*, void*) {
  return SVC_OK;
}
uint32_t PrvIns_PlaySound(_tagSCR_CONTEXT*, void*) {
  return SVC_OK;
}
uint32_t PrvIns_StopSound(_tagSCR_CONTEXT*, void*) {
  return SVC_OK;
}
uint32_t PrvIns_SetWaitCursor(_tagSCR_CONTEXT*, void*) {
  return SVC_OK;
}
uint32_t PrvIns_LaunchAdmin(_tagSCR_CONTEXT*, void*) {
  return SVC_OK;
}
