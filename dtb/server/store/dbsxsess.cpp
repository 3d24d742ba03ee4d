// Media sessions: session objects under the sessions container, their entries in the session
// list, the contexts behind session handles, the retirement of a medium, and the removal scan
// that the deletion timer wakes and the deletion thread runs.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "dbsxcount_int.h"
#include "dbsxdel_int.h"
#include "dbsxins_int.h"
#include "dbsxmedidx_int.h"
#include "dbsxoid_int.h"
#include "dbsxsess_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "dcs/device.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/format.h"
#include "sup/guid.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/profile.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/timer.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t TRACE_DTBSES = 121;
// Nonzero once a session has lost its last medium. LclLoadSessions and PrvReloadSessions pass such
// sessions over, and the removal scan works on them alone.
constexpr uint32_t kRemovalMark = 0;  // otherInfo word at object offset 180
constexpr uint32_t kUpdateNoRename = 0x100;
constexpr uint32_t kBetweenSessionsMs = 1000;
constexpr uint32_t kThreadStack = 0x20000;
constexpr char kTag[] = "Dtb: Session";
constexpr char kConfiguration[] = "configuration";
constexpr char kScanPeriodKey[] = "sessionScanPeriod";  // seconds

// Request layouts, offsets from the packet's start.
constexpr uint32_t OPEN_TIME = 36;
constexpr uint32_t OPEN_MEDIA = 40;
// The 16 byte media id at 40 ends the request, hence 56.
constexpr uint32_t OPEN_REQUEST_BYTES = 56;
constexpr uint32_t OPEN_REPLY_HANDLE = 20;
constexpr uint32_t CLOSE_HANDLE = 20;
constexpr uint32_t CLOSE_REQUEST_BYTES = 36;

// The deletion timer and thread. The pending counter keeps at most one scan queued.
struct SessionManager {
  SVC_HANDLE timer;
  SVC_SERVICE_THREAD thread;
  uint32_t threadStarted;
  // Signalled after each finished scan. 0 stands for no event, which lets the deinit skip it.
  SVC_HANDLE scanDone;
  // 0 when idle, 1 from the accepted tick until the scan it asked for has ended.
  std::atomic<uint32_t> pending;
  // Counts finished scans. Waiters compare it with a count they took earlier, so it must not be
  // set back while the manager runs.
  std::atomic<uint32_t> scans;
};
SessionManager g_manager;

DTB_GLOBALS& G() {
  return DtbGlobals();
}

// Objects, properties and records are handled here through the catalog's own request, not through
// the connection that asked for the session.
const _tagDTBRQU* Engine() {
  return &G().globalRequest;
}

// Callers skip a media slot or parent id that fails this check; they do not report it as an error.
bool Valid(const SVC_GUID& id) {
  return EntCheckObjectId(&id) == SVC_OK;
}

// The long loops poll this between steps, so that a shutdown does not have to wait for a whole
// scan or a whole chain.
bool Deiniting() {
  return G().databaseDeiniting.load() != 0;
}

uint32_t ReadSessionProperty(const SVC_GUID& sessionId, DTB_SESSION_PROPERTY_DATA* property)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t bytes[DTB_SESSION_PROPERTY_BYTES];
  const uint32_t status =
      DtbClsGetProperty(Engine(), &sessionId, DTB_SESSION_PROPERTY, sizeof bytes, 0, bytes);
  if (status == SVC_OK) PrvGetSessionProperty(bytes, property);
  return status;
}

// Writes the whole property, so a caller that changes one field must start from a property it has
// read, as LclRemoveSession does with lastRecord.
uint32_t WriteSessionProperty(const SVC_GUID& sessionId, const DTB_SESSION_PROPERTY_DATA& property)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t bytes[DTB_SESSION_PROPERTY_BYTES];
  PrvPutSessionProperty(property, bytes);
  return DtbClsPutProperty(Engine(), &sessionId, DTB_SESSION_PROPERTY, sizeof bytes,
                           DTB_PUT_AS_RECORD, bytes);
}

// The ids of the list's entries, in list order, so that entries may leave while they are
// worked through.
std::vector<SVC_GUID> SessionIds() {
  std::vector<SVC_GUID> ids;
  SVC_TAGGED_LIST& list = G().sessionList;
  // A list with item size 0, or one that cannot be locked, gives no ids; the callers then find
  // nothing to do and do not fail.
  if (list.itemSize == 0 || SvcLockList(&list.list) != SVC_OK) return ids;
  // The cast relies on the list links being the first part of a tagged item.
  for (SVC_LIST_ITEM* at = list.list.first; at != nullptr; at = at->next)
    ids.push_back(reinterpret_cast<SVC_TAGGED_ITEM*>(at)->tag);
  SUP_IGNORE_STATUS(SvcUnlockList(&list.list));
  return ids;
}

