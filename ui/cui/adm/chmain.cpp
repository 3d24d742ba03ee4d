// The console administrator's skeleton: the kernel's and the window library's start and stop,
// the program-wide event handler, the hot keys, the wait window and the three-line header.
#include <cstdio>
#include <cstring>

#include "chint.h"
#include "chrpt.h"
#include "cui/keys.h"
#include "cui/menu.h"
#include "cui/osname.h"
#include "cui/win.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

SVC_HANDLE hContext = 0;
SVC_HANDLE hDatabaseView = 0;
SVC_HANDLE hConn = 0;
std::atomic<uint32_t> ExitRequest{0};
int32_t STD_PROP_ROWS = 0;
int32_t STD_PROP_COLUMNS = 0;
int32_t STD_WIZ_ROWS = 0;
int32_t STD_WIZ_COLUMNS = 0;

namespace {

constexpr uint32_t kHotKeyAlerts = WIN_KEY_ALERT;
constexpr uint32_t kHotKeyRedraw = WIN_KEY_CTRL_L;
constexpr uint32_t kHotKeyExit = 5;  // Ctrl+E
constexpr uint32_t kWaitColumns = 50;
constexpr uint32_t kHeaderRows = 3;
constexpr uint32_t kHeaderBytes = 256;
constexpr uint32_t kWizardRows = 20;
constexpr uint32_t kWizardScreenRows = 28;  // above it the wizard keeps its 20 rows
constexpr uint32_t kFormMargin = 8;
constexpr char kHandlerName[] = "Cad: Events";

// The wait window is opened and closed on the user-interface thread; its progress texts come
// from the kernel's event dispatch, which may run elsewhere.
std::atomic<SVC_HANDLE> g_wait{0};
SVC_HANDLE g_header = 0;
// A start step's failure is shown on the screen once the windows run, else in words at the end.
std::atomic<bool> g_windowsUp{false};
std::atomic<uint32_t> g_startFailure{0};

uint32_t RedrawKey(uint32_t) {
  return WinClearTerminal();
}

uint32_t ExitKey(uint32_t) {
  SUP_IGNORE_STATUS(SvcRaiseEvent(CAD_EVENT_EXIT_REQUEST, nullptr));
  return SVC_OK;
}

uint32_t LclInitWindows(int argc, char** argv) {
  uint32_t status = SvcInitialize(CAD_BASIC_MANAGERS, static_cast<uint32_t>(argc), argv);
  if (status != SVC_OK) {
    std::printf("Fatal Error: Unable to initialize low level manager (%lu)\n",
                static_cast<unsigned long>(status));
    return status;
  }
  status = WinInitialize();
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcDeinitialize(CAD_BASIC_MANAGERS));
    std::printf("Fatal Error: Unable to initialize U/I manager (%lu)\n",
                static_cast<unsigned long>(status));
    return status;
  }
  g_windowsUp.store(true);
  uint32_t rows = 0;
  uint32_t columns = 0;
  SUP_IGNORE_STATUS(WinGetDimensions(&rows, &columns));
  PrvSetFormSizes(rows, columns);
  SUP_IGNORE_STATUS(WinOpenKey());
  SUP_IGNORE_STATUS(SvcLoadMessage(CAD_MESSAGE_GROUP, CAD_CATALOG));
  SUP_IGNORE_STATUS(WinInstallNullKey(PrvNullKeyProcedure));
  return SVC_OK;
}

void LclDeinitWindows() {
  SUP_IGNORE_STATUS(WinRemoveNullKey());
  SUP_IGNORE_STATUS(WinCloseKey());
  SUP_IGNORE_STATUS(SvcUnloadMessage(CAD_MESSAGE_GROUP));
  g_windowsUp.store(false);
  SUP_IGNORE_STATUS(WinDeinitialize());
  SUP_IGNORE_STATUS(SvcDeinitialize(CAD_BASIC_MANAGERS));
}

uint32_t LclInitSupport(uint32_t flags, int argc, char** argv) {
  SUP_IGNORE_STATUS(PrvOpenWait(SvcGetMessagePtr(CAD_MSG_STARTING), 1, 1));
  const uint32_t status = SvcInitialize(flags, static_cast<uint32_t>(argc), argv);
  SUP_IGNORE_STATUS(PrvCloseWait());
  return status;
}

void LclDeinitSupport(uint32_t flags) {
  SUP_IGNORE_STATUS(PrvOpenWait(SvcGetMessagePtr(CAD_MSG_STOPPING), 1, 1));
  SUP_IGNORE_STATUS(SvcDeinitialize(flags));
  SUP_IGNORE_STATUS(PrvCloseWait());
}

