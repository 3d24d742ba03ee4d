// Allocation of drives and loaders, the connection references that tie an allocation to its
// holders' connections, and the release with the last reference.
//
// Everything the kernel or the catalog may make wait (catalog requests, device commands, timer
// and connection releases, clean-up registration, which takes a connection's state lock) runs
// with the device lock given up: an allocation claims the drive under the lock, makes its
// resources without it and commits under it again; a release marks the drive releasing,
// takes what it must undo out of the record and undoes it without the lock.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "dcs/driver.h"
#include "dcs/loader.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcs/status.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxrec_int.h"
#include "dcsxstrm_int.h"
#include "dtb/records.h"
#include "dtb/status.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/fault.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/ticket.h"
#include "sup/timer.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "sup/work.h"

namespace {

constexpr char kThroughputTimerName[] = "Dcs: Device throughput update timer";
constexpr uint32_t kThroughputPeriodMs = 10000;
constexpr uint32_t kLoaderWaits = 15;
constexpr uint32_t kLoaderWaitMs = 1000;
constexpr uint32_t kReportEveryMs = 180000;
constexpr uint32_t kInitStatesNotReady[] = {0, 1, 3};

uint32_t Fault(uint32_t step) {
  return PrvFaultAt(kDcsAllocateFault, step);
}

bool NoTicket(const _tagDTBTKT* ticket) {
  return ticket == nullptr || (ticket->issuer == 0 && ticket->connection == 0 &&
                               ticket->check1 == 0 && ticket->check2 == 0);
}

// Connection 0 is the device controller's own tasks, which hold drives in-process.
bool IsLocal(SVC_HANDLE connection) {
  if (connection == 0) return true;
  uint32_t flags = 0;
  return SvcGetConnectionFlags(connection, &flags) == SVC_OK && (flags & SVC_CONNECTION_LOCAL) != 0;
}

bool IsRealConnection(SVC_HANDLE connection) {
  return connection != 0 && connection != DCS_NO_CONNECTION;
}

_tagDCSDEV* AsDevice(_tagDCSCOMMON* record) {
  return reinterpret_cast<_tagDCSDEV*>(record);
}

_tagDCSLDR* AsLoader(_tagDCSCOMMON* record) {
  return reinterpret_cast<_tagDCSLDR*>(record);
}

// ---- Connection references ----

uint32_t LclAllocateCleanup(SVC_HANDLE connection, uint32_t event, SVC_VARIANT* context);
uint32_t LclConnectCleanup(SVC_HANDLE connection, uint32_t event, SVC_VARIANT* context);

SVC_VARIANT CleanupContext(const _tagDCSCOMMON* record) {
  SVC_VARIANT context{};
  context.type = SVC_VT_HANDLE;
  context.value.handle = record->instanceHandle;
  return context;
}

SVC_CONNECTION_HANDLER CleanupOf(uint32_t kind) {
  return kind == DCS_REF_ALLOCATION ? LclAllocateCleanup : LclConnectCleanup;
}

// A reference made ready outside the device lock: the entry and its clean-up.
uint32_t PrepareReference(_tagDCSCOMMON* record, uint32_t kind, SVC_HANDLE connection,
                          DCS_CONNECTION_REF** made) {
  *made = nullptr;
  auto* reference = new (std::nothrow) DCS_CONNECTION_REF{};
  if (reference == nullptr) return SVC_NO_MEMORY;
  reference->kind = kind;
  reference->connection = connection;
  if (IsRealConnection(connection)) {
    SVC_VARIANT context = CleanupContext(record);
    uint32_t status = SvcSetConnectionEventHandler(connection, 0, CleanupOf(kind), &context);
    if (status != SVC_OK) {
      delete reference;
      return status;
    }
    reference->cleanupSet = 1;
  }
  *made = reference;
  return SVC_OK;
}

// Clears exactly this reference's clean-up and frees it; outside the device lock.
void DiscardReference(_tagDCSCOMMON* record, DCS_CONNECTION_REF* reference) {
  if (reference == nullptr) return;
  if (reference->cleanupSet != 0) {
    SVC_VARIANT context = CleanupContext(record);
    SUP_IGNORE_STATUS(SvcClearConnectionEventHandlerByContext(
        reference->connection, CleanupOf(reference->kind), &context));
  }
  delete reference;
  SUP_IGNORE_STATUS(SvcSignalEvent(record->referenceEvent));
}

// Device lock held.
void InsertReference(_tagDCSCOMMON* record, DCS_CONNECTION_REF* reference)
    SUP_REQUIRES(record->deviceLockPin) {
  reference->next = record->references;
  record->references = reference;
}

// Device lock held: unlinks a live reference of the connection, one of the given kind when it
// has one; 36 when it has none. The kind matters: discarding a reference clears its own
// clean-up, and a release that took another kind's reference would clear a clean-up still to
// run for that connection, leaving its other reference (and the drive held) behind.
uint32_t UnlinkReference(_tagDCSCOMMON* record, SVC_HANDLE connection, uint32_t kind,
                         DCS_CONNECTION_REF** removed) SUP_REQUIRES(record->deviceLockPin) {
  *removed = nullptr;
  for (bool anyKind : {false, true}) {
    for (DCS_CONNECTION_REF** at = &record->references; *at != nullptr; at = &(*at)->next) {
      DCS_CONNECTION_REF* reference = *at;
      if (reference->connection != connection || reference->kind == DCS_REF_REMOVING) continue;
      if (!anyKind && reference->kind != kind) continue;
      *at = reference->next;
      reference->next = nullptr;
      *removed = reference;
      return SVC_OK;
    }
  }
  return SVC_BAD_ARGUMENT;
}

uint32_t CountReferences(const _tagDCSCOMMON* record) SUP_REQUIRES(record->deviceLockPin) {
  uint32_t count = 0;
  for (const DCS_CONNECTION_REF* at = record->references; at != nullptr; at = at->next) ++count;
  return count;
}

bool HoldsKind(const _tagDCSCOMMON* record, SVC_HANDLE connection, bool anyHolderKind)
    SUP_REQUIRES(record->deviceLockPin) {
  for (const DCS_CONNECTION_REF* at = record->references; at != nullptr; at = at->next) {
    if (at->connection != connection) continue;
    if (at->kind == DCS_REF_ALLOCATION) return true;
    if (anyHolderKind && at->kind == DCS_REF_CONNECTION) return true;
  }
  return false;
}

// ---- Waits with the device lock given up ----

// Waits for a reference to go (or for the bound), the lock given up around the wait.
uint32_t WaitForReferenceChange(_tagDCSCOMMON* record, uint32_t milliseconds)
    SUP_REQUIRES(record->deviceLockPin) {
  DcsDeviceUnlocked wait(record);
  return SvcWaitForEventTimeout(record->referenceEvent, milliseconds);
}

bool HasInternalReference(const _tagDCSCOMMON* record) SUP_REQUIRES(record->deviceLockPin) {
  for (const DCS_CONNECTION_REF* at = record->references; at != nullptr; at = at->next) {
    if (at->connection == 0) return true;
  }
  return false;
}

// ---- The drive's loader ----

// Counted through the loader's own entries, which refuse a held loader without the holder's
// key and a loader whose instance is stopping.
uint32_t CountOnLoader(_tagDCSDEV* device, uint32_t reservationKey) {
  return DcsClsAddLoaderAllocByHandle(device->loader, reservationKey);
}

// A loader allocation waiting for its drives to go is woken by the removal.
void UncountOnLoader(_tagDCSDEV* device) {
  SUP_IGNORE_STATUS(DcsClsRemoveLoaderAllocByHandle(device->loader));
}

uint32_t CheckLoaderReady(_tagDCSDEV* device) {
  DcsPinnedLoader pinned(device->loader);
  _tagDCSLDR* loader = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  for (uint32_t state : kInitStatesNotReady) {
    if (loader->initState == state) status = DCS_STATUS_LOADER_NOT_READY;
  }
  return status;
}

// ---- Allocation's resources ----

// What an allocation made, undone in reverse when it fails and by the release.
struct Resources {
  SVC_HANDLE context = 0;
  SVC_HANDLE view = 0;
  uint32_t rights = DCS_RIGHTS_WITHOUT_TICKET;
  bool accessStarted = false;
  bool reserved = false;
  bool countedOnLoader = false;
  SVC_HANDLE timer = 0;
  DCS_CONNECTION_REF* reference = nullptr;
};

// The sample and its signal run on the work pool with the drive pinned; the tick does nothing
// while no pump runs.
uint32_t ThroughputWork(SVC_HANDLE, uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1 || arguments[0].type != SVC_VT_HANDLE) return SVC_BAD_ARGUMENT;
  _tagDCSDEV* device = nullptr;
  const uint32_t status = Rel_DcsClsGetDEV(arguments[0].value.handle, &device);
  if (status != SVC_OK) return status;
  PrvStreamThroughputTick(device);
  return Rel_DcsClsPutDEV(&device);
}