// The children of the sessions container, with their removal marks.
uint32_t SessionObjects(std::vector<SVC_GUID>* ids, std::vector<uint32_t>* marks)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const SVC_GUID& container = DtbWellKnownIds().sessions;
  // Without a valid container there are no sessions to report, which counts as success with both
  // vectors left as they were.
  if (!Valid(container)) return SVC_OK;
  SVC_HANDLE cursor = 0;
  uint32_t status = DtbClsAllocateCursor(Engine()->connection, &cursor);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT child{};
  status = DtbClsGetFirstChildObject(Engine(), cursor, &container, 0, &child);
  // ids and marks grow together, so the same index means the same session in both. A shutdown ends
  // the loop with status still SVC_OK, and the caller gets the part read so far.
  while (status == SVC_OK && !Deiniting()) {
    ids->push_back(child.objectId);
    marks->push_back(child.otherInfo[kRemovalMark]);
    status = DtbClsGetNextChildObject(Engine(), cursor, 0, &child);
  }
  SUP_IGNORE_STATUS(DtbClsReleaseCursor(cursor));
  // SVC_NOT_FOUND is how the walk ends after the last child, and also what an empty container
  // gives, so it is not passed on as an error.
  return status == SVC_NOT_FOUND ? SVC_OK : status;
}

uint32_t LclLoadSessions() {
  const PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  std::vector<SVC_GUID> ids;
  std::vector<uint32_t> marks;
  // A session that cannot be read is left out and does not stop the start; a failure to get the
  // lock is the one error returned.
  SUP_IGNORE_STATUS(SessionObjects(&ids, &marks));
  for (size_t i = 0; i < ids.size(); ++i) {
    // Loaded entries are closed (0), since an open session needs a context behind a handle and
    // none is made here.
    if (marks[i] == 0) SUP_IGNORE_STATUS(LclAddSession(&ids[i], 0));
  }
  return SVC_OK;
}

// Releases the session's records from the given one back along the chain. Stops early when the
// catalog shuts down; the record where it stopped is handed back.
uint32_t LclRemoveSessionInstances(SVC_BTREE* tree, uint32_t* record)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t bytes[DTB_INSTANCE_RECORD_BYTES];
  while (*record != DTB_NO_RECORD && !Deiniting()) {
    uint32_t status = DtbClsReadInstanceRecord(Engine(), *record, bytes);
    if (status != SVC_OK) return status;
    DTB_INSTANCE_HEADER header{};
    PrvGetInstanceHeader(bytes, &header);
    // Checked before the entries are read: a chain that leads to another kind of record must not
    // change parent counts or release that record.
    if (header.kind != DTB_KIND_INSTANCE) return DTB_STATUS_BAD_OBJECT;
    for (uint32_t i = 0; i < DTB_INSTANCE_ENTRIES; ++i) {
      DTB_INSTANCE_ENTRY entry{};
      PrvGetInstanceEntry(bytes, i, &entry);
      if (!Valid(entry.parentId)) continue;
      // Each entry with a valid parent takes one off that parent's count. The changes gather in
      // the tree, so a parent met in many records need not be written each time.
      status = PrvAdjustParentCount(Engine(), tree, &entry.parentId, -1);
      if (status != SVC_OK) return status;
    }
    // Tested once per record, not per entry, so the tree may pass the limit by what one record
    // adds before it is flushed.
    if (tree->nodeCount > DTB_PARENT_TREE_LIMIT + 1) {
      status = PrvFlushParentTree(Engine(), tree);
      if (status != SVC_OK) return status;
    }
    status = DtbClsReleaseInstanceRecord(Engine(), *record);
    if (status != SVC_OK) return status;
    *record = header.previous;
    // The lock is given up after each record so that other work gets in during a long chain. By
    // now the record is released and *record already names the one before it, so the chain can be
    // taken up from there.
    PrvDatabaseUnlocked unlocked;
    SUP_IGNORE_STATUS(SvcPollingDispatch());
    status = unlocked.Relock();
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t LclRemoveSession(const SVC_GUID& sessionId) SUP_REQUIRES(PrvDatabaseLock()) {
  DTB_SESSION_PROPERTY_DATA property{};
  uint32_t status = ReadSessionProperty(sessionId, &property);
  if (status != SVC_OK) return status;
  uint32_t record = property.lastRecord;
  SVC_BTREE* tree = nullptr;
  status = PrvAllocateParentTree(&tree);
  if (status != SVC_OK) return status;
  status = LclRemoveSessionInstances(tree, &record);
  // The tree is released after a failure too. Its own status matters only when the records went
  // without error, so the first error is the one kept.
  const uint32_t counted = PrvReleaseParentTree(Engine(), tree);
  if (status == SVC_OK) status = counted;
  // No error but records left means that a shutdown stopped the loop. With a chain 9, 7, 4 stopped
  // after 9, lastRecord becomes 7. The object stays with its removal mark, so a later scan finds
  // it again and goes on at 7, without counting record 9 twice.
  if (status == SVC_OK && record != DTB_NO_RECORD) {
    Msg(TRACE_DTBSES, "DtbSes: Session removal incomplete");
    property.lastRecord = record;
    return WriteSessionProperty(sessionId, property);
  }
  // After a failure the parent counts may no longer match the records, so the database is handed
  // over for healing. The session object is still deleted below and will not come up in the next
  // scan.
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "DtbSes: Session removal failed (%e)", DTB_STATUS_INSTANCE_DAMAGED);
    PrvHealDatabase(DTB_STATUS_INSTANCE_DAMAGED);
  } else {
    Msg(TRACE_DTBSES, "DtbSes: Session removal completed");
  }
  return DtbClsDeleteObject(Engine(), &sessionId, 0);
}

