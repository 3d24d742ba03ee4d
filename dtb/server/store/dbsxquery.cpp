// The view's query: a work item that walks the whole object index and collects in the view's
// query list the ancestors of every object its filter shows, so that the tree can show the
// containers leading to them; its cancel and its progress.
//
// The worker holds the database lock in short steps only: a step ends after a few
// milliseconds, the lock is given up for a moment, and the walk takes it again and goes on after
// the last key it saw, found anew in the index, since the catalog may have changed meanwhile. Query
// state, counter and list are guarded by the database lock. The list is a hash set, so that
// neither the walk nor a read through the view scans it: a whole catalog's containers fit in
// it without making one object's step longer.
#include <chrono>
#include <cstring>
#include <new>
#include <unordered_set>

#include "dbsxfilter_int.h"
#include "dbsxidx_int.h"
#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxpin_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/fault.h"
#include "sup/index.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/work.h"

namespace {

constexpr char kWorkName[] = "Dtb: Parent list worker thread";
constexpr char kEventName[] = "Dtb: Query Ended";
constexpr uint32_t kCancelWaitMs = 100;
constexpr uint32_t kCancelReportWaits = 1800;  // three minutes of waits
constexpr auto kStepTime = std::chrono::milliseconds(3);
// The lock is not handed over in turn: without a pause between steps the worker takes it
// again before a woken waiter runs, and a request waits for the whole query.
constexpr uint32_t kStepPauseMs = 1;
constexpr uint32_t kKeySerial = 4;

void CallHook(uint32_t phase, uint32_t value) {
  PrvProbeAt(kDtbQueryStepPoint, phase, value, 0);
}

}  // namespace

struct DTB_QUERY_LIST {
  std::unordered_set<SVC_GUID, DtbIdHash, DtbIdEqual> ids;
};