// The timer thread only hands the tick to the work pool, so an expiry never waits on a drive.
uint32_t ThroughputTimer(uint32_t, SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_HANDLE) return SVC_OK;
  SVC_HANDLE item = 0;
  if (SvcSubmitWork(ThroughputWork, "Dcs: Throughput", arguments[0].value.handle, 1, arguments,
                    &item) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcDetachWork(item));
  }
  return SVC_OK;
}

uint32_t LogIn(_tagDCSCOMMON* record, SVC_HANDLE connection, const _tagDTBTKT* ticket,
               Resources* made) {
  if (NoTicket(ticket)) {
    if (!IsLocal(connection)) return DTB_STATUS_NO_RIGHTS;
    made->rights = DCS_RIGHTS_WITHOUT_TICKET;
    return SVC_OK;
  }
  const DCS_CATALOG_CALLS& catalog = PrvDcsCatalog();
  uint32_t status = catalog.allocateContext(&made->context);
  if (status != SVC_OK) return status;
  status = catalog.authenticate(made->context, ticket);
  if (status != SVC_OK) return status;
  // The catalog accepted the ticket: the connection acts for its login from here on,
  // whatever the rest of the allocation gives.
  if (IsRealConnection(connection)) {
    SUP_IGNORE_STATUS(SvcSetConnectionTicketLogin(connection, ticket));
  }
  status = catalog.allocateView(made->context, &made->view);
  if (status != SVC_OK) return status;
  DTBOBJECT object{};
  const SVC_GUID objectId = PrvDcsObjectId(record);
  status = catalog.getObject(made->view, &objectId, 0, &object);
  if (status != SVC_OK) return status;
  made->rights = object.rights;
  return SVC_OK;
}

