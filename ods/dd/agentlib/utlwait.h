// An agent's long wait on an event of its own (a statement's end, a thread's): in steps of the
// event, a line every 180 s. The time comes from the kernel's clock, which tests move, and never
// from counting wake-ups: the event may be signalled before the awaited state holds.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/thread.h"

constexpr uint32_t UTL_WAIT_STEP_MS = 1000;
constexpr uint64_t UTL_WAIT_REPORT_MS = 180000;

// Test point (sup/fault.h) probed before each step's wait, with the event and the step's
// milliseconds: a probe that answers 1 has waited itself (the step then ends as timed out), 0
// leaves the wait to the event.
constexpr char kUtlWaitStepPoint[] = "agent long wait step";

// One step: the event awaited for at most UTL_WAIT_STEP_MS; the wait's status (0, 52 timed
// out, or its failure).
uint32_t UtlWaitStep(SVC_HANDLE event);

// Waits until `done()` holds, asked before every step. `woken(status)` runs after each step
// with the step's status (a cancellation check, a failed wait's trace); `report(seconds)` every
// UTL_WAIT_REPORT_MS of the kernel clock with the seconds that clock says the wait has lasted.
template <typename Done, typename Woken, typename Report>
void UtlLongWait(SVC_HANDLE event, Done done, Woken woken, Report report) {
  const uint64_t start = PrvGetKernelMilliseconds();
  uint64_t next = start + UTL_WAIT_REPORT_MS;
  while (!done()) {
    woken(UtlWaitStep(event));
    const uint64_t now = PrvGetKernelMilliseconds();
    if (now >= next) {
      report((now - start) / 1000);
      next = now + UTL_WAIT_REPORT_MS;
    }
  }
}
