// The system-call table of programs that need the order and the results of the OS layer's
// calls but no durability against a power cut: fsync of files and directories answers 0
// without reaching the disk. A descriptor that is not open still fails as the real call would
// (EBADF): only the disk is skipped, not the check of what the caller handed over.
#pragma once

#include <fcntl.h>

#include "osuxcall_int.h"

namespace no_sync {

inline const osux::SystemCalls& Calls() {
  static const osux::SystemCalls table = [] {
    osux::SystemCalls calls = osux::DefaultSystemCalls();
    calls.fsync = [](int fd) { return fcntl(fd, F_GETFD) == -1 ? -1 : 0; };
    return calls;
  }();
  return table;
}

}  // namespace no_sync
