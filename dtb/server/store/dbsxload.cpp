// Loading objects from their hosts: the load call and its context, the LoadObject handlers of
// the root class (recursion and callbacks), of storage objects (nothing to load) and of
// storage containers (the host scan and the merge of what it found), and LOAD_OBJECT.
//
// The database lock is given up while the host scans. Found objects are checked as they come
// and merged in batches: the lock is taken for a batch and handed to any waiting request
// between steps of a few milliseconds, and a step that writes puts the catalog files in
// continuous mode for its span, so its changes reach the files with one commit instead of one
// per object, whole or not at all. The walks over a container's children and the marking of
// the vanished ones hand the lock over every 25 objects.
#include <algorithm>
#include <cstring>

#include "dbsxfind_int.h"
#include "dbsxload_int.h"
#include "dbsxmove_int.h"
#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxpath_int.h"
#include "dbsxrec_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "dtb/context.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "ods/stream.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/datetime.h"
#include "sup/index.h"
#include "sup/iobuf.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t RQ_VIEW = 20;
constexpr uint32_t RQ_OBJECT = 28;
constexpr uint32_t RQ_OPTIONS = 44;
constexpr uint32_t RQ_BYTES = 48;
constexpr char kPurpose[] = "Dtb: Load Storage";
constexpr char kConfiguration[] = "configuration";
constexpr char kLimitKey[] = "maxLoadObjects";
// The load's walk below its root; LoadChild steers its descent.
constexpr uint32_t kChildWalk = uint32_t{DTB_ENUM_NO_ROOT} | DTB_ENUM_YIELD_25;
// The change test's words: attributes but the archive bit, flags' low byte but bit 0x04.
constexpr uint32_t kArchiveAttribute = 0x20;
constexpr uint32_t kComparedFlags = 0xFB;
constexpr uint32_t kKeptFlags = 0xFFF04;
constexpr uint32_t kAttributesChanged = 0x30000;

constexpr uint32_t kYieldEvery = 25;

bool NeverLoads(uint32_t kind) {
  return (kind >= 2 && kind <= 6) || kind == 8 || kind == 11 || kind == 12 ||
         (kind >= 131 && kind <= 136) || (kind >= 139 && kind <= 143);
}

// The most objects one load merges: "maxLoadObjects" of the system profile's "configuration",
// 10^7 when unset, read at each load.
uint64_t LoadLimit() {
  uint32_t limit = DTB_LOAD_DEFAULT_LIMIT;
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    if (SvcGetProfileDword(profile, kConfiguration, kLimitKey, DTB_LOAD_DEFAULT_LIMIT, &limit) !=
        SVC_OK)
      limit = DTB_LOAD_DEFAULT_LIMIT;
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  }
  return limit;
}

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

bool SameId(const SVC_GUID& a, const SVC_GUID& b) {
  return DtbGuidEqual{}(a, b);
}

// ---- The host connection ----

void Disconnect(DTB_LOAD_CONTEXT* context) {
  if (!context->connected) return;
  if (context->scan != 0) SUP_IGNORE_STATUS(EntOdsReleaseScan(context->connection, context->scan));
  if (context->connection != 0 && !context->borrowed)
    SUP_IGNORE_STATUS(DtbClsReleaseObjectConnection(context->connection));
  context->connected = false;
  context->borrowed = false;
  context->connection = 0;
  context->scan = 0;
  context->authenticated = false;
  context->hostId = SVC_GUID{};
}

// This node's own data stream is reached in the process; any other host through the
// registration of its node.
uint32_t OpenHostConnection(const SVC_GUID& containerId, SVC_HANDLE* connection) {
  SVC_GUID node{};
  SVC_GUID self{};
  if (DtbClsGetHostNodeGuidByObjectId(Engine(), &containerId, &node) == SVC_OK &&
      SvcGetNodeGuid(&self) == SVC_OK && SameId(node, self))
    return SvcAllocateConnectionEx(nullptr, kPurpose, SVC_CONNECT_LOCAL, connection);
  return DtbClsAllocateObjectConnection(Engine(), &containerId, kPurpose, connection);
}

