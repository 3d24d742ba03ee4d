// Device access of the Windows pass-through controller: open and close of a slot's device,
// reserve and release, and the SCSI command record carried to Windows as a direct pass-through
// request and back. The device reference a driver instance gets at open is its slot number.
#include <algorithm>
#include <cstring>

#include "dcs/scsi.h"
#include "ioc_int.h"
#include "sup/bytes.h"
#include "sup/identity.h"
#include "sup/memory.h"
#include "sup/osdwin.h"
#include "sup/osdwindisk.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "w32sim/file.h"
#include "w32sim/scsi.h"
#include "w32sim/volume.h"

namespace {

// Opens a slot's device, turns the caller's command record into a request block, sends it and
// writes the outcome back into the same record. PrvIocOpen and PrvIocOpenSlot lead to OpenSlot;
// PrvIocExecute and PrvIocPass lead to Execute, which runs Send and then Reply. The controller's
// lock guards the slots, but Send drops it around the device call, so a running count and a
// page-busy flag record what is in flight, and waiters are woken through the controller's idle
// condition. A slot must be open before a command is accepted, and CloseSlot expects no command to
// be running on it.
constexpr uint8_t kInquiry = 0x12;
constexpr uint32_t kWindows2000 = 0x500;
constexpr uint32_t kMillisecondsPerSecond = 1000;
constexpr uint32_t kCapabilityMaxTransfer = 4;  // IO_SCSI_CAPABILITIES.MaximumTransferLength
constexpr uint32_t kVolumeNameBytes = 512;
constexpr char kPageTag[] = "Ioc: transfer page";

// The request is built and read by byte offsets, not through the Windows structure, so these
// checks stop the build if the two layouts ever part, for example with another pointer size.
static_assert(IOC_REQ_HEAD_BYTES == sizeof(SCSI_PASS_THROUGH_DIRECT));
static_assert(IOC_REQ_BUFFER == offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer));
static_assert(IOC_REQ_SENSE_OFFSET == offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset));
static_assert(IOC_REQ_CDB == offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb));
// The sense area is the last part of the request, so one buffer of IOC_REQ_BYTES holds the head
// and the sense data that Windows writes back.
static_assert(uint32_t{IOC_REQ_BYTES} == uint32_t{IOC_REQ_SENSE} + uint32_t{IOC_SENSE_BYTES});

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
  return variant;
}

// One control; the Windows error, 0 when it succeeded.
uint32_t Control(SVC_FILE_HANDLE handle, DWORD code, void* in, DWORD inSize, void* out,
                 DWORD outSize) {
  // DeviceIoControl needs somewhere to put the byte count when no OVERLAPPED is passed, even
  // though the count is not used here.
  DWORD returned = 0;
  if (DeviceIoControl(handle, code, in, inSize, out, outSize, &returned, nullptr)) return 0;
  const DWORD error = GetLastError();
  // A failed call that left no error code still comes back as non-zero, because callers take 0 as
  // success.
  return error != ERROR_SUCCESS ? error : ERROR_IO_DEVICE;
}

// Resetting the handle to the invalid value makes a second call on it harmless, and it is also how
// the rest of the code sees that the slot is closed.
void CloseHandleOf(SVC_FILE_HANDLE* handle) {
  if (*handle != SVC_INVALID_FILE_HANDLE) SUP_IGNORE_STATUS(SvcExtCloseFile(*handle));
  *handle = SVC_INVALID_FILE_HANDLE;
}

// Media-change notification stops the class driver's periodic TEST UNIT READY polling; it
// matters only for a device a class driver owns, on Windows 2000 and later.
bool NotificationApplies(const IOC_DEVICE_ENTRY* slot) {
  return slot->claimed != 0 && SvcGetOSVersion() >= kWindows2000;
}

