// The backup runner: the task's lists are built from the device options, a data-stream task is
// started on every host of the job (one thread per host, one per sequential workgroup), the
// hosts run their backups through the stream and device signals, and the runner waits until
// every stream has ended before it writes the log sections and releases hosts and devices.
//
// The node's count of hosts building a backup list is shared by every backup task: it rises
// by compare-and-swap only while it is below the limit, so two tasks cannot both take the last
// slot. Host names and other outside texts reach trace, log and alert texts as arguments only.
#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "dbsx_int.h"
#include "dbsxarch_int.h"
#include "dbsxbkl_int.h"
#include "dbsxbkp_int.h"
#include "dbsxbkpsig_int.h"
#include "dbsxcpy_int.h"
#include "dbsxjlog_int.h"
#include "dbsxjlogbvr_int.h"
#include "dbsxjob_int.h"
#include "dbsxmedia_int.h"
#include "dbsxmnt_int.h"
#include "dbsxmntmed_int.h"
#include "dbsxobj_int.h"
#include "dbsxrvr_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/alert.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/filter.h"
#include "ods/stream.h"
#include "sup/bytes.h"
#include "sup/fault.h"
#include "sup/message.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

enum : uint32_t {
  TASK_STATE_CANCELLING = 3,
  TASK_STATE_STARTING_HOST = 13,
  TASK_STATE_BUILDING_LIST = 14,
  TASK_STATE_DEVICE_BUSY = 35,
  PHASE_BACKUP = 1,
  PROPERTY_COPY_POLICY = 0x40010229,
  MSG_BACKUP_STARTED = 0x1E0043,
  MSG_BACKUP_ENDED = 0x1E0044,
  WRITE_MODE_MASK = 0x3,
  WRITE_MODE_APPEND = 0,
  VERIFY_MODE_MASK = 0xC,
  BACKUP_MODE_MASK = 0x1C00,
  BACKUP_MODE_INCREMENTAL = 0x400,
  BACKUP_MODE_DIFFERENTIAL = 0x800,
  RUN_FLAG_MODE = 0x4000,
  SELECT_DIFFERENTIAL = 0x10000,
  SELECT_INCREMENTAL = 0x20000,
  RELEASE_STREAMS = 3,    // close, release the stream buffer
  RELEASE_MEDIUM = 7,     // and dismount
  RELEASE_ALL = 15,       // and disconnect
  MEDIA_FAILED = 0x4,     // the medium failed with 4039
  MEDIA_EXCLUDED = 0x24,  // failed or written: not offered again
  MEDIA_READ_ONLY = 0x1,  // catalog media flag
  OPEN_MODE_OVERWRITE = 2,
  ALERT_KIND_DEVICE = 0x1040005,
  REPLY_MODE_MEDIA = 3,
  STATUS_DEVICE_BUSY = 4000,
  STATUS_MEDIA_ENDED = 4008,
  STATUS_MEDIA_FAILED = 4039,
  STATUS_NO_MEDIUM = 4038,
  STATUS_NOT_CHANGED = 4417,
  STATUS_MEDIA_USED = 1046,
  STATUS_NO_MEDIA_FOR_APPEND = 1047,
  ALERT_INSERT_VERIFY = 1410,
  ALERT_INSERT_NO_VERIFY = 1411,
  ALERT_INSERT_STAND_ALONE = 1412,
  ALERT_INSERT_WANTED = 1413,
  ALERT_INSERT_ANY = 1401,
  ALERT_NOT_CHANGED = 1416,
};

constexpr char kThreadName[] = "Dtb: Task Bkp ";
constexpr char kPurpose[] = "Dtb: Bkp Control";

std::atomic<uint32_t> g_scanning{0};

// A host waiting for a scan slot, woken through its own flag: its task's wake event would not
// do, since the task's other loops may take the signal meant for the host.
struct ScanWaiter {
  DTBTASK* task;
  bool woken;
};

// The hosts of every task that wait for a scan slot: a slot that comes free wakes them all, a
// stop those of its task. A refused host is refused and listed under the same lock that a slot
// is given back under, so no slot comes free unseen between the two. Lock order: a task lock,
// then this one.
std::mutex g_scanWaitersLock;
std::condition_variable g_scanWaitersWoken;
std::vector<ScanWaiter*> g_scanWaiters;

void Trace(const char* format, const char* name) {
  Msg(DTB_BKP_TRACE, format, name);
}

uint32_t MaxActiveHosts(const DTBTSK_BVR& bvr) {
  return bvr.performance[0] != 0 ? bvr.performance[0] : uint32_t{DTB_BKP_DEFAULT_ACTIVE_HOSTS};
}