namespace {

void ClearList(DTBVIEW& view) SUP_REQUIRES(PrvDatabaseLock()) {
  if (view.queryList != nullptr) view.queryList->ids.clear();
}

// 0 with `added` telling whether the id is new to the list; 14 when memory runs out.
uint32_t AddToList(DTBVIEW& view, const SVC_GUID& id, bool* added) SUP_REQUIRES(PrvDatabaseLock()) {
  try {
    *added = view.queryList->ids.insert(id).second;
    return SVC_OK;
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

uint32_t KeyBytes(const uint8_t* key) {
  const auto* name = reinterpret_cast<const char*>(key + DTB_OBJECT_KEY_NAME);
  return DTB_OBJECT_KEY_NAME + static_cast<uint32_t>(strnlen(name, DTB_OBJECT_NAME_BYTES)) + 1;
}

// Where the walk goes on: after `key` when it was seen, at it when it was built.
struct Position {
  uint8_t key[SVC_INDEX_MAX_KEY];
  bool placed;
  bool seen;
};

uint32_t Resume(SVC_HANDLE cursor, Position* at, uint8_t* key, uint32_t* value) {
  if (!at->placed) {
    at->placed = true;
    return SvcFindFirstIndexKey(cursor, key, value);
  }
  uint32_t status = SvcFindIndexSeek(cursor, at->key);
  if (status != SVC_OK) return status;
  status = SvcFindNextIndexKey(cursor, key, value);
  if (status == SVC_OK && at->seen && std::memcmp(key, at->key, KeyBytes(at->key)) == 0) {
    std::memset(key, 0, SVC_INDEX_MAX_KEY);
    status = SvcFindNextIndexKey(cursor, key, value);
  }
  return status;
}

// The first key below the next parent: the rest of this parent's objects are skipped.
void SkipSiblings(const uint8_t* key, Position* at) {
  std::memset(at->key, 0, sizeof at->key);
  bytes::PutU32(at->key, bytes::GetU32(key) + 1);
  bytes::PutU16(at->key + 8, DTB_KEY_CONTAINER);
  at->seen = false;
}

// Adds the ancestors of a shown object to the list up to the first one already there.
uint32_t AddAncestors(const _tagDTBRQU* request, const DTBOBJ_PRI& object)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID parent = object.parentObjectId;
  for (uint32_t depth = 0; EntCheckObjectId(&parent) == SVC_OK; ++depth) {
    if (depth == DTB_MAX_OBJECT_DEPTH) return SVC_DAMAGED;
    bool added = false;
    uint32_t status = AddToList(*request->pointer, parent, &added);
    if (status != SVC_OK) return status;
    if (!added) return SVC_OK;
    DTBOBJ_PRI primary{};
    uint32_t rights = 0;
    status = DtbClsReadPrimaryCheckRights(request, &parent, DTB_RIGHT_VISIBLE, &primary, &rights);
    if (status != SVC_OK) return status;
    parent = primary.parentObjectId;
  }
  return SVC_OK;
}

enum class Next { kGoOn, kSkipSiblings };

// One object of the walk: 66 once a cancel was asked for, a failure of its ancestors' walk.
uint32_t Visit(const _tagDTBRQU* request, const uint8_t* key, uint32_t record, Next* next)
    SUP_REQUIRES(PrvDatabaseLock()) {
  *next = Next::kGoOn;
  DTBVIEW& view = *request->pointer;
  SVC_GUID id{};
  SUP_IGNORE_STATUS(DtbClsSetRecordId(record, bytes::GetU32(key + kKeySerial), &id));
  DTBOBJ_PRI primary{};
  // A record that cannot be read is no object to show; the walk goes on.
  if (DtbClsReadPrimary(request, &id, &primary) != SVC_OK) return SVC_OK;
  const bool container = (primary.flags & DTB_OBJECT_FLAG_CONTAINER) != 0;
  if (container) ++view.queryContainers;
  if ((primary.flags & DTB_OBJECT_FLAG_LINK) != 0) return SVC_OK;
  if (view.queryState.load() == DTB_QUERY_CANCEL) return SVC_STOP_REQUESTED;
  _tagDTBOBJECT object{};
  if (DtbClsGetObject(request, &id, 0, &object) != SVC_OK || (object.flags & DTB_WIRE_VISIBLE) == 0)
    return SVC_OK;
  const uint32_t status = AddAncestors(request, primary);
  // The last parent number has no next one to skip to: its objects are walked one by one.
  if (status == SVC_OK && !container && bytes::GetU32(key) != DTB_NO_RECORD)
    *next = Next::kSkipSiblings;
  return status;
}

// One lock step of the walk: on from `at` until the step's time or its count of objects is
// up; SVC_NOT_FOUND once the index has no more.
uint32_t WalkStep(const _tagDTBRQU* request, SVC_HANDLE cursor, Position* at)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const auto stepEnd = std::chrono::steady_clock::now() + kStepTime;
  const uint64_t stepObjects = PrvProbeAt(kDtbQueryStepObjectsPoint, 0, 0, 0);
  uint32_t objects = 0;
  uint8_t key[SVC_INDEX_MAX_KEY] = {};
  uint32_t record = 0;
  uint32_t status = Resume(cursor, at, key, &record);
  while (status == SVC_OK) {
    Next next = Next::kGoOn;
    status = Visit(request, key, record, &next);
    if (status != SVC_OK) break;
    if (next == Next::kSkipSiblings) {
      SkipSiblings(key, at);
    } else {
      std::memcpy(at->key, key, sizeof at->key);
      at->seen = true;
    }
    ++objects;
    if (stepObjects != 0 ? objects >= stepObjects : std::chrono::steady_clock::now() >= stepEnd)
      break;
    std::memset(key, 0, sizeof key);
    status = next == Next::kSkipSiblings ? Resume(cursor, at, key, &record)
                                         : SvcFindNextIndexKey(cursor, key, &record);
  }
  return status;
}

// The query's end: a canceled query leaves the filter that replaced it, a failed one the
// view's default filter; either way its list is emptied.
void EndQuery(DTBVIEW& view, uint32_t status) SUP_REQUIRES(PrvDatabaseLock()) {
  if (status != SVC_OK) {
    ClearList(view);
    if (status != SVC_STOP_REQUESTED) EntSetDefaultFilter(view.kind, &view.filter);
  }
  view.queryState.store(DTB_QUERY_IDLE);
  SUP_IGNORE_STATUS(SvcSignalEvent(view.queryEvent));
}

uint32_t QueryWorker(SVC_HANDLE, uint32_t count, SVC_VARIANT* arguments) {
  if (count < 2) return SVC_BAD_ARGUMENT;
  PrvBoundRequest request(arguments[0].value.handle, arguments[1].value.handle);
  if (request.get() == nullptr) return request.status();
  DTBVIEW& view = *request.get()->pointer;
  uint32_t status = SVC_OK;
  {
    // The walk goes in lock steps on an index cursor of its own, the lock given up between them.
    PrvRelockableDatabaseGuard lock;
    SVC_HANDLE cursor = 0;
    status =
        lock.held() ? SvcAllocateIndexCursor(DtbGlobals().indexObject, &cursor) : lock.status();
    for (Position at{}; status == SVC_OK;) {
      status = WalkStep(request.get(), cursor, &at);
      if (status == SVC_NOT_FOUND) {
        status = SVC_OK;
        break;
      }
      if (status != SVC_OK) break;
      const uint32_t containers = view.queryContainers;
      lock.Unlock();
      CallHook(0, containers);
      SUP_IGNORE_STATUS(SvcDelay(kStepPauseMs));
      status = lock.Relock();
    }
    if (cursor != 0) SUP_IGNORE_STATUS(SvcReleaseIndexCursor(cursor));
    EndQuery(view, status);
    // Unpinned under the lock, so the view's release, which takes it, finds the pin gone.
    SUP_IGNORE_STATUS(request.reset());
  }
  CallHook(1, status);
  return status;
}

// Gives up the item of an ended worker, which no longer needs the lock.
void ForgetWorker(DTBVIEW& view) {
  if (view.queryWork != 0) SUP_IGNORE_STATUS(SvcWaitForWorkToComplete(&view.queryWork));
}

}  // namespace

