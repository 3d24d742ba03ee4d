// The trace entries every area calls, passed to the calls the trace area installed.
#include <atomic>

#include "sup/status.h"
#include "tracecalls_int.h"

namespace {

std::atomic<const PRV_TRACE_CALLS*> g_traceCalls{nullptr};

}  // namespace

void PrvSetTraceCalls(const PRV_TRACE_CALLS* calls) {
  g_traceCalls.store(calls, std::memory_order_release);
}

uint32_t Msg(TRACE_MESSAGE traceClass, const char* format, ...) {
  const PRV_TRACE_CALLS* calls = g_traceCalls.load(std::memory_order_acquire);
  if (calls == nullptr || calls->ignores(traceClass)) return SVC_OK;
  va_list args;
  va_start(args, format);
  calls->write(traceClass, format, args);
  va_end(args);
  return SVC_OK;
}

// The same entry as Msg: a holder of MsgLock writes through the held lock, and a caller that
// does not hold it (its class was disabled at MsgLock) takes it for the line.
extern "C" uint32_t MsgLocked(TRACE_MESSAGE traceClass, const char* format, ...)
    __attribute__((alias("Msg")));

uint32_t SvcIsMessageEnabled(TRACE_MESSAGE traceClass) {
  const PRV_TRACE_CALLS* calls = g_traceCalls.load(std::memory_order_acquire);
  return calls == nullptr ? 0 : calls->isEnabled(traceClass);
}
