// Repair and self-healing of the catalog: a repair rebuilds both indexes from the record
// files, frees every record that cannot be reached or does not check out, rebuilds the deleted
// chains and header counters, relinks the stored versions with their media sessions and
// deletes sessions that hold none. It runs at start-up when a file was not flushed after its
// last change or a repair was asked for, on demand, and is scheduled when the engine meets a
// damaged record at run time.
//
// A repair that fails keeps the repair flag and the profile key, so the next start tries
// again; only a repair that finished clears them. The indexes are emptied key by key rather
// than recreated, so the files stay whole and the views and cursors on them stay valid.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbsxalert_int.h"
#include "dbsxcount_int.h"
#include "dbsxhive_int.h"
#include "dbsxins_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxsess_int.h"
#include "dbsxstore_int.h"
#include "dbsxval_int.h"
#include "dtb/alert.h"
#include "sup/bytes.h"
#include "sup/event.h"
#include "sup/fault.h"
#include "sup/index.h"
#include "sup/lockguard.h"
#include "sup/message.h"
#include "sup/profile.h"
#include "sup/record.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/transfer.h"
#include "sup/utf8.h"

namespace {

constexpr char kConfiguration[] = "configuration";
constexpr char kRepairKey[] = "repairDatabase";
constexpr char kAutoRepairKey[] = "autoRepair";
constexpr char kThreadName[] = "Dtb: Repair thread";
constexpr char kStatusLockName[] = "Dtb: Repair status";
constexpr char kDoneEventName[] = "Dtb: Repair done";
constexpr uint32_t kThreadStack = 0x20000;
constexpr uint32_t kWaitPeriod = 250;
constexpr uint32_t kEventRepairStatus = 0x20004;
constexpr uint32_t kEventStillStarting = 0x10015;
constexpr uint32_t kEventAskRepair = 0x20005;
constexpr uint32_t kEveryObject = 100000;
constexpr uint32_t kEveryOther = 10000;
constexpr uint32_t kMsgObjectPass1 = 0x1E00DD;
constexpr uint32_t kMsgObjectPass2 = 0x1E00DE;
constexpr uint32_t kMsgPropertyPass = 0x1E00DF;
constexpr uint32_t kMsgInstancePass1 = 0x1E00E0;
constexpr uint32_t kMsgInstancePass2 = 0x1E00E1;
constexpr uint32_t kAlertDamaged = 1409;
constexpr uint32_t kAlertFlags = 0x40001;
constexpr uint32_t kServerNodeObject = 16;
constexpr uint32_t kRootObject = 0;
// Bounds the search for a unique key name: 0 stands for the plain name and 1 to 65535 for the
// numbered ones. LclAddObjectKey and DeleteOwnKey must use the same bound, since the second looks
// for keys that the first gave out.
constexpr uint32_t kMaxUniqueCounter = 0xFFFF;

enum : uint32_t {
  PASS_INDEXES = 1,
  PASS_OBJECT_1,
  PASS_PROPERTY,
  PASS_OBJECT_2,
  PASS_INSTANCE,
  PASS_FLUSH,
};

constinit std::atomic<uint32_t> g_repairActive{0};
// Exchanged to 1 by the first damaged record, so that one alone schedules the repair and raises
// the alert until PrvResetHealingNotified arms it again.
constinit std::atomic<uint32_t> g_healingNotified{0};
// Counts each call of HealDatabase, also those that do nothing more because the repair is already
// scheduled.
constinit std::atomic<uint32_t> g_repairRequests{0};

DTB_GLOBALS& G() {
  return DtbGlobals();
}

const _tagDTBRQU* Engine() {
  return &G().globalRequest;
}

// The state of one repair run, on the waiting caller's stack.
struct Repair {
  // Carries what one pass learns to the next ones, such as the session list that both instance
  // passes search. Its status lock is made by LclRepairDatabase before the thread starts, because
  // the waiting side reads the progress text under it.
  DTB_VAL_TRACKER tracker;
  SVC_HANDLE objectCursor;
  SVC_HANDLE propertyCursor;
  // Set only while the instance file is repaired; LclRelinkInstances hands it to each context it
  // builds.
  SVC_BTREE* parents;
  uint32_t passStatus;  // the first failure of the running pass
  // Written by the repair thread before it signals `done` and read by the waiter after that, so it
  // needs no lock.
  uint32_t result;
  SVC_HANDLE done;
  bool reloadSessions;  // a repair while the catalog runs: the session list follows it
};

// The walk callbacks return nothing, so this is how they report a failure. The walk goes on, and
// RunPass picks up the first status noted.
void NoteFailure(Repair* r, uint32_t status) {
  if (status != SVC_OK && r->passStatus == SVC_OK) r->passStatus = status;
}

// A fault set for this pass number replaces the pass's own status, even a good one; without a
// fault the status goes through unchanged.
uint32_t EndPass(uint32_t pass, uint32_t status) {
  const uint32_t fault = PrvFaultAt(kDtbRepairPassFault, pass);
  return fault != SVC_OK ? fault : status;
}

uint32_t Walk(Repair* r, SVC_HANDLE file, uint32_t every, DTB_VAL_RECORD_CALLBACK callback,
              uint32_t progressMessage) {
  uint32_t status = PrvValEnumRecordFile(&r->tracker, file, DTB_VAL_WALK_TO_END, every, callback, r,
                                         SvcGetMessagePtr(progressMessage));
  // A short read is how a walk to the end of the file may stop, so it counts as a complete walk
  // and not as a failed pass.
  return status == SVC_SHORT_READ ? SVC_OK : status;
}

SVC_GUID IdOf(uint32_t record, uint32_t serial) {
  SVC_GUID id{};
  SUP_IGNORE_STATUS(DtbClsSetRecordId(record, serial, &id));
  return id;
}

bool IsNull(const SVC_GUID& id) {
  return id.data[0] == 0 && id.data[1] == 0 && id.data[2] == 0 && id.data[3] == 0;
}

uint32_t WritePrimary(uint32_t record, const DTBOBJ_PRI& primary) {
  uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
  uint32_t status = PrvPutPrimary(primary, bytes);
  return status == SVC_OK ? SvcWriteRecord(G().fileObject, record, bytes) : status;
}

uint32_t ReadPrimary(uint32_t record, DTBOBJ_PRI* primary) {
  uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
  uint32_t status = SvcReadRecord(G().fileObject, record, bytes);
  if (status != SVC_OK) return status;
  // A record of another kind, such as one already released, gives DTB_VAL_FAILED and not a read
  // error. DeleteOne relies on the difference to skip objects that are gone.
  if (bytes::GetU32(bytes) != DTB_KIND_PRIMARY) return DTB_VAL_FAILED;
  return PrvGetPrimary(bytes, primary);
}

// ---- Index files ----

uint32_t EmptyIndex(SVC_HANDLE index) {
  SVC_HANDLE cursor = 0;
  uint32_t status = SvcAllocateIndexCursor(index, &cursor);
  if (status != SVC_OK) return status;
  uint8_t key[SVC_INDEX_MAX_KEY];
  uint32_t value = 0;
  // Starts from the first key in each round instead of stepping, because the key just found is
  // deleted and the cursor has no place to step from. An empty index ends the loop with
  // SVC_NOT_FOUND, which becomes success below.
  while ((status = SvcFindFirstIndexKey(cursor, key, &value)) == SVC_OK) {
    status = SvcDeleteKey(index, key);
    if (status != SVC_OK) break;
  }
  SUP_IGNORE_STATUS(SvcReleaseIndexCursor(cursor));
  return status == SVC_NOT_FOUND ? SVC_OK : status;
}

uint32_t LclRecreateIndexFiles() {
  uint32_t status = EmptyIndex(G().indexObject);
  return status == SVC_OK ? EmptyIndex(G().indexProperty) : status;
}

// ---- Object keys ----

// The key's name cut to `bytes` at a whole character.
std::string CutName(const char* name, size_t bytes) {
  size_t length = std::strlen(name);
  // A name that fits is returned whole. Otherwise the cut moves back while the first byte left out
  // is a UTF-8 continuation byte: the bytes 61 C3 A9 cut to 2 would split the second character, so
  // the cut drops to 1 and leaves 61.
  if (length <= bytes) return name;
  while (bytes > 0 && (static_cast<uint8_t>(name[bytes]) & 0xC0) == 0x80) --bytes;
  return std::string(name, bytes);
}

// Counter 0 gives the key with the full built name. Higher counters take the name held in the
// primary record and add a numbered suffix, cutting the name so both fit: a suffix of 4 bytes
// leaves DTB_PRIMARY_NAME_BYTES less 4 for the name, and a suffix as long as the limit leaves
// none.
_tagDTBOBJECT KeyObject(const DTBOBJ_PRI& primary, const std::string& name, uint32_t counter) {
  if (counter == 0) return PrvKeyObject(primary, name.c_str());
  const std::string suffix = PrvExpandCatalogText(DTB_MSG_NUMBERED_NAME, "", counter);
  const size_t room =
      suffix.size() < DTB_PRIMARY_NAME_BYTES ? DTB_PRIMARY_NAME_BYTES - suffix.size() : 0;
  return PrvKeyObject(primary, (CutName(primary.name, room) + suffix).c_str());
}

// A key taken by another object gets a short unique name; only the key carries it.
uint32_t LclAddObjectKey(uint32_t record, const DTBOBJ_PRI& primary) {
  std::string name;
  uint32_t status = PrvValBuildName(primary, &name);
  if (status != SVC_OK) return status;
  // Only a taken key leads to the next number; any other status ends the search. When all the
  // names are taken, SVC_ALREADY_PRESENT is returned and the callers treat the object as one that
  // cannot be kept.
  for (uint32_t counter = 0; counter <= kMaxUniqueCounter; ++counter) {
    // Built again in each round, so nothing that a refused try may leave in it reaches the next
    // one.
    SVC_GUID id = IdOf(record, primary.serialNumber);
    status = PrvAddObjectKey(KeyObject(primary, name, counter), &id);
    if (status != SVC_ALREADY_PRESENT) return status;
  }
  return status;
}

// The object's own key, plain or with its unique name, and never a sibling's.
uint32_t DeleteOwnKey(uint32_t record, const DTBOBJ_PRI& primary) {
  std::string name;
  uint32_t status = PrvValBuildName(primary, &name);
  // Only the plain key needs the built name. The numbered keys start from the primary's own name,
  // so they can be looked for even when the full name cannot be built.
  if (status != SVC_OK) name = primary.name;
  for (uint32_t counter = 0; counter <= kMaxUniqueCounter; ++counter) {
    const _tagDTBOBJECT key = KeyObject(primary, name, counter);
    SVC_GUID holder{};
    status = PrvFindObjectKey(key, &holder);
    if (status == SVC_NOT_FOUND) return SVC_OK;
    if (status != SVC_OK) return status;
    // The fourth word of an id is the record number. A key with this name may lead to another
    // object of the same name, and deleting that one would make a sound object unreachable.
    if (holder.data[3] == record) return PrvDeleteObjectKey(key);
  }
  return SVC_OK;
}

// ---- Object deletion ----

uint32_t ChildRecords(Repair* r, uint32_t record, std::vector<uint32_t>* children) {
  SVC_GUID parent{};
  parent.data[3] = record;
  uint32_t status = PrvSeekObjectKey(r->objectCursor, &parent);
  if (status == SVC_NOT_FOUND) return SVC_OK;
  if (status != SVC_OK) return status;
  uint8_t key[SVC_INDEX_MAX_KEY];
  uint32_t value = 0;
  // The key starts with the parent's record number, so the children of one parent lie side by side
  // and the first key with another parent ends the list. The value stored with a key is the
  // child's record number.
  while ((status = SvcFindNextIndexKey(r->objectCursor, key, &value)) == SVC_OK &&
         bytes::GetU32(key) == record) {
    children->push_back(value);
  }
  // SVC_OK means that the loop met another parent's key, SVC_NOT_FOUND that it ran off the end of
  // the index; the list is complete in both cases.
  return status == SVC_NOT_FOUND || status == SVC_OK ? SVC_OK : status;
}

// Seeks with the object's id and a zero property number, which places the cursor before the
// object's properties. The keys are gathered first and deleted afterwards, so the cursor does not
// step through an index that is changing under it.
uint32_t DeleteProperties(Repair* r, const SVC_GUID& id) {
  uint8_t key[SVC_INDEX_MAX_KEY] = {};
  for (int w = 0; w < 4; ++w) bytes::PutU32(key + 4 * w, id.data[w]);
  uint32_t status = SvcFindIndexSeek(r->propertyCursor, key);
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> found;
  uint32_t value = 0;
  while (status == SVC_OK &&
         (status = SvcFindNextIndexKey(r->propertyCursor, key, &value)) == SVC_OK &&
         DtbGetObjectId(key).data[3] == id.data[3] && DtbGetObjectId(key).data[2] == id.data[2]) {
    found.emplace_back(std::vector<uint8_t>(key, key + DTB_PROPERTY_KEY_BYTES), value);
  }
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  for (auto& [bytes, record] : found) {
    // The key goes before its record. If the release then fails, a record without a key is left,
    // and not a key that leads to a freed record.
    status = SvcDeleteKey(G().indexProperty, bytes.data());
    if (status == SVC_OK) status = SvcReleaseRecord(G().fileProperty, record);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// Frees the records of a chain of the kind, at most `bound` of them.
uint32_t FreeChain(uint32_t link, uint32_t kind, uint32_t bound) {
  // The bound ends a chain that loops back on itself.
  for (uint32_t n = 0; link != DTB_NO_RECORD && n < bound; ++n) {
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    uint32_t status = SvcReadRecord(G().fileObject, link, bytes);
    if (status != SVC_OK) return status;
    // A record of another kind does not belong to the chain, so the walk stops there without an
    // error rather than free something that others may use.
    if (bytes::GetU32(bytes) != kind) return SVC_OK;
    // The link must be read before the release, since the record's content no longer counts
    // afterwards.
    const uint32_t next = bytes::GetU32(bytes + 20);
    status = SvcReleaseRecord(G().fileObject, link);
    if (status != SVC_OK) return status;
    link = next;
  }
  return SVC_OK;
}

// The primary record is released last. If an earlier step fails, the object can still be read and
// deleted again, and the steps that were done are harmless to repeat: a missing key or property
// counts as success.
uint32_t DeleteOne(Repair* r, uint32_t record) SUP_REQUIRES(PrvDatabaseLock()) {
  DTBOBJ_PRI primary{};
  uint32_t status = ReadPrimary(record, &primary);
  if (status == DTB_VAL_FAILED) return SVC_OK;  // gone already
  if (status != SVC_OK) return status;
  status = DeleteOwnKey(record, primary);
  if (status == SVC_OK) status = DeleteProperties(r, IdOf(record, primary.serialNumber));
  if (status == SVC_OK) status = FreeChain(primary.firstName, DTB_KIND_NAME, DTB_MAX_NAME_RECORDS);
  if (status == SVC_OK) {
    status = FreeChain(primary.firstOverflow, DTB_KIND_INSTANCE_OVERFLOW, DTB_VAL_MAX_GROUPS);
  }
  // The object's hive files go with it, whatever its bitmap says.
  if (status == SVC_OK) status = PrvKillRecordHives(record);
  return status == SVC_OK ? SvcReleaseRecord(G().fileObject, record) : status;
}

// The object and everything below it, the deepest first; the subtree is gathered through the
// children's keys without recursion, so a deep or looping tree cannot exhaust the stack.
uint32_t LclDeleteObjectRecord(Repair* r, uint32_t record) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<uint32_t> subtree{record};
  // The list serves as its own work queue, so it is walked by index: push_back may move the
  // elements and would break an iterator. If 5 has the children 8 and 9, and 8 has the child 12,
  // it grows to 5, 8, 9, 12.
  for (size_t i = 0; i < subtree.size(); ++i) {
    DTBOBJ_PRI primary{};
    // A record that cannot be read as a primary has no children to look for, but it stays in the
    // list and DeleteOne decides what to do with it.
    if (ReadPrimary(subtree[i], &primary) != SVC_OK) continue;
    if ((primary.flags & DTB_OBJECT_FLAG_CONTAINER) == 0) continue;
    std::vector<uint32_t> children;
    uint32_t status = ChildRecords(r, subtree[i], &children);
    if (status != SVC_OK) return status;
    for (uint32_t child : children) {
      // Listing each record once is what ends the loop when an object is found below itself.
      if (std::find(subtree.begin(), subtree.end(), child) == subtree.end()) {
        subtree.push_back(child);
      }
    }
  }
  // A child is added behind the parent it was found through, so going backwards deletes it first:
  // 12, 9, 8, 5 in the example above.
  for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) {
    uint32_t status = DeleteOne(r, *it);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// ---- Object file pass 1 ----

uint32_t LclTruncateName(uint32_t record, DTBOBJ_PRI* primary) {
  // With no name in the primary itself nothing would be left after the cut, so the record fails
  // and the pass frees it.
  if (primary->name[0] == 0) return DTB_VAL_FAILED;
  uint32_t link = primary->firstName;
  // The link is cleared and written before a segment is freed, so the primary on disk does not
  // point at a released record.
  primary->firstName = DTB_NO_RECORD;
  uint32_t status = WritePrimary(record, *primary);
  // Segments the walk has passed are freed now; later ones when the walk reaches them, since
  // no chain leads to them any more.
  for (uint32_t n = 0; status == SVC_OK && link != DTB_NO_RECORD && n < DTB_MAX_NAME_RECORDS; ++n) {
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    status = SvcReadRecord(G().fileObject, link, bytes);
    if (status != SVC_OK || bytes::GetU32(bytes) != DTB_KIND_NAME) break;
    const uint32_t next = bytes::GetU32(bytes + 20);
    // With the primary at 40 and segments at 12 and 55, only 12 is released here. Releasing 55 now
    // would make the walk find a deleted record later and put it on the free chain a second time.
    // The owner check spares segments that name another object.
    if (link < record && DtbGetObjectId(bytes + 4).data[3] == record) {
      status = SvcReleaseRecord(G().fileObject, link);
    }
    link = next;
  }
  return status;
}

// Called when the class check refuses a record. An unknown class fails it for good. The virtual
// test comes first, so a class that is both virtual and pure passes, while one that is only pure
// fails and loses the record.
uint32_t LclResetClassFlags(DTBOBJ_PRI* primary) {
  _tagDTBCLS* descriptor = nullptr;
  uint32_t status = EntGetClass(primary->classId, &descriptor);
  if (status != SVC_OK) return status;
  if ((descriptor->flags & DTB_CLASS_VIRTUAL) != 0) {
    primary->flags &= ~DTB_OBJECT_FLAG_REMOVE;
  } else if ((descriptor->flags & DTB_CLASS_PURE) != 0) {
    return DTB_VAL_FAILED;
  }
  if (primary->classId == CNT_DRV_MACHINE) primary->flags &= ~DTB_OBJECT_FLAG_REMOVE;
  return SVC_OK;
}

// Any status other than SVC_OK makes ObjectPass1 free the record. The name is dealt with first,
// because a long name that does not check out can be cut, whereas a bad parent or link cannot be
// mended.
uint32_t LclRepairRecordPrimaryPass1(Repair* r, uint32_t record, const uint8_t* bytes) {
  DTBOBJ_PRI primary{};
  uint32_t status = PrvGetPrimary(bytes, &primary);
  if (status != SVC_OK) return status;
  if (PrvValRecordPrimaryName(record, primary) != SVC_OK) {
    status = LclTruncateName(record, &primary);
    if (status != SVC_OK) return status;
  }
  if (PrvValRecordPrimaryParent(primary) != SVC_OK) return DTB_VAL_FAILED;
  if ((primary.flags & DTB_OBJECT_FLAG_LINK_TARGET) != 0 &&
      PrvValRecordPrimaryLink(primary) != SVC_OK) {
    return DTB_VAL_FAILED;
  }
  if (PrvValEvaluateRecordClass(&r->tracker, record, primary) != SVC_OK) {
    status = LclResetClassFlags(&primary);
    if (status != SVC_OK) return status;
  }
  // The versions are linked again from the instance file.
  std::memset(primary.instanceIds, 0, sizeof primary.instanceIds);
  // The overflow records need no release here. The walk keeps only primaries and names, so it
  // frees the overflow records itself when it comes to them.
  primary.firstOverflow = DTB_NO_RECORD;
  primary.childInsCount = 0;
  primary.flags &= ~DTB_OBJECT_FLAG_REMOVE;
  status = WritePrimary(record, primary);
  // Containers get their key in this pass and all other objects in pass 2. A container whose key
  // cannot be added is freed by the caller.
  if (status == SVC_OK && (primary.flags & DTB_OBJECT_FLAG_CONTAINER) != 0) {
    status = LclAddObjectKey(record, primary);
  }
  return status;
}

// Counts come from the walk: null and deleted records go back on the rebuilt chain.
bool ReleaseIfFree(Repair* r, SVC_HANDLE file, uint32_t record, uint32_t kind) {
  if (kind != DTB_VAL_NULL && kind != DTB_VAL_DELETED) return false;
  // Called only in the first walk after SvcResetRecordCounts has cleared the file's counts. In a
  // second walk it would put records on the chain that are already there, which is why the second
  // passes skip free records.
  NoteFailure(r, SvcReleaseRecord(file, record));
  return true;
}

void FreeRecord(Repair* r, SVC_HANDLE file, uint32_t record) {
  NoteFailure(r, SvcReleaseRecord(file, record));
}

void ObjectPass1(uint32_t record, uint8_t* bytes, void* context) SUP_REQUIRES(PrvDatabaseLock()) {
  auto* r = static_cast<Repair*>(context);
  const uint32_t kind = bytes::GetU32(bytes);
  if (ReleaseIfFree(r, G().fileObject, record, kind)) return;
  bool keep = false;
  if (kind == DTB_KIND_PRIMARY) keep = LclRepairRecordPrimaryPass1(r, record, bytes) == SVC_OK;
  if (kind == DTB_KIND_NAME) keep = PrvValRecordName(record, bytes) == SVC_OK;
  // The hive files are found by record number, so they go before the record is released and the
  // number can be given to another object.
  if (!keep && kind == DTB_KIND_PRIMARY) NoteFailure(r, PrvKillRecordHives(record));
  if (!keep) FreeRecord(r, G().fileObject, record);
}

// Category containers and control objects whose primary is gone leave the lists.
void LclCheckControlLists(DTB_VAL_TRACKER* t) {
  // Category entries are zeroed in place and keep their positions, while the orphan entries are
  // erased from their list.
  for (SVC_GUID& id : t->categories) {
    if (!IsNull(id) && PrvValCheckObjectId(id) != SVC_OK) id = SVC_GUID{};
  }
  std::erase_if(t->orphanObjects,
                [](const DTB_VAL_CONTROL& item) { return PrvValCheckObjectId(item.id) != SVC_OK; });
  PrvValUpdateControlLists(t);
}

uint32_t LclRepairObjectFilePass1(Repair* r) {
  Msg(TRACE_CRITICAL, "Repairing object file pass 1/2");
  // Has to come before the walk, which puts the free records back one by one. If it fails the walk
  // does not run, since its releases would add to the old chain.
  uint32_t status = SvcResetRecordCounts(G().fileObject);
  if (status != SVC_OK) return status;
  status = Walk(r, G().fileObject, kEveryObject, ObjectPass1, kMsgObjectPass1);
  // Waits for the end of the walk, as only then has each primary been kept or freed.
  LclCheckControlLists(&r->tracker);
  return status;
}

// ---- Property file pass ----

uint32_t CheckObjectList(uint32_t record, uint8_t* bytes) {
  bool cleared = false;
  bool named = false;
  for (uint32_t i = 0; i < DTB_OBJECT_LIST_IDS; ++i) {
    uint8_t* at = bytes + 24 + 16 * i;
    const SVC_GUID id = DtbGetObjectId(at);
    // Ids of another kind and fixed ids are left as they are. They do not count as named, so they
    // alone do not keep the property.
    if (id.data[0] != DTB_ID_KIND_OBJECT || id.data[3] >= DTB_FIXED_ID_BASE) continue;
    if (PrvValCheckObjectId(id) == SVC_OK) {
      named = true;
    } else {
      std::memset(at, 0, 16);
      cleared = true;
    }
  }
  // A list of three objects of which one is gone gets that slot zeroed and is written back. If
  // none of its objects is left, the failure makes PropertyPass free the whole property record.
  if (!named) return DTB_VAL_FAILED;
  return cleared ? SvcWriteRecord(G().fileProperty, record, bytes) : SVC_OK;
}

uint32_t LclRepairRecordProperty(Repair* r, uint32_t record, uint8_t* bytes) {
  const SVC_GUID owner = DtbGetObjectId(bytes + 4);
  // Depends on object pass 1 having run: by now the primaries that did not check out are freed, so
  // their properties fail here.
  if (IsNull(owner) || PrvValCheckObjectId(owner) != SVC_OK) {
    Msg(DTB_TRACE, "        Property orphaned without primary at %u", owner.data[3]);
    return DTB_VAL_FAILED;
  }
  const uint32_t property = bytes::GetU32(bytes + 20);
  uint32_t status = SVC_OK;
  if (property == DTB_SESSION_PROPERTY) {
    // Enters the session in the tracker. The instance passes look their records up there, so this
    // pass has to come before them.
    status = PrvValInitializeSessionControl(&r->tracker, owner, bytes + 24);
  } else if (property == DTB_PROPERTY_OBJECT_LIST) {
    status = CheckObjectList(record, bytes);
  }
  if (status != SVC_OK) return status;
  uint8_t key[SVC_INDEX_MAX_KEY] = {};
  // The index key is a plain copy of the record's bytes from offset 4: the owner's id in 16 bytes,
  // followed by the property number.
  std::memcpy(key, bytes + 4, DTB_PROPERTY_KEY_BYTES);
  uint32_t value = record;
  // A second record of the same property is one too many: it goes.
  return SvcAddKey(G().indexProperty, key, &value);
}

void PropertyPass(uint32_t record, uint8_t* bytes, void* context) {
  auto* r = static_cast<Repair*>(context);
  const uint32_t kind = bytes::GetU32(bytes);
  if (ReleaseIfFree(r, G().fileProperty, record, kind)) return;
  if (kind != DTB_KIND_PROPERTY || LclRepairRecordProperty(r, record, bytes) != SVC_OK) {
    FreeRecord(r, G().fileProperty, record);
  }
}

uint32_t LclRepairPropertyFilePass1(Repair* r) {
  Msg(TRACE_CRITICAL, "Repairing property file pass 1/1");
  uint32_t status = SvcResetRecordCounts(G().fileProperty);
  return status == SVC_OK ? Walk(r, G().fileProperty, kEveryOther, PropertyPass, kMsgPropertyPass)
                          : status;
}

// ---- Object file pass 2 ----

void ObjectPass2(uint32_t record, uint8_t* bytes, void* context) SUP_REQUIRES(PrvDatabaseLock()) {
  auto* r = static_cast<Repair*>(context);
  const uint32_t kind = bytes::GetU32(bytes);
  if (kind == DTB_KIND_NAME) {
    // Names are checked a second time because pass 1 may have freed a primary after passing its
    // segments: a segment at 12 was kept while its primary at 40 still stood.
    if (PrvValRecordName(record, bytes) != SVC_OK) FreeRecord(r, G().fileObject, record);
    return;
  }
  if (kind != DTB_KIND_PRIMARY) return;
  DTBOBJ_PRI primary{};
  if (PrvGetPrimary(bytes, &primary) != SVC_OK) return;
  // A parent or link target may have been freed after the object was checked. With a child at 10
  // and its parent at 30, pass 1 accepts the child first and only then drops the parent.
  bool sound = PrvValRecordPrimaryParent(primary) == SVC_OK &&
               ((primary.flags & DTB_OBJECT_FLAG_LINK_TARGET) == 0 ||
                PrvValRecordPrimaryLink(primary) == SVC_OK);
  // A container has had its key since pass 1. Adding it again would find the name taken by the
  // object itself and give it a second, numbered key.
  if (sound && (primary.flags & DTB_OBJECT_FLAG_CONTAINER) == 0) {
    sound = LclAddObjectKey(record, primary) == SVC_OK;
  }
  // Takes along whatever is found below the object by key. Children that have no key yet are not
  // found, but they fail the parent check when this walk reaches them.
  if (!sound) NoteFailure(r, LclDeleteObjectRecord(r, record));
}

uint32_t LclRepairObjectFilePass2(Repair* r) {
  Msg(TRACE_CRITICAL, "Repairing object file pass 2/2");
  return Walk(r, G().fileObject, kEveryObject, ObjectPass2, kMsgObjectPass2);
}

// ---- Instance file ----

void InstancePass1(uint32_t record, uint8_t* bytes, void* context) {
  auto* r = static_cast<Repair*>(context);
  const uint32_t kind = bytes::GetU32(bytes);
  if (ReleaseIfFree(r, G().fileInstance, record, kind)) return;
  // A record whose session is not in the tracker belongs to nothing and is freed, like a record of
  // any other kind.
  DTB_VAL_SESSION* session =
      kind == DTB_KIND_INSTANCE ? PrvValFindSession(&r->tracker, bytes) : nullptr;
  if (session == nullptr) {
    FreeRecord(r, G().fileInstance, record);
    return;
  }
  const uint32_t sequence = bytes::GetU32(bytes + 8);
  // `highest` is one past the largest sequence seen, so that it compares with a record count. A
  // sequence of 7 raises a highest of 5 to 8, and a 6 met later changes nothing, so the order of
  // the records in the file does not matter.
  if (sequence >= session->highest) {
    session->highest = sequence + 1;
    session->highestRecord = record;
  }
}

uint32_t LclUpdateProperty(const DTB_VAL_SESSION& session) {
  uint8_t key[SVC_INDEX_MAX_KEY] = {};
  for (int w = 0; w < 4; ++w) bytes::PutU32(key + 4 * w, session.id.data[w]);
  bytes::PutU32(key + 16, DTB_SESSION_PROPERTY);
  uint32_t record = 0;
  // Finds the record through the property index, so it works only after the property pass has
  // filled that index again.
  uint32_t status = SvcFindKey(G().indexProperty, key, &record);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> bytes(DTB_PROPERTY_RECORD_BYTES);
  status = SvcReadRecord(G().fileProperty, record, bytes.data());
  if (status != SVC_OK) return status;
  // Only the body from offset 24 is replaced; the kind, the owner and the property number before
  // it stay as read.
  PrvPutSessionProperty(session.property, bytes.data() + 24);
  return SvcWriteRecord(G().fileProperty, record, bytes.data());
}

// Runs between the two instance walks: it needs the highest sequences from the first, and the
// second frees and links records by each session's `lastGood`. A failure does not stop the loop,
// and the first one is returned.
uint32_t LclRepairInstanceChains(Repair* r) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t first = SVC_OK;
  auto& sessions = r->tracker.sessions;
  for (size_t i = 0; i < sessions.size();) {
    DTB_VAL_SESSION& session = sessions[i];
    if (session.highestRecord == DTB_NO_RECORD) {
      const uint32_t status = LclDeleteObjectRecord(r, session.id.data[3]);
      if (first == SVC_OK) first = status;
      // The next session moves into this place, so the index stays where it is. `session` must not
      // be used after the erase.
      sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // The records found count, not the stored number: if the property says 12 and the largest
    // sequence is 7, the count becomes 8 and the last record is the one that holds sequence 7.
    if (session.highest != session.property.recordCount) {
      session.property.recordCount = session.highest;
      session.property.lastRecord = session.highestRecord;
      const uint32_t status = LclUpdateProperty(session);
      if (first == SVC_OK) first = status;
    }
    // A broken chain is counted but does not fail the pass, since its session can go on with the
    // part that is still sound.
    if (PrvValInstanceChain(&session) != SVC_OK) ++r->tracker.corruptSessions;
    ++i;
  }
  return first;
}

uint32_t LclRelinkInstances(Repair* r, DTB_VAL_SESSION* session, uint32_t record, uint8_t* bytes) {
  const SVC_GUID medium = DtbGetObjectId(bytes + 12);
  uint32_t mediaIndex = 0;
  while (mediaIndex < DTB_SESSION_MEDIA &&
         std::memcmp(session->property.media[mediaIndex].data, medium.data, 16) != 0) {
    ++mediaIndex;
  }
  // A record on a medium that the session does not list is left as it is, and none of its entries
  // are linked.
  if (mediaIndex == DTB_SESSION_MEDIA) return SVC_OK;
  auto context = std::make_unique<DTB_SESSION_CONTEXT>();
  context->parents = r->parents;
  context->entryCount = DTB_NO_RECORD;
  context->mediaIndex = mediaIndex;
  context->sessionId = session->id;
  context->relinking = 1;
  bool changed = false;
  uint32_t status = SVC_OK;
  for (uint32_t k = 0; k < DTB_INSTANCE_ENTRIES && status == SVC_OK; ++k) {
    uint8_t* at = bytes + DTB_INSTANCE_ENTRIES_AT + k * DTB_INSTANCE_ENTRY_BYTES;
    const SVC_GUID object = DtbGetObjectId(at);
    if (IsNull(object)) continue;
    if (PrvValCheckObjectId(object) != SVC_OK) {
      // The entry of an object that is gone is blanked and the record written back, so the
      // instance file no longer names that object.
      std::memset(at, 0, DTB_INSTANCE_ENTRY_BYTES);
      changed = true;
      continue;
    }
    // Entries with a zero in either field are not linked, but they stay in the record unchanged.
    if (bytes::GetU64(at + 52) == 0 || bytes::GetU16(at + 34) == 0) continue;
    // The second word holds the entry number in its low half and the medium's index above it:
    // entry 3 on medium 1 gives 3 | 1 << 16, which is 0x10003.
    const SVC_GUID instance{
        {record, k | mediaIndex << 16, session->property.key[0], session->property.key[1]}};
    status = PrvAddObjectInstance(context.get(), &object, &instance);
  }
  const uint32_t sequence = bytes::GetU32(bytes + 8);
  // This record becomes the start of its session's chain. Its link has to be cut, because the
  // older records behind it are freed in this same walk.
  if (sequence == session->lastGood && bytes::GetU32(bytes + 4) != DTB_NO_RECORD) {
    bytes::PutU32(bytes + 4, DTB_NO_RECORD);
    changed = true;
  }
  if (changed) {
    // Entries already blanked are written even when linking has failed; the linking failure is
    // still the status returned.
    const uint32_t written = SvcWriteRecord(G().fileInstance, record, bytes);
    if (status == SVC_OK) status = written;
  }
  return status;
}

void InstancePass2(uint32_t record, uint8_t* bytes, void* context) {
  auto* r = static_cast<Repair*>(context);
  if (bytes::GetU32(bytes) != DTB_KIND_INSTANCE) return;
  DTB_VAL_SESSION* session = PrvValFindSession(&r->tracker, bytes);
  // Records older than the last sound one of the chain can no longer be reached.
  if (session == nullptr || bytes::GetU32(bytes + 8) < session->lastGood) {
    FreeRecord(r, G().fileInstance, record);
    return;
  }
  NoteFailure(r, LclRelinkInstances(r, session, record, bytes));
}

uint32_t LclRepairInstanceFile(Repair* r) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = PrvAllocateParentTree(&r->parents);
  if (status != SVC_OK) return status;
  status = SvcResetRecordCounts(G().fileInstance);
  if (status == SVC_OK) {
    Msg(TRACE_CRITICAL, "Repairing instance file pass 1/2");
    status = Walk(r, G().fileInstance, kEveryOther, InstancePass1, kMsgInstancePass1);
    // The chains are repaired and the second walk runs even if the first one failed, so as much as
    // possible is mended. The earliest failure is the one reported.
    const uint32_t chains = LclRepairInstanceChains(r);
    if (status == SVC_OK) status = chains;
    Msg(TRACE_CRITICAL, "Repairing instance file pass 2/2");
    const uint32_t relinked =
        Walk(r, G().fileInstance, kEveryOther, InstancePass2, kMsgInstancePass2);
    if (status == SVC_OK) status = relinked;
  }
  // The tree is flushed before it is released, and both happen whatever came before, so neither
  // the links gathered so far nor the tree itself are lost after a failure.
  const uint32_t flushed = PrvFlushParentTree(Engine(), r->parents);
  const uint32_t released = PrvReleaseParentTree(Engine(), r->parents);
  r->parents = nullptr;
  if (status == SVC_OK) status = flushed != SVC_OK ? flushed : released;
  return status;
}

// ---- The repair run ----

uint32_t RunPass(Repair* r, uint32_t pass, uint32_t (*step)(Repair*)) {
  // Cleared for each pass, so a record that failed in one pass is not charged to the next. The
  // step's own status goes before the one noted by its callbacks.
  r->passStatus = SVC_OK;
  uint32_t status = step(r);
  if (status == SVC_OK) status = r->passStatus;
  return EndPass(pass, status);
}

uint32_t IndexPass(Repair*) {
  return LclRecreateIndexFiles();
}

uint32_t FlushPass(Repair*) {
  return SvcFlushAllRecordCaches();
}

uint32_t OpenCursors(Repair* r) {
  uint32_t status = SvcAllocateIndexCursor(G().indexObject, &r->objectCursor);
  if (status == SVC_OK) status = SvcAllocateIndexCursor(G().indexProperty, &r->propertyCursor);
  return status;
}

// Handles are set to 0 once released and a 0 is skipped, so it can run after OpenCursors succeeded
// only in part, and again after an exception.
void CloseCursors(Repair* r) {
  for (SVC_HANDLE* cursor : {&r->objectCursor, &r->propertyCursor}) {
    if (*cursor != 0) SUP_IGNORE_STATUS(SvcReleaseIndexCursor(*cursor));
    *cursor = 0;
  }
}

// Every pass runs; the first failing pass's status is the run's.
uint32_t RepairUnderLock(Repair* r) {
  PrvValInitTracker(&r->tracker);
  uint32_t first = SvcFlushAllRecordCaches();
  uint32_t status = OpenCursors(r);
  if (first == SVC_OK) first = status;
  struct Step {
    uint32_t pass;
    uint32_t (*run)(Repair*);
  };
  // The order matters. The indexes must be empty before keys are added, object pass 1 settles
  // which owners exist before properties are checked against them, and the property pass finds the
  // sessions that the instance pass needs.
  constexpr Step kSteps[] = {
      {PASS_INDEXES, IndexPass},
      {PASS_OBJECT_1, LclRepairObjectFilePass1},
      {PASS_PROPERTY, LclRepairPropertyFilePass1},
      {PASS_OBJECT_2, LclRepairObjectFilePass2},
      {PASS_INSTANCE, LclRepairInstanceFile},
      {PASS_FLUSH, FlushPass},
  };
  for (const Step& step : kSteps) {
    status = RunPass(r, step.pass, step.run);
    if (status != SVC_OK) Msg(TRACE_CRITICAL, "Rep: Repair pass %u failed %e", step.pass, status);
    if (first == SVC_OK) first = status;
  }
  CloseCursors(r);
  PrvValDeinitTracker(&r->tracker);
  return first;
}

uint32_t SetRepairFlag(uint32_t value);

// The repair's changes go as one batch of the files, not as a commit forced to disk for each
// key and record: a catalog of a few thousand records repairs in a second, not in a minute.
// The request to repair is on disk before the batch begins, so a process that dies within it
// repairs again at its next start, whatever part of the batch its files hold.
uint32_t RepairBatch(Repair* r) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = SetRepairFlag(1);
  if (status == SVC_OK) status = PrvBeginCatalogBatch();
  if (status != SVC_OK) return status;
  const uint32_t result = RepairUnderLock(r);
  // The batch is ended after a failed repair too. Only the flag differs: it goes back to 0 when
  // both the repair and the end of the batch succeeded, and otherwise asks for another repair.
  status = DtbClsEndBackup();
  if (result != SVC_OK) return result;
  return status == SVC_OK ? SetRepairFlag(0) : status;
}

// The repair and the sessions' reload, under the database lock.
uint32_t RepairLocked(Repair* r) {
  PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  uint32_t result = SVC_OK;
  try {
    result = RepairBatch(r);
    // The sessions are reloaded even after a failed repair, because the passes may have deleted
    // some of them by then. The repair's own failure goes before that of the reload.
    if (r->reloadSessions) {
      const uint32_t reloaded = PrvReloadSessions();
      if (reloaded != SVC_OK) Msg(TRACE_CRITICAL, "Rep: Sessions not reloaded %e", reloaded);
      if (result == SVC_OK) result = reloaded;
    }
  } catch (const std::bad_alloc&) {
    // An exception leaves RepairUnderLock before its own cleanup, so the cursors may still be open
    // here.
    CloseCursors(r);
    result = SVC_NO_MEMORY;
  }
  Msg(TRACE_CRITICAL, "Repairing database is completed");
  return result;
}

uint32_t LclRepairDatabaseThread(uint32_t, SVC_VARIANT* arguments) {
  auto* r = static_cast<Repair*>(arguments[0].value.pointer);
  // Copied out first, so that signalling needs nothing from the run's state.
  const SVC_HANDLE done = r->done;
  PrvProbeAt(kDtbRepairRunningPoint, 0, 0, 0);
  const uint32_t result = RepairLocked(r);
  r->result = result;
  g_repairActive.store(0);
  // The run's state lives on the waiting caller's stack: nothing touches it after the signal.
  SUP_IGNORE_STATUS(SvcSignalEvent(done));
  return SVC_OK;
}

// The line is copied under the lock and the events are raised after it is let go, so a slow
// listener does not hold up the repair thread when it writes its next status.
void RaiseProgress(Repair* r) {
  char line[DTB_VAL_STATUS_BYTES];
  {
    const SvcLockOrDie hold(r->tracker.statusLock);
    std::memcpy(line, r->tracker.status, sizeof line);
  }
  line[sizeof line - 1] = 0;
  SVC_VARIANT text[1]{};
  text[0].type = SVC_VT_PUTF8;
  text[0].value.pointer = line;
  SUP_IGNORE_STATUS(SvcRaiseEvent(kEventRepairStatus, text));
  SUP_IGNORE_STATUS(SvcRaiseEvent(kEventStillStarting, nullptr));
}

// Starts the repair thread and waits for it, telling the console programs and the service
// control every 250 ms that the start goes on.
uint32_t LclRepairDatabase(bool reloadSessions) {
  // The thread gets only a bare pointer to this object, so the function must not return, and so
  // free it, while the thread still works on it.
  auto r = std::make_unique<Repair>();
  r->reloadSessions = reloadSessions;
  uint32_t status = SvcAllocateResourceLock(kStatusLockName, &r->tracker.statusLock);
  if (status != SVC_OK) return status;
  status = SvcAllocateSignalEvent(kDoneEventName, &r->done);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseResourceLock(r->tracker.statusLock));
    return status;
  }
  // Set before the thread exists. Set afterwards, it could overwrite the 0 of a thread that had
  // already finished. If no thread starts, it is taken back below.
  g_repairActive.store(1);
  SVC_VARIANT argument[1]{};
  argument[0].type = SVC_VT_POINTER;
  argument[0].value.pointer = r.get();
  status = SvcAllocateThread(LclRepairDatabaseThread, kThreadName, kThreadStack, 1, argument);
  if (status != SVC_OK) {
    g_repairActive.store(0);
  } else {
    while (SvcWaitForEventTimeout(r->done, kWaitPeriod) == SVC_TIMEOUT) RaiseProgress(r.get());
    status = r->result;
  }
  SUP_IGNORE_STATUS(SvcReleaseSignalEvent(r->done));
  SUP_IGNORE_STATUS(SvcReleaseResourceLock(r->tracker.statusLock));
  return status;
}