// Switches media-change notification off (`off`) or on again; 0 or the Windows error.
uint32_t SetNotification(IOC_DEVICE_ENTRY* slot, bool off, bool openSecond) {
  // The control's byte asks for notification to be disabled, so 1 switches it off and 0 switches
  // it on.
  BYTE value = off ? 1 : 0;
  uint32_t error = Control(slot->device, IOCTL_STORAGE_MCN_CONTROL, &value, 1, nullptr, 0);
  if (error == 0) return 0;
  // When the device's own handle is refused, a second handle opened with no access rights is tried
  // and kept in the slot, so that the later switch-on can go the same way. CloseSlot passes false
  // here, so closing never opens a new handle.
  if (slot->notification == SVC_INVALID_FILE_HANDLE && openSecond) {
    slot->notification = SvcExtCreateFile(slot->path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (slot->notification == SVC_INVALID_FILE_HANDLE) return GetLastError();
  }
  // With no second handle to try, the first error is the answer.
  if (slot->notification == SVC_INVALID_FILE_HANDLE) return error;
  return Control(slot->notification, IOCTL_STORAGE_MCN_CONTROL, &value, 1, nullptr, 0);
}

// The first CD-ROM volume on the slot's disk, locked; 0, 64 when there is none, or the lock's
// status.
uint32_t LockCdromVolume(IOC_DEVICE_ENTRY* slot) {
  // The slot's device and a volume are matched by disk index, since the slot's path and the
  // volume's name are different names for the same drive.
  uint32_t disk = 0;
  uint32_t status = SvcExtGetDiskIndex(slot->device, &disk);
  if (status != SVC_OK) return status;
  char name[kVolumeNameBytes];
  SVC_FILE_HANDLE search = SVC_INVALID_FILE_HANDLE;
  status = SvcExtFindFirstVolume(sizeof name, name, &search);
  while (status == SVC_OK) {
    uint32_t volumeDisk = 0;
    // The drive type is tested first, so the disk index is only asked of CD-ROM volumes. Leaving
    // by break keeps status at SVC_OK, which is how a match is told from a search that ran out.
    if (SvcExtGetDriveType(name) == DRIVE_CDROM &&
        SvcExtGetDiskIndexByPath(name, &volumeDisk) == SVC_OK && volumeDisk == disk) {
      break;
    }
    status = SvcExtFindNextVolume(search, sizeof name, name);
  }
  // The search handle is closed on both ways out of the loop, found or not, before the status is
  // looked at.
  if (search != SVC_INVALID_FILE_HANDLE) SUP_IGNORE_STATUS(SvcExtFindVolumeClose(search));
  if (status != SVC_OK) return status;
  // The volume handle stays in the slot for as long as the lock is wanted; Unlock releases and
  // closes it.
  return SvcExtLockVolumeByPath(name, &slot->volume);
}

// Lock and unlock are left out where the volumes are the recovery's own.
bool LocksApply() {
  return SvcIsDrMode() == 0 && SvcExtIsWinpeMode() == 0;
}

// Locks either through the device handle itself or through the CD-ROM volume found for it, as
// lockKind says. Where locks do not apply it succeeds with `locked` left as it was. Every failure
// becomes IOC_ST_OPEN_FAILED, with the underlying code only in the trace.
uint32_t Lock(IOC_DEVICE_ENTRY* slot) {
  if (!LocksApply()) return SVC_OK;
  if (slot->lockKind == IOC_LOCK_DEVICE) {
    const uint32_t error = Control(slot->device, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0);
    if (error != 0) {
      Msg(IOC_TRACE_IOC, "Cont: Failed to lock volume %lu", static_cast<unsigned long>(error));
      return IOC_ST_OPEN_FAILED;
    }
  } else {
    const uint32_t status = LockCdromVolume(slot);
    if (status != SVC_OK) {
      // A failed lock may have left a volume handle in the slot, and it must not outlive the
      // failure.
      CloseHandleOf(&slot->volume);
      Msg(IOC_TRACE_IOC, "Setd: Failed to open or find suitable volume path to lock %lu",
          static_cast<unsigned long>(status));
      return IOC_ST_OPEN_FAILED;
    }
  }
  slot->locked = 1;
  return SVC_OK;
}

// The counterpart of Lock, following the same lockKind. It tests the handles and not `locked`, so
// CloseSlot can call it for a disk or CD-ROM that was opened without a lock.
void Unlock(IOC_DEVICE_ENTRY* slot) {
  if (!LocksApply()) return;
  if (slot->lockKind == IOC_LOCK_DEVICE) {
    if (slot->device != SVC_INVALID_FILE_HANDLE) {
      SUP_IGNORE_STATUS(Control(slot->device, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0));
    }
  } else if (slot->volume != SVC_INVALID_FILE_HANDLE) {
    SUP_IGNORE_STATUS(SvcExtUnlockVolume(slot->volume));
    CloseHandleOf(&slot->volume);
  }
  slot->locked = 0;
}

// The close step of a close and of unloading (lock held, no command running).
void CloseSlot(IOC_DEVICE_ENTRY* slot) {
  if (slot->device == SVC_INVALID_FILE_HANDLE) return;
  // Notification is restored and the volume unlocked while the device handle is still open,
  // because both controls are sent through it.
  if (NotificationApplies(slot)) SUP_IGNORE_STATUS(SetNotification(slot, false, false));
  if (slot->deviceType == IOC_DEVICE_TYPE_CDROM || slot->deviceType == IOC_DEVICE_TYPE_DISK) {
    Unlock(slot);
  }
  CloseHandleOf(&slot->device);
  CloseHandleOf(&slot->notification);
}

// Asks the adapter for its largest transfer through the open device. An adapter that does not
// answer is passed on as null, which is different from one that answers 0.
uint32_t AdapterLimit(IOC_DEVICE_ENTRY* slot, uint32_t maxAllowed) {
  uint8_t capabilities[sizeof(IO_SCSI_CAPABILITIES)] = {};
  if (Control(slot->device, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, capabilities,
              sizeof capabilities) != 0) {
    return PrvIocTransferLimit(nullptr, maxAllowed);
  }
  const uint32_t told = bytes::GetU32(capabilities + kCapabilityMaxTransfer);
  return PrvIocTransferLimit(&told, maxAllowed);
}

// Opens the device, then sets up what commands need: the transfer limit, quiet polling and the
// short-transfer page. A failure after the device is open goes through CloseSlot, so the slot is
// closed again when an error is returned.
uint32_t OpenSlot(IOC_CONTROLLER* controller, IOC_DEVICE_ENTRY* slot, bool exclusive) {
  // A CD-ROM is opened shared even for an exclusive caller, whose exclusivity then comes from the
  // volume lock further down; other devices get it from a share mode of 0.
  const bool shared = !exclusive || slot->deviceType == IOC_DEVICE_TYPE_CDROM;
  slot->device = SvcExtCreateFile(slot->path, GENERIC_READ | GENERIC_WRITE,
                                  shared ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (slot->device == SVC_INVALID_FILE_HANDLE) {
    Msg(IOC_TRACE_IOC, "Ioc: Failed to open device handle at path %s last error %lu", slot->path,
        static_cast<unsigned long>(GetLastError()));
    return IOC_ST_OPEN_FAILED;
  }
  slot->maxTransfer = AdapterLimit(slot, controller->maxAllowedTransfer);
  Msg(IOC_TRACE_IOC, "Ioc: Max transfer size set for device %s to %lu", slot->path,
      static_cast<unsigned long>(slot->maxTransfer));
  if (NotificationApplies(slot)) {
    // A failure here is only traced: the device can still be used with the polling going on.
    const uint32_t error = SetNotification(slot, true, true);
    if (error != 0) {
      Msg(IOC_TRACE_IOC, "Cont: Failed to disble turs for device: (%ld)", static_cast<long>(error));
    }
  }
  // The page outlives a plain close, so a reopened slot may already have one and must not allocate
  // another.
  if (slot->page == nullptr) {
    void* page = nullptr;
    if (SvcAllocateMemory(IOC_PAGE_BYTES, 0, kPageTag, &page) != SVC_OK) {
      CloseSlot(slot);
      return SVC_NO_MEMORY;
    }
    slot->page = static_cast<uint8_t*>(page);
  }
  if (exclusive && slot->deviceType == IOC_DEVICE_TYPE_CDROM) {
    const uint32_t status = Lock(slot);
    if (status != SVC_OK) {
      CloseSlot(slot);
      return status;
    }
  }
  return SVC_OK;
}

// The record's command with its data at `data`, sent on the slot's device with the table
// unlocked; `hold` is locked again on return. 0 with the request answered, or the status with
// nothing moved.
uint32_t Send(IOC_CONTROLLER* controller, std::unique_lock<std::mutex>& hold,
              IOC_DEVICE_ENTRY* slot, DCS_IOPB* record, void* data, uint8_t* request) {
  PrvIocEncodeRequest(slot, record, data, request);
  // The handle is copied while the lock is held, since the slot's fields may only be read under
  // it.
  const SVC_FILE_HANDLE device = slot->device;
  // The count goes up before the lock is dropped, so a close that gets the lock meanwhile sees the
  // command and waits for it instead of closing the handle under it.
  ++slot->running;
  hold.unlock();
  // The same buffer is input and output: Windows writes the status, the moved length and the sense
  // data back over the request.
  const uint32_t error = Control(device, IOCTL_SCSI_PASS_THROUGH_DIRECT, request, IOC_REQ_BYTES,
                                 request, IOC_REQ_BYTES);
  hold.lock();
  --slot->running;
  // Wakes a close waiting for the running commands to end.
  controller->idle.notify_all();
  if (error == 0) return SVC_OK;
  const uint8_t opcode = record->bytes[SCS_CMD_CDB];
  // A failed INQUIRY is traced under the controller's own class, while any other command's failure
  // is traced as critical.
  const TRACE_MESSAGE traceClass =
      opcode == kInquiry ? uint32_t{IOC_TRACE_IOC} : uint32_t{TRACE_CRITICAL};
  Msg(traceClass, "Ioc: I/O Control Failed to %ld.%ld.%ld.%ld cmd: %2.2lx (%ld)",
      static_cast<long>(slot->address[0]), static_cast<long>(slot->address[1]),
      static_cast<long>(slot->address[2]), static_cast<long>(slot->address[3]),
      static_cast<unsigned long>(opcode), static_cast<long>(error));
  // A zero length tells the caller that no data was moved.
  bytes::PutU32(record->bytes + SCS_CMD_LENGTH, 0);
  return PrvIocMapError(error);
}

// Status, sense and the bytes moved into the record; the page's bytes to the caller for a
// short read. A length Windows grew past the asked one is refused.
uint32_t Reply(const uint8_t* request, const IOC_DEVICE_ENTRY* slot, bool shortTransfer,
               DCS_IOPB* record) {
  uint8_t* bytes = record->bytes;
  const uint32_t asked = bytes::GetU32(bytes + SCS_CMD_LENGTH);
  const uint32_t moved = bytes::GetU32(request + IOC_REQ_TRANSFER);
  const bool in = bytes::GetU32(bytes + SCS_CMD_DIRECTION) == SCS_DIR_IN;
  // With 36 bytes asked and 40 reported, a short read is refused here before anything is copied,
  // while a short write goes on and reports 36.
  if (moved > asked && shortTransfer && in) {
    Msg(TRACE_CRITICAL, "Ioc: Unexpected change in data size after call detected");
    bytes::PutU32(bytes + SCS_CMD_LENGTH, 0);
    return IOC_ST_IO_FAILED;
  }
  const uint32_t length = std::min(moved, asked);
  if (shortTransfer && in && length > 0) {
    auto* caller =
        reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(bytes::GetU64(bytes + SCS_CMD_BUFFER)));
    // Only short reads need this copy; in larger ones the device's data went straight to the
    // caller's buffer.
    std::memcpy(caller, slot->page, length);
  }
  bytes::PutU32(bytes + SCS_CMD_LENGTH, length);
  bytes[SCS_CMD_STATUS] = request[IOC_REQ_STATUS];
  // Clearing first keeps an earlier command's sense data from being taken for this one's when the
  // status is not CHECK CONDITION.
  std::memset(bytes + SCS_CMD_SENSE, 0, SCS_SENSE_BYTES);
  if (request[IOC_REQ_STATUS] == SCS_STATUS_CHECK_CONDITION) {
    // The length comes back from Windows, so it is held to the room the request has for sense
    // data.
    const uint32_t sense = std::min<uint32_t>(request[IOC_REQ_SENSE_LENGTH], IOC_SENSE_BYTES);
    std::memcpy(bytes + SCS_CMD_SENSE, request + IOC_REQ_SENSE, sense);
  }
  return SVC_OK;
}

// The record's command on an open slot's device (lock held by `hold`).
uint32_t Execute(IOC_CONTROLLER* controller, std::unique_lock<std::mutex>& hold,
                 IOC_DEVICE_ENTRY* slot, DCS_IOPB* record) {
  const uint8_t* bytes = record->bytes;
  const uint32_t cdbLength = bytes::GetU32(bytes + SCS_CMD_CDB_LENGTH);
  const uint32_t length = bytes::GetU32(bytes + SCS_CMD_LENGTH);
  const uint32_t direction = bytes::GetU32(bytes + SCS_CMD_DIRECTION);
  void* caller =
      reinterpret_cast<void*>(static_cast<uintptr_t>(bytes::GetU64(bytes + SCS_CMD_BUFFER)));
  const bool moves = direction == SCS_DIR_IN || direction == SCS_DIR_OUT;
  // A null buffer is accepted when no bytes are to move or the command has no data direction.
  if (cdbLength == 0 || cdbLength > SCS_CDB_BYTES || (moves && length > 0 && caller == nullptr)) {
    return SVC_BAD_ARGUMENT;
  }
  // A command that moves no data has nothing for the page to hold, and does not wait for it.
  const bool shortTransfer = length > 0 && length < IOC_SHORT_TRANSFER;
  if (!shortTransfer) {
    // The request holds a pointer-sized buffer address, which Windows expects to be aligned as in
    // its own structure.
    alignas(8) uint8_t request[IOC_REQ_BYTES];
    const uint32_t status = Send(controller, hold, slot, record, caller, request);
    return status != SVC_OK ? status : Reply(request, slot, false, record);
  }
  if (slot->page == nullptr) return SVC_BAD_ARGUMENT;
  // The page is the slot's one buffer: a second short transfer waits for the first.
  CtlWaitReported(controller, hold, slot, [slot] { return slot->pageBusy == 0; });
  // The wait gives up the lock, so the slot may have been closed or lost its page by now and both
  // are tested again.
  if (slot->page == nullptr || slot->device == SVC_INVALID_FILE_HANDLE) return SVC_BAD_ARGUMENT;
  // Set under the lock that Send only drops later, so no other short transfer can take the page in
  // between. It is cleared after Reply has copied the data out.
  slot->pageBusy = 1;
  // Only the bytes moved are copied back, so only the asked ones need clearing.
  std::memset(slot->page, 0, length);
  if (direction == SCS_DIR_OUT && length > 0) std::memcpy(slot->page, caller, length);
  alignas(8) uint8_t request[IOC_REQ_BYTES];
  uint32_t status = Send(controller, hold, slot, record, slot->page, request);
  if (status == SVC_OK) status = Reply(request, slot, true, record);
  slot->pageBusy = 0;
  // Wakes the next short transfer waiting for the page; Send's own wake-up came while it was still
  // busy.
  controller->idle.notify_all();
  return status;
}

}  // namespace

