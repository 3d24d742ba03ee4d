// A backup's stream and device signals: a stream is claimed (17), gets a device (19) and a
// slot on it once the device is prepared (21), reports its root (23) and progress (16), and
// gives slot (22), device (20) and itself (18) back; a stopped stream marks its device for
// processing (27); a host that could not create its streams gives its unclaimed ones back (30).
//
// The slot map holds 128 bits: the device controller and the data stream allow 128 streams
// per device, which a 32-bit map could not hold.
#include <chrono>
#include <cstdint>
#include <cstring>

#include "dbsx_int.h"
#include "dbsxarch_int.h"
#include "dbsxbkl_int.h"
#include "dbsxbkpsig_int.h"
#include "dbsxins_int.h"
#include "dbsxjlog_int.h"
#include "dbsxmnt_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/status.h"
#include "sup/datetime.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

enum : uint32_t {
  TASK_STATE_CHOOSING_DEVICE = 30,
  TASK_STATE_RUNNING = 2,
  SIG_PROGRESS_AT = 156,
  SIG_ACTIVE_STREAMS_AT = 172,
  SIG_STATUS_AT = 212,
  ELEMENT_ACTION_WORD = 18,  // a drive's current element action in its object record
  CLASS_CATALOG_DATABASE = 0x670,
  RELEASE_CLOSE_AND_BUFFER = 3,
  DISTRIBUTION_ASYNCHRONOUS = 0,
  DISTRIBUTION_SEQUENTIAL = 1,
};

uint32_t& Word(DTBTSK_SIG* signal, uint32_t offset) {
  return signal->words[(offset - SIG_PROGRESS_AT) / 4];
}

uint64_t Quantity(DTBTSK_SIG* signal, uint32_t offset) {
  return uint64_t{Word(signal, offset)} | uint64_t{Word(signal, offset + 4)} << 32;
}

bool Valid(const SVC_GUID& id) {
  return EntCheckObjectId(&id) == SVC_OK;
}

uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  return now;
}

DTBTSK_BVR& Runner(DTBTASK* task) {
  return *static_cast<DTBTSK_BVR*>(task->runnerData);
}

template <typename Item>
uint32_t Find(SVC_TAGGED_LIST* list, const SVC_GUID& id, Item** item) {
  void* found = nullptr;
  const uint32_t status = SvcFindTaggedItemInLockedList(list, &id, &found);
  *item = status == SVC_OK ? static_cast<Item*>(found) : nullptr;
  return status;
}

struct Found {
  DTBTSK_STREAM* stream = nullptr;
  DTBTSK_HOST* host = nullptr;
  DTBTSK_DEVICE* device = nullptr;
};

// The stream and, where its ids are valid, its host and its device. A signal naming a node
// (`node` valid) speaks only for that node's streams: another host's gives 36.
uint32_t LclBkpFindStream(DTBTSK_BVR& bvr, const SVC_GUID& streamId, Found* found,
                          const SVC_GUID& node = SVC_GUID{}) {
  uint32_t status = PrvBVRFindStream(&bvr, &streamId, &found->stream);
  if (status != SVC_OK) return status;
  if (Valid(node) && !DtbSameObjectId(node, found->stream->host)) return SVC_BAD_ARGUMENT;
  if (Valid(found->stream->host)) {
    status = Find(&bvr.hosts, found->stream->host, &found->host);
    if (status != SVC_OK) return status;
  }
  if (Valid(found->stream->device))
    status = Find(&bvr.devices, found->stream->device, &found->device);
  return status;
}

bool SlotTaken(const DTBTSK_DEVICE& device, uint32_t slot) {
  return (device.slotMap[slot / 32] >> (slot % 32) & 1u) != 0;
}

void SetSlot(DTBTSK_DEVICE* device, uint32_t slot, bool taken) {
  const uint32_t bit = 1u << (slot % 32);
  if (taken) {
    device->slotMap[slot / 32] |= bit;
  } else {
    device->slotMap[slot / 32] &= ~bit;
  }
}

