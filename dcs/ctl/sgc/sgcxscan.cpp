// Discovery of the pass-through controller: the slot table merged with the nodes of
// sys/class/scsi_generic, each device identified by INQUIRY, and one driver instance per
// device created with its command line, kept while the device stays, replaced when its type
// changes and released when it goes.
#include <cstdio>
#include <cstring>

#include "dcs/ident.h"
#include "dcs/iopb.h"
#include "dcs/scsi.h"
#include "devtext.h"
#include "sgc_int.h"
#include "sup/bytes.h"
#include "sup/module.h"
#include "sup/osdsg.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kEvpd = 0x01;
constexpr uint8_t kIdentityPage = 0xDC;
constexpr uint8_t kSerialPage = 0x80;
constexpr uint32_t kCommandLineBytes = 1024;

// One INQUIRY of 128 bytes through the execute path, without retries.
uint32_t Inquire(SGC_CONTROLLER* controller, SGC_SLOT* slot, uint8_t flags, uint8_t page,
                 uint8_t* buffer, uint32_t* transferred, uint8_t* statusByte) {
  DCS_IOPB record{};
  uint8_t* bytes = record.bytes;
  bytes::PutU32(bytes + SCS_CMD_CODE, SGC_IOCMD_EXECUTE);
  bytes::PutU32(bytes + SCS_CMD_TIMEOUT, SGC_IDENTIFY_TIMEOUT_MS);
  bytes::PutU32(bytes + SCS_CMD_CDB_LENGTH, 6);
  const uint8_t cdb[6] = {kInquiry, flags, page, 0, SGC_INQUIRY_BYTES, 0};
  std::memcpy(bytes + SCS_CMD_CDB, cdb, sizeof cdb);
  bytes::PutU32(bytes + SCS_CMD_DIRECTION, SCS_DIR_IN);
  bytes::PutU32(bytes + SCS_CMD_LENGTH, SGC_INQUIRY_BYTES);
  bytes::PutU64(bytes + SCS_CMD_BUFFER, reinterpret_cast<uintptr_t>(buffer));
  const uint32_t status = PrvSgcPass(controller, slot, &record);
  *transferred = bytes::GetU32(bytes + SCS_CMD_LENGTH);
  *statusByte = bytes[SCS_CMD_STATUS];
  return status;
}

// The identity page when the device has it, else the standard inquiry data.
uint32_t Identify(SGC_CONTROLLER* controller, SGC_SLOT* slot, uint8_t* inquiry) {
  uint32_t transferred = 0;
  uint8_t statusByte = 0;
  std::memset(inquiry, 0, SGC_INQUIRY_BYTES);
  if (Inquire(controller, slot, kEvpd, kIdentityPage, inquiry, &transferred, &statusByte) ==
          SVC_OK &&
      statusByte == SCS_STATUS_GOOD) {
    return SVC_OK;
  }
  std::memset(inquiry, 0, SGC_INQUIRY_BYTES);
  const uint32_t status = Inquire(controller, slot, 0, 0, inquiry, &transferred, &statusByte);
  if (status != SVC_OK) return status;
  if (statusByte != SCS_STATUS_GOOD) return SGC_ST_IDENTIFY;
  return SVC_OK;
}

uint32_t OpenLocked(SGC_CONTROLLER* controller, SGC_SLOT* slot) {
  std::lock_guard<std::mutex> hold(controller->lock);
  return PrvSgcOpenNode(slot, controller->maxAllowedTransfer);
}

void CloseLocked(SGC_CONTROLLER* controller, SGC_SLOT* slot) {
  std::unique_lock<std::mutex> hold(controller->lock);
  PrvSgcCloseNode(controller, hold, slot);
}

// Open, identify and close; the first byte of what was read in `type`.
uint32_t Probe(SGC_CONTROLLER* controller, SGC_SLOT* slot, uint8_t* inquiry) {
  uint32_t status = OpenLocked(controller, slot);
  if (status == SVC_OK) status = Identify(controller, slot, inquiry);
  CloseLocked(controller, slot);
  return status;
}

// The serial from the unit serial number page, kept only when the command line may carry it.
void ReadSerial(SGC_CONTROLLER* controller, SGC_SLOT* slot, char* serial, uint32_t capacity) {
  serial[0] = 0;
  if (controller->disableSerialCheck != 0) return;
  uint8_t page[SGC_INQUIRY_BYTES] = {};
  uint32_t transferred = 0;
  uint8_t statusByte = 0;
  if (Inquire(controller, slot, kEvpd, kSerialPage, page, &transferred, &statusByte) != SVC_OK ||
      statusByte != SCS_STATUS_GOOD) {
    std::memset(page, 0, sizeof page);
    transferred = 0;
  }
  if (ScsIsSerialNumberValid(page, transferred, serial, capacity) == 0) serial[0] = 0;
  if (DrvSerialIsSafe(serial) == 0) {
    Msg(SGC_TRACE_IOC, "Ioc: Serial number of device at %lu-%lu-%lu-%lu dropped",
        static_cast<unsigned long>(slot->address[0]), static_cast<unsigned long>(slot->address[1]),
        static_cast<unsigned long>(slot->address[2]), static_cast<unsigned long>(slot->address[3]));
    serial[0] = 0;
  }
}

