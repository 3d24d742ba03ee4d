// The trace calls as the kernel serves them: the trace area writes the lines and keeps the
// message mask, and hands its calls over when the library loads (sup/trace/tracelog.cpp), so
// that every area traces through the public header without calling an area above it. Until
// they are installed no line is written and no class is enabled.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "sup/trace.h"

struct PRV_TRACE_CALLS {
  // True when a line of the class goes nowhere: the class is disabled and nothing receives
  // disabled lines.
  bool (*ignores)(TRACE_MESSAGE traceClass);
  uint32_t (*write)(TRACE_MESSAGE traceClass, const char* format, va_list args);
  uint32_t (*isEnabled)(TRACE_MESSAGE traceClass);
};

// Installs the calls (null removes them). Called while the library loads, before any thread.
void PrvSetTraceCalls(const PRV_TRACE_CALLS* calls);
