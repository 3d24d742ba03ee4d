// Views, their cursors and the request records that bind an operation to its connection and
// view; the engine's own view; the VIEW request; and the database lock, the one lock that
// serialises all work on catalog data.
//
// Lock order (see dbsx_int.h): a task's lock, then the database lock, then the login table's
// lock. A release that finds its view still pinned gives the database lock up while it waits,
// since the pin holders need the lock to finish.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "dbsx_int.h"
#include "dbsxidx_int.h"
#include "dbsxpin_int.h"
#include "dbsxrec_int.h"
#include "dbsxupcall_int.h"
#include "sup/bytes.h"
#include "sup/fault.h"
#include "sup/handle.h"
#include "sup/index.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

constexpr char kLockName[] = "Dtb: Catalog Lock";
constexpr char kLoginLockName[] = "Dtb: Login Table Lock";
constexpr char kHandoverName[] = "Dtb: Catalog Lock Hand-over";
constexpr char kFailureLockName[] = "Dtb: Login Failure Lock";
constexpr char kDigestSlotsName[] = "Dtb: Password Digest Slots";
constexpr char kViewTag[] = "Dtb: View";
constexpr char kCursorTag[] = "Dtb: Cursor";
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

enum : uint32_t {
  SELECTION_ITEM_BYTES = DTB_SELECTION_ITEM_BYTES,
  PARENT_ITEM_BYTES = DTB_PARENT_ITEM_BYTES,
  // VIEW request, offsets from the packet's start.
  VIEW_OPERATION = 20,
  VIEW_HANDLE = 24,
  VIEW_KIND = 32,
  VIEW_REQUEST_BYTES = 36,
  VIEW_REPLY_HANDLE = 20,
  VIEW_REPLY_BYTES = 28,
  VIEW_ALLOCATE = 0,
  VIEW_RELEASE = 1,
};

DTB_GLOBALS& G() {
  return DtbGlobals();
}

void ReleaseLists(DTBVIEW* view) {
  PrvReleaseVirtualRecords(view);
  SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(&view->virtualRecords));
  PrvReleaseIndexedList(&view->selections, &view->selectionIndex);
  PrvReleaseIndexedList(&view->selectedParents, &view->parentIndex);
  SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(&view->selections));
  SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(&view->selectedParents));
  SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(&view->streamForks));
}

uint32_t InitLists(DTBVIEW* view) {
  uint32_t status = SvcInitializeTaggedList(0, DTB_VIRTUAL_ITEM_BYTES, &view->virtualRecords);
  if (status == SVC_OK)
    status = SvcInitializeTaggedList(0, SELECTION_ITEM_BYTES, &view->selections);
  if (status == SVC_OK) {
    status = SvcInitializeTaggedList(0, PARENT_ITEM_BYTES, &view->selectedParents);
  }
  if (status == SVC_OK)
    status = SvcInitializeTaggedList(0, sizeof(SVC_TAGGED_ITEM), &view->streamForks);
  return status;
}

// A view or cursor still held at the stop. A client's cursor can outlive the catalog's stop
// when its connection is the node's own: those keep their logins, and what they made, until
// the node ends.
uint32_t ReleaseLeftover(uint32_t type, SVC_HANDLE handle) {
  const bool view = type == HANDLE_TYPE_VIEW;
  SVC_HANDLE_INFO info{};
  if (SvcGetHandleInfo(type, handle, &info) == SVC_OK) {
    Msg(DTB_TRACE_LEAK, "Dtb: %s %s not released", view ? "View" : "Cursor", info.description);
  }
  PrvDatabaseGuard lock;
  if (!lock.held()) return SVC_OK;
  SUP_IGNORE_STATUS(view ? DtbClsReleaseView(handle) : DtbClsReleaseCursor(handle));
  return SVC_OK;
}

}  // namespace

// ---- The database lock ----

