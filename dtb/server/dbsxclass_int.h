// Server class handlers: the slots of a class descriptor as the engine's handlers name them,
// the call of the base class's handler that ends every class handler, and the default record
// that a class gives a property while it is absent.
#pragma once

#include <cstdint>

#include "dbsxstore_int.h"
#include "dtb/class.h"

// In the descriptor's order.
enum DtbClassSlot : uint32_t {
  DTB_SLOT_GET_CONTEXT_INFO,
  DTB_SLOT_GET_PAGES,
  DTB_SLOT_GET_PROPERTY,
  DTB_SLOT_PUT_PROPERTY,
  DTB_SLOT_DELETE_PROPERTY,
  DTB_SLOT_ADD_OBJECT,
  DTB_SLOT_GET_OBJECT,
  DTB_SLOT_UPDATE_OBJECT,
  DTB_SLOT_RENAME_OBJECT,
  DTB_SLOT_DELETE_OBJECT,
  DTB_SLOT_DELETE_LINK,
  DTB_SLOT_CONTROL_OBJECT,
  DTB_SLOT_MOVE_OBJECT,
  DTB_SLOT_COPY_OBJECT,
  DTB_SLOT_LOAD_OBJECT,
  DTB_SLOT_LOCK_UNLOCK_OBJECT,
  DTB_SLOT_REGISTER_OBJECT,
  DTB_SLOT_DEREGISTER_OBJECT,
  DTB_SLOT_BEGIN_REGISTRATION,
  DTB_SLOT_END_REGISTRATION,
  DTB_SLOT_COUNT,
};

// The descriptor's member for the slot.
DTB_CLASS_OPERATION _tagDTBCLS::*PrvClassSlot(DtbClassSlot slot);

// Hands the call, unchanged, to the same slot of the base class of `classId` (the class whose
// handler is running, not the object's): 1002 when that class is not registered, 3 when it
// has no base or the base's slot is empty.
[[nodiscard]] uint32_t PrvCallBaseClass(uint32_t classId, DtbClassSlot slot, void* call);

// The base class's read of the property; while the property is absent (64) the buffer is
// cleared and `fill` writes the default into it, which is answered with 0 and not stored.
// Any other status of the base comes back unchanged.
[[nodiscard]] uint32_t PrvGetPropertyOrDefault(uint32_t classId, DTB_PROPERTY_CALL* call,
                                               void (*fill)(DTB_PROPERTY_CALL* call));
