// The process table's internals, for the window calls of other parts of the stand-in.
#pragma once

#include <memory>
#include <string>

#include "spawn_int.h"
#include "w32sim/process.h"
#include "w32sim_int.h"

namespace w32sim {

// A WM_CLOSE posted to a window of the table: a window that closes ends its process. False for a
// window the table does not hold.
bool CloseProcessWindow(HWND window);
// The user SID text of a process handle's process, for its token: needs query access
// (ERROR_ACCESS_DENIED), a handle that is none ERROR_INVALID_HANDLE. Takes the world lock.
DWORD ProcessUserOfHandle(HANDLE handle, std::string* sid);
// Waits for a simulated process behind the handle to leave the table; false for a handle that is
// none or a real process's.
bool WaitForListedProcess(HANDLE handle, DWORD milliseconds, DWORD* result);
// The id of a process handle's process; false for a handle that is none.
bool ProcessOfHandle(HANDLE handle, DWORD* id);
// A process handle with all access for a child just started.
HANDLE OpenChild(DWORD id, std::shared_ptr<Child> child);
// The child behind a process handle, or null for a handle of any other process or none.
std::shared_ptr<Child> ChildOfHandle(HANDLE handle);
// The calling process's session; lists a real process of this machine, and takes a process out
// of the table (world lock held).
DWORD OwnSession(World& world);
void ListRealProcess(World& world, DWORD id, const std::string& image, DWORD session);
void UnlistProcess(World& world, DWORD id);

}  // namespace w32sim