const SVC_VARIANT* Entry(const SVC_VARIANT* arguments, uint32_t index) {
  static const SVC_VARIANT kNone{};
  return arguments != nullptr ? &arguments[index] : &kNone;
}

const char* Text(const SVC_VARIANT* arguments, uint32_t index) {
  const char* text = Entry(arguments, index)->value.text;
  return text != nullptr ? text : "";
}

}  // namespace

void PrvSetFormSizes(uint32_t rows, uint32_t columns) {
  STD_PROP_ROWS = static_cast<int32_t>(rows - kFormMargin);
  STD_PROP_COLUMNS = static_cast<int32_t>(columns - 2);
  STD_WIZ_ROWS = rows > kWizardScreenRows ? static_cast<int32_t>(kWizardRows)
                                          : static_cast<int32_t>(rows - kFormMargin);
  STD_WIZ_COLUMNS = static_cast<int32_t>(columns - 2);
}

uint32_t PrvBuildArguments(int argc, char** argv, char* path, char** vector) {
  uint32_t count = 0;
  vector[count++] = path;
  for (int index = 1; index < argc && count < CAD_MAX_ARGUMENTS; ++index) {
    vector[count++] = argv[index];
  }
  return count;
}

uint32_t PrvStartFailure() {
  return g_startFailure.load();
}

uint32_t LclEventHandler(uint32_t event, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  switch (event) {
    case SVC_EVENT_PROGRESS:
    case CAD_EVENT_WAIT_TEXT:
      SUP_IGNORE_STATUS(PrvUpdateWait(0, 1, Text(arguments, 0)));
      return SVC_OK;
    case CAD_EVENT_CONNECTING:
      SUP_IGNORE_STATUS(PrvUpdateWait(0, 1, SvcGetMessagePtr(CAD_MSG_CONNECTING)));
      return SVC_OK;
    case CAD_EVENT_LOGGING_IN:
      SUP_IGNORE_STATUS(PrvUpdateWait(0, 1, SvcGetMessagePtr(CAD_MSG_LOGGING_IN)));
      return SVC_OK;
    case CAD_EVENT_LOGIN_QUESTION: {
      const uint32_t answer = PrvAsk(CAD_MSG_LOGIN_GOES_ON, 0);
      auto* out = static_cast<uint32_t*>(Entry(arguments, 0)->value.pointer);
      if (out != nullptr) *out = answer;
      return answer;
    }
    case CAD_EVENT_CREDENTIALS:
      return PrvGetNdsLogin(
          Entry(arguments, 0)->value.u32, static_cast<char*>(Entry(arguments, 1)->value.pointer),
          Entry(arguments, 2)->value.u32, static_cast<char*>(Entry(arguments, 3)->value.pointer));
    case SVC_EVENT_MANAGER_FAILED: {
      const uint32_t status = Entry(arguments, 0)->value.u32;
      g_startFailure.store(status);
      if (g_windowsUp.load()) SUP_IGNORE_STATUS(WinCatch(status));
      return SVC_OK;
    }
    case SVC_EVENT_CONSOLE_BYTE:
      std::printf("%c", static_cast<char>(Entry(arguments, 0)->value.u32 & 0xFF));
      return SVC_OK;
    case 0x30001:
    case 0x30002:
    case 0x30003:
    case 0x1000C:
      return SVC_OK;
    default:
      return CAD_NOT_HANDLED;
  }
}

uint32_t PrvOpenWait(const char* title, uint32_t a, uint32_t b) {
  if (g_wait.load() != 0) return SVC_OK;
  SVC_HANDLE window = 0;
  const uint32_t status =
      WinOpen(title, CAD_STYLE_WAIT, 0, 0, -1, -1, a * b + 3, kWaitColumns, &window);
  if (status == SVC_OK) g_wait.store(window);
  return status;
}

uint32_t PrvUpdateWait(uint32_t a, uint32_t b, const char* text) {
  const SVC_HANDLE window = g_wait.load();
  if (window == 0) return SVC_OK;
  char table[8 * kWaitColumns];
  uint32_t lines = b < 8 ? b : 8;
  uint32_t width = kWaitColumns;
  uint32_t status = WinFlowText(text, &lines, &width, table);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(WinBeginDefer(window));
  const int32_t first = static_cast<int32_t>(a * b + 1);
  for (uint32_t line = 0; line < b; ++line)
    SUP_IGNORE_STATUS(WinEraseLine(window, first + static_cast<int32_t>(line), 0));
  for (uint32_t line = 0; line < lines; ++line) {
    SUP_IGNORE_STATUS(
        WinPutsAt(window, first + static_cast<int32_t>(line), 1, table + line * kWaitColumns));
  }
  return WinEndDefer(window);
}