// A device that reports no slot count takes as many streams as the map holds.
uint32_t SlotCount(const DTBTSK_DEVICE& device) {
  return device.slotCount != 0 && device.slotCount < DTB_BKP_STREAMS_PER_DEVICE
             ? device.slotCount
             : uint32_t{DTB_BKP_STREAMS_PER_DEVICE};
}

bool WaitsOnlyForAMedium(uint32_t code) {
  return code == 1401 || code == 1403 || (code >= 1410 && code <= 1416);
}

// A device another task's job works on: its object's current element action is not 0. A
// device this task connected is its own.
bool InUseBySomeoneElse(DTBTASK* task, const DTBTSK_DEVICE& device) {
  if ((device.state & DTB_DEV_CONNECTED) != 0) return false;
  _tagDTBOBJECT object{};
  if (EntGetObject(task->clientView, &device.head.item.tag, 0, &object) != SVC_OK) return true;
  return object.otherInfo[ELEMENT_ACTION_WORD] != 0;
}

bool LclIsDeviceReadyForNewStream(DTBTASK* task, const DTBTSK_DEVICE& device) {
  if (device.alert != 0 && !WaitsOnlyForAMedium(device.alertCode)) return false;
  if ((device.state & (DTB_DEV_PROCESS | DTB_DEV_RELEASING | DTB_DEV_DEAD | DTB_DEV_DROPPED)) != 0)
    return false;
  if (device.streamAllocations >= DTB_BKP_STREAMS_PER_DEVICE) return false;
  if ((device.state & DTB_DEV_MOUNTED) != 0 && device.streamAllocations >= SlotCount(device))
    return false;
  return !InUseBySomeoneElse(task, device);
}

void FreeStreamSlot(const Found& found) {
  DTBTSK_STREAM* stream = found.stream;
  DTBTSK_DEVICE* device = found.device;
  if (device == nullptr || stream->slot < 0) return;
  const auto slot = static_cast<uint32_t>(stream->slot);
  if (slot < DTB_BKP_STREAMS_PER_DEVICE) SetSlot(device, slot, false);
  if (device->streamsInitialised != 0) --device->streamsInitialised;
  Msg(DTB_BKP_TRACE, "Bkp: Releasing stream %ld on device %s", static_cast<long>(slot),
      device->head.name);
  stream->slot = -1;
}

uint32_t DeinitStreamSlot(const Found& found) {
  if (found.host != nullptr && (found.host->flags & DTB_HOST_CLEANED_UP) != 0)
    return DTB_STATUS_HOST_CLEANED_UP;
  FreeStreamSlot(found);
  return SVC_OK;
}

void ReleaseStreamDevice(const Found& found) {
  if (found.device == nullptr) return;
  // A slot still held goes with its device: once the stream names no device, nothing could
  // give it back, and the device would lose one of its slots for the rest of the run.
  FreeStreamSlot(found);
  Msg(DTB_BKP_TRACE, "Bkp: Releasing device %s", found.device->head.name);
  if (found.device->streamAllocations != 0) --found.device->streamAllocations;
  found.stream->device = SVC_GUID{};
}

// The slot and the device a stream holds go back before the stream goes, whether or not the
// data stream gave them back itself; else the device's counts would never come down.
void GiveBackSlotAndDevice(DTBTSK_BVR& bvr, const SVC_GUID& streamId) {
  Found found;
  if (LclBkpFindStream(bvr, streamId, &found) != SVC_OK) return;
  SUP_IGNORE_STATUS(DeinitStreamSlot(found));
  ReleaseStreamDevice(found);
}

