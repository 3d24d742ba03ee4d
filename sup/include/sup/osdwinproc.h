// The Windows build's processes: a process found by its program's module name, a process
// ended, and the user a process runs as. Only the
// Windows build (libkrwinsup.so) carries it; the Linux build's function of this name is in
// "sup/osdproc.h".
#pragma once

#include "sup/base.h"

// 1 when a process other than the caller runs a module named `name` or `name` with ".exe"
// (either ignoring the case of ASCII letters, never a prefix), in `session` (0: any), with its
// id stored when asked for; else 0. The module names come from "psapi.dll" (from Windows 2000
// on); without it, or before Windows 2000, nothing is found.
SUP_EXPORT uint32_t SvcExtFindProcessByName(const char* name, uint32_t session,
                                            uint32_t* processId);

// Posts WM_CLOSE to each top-level window of the process, waits up to timeoutMs for it to end,
// then terminates it with exit code 0. "SeDebugPrivilege" is enabled for the open alone (so a
// process of another user opens) and disabled again at once. 0; 97 when the privilege could not
// be enabled though the rest succeeded; else the mapped error (default 122).
SUP_EXPORT uint32_t SvcExtTerminateProcess(uint32_t processId, uint32_t timeoutMs);
// The SID text ("S-1-5-21-...") of the user whose token the process (a handle opened with query
// access) holds, terminated, into `sid` of `size` bytes; 96 when it does not fit, 105 without
// the SID text conversion, else the mapped error (default 122).
SUP_EXPORT uint32_t SvcExtGetProcessUserSID(void* process, uint32_t size, char* sid);
// The same for the calling process.
SUP_EXPORT uint32_t SvcExtGetCurrentProcessUserSID(uint32_t size, char* sid);
