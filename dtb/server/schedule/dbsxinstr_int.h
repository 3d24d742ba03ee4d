// The media instructions: for every job waiting in the queue, its queue, job path, next run
// time and the media it needs (the media of its folders, or its next media set), written as
// job-log lines into the instructions hive of the caller's own user object each time a client
// opens it. Callers hold the database lock.
#pragma once

#include <cstdint>

#include "dbsx_int.h"

enum : uint32_t {
  // Create or empty the hive and write it.
  DTB_INSTRUCTIONS_OPEN_FLAGS = 0x62,
  DTB_INSTRUCTIONS_HEADER = 0x3000000,
  DTB_INSTRUCTIONS_BODY = 0xD000000,
};

// Rebuilds the instructions hive of the object: the open (and with it the modify right on the
// object) fails first, else the writing's status.
[[nodiscard]] uint32_t DtbClsInstructions(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