// ---- The repair flag ----

uint32_t SetRepairFlag(uint32_t value) {
  // The whole header is read and written back with one field changed, so its other fields are
  // kept. The flush then puts the flag on disk, which the callers count on before they go further.
  uint8_t header[RECORD_HEADER_BYTES];
  uint32_t status = SvcGetRecordFileHeader(G().fileControl, header);
  if (status != SVC_OK) return status;
  bytes::PutU32(header + DTB_HEADER_REPAIR, value);
  status = SvcPutRecordFileHeader(G().fileControl, header);
  return status == SVC_OK ? SvcFlushRecordCache(G().fileControl) : status;
}

uint32_t LclCheckFilesDirty(bool* dirty) {
  *dirty = false;
  // One file or index that was not closed properly is enough to ask for a repair. If the state of
  // any of them cannot be read, the start-up check fails instead of guessing.
  for (SVC_HANDLE file : {G().fileControl, G().fileObject, G().fileProperty, G().fileInstance}) {
    _tagRECINFO info{};
    const uint32_t status = SvcGetRecordInfo(file, &info);
    if (status != SVC_OK) return status;
    *dirty = *dirty || info.openedUnclean != 0;
  }
  for (SVC_HANDLE index : {G().indexProperty, G().indexObject}) {
    _tagRECINFO info{};
    const uint32_t status = SvcGetIndexInfo(index, &info);
    if (status != SVC_OK) return status;
    *dirty = *dirty || info.openedUnclean != 0;
  }
  return SVC_OK;
}

