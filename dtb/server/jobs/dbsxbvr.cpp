// What backup, restore and verify tasks share: the host entries' state and first error, the
// data streams' host reports (requests 70 to 72) that change them, the task status the runner
// context shows, and the devices' alert replies and throughput the wait loops look after.
//
// Request bodies after the packet header (little-endian): 0 u64 task handle; 8 host object
// id; 24 u32 host state (70) or object count (71, 72); 28 u64 size in bytes (71, 72). 28 bytes
// for 70, 36 for 71 and 72; the reply carries no body.
//
// The counts of 71 and 72 are the data stream's provisional filter figures: kept apart from
// the host's own counts, shown while the host filters and dropped when it leaves that state,
// so the runner's counts from the backup list survive the filtering.
#include <cstdint>

#include "dbsx_int.h"
#include "dbsxbvr_int.h"
#include "dbsxdrive_int.h"
#include "dbsxmnt_int.h"
#include "dbsxobj_int.h"
#include "dbsxregcall_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dcs/device.h"
#include "dtb/class.h"
#include "dtb/objectid.h"
#include "dtb/status.h"
#include "ods/stream.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/datetime.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/taglist.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

enum : uint32_t {
  STATE_REQUEST_BYTES = kHeader + 28,
  FILTER_REQUEST_BYTES = kHeader + 36,
  // Indexes into the count and bytes arrays, for the host's own figures, the provisional ones and
  // a medium's alike.
  COUNT_SELECTED = 0,
  COUNT_COMPLETED = 1,
  // The family bits of the entries backup, verify and restore tasks add; the pass entry
  // carries them alone.
  ACTION_BVR = 0x40000000,
  PHASE_AUTO_VERIFY = 4,
  JOB_OPTIONS_COMPRESSION_AT = 16,
  CONNECTION_CHECK_SECONDS = 60,
  DEVICE_PASSES = 5,  // throughput is sampled on every fifth pass
};

uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  return now;
}

// 1037 when the machine has no registration entry; read from the registration table.
uint32_t MachineRegistration(const SVC_GUID& machine) {
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    DTB_REG_FACTS facts{};
    return PrvRegFindFactsByObjectId(&machine, &facts) == SVC_OK
               ? uint32_t{SVC_OK}
               : uint32_t{DTB_STATUS_MACHINE_UNREACHABLE};
  });
}

// The connection's state, then the machine's registration, with the task lock given up.
template <typename Dead>
uint32_t ConnectionStatus(DTBTASK* task, Dead dead, const SVC_GUID& machine)
    SUP_REQUIRES(task->pMutex) {
  // The lock is given up until this function returns, so the callers copy the connection handle
  // out of the entry first and have the lock again when they act on the status.
  PrvTaskUnlocked unlocked(task);
  const uint32_t status = dead();
  // A dead connection's status wins; the registration table is read just for a connection that
  // passed.
  return status == SVC_OK ? MachineRegistration(machine) : status;
}

// The walk stops at the first stream bound to the device by returning SVC_NO_MORE, so a result
// other than SVC_OK means one was found.
bool HoldsStream(DTBTSK_BVR& bvr, const DTBTSK_DEVICE& device) {
  return PrvForEachTaskItem<DTBTSK_STREAM>(&bvr.streams, [&](DTBTSK_STREAM& stream) {
           return DtbSameObjectId(stream.device, device.head.item.tag) ? uint32_t{SVC_NO_MORE}
                                                                       : uint32_t{SVC_OK};
         }) != SVC_OK;
}

uint32_t PerMinute(uint64_t perSecond) {
  // Multiplied in 64 bits and clipped instead of wrapping: 71582788 per second gives 4294967280,
  // while 71582789 would give 4294967340 and is shown as 4294967295.
  const uint64_t perMinute = perSecond * 60;
  return perMinute > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(perMinute);
}

enum class Report { kState, kTotals, kDelta };