void LogOut(Resources* made) {
  const DCS_CATALOG_CALLS& catalog = PrvDcsCatalog();
  if (made->view != 0) SUP_IGNORE_STATUS(catalog.releaseView(made->view));
  made->view = 0;
  if (made->context != 0) SUP_IGNORE_STATUS(catalog.logOutAndRelease(made->context));
  made->context = 0;
}

// Undoes in reverse order; outside the device lock.
void Undo(_tagDCSDEV* device, Resources* made) {
  DiscardReference(&device->common, made->reference);
  made->reference = nullptr;
  if (made->timer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(made->timer));
  made->timer = 0;
  if (made->countedOnLoader) UncountOnLoader(device);
  made->countedOnLoader = false;
  if (made->reserved) SUP_IGNORE_STATUS(PrvDcsDeviceCommand(device, DCS_CMD_RELEASE_UNIT));
  made->reserved = false;
  if (made->accessStarted) SUP_IGNORE_STATUS(PrvDcsDeviceCommand(device, DCS_CMD_STOP_ACCESS));
  made->accessStarted = false;
  LogOut(made);
}

uint32_t MakeResources(_tagDCSDEV* device, SVC_HANDLE connection, const _tagDTBTKT* ticket,
                       uint32_t reservationKey, SVC_HANDLE task, Resources* made) {
  uint32_t status = LogIn(&device->common, connection, ticket, made);
  if (status != SVC_OK) return status;
  if (device->accessStarted == 0) {
    status = PrvDcsDeviceCommand(device, DCS_CMD_START_ACCESS);
    if (status != SVC_OK) return status;
    made->accessStarted = true;
  }
  status = PrvDcsDeviceCommand(device, DCS_CMD_RESERVE_UNIT);
  if (status != SVC_OK) return status;
  made->reserved = true;
  if (device->boundToLoader != 0) {
    status = CountOnLoader(device, reservationKey);
    if (status != SVC_OK) return status;
    made->countedOnLoader = true;
  }
  status = Fault(DCS_FAULT_TIMER);
  if (status == SVC_OK) {
    SVC_VARIANT user{};
    user.type = SVC_VT_HANDLE;
    user.value.handle = device->common.instanceHandle;
    status = SvcAllocateTimer(ThroughputTimer, kThroughputTimerName, kThroughputPeriodMs,
                              device->common.instanceHandle, &user, &made->timer);
  }
  if (status != SVC_OK) return status;
  if (made->view != 0 && task != 0) {
    status = PrvDcsCatalog().getTaskObject(made->view, task, &device->taskObject);
    if (status != SVC_OK) return status;
  }
  status = PrepareReference(&device->common, DCS_REF_ALLOCATION, connection, &made->reference);
  if (status != SVC_OK) return status;
  if (device->boundToLoader != 0 && reservationKey == 0) status = CheckLoaderReady(device);
  return status;
}

bool IsStopping(const _tagDCSCOMMON* record) {
  SVC_INSTANCE_FACTS facts{};
  return SvcGetInstanceFacts(record->instance, &facts) != SVC_OK ||
         (facts.state & INSTANCE_LOAD_STATE_MASK) == INSTANCE_STOPPING;
}

// Device lock held: the allocation takes over what was made.
void Commit(_tagDCSDEV* device, SVC_HANDLE connection, SVC_HANDLE task, Resources* made)
    SUP_REQUIRES(device->common.deviceLockPin) {
  device->actionDepth = 0;
  device->catalogContext = made->context;
  device->catalogView = made->view;
  device->allocationRights = made->rights;
  if (made->accessStarted) device->accessStarted = 1;
  device->throughputTimer = made->timer;
  device->allocated = 1;
  device->ownerConnection = connection;
  device->movedByConnection = DCS_NO_CONNECTION;
  device->common.taskHandle = task;
  InsertReference(&device->common, made->reference);
  device->inventoryChanged = 0;
  device->endOfWriteValue = 0;
  device->mediaChanged = 1;
  *made = Resources{};
}