uint32_t Connect(DTB_LOAD_CONTEXT* context, const SVC_GUID& hostId, const SVC_GUID& containerId) {
  // A borrowed connection is the host's of the first container scanned.
  if (context->borrowed && SameId(context->hostId, SVC_GUID{})) context->hostId = hostId;
  if (context->connected && SameId(context->hostId, hostId)) return SVC_OK;
  Disconnect(context);
  SVC_HANDLE connection = 0;
  uint32_t status = OpenHostConnection(containerId, &connection);
  if (status != SVC_OK) return status;
  context->connected = true;
  context->connection = connection;
  context->hostId = hostId;
  return SVC_OK;
}

// The host serves a scan outside a job only to a caller it can check: the connection carries
// a ticket of the engine's login before its first scan request, the scan's allocation
// included. Database lock not held: the host asks the catalog about the ticket and the rights
// its login holds while it serves these requests.
uint32_t OpenScan(DTB_LOAD_CONTEXT* context) {
  if (!context->authenticated) {
    const uint32_t status =
        PrvAuthenticateHostConnection(context->connection, context->hostId, EntOdsAuthenticate);
    if (status != SVC_OK) return status;
    context->authenticated = true;
  }
  if (context->scan != 0) return SVC_OK;
  return EntOdsAllocateScan(context->connection, context->scanParameter, &context->scan);
}

// ---- The merge ----

bool Differs(const DTB_OBJECT_STATE& e, const _tagDTBOBJECT& f) {
  return e.classId != f.classId || e.modifyTime != f.modifyTime || e.createTime != f.createTime ||
         e.dataSizeLow != f.dataSizeLow || e.dataSizeHigh != f.dataSizeHigh || e.kind != f.kind ||
         (e.attributes & ~kArchiveAttribute) != (f.attributes & ~kArchiveAttribute) ||
         (e.flags & kComparedFlags) != (f.flags & kComparedFlags) ||
         e.otherInfo[1] != f.otherInfo[1] || e.otherInfo[0] != f.otherInfo[0];
}

// Whether the existing object needs the found one's update, and the found one as it is to be
// written then.
bool MergeInto(const DTB_OBJECT_STATE& existing, _tagDTBOBJECT* found) {
  bool changed = (found->imageFlags & DTB_SCAN_FORCE_UPDATE) != 0;
  bool attributes = false;
  if (Differs(existing, *found)) changed = attributes = true;
  if (existing.iconId != found->iconId) changed = true;
  if ((existing.flags & DTB_OBJECT_FLAG_DELETED) != 0) changed = true;
  if ((found->attributes & kArchiveAttribute) != 0) {
    attributes = true;
    if ((existing.flags & kAttributesChanged) != kAttributesChanged) changed = true;
  }
  if (((existing.attributes ^ found->attributes) & kArchiveAttribute) != 0) changed = true;
  if (!changed) return false;
  found->flags = ((found->flags & kComparedFlags) | (existing.flags & kKeptFlags)) &
                 ~uint32_t{DTB_OBJECT_FLAG_DELETED};
  found->deleteTime = 0;
  if (attributes) found->flags |= kAttributesChanged;
  const bool existingSize = existing.dataSizeLow != 0 || existing.dataSizeHigh != 0;
  if (((found->imageFlags & DTB_SCAN_KEEP_NONZERO_SIZE) != 0 && existingSize) ||
      ((found->imageFlags & DTB_SCAN_KEEP_NONZERO_SIZE) == 0 &&
       (found->imageFlags & DTB_SCAN_KEEP_SIZE) != 0)) {
    found->dataSizeLow = existing.dataSizeLow;
    found->dataSizeHigh = existing.dataSizeHigh;
  }
  return true;
}

