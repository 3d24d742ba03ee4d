// Object sets and bound sets: the set record's codec, members and values, and the update that
// keeps the twin sets of a bound set's members in line with it.
#include <cstring>

#include "dbsxoid_int.h"
#include "dbsxset_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

// Values start right after the ids, 100 x 16 = 1600, so slot 2 has its id at byte 32 and its value
// at 1600 + 2 x 24 = 1648. The assertion below ties this to the record length: 1600 + 100 x 24 =
// 4000.
constexpr uint32_t kValues = 1600;
constexpr uint32_t kValueBytes = 24;
// Type codes from this one up count as pointers when a record is decoded, so the check relies on
// the non-pointer types having lower codes.
constexpr uint32_t kFirstPointerType = SVC_VT_PUINT32;
static_assert(kValues + DTB_SET_MEMBERS * kValueBytes == DTB_SET_BYTES);

SVC_VARIANT FreeValue() {
  SVC_VARIANT value{};
  value.type = SVC_VT_NUMBER;
  return value;
}

bool SameId(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

// Decides whether a slot is occupied. The id alone counts; the value in a free slot is never
// consulted.
bool Used(const SVC_GUID& id) {
  return EntCheckObjectId(&id) == SVC_OK;
}

// Leaves a hole and does not move later members down, so slot numbers found earlier stay good.
void FreeSlot(_tagDTBPRP_SET* set, uint32_t slot) {
  set->members[slot] = SVC_GUID{};
  set->values[slot] = FreeValue();
}

uint32_t FirstFree(const _tagDTBPRP_SET& set, uint32_t* slot) {
  for (uint32_t i = 0; i < DTB_SET_MEMBERS; ++i) {
    if (!Used(set.members[i])) {
      *slot = i;
      return SVC_OK;
    }
  }
  return DTB_STATUS_SET_FULL;
}

// Swaps the direction bit and keeps the rest of the id: 0x4000123 gives 0x2000123, and the
// reverse. An id with neither bit has no twin and is refused.
uint32_t TwinOf(uint32_t propertyId, uint32_t* twin) {
  if ((propertyId & DTB_SET_FORWARD) != 0) {
    *twin = (propertyId & ~uint32_t{DTB_SET_FORWARD}) | DTB_SET_BACKWARD;
  } else if ((propertyId & DTB_SET_BACKWARD) != 0) {
    *twin = (propertyId & ~uint32_t{DTB_SET_BACKWARD}) | DTB_SET_FORWARD;
  } else {
    return SVC_BAD_ARGUMENT;
  }
  return SVC_OK;
}

// Puts the member with the value into the owner's set, unless it is there with that value.
uint32_t LclAddObjectToSet(const _tagDTBRQU* request, const SVC_GUID& owner, uint32_t propertyId,
                           const SVC_GUID& member, const SVC_VARIANT& value)
    SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBPRP_SET set{};
  uint32_t status = LclGetObjectSet(request, &owner, propertyId, &set);
  if (status != SVC_OK) return status;
  uint32_t slot = 0;
  if (LclFindObjectInSet(&set, &member, &slot) == SVC_OK) {
    // An equal value means the twin already agrees, so no write is made. This keeps an update
    // cheap for members that did not change.
    if (SvcCompareVariant(&set.values[slot], &value) == 0) return SVC_OK;
  } else {
    // Only a new member needs a slot. A full set can still have an existing member's value
    // replaced, but a newcomer fails here and nothing is written.
    status = FirstFree(set, &slot);
    if (status != SVC_OK) return status;
    set.members[slot] = member;
  }
  set.values[slot] = value;
  return LclPutObjectSet(request, &owner, propertyId, &set);
}

uint32_t LclRemoveObjectFromSet(const _tagDTBRQU* request, const SVC_GUID& owner,
                                uint32_t propertyId, const SVC_GUID& member)
    SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBPRP_SET set{};
  uint32_t status = LclGetObjectSet(request, &owner, propertyId, &set);
  if (status != SVC_OK) return status;
  uint32_t slot = 0;
  // Absence is success without a write, so removing the same member twice does no harm.
  if (LclFindObjectInSet(&set, &member, &slot) != SVC_OK) return SVC_OK;
  FreeSlot(&set, slot);
  return LclPutObjectSet(request, &owner, propertyId, &set);
}

}  // namespace