uint32_t PinOwn(_tagDCSDEV* device) {
  uint32_t status = Fault(DCS_FAULT_OWN_PIN);
  if (status != SVC_OK) return status;
  void* object = nullptr;
  status =
      SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, device->common.instanceHandle, &object);
  if (status == SVC_OK) device->ownPin = static_cast<_tagSYSINS*>(object);
  return status;
}

void UnpinOwn(_tagDCSDEV* device) {
  if (device->ownPin == nullptr) return;
  void* object = device->ownPin;
  device->ownPin = nullptr;
  SUP_IGNORE_STATUS(
      SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, device->common.instanceHandle, &object));
}

uint32_t AllocateDrive(_tagDCSDEV* device, SVC_HANDLE connection, const _tagDTBTKT* ticket,
                       uint32_t reservationKey, SVC_HANDLE task, SVC_HANDLE* handle) {
  _tagDCSCOMMON* record = &device->common;
  uint32_t status = PrvDcsGetAllocationReference(record);
  if (status != SVC_OK) return status;
  bool busy = false;
  {
    DcsDeviceLock hold(&device->common);
    busy = device->allocated != 0 || device->allocating != 0 || IsStopping(record);
    if (!busy) device->allocating = 1;
  }
  if (busy) {
    PrvDcsPutAllocationReference(record);
    return DCS_STATUS_ALREADY_ALLOCATED;
  }
  status = PinOwn(device);
  Resources made;
  if (status == SVC_OK) {
    status = MakeResources(device, connection, ticket, reservationKey, task, &made);
  }
  {
    DcsDeviceLock hold(&device->common);
    if (status == SVC_OK && IsStopping(record)) status = DCS_STATUS_ALREADY_ALLOCATED;
    if (status == SVC_OK) Commit(device, connection, task, &made);
    device->allocating = 0;
  }
  if (status == SVC_OK) {
    *handle = record->instanceHandle;
    return SVC_OK;
  }
  Undo(device, &made);
  UnpinOwn(device);
  PrvDcsPutAllocationReference(record);
  return status;
}

// Bound drives in element order; the first that allocates wins, else the last one's status.
uint32_t AllocateThroughLoader(_tagDCSLDR* loader, SVC_HANDLE connection, const _tagDTBTKT* ticket,
                               uint32_t reservationKey, SVC_HANDLE task, SVC_HANDLE* handle) {
  if (loader->elementCounts[0] == 0) return SVC_NOT_FOUND;
  if (loader->boundDrives == 0) return DCS_STATUS_NO_BOUND_DRIVE;
  uint32_t status = DCS_STATUS_NO_BOUND_DRIVE;
  for (uint32_t element = 0; element < DCS_LOADER_DRIVE_ELEMENTS; ++element) {
    SVC_HANDLE drive = loader->driveHandles[element];
    if (drive == 0) continue;
    status = DcsClsAllocateDeviceByHandle(drive, connection, ticket, reservationKey, task, handle);
    if (status == SVC_OK) return SVC_OK;
  }
  return status;
}

// ---- Release ----

// What the release takes out of the record under the lock and undoes without it.
struct Teardown {
  Resources made;
  bool unreserve = false;
  bool stopAccess = false;
  bool uncount = false;
};

// Device lock held on entry and on return. Only after a release with connection 0xFFFFFFFF
// do references remain: their connections are closed, then the tasks' own are waited for.
void DropRemainingReferences(_tagDCSDEV* device) SUP_REQUIRES(device->common.deviceLockPin) {
  _tagDCSCOMMON* record = &device->common;
  for (;;) {
    DCS_CONNECTION_REF* reference = nullptr;
    for (DCS_CONNECTION_REF* at = device->common.references; at != nullptr; at = at->next) {
      if (at->connection != 0 && at->kind != DCS_REF_REMOVING) {
        reference = at;
        break;
      }
    }
    if (reference == nullptr) break;
    reference->kind = DCS_REF_REMOVING;
    SVC_HANDLE connection = reference->connection;
    DcsDeviceUnlocked release(&device->common);
    SVC_VARIANT context = CleanupContext(record);
    SUP_IGNORE_STATUS(
        SvcClearConnectionEventHandlerByContext(connection, LclAllocateCleanup, &context));
    SUP_IGNORE_STATUS(
        SvcClearConnectionEventHandlerByContext(connection, LclConnectCleanup, &context));
    reference->cleanupSet = 0;
    SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  }
  while (HasInternalReference(&device->common)) {
    if (WaitForReferenceChange(&device->common, kReportEveryMs) == SVC_TIMEOUT) {
      Msg(DCS_TRACE, "Dcs: %s waits for its tasks to disconnect", record->name);
    }
  }
  while (device->common.references != nullptr) {
    DCS_CONNECTION_REF* reference = device->common.references;
    device->common.references = reference->next;
    delete reference;
  }
}