uint32_t MaxActiveSelections(const DTBTSK_BVR& bvr) {
  return bvr.performance[1] != 0 ? bvr.performance[1] : uint32_t{DTB_BKP_DEFAULT_ACTIVE_SELECTIONS};
}

uint32_t JobMode(const DTBTSK_BVR& bvr) {
  return bytes::GetU32(bvr.jobOptions);
}

bool Cancelled(DTBTASK* task) SUP_REQUIRES(task->pMutex) {
  return DtbClsCheckLockedTaskCancelled(task) != SVC_OK;
}

bool TakeScanSlot(uint32_t limit) {
  uint32_t now = g_scanning.load();
  while (now < limit)
    if (g_scanning.compare_exchange_weak(now, now + 1)) return true;
  return false;
}

// The scan waiters of the task, or all of them when null. Scan waiters' lock held.
void WakeScanWaitersLocked(const DTBTASK* task) {
  for (ScanWaiter* waiter : g_scanWaiters)
    if (task == nullptr || waiter->task == task) waiter->woken = true;
  g_scanWaitersWoken.notify_all();
}

void GiveScanSlot() {
  std::lock_guard<std::mutex> hold(g_scanWaitersLock);
  uint32_t now = g_scanning.load();
  while (now != 0 && !g_scanning.compare_exchange_weak(now, now - 1)) {
  }
  WakeScanWaitersLocked(nullptr);
}

void WakeScanWaiters(const DTBTASK* task) {
  std::lock_guard<std::mutex> hold(g_scanWaitersLock);
  WakeScanWaitersLocked(task);
}

uint32_t Now() {
  uint32_t milliseconds = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&milliseconds));
  return milliseconds;
}

// With the task lock given up, until the waiter is woken or the scan time-out has passed on the
// kernel's clock (which tests set); the waiter leaves the list.
void AwaitScanWake(DTBTASK* task, ScanWaiter* waiter) SUP_REQUIRES(task->pMutex) {
  PrvTaskUnlocked unlocked(task);
  const uint32_t since = Now();
  std::unique_lock<std::mutex> hold(g_scanWaitersLock);
  for (uint32_t waited = 0; !waiter->woken && waited < DTB_BKP_WAIT_SCAN_MS; waited = Now() - since)
    g_scanWaitersWoken.wait_for(hold, std::chrono::milliseconds(DTB_BKP_WAIT_SCAN_MS - waited));
  std::erase(g_scanWaiters, waiter);
}

void Wake(DTBTASK* task) {
  SUP_IGNORE_STATUS(SvcSignalEvent(task->wakeEvent));
}

bool SameWorkgroup(const char* a, const char* b) {
  return strcasecmp(a, b) == 0;
}

bool Sequential(const DTBTSK_HOST& host) {
  return host.workgroup[0] != '\0' && host.workgroupValue == 1;
}

// Scan slot: a compare-and-swap below the limit, else a wait woken by a slot that comes free
// or a stop, at most the scan time-out. Task lock held.
uint32_t WaitForScanSlot(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  const uint32_t limit = MaxActiveSelections(*bvr);
  for (;;) {
    ScanWaiter waiter{task, false};
    {
      std::lock_guard<std::mutex> hold(g_scanWaitersLock);
      if (TakeScanSlot(limit)) return SVC_OK;
      if (Cancelled(task)) return SVC_STOP_REQUESTED;
      g_scanWaiters.push_back(&waiter);
    }
    PrvProbeAt(kDtbScanSlotRefusedPoint, task->handle, 0, 0);
    AwaitScanWake(task, &waiter);
  }
}

// Run slot: hosts that run the catalog never wait. Task lock held.
void WaitForRunSlot(DTBTSK_BVR* bvr, DTBTSK_HOST* host) SUP_REQUIRES(bvr->task->pMutex) {
  if (host->catalogNode != 0) return;
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  while (!Cancelled(task)) {
    uint32_t running = 0;
    SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_HOST>(&bvr->hosts, [&](DTBTSK_HOST& h) {
      if (h.state == DTB_HOST_RUNNING && h.catalogNode == 0) ++running;
      return uint32_t{SVC_OK};
    }));
    if (running < MaxActiveHosts(*bvr)) return;
    PrvBVRSetHostState(host, DTB_HOST_WAITING);
    PrvBVRWaitLocked(bvr, DTB_BKP_WAIT_RUN_MS);
  }
}

// The host's data-stream task, with the task lock given up; the handles land in the entry.
uint32_t StartAndAllocate(DTBTSK_BVR* bvr, DTBTSK_HOST* host) SUP_REQUIRES(bvr->task->pMutex) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  const SVC_GUID hostId = host->head.item.tag;
  SVC_HANDLE connection = 0;
  SVC_HANDLE streamTask = 0;
  const uint32_t status = PrvWithoutTaskLock(task, [&] {
    uint32_t s = PrvBVRAllocateHostTask(bvr, hostId, kPurpose, &connection, &streamTask);
    if (s == SVC_OK) s = EntOdsBackupBegin(connection, streamTask);
    if (s == SVC_OK) s = EntOdsSnapBegin(connection, streamTask);
    return s;
  });
  host->connection = connection;
  host->task = streamTask;
  if (status == SVC_OK) host->flags |= DTB_HOST_TASK_BEGUN;
  return status;
}

