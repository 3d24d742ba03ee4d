// The catalog's fixed objects: the containers every start finds or makes, and what a new
// catalog gets with its root (the default group and its rights, the administrator, the report
// scripts and the job templates).
#pragma once

#include <cstdint>

#include "dbsx_int.h"

enum : uint32_t {
  DTB_PROPERTY_DOMAIN_SECURITY = 0x1022C,
};

// Start-up step "fixed objects": under the database lock with the engine's request, finds or
// adds every fixed container into its global, reads the domain security word into the
// module's globals, and on a new
// catalog adds the objects that come with the root. The first failure other than "it exists"
// (62) is returned.
[[nodiscard]] uint32_t PrvSetupObjects(uint64_t unused);

// Whether the last set-up found no root and made a new catalog.
bool DtbIsNewCatalog();
