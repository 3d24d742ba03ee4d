// The class layer's shell command between its builds: the test points of its wait (sup/fault.h:
// the period of the "still running" line and the time a stopped command has between SIGTERM and
// SIGKILL, in ms) and the start and wait that each build's process layer makes its own.
#pragma once

#include <chrono>

#include "sup++/kstring.h"

namespace KB::KUtil::detail {

constexpr char kCommandReportPeriodPoint[] = "command report period";
constexpr char kCommandKillGracePoint[] = "command kill grace";

// Starts the shell's argument vector and waits as the command asks (`detach`: only for the
// detaching shell, whose own code is not the command's, 0): the exit code. A failed start raises
// its status; a time-out or a stop (the stop handle readable) raises 171. Each build's process
// layer waits for and reaps its own children: the Windows build's keeps their handles, so a
// child of its is never waited for by its Linux id.
unsigned int RunCommandProcess(char const* const* argv, bool detach, unsigned int wait,
                               KString const& command, int stopHandle);

// The "still running" line of a command waited for.
void LogStillRunning(KString const& command, std::chrono::steady_clock::duration running);

}  // namespace KB::KUtil::detail