// The host's objects count as not attempted; the backup keeps the first such failure, which
// ends the run when nothing else does.
void HostNotAttempted(DTBTSK_BVR* bvr, DTBTSK_HOST* host, uint32_t status)
    SUP_REQUIRES(bvr->task->pMutex) {
  if (bvr->hostFailure == SVC_OK) bvr->hostFailure = status;
  LclBkpHostNotAttempted(bvr, host, status);
}

void ForgetConnection(DTBTSK_HOST* host) {
  if (host->connection != 0) SUP_IGNORE_STATUS(DtbClsReleaseObjectConnection(host->connection));
  host->connection = 0;
  host->task = 0;
}

// One host from its scan slot to its run. Task lock held.
uint32_t ProcessInternal(DTBTSK_BVR* bvr, DTBTSK_HOST* host) SUP_REQUIRES(bvr->task->pMutex) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  uint32_t status = WaitForScanSlot(bvr);
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, TASK_STATE_STARTING_HOST));
    PrvBVRSetHostState(host, DTB_HOST_STARTING);
    host->flags |= DTB_HOST_PROCESSING;
    status = StartAndAllocate(bvr, host);
    if (status != SVC_OK) {
      GiveScanSlot();
    } else {
      SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, TASK_STATE_BUILDING_LIST));
      ++bvr->hostsBuilding;
      Trace("Bkp: Building backup list for host %s", host->head.name);
      PrvBVRSetHostState(host, DTB_HOST_BUILDING);
      status = PrvWithoutTaskLock(task, [&] { return PrvBuildBackupImage(bvr, host); });
      --bvr->hostsBuilding;
      GiveScanSlot();
      Wake(task);
      if (status != SVC_OK)
        Msg(DTB_BKP_TRACE, "Bkp: Failed to build image for host %s (%lu)", host->head.name,
            static_cast<unsigned long>(status));
    }
  }
  if (status == SVC_OK && Cancelled(task)) status = SVC_STOP_REQUESTED;
  if (status == SVC_OK) {
    WaitForRunSlot(bvr, host);
    if (Cancelled(task)) status = SVC_STOP_REQUESTED;
  }
  if (status == SVC_OK) {
    const uint32_t flag = (JobMode(*bvr) & RUN_FLAG_MODE) != 0 || host->runOption != 0 ? 1 : 0;
    const SVC_HANDLE connection = host->connection;
    const SVC_HANDLE streamTask = host->task;
    status =
        PrvWithoutTaskLock(task, [&] { return EntOdsRunBackupTask(connection, streamTask, flag); });
    if (status == SVC_OK) PrvBVRSetHostState(host, DTB_HOST_RUNNING);
  }
  if (status != SVC_OK) {
    ForgetConnection(host);
    HostNotAttempted(bvr, host, status);
    LclReleaseHostStreams(bvr, host);
  }
  host->flags &= ~uint32_t{DTB_HOST_PROCESSING};
  return status;
}

void WaitForHostToFinish(DTBTSK_BVR* bvr, DTBTSK_HOST* host) SUP_REQUIRES(bvr->task->pMutex) {
  while (host->state == DTB_HOST_RUNNING && !Cancelled(bvr->task) &&
         (host->flags & DTB_HOST_CLEANED_UP) == 0)
    PrvBVRWaitLocked(bvr, DTB_BKP_WAIT_HOST_MS);
}

bool ReadCells(uint32_t count, SVC_VARIANT* cells, DTBTSK_BVR** bvr, DTBTSK_HOST** host) {
  if (count < 2 || cells == nullptr) return false;
  *bvr = static_cast<DTBTSK_BVR*>(cells[0].value.pointer);
  *host = static_cast<DTBTSK_HOST*>(cells[1].value.pointer);
  return *bvr != nullptr && *host != nullptr;
}

// The task's user count keeps the runner context alive while a host or workgroup thread runs:
// once it is down, nothing but the task is touched.
void EndThread(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  --task->userCount;
  Wake(task);
}

uint32_t ProcessSingle(uint32_t count, SVC_VARIANT* cells) {
  DTBTSK_BVR* bvr = nullptr;
  DTBTSK_HOST* host = nullptr;
  if (!ReadCells(count, cells, &bvr, &host)) return SVC_BAD_ARGUMENT;
  PrvTaskGuard lock(bvr->task);
  SUP_IGNORE_STATUS(ProcessInternal(bvr, host));
  SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskStream(bvr->task));
  EndThread(bvr);
  return SVC_OK;
}

