// Internals of the virtual drive module: its descriptor and I/O handler, kept apart from the
// library's load entries so that a test program can register the descriptor itself.
#pragma once

#include <cstdint>

#include "drvframe.h"

inline constexpr uint32_t VDD_MESSAGE_GROUP = 0x48;

DRV_MODULE* PrvVddModule();
uint32_t PrvVddIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
