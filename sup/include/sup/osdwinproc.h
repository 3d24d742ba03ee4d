// The Windows build's processes: a process found by its program's module name. Only the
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