// The hosts of one sequential workgroup one after the other, the catalog's machine last.
uint32_t ProcessMultiSync(uint32_t count, SVC_VARIANT* cells) {
  DTBTSK_BVR* bvr = nullptr;
  DTBTSK_HOST* first = nullptr;
  if (!ReadCells(count, cells, &bvr, &first)) return SVC_BAD_ARGUMENT;
  DTBTASK* task = bvr->task;
  PrvTaskGuard lock(bvr->task);
  PrvTaskLockHeld(task);
  char workgroup[sizeof first->workgroup];
  std::memcpy(workgroup, first->workgroup, sizeof workgroup);
  for (uint32_t catalogPass = 0; catalogPass < 2; ++catalogPass) {
    for (SVC_LIST_ITEM* at = bvr->hosts.list.first; at != nullptr && !Cancelled(task);
         at = at->next) {
      auto* host = reinterpret_cast<DTBTSK_HOST*>(at);
      if ((host->catalogNode != 0) != (catalogPass == 1)) continue;
      if ((host->flags & DTB_HOST_WAITS_GROUP) == 0 || !SameWorkgroup(host->workgroup, workgroup))
        continue;
      const uint32_t status = ProcessInternal(bvr, host);
      SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskStream(task));
      Trace("DtbBkp: Removing scan stream for sequential host %s", host->head.name);
      if (status == SVC_OK) WaitForHostToFinish(bvr, host);
      host->flags &= ~uint32_t{DTB_HOST_WAITS_GROUP};
    }
  }
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_HOST>(
      &bvr->hosts, [&](DTBTSK_HOST& host) SUP_REQUIRES(task->pMutex) {
        if ((host.flags & DTB_HOST_WAITS_GROUP) != 0 && SameWorkgroup(host.workgroup, workgroup)) {
          host.flags &= ~uint32_t{DTB_HOST_WAITS_GROUP};
          SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskStream(task));
          Trace("DtbBkp: Removing scan stream for sequential host during cleanup %s",
                host.head.name);
        }
        return uint32_t{SVC_OK};
      }));
  EndThread(bvr);
  return SVC_OK;
}

uint32_t StartThread(SVC_THREAD_ENTRY entry, DTBTSK_BVR* bvr, DTBTSK_HOST* host)
    SUP_REQUIRES(bvr->task->pMutex) {
  SVC_VARIANT cells[2] = {};
  cells[0].type = SVC_VT_POINTER;
  cells[0].value.pointer = bvr;
  cells[1].type = SVC_VT_POINTER;
  cells[1].value.pointer = host;
  ++bvr->task->userCount;
  const uint32_t status =
      SvcAllocateThread(entry, kThreadName, DTB_BKP_THREAD_STACK_BYTES, 2, cells);
  if (status != SVC_OK) --bvr->task->userCount;
  return status;
}

void StartHosts(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  Msg(DTB_BKP_TRACE, "Bkp: Starting hosts");
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_HOST>(
      &bvr->hosts, [&](DTBTSK_HOST& host) SUP_REQUIRES(task->pMutex, bvr->task->pMutex) {
        PrvBVRSetHostState(&host, DTB_HOST_WAITING);
        const uint32_t flags = DtbClsCheckLockedTaskFlags(task);
        if (flags != SVC_OK) {
          SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, TASK_STATE_CANCELLING));
          HostNotAttempted(bvr, &host, flags);
          return uint32_t{SVC_OK};
        }
        SUP_IGNORE_STATUS(DtbClsAddLockedTaskStream(task));
        if (Sequential(host)) {
          Msg(DTB_BKP_TRACE, "DtbBkp: Machine %s in workgroup %s will be processed sequentially",
              host.head.name, host.workgroup);
          host.flags |= DTB_HOST_WAITS_GROUP;
          Trace("DtbBkp: Adding stream for sequential host %s", host.head.name);
          return uint32_t{SVC_OK};
        }
        Trace("DtbBkp: Adding stream for host %s", host.head.name);
        const uint32_t started = StartThread(ProcessSingle, bvr, &host);
        if (started != SVC_OK) {
          HostNotAttempted(bvr, &host, started);
          SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskStream(task));
          Msg(DTB_BKP_TRACE, "DtbBkp: Removing stream for host %s due to thread start error (%e)",
              host.head.name, started);
        }
        return uint32_t{SVC_OK};
      }));
  // One thread per workgroup: names compare without case, so "Sales" and "sales" share one.
  std::vector<const char*> started;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_HOST>(
      &bvr->hosts, [&](DTBTSK_HOST& host) SUP_REQUIRES(bvr->task->pMutex) {
        if ((host.flags & DTB_HOST_WAITS_GROUP) == 0) return uint32_t{SVC_OK};
        for (const char* name : started)
          if (SameWorkgroup(name, host.workgroup)) return uint32_t{SVC_OK};
        started.push_back(host.workgroup);
        const uint32_t status = StartThread(ProcessMultiSync, bvr, &host);
        if (status == SVC_OK) return uint32_t{SVC_OK};
        SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_HOST>(
            &bvr->hosts, [&](DTBTSK_HOST& other) SUP_REQUIRES(task->pMutex, bvr->task->pMutex) {
              if ((other.flags & DTB_HOST_WAITS_GROUP) == 0 ||
                  !SameWorkgroup(other.workgroup, host.workgroup))
                return uint32_t{SVC_OK};
              other.flags &= ~uint32_t{DTB_HOST_WAITS_GROUP};
              HostNotAttempted(bvr, &other, status);
              SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskStream(task));
              Msg(DTB_BKP_TRACE,
                  "DtbBkp: Removing stream for sequential host %s during thread start error (%e)",
                  other.head.name, status);
              return uint32_t{SVC_OK};
            }));
        return uint32_t{SVC_OK};
      }));
}