uint32_t LclBkpReleaseStream(DTBTSK_BVR& bvr, const SVC_GUID& streamId)
    SUP_REQUIRES(bvr.task->pMutex) {
  Found found;
  const uint32_t status = LclBkpFindStream(bvr, streamId, &found);
  if (status != SVC_OK) return status;
  DTBTSK_HOST* host = found.host;
  const uint32_t now = Now();
  bvr.task->periods[DTB_TSK_PERIOD_BACKUP][1] = now;
  if (host != nullptr) host->periods[DTB_TSK_PERIOD_BACKUP][1] = now;
  SUP_IGNORE_STATUS(PrvBVRReleaseStream(&bvr, host, &streamId));
  if (host == nullptr) return SVC_OK;
  if ((host->flags & DTB_HOST_CLEANED_UP) != 0) return DTB_STATUS_HOST_CLEANED_UP;
  if (host->streamsBound == 0) LclBkpHostNotAttempted(&bvr, host, SVC_OK);
  return SVC_OK;
}

void FlushSessions(DTBTSK_BVR& bvr) {
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr.devices, [](DTBTSK_DEVICE& device) {
    if ((device.state & DTB_DEV_LTF_SESSION) == 0 || device.mediaSession == 0) return uint32_t{0};
    const SVC_HANDLE session = device.mediaSession;
    SUP_IGNORE_STATUS(PrvWithDatabaseLock(
        [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvFlushSession(session); }));
    return uint32_t{SVC_OK};
  }));
}

bool NeedsDeviceProcessing(uint32_t status) {
  return (status >= 4000 && status <= 4999) || (status >= 45 && status <= 56) ||
         status == DTB_STATUS_MACHINE_UNREACHABLE || status == 131;
}

}  // namespace

uint32_t LclAreAllDevicesOffline(DTBTSK_BVR* bvr) {
  const uint32_t online = PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr->devices, [](DTBTSK_DEVICE& d) {
    return (d.state & (DTB_DEV_DROPPED | DTB_DEV_DEAD)) == 0 ? uint32_t{SVC_NO_MORE}
                                                             : uint32_t{SVC_OK};
  });
  return online == SVC_OK ? 1 : 0;
}

uint32_t PrvBkpAreAllDevicesOffline(DTBTSK_BVR* bvr) {
  PrvTaskGuard lock(bvr->task);
  return LclAreAllDevicesOffline(bvr);
}

uint32_t PrvBkpFindCompatibleStreamDevice(DTBTSK_BVR* bvr, DTBTSK_STREAM* stream,
                                          DTBTSK_DEVICE** device) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  *device = nullptr;
  SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, TASK_STATE_CHOOSING_DEVICE));
  if (LclAreAllDevicesOffline(bvr) != 0) return DTB_STATUS_NO_DEVICE;
  const uint32_t mode = bvr->deviceOptions.distribution;
  DTBTSK_DEVICE* chosen = nullptr;
  auto pass = [&](bool ownMachineOnly, bool most) {
    SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr->devices, [&](DTBTSK_DEVICE& d) {
      if (ownMachineOnly && !DtbSameObjectId(d.host, stream->host)) return uint32_t{SVC_OK};
      if (!LclIsDeviceReadyForNewStream(task, d)) return uint32_t{SVC_OK};
      // On a tie the first in list order stays.
      if (chosen == nullptr || (most ? d.streamAllocations > chosen->streamAllocations
                                     : d.streamAllocations < chosen->streamAllocations))
        chosen = &d;
      return uint32_t{SVC_OK};
    }));
  };
  if (mode == DISTRIBUTION_SEQUENTIAL) {
    pass(false, true);
  } else if (mode == DISTRIBUTION_ASYNCHRONOUS) {
    pass(true, false);
    if (chosen == nullptr) pass(false, false);
  } else {
    return SVC_BAD_ARGUMENT;
  }
  // A stream that finds no device asks again a second later: the task stays in the state of
  // seeking one until a device takes it, so its job shows what it waits for rather than a run.
  if (chosen != nullptr) SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, TASK_STATE_RUNNING));
  *device = chosen;
  return SVC_OK;
}