uint32_t PrvInitDatabaseLocks(uint64_t) {
  DTB_GLOBALS& g = G();
  uint32_t status = SvcAllocateResourceLockEx(kLockName, &g.databaseLock, &g.pDatabaseLock);
  if (status == SVC_OK) {
    status = SvcAllocateResourceLockEx(kLoginLockName, &g.loginLock, &g.pLoginLock);
  }
  if (status == SVC_OK) status = SvcAllocateSignalEvent(kHandoverName, &g.handoverEvent);
  if (status == SVC_OK) {
    status = SvcAllocateResourceLockEx(kFailureLockName, &g.failureLock, &g.pFailureLock);
  }
  if (status == SVC_OK) status = SvcAllocateSignalEvent(kDigestSlotsName, &g.digestSlots);
  // Password digests take a core each; half the cores, and at least two, are theirs at most.
  const uint32_t slots = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (uint32_t slot = 0; status == SVC_OK && slot < slots; ++slot) {
    status = SvcSignalEvent(g.digestSlots);
  }
  std::memset(g.loginFailures, 0, sizeof(g.loginFailures));
  if (status != SVC_OK) SUP_IGNORE_STATUS(PrvDeinitDatabaseLocks());
  return status;
}

uint32_t PrvDeinitDatabaseLocks() {
  DTB_GLOBALS& g = G();
  if (g.loginLock != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(g.loginLock, &g.pLoginLock));
  if (g.databaseLock != 0) {
    SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(g.databaseLock, &g.pDatabaseLock));
  }
  if (g.handoverEvent != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(g.handoverEvent));
  if (g.failureLock != 0) {
    SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(g.failureLock, &g.pFailureLock));
  }
  if (g.digestSlots != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(g.digestSlots));
  g.digestSlots = 0;
  g.failureLock = 0;
  g.pFailureLock = nullptr;
  g.handoverEvent = 0;
  g.loginLock = 0;
  g.databaseLock = 0;
  g.pLoginLock = nullptr;
  g.pDatabaseLock = nullptr;
  return SVC_OK;
}

namespace {
// The kernel's locks do not record their holder, so the module keeps its own record of the
// one lock whose holder matters to the hierarchy. The lock is not recursive.
// Initial-exec like every thread-local of a module (sup_module_static_tls).
[[gnu::tls_model("initial-exec")]] thread_local bool t_holdsDatabase = false;
}  // namespace

// The lock is handed across calls: the guard that took it gives it back. A grant wakes a
// holder that gave the lock up for this waiter.
uint32_t PrvDatabaseLockCalls::Lock() SUP_NO_THREAD_SAFETY_ANALYSIS {
  DTB_GLOBALS& g = G();
  g.databaseWaiters.fetch_add(1);
  const uint32_t status = SvcLockResourceEx(g.databaseLock, g.pDatabaseLock);
  g.databaseWaiters.fetch_sub(1);
  if (status != SVC_OK) return status;
  t_holdsDatabase = true;
  g.databaseGrants.fetch_add(1);
  if (g.handoverWaiters.load() != 0) SUP_IGNORE_STATUS(SvcSignalEvent(g.handoverEvent));
  return status;
}

uint32_t PrvDatabaseLockCalls::Unlock() SUP_NO_THREAD_SAFETY_ANALYSIS {
  t_holdsDatabase = false;
  return SvcUnlockResourceEx(G().databaseLock, G().pDatabaseLock);
}

bool PrvHoldsDatabaseLock() {
  return t_holdsDatabase;
}

SVC_SEMAPHORE* PrvDatabaseLock() {
  return G().pDatabaseLock;
}

bool PrvDatabaseWanted() {
  return G().databaseWaiters.load() != 0;
}

// The event may hold a signal meant for another holder that yielded, so the grant count
// decides; a waiter that never gets in (it gave up, or is stuck) costs one bounded wait.
uint32_t PrvYieldDatabase() {
  DTB_GLOBALS& g = G();
  if (!PrvDatabaseWanted()) {
    SUP_IGNORE_STATUS(PrvDatabaseLockCalls::Unlock());
    return PrvDatabaseLockCalls::Lock();
  }
  const uint64_t grants = g.databaseGrants.load();
  g.handoverWaiters.fetch_add(1);
  SUP_IGNORE_STATUS(PrvDatabaseLockCalls::Unlock());
  uint32_t begun = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&begun));
  const auto bound =
      static_cast<uint32_t>(PrvProbeAt(kDtbHandoverWaitPoint, 0, 0, DTB_HANDOVER_WAIT_MS));
  for (uint32_t waited = 0; g.databaseGrants.load() == grants && waited < bound;) {
    if (SvcWaitForEventTimeout(g.handoverEvent, bound - waited) != SVC_OK) break;
    uint32_t now = begun;
    SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
    waited = now - begun;
  }
  g.handoverWaiters.fetch_sub(1);
  return PrvDatabaseLockCalls::Lock();
}

