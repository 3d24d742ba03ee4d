// The Linux layer's start of the process environment (the kernel threads' blocked signals and
// the Linux identity), which the Windows build runs beneath its own while the Linux layer
// serves its threads.
#pragma once

#include <cstdint>

[[nodiscard]] uint32_t PrvInitHostEnvironment(void);
// Blocks the signals the kernel's signal thread takes, on the calling thread and so on every
// thread it starts later, for a kernel started with `startFlags`.
[[nodiscard]] uint32_t PrvBlockHostSignals(uint32_t startFlags);
// The signal thread and the mount and device watch of the Linux layer's OS event start, which
// the Windows build's watcher starts beneath its window, and their stop.
[[nodiscard]] uint32_t PrvInitHostOsEvent(void);
uint32_t PrvDeinitHostOsEvent(void);