uint32_t PrvCancelQuery(const _tagDTBRQU* request) {
  if (request == nullptr || request->pointer == nullptr) return SVC_BAD_ARGUMENT;
  DTBVIEW& view = *request->pointer;
  if (view.queryState.load() != DTB_QUERY_RUNNING) return SVC_OK;
  view.queryState.store(DTB_QUERY_CANCEL);
  CallHook(2, 0);
  for (uint32_t waits = 1; view.queryState.load() != DTB_QUERY_IDLE; ++waits) {
    // A worker the pool gave up before it ran never clears the state itself.
    if (SvcHasWorkCompleted(view.queryWork) == 1) {
      view.queryState.store(DTB_QUERY_IDLE);
      break;
    }
    PrvDatabaseUnlocked unlocked;
    SUP_IGNORE_STATUS(SvcWaitForEventTimeout(view.queryEvent, kCancelWaitMs));
    if (waits % kCancelReportWaits == 0)
      Msg(DTB_TRACE, "Dtb: Still waiting for the query of a view to end");
    const uint32_t status = unlocked.Relock();
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t PrvBuildQueryParentList(const _tagDTBRQU* request) {
  if (request == nullptr || request->pointer == nullptr) return SVC_BAD_ARGUMENT;
  DTBVIEW& view = *request->pointer;
  uint32_t status = PrvCancelQuery(request);
  if (status != SVC_OK) return status;
  ForgetWorker(view);
  ClearList(view);
  if (view.queryList == nullptr) {
    view.queryList = new (std::nothrow) DTB_QUERY_LIST;
    if (view.queryList == nullptr) return SVC_NO_MEMORY;
  }
  if (view.queryEvent == 0) {
    status = SvcAllocateSignalEvent(kEventName, &view.queryEvent);
    if (status != SVC_OK) return status;
  }
  view.queryContainers = 0;
  view.queryState.store(DTB_QUERY_RUNNING);
  SVC_VARIANT arguments[2]{};
  arguments[0].type = SVC_VT_HANDLE;
  arguments[0].value.handle = request->connection;
  arguments[1].type = SVC_VT_HANDLE;
  arguments[1].value.handle = request->view;
  status = SvcSubmitWork(QueryWorker, kWorkName, 0, 2, arguments, &view.queryWork);
  if (status != SVC_OK) view.queryState.store(DTB_QUERY_IDLE);
  return status;
}

uint32_t PrvGetQueryStatus(const _tagDTBRQU* request, uint32_t* running, uint32_t* count) {
  if (request == nullptr || request->pointer == nullptr || running == nullptr || count == nullptr)
    return SVC_BAD_ARGUMENT;
  const bool busy = request->pointer->queryState.load() == DTB_QUERY_RUNNING;
  *running = busy ? 1 : 0;
  *count = busy ? request->pointer->queryContainers : 0;
  return SVC_OK;
}

bool PrvIsInQueryList(const _tagDTBRQU* request, const SVC_GUID& objectId) {
  const DTBVIEW* view = request->pointer;
  return view != nullptr && view->queryList != nullptr && view->queryList->ids.count(objectId) != 0;
}

uint32_t PrvEndViewQuery(const _tagDTBRQU* request) {
  if (request == nullptr || request->pointer == nullptr) return SVC_BAD_ARGUMENT;
  DTBVIEW& view = *request->pointer;
  const uint32_t status = PrvCancelQuery(request);
  ForgetWorker(view);
  if (view.queryEvent != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(view.queryEvent));
  view.queryEvent = 0;
  delete view.queryList;
  view.queryList = nullptr;
  return status;
}