// Until every stream has ended: 0, 66 or 1040. Task lock held on entry and exit.
uint32_t WaitForTaskComplete(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex) {
  PrvTaskLockHeld(bvr->mount.task);
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  uint32_t result = SVC_OK;
  for (;;) {
    result = DtbClsCheckLockedTaskFlags(task);
    if (result != SVC_OK) {
      SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, TASK_STATE_CANCELLING));
      // The stop's signal of the wake event does not reach the hosts waiting for a scan slot.
      WakeScanWaiters(task);
      while (bvr->hostsBuilding != 0) PrvBVRWaitLocked(bvr, DTB_BKP_WAIT_TASK_MS);
      PrvBVRTerminateTaskLocked(bvr);
    }
    if (task->streams == 0) {
      // An alert answered while the last streams ended still marks its device: the loop below
      // handles answered alerts only while streams run, and the run's result counts the device.
      PrvBVRProcessDevices(bvr);
      if (LclAreAllDevicesOffline(bvr) != 0) result = DTB_STATUS_NO_DEVICE;
      return result;
    }
    PrvBVRCheckConnections(bvr, LclBkpCleanupHost, LclBkpCleanupDevice);
    PrvBVRProcessDevices(bvr);
    PrvBVRWaitLocked(bvr, DTB_BKP_WAIT_TASK_MS);
  }
}

void EndBackupHosts(DTBTSK_BVR* bvr) {
  DTBTASK* task = bvr->task;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_HOST>(
      &bvr->hosts, [&](DTBTSK_HOST& host) SUP_REQUIRES(task->pMutex) {
        if (host.task != 0 && host.firstError == SVC_OK) {
          const SVC_HANDLE connection = host.connection;
          const SVC_HANDLE streamTask = host.task;
          SUP_IGNORE_STATUS(PrvWithoutTaskLock(task, [&] {
            SUP_IGNORE_STATUS(EntOdsSnapEnd(connection, streamTask));
            return EntOdsBackupEnd(connection, streamTask);
          }));
        }
        PrvBVRSetHostState(&host, DTB_HOST_FINISHED);
        return uint32_t{SVC_OK};
      }));
}

void SetUpMount(DTBTSK_BVR* bvr) {
  DTBMNT_CTX& mount = bvr->mount;
  const _tagDTBPRP_DEV_OPTIONS& options = bvr->deviceOptions;
  mount.task = bvr->task;
  mount.options = JobMode(*bvr);
  mount.mode = 0;
  mount.openSessions = 1;
  mount.mediaList = &bvr->media;
  mount.alertHandler = LclBkpRaiseDeviceAlert;
  mount.nameCounter = 0;
  mount.naming = nullptr;
  mount.mediaFolder = options.jobId;
  PrvMNTSetMediaTexts(&mount, options.mediaName, options.secondText);
  mount.rules.acceptUnlisted = 1;
  mount.rules.mediaOptions = options.options;
  mount.rules.useOnce = 1;
  mount.rules.checkParameterFlag = 1;
  mount.rules.checkPredecessor = 0;
  mount.rules.importForeign = 0;
  mount.rules.renameOnOverwrite = options.copy;
  mount.rules.moveOnOverwrite = options.built;
  mount.encryption = bvr->encryption;
}

uint32_t CountItems(const SVC_TAGGED_LIST& list) {
  uint32_t count = 0;
  for (const SVC_LIST_ITEM* at = list.list.first; at != nullptr; at = at->next) ++count;
  return count;
}

