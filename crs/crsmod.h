// The encryption driver module "crs" (libkrlincrs.so) on the driver frame: its descriptor and
// I/O handler, which tests register and call in their own process.
#pragma once

#include <cstdint>

#include "drvframe.h"
#include "sup/base.h"

enum : uint32_t {
  CRS_MESSAGE_GROUP = 110,
  CRS_MSG_DIAG_SECTION = 0x6E0001,
  CRS_MSG_DIAG_LEVEL = 0x6E0002,
  CRS_MSG_DIAG_ALGORITHM = 0x6E0003,
  CRS_MSG_DIAG_KEY_BITS = 0x6E0004,
  CRS_MSG_DIAG_NAME = 0x6E0008,
  CRS_TYPE_TEXT_BYTES = 64,
  CRS_LEVEL_TEXT_BYTES = 64,
};

DRV_MODULE* PrvCrsModule();
uint32_t PrvCrsIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