uint32_t PrvCloseWait() {
  const SVC_HANDLE window = g_wait.exchange(0);
  return window != 0 ? WinClose(window) : SVC_OK;
}

const char* PrvOsName(uint32_t type) {
  return CuiOsName(type);
}

uint32_t PrvOpenHeader() {
  if (g_header != 0) return SVC_OK;
  uint32_t rows = 0;
  uint32_t columns = 0;
  SUP_IGNORE_STATUS(WinGetDimensions(&rows, &columns));
  SVC_HANDLE window = 0;
  uint32_t status = WinOpen(nullptr, CAD_STYLE_HEADER, 0, 0, 0, -1, kHeaderRows, columns, &window);
  if (status != SVC_OK) return status;
  g_header = window;
  // The operating system's name is joined after the expansion: no expanded text is a format.
  char line[kHeaderBytes];
  std::snprintf(line, sizeof line, "%s", "$product$ $verinfowithbuild$ for ");
  SUP_IGNORE_STATUS(SvcExpandString(sizeof line, line));
  const size_t used = std::strlen(line);
  std::snprintf(line + used, sizeof line - used, "%s", PrvOsName(SvcGetOSType()));
  SUP_IGNORE_STATUS(WinPutsAt(window, 0, 1, line));
  const char* const copyrights[] = {"$copyright1$", "$copyright2$"};
  for (int32_t row = 1; row < static_cast<int32_t>(kHeaderRows); ++row) {
    std::snprintf(line, sizeof line, "%s", copyrights[row - 1]);
    SUP_IGNORE_STATUS(SvcExpandString(sizeof line, line));
    SUP_IGNORE_STATUS(WinPutsAt(window, row, 1, line));
  }
  return WinUpdateWindow(window);
}

uint32_t PrvCloseHeader() {
  if (g_header == 0) return SVC_OK;
  const SVC_HANDLE window = g_header;
  g_header = 0;
  return WinClose(window);
}

SVC_HANDLE PrvHeaderWindow() {
  return g_header;
}

void PrvCopyText(char* target, const char* text, uint32_t size) {
  if (target == nullptr || size == 0) return;
  // Never read past `size` bytes: a caller's buffer need not be terminated.
  size_t length = strnlen(text, size);
  if (length >= size) {
    length = size - 1;
    // Back off the continuation bytes of a character the cut would split.
    size_t start = length;
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    length = start;
  }
  std::memmove(target, text, length);
  target[length] = '\0';
}

void PrvCatch(uint32_t status) {
  if (status == SVC_OK || status == CAD_CANCELLED) return;
  SUP_IGNORE_STATUS(WinCatch(status));
}

uint32_t PrvAsk(uint32_t message, uint32_t yes) {
  return WinYesNoMenu(SvcGetMessagePtr(message), yes);
}

void PrvError(uint32_t message) {
  SUP_IGNORE_STATUS(WinErrorBox(nullptr, "%s", SvcGetMessagePtr(message)));
}

uint32_t Main(int argc, char** argv) {
  ExitRequest.store(0);
  g_startFailure.store(0);
  // Taken before the kernel's event manager runs: the handler sits in the kernel's own slot.
  SUP_IGNORE_STATUS(SvcAllocateEventHandler(LclEventHandler, kHandlerName, 0, nullptr, nullptr));
  uint32_t status = LclInitWindows(argc, argv);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    return status;
  }
  status = LclInitSupport(CAD_APPLICATION_MANAGERS, argc, argv);
  if (status != SVC_OK) {
    LclDeinitWindows();
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    return status;
  }
  // Report scripts the program runs show their progress through the "rpt" module.
  SUP_IGNORE_STATUS(PrvRptInit());
  SUP_IGNORE_STATUS(WinInstallHotKey(kHotKeyAlerts, PrvAlert));
  SUP_IGNORE_STATUS(WinInstallHotKey(kHotKeyRedraw, RedrawKey));
  SUP_IGNORE_STATUS(WinInstallHotKey(kHotKeyExit, ExitKey));
  SUP_IGNORE_STATUS(PrvOpenHeader());
  SUP_IGNORE_STATUS(PrvMainLoop());
  SUP_IGNORE_STATUS(PrvCloseHeader());
  SUP_IGNORE_STATUS(WinRemoveHotKey(kHotKeyExit));
  SUP_IGNORE_STATUS(WinRemoveHotKey(kHotKeyRedraw));
  SUP_IGNORE_STATUS(WinRemoveHotKey(kHotKeyAlerts));
  SUP_IGNORE_STATUS(PrvRptDeinit());
  LclDeinitSupport(CAD_APPLICATION_STOP);
  LclDeinitWindows();
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
  return SVC_OK;
}