uint32_t BuildLists(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  const _tagDTBPRP_DEV_OPTIONS& options = bvr->deviceOptions;
  uint32_t media = 0;
  while (media < DTB_DEVICE_ENTRIES && EntCheckObjectId(&options.mediaTargets[media]) == SVC_OK)
    ++media;
  uint32_t devices = 0;
  while (devices < DTB_DEVICE_ENTRIES && EntCheckObjectId(&options.devices[devices]) == SVC_OK)
    ++devices;
  bool perDevice = false;
  for (uint32_t i = 0; i < devices; ++i) perDevice = perDevice || options.kinds[i] != 0;
  // The hosts are those the job's selection view selects; the media and devices are named by
  // the device options, which that view's filter hides, so they are walked in the task's view.
  uint32_t status =
      PrvTSKInitMediaList(task, &task->request, 1, media, options.mediaTargets, 0, &bvr->media);
  if (status == SVC_OK) status = PrvTSKInitHostList(task, &bvr->request, 0, &bvr->hosts);
  if (status == SVC_OK)
    status =
        PrvTSKInitDeviceList(task, &task->request, 1, devices, options.devices, options.options,
                             perDevice ? options.kinds : nullptr, 0, &bvr->devices);
  if (status == SVC_OK) status = PrvTSKInitGroupList(&bvr->groups);
  if (status == SVC_OK) status = PrvTSKInitStreamList(&bvr->streams);
  return status;
}

void ReleaseLists(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex) {
  SUP_IGNORE_STATUS(PrvTSKDeinitStreamList(&bvr->streams));
  SUP_IGNORE_STATUS(PrvTSKDeinitGroupList(&bvr->groups));
  SUP_IGNORE_STATUS(PrvTSKDeinitHostList(&bvr->hosts));
  SUP_IGNORE_STATUS(PrvTSKDeinitMediaList(&bvr->media));
  SUP_IGNORE_STATUS(PrvTSKDeinitDeviceList(bvr->task, &bvr->devices));
}

uint32_t LogTime(DTBTSK_BVR* bvr, uint32_t message) {
  DTBTASK* task = bvr->task;
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsLogDateString(&task->request, task->log, DTB_LOG_SECTION_TIMES, 0,
                               SvcGetMessagePtr(message));
  });
}

// Task lock held.
uint32_t RunBackupPhase(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  task->traceClass = DTB_BKP_TRACE;
  task->taskPhase = PHASE_BACKUP;
  task->flags &= ~uint32_t{DTB_TASK_FLAG_SELECTED_FINAL};
  SUP_IGNORE_STATUS(LogTime(bvr, MSG_BACKUP_STARTED));
  SetUpMount(bvr);
  PrvTaskLockHeld(bvr->mount.task);
  uint32_t status = BuildLists(bvr);
  if (status != SVC_OK) return status;
  if (CountItems(bvr->devices) == 0) return DTB_STATUS_NO_DEVICE;
  if (CountItems(bvr->media) == 0 &&
      (bvr->deviceOptions.options & WRITE_MODE_MASK) == WRITE_MODE_APPEND)
    return STATUS_NO_MEDIA_FOR_APPEND;
  status = DtbClsCheckLockedTaskFlags(task);
  if (status != SVC_OK) return status;
  const uint32_t mode = JobMode(*bvr);
  if (bvr->request.pointer != nullptr) {
    if ((mode & BACKUP_MODE_MASK) == BACKUP_MODE_DIFFERENTIAL)
      bvr->request.pointer->filter.requiredFlags |= SELECT_DIFFERENTIAL;
    else if ((mode & BACKUP_MODE_MASK) == BACKUP_MODE_INCREMENTAL)
      bvr->request.pointer->filter.requiredFlags |= SELECT_INCREMENTAL;
  }
  StartHosts(bvr);
  status = WaitForTaskComplete(bvr);
  // A host that could not be started, listed or run is not backed up: the backup did not go
  // well, whatever the other hosts did, so it is neither verified nor copied.
  if (status == SVC_OK) status = bvr->hostFailure;
  const bool verify = (mode & VERIFY_MODE_MASK) != 0;
  if (!verify) EndBackupHosts(bvr);
  SUP_IGNORE_STATUS(LogTime(bvr, MSG_BACKUP_ENDED));
  PrvBVRClearDeviceThroughput(bvr);
  SUP_IGNORE_STATUS(PrvMNTDeinitializeDevicesLocked(&bvr->mount, &bvr->devices, RELEASE_STREAMS));
  SUP_IGNORE_STATUS(PrvWithDatabaseLock(
      [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvBVRBuildMediaLog(bvr); }));
  SUP_IGNORE_STATUS(PrvWithDatabaseLock(
      [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvBVRBuildHostLog(bvr); }));
  if (verify) {
    EndBackupHosts(bvr);
    // A backup that went well reads back what it wrote, in this task; that is the run's status.
    if (status == SVC_OK)
      status = PrvWithoutTaskLock(task, [&] { return PrvRunTask_AutoVerify(bvr); });
  }
  SUP_IGNORE_STATUS(PrvMNTDeinitializeDevicesLocked(&bvr->mount, &bvr->devices, RELEASE_ALL));
  LclBkpCloseHosts(bvr, status);
  SUP_IGNORE_STATUS(PrvWithDatabaseLock(
      [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvBVRBuildDeviceLog(bvr); }));
  // Only a backup that went well leaves a copy behind; the scheduling's failure is the run's.
  if (status == SVC_OK) status = PrvBkpCpyScheduleCopy(bvr);
  return status;
}

}  // namespace