uint32_t LclSessionDeletionThread(uint32_t, SVC_VARIANT*) {
  while (SvcWaitForService(&g_manager.thread) == SVC_OK && !Deiniting()) {
    SUP_IGNORE_STATUS(LclScanSessionsForRemoval());
    // Taken back only after the scan, so ticks during a long scan queue nothing. It comes before
    // the scan counter is raised: whoever sees the new count can ask for another scan at once. The
    // signal is last, so a woken waiter finds the count already raised.
    g_manager.pending.fetch_sub(1);
    g_manager.scans.fetch_add(1);
    SUP_IGNORE_STATUS(SvcSignalEvent(g_manager.scanDone));
  }
  SUP_IGNORE_STATUS(SvcTerminateServiceThread(&g_manager.thread));
  return SVC_OK;
}

// The removal timer's period as the profile sets it at the start; unset or 0, five minutes.
uint32_t RemovalPeriodMs() {
  constexpr uint32_t kDefaultSeconds = DTB_SESSION_REMOVAL_PERIOD / 1000;
  uint32_t seconds = kDefaultSeconds;
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    if (SvcGetProfileDword(profile, kConfiguration, kScanPeriodKey, kDefaultSeconds, &seconds) !=
        SVC_OK)
      seconds = kDefaultSeconds;
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  }
  if (seconds == 0) return DTB_SESSION_REMOVAL_PERIOD;
  // Keeps the product within 32 bits: 4294967 seconds give 4294967000 ms, while 4294968 would
  // overflow and becomes UINT32_MAX.
  return seconds > UINT32_MAX / 1000 ? UINT32_MAX : seconds * 1000;
}

// The timer only passes the tick on; the scan, which takes the database lock and sleeps, runs on
// the service thread.
uint32_t LclSessionDeletionTimer(uint32_t, SVC_VARIANT*) {
  SUP_IGNORE_STATUS(PrvSessionDeletionTick());
  return SVC_OK;
}

uint32_t ReleaseContextHandle(SVC_HANDLE handle) {
  return SvcReleaseHandle(HANDLE_TYPE_DTB_SESSION, handle);
}

uint32_t OpenSteps(const SVC_GUID& sessionId, const SVC_GUID& mediaId, const SVC_GUID& guid,
                   uint32_t sessionTime, DTB_SESSION_CONTEXT* context)
    SUP_REQUIRES(PrvDatabaseLock()) {
  DTB_SESSION_PROPERTY_DATA property{};
  // The session's key is words 2 and 3 of its new GUID. LclFindSessionByKey compares the same two
  // words of an instance id, which is how an instance leads back to its session.
  property.key[0] = guid.data[2];
  property.key[1] = guid.data[3];
  property.time = sessionTime;
  property.lastRecord = DTB_NO_RECORD;
  property.media[0] = mediaId;
  // The property must be stored before LclAddSession, which fills the list entry by reading it
  // back from the database.
  uint32_t status = WriteSessionProperty(sessionId, property);
  if (status == SVC_OK) status = LclAddSession(&sessionId, 1);
  if (status != SVC_OK) return status;
  status = PrvAllocateParentTree(&context->parents);
  if (status != SVC_OK) {
    // The entry is taken out here because the caller undoes it only when the context has a parent
    // tree, and at this point it has none.
    SUP_IGNORE_STATUS(SvcRemoveTaggedItemFromList(&G().sessionList, &sessionId));
    return status;
  }
  context->sessionId = sessionId;
  context->entryCount = DTB_NO_RECORD;
  return SVC_OK;
}

// Sessions still open when the catalog stops are closed, so that what they gathered is written
// and linked; the next start loads them closed.
void CloseOpenSessions() {
  // The handles are collected first, because closing a session releases its handle and would
  // disturb the walk from one handle to the next.
  std::vector<SVC_HANDLE> open;
  for (SVC_HANDLE handle = 0; SvcGetNextHandle(HANDLE_TYPE_DTB_SESSION, &handle) == SVC_OK;)
    open.push_back(handle);
  if (open.empty()) return;
  const PrvDatabaseGuard lock;
  if (!lock.held()) return;
  for (SVC_HANDLE handle : open) {
    // A session that fails to close is logged and the others are still closed.
    const uint32_t status = DtbClsCloseSession(handle);
    if (status != SVC_OK)
      Msg(TRACE_DTBSES, "DtbSes: Session %lu not closed at stop %e",
          static_cast<unsigned long>(handle), status);
  }
}

}  // namespace