// Device lock held on entry and on return; given up while the resources are undone.
void InternalRelease(_tagDCSDEV* device) SUP_REQUIRES(device->common.deviceLockPin) {
  _tagDCSCOMMON* record = &device->common;
  DropRemainingReferences(device);
  Teardown teardown;
  teardown.made.timer = device->throughputTimer;
  device->throughputTimer = 0;
  teardown.uncount = device->boundToLoader != 0;
  device->queuedEject = 0;
  teardown.made.view = device->catalogView;
  teardown.made.context = device->catalogContext;
  device->catalogView = 0;
  device->catalogContext = 0;
  device->common.taskHandle = 0;
  device->ownerConnection = 0;
  teardown.stopAccess = device->accessStarted != 0;
  device->accessStarted = 0;
  {
    DcsDeviceUnlocked undo(&device->common);
    if (teardown.made.timer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(teardown.made.timer));
    PrvDcsReleaseDriveUse(device);
    if (teardown.uncount) UncountOnLoader(device);
    LogOut(&teardown.made);
    SUP_IGNORE_STATUS(PrvDcsDeviceCommand(device, DCS_CMD_RELEASE_UNIT));
    if (teardown.stopAccess) SUP_IGNORE_STATUS(PrvDcsDeviceCommand(device, DCS_CMD_STOP_ACCESS));
    UnpinOwn(device);
    PrvDcsPutAllocationReference(record);
  }
  device->allocated = 0;
  device->releaseInProgress = 0;
}

// ---- Clean-ups of dead connections ----

uint32_t LclAllocateCleanup(SVC_HANDLE connection, uint32_t event, SVC_VARIANT* context) {
  if (event != SVC_CONNECTION_EVENT_RELEASE || context == nullptr) return SVC_OK;
  DcsPinnedCommon pinned(context->value.handle);
  _tagDCSCOMMON* record = pinned.get();
  if (pinned.status() != SVC_OK) return SVC_OK;
  if (PrvDcsIsLoaderClass(record->classId)) {
    SUP_IGNORE_STATUS(DcsClsReleaseLoader(AsLoader(record), connection));
  } else {
    SUP_IGNORE_STATUS(DcsClsReleaseDevice(AsDevice(record), connection, 1));
  }
  return SVC_OK;
}

uint32_t LclConnectCleanup(SVC_HANDLE connection, uint32_t event, SVC_VARIANT* context) {
  if (event != SVC_CONNECTION_EVENT_RELEASE || context == nullptr) return SVC_OK;
  DcsPinnedDevice pinned(context->value.handle);
  _tagDCSDEV* device = pinned.get();
  if (pinned.status() != SVC_OK) return SVC_OK;
  SUP_IGNORE_STATUS(DcsClsDisconnectDevice(device, connection));
  return SVC_OK;
}

}  // namespace

uint32_t PrvDcsGetAllocationReference(_tagDCSCOMMON* record) {
  uint32_t status = Fault(DCS_FAULT_ALLOCATION_REFERENCE);
  if (status != SVC_OK) return status;
  void* object = nullptr;
  return SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_DCS_ALLOC, record->allocationHandle, &object);
}

void PrvDcsPutAllocationReference(_tagDCSCOMMON* record) {
  void* object = record;
  SUP_IGNORE_STATUS(
      SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_DCS_ALLOC, record->allocationHandle, &object));
}

uint32_t PrvDcsCheckHolder(_tagDCSCOMMON* record, SVC_HANDLE connection) {
  DcsDeviceLock hold(record);
  return HoldsKind(record, connection, true) ? uint32_t{SVC_OK} : uint32_t{DTB_STATUS_NO_RIGHTS};
}

