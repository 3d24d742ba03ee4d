// Rights and trustees (dbsxrights_int.h). A login's rights list is built once from the
// assignments of its trustees and adjusted so that a question costs a short walk up the tree
// to the nearest object with an entry.
#include <cstring>
#include <new>

#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxrights_int.h"
#include "dbsxstore_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/index.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// What a supervisor assignment is raised to, and what a request without a connection gets.
constexpr uint32_t kAll = DTB_RIGHTS_ALL | DTB_RIGHT_VISIBLE;
constexpr uint32_t kTraceLine = uint32_t{DTB_TRACE} | uint32_t{TRACE_CONTINUATION};

// The CHECK values are offsets into the request packet: the 16-byte id at 24 ends at 40, and the
// requested rights end at 44, which is therefore the shortest packet accepted.
enum : uint32_t {
  CHECK_VIEW = 20,
  CHECK_ID = 24,
  CHECK_REQUESTED = 40,
  CHECK_END = 44,
  COMMAND_LINKED = 4,
  COMMAND_TARGET = 8,
  // The longest parent chain walked: deeper means the records form a loop.
  MAX_DEPTH = 4096,
};

// Lists are built from stored objects through this one request and not through a caller's, so what
// a login's list holds does not depend on which of its views asked.
const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

bool IsValid(const SVC_GUID& id) {
  return EntCheckObjectId(&id) == SVC_OK;
}

// Entries are keyed by the object's record: the serial of an id may be the "any" one.
bool SameObject(const SVC_GUID& a, const SVC_GUID& b) {
  return a.data[0] == b.data[0] && a.data[3] == b.data[3];
}

// The pointer is good only until the next push_back on the list, which may move the entries; code
// that adds entries looks them up again.
DTB_RIGHTS_ENTRY* FindEntry(DTB_RIGHTS_LIST& list, const SVC_GUID& id) {
  for (DTB_RIGHTS_ENTRY& entry : list.entries) {
    if (SameObject(entry.id, id)) return &entry;
  }
  return nullptr;
}

// The parent is written only on success, after the id has been used, so both arguments may be the
// same variable, as the walks up the tree rely on.
uint32_t ParentOf(const _tagDTBRQU* request, const SVC_GUID& id, SVC_GUID* parent) {
  DTBOBJ_PRI record{};
  const uint32_t status = DtbClsReadPrimary(request, &id, &record);
  if (status == SVC_OK) *parent = record.parentObjectId;
  return status;
}

// The ancestors of an object, parent first, up to the top; a record that cannot be read ends
// the chain with its status.
uint32_t Ancestors(const SVC_GUID& id, std::vector<SVC_GUID>* chain) {
  // The object itself is not part of the chain: for D inside C inside B, with B at the top, the
  // chain is C, B. On a failure it keeps the ancestors found so far.
  SVC_GUID at{};
  uint32_t status = ParentOf(Engine(), id, &at);
  while (status == SVC_OK && IsValid(at)) {
    if (chain->size() >= MAX_DEPTH) return SVC_DAMAGED;
    chain->push_back(at);
    status = ParentOf(Engine(), at, &at);
  }
  return status;
}

class Builder {
 public:
  explicit Builder(DTB_RIGHTS_LIST& list) : list_(list) {}