// Each slot's number is its index, which is what drivers later hand back as their device
// reference. The handles are set to the invalid value because that, and not zero, marks a slot as
// closed.
void PrvIocInitSlots(IOC_CONTROLLER* controller) {
  for (uint32_t n = 0; n < IOC_SLOTS; ++n) {
    IOC_DEVICE_ENTRY& slot = controller->slots[n];
    slot = IOC_DEVICE_ENTRY{};
    slot.number = n;
    slot.device = SVC_INVALID_FILE_HANDLE;
    slot.notification = SVC_INVALID_FILE_HANDLE;
    slot.volume = SVC_INVALID_FILE_HANDLE;
  }
}

// Chooses the slot's transfer limit: null gives the default, a value below IOC_MIN_TRANSFER is
// raised to it, and anything else is capped at maxAllowed.
uint32_t PrvIocTransferLimit(const uint32_t* told, uint32_t maxAllowed) {
  if (told == nullptr) return IOC_DEFAULT_MAX_TRANSFER;
  if (*told < IOC_MIN_TRANSFER) return IOC_MIN_TRANSFER;
  return std::min(*told, maxAllowed);
}

// Fills the whole request from the record, with `data` as the buffer address: the slot's page for
// a short transfer, the caller's own buffer otherwise. The first address number is not sent; only
// path, target and unit are.
void PrvIocEncodeRequest(const IOC_DEVICE_ENTRY* slot, const DCS_IOPB* record, void* data,
                         uint8_t* request) {
  const uint8_t* bytes = record->bytes;
  std::memset(request, 0, IOC_REQ_BYTES);
  bytes::PutU16(request + IOC_REQ_LENGTH, IOC_REQ_HEAD_BYTES);
  request[IOC_REQ_PATH] = static_cast<uint8_t>(slot->address[1]);
  request[IOC_REQ_TARGET] = static_cast<uint8_t>(slot->address[2]);
  request[IOC_REQ_LUN] = static_cast<uint8_t>(slot->address[3]);
  // The length is capped at SCS_CDB_BYTES because it also sets how much is copied into the
  // request's fixed command field below.
  const uint32_t cdbLength =
      std::min<uint32_t>(bytes::GetU32(bytes + SCS_CMD_CDB_LENGTH), SCS_CDB_BYTES);
  request[IOC_REQ_CDB_LENGTH] = static_cast<uint8_t>(cdbLength);
  request[IOC_REQ_SENSE_LENGTH] = IOC_SENSE_BYTES;
  const uint32_t direction = bytes::GetU32(bytes + SCS_CMD_DIRECTION);
  request[IOC_REQ_DATA_IN] = direction == SCS_DIR_OUT  ? IOC_REQ_DATA_OUT
                             : direction == SCS_DIR_IN ? IOC_REQ_DATA_IN_VALUE
                                                       : IOC_REQ_DATA_NONE;
  bytes::PutU32(request + IOC_REQ_TRANSFER, bytes::GetU32(bytes + SCS_CMD_LENGTH));
  // Windows takes whole seconds and the division rounds down: 1500 ms becomes 1, while 500 ms
  // becomes 0 and is replaced by IOC_REQ_LEAST_TIMEOUT.
  const uint32_t seconds = bytes::GetU32(bytes + SCS_CMD_TIMEOUT) / kMillisecondsPerSecond;
  bytes::PutU32(request + IOC_REQ_TIMEOUT, seconds != 0 ? seconds : IOC_REQ_LEAST_TIMEOUT);
  // The buffer's address is this process's own, in the form Windows reads it.
  bytes::PutU64(request + IOC_REQ_BUFFER, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)));
  bytes::PutU32(request + IOC_REQ_SENSE_OFFSET, IOC_REQ_SENSE);
  std::memcpy(request + IOC_REQ_CDB, bytes + SCS_CMD_CDB, cdbLength);
}