// Stored form: key at 0 and 4, time at 8, record count at 12, last record at 16, then 16 bytes per
// medium from 20, so media[1] is at 36. PrvGetSessionProperty reads the same offsets, and the two
// must change together.
void PrvPutSessionProperty(const DTB_SESSION_PROPERTY_DATA& property, uint8_t* bytes) {
  bytes::PutU32(bytes, property.key[0]);
  bytes::PutU32(bytes + 4, property.key[1]);
  bytes::PutU32(bytes + 8, property.time);
  bytes::PutU32(bytes + 12, property.recordCount);
  bytes::PutU32(bytes + 16, property.lastRecord);
  for (uint32_t i = 0; i < DTB_SESSION_MEDIA; ++i)
    DtbPutObjectId(bytes + 20 + 16 * i, property.media[i]);
}

void PrvGetSessionProperty(const uint8_t* bytes, DTB_SESSION_PROPERTY_DATA* property) {
  property->key[0] = bytes::GetU32(bytes);
  property->key[1] = bytes::GetU32(bytes + 4);
  property->time = bytes::GetU32(bytes + 8);
  property->recordCount = bytes::GetU32(bytes + 12);
  property->lastRecord = bytes::GetU32(bytes + 16);
  for (uint32_t i = 0; i < DTB_SESSION_MEDIA; ++i)
    property->media[i] = DtbGetObjectId(bytes + 20 + 16 * i);
}

// Stops the build when the number of media changes without the stored size, as both routines work
// on buffers of exactly that size.
static_assert(20 + 16 * DTB_SESSION_MEDIA == DTB_SESSION_PROPERTY_BYTES);

// ---- Session list ----

uint32_t LclAddSession(const SVC_GUID* sessionId, uint32_t open) {
  if (sessionId == nullptr) return SVC_BAD_ARGUMENT;
  void* item = nullptr;
  uint32_t status = SvcAddTaggedItemToListEx(&G().sessionList, sessionId, kTag, &item);
  if (status != SVC_OK) return status;
  auto* entry = static_cast<DTB_SESSION_ENTRY*>(item);
  status = ReadSessionProperty(*sessionId, &entry->property);
  if (status != SVC_OK) {
    // An entry without its property would have no usable key or media, so it does not stay in the
    // list.
    SUP_IGNORE_STATUS(SvcRemoveTaggedItemFromList(&G().sessionList, sessionId));
    return status;
  }
  entry->open = open;
  for (uint32_t i = 0; i < DTB_SESSION_MEDIA; ++i) {
    if (!Valid(entry->property.media[i])) continue;
    uint8_t media[DTB_MEDIA_PROPERTY_BYTES];
    status = DtbClsGetProperty(Engine(), &entry->property.media[i], DTB_MEDIA_PROPERTY,
                               sizeof media, 0, media);
    if (status != SVC_OK) return status;
    // The medium's flags and info are kept in the entry so that PrvGetInstanceInfo answers without
    // reading the database. PrvUpdateMediaSessions must therefore be called when a medium's
    // property changes.
    entry->mediaFlags[i] = bytes::GetU32(media + DTB_MEDIA_FLAGS_AT);
    entry->mediaInfo[i] = bytes::GetU32(media + DTB_MEDIA_INFO_AT);
  }
  return SVC_OK;
}

// Walks the whole list, since entries are tagged by object id and not by key. The entry is handed
// out after the list is unlocked: the pointer holds only until the session is removed from the
// list.
uint32_t LclFindSessionByKey(const SVC_GUID* instanceId, DTB_SESSION_ENTRY** entry) {
  if (instanceId == nullptr || entry == nullptr) return SVC_BAD_ARGUMENT;
  SVC_TAGGED_LIST& list = G().sessionList;
  if (list.itemSize == 0 || SvcLockList(&list.list) != SVC_OK) return SVC_NOT_FOUND;
  uint32_t status = SVC_NOT_FOUND;
  for (SVC_LIST_ITEM* at = list.list.first; at != nullptr; at = at->next) {
    auto* item = reinterpret_cast<DTB_SESSION_ENTRY*>(at);
    if (item->property.key[0] != instanceId->data[2] ||
        item->property.key[1] != instanceId->data[3])
      continue;
    *entry = item;
    status = SVC_OK;
    break;
  }
  SUP_IGNORE_STATUS(SvcUnlockList(&list.list));
  return status;
}

uint32_t LclFindSessionByObjectId(const SVC_GUID* sessionId, DTB_SESSION_ENTRY** entry) {
  if (sessionId == nullptr || entry == nullptr) return SVC_BAD_ARGUMENT;
  void* item = nullptr;
  if (SvcFindTaggedItemInList(&G().sessionList, sessionId, &item) != SVC_OK) return SVC_NOT_FOUND;
  *entry = static_cast<DTB_SESSION_ENTRY*>(item);
  return SVC_OK;
}

