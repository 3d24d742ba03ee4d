// Linux OS layer for processes: the running program's own file, and finding, signalling and
// ending the processes of a program, known by the exact file name of its program file.
#pragma once

#include "sup/base.h"
#include "sup/shell.h"

// The caller and the members of the process group it leads are never found. With a
// display, only processes whose environment holds DISPLAY with exactly that value count.
// 1 when found (the process id stored when asked for), else 0.
SUP_EXPORT uint32_t SvcExtFindProcessByName(const char* name, const char* display,
                                            uint32_t* processId);
// SIGTERM to every process of the program, a wait of up to timeoutMs for them to go, then
// up to four rounds of SIGKILL a second apart. Always 0: the caller asks again to learn
// whether they are gone.
SUP_EXPORT uint32_t SvcExtTerminateProcess(const char* name, uint32_t timeoutMs);

// The absolute path of the running program's file, symbolic links resolved, terminated; the
// buffer is not written on failure (SVC_BUFFER_TOO_SMALL when the path does not fit).
SUP_STATUS OsdGetProgramPath(uint32_t size, char* path);

// Starts the program of argv[0] (a path, never looked for along PATH) with the arguments
// (null-terminated list), as OsdStartProcess does, without a shell. With a wait (ms) it waits
// for the end as a shell command does and gives its code; without one the program runs on
// and is reaped when it ends.
SUP_STATUS SvcExtRunProgram(const char* const* arguments, uint32_t wait, uint32_t* returnCode);
// The same with a wait, and a cancel test looked at as a shell command's is: once it answers
// nonzero the program's process group gets SIGTERM, and SIGKILL once the program has ended or
// after SVC_RUN_CANCEL_GRACE_MS; the program is reaped and the answer is 171.
SUP_STATUS SvcExtRunProgramEx(const char* const* arguments, uint32_t wait,
                              SVC_SHELL_CANCEL_CALLBACK cancel, SVC_VARIANT* data,
                              uint32_t* returnCode);
enum : uint32_t { SVC_RUN_CANCEL_GRACE_MS = 10000 };
// The test point that stands in for SVC_RUN_CANCEL_GRACE_MS.
constexpr char kPrvRunCancelGracePoint[] = "program cancel grace";
// Gives every directory and regular file of the tree at the path, the top included, the mode;
// symbolic links are neither followed nor changed.
SUP_STATUS SvcExtSetTreeMode(const char* path, uint32_t mode);