// Keeps a vanished device and a timeout apart from other failures. Send calls it only with a
// non-zero error; 0 would also map to IOC_ST_IO_FAILED.
uint32_t PrvIocMapError(uint32_t error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
      return IOC_ST_DEVICE_GONE;
    case ERROR_SEM_TIMEOUT:
      return IOC_ST_TIMED_OUT;
    default:
      return IOC_ST_IO_FAILED;
  }
}

// The full teardown: unlike PrvIocClose it also frees the page, which is why it must wait for the
// commands first. The caller passes `hold` already locked.
void PrvIocCloseDevice(IOC_CONTROLLER* controller, std::unique_lock<std::mutex>& hold,
                       IOC_DEVICE_ENTRY* slot) {
  CtlWaitForCommands(controller, hold, slot);
  CloseSlot(slot);
  if (slot->page != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(slot->page));
  slot->page = nullptr;
}

// Takes the exclusive flag in arguments[1] and the caller in arguments[2], and answers with the
// slot number in [3] and its transfer limit in [4]. A slot that is already open is answered as it
// stands; the flag counts only when the device is opened here.
uint32_t PrvIocOpen(IOC_CONTROLLER* controller, SVC_VARIANT* arguments) {
  std::lock_guard<std::mutex> hold(controller->lock);
  IOC_DEVICE_ENTRY* slot = CtlSlotOfCaller(controller->slots, &arguments[2]);
  if (slot == nullptr) return CTL_ST_NO_CALLER_SLOT;
  const bool exclusive = arguments[1].type == SVC_VT_NUMBER && arguments[1].value.u32 != 0;
  if (slot->device == SVC_INVALID_FILE_HANDLE) {
    const uint32_t status = OpenSlot(controller, slot, exclusive);
    if (status != SVC_OK) return status;
  }
  arguments[3] = Number(slot->number);
  arguments[4] = Number(slot->maxTransfer);
  return SVC_OK;
}