uint32_t DcsClsAllocateDevice(_tagDCSCOMMON* record, SVC_HANDLE connection,
                              const _tagDTBTKT* ticket, uint32_t reservationKey, SVC_HANDLE task,
                              SVC_HANDLE* handle) {
  if (record == nullptr || handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  if (PrvDcsIsLoaderClass(record->classId)) {
    return AllocateThroughLoader(AsLoader(record), connection, ticket, reservationKey, task,
                                 handle);
  }
  if (!PrvDcsIsDriveClass(record->classId)) return SVC_BAD_ARGUMENT;
  return AllocateDrive(AsDevice(record), connection, ticket, reservationKey, task, handle);
}

uint32_t DcsClsAllocateDeviceByHandle(SVC_HANDLE handle, SVC_HANDLE connection,
                                      const _tagDTBTKT* ticket, uint32_t reservationKey,
                                      SVC_HANDLE task, SVC_HANDLE* out) {
  _tagDCSCOMMON* record = nullptr;
  uint32_t status = Rel_DcsClsGetDCS(handle, &record);
  if (status != SVC_OK) return status;
  status = DcsClsAllocateDevice(record, connection, ticket, reservationKey, task, out);
  SUP_IGNORE_STATUS(Rel_DcsClsPutDCS(&record));
  return status;
}

// The ticket is not used: a loader allocation moves media, it reads nothing of the catalog.
uint32_t DcsClsAllocateLoader(_tagDCSCOMMON* record, SVC_HANDLE connection, const _tagDTBTKT*,
                              SVC_HANDLE task, SVC_HANDLE* handle) {
  if (record == nullptr || handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  if (!PrvDcsIsLoaderClass(record->classId)) return SVC_BAD_ARGUMENT;
  _tagDCSLDR* loader = AsLoader(record);
  uint32_t status = PrvDcsGetAllocationReference(record);
  if (status != SVC_OK) return status;
  DCS_CONNECTION_REF* reference = nullptr;
  status = PrepareReference(record, DCS_REF_ALLOCATION, connection, &reference);
  if (status != SVC_OK) {
    PrvDcsPutAllocationReference(record);
    return status;
  }
  {
    DcsDeviceLock hold(record);
    // The drives get the whole bound of the looks, however often the event wakes the wait.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(uint64_t{kLoaderWaits} * kLoaderWaitMs);
    while (loader->driveAllocations != 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      SUP_IGNORE_STATUS(WaitForReferenceChange(
          record, static_cast<uint32_t>(std::min<int64_t>(left.count(), kLoaderWaitMs))));
    }
    if (loader->driveAllocations != 0 || loader->allocated != 0) {
      status = DCS_STATUS_ALREADY_ALLOCATED;
    } else {
      InsertReference(record, reference);
      reference = nullptr;
      loader->allocated = 1;
      record->taskHandle = task;
      *handle = record->instanceHandle;
    }
  }
  if (status != SVC_OK) {
    DiscardReference(record, reference);
    PrvDcsPutAllocationReference(record);
  }
  return status;
}

uint32_t DcsClsConnectDevice(_tagDCSDEV* device, SVC_HANDLE connection, SVC_HANDLE* handle) {
  if (device == nullptr || handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  _tagDCSCOMMON* record = &device->common;
  DCS_CONNECTION_REF* reference = nullptr;
  uint32_t status = SVC_OK;
  if (connection != DCS_NO_CONNECTION) {
    status = PrepareReference(record, DCS_REF_CONNECTION, connection, &reference);
    if (status != SVC_OK) return status;
  }
  {
    DcsDeviceLock hold(record);
    if (device->allocated == 0 || device->releaseInProgress != 0) {
      status = SVC_NOT_HANDLED;
    } else {
      if (reference != nullptr) InsertReference(record, reference);
      reference = nullptr;
      *handle = record->instanceHandle;
    }
  }
  DiscardReference(record, reference);
  return status;
}

uint32_t DcsClsDeviceAllocated(_tagDCSCOMMON* record, uint32_t* allocated) {
  if (record == nullptr || allocated == nullptr) return SVC_BAD_ARGUMENT;
  if (PrvDcsIsDriveClass(record->classId)) {
    DcsDeviceLock hold(record);
    *allocated = AsDevice(record)->allocated;
    return SVC_OK;
  }
  if (!PrvDcsIsLoaderClass(record->classId)) return SVC_BAD_ARGUMENT;
  _tagDCSLDR* loader = AsLoader(record);
  *allocated = 1;
  for (SVC_HANDLE drive : loader->driveHandles) {
    _tagDCSDEV* device = nullptr;
    if (drive == 0 || Rel_DcsClsGetDEV(drive, &device) != SVC_OK) continue;
    {
      DcsDeviceLock hold(&device->common);
      if (device->allocated == 0) *allocated = 0;
    }
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
  }
  return SVC_OK;
}

uint32_t DcsClsGetConnectedCount(_tagDCSDEV* device, SVC_HANDLE connection, uint32_t* count) {
  if (device == nullptr || count == nullptr) return SVC_BAD_ARGUMENT;
  DcsDeviceLock hold(&device->common);
  *count = CountReferences(&device->common);
  bool owner = connection == DCS_NO_CONNECTION || HoldsKind(&device->common, connection, false);
  return owner ? SVC_OK : SVC_BAD_ARGUMENT;
}

uint32_t DcsClsReleaseLockedDevice(_tagDCSDEV* device, SVC_HANDLE connection,
                                   uint32_t returnMedia) {
  if (device == nullptr || !PrvDcsIsDriveClass(device->common.classId)) return SVC_BAD_ARGUMENT;
  static_cast<void>(returnMedia);  // media go home through the loader, which moves them
  if (device->allocated == 0) return SVC_OK;
  _tagDCSCOMMON* record = &device->common;
  if (connection != DCS_NO_CONNECTION) {
    DCS_CONNECTION_REF* removed = nullptr;
    uint32_t status = UnlinkReference(&device->common, connection, DCS_REF_ALLOCATION, &removed);
    if (status != SVC_OK) return status;
    {
      DcsDeviceUnlocked discard(&device->common);
      DiscardReference(record, removed);
    }
    if (device->allocated == 0 || device->common.references != nullptr) return SVC_OK;
  }
  if (device->releaseInProgress != 0) return SVC_OK;
  device->releaseInProgress = 1;
  InternalRelease(device);
  return SVC_OK;
}

uint32_t DcsClsReleaseDevice(_tagDCSDEV* device, SVC_HANDLE connection, uint32_t returnMedia) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  DcsDeviceLock hold(&device->common);
  return DcsClsReleaseLockedDevice(device, connection, returnMedia);
}

uint32_t DcsClsDisconnectDevice(_tagDCSDEV* device, SVC_HANDLE connection) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  _tagDCSCOMMON* record = &device->common;
  if (connection == DCS_NO_CONNECTION) return SVC_OK;
  DCS_CONNECTION_REF* removed = nullptr;
  uint32_t status = SVC_OK;
  {
    DcsDeviceLock hold(record);
    status = UnlinkReference(record, connection, DCS_REF_CONNECTION, &removed);
  }
  DiscardReference(record, removed);
  if (status != SVC_OK) return status;
  DcsDeviceLock hold(&device->common);
  if (device->allocated != 0 && device->common.references == nullptr) {
    status = DcsClsReleaseLockedDevice(device, DCS_NO_CONNECTION, 1);
  }
  return status;
}

uint32_t DcsClsReleaseLoader(_tagDCSLDR* loader, SVC_HANDLE connection) {
  if (loader == nullptr || !PrvDcsIsLoaderClass(loader->common.classId)) return SVC_BAD_ARGUMENT;
  _tagDCSCOMMON* record = &loader->common;
  DCS_CONNECTION_REF* removed = nullptr;
  uint32_t status = SVC_OK;
  {
    DcsDeviceLock hold(record);
    if (loader->allocated == 0) return SVC_OK;
    if (connection != DCS_NO_CONNECTION) {
      status = UnlinkReference(record, connection, DCS_REF_ALLOCATION, &removed);
    } else if (record->references != nullptr) {
      // A release for no connection ends the allocation of whoever holds it.
      removed = record->references;
      record->references = removed->next;
      removed->next = nullptr;
    }
    if (status == SVC_OK) {
      loader->allocated = 0;
      record->taskHandle = 0;
    }
  }
  DiscardReference(record, removed);
  if (status == SVC_OK) PrvDcsPutAllocationReference(record);
  return status;
}

// ---- Requests ----

namespace {

uint32_t OwnerOf(SVC_HANDLE instance, SVC_HANDLE* owner) {
  SVC_INSTANCE_FACTS facts{};
  uint32_t status = SVC_OK;
  {
    DcsPinnedInstance pinned(instance);
    if (pinned.status() != SVC_OK) return pinned.status();
    status = SvcGetInstanceFacts(pinned.get(), &facts);
  }
  if (status == SVC_OK) *owner = facts.owner;
  return status;
}

}  // namespace

// A device of this controller: an instance it made, or one that an instance it made made in
// turn, as a virtual library makes its drives and a pass-through controller the devices it
// finds. The invalid (all-zero) id names no device, however many are not registered yet.
uint32_t PrvDcsFindDeviceInstance(const SVC_GUID& objectId, SVC_HANDLE* handle) {
  const SVC_GUID invalid{};
  if (std::memcmp(&objectId, &invalid, sizeof invalid) == 0) return SVC_NOT_FOUND;
  SVC_HANDLE found = 0;
  uint32_t status = SvcFindInstanceEx(nullptr, nullptr, nullptr, &objectId, nullptr, INSTANCE_ANY,
                                      INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, &found);
  if (status != SVC_OK) return status;
  const SVC_HANDLE controller = DcsGlobals().instanceHandle.load();
  SVC_HANDLE owner = 0;
  status = OwnerOf(found, &owner);
  if (status == SVC_OK && owner != controller && owner != 0) status = OwnerOf(owner, &owner);
  if (status != SVC_OK) return status;
  if (owner != controller) return SVC_NOT_FOUND;
  *handle = found;
  return SVC_OK;
}

namespace {

// Every kind names the device by its object: a remote caller needs a ticket the catalog
// accepts, whose login reads the device's object, before it learns anything of the device.
// Kind 1 logs in as part of the allocation, which keeps the login.
uint32_t CheckTicket(_tagDCSCOMMON* record, SVC_HANDLE connection, const _tagDTBTKT& ticket) {
  Resources probe;
  uint32_t status = LogIn(record, connection, &ticket, &probe);
  LogOut(&probe);
  return status;
}

uint32_t Allocate(SVC_HANDLE connection, const DCS_ALLOCATE_REQUEST& request,
                  DCS_ALLOCATE_REPLY* reply) {
  const uint32_t kind = request.kind;
  const _tagDTBTKT& ticket = request.ticket;
  const SVC_HANDLE task = request.task;
  const uint32_t key = request.reservationKey;
  SVC_HANDLE* device = &reply->device;
  uint32_t* flag = &reply->allocated;
  SVC_HANDLE instance = 0;
  uint32_t status = PrvDcsFindDeviceInstance(request.object, &instance);
  if (status != SVC_OK) return status;
  _tagDCSCOMMON* record = nullptr;
  status = Rel_DcsClsGetDCS(instance, &record);
  if (status != SVC_OK) return status;
  if (kind != DCS_ALLOCATE_DRIVE) status = CheckTicket(record, connection, ticket);
  if (status == SVC_OK) {
    switch (kind) {
      case DCS_ALLOCATE_DRIVE:
        status = DcsClsAllocateDevice(record, connection, &ticket, key, task, device);
        break;
      case DCS_ALLOCATE_CONNECT:
        status = PrvDcsIsDriveClass(record->classId)
                     ? DcsClsConnectDevice(AsDevice(record), connection, device)
                     : SVC_BAD_ARGUMENT;
        break;
      case DCS_ALLOCATE_ASK:
        status = DcsClsDeviceAllocated(record, flag);
        break;
      case DCS_ALLOCATE_LOADER:
        status = DcsClsAllocateLoader(record, connection, &ticket, task, device);
        break;
      default:
        status = SVC_NOT_HANDLED;
        break;
    }
  }
  SUP_IGNORE_STATUS(Rel_DcsClsPutDCS(&record));
  return status;
}

// The handle must be of the kind's class and the connection one of its holders; otherwise
// nothing is done and the reply keeps the request's length.
uint32_t Release(SVC_HANDLE connection, const DCS_RELEASE_REQUEST& request, uint8_t* packet) {
  const uint32_t kind = request.kind;
  if (kind < DCS_RELEASE_DRIVE || kind > DCS_RELEASE_LOADER) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, DCS_HEADER_ONLY_REPLY_BYTES));
    return SVC_NOT_HANDLED;
  }
  const SVC_HANDLE handle = request.device;
  DcsPinnedCommon pinned(handle);
  _tagDCSCOMMON* record = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  const bool loaderKind = kind == DCS_RELEASE_LOADER;
  if (PrvDcsIsLoaderClass(record->classId) != loaderKind) status = SVC_BAD_ARGUMENT;
  if (status == SVC_OK) status = PrvDcsCheckHolder(record, connection);
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, DCS_HEADER_ONLY_REPLY_BYTES));
    switch (kind) {
      case DCS_RELEASE_DRIVE:
        status = DcsClsReleaseDevice(AsDevice(record), connection, 1);
        break;
      case DCS_RELEASE_DISCONNECT:
        status = DcsClsDisconnectDevice(AsDevice(record), connection);
        break;
      default:
        status = DcsClsReleaseLoader(AsLoader(record), connection);
        break;
    }
  }
  return status;
}

}  // namespace

