// Trace line delivery. Lines are formatted with the system's own formatter and handed to
// the installed receiver; without one, only critical lines reach standard error. The
// rotating log files and the message mask come with the log manager.
#include <atomic>
#include <cstdio>

#include "sup/format.h"
#include "sup/trace.h"
#include "trace_int.h"

namespace {

struct TraceSinkState {
  std::atomic<PRV_TRACE_SINK> sink;
  std::atomic<void*> context;
};

TraceSinkState g_traceSink;

constexpr uint32_t kTraceLineBytes = 2048;

}  // namespace

void PrvSetTraceSink(PRV_TRACE_SINK sink, void* context) {
  g_traceSink.context.store(context);
  g_traceSink.sink.store(sink);
}

uint32_t MsgV(uint32_t traceClass, const char* format, va_list args) {
  PRV_TRACE_SINK sink = g_traceSink.sink.load();
  uint32_t number = traceClass & ~TRACE_CONTINUATION;
  if (sink == nullptr && number != TRACE_CRITICAL) return 0;
  char line[kTraceLineBytes];
  Txtvsnprintf(line, sizeof line, format, args);
  if (sink != nullptr) {
    sink(traceClass, line, g_traceSink.context.load());
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
  return 0;
}

uint32_t Msg(uint32_t traceClass, const char* format, ...) {
  va_list args;
  va_start(args, format);
  MsgV(traceClass, format, args);
  va_end(args);
  return 0;
}