void LclBkpHostNotAttempted(DTBTSK_BVR* bvr, DTBTSK_HOST* host, uint32_t status) {
  if ((host->flags & DTB_HOST_REST_COUNTED) != 0) return;
  PrvBVRSetHostState(host, DTB_HOST_FINISHED);
  DTBTSK_COUNTS& counts = host->counts;
  // selected − (completed + failed), a negative difference counting as 0
  const uint64_t doneCount = uint64_t{counts.count[1]} + counts.count[2];
  const uint64_t doneBytes = counts.bytes[1] + counts.bytes[2];
  if (doneCount > counts.count[0] || doneBytes > counts.bytes[0])
    Msg(TRACE_CRITICAL, "Bkp: Host %s completed more than it selected", host->head.name);
  const auto restCount =
      static_cast<uint32_t>(doneCount < counts.count[0] ? counts.count[0] - doneCount : 0);
  const uint64_t restBytes = doneBytes < counts.bytes[0] ? counts.bytes[0] - doneBytes : 0;
  counts.count[3] = restCount;
  counts.bytes[3] = restBytes;
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskNotAttempted(bvr->task, restCount, &restBytes));
  const uint32_t error = PrvBVRSetHostError(host, status);
  if (error != SVC_OK) {
    DTBTASK* task = bvr->task;
    SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsLogErrorString(&task->request, task->log, DTB_LOG_SECTION_ERRORS, error,
                                  host->head.name);
    }));
  }
  PrvBVRSetHostState(host, DTB_HOST_FINISHED);
  host->flags |= DTB_HOST_REST_COUNTED;
  // A workgroup thread waiting for the host to finish goes on at once.
  SUP_IGNORE_STATUS(SvcSignalEvent(bvr->task->wakeEvent));
}

uint32_t LclProcessDevices(DTBTSK_BVR* bvr) {
  // Another device waits only when no usable device without a stream waits for an operator
  // or is being released out of a loader.
  const uint32_t busy = PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr->devices, [&](DTBTSK_DEVICE& d) {
    if ((d.state & (DTB_DEV_DROPPED | DTB_DEV_DEAD)) != 0 || d.streamAllocations != 0)
      return uint32_t{SVC_OK};
    const bool standAloneAlert = (d.state & DTB_DEV_IN_LOADER) == 0 && d.alert != 0;
    const bool releasing =
        (d.state & DTB_DEV_RELEASING) != 0 &&
        ((d.state & DTB_DEV_IN_LOADER) != 0 || (d.releaseMode & DTB_RELEASE_DISMOUNT) != 0);
    return standAloneAlert || releasing ? uint32_t{SVC_NO_MORE} : uint32_t{SVC_OK};
  });
  if (busy != SVC_OK) return 0;
  DTBTSK_DEVICE* device = nullptr;
  if (PrvBVRFindFirstProcessDevice(bvr, 1, &device) == 0 &&
      PrvBVRFindFirstProcessDevice(bvr, 0, &device) == 0)
    return 0;
  if (bvr->mount.alertHandler != nullptr)
    SUP_IGNORE_STATUS(bvr->mount.alertHandler(&bvr->mount, device, device->alertCode, 0));
  device->state &= ~uint32_t{DTB_DEV_PROCESS};
  return 1;
}

void LclReleaseHostStreams(DTBTSK_BVR* bvr, DTBTSK_HOST* host) {
  // Each release may remove the entry the walk stands on: the walk takes the next one first.
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_STREAM>(
      &bvr->streams, [&](DTBTSK_STREAM& stream) SUP_REQUIRES(bvr->task->pMutex) {
        if (!DtbSameObjectId(stream.host, host->head.item.tag)) return uint32_t{SVC_OK};
        const SVC_GUID id = stream.head.item.tag;
        GiveBackSlotAndDevice(*bvr, id);
        SUP_IGNORE_STATUS(LclBkpReleaseStream(*bvr, id));
        return uint32_t{SVC_OK};
      }));
}