uint32_t PrvGetInstanceInfo(const SVC_GUID* instanceId, DTBINSTANCE* instance) {
  DTB_SESSION_ENTRY* entry = nullptr;
  uint32_t status = LclFindSessionByKey(instanceId, &entry);
  if (status != SVC_OK) return status;
  const uint32_t media = PrvInstanceMediaIndex(*instanceId);
  // The instance id names the slot of its medium within the session. An index out of range or a
  // slot without a valid medium means there is no such instance.
  if (media >= DTB_SESSION_MEDIA || !Valid(entry->property.media[media])) return SVC_NOT_FOUND;
  // While a session is open its instances count as unavailable; DtbClsCloseSession clears the
  // flag.
  if ((entry->mediaFlags[media] & DTB_MEDIA_FLAG_UNREADABLE) != 0 || entry->open != 0)
    return DTB_STATUS_INSTANCE_UNAVAILABLE;
  // A null instance asks for the status alone, which is how PrvCheckInstance uses it.
  if (instance == nullptr) return SVC_OK;
  instance->mediumWord = entry->mediaInfo[media];
  instance->mediumFlags = entry->mediaFlags[media];
  instance->sessionObjectId = entry->header.tag;
  instance->mediumObjectId = entry->property.media[media];
  instance->backupTime = entry->property.time;
  return SVC_OK;
}

// Asks whether the instance exists, not whether it can be read now: one on an unreadable medium or
// in an open session passes.
uint32_t PrvCheckInstance(const SVC_GUID* instanceId) {
  const uint32_t status = PrvGetInstanceInfo(instanceId, nullptr);
  return status == DTB_STATUS_INSTANCE_UNAVAILABLE ? SVC_OK : status;
}

// Refreshes the copies in the session list from the property bytes given; it writes nothing to the
// database.
uint32_t PrvUpdateMediaSessions(const SVC_GUID* mediaId, const uint8_t* mediaProperty) {
  if (mediaId == nullptr || mediaProperty == nullptr) return SVC_BAD_ARGUMENT;
  for (const SVC_GUID& id : SessionIds()) {
    DTB_SESSION_ENTRY* entry = nullptr;
    // The ids are a snapshot, so an entry may have gone since it was taken; it is then skipped.
    if (LclFindSessionByObjectId(&id, &entry) != SVC_OK) continue;
    for (uint32_t i = 0; i < DTB_SESSION_MEDIA; ++i) {
      if (!DtbSameObjectId(entry->property.media[i], *mediaId)) continue;
      entry->mediaFlags[i] = bytes::GetU32(mediaProperty + DTB_MEDIA_FLAGS_AT);
      entry->mediaInfo[i] = bytes::GetU32(mediaProperty + DTB_MEDIA_INFO_AT);
    }
  }
  return SVC_OK;
}

