// Windows layer: commands run as Windows processes with the line handed over unchanged (no
// command interpreter between), waited for in steps with the caller's cancel asked between them.
// The short forms are the Linux layer's, which end here in the Windows build.
#include <string>

#include "oswin_int.h"
#include "sup/shell.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace {

constexpr DWORD kStepMs = 500;
constexpr size_t kLineUnits = 8192;

WORD ShowWindowOf(uint32_t show) {
  switch (show) {
    case 0:
      return SW_HIDE;
    case 2:
      return SW_SHOWNORMAL;
    case 3:
      return SW_SHOWMINIMIZED;
    case 4:
      return SW_SHOWMAXIMIZED;
    default:
      return SW_SHOWDEFAULT;
  }
}

}  // namespace

uint32_t oswin::WaitForProcess(HANDLE process, uint32_t wait, SVC_SHELL_CANCEL_CALLBACK cancel,
                               SVC_VARIANT* data, uint32_t* returnCode) {
  const uint64_t start = PrvGetKernelMilliseconds();
  while (wait == SVC_SHELL_WAIT_FOREVER || PrvGetKernelMilliseconds() - start < wait) {
    const DWORD result = WaitForSingleObject(process, kStepMs);
    if (result == WAIT_OBJECT_0) {
      DWORD code = 0;
      // An exit code that cannot be read is a failure, never the command's success.
      if (!GetExitCodeProcess(process, &code)) {
        return SvcExtMapOsError(static_cast<int32_t>(GetLastError()), SVC_OS_ERROR);
      }
      if (returnCode == nullptr) return code;
      *returnCode = code;
      return SVC_OK;
    }
    if (result == WAIT_TIMEOUT) {
      if (cancel != nullptr && cancel(data) != 0) break;
      continue;
    }
    const DWORD error = GetLastError();
    TerminateProcess(process, 0);
    return result == WAIT_FAILED ? SvcExtMapOsError(static_cast<int32_t>(error), SVC_OS_ERROR)
                                 : SVC_WAIT_UNEXPECTED;
  }
  TerminateProcess(process, 0);
  return SVC_COMMAND_KILLED;
}

uint32_t oswin::StartProcess(const WCHAR* application, std::u16string* line, uint32_t show,
                             const char* shown, PROCESS_INFORMATION* started) {
  // A line cut short would run another command than the one asked for.
  if (line->size() >= kLineUnits) return SVC_BUFFER_TOO_SMALL;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = ShowWindowOf(show);
  if (!CreateProcessW(application, line->data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, started)) {
    const DWORD error = GetLastError();
    Msg(TRACE_CRITICAL, "Unable to run command %s (%ld)", shown, static_cast<long>(error));
    return SvcExtMapOsError(static_cast<int32_t>(error), SVC_OS_ERROR);
  }
  return SVC_OK;
}

uint32_t OsdExecuteShellCommandExEx(const char* command, uint32_t wait, uint32_t show,
                                    SVC_SHELL_CANCEL_CALLBACK cancel, SVC_VARIANT* data,
                                    uint32_t* returnCode) {
  if (command == nullptr) return SVC_BAD_ARGUMENT;
  std::u16string line;
  if (const uint32_t status = oswin::WideFromUtf8(command, &line)) return status;
  PROCESS_INFORMATION started{};
  if (const uint32_t status = oswin::StartProcess(nullptr, &line, show, command, &started)) {
    return status;
  }
  const uint32_t status =
      wait == 0 ? SVC_OK : oswin::WaitForProcess(started.hProcess, wait, cancel, data, returnCode);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return status;
}
