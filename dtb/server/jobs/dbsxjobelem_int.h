// The generated name of a media job: saved with the job, from what its first selection acts on
// (an element of a loader, the loader, or a host's object), in property 0x10010117.
#pragma once

#include <cstdint>

#include "dbsxctl_int.h"

enum : uint32_t {
  DTB_PROPERTY_EXTENDED_NAME = 0x10010117,
  DTB_OBJECT_FLAG_EXTENDED_NAME = 0x40000,
};

// The media job's own part of a save (control 0x40006): its selection list, its generated name
// and the object flag that marks it. The first failure is returned; the job save itself is the
// base class's.
[[nodiscard]] uint32_t PrvSaveElementJobName(DTB_CONTROL_CALL* call)
    SUP_REQUIRES(PrvDatabaseLock());