uint32_t PrvGetMediaLastPosition(const SVC_GUID* mediaId, uint64_t* position) {
  if (mediaId == nullptr || position == nullptr) return SVC_BAD_ARGUMENT;
  std::vector<DTB_SESSION_PROPERTY_DATA> holding;
  for (const SVC_GUID& id : SessionIds()) {
    DTB_SESSION_ENTRY* entry = nullptr;
    if (LclFindSessionByObjectId(&id, &entry) != SVC_OK) continue;
    const auto& media = entry->property.media;
    if (std::any_of(std::begin(media), std::end(media),
                    [&](const SVC_GUID& m) { return DtbSameObjectId(m, *mediaId); }))
      holding.push_back(entry->property);
  }
  // Newest session first. The first one with an entry on the medium decides the answer, and older
  // ones are not read even if they reach further. Sessions with equal times keep their list order.
  std::stable_sort(holding.begin(), holding.end(),
                   [](const auto& a, const auto& b) { return a.time > b.time; });
  std::vector<uint8_t> record(DTB_INSTANCE_RECORD_BYTES);
  for (const DTB_SESSION_PROPERTY_DATA& session : holding) {
    bool found = false;
    DCS_POSITION furthest{};
    // The chain runs from the newest record back; it is never longer than the records made.
    uint32_t next = session.lastRecord;
    // The step limit also ends a chain that loops: with a record count of 3, at most three records
    // are read wherever their previous links lead.
    for (uint32_t step = 0; next != DTB_NO_RECORD && step < session.recordCount; ++step) {
      const uint32_t status = DtbClsReadInstanceRecord(Engine(), next, record.data());
      if (status != SVC_OK) return status;
      DTB_INSTANCE_HEADER header{};
      PrvGetInstanceHeader(record.data(), &header);
      // A record with another key belongs to another session, so the chain is broken and no
      // position from it can be relied on.
      if (header.key[0] != session.key[0] || header.key[1] != session.key[1])
        return DTB_STATUS_INSTANCE_DAMAGED;
      // A session can span several media, so records written to another medium are passed over,
      // but their previous link is still followed.
      if (DtbSameObjectId(header.mediaId, *mediaId)) {
        for (uint32_t i = 0; i < DTB_INSTANCE_ENTRIES; ++i) {
          DTB_INSTANCE_ENTRY entry{};
          PrvGetInstanceEntry(record.data(), i, &entry);
          if (DtbSameObjectId(entry.objectId, SVC_GUID{})) continue;  // a free entry
          const DCS_POSITION at = PrvDcsPosition(entry.position);
          // The first entry is taken without comparing, because furthest holds no real position
          // until then.
          if (!found || EntDcsComparePosition(&at, &furthest) > 0) furthest = at;
          found = true;
        }
      }
      next = header.previous;
    }
    // The second word goes into the high half: second 2 and first 5 give 0x200000005.
    if (found) {
      *position = (uint64_t{furthest.second} << 32) | furthest.first;
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}

uint32_t PrvRemoveMediaSessions(const SVC_GUID* mediaId) {
  if (mediaId == nullptr) return SVC_BAD_ARGUMENT;
  for (const SVC_GUID& id : SessionIds()) {
    DTB_SESSION_ENTRY* entry = nullptr;
    if (LclFindSessionByObjectId(&id, &entry) != SVC_OK) continue;
    uint32_t cleared = 0;
    uint32_t remaining = 0;
    for (SVC_GUID& media : entry->property.media) {
      if (!Valid(media)) continue;
      // With media A and B, retiring A gives cleared 1 and remaining 1, and the session lives on
      // with B. Retiring B later leaves 0 remaining, and the session is marked for removal.
      if (DtbSameObjectId(media, *mediaId)) {
        media = SVC_GUID{};
        ++cleared;
      } else {
        ++remaining;
      }
    }
    if (cleared == 0) continue;
    uint32_t status = WriteSessionProperty(id, entry->property);
    if (status != SVC_OK) return status;
    if (remaining != 0) continue;
    _tagDTBOBJECT object{};
    status = DtbClsGetObject(Engine(), &id, 0, &object);
    if (status != SVC_OK) return status;
    // The mark is stored in the object, so it outlasts a restart. The records are not released
    // here, as that can take long; the scan does it later.
    object.otherInfo[kRemovalMark] = 1;
    status = DtbClsUpdateObject(Engine(), &id, kUpdateNoRename, &object);
    if (status != SVC_OK) return status;
    Msg(TRACE_DTBSES, "DtbSes: Session %s marked for removal", object.name);
    // Once out of the list the session's instances are no longer found, even though its records
    // still exist until the scan reaches them.
    SUP_IGNORE_STATUS(SvcRemoveTaggedItemFromList(&G().sessionList, &id));
  }
  return SVC_OK;
}

// ---- Open and close ----

uint32_t DtbClsOpenSession(SVC_HANDLE connection, const SVC_GUID* mediaId, uint32_t sessionTime,
                           SVC_HANDLE* session) {
  if (mediaId == nullptr || session == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status = SvcAllocateHandle(HANDLE_TYPE_DTB_SESSION, sizeof(DTB_SESSION_CONTEXT), kTag,
                                      &handle, &object);
  if (status != SVC_OK) return status;
  auto* context = static_cast<DTB_SESSION_CONTEXT*>(object);
  context->connection = connection;
  context->entryCount = DTB_NO_RECORD;
  SVC_GUID guid{};
  status = SvcNewGuidEx(DTB_SESSION_GUID_KIND, 0, &guid);
  char name[64];
  if (status == SVC_OK) Txtsnprintf(name, sizeof name, "%g", &guid);
  SVC_GUID sessionId{};
  if (status == SVC_OK)
    status = DtbClsAddSimpleObject(Engine(), &DtbWellKnownIds().sessions, DTB_SESSION_ADD_OPTIONS,
                                   DTB_SESSION_CLASS, 0, name, &sessionId);
  // Nothing but the handle exists yet if the GUID or the object could not be made.
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(ReleaseContextHandle(handle));
    return status;
  }
  status = OpenSteps(sessionId, *mediaId, guid, sessionTime, context);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_DTB_SESSION, handle);
  if (status != SVC_OK) {
    // A parent tree means that OpenSteps went through and only making the handle ready failed, so
    // the list entry exists too and both are undone here.
    if (context->parents != nullptr) {
      SUP_IGNORE_STATUS(SvcReleaseBtree(context->parents));
      SUP_IGNORE_STATUS(SvcRemoveTaggedItemFromList(&G().sessionList, &sessionId));
    }
    SUP_IGNORE_STATUS(DtbClsDeleteObject(Engine(), &sessionId, 0));
    SUP_IGNORE_STATUS(ReleaseContextHandle(handle));
    return status;
  }
  *session = handle;
  return SVC_OK;
}

uint32_t DtbClsCloseSession(SVC_HANDLE session) {
  void* object = nullptr;
  uint32_t status =
      DtbClsSetHandleNotReadyWithDispatch(HANDLE_TYPE_DTB_SESSION, session, 1, &object);
  if (status != SVC_OK) return status;
  auto* context = static_cast<DTB_SESSION_CONTEXT*>(object);
  // The first error is returned, but none of the steps is skipped for it: the tree is released,
  // the entry marked closed and the handle freed, so a session cannot stay half open.
  status = LclFlushInstanceRecord(context);
  const uint32_t counted = PrvReleaseParentTree(Engine(), context->parents);
  context->parents = nullptr;
  if (status == SVC_OK) status = counted;
  DTB_SESSION_ENTRY* entry = nullptr;
  // Must come before the handle is released, since the session id is read from the context behind
  // it.
  if (LclFindSessionByObjectId(&context->sessionId, &entry) == SVC_OK) entry->open = 0;
  SUP_IGNORE_STATUS(ReleaseContextHandle(session));
  return status;
}

uint32_t PrvGetSession(SVC_HANDLE connection, SVC_HANDLE session, DTB_SESSION_CONTEXT** context) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  void* object = nullptr;
  uint32_t status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_DTB_SESSION, session, &object);
  if (status != SVC_OK) return status;
  auto* pinned = static_cast<DTB_SESSION_CONTEXT*>(object);
  // Connection 0 skips the owner check, for calls from within the server. Otherwise a session of
  // another connection is refused, and the pin just taken is given back first. After success the
  // caller owes a PrvPutSession.
  if (connection != 0 && (pinned->connection != connection || !Valid(pinned->sessionId))) {
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_DTB_SESSION, session, &object));
    return DTB_STATUS_NO_RIGHTS;
  }
  *context = pinned;
  return SVC_OK;
}

