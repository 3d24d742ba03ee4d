// Internals of the null device module: its descriptor and I/O handler, kept apart from the
// library's load entries so that a test program can register the descriptor itself.
#pragma once

#include <cstdint>

#include "drvframe.h"

enum : uint32_t {
  NLL_MESSAGE_GROUP = 82,
  NLL_HEADER_BLOCKS = 3,
  NLL_HEADER_BLOCK_BYTES = 4096,
  NLL_CLEARED_BYTES = 512,  // what a stop or retension clears of the first header block
  // Block sizes the null device sets after the device class's start.
  NLL_BLOCK_SIZE = 65536,
  NLL_DEVICE_BLOCK_SIZE = 65536,
  NLL_MINIMUM_BLOCK_SIZE = 2048,
  NLL_MAXIMUM_BLOCK_SIZE = 65536,
  // What the null device's media parameters say.
  NLL_MEDIA_FAMILY = 2,
  NLL_MEDIA_TYPE = 25,
  NLL_BOOT_KIND_NONE = 0,
};

DRV_MODULE* PrvNllModule();
uint32_t PrvNllIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
