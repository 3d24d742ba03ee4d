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

// The initial administrator password serves only the set-up of a new catalog: once the
// administrator's digest is on disk, "initialAdminPassword" leaves the system profile (written
// whole, as every profile is), with a line the log shows whatever is traced. A catalog made
// before sheds a setting left behind as well; a flush or write that fails leaves it for the
// next start. Called once the kernel's start is complete, since the start walks the profile's
// lines while it runs.
void PrvForgetInitialPassword();
