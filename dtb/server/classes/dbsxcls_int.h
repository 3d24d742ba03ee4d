// The wiring of the server classes: the engine's handlers set into the class library's
// descriptors at start-up, and taken out again at shut-down.
#pragma once

#include <cstdint>

[[nodiscard]] uint32_t PrvInitServerClasses();
// The descriptors belong to the class library: nothing to undo. 0.
uint32_t PrvDeinitServerClasses();