  // Follows groups and equivalences depth first. The visited list ends loops, such as two users
  // equivalent to each other, and keeps a trustee reached by two paths from being entered twice.
  // The user's own assignments go in before any others, so that inherited ones can add to them.
  uint32_t Visit(const SVC_GUID& trustee, bool inherited) SUP_REQUIRES(PrvDatabaseLock()) {
    for (const SVC_GUID& seen : visited_) {
      if (SameObject(seen, trustee)) return SVC_OK;
    }
    visited_.push_back(trustee);
    DTB_OBJECT_SET set;
    uint32_t status = PrvReadObjectSet(Engine(), trustee, DTB_PROPERTY_RIGHTS_SET, &set);
    if (status != SVC_OK) return status;
    // Every slot is looked at and an empty one does not end the loop, because removing a trustee
    // clears its slot in place and leaves a gap.
    for (uint32_t slot = 0; slot < DTB_SET_MEMBERS; ++slot) {
      const SVC_GUID member = set.Member(slot);
      if (PrvIsSetMember(member)) Assign(member, set.Rights(slot), inherited);
    }
    for (uint32_t property : {uint32_t{DTB_PROPERTY_GROUPS}, uint32_t{DTB_PROPERTY_EQUIVALENCES}}) {
      // The set can be reused here because the assignments have been taken from it already, and
      // the nested Visit calls fill sets of their own.
      status = PrvReadObjectSet(Engine(), trustee, property, &set);
      if (status != SVC_OK) continue;  // a trustee without the set has nothing to follow
      for (uint32_t slot = 0; slot < DTB_SET_MEMBERS; ++slot) {
        const SVC_GUID member = set.Member(slot);
        if (!PrvIsSetMember(member)) continue;
        status = Visit(member, true);
        if (status != SVC_OK) return status;
      }
    }
    return SVC_OK;
  }

 private:
  // What a group or an equivalence grants adds to what the user already holds there.
  void Assign(const SVC_GUID& object, uint32_t rights, bool inherited) {
    // If the user holds right A on a directory and a group grants B on an object inside it, the
    // object's entry gets both. With B alone it would cut off A, since a later lookup stops at the
    // nearest entry.
    if (inherited) {
      if (const DTB_RIGHTS_ENTRY* held = NearestEntry(object)) rights |= held->rights;
    }
    DTB_RIGHTS_ENTRY* entry = FindEntry(list_, object);
    if (entry == nullptr) {
      list_.entries.push_back(DTB_RIGHTS_ENTRY{object, 0, 0});
      entry = &list_.entries.back();
    }
    entry->rights |= rights;
    entry->explicitEntry = 1;
    // An assignment of 0 gets no visible bit, so its entry stays entirely 0. That value is what
    // hides an object in Adjust and PrvCalculateRights.
    if (rights != 0) entry->rights |= DTB_RIGHT_VISIBLE;
  }

  const DTB_RIGHTS_ENTRY* NearestEntry(const SVC_GUID& object) {
    if (const DTB_RIGHTS_ENTRY* entry = FindEntry(list_, object)) return entry;
    std::vector<SVC_GUID> chain;
    // An unreadable ancestor only shortens the search; the part of the chain that was read still
    // counts.
    SUP_IGNORE_STATUS(Ancestors(object, &chain));
    for (const SVC_GUID& ancestor : chain) {
      if (const DTB_RIGHTS_ENTRY* entry = FindEntry(list_, ancestor)) return entry;
    }
    return nullptr;
  }

  DTB_RIGHTS_LIST& list_;
  std::vector<SVC_GUID> visited_;
};