// Opens a slot shared and without a volume lock. It takes no lock itself, whereas PrvIocOpen holds
// the controller's lock around the same step.
uint32_t PrvIocOpenSlot(IOC_CONTROLLER* controller, IOC_DEVICE_ENTRY* slot) {
  if (slot->device != SVC_INVALID_FILE_HANDLE) return SVC_OK;
  return OpenSlot(controller, slot, false);
}

// Sends a command on a slot the controller already has in hand, so it asks only that the device be
// open, not that the slot be reserved as PrvIocExecute does.
uint32_t PrvIocPass(IOC_CONTROLLER* controller, IOC_DEVICE_ENTRY* slot, DCS_IOPB* record) {
  std::unique_lock<std::mutex> hold(controller->lock);
  if (slot->device == SVC_INVALID_FILE_HANDLE) return SVC_BAD_ARGUMENT;
  return Execute(controller, hold, slot, record);
}

uint32_t PrvIocClose(IOC_CONTROLLER* controller, SVC_VARIANT* arguments) {
  IOC_DEVICE_ENTRY* slot = CtlSlotOfNumber(controller->slots, arguments[0]);
  if (slot == nullptr) return SVC_BAD_ARGUMENT;
  std::unique_lock<std::mutex> hold(controller->lock);
  // Closing waits until no command is using the handle. The page stays with the slot for the next
  // open.
  CtlWaitForCommands(controller, hold, slot);
  CloseSlot(slot);
  return SVC_OK;
}

uint32_t PrvIocExecute(IOC_CONTROLLER* controller, SVC_VARIANT* arguments) {
  if (arguments[0].type != SVC_VT_POINTER || arguments[0].value.pointer == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  auto* record = static_cast<DCS_IOPB*>(arguments[0].value.pointer);
  SVC_VARIANT token;
  // The token is copied out because its place in the record's bytes need not be aligned for an
  // SVC_VARIANT.
  std::memcpy(&token, record->bytes + SCS_CMD_TOKEN, sizeof token);
  IOC_DEVICE_ENTRY* slot = CtlSlotOfNumber(controller->slots, token);
  if (slot == nullptr) return SVC_BAD_ARGUMENT;
  std::unique_lock<std::mutex> hold(controller->lock);
  // Tested under the lock, so the slot cannot be closed between this test and the start of the
  // command.
  if (slot->inUse == 0 || slot->reserved == 0 || slot->device == SVC_INVALID_FILE_HANDLE) {
    return SVC_BAD_ARGUMENT;
  }
  return Execute(controller, hold, slot, record);
}
