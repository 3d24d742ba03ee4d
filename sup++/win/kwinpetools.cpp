// Windows PE's start (the network, the wait for its tool, the system drive's volume) and its
// tools: each named by its path in the system folder, the only text expanded, and given its
// arguments as they are, so a path is one argument whatever it holds.
#include <vector>

#include "kwin_int.h"
#include "shell_int.h"
#include "sup++/kutil.h"
#include "sup++/win/kvolume.h"
#include "sup++/win/kwinpeutil.h"
#include "sup++/win/kwinutil.h"
#include "sup/fault.h"
#include "sup/osdwinproc.h"
#include "sup/shell.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++\\win\\kwinpeutil";
constexpr ::TRACE_MESSAGE kWinpeTrace = 27;
constexpr ::TRACE_MESSAGE kDrTrace = 401;
constexpr char kToolFolder[] = "%systemroot%\\system32\\";
constexpr char kWpeutil[] = "wpeutil.exe";
constexpr uint32_t kToolReportMs = 180000;
constexpr uint32_t kDriverLoadWaitMs = 60000;

// Runs a tool of the system folder with the arguments as they are; `wait` 0 waits not at all.
void RunTool(char const* tool, std::vector<KString> const& arguments, uint32_t wait,
             char const* function) {
  const KString program = KWinUtil::ExpandEnvironmentMacros(KString(kToolFolder) + tool);
  std::vector<char const*> vector{program};
  for (KString const& argument : arguments) vector.push_back(argument);
  vector.push_back(nullptr);
  uint32_t id = 0;
  uint32_t status = OsdStartProcessEx(vector.data(), 0, &id);
  if (status != SVC_OK) {
    RaiseWin(TRACE_CRITICAL, status, KErrorBase::KB_ERROR, kSourceFile, function, __LINE__);
  }
  if (wait == 0) {
    LclReleaseProcess(id);
    return;
  }
  uint32_t code = 0;
  status = LclWaitForProcess(id, wait, nullptr, nullptr, &code);
  if (status != SVC_OK) {
    RaiseWin(TRACE_CRITICAL, status, KErrorBase::KB_ERROR, kSourceFile, function, __LINE__);
  }
  if (code != 0) {
    RaiseWin(TRACE_CRITICAL, code, KErrorBase::WIN32_ERROR, kSourceFile, function, __LINE__);
  }
}

// Waits on the handle of each running "wpeutil.exe" in turn until none is left.
void AwaitWpeutil() {
  const auto period = static_cast<DWORD>(PrvProbeAt(kWinpeToolReportPoint, 0, 0, kToolReportMs));
  uint32_t id = 0;
  while (SvcExtFindProcessByName(kWpeutil, 0, &id) != 0) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    // Gone between the search and the open.
    if (process == nullptr) continue;
    DWORD result = WAIT_TIMEOUT;
    while ((result = WaitForSingleObject(process, period)) == WAIT_TIMEOUT) {
      Msg(kWinpeTrace, "wpeutil.exe still running, waiting");
    }
    const DWORD error = GetLastError();
    CloseHandle(process);
    if (result != WAIT_OBJECT_0) {
      RaiseWin(TRACE_CRITICAL, error, KErrorBase::WIN32_ERROR, kSourceFile,
               "KB::KWinpeUtil::InitializePE", __LINE__);
    }
  }
}

}  // namespace

void KWinpeUtil::InitializePE(bool initializeNetwork) {
  Msg(kWinpeTrace, "Initializing windows pe networking");
  if (initializeNetwork) {
    RunTool(kWpeutil, {"InitializeNetwork"}, SVC_SHELL_WAIT_FOREVER,
            "KB::KWinpeUtil::InitializePE");
  }
  AwaitWpeutil();
  SetWinpeMode();
  const KString drive = KWinUtil::ExpandEnvironmentMacros("%SYSTEMDRIVE%");
  AddWinpeRestoreMap(drive, KVolume::GetUniqueVolumeNameForPath(AppendWinPathSep(drive)));
}

void KWinpeUtil::EnablePagefile(KString const& path) {
  if (!KUtil::GlobalCheckCommandlineOption("-drPageFile")) return;
  Msg(kDrTrace, "Creating page file at path %s", static_cast<char const*>(path));
  try {
    RunTool(kWpeutil, {"CreatePageFile", KString("/path=") + path, "/size=1024"},
            SVC_SHELL_WAIT_FOREVER, "KB::KWinpeUtil::EnablePagefile");
  } catch (KError const& error) {
    Msg(TRACE_CRITICAL, "Failed to create page file %s",
        static_cast<char const*>(error.GetSummary()));
    throw;
  }
}

void KWinpeUtil::LoadDriver(KString const& infPath) {
  try {
    RunTool("drvload.exe", {infPath}, kDriverLoadWaitMs, "KB::KWinpeUtil::LoadDriver");
  } catch (KError const& error) {
    Msg(TRACE_CRITICAL, "Failed to load driver %s %s", static_cast<char const*>(infPath),
        static_cast<char const*>(error.GetSummary()));
    throw;
  }
  Msg(kDrTrace, "Successfully loaded driver %s", static_cast<char const*>(infPath));
}

void KWinpeUtil::CreateConsoleBox() {
  try {
    RunTool("cmd.exe", {"/c", "start"}, 0, "KB::KWinpeUtil::CreateConsoleBox");
  } catch (KError const&) {
    // A console is a convenience of the recovery: it goes on without one.
  }
}

void KWinpeUtil::Reboot() {
  RunTool(kWpeutil, {"reboot"}, SVC_SHELL_WAIT_FOREVER, "KB::KWinpeUtil::Reboot");
}

}  // namespace KB