// Gives every assigned object's ancestors an entry: the rights they inherit from the nearest
// assignment above, or none but the visible bit; a supervisor assignment reaches everything
// below it whatever lower assignments say.
void Adjust(DTB_RIGHTS_LIST& list) {
  // Goes by index because entries are appended inside the loop, which would invalidate references
  // and iterators. The appended ones are not explicit, so the first test passes over them.
  for (size_t at = 0; at < list.entries.size(); ++at) {
    if (list.entries[at].explicitEntry == 0) continue;
    if ((list.entries[at].rights & DTB_RIGHT_SUPERVISOR) != 0) list.entries[at].rights = kAll;
    std::vector<SVC_GUID> chain;
    if (Ancestors(list.entries[at].id, &chain) != SVC_OK) continue;
    // This pass only looks entries up and adds none: merely having an entry makes an ancestor
    // visible, which an object hidden by 0 must not bring about. Only a supervisor right above
    // overrides the 0.
    if (list.entries[at].rights == 0) {
      uint32_t above = 0;
      for (const SVC_GUID& ancestor : chain) {
        if (const DTB_RIGHTS_ENTRY* entry = FindEntry(list, ancestor)) above |= entry->rights;
      }
      if ((above & DTB_RIGHT_SUPERVISOR) == 0) continue;  // an explicit 0 hides the subtree
      list.entries[at].rights = kAll;
    }
    uint32_t above = 0;
    for (const SVC_GUID& ancestor : chain) {
      // The new entry holds no rights and is not explicit, which PrvCalculateRights answers with
      // the visible bit alone. The lookup is repeated afterwards because the append may have moved
      // the entries.
      if (FindEntry(list, ancestor) == nullptr)
        list.entries.push_back(DTB_RIGHTS_ENTRY{ancestor, 0, 0});
      above |= FindEntry(list, ancestor)->rights;
    }
    // With a chain C, B, A and a supervisor assignment on A, the object, C and B all get full
    // rights, even if B has a smaller assignment of its own. The loop stops at A, which is raised
    // on its own turn.
    if ((above & DTB_RIGHT_SUPERVISOR) != 0) {
      list.entries[at].rights = kAll;
      for (const SVC_GUID& ancestor : chain) {
        DTB_RIGHTS_ENTRY* entry = FindEntry(list, ancestor);
        if (entry->explicitEntry != 0 && (entry->rights & DTB_RIGHT_SUPERVISOR) != 0) break;
        entry->rights = kAll;
      }
      continue;
    }
    // With a chain C, B, A where only A is assigned, C and B take over A's rights. If B is
    // assigned too, C takes B's and the second loop stops there, leaving what lies above to B's
    // own turn. Without any assignment above, the entries get 0.
    uint32_t nearest = 0;
    for (const SVC_GUID& ancestor : chain) {
      const DTB_RIGHTS_ENTRY* entry = FindEntry(list, ancestor);
      if (entry->explicitEntry != 0) {
        nearest = entry->rights;
        break;
      }
    }
    for (const SVC_GUID& ancestor : chain) {
      DTB_RIGHTS_ENTRY* entry = FindEntry(list, ancestor);
      if (entry->explicitEntry != 0) break;
      entry->rights = nearest;
    }
  }
}

void Trace(const SVC_GUID& user, const DTB_RIGHTS_LIST& list) {
  // Each entry costs further reads for its name, so nothing is looked up while the message is
  // disabled.
  if (SvcIsMessageEnabled(DTB_TRACE) == 0) return;
  char name[DTB_OBJECT_NAME_BYTES] = {};
  DTBOBJ_PRI record{};
  const bool named = DtbClsReadPrimary(Engine(), &user, &record) == SVC_OK &&
                     PrvReadObjectName(Engine(), &user, record, sizeof name, name) == SVC_OK;
  if (MsgLock(DTB_TRACE) != SVC_OK) return;
  if (named) {
    SUP_IGNORE_STATUS(MsgLocked(DTB_TRACE, "Dtb: Rights list for %s", name));
  } else {
    SUP_IGNORE_STATUS(MsgLocked(DTB_TRACE, "Dtb: Rights list for %g", &user));
  }
  for (const DTB_RIGHTS_ENTRY& entry : list.entries) {
    char object[DTB_OBJECT_NAME_BYTES] = {};
    if (DtbClsReadPrimary(Engine(), &entry.id, &record) == SVC_OK)
      SUP_IGNORE_STATUS(PrvReadObjectName(Engine(), &entry.id, record, sizeof object, object));
    // (Exp) marks an object with an assignment, (Imp) an ancestor that Adjust added.
    SUP_IGNORE_STATUS(MsgLocked(kTraceLine, "            %g %-15.15s %08x        %s", &entry.id,
                                object, entry.rights,
                                entry.explicitEntry != 0 ? "(Exp)" : "(Imp)"));
  }
  SUP_IGNORE_STATUS(MsgUnlock(DTB_TRACE));
}