uint32_t ServeHostReport(SVC_HANDLE connection, uint32_t length, uint8_t* packet, Report report) {
  // The reply is cut to the bare header before the first check, so every return below, failures
  // included, answers without a body.
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  const uint32_t needed = report == Report::kState ? STATE_REQUEST_BYTES : FILTER_REQUEST_BYTES;
  if (length < needed) return SVC_BAD_ARGUMENT;
  const uint8_t* body = packet + kHeader;
  const SVC_HANDLE handle = bytes::GetU64(body);
  const SVC_GUID hostId = DtbGetObjectId(body + 8);
  const uint32_t value = bytes::GetU32(body + 24);
  // A state request may end after 28 body bytes, so the size is read just for the two reports
  // whose length check covered it.
  const uint64_t size = report == Report::kState ? 0 : bytes::GetU64(body + 28);
  // The ticket is checked before the task is held: a stranger learns nothing of the task.
  PrvTaskPin pin;
  uint32_t status = PrvPinTaskForConnection(connection, handle, &pin);
  if (status != SVC_OK) return status;
  DTBTASK* task = pin.get();
  // Declared after the pin and therefore destroyed before it: the task stays pinned until the hold
  // has ended.
  PrvTaskSignalHold hold(task);
  if (hold.status() != SVC_OK) return hold.status();
  if (task->hosts == nullptr) {
    status = SVC_LIST_EMPTY;  // as for a host its runner's list does not hold
  } else {
    void* item = nullptr;
    status = SvcFindTaggedItemInLockedList(task->hosts, &hostId, &item);
    if (status == SVC_OK) {
      auto* host = static_cast<DTBTSK_HOST*>(item);
      switch (report) {
        case Report::kState:
          PrvBVRSetHostState(host, value);
          // The runner's waits for a host's state end at once.
          SUP_IGNORE_STATUS(SvcSignalEvent(task->wakeEvent));
          break;
        case Report::kTotals:
          PrvBVRSetHostState(host, DTB_HOST_FILTERING);
          // Totals overwrite the selected figures, so a repeated report replaces the earlier one;
          // the completed figures are left alone.
          host->provisional.count[COUNT_SELECTED] = value;
          host->provisional.bytes[COUNT_SELECTED] = size;
          break;
        case Report::kDelta:
          PrvBVRSetHostState(host, DTB_HOST_FILTERING);
          // Deltas add up: reports of 100 and then 50 objects show 150 completed. The sums start
          // again from zero once the host has left the filtering state, which clears them.
          host->provisional.count[COUNT_COMPLETED] += value;
          host->provisional.bytes[COUNT_COMPLETED] += size;
          break;
      }
    }
  }
  return status;
}

bool IsBackupOutsideVerify(const DTBTSK_BVR& bvr) {
  return bvr.task->jobClass == CNT_JOB_BACKUP && bvr.autoVerifyPhase == 0;
}

// A backup outside its automatic verify judges a medium by its state bits, so one that is loaded
// but neither used nor running stays hidden. The other passes go by the objects selected on it.
bool MediaShown(const DTBTSK_BVR& bvr, const DTBTSK_MEDIA& media) {
  if (IsBackupOutsideVerify(bvr)) return (media.state & (DTB_MEDIA_USED | DTB_MEDIA_RUNNING)) != 0;
  return media.counts.count[COUNT_SELECTED] != 0;
}

}  // namespace