// Without a readable profile the keys keep their defaults: no repair asked, repair without
// asking.
void LclCheckRepairFlags(bool* repair, bool* autoRepair) {
  uint32_t asked = 0;
  uint32_t automatic = 1;
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    // The flag in the control file's header is a request as well. It is read only when the profile
    // key does not already ask for a repair.
    if (SvcGetProfileYesNo(profile, kConfiguration, kRepairKey, 0, &asked) == SVC_OK &&
        SvcGetProfileYesNo(profile, kConfiguration, kAutoRepairKey, 1, &automatic) == SVC_OK &&
        asked == 0) {
      SUP_IGNORE_STATUS(PrvValHeaderField(G().fileControl, DTB_HEADER_REPAIR, &asked));
    }
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  }
  *repair = asked != 0;
  *autoRepair = automatic != 0;
}

uint32_t LclRemoveRepairFlags() {
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  status = SvcDeleteProfileKey(profile, kConfiguration, kRepairKey);
  // A key that was never written is gone already.
  if (status == SVC_NOT_FOUND) status = SVC_OK;
  // The profile is closed whatever the deletion gave, and the header flag is cleared only when
  // both succeeded.
  const uint32_t closed = SvcCloseSystemProfile(profile);
  if (status == SVC_OK) status = closed;
  return status == SVC_OK ? SetRepairFlag(0) : status;
}