// Whether the catalog files are in continuous mode already (a catalog backup runs): a step's
// changes then reach the main files with the mode's end, as every other change does.
bool FilesContinuous() {
  _tagRECINFO info{};
  return SvcGetIndexInfo(DtbGlobals().indexObject, &info) == SVC_OK && info.continuousDepth != 0;
}

// A step's writes: the files enter continuous mode before the step's first change, so a step
// of unchanged objects costs no commit.
struct Step {
  bool asked = false;
  bool writing = false;
  uint32_t Write() {
    if (asked) return SVC_OK;
    asked = true;
    if (FilesContinuous()) return SVC_OK;
    const uint32_t status = PrvBeginCatalogBatch();
    writing = status == SVC_OK;
    return status;
  }
  uint32_t End() {
    asked = false;
    if (!writing) return SVC_OK;
    writing = false;
    return DtbClsEndBackup();
  }
};

// Object key fields read here (layout in dbsxobjkey_int.h).
constexpr uint32_t kKeySerial = 4;
constexpr uint32_t kKeyFlags = 8;

bool KeepsCase(uint32_t nameSpace) {
  return nameSpace == 3 || nameSpace == 4;
}

// Whether the container's first child is keyed without regard to case, and then its name
// space. A host keys all the children of one container alike, so the first tells for them.
uint32_t FirstChildCaseBlind(const SVC_GUID& containerId, bool* blind, uint32_t* nameSpace)
    SUP_REQUIRES(PrvDatabaseLock()) {
  *blind = false;
  SVC_HANDLE cursor = 0;
  uint32_t status = SvcAllocateIndexCursor(DtbGlobals().indexObject, &cursor);
  if (status != SVC_OK) return status;
  uint8_t key[SVC_INDEX_MAX_KEY] = {};
  uint32_t record = 0;
  status = PrvSeekObjectKey(cursor, &containerId);
  if (status == SVC_OK) status = SvcFindNextIndexKey(cursor, key, &record);
  SUP_IGNORE_STATUS(SvcReleaseIndexCursor(cursor));
  if (status == SVC_NO_MORE || status == SVC_NOT_FOUND) return SVC_OK;
  if (status != SVC_OK) return status;
  if (bytes::GetU32(key) != containerId.data[3] ||
      (bytes::GetU16(key + kKeyFlags) & DTB_KEY_CASE_SENSITIVE) != 0)
    return SVC_OK;
  SVC_GUID id{};
  status = DtbClsSetRecordId(record, bytes::GetU32(key + kKeySerial), &id);
  DTBOBJ_PRI primary{};
  if (status == SVC_OK) status = DtbClsReadPrimary(Engine(), &id, &primary);
  if (status != SVC_OK) return status;
  *blind = true;
  *nameSpace = primary.nameSpace;
  return SVC_OK;
}

// An object the catalog holds already is found by its key first: most objects of a rescan
// are, and the add would only find the key taken after its checks. Into a container that was
// empty when the merge began the add goes first, since its own search of the key finds it
// free but for a name the scan repeats or a request added between two steps; such an add
// undoes itself whole, and the object is then found as in a rescan.
uint32_t AddOrFind(DTB_LOAD_CONTEXT& context, const _tagDTBCLS* descriptor, _tagDTBOBJECT* found,
                   SVC_GUID* id, Step* step) SUP_REQUIRES(PrvDatabaseLock()) {
  auto add = [&](_tagDTBOBJECT* object) SUP_REQUIRES(PrvDatabaseLock()) {
    const uint32_t status = step->Write();
    if (status != SVC_OK) return status;
    // One check of the container serves the adds until the lock is next granted.
    return PrvAddObjectKeepingCheck(Engine(), &context.containerId, 0, object, &context.parentCheck,
                                    id);
  };
  if (!context.hadChildren) {
    _tagDTBOBJECT added = *found;
    const uint32_t status = add(&added);
    if (status != SVC_ALREADY_PRESENT) {
      *found = added;
      return status;
    }
  }
  // The found object as its class makes it (flags, icon), which is what is compared then.
  _tagDTBOBJECT keyed = *found;
  keyed.parentObjectId = context.containerId;
  if (DtbClsCheckObject(Engine(), descriptor, &keyed) == SVC_OK &&
      PrvFindObjectKey(keyed, id) == SVC_OK) {
    *found = keyed;
    return SVC_ALREADY_PRESENT;
  }
  return add(found);
}

