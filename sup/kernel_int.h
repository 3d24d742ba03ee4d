// Start and stop operations of the kernel's managers. The kernel start-up calls them in
// its table's order; until it exists, tests and programs call them directly.
#pragma once

#include <cstdint>

[[nodiscard]] uint32_t OsdInitSemaphoreManager(void);
uint32_t OsdDeinitSemaphoreManager(void);
[[nodiscard]] uint32_t OsdInitMemoryManager(void);
uint32_t OsdDeinitMemoryManager(void);
[[nodiscard]] uint32_t PrvInitMemoryManager(void);
uint32_t PrvDeinitMemoryManager(void);
[[nodiscard]] uint32_t PrvInitHandleManager(void);
uint32_t PrvDeinitHandleManager(void);
[[nodiscard]] uint32_t PrvInitSemaphoreManager(void);
uint32_t PrvDeinitSemaphoreManager(void);
[[nodiscard]] uint32_t OsdInitEnvironmentManager(void);
uint32_t OsdDeinitEnvironmentManager(void);
[[nodiscard]] uint32_t OsdInitSecurityManager(void);
uint32_t OsdDeinitSecurityManager(void);
[[nodiscard]] uint32_t PrvInitThreadManager(void);
uint32_t PrvDeinitThreadManager(void);
[[nodiscard]] uint32_t PrvInitEventManager(void);
uint32_t PrvDeinitEventManager(void);