// Tells the window that the repair runs for as long as it lives, whatever way the repair ends.
class RepairWindow {
 public:
  // The function is called without a test, here and in the destructor, so the caller must pass a
  // valid one.
  explicit RepairWindow(DTB_REPAIR_WINDOW window) : window_(window) { window_(true); }
  ~RepairWindow() { window_(false); }
  RepairWindow(const RepairWindow&) = delete;
  RepairWindow& operator=(const RepairWindow&) = delete;

 private:
  DTB_REPAIR_WINDOW window_;
};

uint32_t LclStartRepair(DTB_REPAIR_WINDOW window) {
  bool dirty = false;
  uint32_t status = LclCheckFilesDirty(&dirty);
  if (status != SVC_OK) return status;
  bool repair = false;
  bool autoRepair = true;
  LclCheckRepairFlags(&repair, &autoRepair);
  if (!dirty && !repair) return SVC_OK;
  if (!autoRepair) {
    uint32_t answer = 0;
    SVC_VARIANT question[1]{};
    question[0].type = SVC_VT_PNUMBER;
    question[0].value.pu32 = &answer;
    // With nobody there to answer, the start goes on without a repair and the requests stay set.
    // An answer of 0 refuses the repair, and PrvInitSelfHealing turns the resulting status into a
    // failed start.
    if (SvcRaiseEvent(kEventAskRepair, question) == SVC_NOT_HANDLED) return SVC_OK;
    if (answer == 0) return SVC_STOP_REQUESTED;
  }
  // The session list is loaded after the start-up repair.
  {
    const RepairWindow open(window);
    status = LclRepairDatabase(false);
  }
  // Returning here leaves the profile key in place, so a failed repair is tried again at the next
  // start.
  if (status != SVC_OK) return status;
  status = LclRemoveRepairFlags();
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Rep: The repair finished but its request stays set %e", status);
  }
  return status;
}

}  // namespace