// The reply is 32 bytes whatever the status.
uint32_t PrvRpl_DCS_ALLOCATE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  DCS_ALLOCATE_REQUEST request{};
  DCS_ALLOCATE_REPLY reply{};
  uint32_t status = IsRealConnection(connection) ? DcsGetRequest_ALLOCATE(packet, length, &request)
                                                 : uint32_t{DTB_STATUS_NO_RIGHTS};
  if (status == SVC_OK) status = Allocate(connection, request, &reply);
  if (status != SVC_OK) reply = DCS_ALLOCATE_REPLY{};
  uint32_t resized =
      SvcResizeConnectionBufferAndSetCommandLength(connection, DCS_ALLOCATE_REPLY_BYTES, &packet);
  uint32_t written = 0;
  if (resized == SVC_OK) {
    resized = DcsPutReply_ALLOCATE(&reply, DCS_ALLOCATE_REPLY_BYTES, packet, &written);
  }
  return status != SVC_OK ? status : resized;
}

uint32_t PrvRpl_DCS_RELEASE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (!IsRealConnection(connection)) return DTB_STATUS_NO_RIGHTS;
  DCS_RELEASE_REQUEST request{};
  uint32_t status = DcsGetRequest_RELEASE(packet, length, &request);
  if (status != SVC_OK) return status;
  return Release(connection, request, packet);
}