void PrvPutSetRecord(const _tagDTBPRP_SET& set, uint8_t* bytes) {
  for (uint32_t i = 0; i < DTB_SET_MEMBERS; ++i) {
    DtbPutObjectId(bytes + 16 * i, set.members[i]);
    uint8_t* value = bytes + kValues + kValueBytes * i;
    bytes::PutU32(value, set.values[i].type);
    bytes::PutU32(value + 4, 0);
    std::memcpy(value + 8, set.values[i].value.bytes, sizeof set.values[i].value.bytes);
  }
}

uint32_t PrvGetSetRecord(const uint8_t* bytes, _tagDTBPRP_SET* set) {
  // Decoding goes into a local copy, so a refused record leaves the caller's set untouched.
  _tagDTBPRP_SET read{};
  for (uint32_t i = 0; i < DTB_SET_MEMBERS; ++i) {
    read.members[i] = DtbGetObjectId(bytes + 16 * i);
    const uint8_t* value = bytes + kValues + kValueBytes * i;
    read.values[i].type = bytes::GetU32(value);
    if (read.values[i].type >= kFirstPointerType) return SVC_BAD_ARGUMENT;
    std::memcpy(read.values[i].value.bytes, value + 8, sizeof read.values[i].value.bytes);
  }
  *set = read;
  return SVC_OK;
}

