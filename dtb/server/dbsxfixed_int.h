// The catalog's fixed objects: the containers every start finds or makes, and what a new
// catalog gets with its root (the default group and its rights, the administrator, the report
// scripts and the job templates).
//
// Rights assignment set, property 0x22010107 of a user or group, 4000 bytes:
//   0 100 x 16 member object ids (an invalid id is a free slot)
//   1600 100 x 24 values: 0 type 5 (number), 4 zero, 8 the rights mask, 12 unused
#pragma once

#include <cstdint>

#include "dbsx_int.h"

enum : uint32_t {
  DTB_PROPERTY_RIGHTS_SET = 0x22010107,
  DTB_PROPERTY_DOMAIN_SECURITY = 0x1022C,
  DTB_SET_BYTES = 4000,
  DTB_SET_MEMBERS = 100,
  DTB_SET_VALUES = 1600,
  DTB_SET_VALUE_BYTES = 24,
  DTB_SET_VALUE_NUMBER = 5,
  DTB_SET_VALUE_DATA = 8,
  DTB_STATUS_SET_FULL = 1008,
};

// Start-up step "fixed objects": under the database lock with the engine's request, finds or
// adds every fixed container into its global, reads the domain security word into the
// module's globals, and on a new
// catalog adds the objects that come with the root. The first failure other than "it exists"
// (62) is returned.
[[nodiscard]] uint32_t PrvSetupObjects(uint64_t unused);

// Whether the last set-up found no root and made a new catalog.
bool DtbIsNewCatalog();

// Writes the rights of the trustee (a user or group) on the object into a free slot of the
// trustee's rights assignment set; 1008 when all 100 slots are taken. The assignments take
// effect at the trustee's next login.
[[nodiscard]] uint32_t PrvWriteRightsAssignment(const _tagDTBRQU* request, const SVC_GUID& trustee,
                                                const SVC_GUID& object, uint32_t rights);