// A command object stands for the object it links to; `id` and `record` then name that one.
// `gone` when the linked object no longer exists.
uint32_t FollowCommand(DTBOBJ_PRI* record, SVC_GUID* id, bool* gone)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t command[DTB_COMMAND_BYTES] = {};
  uint32_t status = DtbClsGetProperty(Engine(), id, DTB_PROPERTY_COMMAND, sizeof command,
                                      DTB_OPTION_UNCHECKED, command);
  // A command without a readable property or without a link is judged as an object in its own
  // right, so the id and record stay the command's.
  if (status != SVC_OK || bytes::GetU32(command + COMMAND_LINKED) == 0) return SVC_OK;
  const SVC_GUID target = DtbGetObjectId(command + COMMAND_TARGET);
  status = DtbClsReadPrimary(Engine(), &target, record);
  if (status == DTB_STATUS_BAD_OBJECT) {
    *gone = true;
    return SVC_OK;
  }
  if (status == SVC_OK) *id = target;
  return status;
}

// An object a view added virtually lives only in that view: its chain is read through the
// view until it reaches the stored objects, whose rights it inherits. The cache is the login's,
// shared by its views, so it never keeps a virtual parent, whose record another view reuses.
bool IsVirtualObject(const SVC_GUID& id) {
  // An id whose record number cannot be obtained counts as stored.
  uint32_t record = DTB_NO_RECORD;
  return DtbClsGetRecordId(&id, &record) == SVC_OK && record >= DTB_VIRTUAL_RECORD_FIRST;
}

// The walk starts at the parent because PrvCalculateRights has already looked for the object
// itself. The result is cached under that parent, so the next object in the same directory is
// answered at the first step, even when the entry was found several levels higher.
uint32_t RightsOfList(const _tagDTBRQU* request, DTB_RIGHTS_LIST& list, const DTBOBJ_PRI& record,
                      uint32_t* rights) {
  SVC_GUID at = record.parentObjectId;
  const SVC_GUID parent = at;
  for (uint32_t depth = 0;; ++depth) {
    // Past the top without meeting an entry means no rights, and this answer is cached like the
    // others.
    if (!IsValid(at)) {
      *rights = 0;
      break;
    }
    if (IsValid(list.cacheId) && SameObject(at, list.cacheId)) {
      *rights = list.cacheRights;
      break;
    }
    // The entry's rights are taken as they are, without adding the visible bit. A directory that
    // is visible only because something deeper was assigned thus shows itself, but not its other
    // contents.
    if (const DTB_RIGHTS_ENTRY* entry = FindEntry(list, at)) {
      *rights = entry->rights;
      break;
    }
    if (depth >= MAX_DEPTH) return SVC_DAMAGED;
    const uint32_t status = ParentOf(IsVirtualObject(at) ? request : Engine(), at, &at);
    if (status != SVC_OK) return status;
  }
  if (IsVirtualObject(parent)) return SVC_OK;
  list.cacheId = parent;
  list.cacheRights = *rights;
  return SVC_OK;
}

}  // namespace

SVC_GUID DTB_OBJECT_SET::Member(uint32_t slot) const {
  // Ids are packed from the start of the set and their values lie in a separate array, both
  // indexed by slot: the id of slot 3 starts at byte 48. The slot is not range-checked, so it must
  // be below DTB_SET_MEMBERS.
  return DtbGetObjectId(bytes + 16 * slot);
}

uint32_t DTB_OBJECT_SET::Rights(uint32_t slot) const {
  return bytes::GetU32(bytes + DTB_SET_VALUES + DTB_SET_VALUE_BYTES * slot + DTB_SET_VALUE_RIGHTS);
}

// DTB_SET_MEMBERS means not found and must be tested for before the result is used as a slot.
uint32_t DTB_OBJECT_SET::Find(const SVC_GUID& id) const {
  for (uint32_t slot = 0; slot < DTB_SET_MEMBERS; ++slot) {
    const SVC_GUID member = Member(slot);
    if (PrvIsSetMember(member) && SameObject(member, id)) return slot;
  }
  return DTB_SET_MEMBERS;
}

