// Object sets and bound sets: a property listing up to 100 catalog objects with a value each,
// and the sets whose property id says every member keeps a twin set listing the owner with
// the same value. Callers hold the database lock.
//
// Set record, 4000 bytes, little-endian: 0 100 member ids of 16 bytes (a slot whose id is not
// a valid object id is free); 1600 100 values of 24 bytes {type 4, reserved 4, value 16} (a
// free slot holds type 5 and 0). A bound set's id has bit 0x4000000 or 0x2000000; its twin's
// id has the other one instead.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "sup/variant.h"

enum : uint32_t {
  DTB_SET_MEMBERS = 100,
  DTB_SET_BYTES = 4000,
  DTB_SET_FORWARD = 0x4000000,
  DTB_SET_BACKWARD = 0x2000000,
  DTB_SET_NOT_MEMBER = 2,
};

struct _tagDTBPRP_SET {
  SVC_GUID members[DTB_SET_MEMBERS];
  SVC_VARIANT values[DTB_SET_MEMBERS];
};

// Codec of the set record. A value of a pointer type is refused (36): a stored set holds
// values, never addresses.
void PrvPutSetRecord(const _tagDTBPRP_SET& set, uint8_t* bytes);
[[nodiscard]] uint32_t PrvGetSetRecord(const uint8_t* bytes, _tagDTBPRP_SET* set);

// Reads and writes the set as it is stored (put option 0x100); a set never written reads empty.
[[nodiscard]] uint32_t LclGetObjectSet(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                       uint32_t propertyId, _tagDTBPRP_SET* set)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t LclPutObjectSet(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                       uint32_t propertyId, const _tagDTBPRP_SET* set)
    SUP_REQUIRES(PrvDatabaseLock());
void PrvClearSet(_tagDTBPRP_SET* set);
// The first slot holding the id; 2 when none.
[[nodiscard]] uint32_t LclFindObjectInSet(const _tagDTBPRP_SET* set, const SVC_GUID* objectId,
                                          uint32_t* slot);
// The member's value (`value` may be null); 2 when it is no member.
[[nodiscard]] uint32_t PrvGetObjectValueInSet(const _tagDTBPRP_SET* set, const SVC_GUID* objectId,
                                              SVC_VARIANT* value);

// Called with 1 for each member the new set adds and 0 for each it drops.
typedef void (*DTB_SET_CALLBACK)(const _tagDTBRQU* request, uint32_t added,
                                 const SVC_GUID* memberId, void* argument);
// Replaces the object's bound set, each member once with its first value, and brings the
// members' twin sets in line: 36 for an id without a direction bit. A failure leaves the
// object's own set as it was.
[[nodiscard]] uint32_t PrvUpdateBoundSetEx(const _tagDTBRQU* request, DTB_SET_CALLBACK callback,
                                           void* argument, const SVC_GUID* objectId,
                                           uint32_t propertyId, const _tagDTBPRP_SET* set)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvUpdateBoundSet(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                         uint32_t propertyId, const _tagDTBPRP_SET* set)
    SUP_REQUIRES(PrvDatabaseLock());
// The object leaves every member's twin set.
[[nodiscard]] uint32_t PrvClearBoundSet(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                        uint32_t propertyId) SUP_REQUIRES(PrvDatabaseLock());
// 1008 when the set has no free slot; a member already there keeps its value.
[[nodiscard]] uint32_t PrvAddObjectToBoundSet(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                              uint32_t propertyId, const SVC_GUID* memberId,
                                              const SVC_VARIANT* value)
    SUP_REQUIRES(PrvDatabaseLock());
// 0 for an object that is no member.
[[nodiscard]] uint32_t PrvRemoveObjectFromBoundSet(const _tagDTBRQU* request,
                                                   const SVC_GUID* objectId, uint32_t propertyId,
                                                   const SVC_GUID* memberId)
    SUP_REQUIRES(PrvDatabaseLock());
// A property write of a bound set that does not ask for the record as it is: the data is a
// set record (36 otherwise), written through PrvUpdateBoundSet.
[[nodiscard]] uint32_t PrvPutBoundSetProperty(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                              uint32_t propertyId, uint32_t length,
                                              const void* data) SUP_REQUIRES(PrvDatabaseLock());