uint32_t PrvBVRBuildLists(DTBTSK_BVR* bvr) {
  return BuildLists(bvr);
}

void PrvBVRReleaseLists(DTBTSK_BVR* bvr) {
  ReleaseLists(bvr);
}

uint32_t PrvBkpHostScanningCount() {
  return g_scanning.load();
}

uint32_t PrvRunTask_Backup(DTBTSK_BVR* bvr) {
  DTBTASK* task = bvr->task;
  uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsGetProperty(&bvr->request, &task->jobId, PROPERTY_COPY_POLICY,
                             sizeof bvr->copyPolicy, 0, bvr->copyPolicy);
  });
  PrvTaskGuard lock(bvr->task);
  PrvTaskLockHeld(task);
  if (status == SVC_OK) status = RunBackupPhase(bvr);
  {
    PrvTaskUnlocked unlocked(bvr->task);
    SUP_IGNORE_STATUS(PrvMNTScheduleArchives(&bvr->mount, &bvr->media));
  }
  // A workgroup thread may still wait for its last host to finish: the lists go after it.
  while (task->userCount != 0) PrvBVRWaitLocked(bvr, DTB_BKP_WAIT_TASK_MS);
  ReleaseLists(bvr);
  return status;
}

void LclBkpCloseHosts(DTBTSK_BVR* bvr, uint32_t status) {
  DTBTASK* task = bvr->task;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_HOST>(
      &bvr->hosts, [&](DTBTSK_HOST& host) SUP_REQUIRES(task->pMutex) {
        if (host.task != 0 && host.firstError == SVC_OK) {
          const SVC_HANDLE connection = host.connection;
          const SVC_HANDLE streamTask = host.task;
          SUP_IGNORE_STATUS(PrvWithoutTaskLock(
              task, [&] { return EntOdsReleaseTask(connection, streamTask, status); }));
        }
        host.task = 0;
        ForgetConnection(&host);
        return uint32_t{SVC_OK};
      }));
}

void LclBkpCleanupHost(DTBTSK_BVR* bvr, DTBTSK_HOST* host, uint32_t status) {
  LclReleaseHostStreams(bvr, host);
  if ((host->flags & DTB_HOST_CLEANED_UP) != 0) return;
  Trace("Bkp: Cleanup host %s", host->head.name);
  host->flags |= DTB_HOST_CLEANED_UP;
  PrvBVRSetHostState(host, DTB_HOST_FINISHED);
  SUP_IGNORE_STATUS(PrvBVRSetHostError(host, status));
  Wake(bvr->task);
}

void LclBkpCleanupDevice(DTBTSK_BVR*, DTBTSK_DEVICE* device, uint32_t) {
  if ((device->state & DTB_DEV_DROPPED) != 0) return;
  Trace("Bkp: Cleanup device %s", device->head.name);
  device->state |= DTB_DEV_DROPPED;
}

SVC_GUID LclBkpGetCompatibleMedia(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device) {
  SVC_GUID found{};
  bool any = false;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_MEDIA>(&bvr->media, [&](DTBTSK_MEDIA& media) {
    if ((media.state & MEDIA_EXCLUDED) != 0) return uint32_t{SVC_OK};
    uint32_t mode = 0;
    SUP_IGNORE_STATUS(PrvMNTGetDeviceOpenModeLocked(&bvr->mount, device, &media, &mode));
    if (mode == OPEN_MODE_OVERWRITE) {
      if ((media.state & DTB_MEDIA_FINISHED) != 0) return uint32_t{SVC_OK};
      uint32_t flags = 0;
      const SVC_GUID id = media.head.item.tag;
      if (PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
            return DtbClsGetMediaFlags(&bvr->request, &id, &flags);
          }) != SVC_OK ||
          (flags & MEDIA_READ_ONLY) != 0)
        return uint32_t{SVC_OK};
    }
    found = media.head.item.tag;
    any = true;
    Trace("Bkp: Compatible media %s", media.head.name);
    return uint32_t{SVC_NO_MORE};
  }));
  if (!any) {
    Msg(DTB_BKP_TRACE, "Bkp: No compatible media found");
    return SVC_GUID{};
  }
  return found;
}

