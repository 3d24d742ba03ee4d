// Start and stop of the asynchronous file operation queues, called by the file manager.
#pragma once

#include <cstdint>

// Nothing to prepare: 0.
[[nodiscard]] uint32_t PrvInitAsyncManager(void);
// Releases every queue that still exists.
uint32_t PrvDeinitAsyncManager(void);
