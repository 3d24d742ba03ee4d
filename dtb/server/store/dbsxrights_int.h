// Rights and trustees: the rights list a login builds from the trustee assignments of its
// user, the user's groups and equivalences, the rights questions answered from it, trustee
// assignments, and request CHECK_RIGHTS. Every call runs under the database lock.
//
// Object set (rights assignments 0x22010107, group membership 0x24010108, equivalences
// 0x22010109), 4000 bytes, little-endian:
//   0     100 x 16  member object ids; invalid ids are empty slots
//   1600  100 x 24  values: 0 u32 number kind 5, 4 u32 0, 8 u32 the rights mask, 12 unused
#pragma once

#include <cstdint>
#include <vector>

#include "dbsx_int.h"
#include "dbsxrec_int.h"
#include "dtb/object.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_PROPERTY_RIGHTS_SET = 0x22010107,
  DTB_PROPERTY_GROUPS = 0x24010108,
  DTB_PROPERTY_EQUIVALENCES = 0x22010109,
  DTB_PROPERTY_COMMAND = 0x4001010F,
  DTB_COMMAND_BYTES = 24,
  DTB_SET_BYTES = 4000,
  DTB_SET_VALUES = 1600,
  DTB_SET_VALUE_BYTES = 24,
  DTB_SET_VALUE_RIGHTS = 8,
  DTB_SET_NUMBER_KIND = 5,
};

// One object's rights in a list; `explicitEntry` when an assignment made it, else it was
// added for an ancestor of an assigned object.
struct DTB_RIGHTS_ENTRY {
  SVC_GUID id;
  uint32_t rights;
  uint32_t explicitEntry;
};

// A login's rights list with its one-entry cache: the parent of the last object whose rights
// were inherited, and those rights.
struct DTB_RIGHTS_LIST {
  std::vector<DTB_RIGHTS_ENTRY> entries;  // in the order they were added
  SVC_GUID cacheId;                       // invalid: no cache
  uint32_t cacheRights;
};

// An object set in its stored form.
struct DTB_OBJECT_SET {
  uint8_t bytes[DTB_SET_BYTES];
  SVC_GUID Member(uint32_t slot) const;
  uint32_t Rights(uint32_t slot) const;
  // The first slot that holds the id, or DTB_SET_MEMBERS.
  uint32_t Find(const SVC_GUID& id) const;
  void Put(uint32_t slot, const SVC_GUID& id, uint32_t rights);
};
// A member slot's id is valid when it names a catalog object.
bool PrvIsSetMember(const SVC_GUID& id);
// The set property of the object as the request reads it; a missing set reads as empty.
[[nodiscard]] uint32_t PrvReadObjectSet(const _tagDTBRQU* request, const SVC_GUID& objectId,
                                        uint32_t propertyId, DTB_OBJECT_SET* set)
    SUP_REQUIRES(PrvDatabaseLock());

// A new empty list, or 14; released with PrvReleaseRightsList (null is no list).
[[nodiscard]] uint32_t PrvAllocateRightsList(DTB_RIGHTS_LIST** list);
void PrvReleaseRightsList(DTB_RIGHTS_LIST* list);
// The user's rights list, built, adjusted and traced; on failure nothing is handed out.
[[nodiscard]] uint32_t PrvBuildRightsList(const SVC_GUID& user, DTB_RIGHTS_LIST** list)
    SUP_REQUIRES(PrvDatabaseLock());
// The rights the list gives on the object (its record read unless given), keeping the cache.
[[nodiscard]] uint32_t PrvCalculateRights(const _tagDTBRQU* request, const DTBOBJ_PRI* record,
                                          DTB_RIGHTS_LIST* list, const SVC_GUID* objectId,
                                          uint32_t* rights) SUP_REQUIRES(PrvDatabaseLock());

// The request's rights on the object: the engine's requests and a login without a rights
// list (the root's, the engine's contexts) hold what the login's root rights say on every
// object; a connection without a login holds none.
[[nodiscard]] uint32_t DtbClsGetRights(const _tagDTBRQU* request, const DTBOBJ_PRI* record,
                                       const SVC_GUID* objectId, uint32_t* rights)
    SUP_REQUIRES(PrvDatabaseLock());
// 0 when every requested bit is held, else 1001; read failures pass on.
[[nodiscard]] uint32_t DtbClsGetAndCheckRights(const _tagDTBRQU* request, const DTBOBJ_PRI* record,
                                               const SVC_GUID* objectId, uint32_t requested,
                                               uint32_t* rights) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsCheckRights(const _tagDTBRQU* request, const DTBOBJ_PRI* record,
                                         const SVC_GUID* objectId, uint32_t requested)
    SUP_REQUIRES(PrvDatabaseLock());
// The rights the user would have on the object, without a connection.
[[nodiscard]] uint32_t DtbClsGetUserRights(const SVC_GUID* objectId, const SVC_GUID* userId,
                                           uint32_t* rights) SUP_REQUIRES(PrvDatabaseLock());
// The users (not groups) of the security container holding all the rights on the catalog
// root, in child order. 0, or 14 when the list could not hold them all.
[[nodiscard]] uint32_t PrvFindUsersWithRights(uint32_t rights, std::vector<SVC_GUID>* users)
    SUP_REQUIRES(PrvDatabaseLock());

// A new member of the trustee's rights assignments; 1008 when the set is full.
[[nodiscard]] uint32_t DtbClsAddTrustee(const _tagDTBRQU* request, const SVC_GUID* trusteeId,
                                        const SVC_GUID* objectId, uint32_t rights)
    SUP_REQUIRES(PrvDatabaseLock());
// Removes the object's first member; 0 also when there is none.
[[nodiscard]] uint32_t DtbClsRemoveTrustee(const _tagDTBRQU* request, const SVC_GUID* trusteeId,
                                           const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());

// Request CHECK_RIGHTS (62), offsets from the packet's start: 20 view handle (low 32 bits), 24
// object id (16), 40 requested rights. No reply body; the reply keeps the request's length.
uint32_t PrvRpl_DTB_CHECK_RIGHTS(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);
