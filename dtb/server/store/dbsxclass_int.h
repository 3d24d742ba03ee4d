// Server class handlers: the slots of a class descriptor as the engine's handlers name them,
// the call of the base class's handler that ends every class handler, and the default record
// that a class gives a property while it is absent.
#pragma once

#include <cstdint>

#include "dbsxstore_int.h"
#include "dtb/class.h"

// The server slots, in the descriptor's order (dtb_slot::GET_PROPERTY and so on).
namespace dtb_slot {
enum Slot : uint32_t {
  GET_CONTEXT_INFO,
  GET_PAGES,
  GET_PROPERTY,
  PUT_PROPERTY,
  DELETE_PROPERTY,
  ADD_OBJECT,
  GET_OBJECT,
  UPDATE_OBJECT,
  RENAME_OBJECT,
  DELETE_OBJECT,
  DELETE_LINK,
  CONTROL_OBJECT,
  MOVE_OBJECT,
  COPY_OBJECT,
  LOAD_OBJECT,
  LOCK_UNLOCK_OBJECT,
  REGISTER_OBJECT,
  DEREGISTER_OBJECT,
  BEGIN_REGISTRATION,
  END_REGISTRATION,
  SLOT_COUNT,
};
}  // namespace dtb_slot
using DtbClassSlot = dtb_slot::Slot;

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