// ---- Cursors ----

uint32_t DtbClsAllocateCursor(SVC_HANDLE connection, SVC_HANDLE* cursor) {
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_DTBCUR, sizeof(DTBCUR), kCursorTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<DTBCUR*>(object);
  record->self = handle;
  record->connection = connection;
  status = SvcAllocateIndexCursor(G().indexObject, &record->indexCursor);
  if (status == SVC_OK) status = SvcAllocateIndexCursor(G().indexProperty, &record->propertyCursor);
  if (status == SVC_OK && connection != 0) {
    status = SvcSetOwner(HANDLE_TYPE_DTBCUR, handle, HANDLE_TYPE_CONNECTION, connection);
  }
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_DTBCUR, handle);
  if (status != SVC_OK) {
    if (record->indexCursor != 0) SUP_IGNORE_STATUS(SvcReleaseIndexCursor(record->indexCursor));
    if (record->propertyCursor != 0)
      SUP_IGNORE_STATUS(SvcReleaseIndexCursor(record->propertyCursor));
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_DTBCUR, handle));
    return status;
  }
  *cursor = handle;
  return SVC_OK;
}

// Called with the database lock held.
uint32_t DtbClsReleaseCursor(SVC_HANDLE cursor) {
  void* object = nullptr;
  uint32_t status = DtbClsSetHandleNotReadyWithDispatch(HANDLE_TYPE_DTBCUR, cursor, 1, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<DTBCUR*>(object);
  if (record->indexCursor != 0) SUP_IGNORE_STATUS(SvcReleaseIndexCursor(record->indexCursor));
  if (record->propertyCursor != 0) SUP_IGNORE_STATUS(SvcReleaseIndexCursor(record->propertyCursor));
  return SvcReleaseHandle(HANDLE_TYPE_DTBCUR, cursor);
}

// ---- Views ----

uint32_t DtbClsAllocateView(SVC_HANDLE connection, uint32_t kind, SVC_HANDLE* view) {
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_VIEW, sizeof(DTBVIEW), kViewTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<DTBVIEW*>(object);
  record->self = handle;
  record->connection = connection;
  record->kind = kind;
  record->virtualRecordCounter = DTB_VIRTUAL_RECORD_FIRST;
  EntSetDefaultFilter(kind, &record->filter);
  status = DtbClsAllocateCursor(connection, &record->cursor);
  if (status == SVC_OK) status = InitLists(record);
  if (status == SVC_OK && connection != 0) {
    status = SvcSetOwner(HANDLE_TYPE_VIEW, handle, HANDLE_TYPE_CONNECTION, connection);
  }
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_VIEW, handle);
  if (status != SVC_OK) {
    ReleaseLists(record);
    if (record->cursor != 0) SUP_IGNORE_STATUS(DtbClsReleaseCursor(record->cursor));
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_VIEW, handle));
    return status;
  }
  *view = handle;
  return SVC_OK;
}

// Called with the database lock held.
uint32_t DtbClsReleaseView(SVC_HANDLE view) {
  const DTB_STORE_CALLS* store = PrvGetStoreCalls();
  {
    PrvBoundRequest request(0, view);
    if (request.get() == nullptr) return request.status();
    if (store != nullptr) SUP_IGNORE_STATUS(store->endViewQuery(request.get()));
  }
  void* object = nullptr;
  uint32_t status = DtbClsSetHandleNotReadyWithDispatch(HANDLE_TYPE_VIEW, view, 1, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<DTBVIEW*>(object);
  if (record->cursor != 0) SUP_IGNORE_STATUS(DtbClsReleaseCursor(record->cursor));
  ReleaseLists(record);
  if (store != nullptr) store->closeViewHives(record);
  return SvcReleaseHandle(HANDLE_TYPE_VIEW, view);
}

// ---- Pinned views ----

// The engine (connection 0) may pin any view, and view 0 is its own. A connection pins only
// the views it owns.
uint32_t DtbClsGetView(SVC_HANDLE connection, SVC_HANDLE view, DTBVIEW** pointer) {
  if (pointer == nullptr) return SVC_BAD_ARGUMENT;
  if (view == 0) {
    if (connection != 0) return DTB_STATUS_NO_RIGHTS;
    view = G().globalDtbView;
  }
  void* object = nullptr;
  uint32_t status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_VIEW, view, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<DTBVIEW*>(object);
  if (connection != 0 && !PrvMayUseHandlesOf(connection, record->connection)) {
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_VIEW, view, &object));
    return DTB_STATUS_NO_RIGHTS;
  }
  *pointer = record;
  return SVC_OK;
}