void DTB_OBJECT_SET::Put(uint32_t slot, const SVC_GUID& id, uint32_t rights) {
  DtbPutObjectId(bytes + 16 * slot, id);
  uint8_t* value = bytes + DTB_SET_VALUES + DTB_SET_VALUE_BYTES * slot;
  // Cleared first so that nothing of an earlier value remains beside the kind and the rights.
  std::memset(value, 0, DTB_SET_VALUE_BYTES);
  bytes::PutU32(value, DTB_SET_NUMBER_KIND);
  bytes::PutU32(value + DTB_SET_VALUE_RIGHTS, rights);
}

bool PrvIsSetMember(const SVC_GUID& id) {
  return IsValid(id);
}

uint32_t PrvReadObjectSet(const _tagDTBRQU* request, const SVC_GUID& objectId, uint32_t propertyId,
                          DTB_OBJECT_SET* set) {
  return DtbClsGetProperty(request, &objectId, propertyId, DTB_SET_BYTES, 0, set->bytes);
}

// Only the list object itself is allocated without throwing; its vector can still throw as it
// grows, which PrvBuildRightsList catches.
uint32_t PrvAllocateRightsList(DTB_RIGHTS_LIST** list) {
  *list = new (std::nothrow) DTB_RIGHTS_LIST{};
  return *list != nullptr ? SVC_OK : SVC_NO_MEMORY;
}

void PrvReleaseRightsList(DTB_RIGHTS_LIST* list) {
  delete list;
}

// On success the caller owns the list and gives it back with PrvReleaseRightsList. On any failure
// the partly built list is released here and the output stays null.
uint32_t PrvBuildRightsList(const SVC_GUID& user, DTB_RIGHTS_LIST** out) {
  *out = nullptr;
  DTB_RIGHTS_LIST* list = nullptr;
  uint32_t status = PrvAllocateRightsList(&list);
  if (status != SVC_OK) return status;
  try {
    status = Builder(*list).Visit(user, false);
    if (status == SVC_OK) {
      Adjust(*list);
      Trace(user, *list);
    }
  } catch (const std::bad_alloc&) {
    status = SVC_NO_MEMORY;
  }
  if (status != SVC_OK) {
    PrvReleaseRightsList(list);
    return status;
  }
  *out = list;
  return SVC_OK;
}

