// Node links: objects that stand for another object elsewhere in the tree. Every target keeps
// the list of the links that point to it in property 0xA0010106, 250 object ids of 16 bytes,
// a free slot holding an invalid id; the property reads as zeros where it is absent.
#pragma once

#include <cstdint>

#include "dbsx_int.h"

enum : uint32_t {
  DTB_PROPERTY_LINK_LIST = 0xA0010106,
  DTB_LINK_SLOTS = 250,
  DTB_LINK_LIST_BYTES = DTB_LINK_SLOTS * 16,
};

// Adds a link below the parent to the target, or to the target's own target when the target
// is a link. Class 0 takes the final target's class, a null name its name. The out id is the
// new link's, else invalid (on 62 the id of the object that holds the name). 1008 when 250
// links point to the target already.
[[nodiscard]] uint32_t DtbClsAddLink(const _tagDTBRQU* request, const SVC_GUID* targetId,
                                     const SVC_GUID* parentId, uint32_t classId, const char* name,
                                     uint32_t options, SVC_GUID* linkId)
    SUP_REQUIRES(PrvDatabaseLock());
// Takes the link out of its target's link list; nothing to do for an object that is no link.
[[nodiscard]] uint32_t PrvDeleteLink(const _tagDTBRQU* request, const SVC_GUID* linkId)
    SUP_REQUIRES(PrvDatabaseLock());
// Deletes every link in the target's list as the engine; their statuses are not used. 0 or the
// list's read status.
[[nodiscard]] uint32_t PrvDeleteLinks(const _tagDTBRQU* request, const SVC_GUID* targetId)
    SUP_REQUIRES(PrvDatabaseLock());