uint32_t PrvPutSession(SVC_HANDLE session, DTB_SESSION_CONTEXT* context) {
  // A local copy is passed by address, so the caller's own pointer is not changed and must not be
  // used after this.
  void* object = context;
  return SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_DTB_SESSION, session, &object);
}

// ---- Removal scan, timer and thread ----

uint32_t LclScanSessionsForRemoval() {
  Msg(TRACE_DTBSES, "DtbSes: Scanning to remove sessions");
  PrvRelockableDatabaseGuard lock;
  // Without the lock the scan does nothing; the marks stay, so a later tick can try again.
  if (!lock.held()) return SVC_OK;
  std::vector<SVC_GUID> ids;
  std::vector<uint32_t> marks;
  SUP_IGNORE_STATUS(SessionObjects(&ids, &marks));
  // Starts true so that the first removal does not wait. With marks 1, 0, 1 the first session goes
  // at once, the second is skipped, and the pause comes before the third, not after it.
  bool waited = true;
  for (size_t i = 0; i < ids.size() && !Deiniting(); ++i) {
    if (marks[i] == 0) continue;
    if (!waited) {
      // The pause is spent without the database lock, so other requests can run between two
      // removals.
      lock.Unlock();
      SUP_IGNORE_STATUS(SvcDelay(kBetweenSessionsMs));
      if (lock.Relock() != SVC_OK) return SVC_OK;
    }
    Msg(TRACE_DTBSES, "DtbSes: Removing session %g", &ids[i]);
    // A session that cannot be removed does not hold up the ones after it.
    SUP_IGNORE_STATUS(LclRemoveSession(ids[i]));
    waited = false;
  }
  return SVC_OK;
}

uint32_t PrvSessionDeletionTick() {
  if (Deiniting() || g_manager.threadStarted == 0) return SVC_OK;
  uint32_t idle = 0;
  // Only the change from 0 to 1 signals the thread. A tick that finds a scan queued or running is
  // dropped and still returns SVC_OK.
  if (!g_manager.pending.compare_exchange_strong(idle, 1)) return SVC_OK;
  return SvcSignalServiceThread(&g_manager.thread);
}

// Read this before asking for a scan, then pass it to PrvWaitSessionScans to wait for one that
// ends later.
uint32_t PrvGetSessionScans() {
  return g_manager.scans.load();
}

uint32_t PrvReloadSessions() {
  SVC_TAGGED_LIST& list = G().sessionList;
  if (list.itemSize == 0) return SVC_OK;
  // An open session's entry is its working copy and stays; every closed one is read again.
  for (const SVC_GUID& id : SessionIds()) {
    DTB_SESSION_ENTRY* entry = nullptr;
    if (LclFindSessionByObjectId(&id, &entry) == SVC_OK && entry->open == 0)
      SUP_IGNORE_STATUS(SvcRemoveTaggedItemFromList(&list, &id));
  }
  std::vector<SVC_GUID> ids;
  std::vector<uint32_t> marks;
  uint32_t status = SessionObjects(&ids, &marks);
  for (size_t i = 0; i < ids.size(); ++i) {
    DTB_SESSION_ENTRY* entry = nullptr;
    // Entries still in the list were open and kept; adding them again would replace or double
    // their working copy. Marked sessions are left to the scan.
    if (marks[i] != 0 || LclFindSessionByObjectId(&ids[i], &entry) == SVC_OK) continue;
    const uint32_t added = LclAddSession(&ids[i], 0);
    // Keeps the first error while the remaining sessions are still loaded.
    if (status == SVC_OK) status = added;
  }
  return status;
}

