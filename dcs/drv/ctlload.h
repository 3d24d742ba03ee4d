// What the pass-through controllers share about a rescan: every slot marked absent, the
// controller's discovery marking what it sees, each present device identified by INQUIRY and
// given one driver instance with its command line (kept while the device stays, replaced when
// its type changes), and the slots of vanished devices unloaded and freed.
//
// A controller type has, besides what ctlslot.h names, `self`, `name`, `disableSerialCheck` and
// `scanning` (atomic); a slot type has `present`, `address`, `deviceType` and `inquiry` (and may
// have a `serial` text, taken where the serial page gives none). The
// controller's operations on a slot come as an `Ops` type:
//   static uint32_t Open(Controller*, Slot*)               open for identification (lock held)
//   static void Close(Controller*, unique_lock&, Slot*)  close once no command runs (lock held)
//   static bool IsOpen(const Slot*)                       a driver has the device open (lock held)
//   static uint32_t Pass(Controller*, Slot*, DCS_IOPB*)   one command, without the reservation
//   check static void Where(const Slot*, char*, uint32_t)       the device's path for the load line
// The controller's lock is never held across a driver instance's allocation, start or stop
// (those call back into the controller) nor across a command on the device.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "ctlslot.h"
#include "dcs/ident.h"
#include "dcs/iopb.h"
#include "dcs/scsi.h"
#include "devtext.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"

enum : uint32_t {
  CTL_IDENTIFY_TIMEOUT_MS = 2000,
  CTL_TRACE_IOC = 330,
  CTL_COMMAND_LINE_BYTES = 1024,
  CTL_PATH_TEXT_BYTES = 512,
};

