// The test data set agent "odt": a tree of generated objects under the machine, four sets of
// objects of fixed sizes whose contents are zeros, produced straight into the data stream's
// buffers and checked at restore. It keeps no state beyond a scan's scratch.
#pragma once

#include <cstdint>

#include "frame.h"

enum : uint32_t {
  ODT_CLASS_CONTAINER = 1632,
  ODT_CLASS_OBJECT = 1633,
  ODT_CLASS_MACHINE = 1027,
  ODT_MARKER = 255,  // object attribute 20 of every test object
  ODT_SETS = 4,
  ODT_STATUS_BAD_CLASS = 64,
  ODT_STATUS_FOREIGN = 36,
  ODT_STATUS_BAD_DATA = 3136,
  ODT_STATUS_END_OF_OBJECT = 3085,
};

struct ODT_SET {
  const char* name;
  uint32_t count;
  uint64_t size;
  const char* prefix;
};
extern const ODT_SET OdtSets[ODT_SETS];
extern const char OdtRootName[];

AGENT_MODULE* PrvOdtModule();