uint32_t LclGetObjectSet(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t propertyId,
                         _tagDTBPRP_SET* set) {
  if (set == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t bytes[DTB_SET_BYTES];
  const uint32_t status =
      DtbClsGetProperty(request, objectId, propertyId, sizeof bytes, DTB_PUT_AS_RECORD, bytes);
  // A property that was never written is normal for an object without members, so it reads as an
  // empty set and callers need no special case. Other failures are passed on.
  if (status == SVC_NOT_FOUND) {
    PrvClearSet(set);
    return SVC_OK;
  }
  if (status != SVC_OK) return status;
  return PrvGetSetRecord(bytes, set);
}

uint32_t LclPutObjectSet(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t propertyId,
                         const _tagDTBPRP_SET* set) {
  if (set == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t bytes[DTB_SET_BYTES];
  PrvPutSetRecord(*set, bytes);
  // The as-record option stores the bytes as they are. Without it, a bound set's write is meant to
  // go through PrvUpdateBoundSet, which itself ends in this call.
  return DtbClsPutProperty(request, objectId, propertyId, sizeof bytes, DTB_PUT_AS_RECORD, bytes);
}

void PrvClearSet(_tagDTBPRP_SET* set) {
  for (uint32_t i = 0; i < DTB_SET_MEMBERS; ++i) FreeSlot(set, i);
}

// Compares ids byte by byte in every slot, free ones included, so the update code tests Used
// before it searches. `slot` may be null and is left unchanged when nothing matches.
uint32_t LclFindObjectInSet(const _tagDTBPRP_SET* set, const SVC_GUID* objectId, uint32_t* slot) {
  if (set == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  for (uint32_t i = 0; i < DTB_SET_MEMBERS; ++i) {
    if (SameId(set->members[i], *objectId)) {
      if (slot != nullptr) *slot = i;
      return SVC_OK;
    }
  }
  return DTB_SET_NOT_MEMBER;
}

uint32_t PrvGetObjectValueInSet(const _tagDTBPRP_SET* set, const SVC_GUID* objectId,
                                SVC_VARIANT* value) {
  uint32_t slot = 0;
  const uint32_t status = LclFindObjectInSet(set, objectId, &slot);
  if (status == SVC_OK && value != nullptr) *value = set->values[slot];
  return status;
}

// Works by difference: the old set is loaded, each wanted member is crossed off it, and what
// remains has been dropped. With old {A, B} and new {B, C}, B is crossed off, C is reported as
// added and A as removed. The twins are written first and the object's own set last.
uint32_t PrvUpdateBoundSetEx(const _tagDTBRQU* request, DTB_SET_CALLBACK callback, void* argument,
                             const SVC_GUID* objectId, uint32_t propertyId,
                             const _tagDTBPRP_SET* set) {
  if (request == nullptr || objectId == nullptr || set == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t twin = 0;
  uint32_t status = TwinOf(propertyId, &twin);
  if (status != SVC_OK) return status;
  _tagDTBPRP_SET old{};
  status = LclGetObjectSet(request, objectId, propertyId, &old);
  if (status != SVC_OK) return status;
  _tagDTBPRP_SET result{};
  PrvClearSet(&result);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < DTB_SET_MEMBERS; ++i) {
    const SVC_GUID& member = set->members[i];
    // Skips free slots and repeats. Since at most one entry is kept per input slot, `kept` cannot
    // pass 100, and the result is packed without holes.
    if (!Used(member) || LclFindObjectInSet(&result, &member, nullptr) == SVC_OK) continue;
    result.members[kept] = member;
    result.values[kept++] = set->values[i];
    uint32_t slot = 0;
    const bool isNew = LclFindObjectInSet(&old, &member, &slot) != SVC_OK;
    if (!isNew) FreeSlot(&old, slot);
    // Done for kept members as well as new ones, because the value may have changed or the twin
    // entry may be absent. A member whose twin set is full ends the whole update here.
    status = LclAddObjectToSet(request, member, twin, *objectId, set->values[i]);
    if (status != SVC_OK) return status;
    // The callback runs once the member's twin is in line but before the object's own set is
    // stored, so reading that set from the callback still gives the old members.
    if (isNew && callback != nullptr) callback(request, 1, &member, argument);
  }
  for (const SVC_GUID& member : old.members) {
    if (!Used(member)) continue;
    status = LclRemoveObjectFromSet(request, member, twin, *objectId);
    if (status != SVC_OK) return status;
    if (callback != nullptr) callback(request, 0, &member, argument);
  }
  return LclPutObjectSet(request, objectId, propertyId, &result);
}

uint32_t PrvUpdateBoundSet(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t propertyId,
                           const _tagDTBPRP_SET* set) {
  return PrvUpdateBoundSetEx(request, nullptr, nullptr, objectId, propertyId, set);
}

// Updating to an empty set makes every old member a dropped one. The object's own property stays,
// stored as an empty record.
uint32_t PrvClearBoundSet(const _tagDTBRQU* request, const SVC_GUID* objectId,
                          uint32_t propertyId) {
  _tagDTBPRP_SET empty{};
  PrvClearSet(&empty);
  return PrvUpdateBoundSet(request, objectId, propertyId, &empty);
}

uint32_t PrvAddObjectToBoundSet(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                uint32_t propertyId, const SVC_GUID* memberId,
                                const SVC_VARIANT* value) {
  if (memberId == nullptr || value == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBPRP_SET set{};
  uint32_t status = LclGetObjectSet(request, objectId, propertyId, &set);
  if (status != SVC_OK) return status;
  uint32_t slot = 0;
  // Room is checked before membership, so a full set is refused even if the member is already in
  // it.
  status = FirstFree(set, &slot);
  if (status != SVC_OK) return status;
  // A member already listed now stands in two slots; PrvUpdateBoundSetEx folds them into one.
  set.members[slot] = *memberId;
  set.values[slot] = *value;
  return PrvUpdateBoundSet(request, objectId, propertyId, &set);
}

uint32_t PrvRemoveObjectFromBoundSet(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                     uint32_t propertyId, const SVC_GUID* memberId) {
  if (memberId == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBPRP_SET set{};
  uint32_t status = LclGetObjectSet(request, objectId, propertyId, &set);
  if (status != SVC_OK) return status;
  uint32_t slot = 0;
  // For an object that is no member the twins are not examined either, since no update runs.
  if (LclFindObjectInSet(&set, memberId, &slot) != SVC_OK) return SVC_OK;
  FreeSlot(&set, slot);
  return PrvUpdateBoundSet(request, objectId, propertyId, &set);
}

uint32_t PrvPutBoundSetProperty(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                uint32_t propertyId, uint32_t length, const void* data) {
  if (data == nullptr || length != DTB_SET_BYTES) return SVC_BAD_ARGUMENT;
  _tagDTBPRP_SET set{};
  // The whole record is decoded before any set is changed, so a pointer-typed value in its last
  // slot still leaves the object and its members as they were.
  const uint32_t status = PrvGetSetRecord(static_cast<const uint8_t*>(data), &set);
  if (status != SVC_OK) return status;
  return PrvUpdateBoundSet(request, objectId, propertyId, &set);
}