uint32_t DtbClsPutView(SVC_HANDLE connection, SVC_HANDLE view, DTBVIEW* pointer) {
  if (pointer == nullptr) return SVC_BAD_ARGUMENT;
  if (view == 0) {
    if (connection != 0) return DTB_STATUS_NO_RIGHTS;
    view = G().globalDtbView;
  }
  void* object = pointer;
  return SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_VIEW, view, &object);
}

uint32_t DtbClsGetGlobalView(DTBVIEW** pointer) {
  return DtbClsGetView(0, 0, pointer);
}

uint32_t DtbClsPutGlobalView(DTBVIEW* pointer) {
  return DtbClsPutView(0, 0, pointer);
}

// ---- Request records ----

uint32_t DtbClsGetRequest(SVC_HANDLE connection, SVC_HANDLE view, _tagDTBRQU* request) {
  if (request == nullptr) return SVC_BAD_ARGUMENT;
  DTBVIEW* record = nullptr;
  uint32_t status = DtbClsGetView(connection, view, &record);
  if (status != SVC_OK) return status;
  *request = _tagDTBRQU{connection, record->self, record};
  return SVC_OK;
}

uint32_t DtbClsPutRequest(_tagDTBRQU* request) {
  if (request == nullptr || request->pointer == nullptr) return SVC_BAD_ARGUMENT;
  void* object = request->pointer;
  uint32_t status = SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_VIEW, request->view, &object);
  request->pointer = nullptr;
  return status;
}

// ---- The engine's own view ----

uint32_t PrvInitViews(uint64_t) {
  DTB_GLOBALS& g = G();
  PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  const uint32_t status =
      DtbClsAllocateContext(nullptr, &g.globalEntContext, &g.globalEntView, &g.globalRequest);
  if (status == SVC_OK) g.globalDtbView = g.globalRequest.view;
  return status;
}

// The engine's context goes even when the lock cannot be had: nothing else runs at the stop.
uint32_t PrvDeinitViews() {
  DTB_GLOBALS& g = G();
  {
    PrvDatabaseGuard lock;
    SUP_IGNORE_STATUS(DtbClsReleaseContext(g.globalEntContext, g.globalEntView, &g.globalRequest));
    g.globalEntContext = 0;
    g.globalEntView = 0;
    g.globalRequest = _tagDTBRQU{};
    g.globalDtbView = 0;
  }
  SUP_IGNORE_STATUS(SvcEnumHandles(HANDLE_TYPE_VIEW, ReleaseLeftover));
  // After the views, which release their own cursors.
  SUP_IGNORE_STATUS(SvcEnumHandles(HANDLE_TYPE_DTBCUR, ReleaseLeftover));
  return SVC_OK;
}

// ---- Request 2, VIEW ----

uint32_t PrvRpl_DTB_VIEW(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < VIEW_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  uint32_t operation = bytes::GetU32(packet + VIEW_OPERATION);
  SVC_HANDLE handle = bytes::GetU64(packet + VIEW_HANDLE);
  uint32_t kind = bytes::GetU32(packet + VIEW_KIND);
  SVC_HANDLE allocated = 0;
  uint32_t status = SVC_NOT_HANDLED;
  if (operation == VIEW_ALLOCATE) {
    PrvDatabaseGuard lock;
    status = lock.held() ? DtbClsAllocateView(connection, kind, &allocated) : lock.status();
  } else if (operation == VIEW_RELEASE) {
    // Binding checks the owner: view 0 and another connection's view are refused untouched.
    {
      const PrvBoundRequest request(connection, handle);
      status = request.status();
    }
    if (status == SVC_OK) {
      PrvDatabaseGuard lock;
      status = lock.held() ? DtbClsReleaseView(handle) : lock.status();
    }
  }
  bytes::PutU64(packet + VIEW_REPLY_HANDLE, status == SVC_OK ? allocated : 0);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, VIEW_REPLY_BYTES));
  return status;
}
