// The children's internals, for the process table's handles and the thread handles' wait.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "w32sim/spawn.h"

namespace w32sim {

// A child this process started, from its start until its last handle goes.
struct Child {
  std::mutex lock;
  std::condition_variable endedSignal;
  bool ended = false;                   // guarded by lock
  DWORD exitCode = STILL_ACTIVE;        // guarded by lock
  std::optional<DWORD> terminatedWith;  // guarded by lock: TerminateProcess's code
};

// The running child of that id, or null.
std::shared_ptr<Child> FindChild(DWORD id);
// Notes the code TerminateProcess ends a running child with.
void NoteTermination(Child& child, DWORD code);
// The wait on a child's process or thread handle: false for a handle that is neither.
bool WaitForChild(HANDLE handle, DWORD milliseconds, DWORD* result);

}  // namespace w32sim
