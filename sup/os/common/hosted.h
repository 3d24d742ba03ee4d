// The Linux layer's start of the process environment (the kernel threads' blocked signals and
// the Linux identity), which the Windows build runs beneath its own while the Linux layer
// serves its threads.
#pragma once

#include <cstdint>

[[nodiscard]] uint32_t PrvInitHostEnvironment(void);
// Blocks the signals the kernel's signal thread takes, on the calling thread and so on every
// thread it starts later, for a kernel started with `startFlags`.
[[nodiscard]] uint32_t PrvBlockHostSignals(uint32_t startFlags);