namespace ctl_load {

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kEvpd = 0x01;
constexpr uint8_t kIdentityPage = 0xDC;
constexpr uint8_t kSerialPage = 0x80;

// One INQUIRY of 128 bytes through the execute path, without retries.
template <class Ops, class Controller, class Slot>
uint32_t Inquire(Controller* controller, Slot* slot, uint8_t flags, uint8_t page, uint8_t* buffer,
                 uint32_t* transferred, uint8_t* statusByte) {
  DCS_IOPB record{};
  uint8_t* bytes = record.bytes;
  bytes::PutU32(bytes + SCS_CMD_CODE, DCS_IOCMD_EXECUTE_SCSI);
  bytes::PutU32(bytes + SCS_CMD_TIMEOUT, CTL_IDENTIFY_TIMEOUT_MS);
  bytes::PutU32(bytes + SCS_CMD_CDB_LENGTH, 6);
  const uint8_t cdb[6] = {kInquiry, flags, page, 0, CTL_INQUIRY_BYTES, 0};
  std::memcpy(bytes + SCS_CMD_CDB, cdb, sizeof cdb);
  bytes::PutU32(bytes + SCS_CMD_DIRECTION, SCS_DIR_IN);
  bytes::PutU32(bytes + SCS_CMD_LENGTH, CTL_INQUIRY_BYTES);
  bytes::PutU64(bytes + SCS_CMD_BUFFER, reinterpret_cast<uintptr_t>(buffer));
  const uint32_t status = Ops::Pass(controller, slot, &record);
  *transferred = bytes::GetU32(bytes + SCS_CMD_LENGTH);
  *statusByte = bytes[SCS_CMD_STATUS];
  return status;
}

// The identity page when the device has it, else the standard inquiry data.
template <class Ops, class Controller, class Slot>
uint32_t Identify(Controller* controller, Slot* slot, uint8_t* inquiry) {
  uint32_t transferred = 0;
  uint8_t statusByte = 0;
  std::memset(inquiry, 0, CTL_INQUIRY_BYTES);
  if (Inquire<Ops>(controller, slot, kEvpd, kIdentityPage, inquiry, &transferred, &statusByte) ==
          SVC_OK &&
      statusByte == SCS_STATUS_GOOD) {
    return SVC_OK;
  }
  std::memset(inquiry, 0, CTL_INQUIRY_BYTES);
  const uint32_t status = Inquire<Ops>(controller, slot, 0, 0, inquiry, &transferred, &statusByte);
  if (status != SVC_OK) return status;
  if (statusByte != SCS_STATUS_GOOD) return CTL_ST_IDENTIFY;
  return SVC_OK;
}

template <class Ops, class Controller, class Slot>
uint32_t OpenLocked(Controller* controller, Slot* slot) {
  std::lock_guard<std::mutex> hold(controller->lock);
  return Ops::Open(controller, slot);
}

template <class Ops, class Controller, class Slot>
void CloseLocked(Controller* controller, Slot* slot) {
  std::unique_lock<std::mutex> hold(controller->lock);
  Ops::Close(controller, hold, slot);
}

// Open, identify and close.
template <class Ops, class Controller, class Slot>
uint32_t Probe(Controller* controller, Slot* slot, uint8_t* inquiry) {
  uint32_t status = OpenLocked<Ops>(controller, slot);
  if (status == SVC_OK) status = Identify<Ops>(controller, slot, inquiry);
  CloseLocked<Ops>(controller, slot);
  return status;
}

// The serial from the unit serial number page, kept only when the command line may carry it.
template <class Ops, class Controller, class Slot>
void ReadSerial(Controller* controller, Slot* slot, char* serial, uint32_t capacity) {
  serial[0] = 0;
  if (controller->disableSerialCheck != 0) return;
  uint8_t page[CTL_INQUIRY_BYTES] = {};
  uint32_t transferred = 0;
  uint8_t statusByte = 0;
  if (Inquire<Ops>(controller, slot, kEvpd, kSerialPage, page, &transferred, &statusByte) !=
          SVC_OK ||
      statusByte != SCS_STATUS_GOOD) {
    std::memset(page, 0, sizeof page);
    transferred = 0;
  }
  if (ScsIsSerialNumberValid(page, transferred, serial, capacity) == 0) serial[0] = 0;
  // A slot that knows a serial of its own (a USB device's string) gives it where the page
  // gives none; one that does not fit is left out rather than cut.
  if constexpr (requires { slot->serial; }) {
    const size_t length = strnlen(slot->serial, sizeof slot->serial);
    if (serial[0] == 0 && length < capacity && length < sizeof slot->serial) {
      std::memcpy(serial, slot->serial, length + 1);
    }
  }
  if (DrvSerialIsSafe(serial) == 0) {
    Msg(CTL_TRACE_IOC, "Ioc: Serial number of device at %lu-%lu-%lu-%lu dropped",
        static_cast<unsigned long>(slot->address[0]), static_cast<unsigned long>(slot->address[1]),
        static_cast<unsigned long>(slot->address[2]), static_cast<unsigned long>(slot->address[3]));
    serial[0] = 0;
  }
}

// Stops and releases the slot's instance with the table unlocked (its stop calls back),
// then closes the device once no command runs on it.
template <class Ops, class Controller, class Slot>
void Unload(Controller* controller, Slot* slot) {
  SVC_HANDLE instance = 0;
  {
    std::lock_guard<std::mutex> hold(controller->lock);
    if (slot->loaded == 0) return;
    instance = slot->instance;
  }
  SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(instance));
  std::unique_lock<std::mutex> hold(controller->lock);
  Ops::Close(controller, hold, slot);
  slot->reserved = 0;
  slot->instance = 0;
  slot->loaded = 0;
}

