// The Linux layer's start of the process environment (the kernel threads' blocked signals and
// the Linux identity), which the Windows build runs beneath its own while the Linux layer
// serves its threads.
#pragma once

#include <cstdint>

[[nodiscard]] uint32_t PrvInitHostEnvironment(void);