uint32_t MergeLocked(DTB_LOAD_CONTEXT* context, const _tagDTBCLS* descriptor, _tagDTBOBJECT* found,
                     Step* step) SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRQU* request = Engine();
  const bool folded = context->caseBlindChildren && KeepsCase(found->nameSpace);
  if (folded) found->nameSpace = context->caseBlindNameSpace;
  SVC_GUID id{};
  uint32_t status = AddOrFind(*context, descriptor, found, &id, step);
  if (folded && (status == SVC_OK || status == SVC_ALREADY_PRESENT)) {
    const auto [merged, first] = context->foldedNames.try_emplace(id.data[3], found->name);
    if (!first && merged->second != found->name) {
      Msg(DTB_TRACE_LOAD, "Dtb: Object %s not merged, its name differs only in case from %s at %g",
          found->name, merged->second.c_str(), &id);
      return SVC_ALREADY_PRESENT;
    }
  }
  if (status == SVC_OK) {
    Msg(DTB_TRACE_LOAD, "Dtb: Adding new object %s at %g", found->name, &id);
  } else if (status == SVC_ALREADY_PRESENT) {
    // What get object gives of the object, as far as the compare and the update need it; the
    // engine's own read, as the marking walk's.
    DTB_OBJECT_STATE existing{};
    status = PrvGetObjectState(request, &id, DTB_OPTION_UNCHECKED, &existing);
    if (status != SVC_OK) return status;
    if (MergeInto(existing, found)) {
      found->objectId = id;
      found->parentObjectId = context->containerId;
      status = step->Write();
      if (status != SVC_OK) return status;
      status = DtbClsUpdateObject(request, &id, DTB_UPDATE_NO_RENAME, found);
      if (status != SVC_OK) return status;
      Msg(DTB_TRACE_LOAD, "Dtb: Updating existing object %s at %g", found->name, &id);
    } else {
      Msg(DTB_TRACE_LOAD, "Dtb: Object %s not changed at %g", found->name, &id);
    }
    context->unreported.Report(id);
  } else {
    return status;
  }
  found->objectId = id;
  if (found->classId == DTB_CLASS_CATALOG_DATABASE) DtbWellKnownIds().database = id;
  return SVC_OK;
}

uint32_t OnFound(const void* object, void* user) {
  return PrvMergeFoundObject(static_cast<DTB_LOAD_CONTEXT*>(user),
                             static_cast<const _tagDTBOBJECT*>(object));
}

void MarkChild(DTB_LOAD_CONTEXT* context, const SVC_GUID& id, uint32_t classId) {
  context->hadChildren = true;
  context->unreported.Add(id);
  if (classId == DTB_CLASS_CATALOG_DATABASE) DtbWellKnownIds().database = id;
}

// With the load's trace on, each child's record is read for the name the trace gives, and a
// virtual child is left out at once.
uint32_t MarkExisting(const DTB_OBJECT_FACTS& child, void* data) {
  auto* context = static_cast<DTB_LOAD_CONTEXT*>(data);
  if ((child.flags & DTB_OBJECT_FLAG_VIRTUAL) != 0) {
    context->hadChildren = true;
    return SVC_OK;
  }
  MarkChild(context, child.objectId, child.classId);
  Msg(DTB_TRACE_LOAD, "Dtb: Adding unreferenced object %s at %g", child.name, &child.objectId);
  return SVC_OK;
}