uint32_t PrvGetTaskStatus_BVR(DTBTASK* task, DTBTSK_STATUS* status) {
  if (task == nullptr || status == nullptr || task->runnerData == nullptr) return SVC_BAD_ARGUMENT;
  auto& bvr = *static_cast<DTBTSK_BVR*>(task->runnerData);
  // A full table ends the report silently: what fits is shown.
  uint32_t length = 0;
  uint8_t* entry = nullptr;
  if (DtbClsAllocateTaskActionEntry(status, &entry, &length) != SVC_OK) return SVC_OK;
  bytes::PutU32(entry, ACTION_BVR);
  // The cell order is fixed by position: phase, job options, device options, compression,
  // encryption type, encryption algorithm. During the automatic verify, phase 4 takes the place of
  // the task's own phase.
  const uint32_t pass[6] = {
      bvr.autoVerifyPhase != 0 ? uint32_t{PHASE_AUTO_VERIFY} : task->taskPhase,
      bytes::GetU32(bvr.jobOptions),
      bvr.deviceOptions.options,
      bytes::GetU32(bvr.jobOptions + JOB_OPTIONS_COMPRESSION_AT),
      bvr.encryption.type,
      bvr.encryption.algorithm};
  for (uint32_t cell = 0; cell < 6; ++cell)
    DtbClsPutTaskActionNumber(entry, cell, SVC_VT_NUMBER, pass[cell]);

  // A status other than SVC_OK from adding an entry ends the walk and the report, so media and
  // devices appear just when all hosts fitted. The same length variable runs through all the
  // additions.
  uint32_t full = PrvForEachTaskItem<DTBTSK_HOST>(&bvr.hosts, [&](DTBTSK_HOST& host) {
    DTBTSK_HOST_ACTION action{};
    action.objectId = host.head.item.tag;
    action.streams = host.streamsBound;
    action.state = host.state;
    action.status = host.firstError;
    action.counts = PrvBVRHostShownCounts(host);
    return DtbClsAddTaskHostAction(status, &action, ACTION_BVR, &length);
  });
  if (full != SVC_OK) return SVC_OK;
  full = PrvForEachTaskItem<DTBTSK_MEDIA>(&bvr.media, [&](DTBTSK_MEDIA& media) -> uint32_t {
    if (!MediaShown(bvr, media)) return SVC_OK;
    DTBTSK_MEDIA_ACTION action{};
    action.objectId = media.head.item.tag;
    action.flags = media.state;
    action.counts = media.counts;
    return DtbClsAddTaskMediaAction(status, &action, ACTION_BVR, &length);
  });
  if (full != SVC_OK) return SVC_OK;
  SUP_IGNORE_STATUS(
      PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr.devices, [&](DTBTSK_DEVICE& device) -> uint32_t {
        DTBTSK_DEVICE_ACTION action{};
        action.objectId = device.head.item.tag;
        action.kbPerMinute = device.throughput;
        // The alert code field is also written when a device is marked for processing, so it is
        // reported just while an alert is outstanding.
        action.alertStatus = device.alert != 0 ? device.alertCode : 0;
        action.flags = device.state;
        uint32_t added = DtbClsAddTaskDeviceAction(status, &action, ACTION_BVR, &length);
        if (added != SVC_OK) return added;
        // The inner walk puts a device's streams directly behind its own entry. Its status becomes
        // the outer callback's, so a table that fills up among the streams stops the device walk
        // too.
        return PrvForEachTaskItem<DTBTSK_STREAM>(
            &bvr.streams, [&](DTBTSK_STREAM& stream) -> uint32_t {
              // SVC_OK here means skip and go on; another value would end the walk for this device
              // and the ones after it.
              if (!DtbSameObjectId(stream.device, device.head.item.tag) ||
                  DtbSameObjectId(stream.currentObject, SVC_GUID{}))
                return SVC_OK;
              DTBTSK_STREAM_ACTION shown{};
              shown.rootObjectId = stream.currentRoot;
              shown.currentObjectId = stream.currentObject;
              shown.bytesDone = stream.progress[0];
              shown.bytesTotal = stream.progress[1];
              return DtbClsAddTaskStreamAction(status, &shown, ACTION_BVR, &length);
            });
      }));
  return SVC_OK;
}

uint32_t PrvTSKDeinitStreamList(SVC_TAGGED_LIST* list) {
  // The fork point arrays are separate allocations reached through the entries, so they are
  // released while the list still holds those entries.
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_STREAM>(list, [](DTBTSK_STREAM& stream) {
    if (stream.forkPoints != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(stream.forkPoints));
    stream.forkPoints = nullptr;
    stream.forkCount = 0;
    return uint32_t{SVC_OK};
  }));
  SUP_IGNORE_STATUS(SvcReleaseTaggedLockedList(list));
  return SvcDeinitializeTaggedList(list);
}

void PrvBVRSetHostState(DTBTSK_HOST* host, uint32_t state) {
  // Compares with the old state, so it must run before the store. Going from 63 to 63 keeps the
  // provisional counts, which lets deltas add up; going from 63 to 75 zeroes them.
  if (host->state == DTB_HOST_FILTERING && state != DTB_HOST_FILTERING) host->provisional = {};
  host->state = state;
}

