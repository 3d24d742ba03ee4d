// Shell commands: the command runner (a command line run by "/bin/sh -c" in a child whose
// standard handles are the null device), shell-command records that run a command on the work
// pool behind a handle, and the client side of running them on another node.
#pragma once

#include "sup/base.h"
#include "sup/pathmap.h"
#include "sup/variant.h"

enum : uint32_t {
  SVC_SHELL_WAIT_FOREVER = 0xFFFFFFFF,
  SVC_SHELL_COMMAND_BYTES = 4096,  // a prepared command line, terminator included
};

// Asked about every 500 ms while a command is waited for; an answer other than 0 kills it.
typedef uint32_t (*SVC_SHELL_CANCEL_CALLBACK)(SVC_VARIANT* data);

// Runs the command line (completed with the path map's directory when map is not 0) and waits
// up to `wait` ms (0: not at all). A time-out or a cancel kills the command: 171. Exit code
// 127 (the shell could not run the program) gives 16, an end by a signal 122. Any other exit
// code is stored in *returnCode when one is given (status 0), else it is the status. The
// command line that ran is copied into finalCommand when a buffer is given.
SUP_STATUS SvcExecuteShellCommandExEx(PATH_MAP map, const char* command, uint32_t wait,
                                      uint32_t show, uint32_t* returnCode,
                                      SVC_SHELL_CANCEL_CALLBACK cancel, SVC_VARIANT* data,
                                      uint32_t size, char* finalCommand);
// Waits without limit when the flag is set, else not at all; the exit code is the status.
SUP_STATUS SvcExecuteShellCommand(const char* command, uint32_t waitFlag);
SUP_STATUS SvcExecuteShellCommandEx(const char* command, uint32_t waitFlag, uint32_t show);

// The Linux run of a ready command line; the show flag means nothing here.
SUP_STATUS OsdExecuteShellCommandExEx(const char* command, uint32_t wait, uint32_t show,
                                      SVC_SHELL_CANCEL_CALLBACK cancel, SVC_VARIANT* data,
                                      uint32_t* returnCode);
SUP_STATUS OsdExecuteShellCommandEx(const char* command, uint32_t waitFlag, uint32_t show);
SUP_STATUS OsdExecuteShellCommand(const char* command, uint32_t waitFlag);

// Shell-command records (SHELL_COMMAND handles). A detached command runs on alone and gives
// handle 0; an attached one is kept until SvcReleaseShellCommand.
SUP_STATUS SvcAllocateShellCommand(PATH_MAP map, const char* command, uint32_t wait, uint32_t show,
                                   uint32_t detached, SVC_HANDLE* handle);
// Flag 1 and the run's status once it has ended; flag 0 and 0 while it runs.
SUP_STATUS SvcHasShellCommandCompleted(SVC_HANDLE handle, uint32_t* completed);
// The exit code once the run ended well; 25 while it runs; the run's status when it failed.
SUP_STATUS SvcGetShellCommandReturnCode(SVC_HANDLE handle, uint32_t* returnCode);
// Cancels the run unless the record is detached; the command is killed within 500 ms.
SUP_STATUS SvcKillShellCommand(SVC_HANDLE handle);
SUP_STATUS SvcDetachShellCommand(SVC_HANDLE handle);
// 0 without effect for a detached record; else kills the run, waits for it and releases.
SUP_STATUS SvcReleaseShellCommand(SVC_HANDLE handle);

// The catalog ticket of a remote start ("sup/ticket.h").
struct _tagDTBTKT;

// Remote records on the node behind the connection; handles there travel as their low half.
SUP_STATUS PrvReiAllocateCommand(SVC_HANDLE connection, const _tagDTBTKT* ticket, PATH_MAP map,
                                 const char* command, uint32_t wait, uint32_t show,
                                 uint32_t detached, SVC_HANDLE* handle);
SUP_STATUS PrvReiHasCommandCompleted(SVC_HANDLE connection, SVC_HANDLE handle, uint32_t* completed);
SUP_STATUS PrvReiKillCommand(SVC_HANDLE connection, SVC_HANDLE handle);
SUP_STATUS PrvReiReleaseCommand(SVC_HANDLE connection, SVC_HANDLE handle);
SUP_STATUS PrvReiGetCommandReturnCode(SVC_HANDLE connection, SVC_HANDLE handle,
                                      uint32_t* returnCode);
SUP_STATUS PrvReiDetachCommand(SVC_HANDLE connection, SVC_HANDLE handle);