uint32_t PrvCatch_BkpGetTaskFlags(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  Found found;
  const uint32_t status =
      LclBkpFindStream(bvr, DtbSignalStream(signal), &found, signal->signalObjectId);
  if (status != SVC_OK) return status;
  found.stream->progress[0] = Quantity(signal, SIG_PROGRESS_AT);
  found.stream->progress[1] = Quantity(signal, SIG_PROGRESS_AT + 8);
  uint32_t streams = 0;
  SUP_IGNORE_STATUS(DtbClsGetNumberOfLockedTaskStreams(task, &streams));
  Word(signal, SIG_ACTIVE_STREAMS_AT) = streams;
  if (found.device != nullptr && (found.device->state & DTB_DEV_DROPPED) != 0)
    return DTB_STATUS_MACHINE_UNREACHABLE;
  return SVC_OK;
}

uint32_t PrvCatch_BkpAllocateStream(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  DTBTSK_HOST* host = nullptr;
  uint32_t status = Find(&bvr.hosts, signal->signalObjectId, &host);
  if (status != SVC_OK) return status;
  DTBTSK_STREAM* stream = nullptr;
  status = PrvBVRFindStream(&bvr, &DtbSignalStream(signal), &stream);
  if (status != SVC_OK) return status;
  if (!DtbSameObjectId(stream->host, host->head.item.tag)) return SVC_BAD_ARGUMENT;
  stream->claimed = 1;
  DtbSignalStream(signal) = stream->head.item.tag;
  return SVC_OK;
}

uint32_t PrvCatch_BkpReleaseStream(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  PrvTaskLockHeld(bvr.task);
  Found found;
  const uint32_t status =
      LclBkpFindStream(bvr, DtbSignalStream(signal), &found, signal->signalObjectId);
  if (status != SVC_OK) return status;
  GiveBackSlotAndDevice(bvr, DtbSignalStream(signal));
  return LclBkpReleaseStream(bvr, DtbSignalStream(signal));
}

uint32_t PrvCatch_BkpAllocateDevice(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  PrvTaskLockHeld(bvr.task);
  Found found;
  uint32_t status = LclBkpFindStream(bvr, DtbSignalStream(signal), &found, signal->signalObjectId);
  if (status != SVC_OK) return status;
  DTBTSK_STREAM* stream = found.stream;
  // A stream asking again keeps the device it has: a second count on it would never be given
  // back.
  if (found.device != nullptr) {
    DtbSignalDevice(signal) = found.device->head.item.tag;
    return SVC_OK;
  }
  DTBTSK_DEVICE* device = nullptr;
  status = PrvBkpFindCompatibleStreamDevice(&bvr, stream, &device);
  if (status != SVC_OK) return status;
  if (device == nullptr) {
    // The data stream asks again a second later; meanwhile a device waiting for processing
    // may get its operator.
    DtbSignalDevice(signal) = SVC_GUID{};
    SUP_IGNORE_STATUS(LclProcessDevices(&bvr));
    return SVC_OK;
  }
  stream->device = device->head.item.tag;
  ++device->streamAllocations;
  DtbSignalDevice(signal) = device->head.item.tag;
  Msg(DTB_BKP_TRACE_STREAMS, "Bkp: Task %s Assigning stream to device %s with alloc count %lu",
      task->name, device->head.name, static_cast<unsigned long>(device->streamAllocations));
  PrvBVRLogStreamToTrace(DTB_BKP_TRACE_STREAMS, 0, &bvr, stream);
  return SVC_OK;
}

uint32_t PrvCatch_BkpReleaseDevice(DTBTASK* task, DTBTSK_SIG* signal) {
  Found found;
  const uint32_t status =
      LclBkpFindStream(Runner(task), DtbSignalStream(signal), &found, signal->signalObjectId);
  // A stream without a device changes nothing and is answered 0.
  if (status == SVC_OK) ReleaseStreamDevice(found);
  DtbSignalDevice(signal) = SVC_GUID{};
  return status;
}