// Without it each child counts as unreported from its key alone; whether it is virtual, which
// its record says, is asked only of those still unreported at the end.
uint32_t MarkExistingKey(const DTB_CHILD_KEY& child, void* data) {
  MarkChild(static_cast<DTB_LOAD_CONTEXT*>(data), child.objectId, child.classId);
  return SVC_OK;
}

// ---- The root's walk ----

// One walk serves a whole recursive load: a child's handler loads the child itself, and the
// walk then descends into the child's children when the handler asked for them (the root
// class's handler asks instead of walking), so a deep tree never nests one walk in another.
struct ChildWalk {
  DTB_LOAD_CONTEXT* context;
  uint32_t status;  // what ended the walk
};

uint32_t LoadChild(const _tagDTBRQU*, _tagDTBOBJECT* child, SVC_VARIANT* data) {
  auto* walk = static_cast<ChildWalk*>(data->value.pointer);
  DTB_LOAD_CONTEXT* context = walk->context;
  bool descend = true;
  if (context->callback != nullptr) {
    const uint32_t answer = context->callback(context->request, child, context->callbackData);
    if (answer == DTB_LOAD_SKIP_CHILD) {
      descend = false;
    } else if (answer != SVC_OK) {
      walk->status = answer;
      return answer;
    }
  }
  if ((context->options & DTB_LOAD_RECURSE) == 0 || !descend ||
      (child->flags & DTB_OBJECT_FLAG_CONTAINER) == 0)
    return DTB_STATUS_SKIP_SUBTREE;
  _tagDTBCLS* descriptor = nullptr;
  uint32_t status = EntGetClass(child->classId, &descriptor);
  context->descend = false;
  if (status == SVC_OK && descriptor->LoadObject != nullptr) {
    _tagDTBCLS* const savedDescriptor = context->descriptor;
    const SVC_GUID savedId = context->objectId;
    const _tagDTBOBJECT savedObject = context->object;
    context->descriptor = descriptor;
    context->objectId = child->objectId;
    context->object = *child;
    Msg(DTB_TRACE_LOAD, "Dtb: Begin loading %g - %s", &child->objectId, child->name);
    status = descriptor->LoadObject(context);
    Msg(DTB_TRACE_LOAD, "Dtb: End loading %g (%ld)", &child->objectId, long{status});
    context->descriptor = savedDescriptor;
    context->objectId = savedId;
    context->object = savedObject;
  }
  if (status != SVC_OK) {
    walk->status = status;
    return status;
  }
  return context->descend ? uint32_t{SVC_OK} : uint32_t{DTB_STATUS_SKIP_SUBTREE};
}

// ---- The container's scan ----

uint32_t ScanContainer(DTB_LOAD_CONTEXT* context, const SVC_GUID& containerId)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID hostId{};
  uint32_t status = DtbClsGetHostObjectId(Engine(), &containerId, &hostId);
  if (status != SVC_OK) return status;
  status = Connect(context, hostId, containerId);
  if (status != SVC_OK) return status;
  status = PrvBeginMerge(context, &containerId);
  if (status != SVC_OK) return status;
  // The host is asked with the path record itself: its agents are found by the components'
  // classes, which a display path's text would lose.
  static_assert(DTB_PATH_RECORD_BYTES <= sizeof(_tagDTBPATH));
  _tagDTBPATH path{};
  status =
      DtbClsGetPath(Engine(), &containerId, CNT_DRV_MACHINE, reinterpret_cast<uint8_t*>(&path));
  if (status == DTB_STATUS_PATH_TOO_LONG) {
    Msg(DTB_TRACE_LOAD_PATH, "Dtb: Path overflow while attemptting to load object %s",
        context->object.name);
    context->unreported.Clear();
    return SVC_OK;
  }
  if (status != SVC_OK) return status;
  {
    const PrvDatabaseUnlocked unlocked;
    status = OpenScan(context);
    if (status == SVC_OK)
      status = EntOdsScanObjectsEx(context->connection, context->scan, 0, &path, OnFound, context);
  }
  // What was found before a failure is merged still; a merge that ended the scan names the
  // cause, and the scan's own status says no more then.
  const uint32_t flushed = PrvFlushMerge(context);
  if (context->mergeStatus != SVC_OK) status = context->mergeStatus;
  if (status == SVC_OK) status = flushed;
  if (status != SVC_OK) {
    context->unreported.Clear();
    return status;
  }
  status = PrvEndMerge(context);
  if (status != SVC_OK) return status;
  return PrvLoadObject_OBJ_PUR_ROOT(context);
}

}  // namespace