uint32_t PrvWaitSessionScans(uint32_t count, uint32_t milliseconds) {
  uint32_t start = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&start));
  // Waits until more than count scans have finished: with count 3 it returns at the fourth. The
  // counter decides, not the event, so a leftover signal only causes one more check.
  while (g_manager.scans.load() <= count) {
    uint32_t now = 0;
    SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
    // Unsigned subtraction stays right when the millisecond clock wraps: start 0xFFFFFFF0 and now
    // 0x10 give 32.
    const uint32_t spent = now - start;
    if (spent >= milliseconds) return SVC_TIMEOUT;
    const uint32_t status = SvcWaitForEventTimeout(g_manager.scanDone, milliseconds - spent);
    // A timeout of the event is not returned here; the loop looks at the counter once more and
    // then gives SVC_TIMEOUT itself.
    if (status != SVC_OK && status != SVC_TIMEOUT) return status;
  }
  return SVC_OK;
}

uint32_t PrvInitDtbSessionManager(uint64_t) {
  uint32_t status = LclLoadSessions();
  if (status != SVC_OK) return status;
  g_manager.pending.store(0);
  // The event must exist before the thread, which signals it after each scan.
  status = SvcAllocateSignalEvent("Dtb: Session scan done", &g_manager.scanDone);
  if (status != SVC_OK) return status;
  status = SvcAllocateTimerEx(LclSessionDeletionTimer, "Dtb: Session deletion timer",
                              RemovalPeriodMs(), 1, 0, nullptr, &g_manager.timer);
  if (status == SVC_OK) {
    status = SvcAllocateServiceThread(LclSessionDeletionThread, "Dtb: Session deletion service",
                                      kThreadStack, 0, nullptr, &g_manager.thread);
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(SvcReleaseTimer(g_manager.timer));
      g_manager.timer = 0;
    }
  }
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseSignalEvent(g_manager.scanDone));
    g_manager.scanDone = 0;
    return status;
  }
  // Set only when the timer and the thread both exist. The timer is made first, and a tick that
  // comes before this line does nothing.
  g_manager.threadStarted = 1;
  // Without its index the media lookup walks: a failed build costs time, not answers.
  if (const PrvDatabaseGuard lock; lock.held()) SUP_IGNORE_STATUS(PrvBuildMediaIndex());
  return SVC_OK;
}

uint32_t PrvDeinitDtbSessionManager() {
  CloseOpenSessions();
  if (const PrvDatabaseGuard lock; lock.held()) PrvReleaseMediaIndex();
  // The timer goes before the thread, so that no new tick signals a thread that has been released,
  // and the event goes last because the thread uses it. Cleared handles let a second call pass
  // over what is already gone.
  if (g_manager.timer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(g_manager.timer));
  g_manager.timer = 0;
  if (g_manager.threadStarted != 0) SUP_IGNORE_STATUS(SvcReleaseServiceThread(&g_manager.thread));
  g_manager.threadStarted = 0;
  if (g_manager.scanDone != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(g_manager.scanDone));
  g_manager.scanDone = 0;
  return SVC_OK;
}

// ---- Requests ----

uint32_t PrvRpl_DTB_OPEN_SESSION(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  // The length is checked before any field is read; a short request is answered with the bare
  // header.
  if (length < OPEN_REQUEST_BYTES) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return SVC_BAD_ARGUMENT;
  }
  const uint32_t sessionTime = bytes::GetU32(packet + OPEN_TIME);
  SVC_GUID mediaId = DtbGetObjectId(packet + OPEN_MEDIA);
  // The id is brought into the catalog's byte order before it is compared or stored.
  DtbClsByteOrder_ObjId(&mediaId);
  SVC_HANDLE session = 0;
  uint32_t status = SVC_OK;
  {
    const PrvDatabaseGuard lock;
    if (!lock.held()) return lock.status();
    status = DtbClsOpenSession(connection, &mediaId, sessionTime, &session);
  }
  // The reply is written over the request in the same packet, and the handle's 8 bytes are set
  // only on success.
  if (status == SVC_OK) bytes::PutU64(packet + OPEN_REPLY_HANDLE, session);
  return status;
}

uint32_t PrvRpl_DTB_CLOSE_SESSION(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet) {
  if (length < CLOSE_REQUEST_BYTES) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return SVC_BAD_ARGUMENT;
  }
  const SVC_HANDLE session = bytes::GetU64(packet + CLOSE_HANDLE);
  const PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  uint32_t status = SVC_OK;
  if (PrvPinnedSession context = PrvPinSession(connection, session, &status); context.held()) {
    // The pin serves to check that the session belongs to this connection. It is given back before
    // the close, which takes the handle out of use and must not find it pinned by this very call.
    // If pinning fails, its status is the reply.
    SUP_IGNORE_STATUS(context.reset());
    status = DtbClsCloseSession(session);
  }
  return status;
}
