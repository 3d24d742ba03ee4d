// Library inventories: per element of a loader what the library last reported, the pending
// loader action and the jobs holding the element, kept as one property page per element of an
// inventory object below the inventory container and shared by every registration of the
// library. Every call runs under the database lock with the engine's request.
//
// Element page (property DTB_INV_PAGE_PROPERTY + element, 2272 bytes, little-endian):
//   0    4 parts mask of a caller's copy (0 in the stored page)
//   4   72 status: 4 element state, 8 state reason, rest as the device side reports
//   76 336 medium: 76 media object id (16), rest as the device side reports
//   412 68 action: 412 action word (bits 0-2 kind, 16-31 the other element), 476 last word
//   480 128 tag: the medium's barcode, trimmed and upper case
//   608 1600 reservations: 16 job object ids, then as the job side fills them
//   2208 64 zero
#pragma once

#include <cstdint>

#include "dbsxstore_int.h"
#include "sup/variant.h"

enum : uint32_t {
  DTB_INV_PAGE_PROPERTY = 0xA0010AFF,
  DTB_INV_ELEMENTS = 1500,
  DTB_INV_NO_PAGE = 0xFFFFFFFF,
  DTB_INV_PAGE_BYTES = 2272,
  DTB_INV_MASK_AT = 0,
  DTB_INV_STATUS_AT = 4,
  DTB_INV_STATUS_BYTES = 72,
  DTB_INV_REASON_AT = 8,
  DTB_INV_MEDIUM_AT = 76,
  DTB_INV_MEDIUM_BYTES = 336,
  DTB_INV_ACTION_AT = 412,
  DTB_INV_ACTION_BYTES = 68,
  DTB_INV_TAG_AT = 480,
  DTB_INV_TAG_BYTES = 128,
  DTB_INV_RESERVATION_AT = 608,
  DTB_INV_RESERVATION_BYTES = 1600,
  DTB_INV_RESERVED_JOBS = 16,
  // Parts mask bits.
  DTB_INV_PART_STATUS = 0x1,
  DTB_INV_PART_TAG = 0x2,
  DTB_INV_PART_MEDIUM = 0x4,
  DTB_INV_PART_ACTION = 0x8,
  DTB_INV_PART_RESERVATION = 0x10,
  DTB_INV_PARTS_ALL = 0x1F,
  // Element states.
  DTB_ELEMENT_STATE_EMPTY = 5,
  DTB_ELEMENT_STATE_MEDIA = 7,  // and 8: the medium block names a catalog media object
  DTB_ELEMENT_STATE_MEDIA_SEEN = 8,
  DTB_ELEMENT_STATE_FOREIGN = 3,  // and 4: a medium without a catalog media object
  // Action kinds.
  DTB_INV_ACTION_MOVE_FROM = 3,  // this element's medium goes to the other element
  DTB_INV_ACTION_MOVE_TO = 4,    // the other element's medium comes here
  OBJ_INVENTORY = 0x232,
  CNT_MEDIA = 0x360,
  DTB_JOB_CLASS_FIRST = 0x330,
  DTB_JOB_CLASS_LAST = 0x35F,
};

// An item of the inventory list, keyed by the inventory object's id.
struct DTB_INVENTORY {
  SVC_TAGGED_ITEM header;
  SVC_GUID objectId;
  uint32_t references;  // loader registrations that use it
  // The loader action the last written action blocks imply: pending flag, source, destination.
  SVC_VARIANT action[3];
  uint32_t current;  // element of the page buffer, DTB_INV_NO_PAGE when none
  uint8_t page[DTB_INV_PAGE_BYTES];
};

// Finds or makes the inventory `name` below the inventory container and takes a reference; the
// first reference writes an empty action block and tag into every element page.
// `hostId` (may be null) is the host object of a loader whose registration names no qualifier:
// the name then is its host's name, a dot and `name`.
[[nodiscard]] uint32_t PrvInvAllocateInventory(const SVC_GUID* hostId, const char* name,
                                               DTB_INVENTORY** inventory)
    SUP_REQUIRES(PrvDatabaseLock());
// Drops one reference; the entry stays listed and a later allocation sets it up again. 0.
uint32_t PrvInvReleaseInventory(DTB_INVENTORY* inventory);

// Each loads the element's page first (36 above element 1499) and returns that failure. A Put
// writes the page at once and returns the write's status.
[[nodiscard]] uint32_t PrvInvGetElementAll(DTB_INVENTORY* inventory, uint32_t element,
                                           uint8_t* page) SUP_REQUIRES(PrvDatabaseLock());
// Writes the parts whose mask bits 0x1, 0x2, 0x4 and 0x8 are set; never the reservations.
[[nodiscard]] uint32_t PrvInvPutElementAll(DTB_INVENTORY* inventory, uint32_t element,
                                           const uint8_t* page) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvInvGetElementStatus(DTB_INVENTORY* inventory, uint32_t element,
                                              uint8_t* status) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvInvPutElementStatus(DTB_INVENTORY* inventory, uint32_t element,
                                              const uint8_t* status)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvInvGetElementForeignMedia(DTB_INVENTORY* inventory, uint32_t element,
                                                    uint8_t* medium)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvInvPutElementForeignMedia(DTB_INVENTORY* inventory, uint32_t element,
                                                    const uint8_t* medium)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvInvGetElementAction(DTB_INVENTORY* inventory, uint32_t element,
                                              uint8_t* action) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvInvPutElementAction(DTB_INVENTORY* inventory, uint32_t element,
                                              const uint8_t* action)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvInvGetElementTag(DTB_INVENTORY* inventory, uint32_t element, char* tag)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvInvPutElementTag(DTB_INVENTORY* inventory, uint32_t element,
                                           const char* tag) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvInvGetElementReservation(DTB_INVENTORY* inventory, uint32_t element,
                                                   uint8_t* reservation)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvInvPutElementReservation(DTB_INVENTORY* inventory, uint32_t element,
                                                   const uint8_t* reservation)
    SUP_REQUIRES(PrvDatabaseLock());
// The source's status, tag and medium go to the destination (its action and reservations
// stay); the source is left empty (state 5).
[[nodiscard]] uint32_t PrvInvMoveElement(DTB_INVENTORY* inventory, uint32_t destination,
                                         uint32_t source) SUP_REQUIRES(PrvDatabaseLock());

// Brings the stored pages of the elements a loader has (its drives from 0, slots from 100,
// ports from 1300) in line with the rules below, so a medium deleted while the loader was
// away no longer stands in its pages; a page that already obeys them is not written. The
// first failure.
[[nodiscard]] uint32_t PrvUpdateInventory(DTB_INVENTORY* inventory, uint32_t drives, uint32_t slots,
                                          uint32_t ports) SUP_REQUIRES(PrvDatabaseLock());

// The rules every page obeys, for pages the caller holds.
void PrvInvValidateElementState_All(uint8_t* page);
void PrvInvValidateElementState_Reservation(uint8_t* reservation);
void PrvInvValidateElementState_Tag(char* tag);