uint32_t PrvCatch_BkpInitDevice(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  PrvTaskLockHeld(bvr.mount.task);
  Found found;
  uint32_t status = LclBkpFindStream(bvr, DtbSignalStream(signal), &found, signal->signalObjectId);
  if (status != SVC_OK) return status;
  DTBTSK_DEVICE* device = found.device;
  if (device == nullptr) return SVC_BAD_ARGUMENT;  // no device was allocated to the stream
  // Asked again, the stream keeps the slot it holds: a second slot would never be given back.
  if (found.stream->slot >= 0) {
    signal->deviceStream = static_cast<uint32_t>(found.stream->slot);
    return SVC_OK;
  }
  status = PrvMNTInitializeDevice(&bvr.mount, device, 1);
  if (status != SVC_OK) return status;
  status = PrvMNTGetDeviceStatus(&bvr.mount, device);
  if (status == DTB_MNT_STATUS_PREPARING) return status;
  if (status != SVC_OK) return DTB_STATUS_DEVICE_NOT_PREPARED;
  uint32_t slot = 0;
  const uint32_t slots = SlotCount(*device);
  while (slot < slots && SlotTaken(*device, slot)) ++slot;
  if (slot == slots) return DTB_STATUS_NO_STREAM_SLOT;
  DTBTSK_MEDIA* medium = nullptr;
  status = Find(&bvr.media, device->currentMedium, &medium);
  if (status != SVC_OK) return status;
  SetSlot(device, slot, true);
  ++device->streamsInitialised;
  found.stream->slot = static_cast<int32_t>(slot);
  device->state |= DTB_DEV_HELD_STREAM;
  medium->state |= DTB_MEDIA_USED;
  Msg(DTB_BKP_TRACE, "Bkp: Allocated stream, stream id: %ld on device %s", static_cast<long>(slot),
      device->head.name);
  signal->deviceStream = slot;
  return SVC_OK;
}

uint32_t PrvCatch_BkpInitDeviceHeld(DTBTASK* task, DTBTSK_SIG* signal, uint32_t holdMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
  uint32_t status = PrvCatch_BkpInitDevice(task, signal);
  // The preparation's end wakes the mount code's waiters; the stream and its device are looked
  // up afresh after each wait, as another signal may have released them meanwhile.
  while (status == DTB_MNT_STATUS_PREPARING && DtbClsCheckLockedTaskCancelled(task) == SVC_OK) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    PrvMNTWaitForChangeLocked(task, static_cast<uint32_t>(left.count()));
    status = PrvCatch_BkpInitDevice(task, signal);
  }
  return status;
}

bool PrvBkpMayHoldInit(DTBTASK* task, const DTBTSK_SIG* signal, bool inProcess) {
  if (inProcess) return true;
  DTBTSK_BVR& bvr = Runner(task);
  bool writing = false;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_STREAM>(
      &bvr.streams, [&](DTBTSK_STREAM& stream) SUP_REQUIRES(bvr.task->pMutex) {
        if (stream.slot >= 0 && DtbSameObjectId(stream.host, signal->signalObjectId))
          writing = true;
        return uint32_t{SVC_OK};
      }));
  return !writing;
}

uint32_t PrvCatch_BkpDeinitDevice(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  Found found;
  const uint32_t status =
      LclBkpFindStream(bvr, DtbSignalStream(signal), &found, signal->signalObjectId);
  if (status != SVC_OK) return status;
  return DeinitStreamSlot(found);
}

uint32_t PrvCatch_BkpSetStreamRoot(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  Found found;
  const uint32_t status =
      LclBkpFindStream(bvr, DtbSignalStream(signal), &found, signal->signalObjectId);
  if (status != SVC_OK) return status;
  DTBTSK_STREAM* stream = found.stream;
  stream->progress[0] = 0;
  stream->progress[1] = 0;
  stream->currentRoot = signal->rootObjectId;
  if (found.host != nullptr && found.host->catalogNode != 0) {
    for (uint32_t i = 0; i < stream->forkCount && stream->forkPoints != nullptr; ++i) {
      const _tagDTBOBJECT& fork = stream->forkPoints[i];
      if (!DtbSameObjectId(fork.objectId, signal->rootObjectId)) continue;
      // The catalog's own files are read next: what the sessions hold goes to them first.
      if (fork.classId == CLASS_CATALOG_DATABASE) FlushSessions(bvr);
      break;
    }
  }
  Msg(DTB_BKP_TRACE, "Bkp: Setting root %g, stream %ld on device %s", &signal->rootObjectId,
      static_cast<long>(signal->deviceStream),
      found.device != nullptr ? found.device->head.name : "");
  return SVC_OK;
}