uint32_t DtbClsRepairDatabase(void) {
  // A secondary instance of the node leaves the files to the primary; a process that has not
  // bound the node's port is the only one on it.
  uint32_t mode = SVC_SESSION_SECONDARY;
  if (SvcIsDatabaseServer() == 0 || SvcGetSessionMode(&mode) != SVC_OK ||
      mode == SVC_SESSION_SECONDARY) {
    return SVC_NOT_HANDLED;
  }
  try {
    return LclRepairDatabase(true);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

uint32_t PrvInitSelfHealing(DTB_REPAIR_WINDOW window) {
  uint32_t status = SVC_NO_MEMORY;
  try {
    status = LclStartRepair(window);
  } catch (const std::bad_alloc&) {
    status = SVC_NO_MEMORY;
  }
  // Whatever went wrong, the caller sees the same DTB_STATUS_HEAL_FAILED; the actual status is
  // only in the trace.
  if (status == SVC_OK) return SVC_OK;
  Msg(TRACE_CRITICAL, "Rep: Failed to repair database %e", status);
  return DTB_STATUS_HEAL_FAILED;
}

namespace {

// Handed to the engine at load (dbsxupcall_int.h): every damaged record met at run time comes
// here.
void HealDatabase(uint32_t status) SUP_REQUIRES(PrvDatabaseLock()) {
  g_repairRequests.fetch_add(1);
  if (g_healingNotified.exchange(1) != 0) return;
  Msg(TRACE_CRITICAL,
      "Dtb: File corruption detected.  Scheduling repair database on next restart.");
  // Sets the same header flag that LclCheckRepairFlags reads at the next start. If it cannot be
  // written, that is traced and the alert is still raised.
  const uint32_t scheduled = SetRepairFlag(1);
  if (scheduled != SVC_OK) Msg(TRACE_CRITICAL, "Dtb: Cannot schedule the repair %e", scheduled);
  _tagDTBALERT_RQU alert{};
  // SVC_DAMAGED is reported as alert 1409; any other status is used as the alert code itself.
  alert.code = status == SVC_DAMAGED ? kAlertDamaged : status;
  alert.flags = kAlertFlags;
  // The catalog server's node object, else the root.
  for (uint32_t fixed : {kServerNodeObject, kRootObject}) {
    // The server node's object is tried first and the root second. An id whose fourth word is
    // still at or above DTB_FIXED_ID_BASE does not name a record, so it does not end the search.
    if (DtbClsGetFixedObjectId(Engine(), DTB_FIXED_ID_BASE + fixed, &alert.objectIds[0]) ==
            SVC_OK &&
        alert.objectIds[0].data[3] < DTB_FIXED_ID_BASE) {
      break;
    }
  }
  SVC_HANDLE handle = 0;
  const uint32_t raised = DtbClsRaiseAlert(Engine(), &alert, &handle);
  if (raised != SVC_OK) Msg(TRACE_CRITICAL, "Dtb: Cannot raise the repair alert %e", raised);
}

__attribute__((constructor)) void RegisterHealCall() {
  static_cast<void>(PrvSetHealCall(HealDatabase));
}

}  // namespace

uint32_t PrvGetRepairRequests() {
  return g_repairRequests.load();
}

// The next damaged record schedules a repair and raises an alert again; the request count keeps
// running.
void PrvResetHealingNotified() {
  g_healingNotified.store(0);
}