uint32_t PrvBVRSetHostError(DTBTSK_HOST* host, uint32_t status) {
  // With no error so far, 1037 is stored; a later 5033 leaves it in place and the call still
  // returns 1037. Passing SVC_OK changes nothing.
  if (host->firstError == SVC_OK) host->firstError = status;
  return host->firstError;
}

DTBTSK_COUNTS PrvBVRHostShownCounts(const DTBTSK_HOST& host) {
  if (host.state != DTB_HOST_FILTERING) return host.counts;
  // Starts from the host's own counts so that the entries other than selected and completed keep
  // their values while the host filters.
  DTBTSK_COUNTS shown = host.counts;
  for (uint32_t i : {COUNT_SELECTED, COUNT_COMPLETED}) {
    shown.count[i] = host.provisional.count[i];
    shown.bytes[i] = host.provisional.bytes[i];
  }
  return shown;
}

uint32_t PrvRpl_DTB_TASK_HOST_SET_STATE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                        uint8_t* packet) {
  return ServeHostReport(connection, length, packet, Report::kState);
}

uint32_t PrvRpl_DTB_TASK_HOST_SET_FILTER_TOTALS(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                                uint8_t* packet) {
  return ServeHostReport(connection, length, packet, Report::kTotals);
}

uint32_t PrvRpl_DTB_TASK_HOST_SET_FILTER_DELTA(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                               uint8_t* packet) {
  return ServeHostReport(connection, length, packet, Report::kDelta);
}

uint32_t PrvBVRAllocateHostTask(DTBTSK_BVR* bvr, const SVC_GUID& hostId, const char* purpose,
                                SVC_HANDLE* connection, SVC_HANDLE* streamTask) {
  DTBTASK* task = bvr->task;
  _tagDTBTKT ticket{};
  uint32_t status = PrvGetTaskTicket(task, &ticket);
  if (status == SVC_OK)
    status = DtbClsAllocateObjectConnection(&bvr->request, &hostId, purpose, connection);
  // Each step runs just when the one before succeeded. If the task allocation fails, the
  // connection opened here is not closed, and its handle stays with the caller.
  if (status == SVC_OK)
    status = EntOdsAllocateTask(*connection, &task->jobId, task->handle, bvr->job, task->log,
                                task->figures.startTime, &ticket, streamTask);
  // Reached on success and on every failure, so no path leaves the ticket on the stack.
  PrvWipe(&ticket, sizeof ticket);
  return status;
}

void PrvBVRCheckConnections(DTBTSK_BVR* bvr, DTB_BVR_HOST_HANDLER hostHandler,
                            DTB_BVR_DEVICE_HANDLER deviceHandler) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  const bool cancelled = DtbClsCheckLockedTaskCancelled(task) != SVC_OK;
  // After a check at second 1000, a call at 1059 returns at once and one at 1060 checks again. A
  // cancelled task skips this wait.
  if (!cancelled && Now() - bvr->lastConnectionCheck < CONNECTION_CHECK_SECONDS) return;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_HOST>(
      &bvr->hosts, [&](DTBTSK_HOST& host) SUP_REQUIRES(task->pMutex) {
        const SVC_HANDLE connection = host.connection;
        const uint32_t status = ConnectionStatus(
            task,
            [&] { return connection != 0 ? SvcIsConnectionDead(connection) : uint32_t{SVC_OK}; },
            host.head.item.tag);
        // The task lock is held again when the handler runs. The walk goes on after a lost host,
        // so one call can report several.
        if (status != SVC_OK && hostHandler != nullptr) hostHandler(bvr, &host, status);
        return uint32_t{SVC_OK};
      }));
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_DEVICE>(
      &bvr->devices, [&](DTBTSK_DEVICE& device) SUP_REQUIRES(task->pMutex) {
        const SVC_HANDLE handle = device.deviceHandle;
        // Unlike a host, a device without a controller connection is skipped entirely,
        // registration included.
        if (handle == 0) return uint32_t{SVC_OK};
        const uint32_t status = ConnectionStatus(
            task, [&] { return EntDcsIsConnectionDead(handle); }, device.host);
        if (status != SVC_OK && deviceHandler != nullptr) deviceHandler(bvr, &device, status);
        return uint32_t{SVC_OK};
      }));
  // A cancelled task checks again at its next call.
  bvr->lastConnectionCheck = cancelled ? 0 : Now();
}

