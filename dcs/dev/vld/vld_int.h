// Internals of the virtual loader module: its descriptor and I/O handler, kept apart from the
// library's load entries so that a test program can register the descriptor itself.
#pragma once

#include <cstdint>

#include "drvframe.h"

inline constexpr uint32_t VLD_MESSAGE_GROUP = 0x47;

DRV_MODULE* PrvVldModule();
uint32_t PrvVldIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
// Reads, increments and writes back "inventoryId" of the virtual-loader profile under the
// device controller's lock over that profile; *id is the new value.
uint32_t VldNextInventoryId(uint32_t* id);