// Stops and releases the slot's instance with the table unlocked (its stop calls back),
// then closes the node once no command runs on it.
void Unload(SGC_CONTROLLER* controller, SGC_SLOT* slot) {
  SVC_HANDLE instance = 0;
  {
    std::lock_guard<std::mutex> hold(controller->lock);
    if (slot->loaded == 0) return;
    instance = slot->instance;
  }
  SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(instance));
  std::unique_lock<std::mutex> hold(controller->lock);
  PrvSgcCloseNode(controller, hold, slot);
  slot->reserved = 0;
  slot->instance = 0;
  slot->loaded = 0;
}

uint32_t Load(SGC_CONTROLLER* controller, SGC_SLOT* slot, SVC_HANDLE profile) {
  Unload(controller, slot);
  uint8_t inquiry[SGC_INQUIRY_BYTES];
  uint32_t status = OpenLocked(controller, slot);
  if (status == SVC_OK) status = Identify(controller, slot, inquiry);
  if (status != SVC_OK) {
    CloseLocked(controller, slot);
    slot->present = 0;
    return status;
  }
  SUP_IGNORE_STATUS(ScsPrepareInquiryData(inquiry));
  char serial[SCS_SERIAL_BYTES];
  ReadSerial(controller, slot, serial, sizeof serial);
  CloseLocked(controller, slot);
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
  char line[kCommandLineBytes];
  std::snprintf(
      line, sizeof line, "-bind='%s' -adapter=%ld -bus=%ld -device=%ld -lun=%ld -serial=%s",
      controller->name, static_cast<long>(slot->address[0]), static_cast<long>(slot->address[1]),
      static_cast<long>(slot->address[2]), static_cast<long>(slot->address[3]), serial);
  Msg(SGC_TRACE_IOC, "Ioc: Loading device %s:%s:/dev/sg%lu", name, module,
      static_cast<unsigned long>(slot->node));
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
bool NeedsLoad(SGC_CONTROLLER* controller, SGC_SLOT* slot) {
  bool loaded = false;
  bool open = false;
  SVC_HANDLE instance = 0;
  {
    std::lock_guard<std::mutex> hold(controller->lock);
    loaded = slot->loaded != 0;
    open = slot->handle >= 0;
    instance = slot->instance;
  }
  if (loaded && SvcIsInstanceHandleValid(instance) != 0) {
    if (open) return false;
    uint8_t inquiry[SGC_INQUIRY_BYTES];
    if (Probe(controller, slot, inquiry) != SVC_OK) {
      Unload(controller, slot);
      return false;
    }
    if (inquiry[0] == slot->deviceType) return false;
  }
  return slot->present != 0;
}

// The node's record merged into the table: a device at a known address stays in its slot.
void Add(SGC_CONTROLLER* controller, const OSD_SG_DEVICE& device) {
  std::lock_guard<std::mutex> hold(controller->lock);
  Msg(SGC_TRACE_IOC, "Ioc: Adding device at address %lu-%lu-%lu-%lu",
      static_cast<unsigned long>(device.address[0]), static_cast<unsigned long>(device.address[1]),
      static_cast<unsigned long>(device.address[2]), static_cast<unsigned long>(device.address[3]));
  SGC_SLOT* free = nullptr;
  for (uint32_t n = 1; n < SGC_SLOTS; ++n) {
    SGC_SLOT& slot = controller->slots[n];
    if (slot.inUse == 0) {
      if (free == nullptr) free = &slot;
      continue;
    }
    if (std::memcmp(slot.address, device.address, sizeof slot.address) == 0) {
      slot.present = 1;
      slot.node = device.index;
      return;
    }
  }
  if (free == nullptr) {
    Msg(SGC_TRACE_IOC, "Ioc: No free slot for device /dev/sg%lu (%e)",
        static_cast<unsigned long>(device.index), SGC_ST_TABLE_FULL);
    return;
  }
  const uint32_t number = static_cast<uint32_t>(free - controller->slots);
  *free = SGC_SLOT{};
  free->number = number;
  free->inUse = 1;
  free->present = 1;
  std::memcpy(free->address, device.address, sizeof free->address);
  free->node = device.index;
  free->deviceType = device.type;
  free->handle = -1;
}

}  // namespace

uint32_t PrvSgcRescan(SGC_CONTROLLER* controller) {
  if (controller->scanning.exchange(true)) return SVC_OK;
  {
    std::lock_guard<std::mutex> hold(controller->lock);
    for (SGC_SLOT& slot : controller->slots) slot.present = 0;
  }
  OSD_SG_DEVICE devices[OSD_SG_MAX_DEVICES];
  uint32_t count = 0;
  if (uint32_t listed = SvcExtSgListDevices(devices, OSD_SG_MAX_DEVICES, &count)) {
    Msg(SGC_TRACE_IOC, "Ioc: Failed to list SCSI generic devices (%e)", listed);
    count = 0;
  }
  for (uint32_t i = 0; i < count; ++i) Add(controller, devices[i]);
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) {
    controller->scanning.store(false);
    return status;
  }
  for (uint32_t n = 1; n < SGC_SLOTS; ++n) {
    SGC_SLOT* slot = &controller->slots[n];
    if (slot->inUse == 0 || !NeedsLoad(controller, slot)) continue;
    SUP_IGNORE_STATUS(Load(controller, slot, profile));
  }
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  for (uint32_t n = 1; n < SGC_SLOTS; ++n) {
    SGC_SLOT* slot = &controller->slots[n];
    if (slot->inUse == 0 || slot->present != 0) continue;
    Unload(controller, slot);
    std::lock_guard<std::mutex> hold(controller->lock);
    slot->inUse = 0;
  }
  controller->scanning.store(false);
  return SVC_OK;
}
