// The OS layer's system calls for one test: counting from the start, faults armed through
// it, and everything back to the real calls at the end, whatever the test did.
#pragma once

#include <cstdint>

#include "osuxcall_int.h"

namespace syscall_faults {

using osux::Call;

class Guard {
 public:
  Guard() { osux::WatchSystemCalls(); }
  ~Guard() { osux::RestoreSystemCalls(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // The n-th call of the kind from now fails with the errno; the others go through.
  void FailNth(Call call, uint64_t nth, int error) { osux::FailCall(call, nth, error); }
  // Every call of the kind from the n-th on fails.
  void FailFrom(Call call, uint64_t nth, int error) { osux::FailCallsFrom(call, nth, error); }
  uint64_t Count(Call call) const { return osux::SystemCallCount(call); }
  // Counts 0, nothing armed, counting goes on.
  void Reset() {
    osux::RestoreSystemCalls();
    osux::WatchSystemCalls();
  }
};

}  // namespace syscall_faults
