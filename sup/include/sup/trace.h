// Trace messages: one formatted line per call, written when the message's class is enabled.
#pragma once

#include <cstdarg>

#include "sup/base.h"

// Trace classes used by the kernel itself (the full class table comes with the log manager).
enum : uint32_t {
  TRACE_SIGNON_MAIN = 0,
  TRACE_DEVELOPER = 1950,
  TRACE_ALL = 1951,
  TRACE_CRITICAL = 1952,
  TRACE_RESOURCE = 1953,
  TRACE_CONTINUATION = 0x80000000u,
};

// Always 0: tracing never fails its caller.
SUP_EXPORT uint32_t Msg(uint32_t traceClass, const char* format, ...);
SUP_EXPORT uint32_t MsgV(uint32_t traceClass, const char* format, va_list args);
