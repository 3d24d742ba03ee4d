// Internal side of the class registry: the kernel start-up row of the built-in classes.
#pragma once

#include <cstdint>

// Registers the built-in classes in table order and links them. 0.
uint32_t PrvInitClientClasses(void);
// Deregisters the root of the built-in tree, which empties the registry of it. 0.
uint32_t PrvDeinitClientClasses(void);
