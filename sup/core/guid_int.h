// Internal hooks of the GUID maker: the operating-system services it uses and the start of
// its counter.
#pragma once

#include <cstdint>

// Lets other threads run.
void OsdGuidDispatch(void);

// The time of day in milliseconds (seconds times 1000 plus milliseconds), kept as 32 bits:
// it wraps.
uint32_t OsdGuidMilliseconds(void);

// Sets the value the GUID counter continues from; the node's start draws it at random so
// that GUIDs of different processes differ in their counters.
void PrvSetGuidCounterStart(uint32_t counter);
