// Windows layer: a program started by its argument vector, the vector joined into the command
// line the program's own start-up splits back into it. The process handle is kept by id until the
// caller waits for the program or lets it go, so that an id handed out never names another
// process in between.
#include <map>
#include <string>
#include <vector>

#include "mutex_int.h"
#include "oswin_int.h"
#include "oswinargv.h"
#include "shell_int.h"
#include "sup/status.h"

namespace {

struct StartedProcesses {
  PrvMutex lock;
  // Made with the first entry and gone with the last, so that nothing outlives the kernel.
  std::map<uint32_t, HANDLE>* handles SUP_GUARDED_BY(lock);
};

constinit StartedProcesses gStarted{};
static_assert(std::is_trivially_destructible_v<PrvMutex>);

uint32_t Keep(uint32_t id, HANDLE process) {
  PrvMutexLock hold(gStarted.lock);
  try {
    if (gStarted.handles == nullptr) gStarted.handles = new std::map<uint32_t, HANDLE>;
    (*gStarted.handles)[id] = process;
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
  return SVC_OK;
}

HANDLE Take(uint32_t id) {
  PrvMutexLock hold(gStarted.lock);
  if (gStarted.handles == nullptr) return nullptr;
  const auto found = gStarted.handles->find(id);
  if (found == gStarted.handles->end()) return nullptr;
  const HANDLE process = found->second;
  gStarted.handles->erase(found);
  if (gStarted.handles->empty()) {
    delete gStarted.handles;
    gStarted.handles = nullptr;
  }
  return process;
}

}  // namespace

uint32_t OsdStartProcess(const char* const* arguments, uint32_t* processId) {
  return OsdStartProcessEx(arguments, 0, processId);
}

uint32_t OsdStartProcessEx(const char* const* arguments, uint32_t options, uint32_t* processId) {
  if (arguments == nullptr || arguments[0] == nullptr || processId == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  std::vector<std::u16string> wide;
  for (const char* const* argument = arguments; *argument != nullptr; ++argument) {
    wide.emplace_back();
    if (const uint32_t status = oswin::WideFromUtf8(*argument, &wide.back())) return status;
  }
  std::u16string line;
  if (!oswin::JoinCommandLine(wide, &line)) return SVC_BAD_ARGUMENT;
  // Without the search the program is the file named, never one found along the path.
  const WCHAR* application = (options & PRV_SPAWN_SEARCH_PATH) != 0 ? nullptr : wide[0].c_str();
  PROCESS_INFORMATION started{};
  if (const uint32_t status = oswin::StartProcess(application, &line, 0, arguments[0], &started)) {
    return status;
  }
  CloseHandle(started.hThread);
  if (const uint32_t status = Keep(started.dwProcessId, started.hProcess)) {
    TerminateProcess(started.hProcess, 0);
    CloseHandle(started.hProcess);
    return status;
  }
  *processId = started.dwProcessId;
  return SVC_OK;
}

uint32_t LclWaitForProcess(uint32_t processId, uint32_t wait, SVC_SHELL_CANCEL_CALLBACK cancel,
                           SVC_VARIANT* data, uint32_t* returnCode) {
  const HANDLE process = Take(processId);
  if (process == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t status = oswin::WaitForProcess(process, wait, cancel, data, returnCode);
  CloseHandle(process);
  return status;
}

void LclReleaseProcess(uint32_t processId) {
  const HANDLE process = Take(processId);
  if (process != nullptr) CloseHandle(process);
}
