// Internal hook of the trace layer: lets tests (and, later, the log manager) receive
// each formatted line.
#pragma once

#include <cstdint>

typedef void (*PRV_TRACE_SINK)(uint32_t traceClass, const char* line, void* context);

// Installs the receiver of trace lines; null restores the default (critical lines to stderr).
void PrvSetTraceSink(PRV_TRACE_SINK sink, void* context);
