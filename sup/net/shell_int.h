// Internal side of shell commands: preparing a command line with a path map, and the Linux
// process layer beneath the runner, which starts every child with posix_spawn, gives it "/" as
// its working directory in the child only, and reaps it on every path.
#pragma once

#include <cstdint>

#include "sup/shell.h"

enum : uint32_t {
  SHELL_EXIT_CANNOT_RUN = 127,  // the shell's code for a program it could not run
  SHELL_WAIT_STEP_MS = 500,     // the cancel test and the time-out are looked at this often
};

// Completes the command with the path map's directory, the program name quoted: 96 for a text
// of fewer than 2 or more than 4095 bytes, or a result that does not fit 4096 bytes; the path
// map's status.
[[nodiscard]] uint32_t LclPrepareCommandline(PATH_MAP map, const char* command, char* line);

// Starts the program of argv[0] with the arguments (null-terminated list) in a process group
// of its own, the null device as standard input, output and error, no other descriptor, "/"
// as working directory and default signal handling. The spawn's error mapped (default 122).
[[nodiscard]] uint32_t OsdStartProcess(const char* const* arguments, uint32_t* processId);

enum : uint32_t {
  // argv[0] without a "/" is looked for along PATH. Only for a program named by the product's
  // own configured text: a value from outside never chooses the program.
  PRV_SPAWN_SEARCH_PATH = 0x1,
};
// OsdStartProcess with PRV_SPAWN_* options.
[[nodiscard]] uint32_t OsdStartProcessEx(const char* const* arguments, uint32_t options,
                                         uint32_t* processId);

// Waits for the child started by OsdStartProcess (each child is waited for or released once): at
// most the time-out (at least 500 ms, else rounded down to a multiple of 500), asking the cancel
// callback after each 500 ms. A time-out or a cancel kills the child's group: 171. The child is
// reaped on every path. Results as SvcExecuteShellCommandExEx.
[[nodiscard]] uint32_t LclWaitForProcess(uint32_t processId, uint32_t wait,
                                         SVC_SHELL_CANCEL_CALLBACK cancel, SVC_VARIANT* data,
                                         uint32_t* returnCode);

// Lets the child started by OsdStartProcess run on with nobody waiting for it; it is reaped
// when it ends, so it leaves no zombie.
void LclReleaseProcess(uint32_t processId);

// The support service's shell requests and the manager's start and stop.
struct _tagSYSINS;
uint32_t PrvRpl_SYS_ALLOCATE_SHELL_CMD(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                       uint8_t* packet);
uint32_t PrvRpl_SYS_HAS_SHELL_CMD_COMPLETED(_tagSYSINS* instance, SVC_HANDLE connection,
                                            uint32_t length, uint8_t* packet);
uint32_t PrvRpl_SYS_KILL_SHELL_CMD(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                   uint8_t* packet);
uint32_t PrvRpl_SYS_RELEASE_SHELL_CMD(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                      uint8_t* packet);
uint32_t PrvRpl_SYS_GET_SHELL_CMD_RETURN_CODE(_tagSYSINS* instance, SVC_HANDLE connection,
                                              uint32_t length, uint8_t* packet);
uint32_t PrvRpl_SYS_DETACH_SHELL_CMD(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                     uint8_t* packet);

enum : uint32_t {
  SYS_ALLOCATE_SHELL_CMD = 16,
  SYS_HAS_SHELL_CMD_COMPLETED = 17,
  SYS_KILL_SHELL_CMD = 18,
  SYS_RELEASE_SHELL_CMD = 19,
  SYS_GET_SHELL_CMD_RETURN_CODE = 20,
  SYS_DETACH_SHELL_CMD = 21,
};