uint32_t PrvBeginMerge(DTB_LOAD_CONTEXT* context, const SVC_GUID* containerId) {
  if (context == nullptr || containerId == nullptr) return SVC_BAD_ARGUMENT;
  context->containerId = *containerId;
  context->unreported.Clear();
  context->hadChildren = false;
  context->caseBlindChildren = false;
  context->foldedNames.clear();
  context->mergeStatus = SVC_OK;
  // Marking needs of each child only its id and class, which its key carries. The walk is the
  // engine's own, which no view's filter or rights restrict.
  const uint32_t status = SvcIsMessageEnabled(DTB_TRACE_LOAD) != 0
                              ? PrvEnumChildFacts(Engine(), containerId,
                                                  uint32_t{DTB_WALK_UNFILTERED} | DTB_WALK_HIDDEN |
                                                      DTB_OPTION_UNCHECKED,
                                                  MarkExisting, context)
                              : PrvEnumChildKeys(Engine(), containerId, MarkExistingKey, context);
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  if (!context->hadChildren) return SVC_OK;
  return FirstChildCaseBlind(*containerId, &context->caseBlindChildren,
                             &context->caseBlindNameSpace);
}

uint32_t PrvMergeFoundObject(DTB_LOAD_CONTEXT* context, const _tagDTBOBJECT* found) {
  if (context == nullptr || found == nullptr) return SVC_BAD_ARGUMENT;
  if (context->mergeStatus != SVC_OK) return context->mergeStatus;
  _tagDTBCLS* descriptor = nullptr;
  if (std::memchr(found->name, 0, sizeof found->name) == nullptr ||
      EntGetClass(found->classId, &descriptor) != SVC_OK) {
    context->mergeStatus = SVC_DAMAGED;
    return SVC_DAMAGED;
  }
  if (context->merged + context->pending.size() >= context->limit) {
    context->mergeStatus = DTB_STATUS_LOAD_LIMIT;
    return DTB_STATUS_LOAD_LIMIT;
  }
  context->pending.emplace_back(descriptor, *found);
  if (context->pending.size() < DTB_LOAD_BATCH_OBJECTS) return SVC_OK;
  const PrvDatabaseGuard lock;
  return lock.held() ? PrvFlushMerge(context) : lock.status();
}

uint32_t PrvLoadStepBudget(uint32_t lastEndMs) {
  return DTB_LOAD_STEP_MS - std::min<uint32_t>(lastEndMs, DTB_LOAD_STEP_MS - 1);
}

uint32_t PrvFlushMerge(DTB_LOAD_CONTEXT* context) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = SVC_OK;
  for (size_t next = 0; next < context->pending.size() && status == SVC_OK;) {
    if (next != 0) {
      status = PrvYieldDatabase();
      if (status != SVC_OK) break;
    }
    Step step;
    const uint32_t begun = PrvNowMs();
    // A step ends once its time is up and a request waits; unwatched, it takes the batch, so
    // the clock is read only while a request waits. A writing step's end holds the lock for its
    // commit and syncs, as long as the last one took, so the merge leaves it that room.
    const uint32_t budget = PrvLoadStepBudget(context->stepEndMs);
    const auto goesOn = [begun, budget] {
      return !PrvDatabaseWanted() || PrvNowMs() - begun < budget;
    };
    for (uint32_t taken = 0;
         status == SVC_OK && next < context->pending.size() && (taken == 0 || goesOn()); ++taken) {
      auto& [descriptor, object] = context->pending[next++];
      status = MergeLocked(context, descriptor, &object, &step);
      if (status == SVC_OK) ++context->merged;
    }
    // What the step merged before a failure stays, so its end is made whatever the failure.
    const bool wrote = step.writing;
    const uint32_t ending = wrote ? PrvNowMs() : 0;
    const uint32_t ended = step.End();
    if (wrote) context->stepEndMs = PrvNowMs() - ending;
    if (status == SVC_OK) status = ended;
  }
  context->pending.clear();
  if (status != SVC_OK && context->mergeStatus == SVC_OK) context->mergeStatus = status;
  return status;
}

