// The GUI profile template: the tree of folders, bands, commands and views under the
// templates container from which user profiles for the graphical administrator are made, and
// request REBUILD_PROFILE that replaces it.
//
// Every template object has property 0x20010101 (576 bytes, zero-filled): 0 its description
// text, 256 its tool tip text, 320 its help text. A toolbar also has property 0x2001010A (40
// bytes, zero-filled) with 32-bit values at 0, 32 and 36.
//
// REBUILD_PROFILE (42), offsets from the packet's start: 20 view (64-bit). Reply: the header.
#pragma once

#include <cstdint>

#include "dbsx_int.h"

enum : uint32_t {
  DTB_PROPERTY_OBJECT_TEXTS = 0x20010101,
  DTB_OBJECT_TEXTS_BYTES = 576,
  DTB_OBJECT_TEXTS_DESCRIPTION = 0,
  DTB_OBJECT_TEXTS_TOOL_TIP = 256,
  DTB_OBJECT_TEXTS_HELP = 320,
  DTB_PROPERTY_TOOLBAR = 0x2001010A,
  DTB_TOOLBAR_BYTES = 40,
  DTB_MSG_PROFILE_TEMPLATE = 0x2807B1,
};

// Builds the whole template tree under the templates container; the caller holds the database
// lock. The first failure ends the build with its status and leaves what was added; a failure
// inside the Tasks band only ends that band. A new catalog's set-up calls it once.
[[nodiscard]] uint32_t PrvBuildTemplates(const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock());

uint32_t PrvRpl_DTB_REBUILD_PROFILE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet);