uint32_t LclBkpMarkUsedMedia(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device, uint32_t status,
                             uint32_t* replyMode) {
  PrvTaskLockHeld(bvr->mount.task);
  DTBTSK_MEDIA* media = device->mountedEntry;
  if (media == nullptr) media = PrvMNTFindMedia(&bvr->mount, &device->currentMedium);
  if (media == nullptr) media = PrvMNTFindMedia(&bvr->mount, &device->lastDismounted);
  if (media == nullptr) {
    *replyMode = REPLY_MODE_MEDIA;
    return 0;
  }
  if (status == STATUS_MEDIA_FAILED) {
    media->state |= MEDIA_FAILED;
    DTBTASK* task = bvr->task;
    SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsLogErrorString(&task->request, task->log, DTB_LOG_SECTION_ERRORS, status,
                                  media->head.name);
    }));
  } else {
    media->state |= DTB_MEDIA_FINISHED;
  }
  if ((device->state & DTB_DEV_CONNECTED) == 0) return 0;
  SUP_IGNORE_STATUS(PrvMNTDeinitLockedTaskDevice(&bvr->mount, device, RELEASE_MEDIUM, 1));
  if ((device->state & DTB_DEV_IN_LOADER) != 0) {
    device->alertCode = 0;
    return 0;
  }
  return 1;
}

uint32_t LclBkpRaiseDeviceAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t code,
                                uint32_t replyMode) {
  if (code == 0) return SVC_OK;
  auto* bvr = static_cast<DTBTSK_BVR*>(context->task->runnerData);
  if (device->alert != 0) {
    if (device->alertCode != code) {
      Trace("Bvr: Device %s already has alert pending", device->head.name);
      Msg(DTB_BKP_TRACE, "Bvr:    Pending alert code %e", device->alertCode);
      Msg(DTB_BKP_TRACE, "Bvr:    New alert code %e", code);
    }
    SUP_IGNORE_STATUS(PrvMNTProcessDeviceAlert(context, device));
    return SVC_OK;
  }
  device->alertCode = code;
  _tagDTBALERT_RQU alert{};
  alert.code = code;
  alert.flags = ALERT_KIND_DEVICE;
  alert.objectIds[0] = context->task->runJobId;
  alert.objectIds[2] = device->head.item.tag;
  const SVC_GUID wanted =
      device->rules != nullptr ? device->rules->requestedMedium : context->rules.requestedMedium;
  const bool wantsMedium = EntCheckObjectId(&wanted) == SVC_OK;
  bool mediaAlert = false;
  switch (code) {
    case STATUS_DEVICE_BUSY:
      SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(context->task, TASK_STATE_DEVICE_BUSY));
      device->alertCode = 0;
      break;
    case SVC_STOP_REQUESTED:
      device->alertCode = 0;
      break;
    case STATUS_MEDIA_ENDED:
    case STATUS_MEDIA_FAILED:
      if (LclBkpMarkUsedMedia(bvr, device, code, &replyMode) == 1) {
        if (code == STATUS_MEDIA_ENDED)
          alert.code = ALERT_INSERT_STAND_ALONE;
        else
          alert.code = (JobMode(*bvr) & VERIFY_MODE_MASK) != 0 ? ALERT_INSERT_VERIFY
                                                               : ALERT_INSERT_NO_VERIFY;
        mediaAlert = true;
      }
      break;
    case STATUS_NO_MEDIUM:
    case STATUS_NOT_CHANGED:
      alert.code = wantsMedium ? ALERT_INSERT_WANTED
                               : (code == STATUS_NO_MEDIUM ? ALERT_INSERT_ANY : ALERT_NOT_CHANGED);
      mediaAlert = true;
      break;
    case 1400:
    case 1401:
    case 1410:
    case 1411:
    case 1412:
    case 1413:
    case 1415:
    case 1416:
      mediaAlert = true;
      break;
    case STATUS_MEDIA_USED:
      alert.objectIds[3] = device->currentMedium;
      replyMode = REPLY_MODE_MEDIA;
      break;
    default: {
      const uint32_t status = PrvMNTProcessDefaultAlert(context, device, code, &replyMode, &alert);
      if (status != SVC_OK) return status;
      break;
    }
  }
  if (mediaAlert) {
    alert.objectIds[3] = LclBkpGetCompatibleMedia(bvr, device);
    replyMode = REPLY_MODE_MEDIA;
  }
  device->alertCode = device->alertCode == 0 ? 0 : alert.code;
  return PrvMNTRaiseAlert(context, device, replyMode, &alert);
}