uint32_t PrvEndMerge(DTB_LOAD_CONTEXT* context) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = PrvFlushMerge(context);
  if (status != SVC_OK) return status;
  uint32_t marked = 0;
  for (const SVC_GUID& id : context->unreported.Met()) {
    if (!context->unreported.Holds(id)) continue;
    // Other requests run between every 25 marks; the set is the load's own.
    if (++marked % kYieldEvery == 0) SUP_IGNORE_STATUS(PrvYieldDatabase());
    DTB_OBJECT_FACTS facts{};
    status = PrvGetObjectFacts(Engine(), &id, DTB_OPTION_UNCHECKED, &facts);
    // A virtual child is never reported and never removed.
    if (status == SVC_OK && (facts.flags & DTB_OBJECT_FLAG_VIRTUAL) != 0) continue;
    if (status == SVC_OK) status = PrvMarkRemovedDeleted(Engine(), 0, &id);
    // A record that cannot be read any more is passed over.
    if (status != SVC_OK && status != SVC_NOT_FOUND && status != DTB_STATUS_BAD_OBJECT)
      return status;
  }
  context->unreported.Clear();
  return SVC_OK;
}

uint32_t PrvLoadObject_OBJ_PUR_ROOT(void* block) {
  auto* context = static_cast<DTB_LOAD_CONTEXT*>(block);
  if ((context->options & DTB_LOAD_RECURSE) == 0 && context->callback == nullptr) return SVC_OK;
  if (context->walking) {
    context->descend = true;
    return SVC_OK;
  }
  ChildWalk walk{context, SVC_OK};
  SVC_VARIANT data{};
  data.type = SVC_VT_POINTER;
  data.value.pointer = &walk;
  const uint32_t flags = context->cursor != 0 ? kChildWalk : kChildWalk | DTB_ENUM_PRIVATE_CURSOR;
  context->walking = true;
  const uint32_t status = DtbClsEnumObjectEx(context->request, context->cursor, &context->objectId,
                                             flags, LoadChild, &data);
  context->walking = false;
  if (walk.status != SVC_OK) return walk.status;
  return status == SVC_NOT_FOUND ? uint32_t{SVC_OK} : status;
}

uint32_t PrvLoadObject_OBJ_PUR_STORAGE(void*) {
  return SVC_OK;
}

uint32_t PrvLoadObject_CNT_PUR_STORAGE(void* block) {
  auto* context = static_cast<DTB_LOAD_CONTEXT*>(block);
  const SVC_GUID containerId = context->objectId;
  _tagDTBOBJECT container{};
  uint32_t status = DtbClsGetObject(Engine(), &containerId, 0, &container);
  if (status != SVC_OK) return status;
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetLocalSystemTime(&now));
  const bool recent =
      now >= container.loadedTime && now - container.loadedTime < DTB_LOAD_RESCAN_SECONDS;
  const bool scan = !(((context->options & DTB_LOAD_FORCE_SCAN) == 0 && recent) ||
                      (container.flags & (DTB_OBJECT_FLAG_VIRTUAL | DTB_OBJECT_FLAG_DELETED)) != 0);
  if (!scan) return PrvLoadObject_OBJ_PUR_ROOT(context);
  status = ScanContainer(context, containerId);
  // Loaded whatever the scan's outcome, so an unreachable host is not asked again at once.
  _tagDTBOBJECT again{};
  if (DtbClsGetObject(Engine(), &containerId, 0, &again) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcGetLocalSystemTime(&again.loadedTime));
    SUP_IGNORE_STATUS(DtbClsUpdateObject(Engine(), &containerId, DTB_UPDATE_NO_RENAME, &again));
  }
  return status;
}