uint32_t PrvCatch_BkpStreamStop(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  PrvTaskLockHeld(bvr.mount.task);
  DTBTSK_HOST* host = nullptr;
  uint32_t status = Find(&bvr.hosts, signal->signalObjectId, &host);
  if (status != SVC_OK) return status;
  DTBTSK_DEVICE* device = nullptr;
  status = Find(&bvr.devices, DtbSignalDevice(signal), &device);
  if (status != SVC_OK) return status;
  const uint32_t code = Word(signal, SIG_STATUS_AT);
  Msg(DTB_BKP_TRACE, "Bkp: Stream stopped between host %s and device %s due to code %ld",
      host->head.name, device->head.name, static_cast<long>(code));
  if ((host->flags & DTB_HOST_CLEANED_UP) != 0) return DTB_STATUS_HOST_CLEANED_UP;
  if (!NeedsDeviceProcessing(code)) return SVC_NO_MORE;
  PrvBVRMarkDeviceProcess(&bvr, device, code);
  if (device->streamAllocations == 0)
    SUP_IGNORE_STATUS(
        PrvMNTDeinitLockedTaskDevice(&bvr.mount, device, RELEASE_CLOSE_AND_BUFFER, 1));
  return SVC_OK;
}

uint32_t PrvCatch_BkpStreamCreationError(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  DTBTSK_HOST* host = nullptr;
  if (Find(&bvr.hosts, signal->signalObjectId, &host) != SVC_OK) return SVC_OK;
  // An unclaimed stream that was given a device or a slot all the same gives them back.
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_STREAM>(
      &bvr.streams, [&](DTBTSK_STREAM& stream) SUP_REQUIRES(bvr.task->pMutex) {
        if (stream.claimed != 0 || !DtbSameObjectId(stream.host, host->head.item.tag))
          return uint32_t{SVC_OK};
        const SVC_GUID id = stream.head.item.tag;
        GiveBackSlotAndDevice(bvr, id);
        SUP_IGNORE_STATUS(PrvBVRReleaseStream(&bvr, host, &id));
        return uint32_t{SVC_OK};
      }));
  const uint32_t code = Word(signal, SIG_STATUS_AT);
  SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsLogErrorString(&task->request, task->log, DTB_LOG_SECTION_ERRORS, code,
                                host->head.name);
  }));
  return SVC_OK;
}

uint32_t PrvCatch_BkpStreamSignal(DTBTASK* task, DTBTSK_SIG* signal) {
  switch (signal->code) {
    case DTB_SIG_GET_TASK_FLAGS:
      return PrvCatch_BkpGetTaskFlags(task, signal);
    case DTB_SIG_ALLOCATE_STREAM:
      return PrvCatch_BkpAllocateStream(task, signal);
    case DTB_SIG_RELEASE_STREAM:
      return PrvCatch_BkpReleaseStream(task, signal);
    case DTB_SIG_ALLOCATE_DEVICE:
      return PrvCatch_BkpAllocateDevice(task, signal);
    case DTB_SIG_RELEASE_DEVICE:
      return PrvCatch_BkpReleaseDevice(task, signal);
    case DTB_SIG_INIT_DEVICE:
      return PrvCatch_BkpInitDevice(task, signal);
    case DTB_SIG_DEINIT_DEVICE:
      return PrvCatch_BkpDeinitDevice(task, signal);
    case DTB_SIG_SET_STREAM_ROOT:
      return PrvCatch_BkpSetStreamRoot(task, signal);
    case DTB_SIG_STREAM_STOP:
      return PrvCatch_BkpStreamStop(task, signal);
    case DTB_SIG_STREAM_CREATION_ERROR:
      return PrvCatch_BkpStreamCreationError(task, signal);
    default:
      return SVC_NOT_HANDLED;
  }
}
