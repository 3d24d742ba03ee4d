// What the scenes of the real-terminal test program share: the report lines they write on
// the report descriptor.
#pragma once

#include <cstdint>

// "<text> <value>" and "<text> <words>", one line each.
void Report(const char* text, uint32_t value);
void ReportText(const char* text, const char* words);

// Every kind of field in one form, then a tab window of three pages; false when one could
// not be built.
bool RunFields();
