// Internal side of the work pool: the guard around callers' routines, shared with the
// timers, and the pool's counts for tests.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <new>

#include "sup/status.h"
#include "sup/trace.h"

// Runs a caller's routine so that no exception leaves it: out of memory becomes 14, anything
// else a CRITICAL line naming `what` and 36. A thread's forced unwind goes on.
template <typename Call>
uint32_t PrvCallGuarded(const char* what, Call call) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    Msg(TRACE_CRITICAL, "Sup: %s ended by an exception", what);
    return SVC_BAD_ARGUMENT;
  }
}

struct PRV_WORK_POOL_COUNTS {
  uint32_t workers;  // started; they end only when the pool stops
  uint32_t busy;     // running an item
  uint32_t items;    // item records created
  uint32_t free;     // item records waiting for reuse
  uint32_t queued;
};

// All zero while the pool is not running.
void PrvGetWorkPoolCounts(PRV_WORK_POOL_COUNTS* counts);