template <class Ops, class Controller, class Slot>
uint32_t Load(Controller* controller, Slot* slot, SVC_HANDLE profile) {
  Unload<Ops>(controller, slot);
  uint8_t inquiry[CTL_INQUIRY_BYTES];
  uint32_t status = OpenLocked<Ops>(controller, slot);
  if (status == SVC_OK) status = Identify<Ops>(controller, slot, inquiry);
  if (status != SVC_OK) {
    CloseLocked<Ops>(controller, slot);
    slot->present = 0;
    return status;
  }
  SUP_IGNORE_STATUS(ScsPrepareInquiryData(inquiry));
  char serial[SCS_SERIAL_BYTES];
  ReadSerial<Ops>(controller, slot, serial, sizeof serial);
  CloseLocked<Ops>(controller, slot);
  {
    std::lock_guard<std::mutex> hold(controller->lock);
    slot->deviceType = inquiry[0];
    std::memcpy(slot->inquiry, inquiry, sizeof inquiry);
  }
  char name[INSTANCE_NAME_BYTES];
  if (uint32_t built = ScsBuildDeviceNameEx(name, sizeof name, slot->address, inquiry, serial)) {
    slot->present = 0;
    return built;
  }
  const char* module = nullptr;
  uint32_t classId = 0;
  status = CtlGetDevicePrefix(inquiry, &module, &classId);
  if (status != SVC_OK) {
    slot->present = 0;
    return status;
  }
  char line[CTL_COMMAND_LINE_BYTES];
  std::snprintf(
      line, sizeof line, "-bind='%s' -adapter=%ld -bus=%ld -device=%ld -lun=%ld -serial=%s",
      controller->name, static_cast<long>(slot->address[0]), static_cast<long>(slot->address[1]),
      static_cast<long>(slot->address[2]), static_cast<long>(slot->address[3]), serial);
  char where[CTL_PATH_TEXT_BYTES];
  Ops::Where(slot, where, sizeof where);
  Msg(CTL_TRACE_IOC, "Ioc: Loading device %s:%s:%s", name, module, where);
  status = SvcPutCommandLineInProfile(profile, line);
  SVC_HANDLE instance = 0;
  if (status == SVC_OK) {
    status = SvcAllocateInstance(controller->self, classId, module, name, &instance);
  }
  // Without the module's library the kernel stands in its unknown module, which drives
  // nothing: that is no module for the device. The class asked is only a filter: the REV
  // driver is asked for as a tape drive and is an optical one.
  uint32_t type = 0;
  if (status == SVC_OK &&
      (SvcGetInstanceTypeByHandle(instance, &type) != SVC_OK || type == DRIVER_TYPE_UNKNOWN)) {
    SUP_IGNORE_STATUS(SvcReleaseInstance(instance));
    status = SVC_NOT_SUPPORTED;
  }
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Ioc: Error loading device %s:%s (%e)", name, module, status);
    slot->present = 0;
    return status;
  }
  {
    std::lock_guard<std::mutex> hold(controller->lock);
    slot->instance = instance;
    slot->loaded = 1;
  }
  SUP_IGNORE_STATUS(SvcStartInstance(instance, profile));
  return SVC_OK;
}

// A loaded slot whose instance still stands keeps it unless its device type changed; true
// when the slot is to be loaded (again).
template <class Ops, class Controller, class Slot>
bool NeedsLoad(Controller* controller, Slot* slot) {
  bool loaded = false;
  bool open = false;
  SVC_HANDLE instance = 0;
  {
    std::lock_guard<std::mutex> hold(controller->lock);
    loaded = slot->loaded != 0;
    open = Ops::IsOpen(slot);
    instance = slot->instance;
  }
  if (loaded && SvcIsInstanceHandleValid(instance) != 0) {
    if (open) return false;
    uint8_t inquiry[CTL_INQUIRY_BYTES];
    if (Probe<Ops>(controller, slot, inquiry) != SVC_OK) {
      Unload<Ops>(controller, slot);
      return false;
    }
    if (inquiry[0] == slot->deviceType) return false;
  }
  return slot->present != 0;
}

}  // namespace ctl_load

// The rescan: a second one that comes while one runs returns 0 at once. `discover()` merges
// what the controller finds into the table; the reconciliation then runs with the system
// profile, whose open failure is the rescan's status (vanished slots are then kept).
template <class Ops, class Controller, class Discover>
uint32_t CtlRescan(Controller* controller, Discover discover) {
  if (controller->scanning.exchange(true)) return SVC_OK;
  {
    std::lock_guard<std::mutex> hold(controller->lock);
    for (auto& slot : controller->slots) slot.present = 0;
  }
  discover();
  SVC_HANDLE profile = 0;
  const uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) {
    controller->scanning.store(false);
    return status;
  }
  constexpr size_t kSlots = std::extent_v<decltype(Controller::slots)>;
  for (size_t n = 1; n < kSlots; ++n) {
    auto* slot = &controller->slots[n];
    if (slot->inUse == 0 || !ctl_load::NeedsLoad<Ops>(controller, slot)) continue;
    SUP_IGNORE_STATUS(ctl_load::Load<Ops>(controller, slot, profile));
  }
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  for (size_t n = 1; n < kSlots; ++n) {
    auto* slot = &controller->slots[n];
    if (slot->inUse == 0 || slot->present != 0) continue;
    ctl_load::Unload<Ops>(controller, slot);
    std::lock_guard<std::mutex> hold(controller->lock);
    slot->inUse = 0;
  }
  controller->scanning.store(false);
  return SVC_OK;
}
