// Internals of the older disk format's driver module: its descriptor and I/O handler, kept
// apart from the library's load entries so that a test program can register the descriptor.
#pragma once

#include <cstdint>

#include "drvframe.h"

DRV_MODULE* PrvDskModule();
uint32_t PrvDskIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