namespace {

uint32_t Load(const _tagDTBRQU* request, SVC_HANDLE cursor, SVC_HANDLE hostConnection,
              SVC_HANDLE scanParameter, const SVC_GUID* objectId, uint32_t options,
              DTB_LOAD_CALLBACK callback, void* callbackData) SUP_REQUIRES(PrvDatabaseLock()) {
  if (request == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  if (request->pointer != nullptr && NeverLoads(request->pointer->kind)) return SVC_OK;
  if (PrvIsVirtualView(request)) request = Engine();
  DTB_LOAD_CONTEXT context{};
  context.request = request;
  context.options = options;
  context.objectId = *objectId;
  SUP_IGNORE_STATUS(DtbClsNormalizeObjectId(request, &context.objectId));
  uint32_t status = DtbClsGetObject(request, &context.objectId, 0, &context.object);
  if (status != SVC_OK) return status;
  status = EntGetClass(context.object.classId, &context.descriptor);
  if (status != SVC_OK) return status;
  context.cursor = cursor;
  context.scanParameter = scanParameter;
  context.callback = callback;
  context.callbackData = callbackData;
  context.limit = LoadLimit();
  if (hostConnection != 0) {
    context.connected = true;
    context.borrowed = true;
    context.authenticated = true;
    context.connection = hostConnection;
  }
  status = context.descriptor->LoadObject != nullptr ? context.descriptor->LoadObject(&context)
                                                     : uint32_t{SVC_OK};
  Disconnect(&context);
  return status;
}

}  // namespace

uint32_t DtbClsLoadObjectEx(const _tagDTBRQU* request, SVC_HANDLE cursor, SVC_HANDLE scanParameter,
                            const SVC_GUID* objectId, uint32_t options, DTB_LOAD_CALLBACK callback,
                            void* callbackData) {
  return Load(request, cursor, 0, scanParameter, objectId, options, callback, callbackData);
}

uint32_t DtbClsLoadHostObjectEx(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                SVC_HANDLE hostConnection, SVC_HANDLE hostTask,
                                const SVC_GUID* objectId, uint32_t options,
                                DTB_LOAD_CALLBACK callback, void* callbackData) {
  if (hostConnection == 0 || hostTask == 0) return SVC_BAD_ARGUMENT;
  return Load(request, cursor, hostConnection, hostTask, objectId, options, callback, callbackData);
}

uint32_t DtbClsLoadObject(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t options) {
  return DtbClsLoadObjectEx(request, 0, 0, objectId, options, nullptr, nullptr);
}

uint32_t DtbClsLoadObjectUnlockedEx(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                    SVC_HANDLE scanParameter, const SVC_GUID* objectId,
                                    uint32_t options, DTB_LOAD_CALLBACK callback,
                                    void* callbackData) {
  const PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  return DtbClsLoadObjectEx(request, cursor, scanParameter, objectId, options, callback,
                            callbackData);
}

uint32_t PrvRpl_DTB_LOAD_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (packet == nullptr || length < RQ_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t options = bytes::GetU32(packet + RQ_OPTIONS);
  if (options >= DTB_LOAD_CLIENT_OPTIONS) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE view = bytes::GetU64(packet + RQ_VIEW);
  SVC_GUID objectId = DtbGetObjectId(packet + RQ_OBJECT);
  DtbClsByteOrder_ObjId(&objectId);
  return PrvServeRequest(connection, view,
                         [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
                           return DtbClsLoadObject(request, &objectId, options | DTB_OPTION_CLIENT);
                         });
}
