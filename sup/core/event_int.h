// Internal side of the event manager: the Linux signal thread beneath it, the shutdown flag
// and the console-output receiver of the formatter.
#pragma once

#include <cstdint>

#include "sup/trace.h"

// Start and stop of the Linux signal thread. The stop returns once the thread has ended.
[[nodiscard]] uint32_t OsdInitOsEvent(void);
uint32_t OsdDeinitOsEvent(void);

// Test point (sup/fault.h) of the period of the signal thread's device, mount-table and network
// checks on the kernel clock, default 10,000 ms. Taken at each start of the signal thread.
constexpr char kPrvOsEventPeriodPoint[] = "os event period";

// 1 once SvcSystemShutdown was called since the event manager's start.
uint32_t PrvIsShutdownRequested(void);

// The formatter's console-output receiver (see format_int.h): each byte raises 0x10003 with a
// byte variant, the end of an output raises 0x10004.
void PrvRaiseConsoleOutput(uint32_t event, uint8_t byte, void* context);