// A given record saves a read but must belong to the object id, since this is not compared.
// Commands are resolved before the lookup, so that assignments on the linked object apply.
uint32_t PrvCalculateRights(const _tagDTBRQU* request, const DTBOBJ_PRI* given,
                            DTB_RIGHTS_LIST* list, const SVC_GUID* objectId, uint32_t* rights) {
  if (list == nullptr || objectId == nullptr || rights == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID id = *objectId;
  DTBOBJ_PRI record{};
  if (given != nullptr) {
    record = *given;
  } else {
    const uint32_t status = DtbClsReadPrimary(request, &id, &record);
    if (status != SVC_OK) return status;
  }
  if (record.classId == OBJ_COMMAND) {
    bool gone = false;
    const uint32_t status = FollowCommand(&record, &id, &gone);
    if (status != SVC_OK) return status;
    // Nothing stands behind the command any more: it grants nothing.
    if (gone) {
      *rights = 0;
      return SVC_OK;
    }
  }
  // An explicit 0 hides the object. Any other entry adds the visible bit, so an ancestor holding 0
  // can still be seen on the way down to an assigned object.
  if (const DTB_RIGHTS_ENTRY* entry = FindEntry(*list, id)) {
    *rights =
        entry->explicitEntry != 0 && entry->rights == 0 ? 0 : entry->rights | DTB_RIGHT_VISIBLE;
    return SVC_OK;
  }
  return RightsOfList(request, *list, record, rights);
}

uint32_t DtbClsGetRights(const _tagDTBRQU* request, const DTBOBJ_PRI* record,
                         const SVC_GUID* objectId, uint32_t* rights) {
  if (request == nullptr || objectId == nullptr || rights == nullptr) return SVC_BAD_ARGUMENT;
  *rights = 0;
  if (request->connection == 0) {
    *rights = kAll;
    return SVC_OK;
  }
  DTB_LOGIN login{};
  // A connection without a login gets 0 rights and SVC_OK; the refusal comes from
  // DtbClsGetAndCheckRights when it compares them with what was requested.
  if (PrvGetConnectionLogin(request->connection, &login) != SVC_OK) return SVC_OK;
  // A login without a list has the same rights on every object, taken from its root rights. The
  // visible bit is added only if some right remains after masking.
  if (login.rights == nullptr) {
    *rights = login.rootRights & DTB_RIGHTS_ALL;
    if (*rights != 0) *rights |= DTB_RIGHT_VISIBLE;
    return SVC_OK;
  }
  return PrvCalculateRights(request, record, login.rights, objectId, rights);
}

uint32_t DtbClsGetAndCheckRights(const _tagDTBRQU* request, const DTBOBJ_PRI* record,
                                 const SVC_GUID* objectId, uint32_t requested, uint32_t* rights) {
  uint32_t held = 0;
  const uint32_t status = DtbClsGetRights(request, record, objectId, &held);
  if (status != SVC_OK) return status;
  if (rights != nullptr) *rights = held;
  // Every requested bit must be held: asking for two rights while holding one is refused. The held
  // rights have been handed out by then, so the caller gets them on a refusal too.
  return (held & requested) == requested ? uint32_t{SVC_OK} : uint32_t{DTB_STATUS_NO_RIGHTS};
}

uint32_t DtbClsCheckRights(const _tagDTBRQU* request, const DTBOBJ_PRI* record,
                           const SVC_GUID* objectId, uint32_t requested) {
  return DtbClsGetAndCheckRights(request, record, objectId, requested, nullptr);
}

// Builds a list just for this question and releases it again, so the user need not be logged in,
// but each call pays for a full build.
uint32_t DtbClsGetUserRights(const SVC_GUID* objectId, const SVC_GUID* userId, uint32_t* rights) {
  if (objectId == nullptr || userId == nullptr || rights == nullptr) return SVC_BAD_ARGUMENT;
  DTB_RIGHTS_LIST* list = nullptr;
  uint32_t status = PrvBuildRightsList(*userId, &list);
  if (status != SVC_OK) return status;
  status = PrvCalculateRights(Engine(), nullptr, list, objectId, rights);
  PrvReleaseRightsList(list);
  return status;
}

uint32_t PrvFindUsersWithRights(uint32_t rights, std::vector<SVC_GUID>* users) {
  const SVC_GUID& security = DtbWellKnownIds().security;
  const SVC_GUID& root = DtbWellKnownIds().root;
  if (!IsValid(security) || !IsValid(root)) return SVC_OK;
  SVC_HANDLE cursor = 0;
  if (SvcAllocateIndexCursor(DtbGlobals().indexObject, &cursor) != SVC_OK) return SVC_OK;
  uint32_t status = SVC_OK;
  // The seek goes to the first key under the security object; keys begin with the parent's number,
  // so the loop ends at the first one with another parent.
  if (PrvSeekObjectKey(cursor, &security) == SVC_OK) {
    uint8_t key[SVC_INDEX_MAX_KEY];
    uint32_t record = 0;
    while (SvcFindNextIndexKey(cursor, key, &record) == SVC_OK &&
           bytes::GetU32(key) == security.data[3]) {
      if (bytes::GetU32(key + 10) != OBJ_USER) continue;
      SVC_GUID user{};
      // The user's id is put together from the record number the index returns and the number at
      // byte 4 of the key, without reading the object.
      SUP_IGNORE_STATUS(DtbClsSetRecordId(record, bytes::GetU32(key + 4), &user));
      uint32_t held = 0;
      if (DtbClsGetUserRights(&root, &user, &held) != SVC_OK) break;
      if ((held & rights) != rights) continue;
      // Caught inside the loop so that the cursor is still released below.
      try {
        users->push_back(user);
      } catch (const std::bad_alloc&) {
        status = SVC_NO_MEMORY;
        break;
      }
    }
  }
  SUP_IGNORE_STATUS(SvcReleaseIndexCursor(cursor));
  return status;
}

uint32_t DtbClsAddTrustee(const _tagDTBRQU* request, const SVC_GUID* trusteeId,
                          const SVC_GUID* objectId, uint32_t rights) {
  if (request == nullptr || trusteeId == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  DTB_OBJECT_SET set;
  uint32_t status = PrvReadObjectSet(request, *trusteeId, DTB_PROPERTY_RIGHTS_SET, &set);
  if (status != SVC_OK) return status;
  // Finds the first free slot, so a gap left by a removal is filled first: with slots 0, 1 and 3
  // in use, the new assignment goes to slot 2.
  uint32_t slot = 0;
  while (slot < DTB_SET_MEMBERS && PrvIsSetMember(set.Member(slot))) ++slot;
  if (slot == DTB_SET_MEMBERS) return DTB_STATUS_SET_FULL;
  set.Put(slot, *objectId, rights);
  return DtbClsPutProperty(request, trusteeId, DTB_PROPERTY_RIGHTS_SET, DTB_SET_BYTES,
                           DTB_PUT_AS_RECORD, set.bytes);
}

uint32_t DtbClsRemoveTrustee(const _tagDTBRQU* request, const SVC_GUID* trusteeId,
                             const SVC_GUID* objectId) {
  if (request == nullptr || trusteeId == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  DTB_OBJECT_SET set;
  uint32_t status = PrvReadObjectSet(request, *trusteeId, DTB_PROPERTY_RIGHTS_SET, &set);
  if (status != SVC_OK) return status;
  const uint32_t slot = set.Find(*objectId);
  // Removing an object that is not in the set succeeds without writing anything.
  if (slot == DTB_SET_MEMBERS) return SVC_OK;
  // The id and its value are cleared together and the other slots stay where they are; for slot 1
  // the id is bytes 16 to 31.
  std::memset(set.bytes + 16 * slot, 0, 16);
  std::memset(set.bytes + DTB_SET_VALUES + DTB_SET_VALUE_BYTES * slot, 0, DTB_SET_VALUE_BYTES);
  return DtbClsPutProperty(request, trusteeId, DTB_PROPERTY_RIGHTS_SET, DTB_SET_BYTES,
                           DTB_PUT_AS_RECORD, set.bytes);
}

// The view travels as its low half; the high half is the view's handle type.
uint32_t PrvRpl_DTB_CHECK_RIGHTS(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  // Tested before the packet is touched, since the last field read ends exactly at CHECK_END.
  if (length < CHECK_END) return SVC_BAD_ARGUMENT;
  const uint32_t low = bytes::GetU32(packet + CHECK_VIEW);
  // A low half of 0 means no view and must stay 0; adding the handle type would turn it into a
  // view handle.
  const SVC_HANDLE view = low == 0 ? 0 : (SVC_HANDLE{HANDLE_TYPE_VIEW} << 32 | low);
  SVC_GUID id = DtbGetObjectId(packet + CHECK_ID);
  DtbClsByteOrder_ObjId(&id);
  const uint32_t requested = bytes::GetU32(packet + CHECK_REQUESTED);
  return PrvServeRequest(connection, view,
                         [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
                           SVC_GUID target = id;
                           // Normalized before the read, so that the record and the id given to
                           // the check belong to the same object.
                           uint32_t status = DtbClsNormalizeObjectId(request, &target);
                           if (status != SVC_OK) return status;
                           DTBOBJ_PRI record{};
                           status = DtbClsReadPrimary(request, &target, &record);
                           if (status != SVC_OK) return status;
                           return DtbClsCheckRights(request, &record, &target, requested);
                         });
}
