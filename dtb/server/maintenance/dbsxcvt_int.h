// Conversions of a catalog written by an older release: the property records (version in the
// control file's header) and the objects (version in the object file's header), each a chain
// of steps run at start-up under the database lock with the engine's request.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_PROPERTY_VERSION_CURRENT = 10,
  DTB_OBJECT_VERSION_CURRENT = 11,
  DTB_MSG_CONVERT_OBJECTS = 0x2800BC,
  DTB_MSG_CONVERT_PROPERTIES = 0x2800BD,
};

// Start-up step "property conversion": 0 or 1617.
[[nodiscard]] uint32_t PrvInitConvertDatabaseProperties();
// Start-up step "object conversion": 0 or 1618.
[[nodiscard]] uint32_t PrvInitConvertDatabaseObjects();

// Store the version only; the next start converts from there.
SUP_EXPORT uint32_t DtbClsChangePropertyVersion(uint32_t version);
SUP_EXPORT uint32_t DtbClsChangeObjectVersion(uint32_t version);