void PrvBVRProcessDevices(DTBTSK_BVR* bvr) {
  PrvTaskLockHeld(bvr->mount.task);
  // The counter runs from 0 to 4 and wraps here, so passes 0, 5, 10 and so on take a sample.
  if (bvr->devicePass >= DEVICE_PASSES) bvr->devicePass = 0;
  const bool sample = bvr->devicePass == 0;
  uint64_t perSecond = 0;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_DEVICE>(
      &bvr->devices, [&](DTBTSK_DEVICE& d) SUP_REQUIRES(bvr->mount.task->pMutex) {
        // Alert replies are polled on every pass, which is why this stands before the sampling
        // test.
        if (d.alert != 0) SUP_IGNORE_STATUS(PrvMNTProcessDeviceAlert(&bvr->mount, &d));
        if (!sample) return uint32_t{SVC_OK};
        _tagDTBOBJECT object{};
        const SVC_GUID id = d.head.item.tag;
        // If the drive object can't be read, the device keeps its last throughput and adds nothing
        // to the task's sum for this pass.
        if (PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
              return DtbClsGetObject(&bvr->task->request, &id, 0, &object);
            }) != SVC_OK)
          return uint32_t{SVC_OK};
        const bool writing = (d.state & DTB_DEV_MOUNTED) != 0 && (d.state & DTB_DEV_DROPPED) == 0 &&
                             HoldsStream(*bvr, d);
        // The drive object holds kilobytes per second; the status shows each device per minute.
        const uint32_t rate = writing ? object.otherInfo[DTB_DRIVE_THROUGHPUT_WORD] : 0;
        d.throughput = PerMinute(rate);
        // Summed per second and converted once at the end: drives at 1000 and 2000 show 60000 and
        // 120000, and the task shows 180000.
        perSecond += rate;
        return uint32_t{SVC_OK};
      }));
  if (sample) bvr->task->figures.kbPerMinute = PerMinute(perSecond);
  ++bvr->devicePass;
}

void PrvBVRClearDeviceThroughput(DTBTSK_BVR* bvr) {
  // Sampling refreshes these figures just while the wait loops call it, so without this the last
  // rates would remain in the status report. The pass counter is left as it is.
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr->devices, [](DTBTSK_DEVICE& device) {
    device.throughput = 0;
    return uint32_t{SVC_OK};
  }));
  bvr->task->figures.kbPerMinute = 0;
}

void PrvBVRMarkDeviceProcess(DTBTSK_BVR*, DTBTSK_DEVICE* device, uint32_t status) {
  device->state |= DTB_DEV_PROCESS;
  device->alertCode = status;
  // Decides the order in which marked devices are picked. Marking a device again renews the time
  // and so moves it behind devices marked earlier.
  device->markTime = Now();
}

uint32_t PrvBVRFindFirstProcessDevice(DTBTSK_BVR* bvr, uint32_t inLoader, DTBTSK_DEVICE** device) {
  DTBTSK_DEVICE* found = nullptr;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr->devices, [&](DTBTSK_DEVICE& entry) {
    const bool loader = (entry.state & DTB_DEV_IN_LOADER) != 0;
    if ((entry.state & (DTB_DEV_DROPPED | DTB_DEV_DEAD)) != 0 ||
        (entry.state & DTB_DEV_PROCESS) == 0 || loader != (inLoader != 0) ||
        HoldsStream(*bvr, entry))
      return uint32_t{SVC_OK};
    // The strict comparison keeps the first of equal times: marks of 120, 100 and 100 select the
    // second entry.
    if (found == nullptr || entry.markTime < found->markTime) found = &entry;
    return uint32_t{SVC_OK};
  }));
  // The caller may pass null to learn just whether a device waits; otherwise the pointer is
  // written in both cases, with null when none was found.
  if (device != nullptr) *device = found;
  return found != nullptr ? 1 : 0;
}
