// Discovery of the Windows pass-through controller: the units of the SCSI ports' inquiry data,
// the class drivers' devices by name and the interface classes' devices, each merged into the
// slot table under its address; the rescan that gives each present device a driver instance;
// and the removable-storage service switched off at pre-registration.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ctlload.h"
#include "ioc_int.h"
#include "iocinq.h"
#include "sup/bytes.h"
#include "sup/identity.h"
#include "sup/osdwin.h"
#include "sup/osdwindevice.h"
#include "sup/osdwinsetup.h"
#include "sup/status.h"
#include "sup/svcctl.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "w32sim/file.h"
#include "w32sim/scsi.h"

namespace {

// Windows storage bus types.
enum : uint32_t {
  kBusScsi = 1,
  kBusAtapi = 2,
  kBus1394 = 4,
  kBusFibre = 6,
  kBusUsb = IOC_BUS_USB,
  kBusRaid = 8,
  kBusIscsi = 9,
  kBusSas = 10,
  kBusSata = 11,
};

constexpr uint32_t kMostUnits = 255;
constexpr uint32_t kWindows2000 = 0x500;
constexpr char kRemovableStorage[] = "NtmsSvc";
constexpr uint32_t kPresentInterfaces = 0x12;  // DIGCF_PRESENT | DIGCF_DEVICEINTERFACE
constexpr uint32_t kDeviceDataBytes = 32;      // SP_DEVINFO_DATA
constexpr uint32_t kDeviceDataInstance = 20;   // its DevInst

constexpr SVC_GUID kInterfaceClasses[] = {
    PrvIocGuid(0xEF22D396, 0x784B, 0x487A, 0xAEE8855B2786B9E0ull),
    PrvIocGuid(0x53F56310, 0xB6BF, 0x11D0, 0x94F200A0C91EFB8Bull),  // medium changers
    PrvIocGuid(0x53F5630B, 0xB6BF, 0x11D0, 0x94F200A0C91EFB8Bull),  // tapes
    PrvIocGuid(0x53F56308, 0xB6BF, 0x11D0, 0x94F200A0C91EFB8Bull),  // CD-ROMs
    PrvIocGuid(0x53F56307, 0xB6BF, 0x11D0, 0x94F200A0C91EFB8Bull),  // disks
};
constexpr uint32_t kAddressPort = 4;  // SCSI_ADDRESS: length, then port, path, target, lun

// A device-name family: its path pattern, the bus number of generated addresses and its type.
struct Family {
  const char* pattern;
  uint32_t bus;
  uint32_t deviceType;
};
constexpr Family kFamilies[] = {{"\\\\.\\Tape%lu", 1, IOC_DEVICE_TYPE_TAPE},
                                {"\\\\.\\CDRom%lu", 3, IOC_DEVICE_TYPE_CDROM},
                                {"\\\\.\\Changer%lu", 4, IOC_DEVICE_TYPE_CHANGER}};

// USB addresses come from the walk's hub count, so a USB device is known by its path too; the
// walk's own slot has no path yet and is the device its interface names.
bool SameDevice(const IOC_DEVICE_ENTRY& slot, const IOC_DEVICE_ENTRY& record) {
  if (std::memcmp(slot.address, record.address, sizeof slot.address) != 0) return false;
  return record.busType != kBusUsb || slot.path[0] == 0 || std::strcmp(slot.path, record.path) == 0;
}

IOC_DEVICE_ENTRY Record(const uint32_t (&address)[4], uint32_t claimed, uint32_t deviceType,
                        uint32_t busType, const char* path) {
  IOC_DEVICE_ENTRY record{};
  std::memcpy(record.address, address, sizeof record.address);
  record.claimed = claimed;
  record.deviceType = deviceType;
  record.busType = busType;
  std::snprintf(record.path, sizeof record.path, "%s", path);
  record.lockKind = IOC_LOCK_DEVICE;
  return record;
}

void ScanPort(IOC_CONTROLLER* controller, uint32_t port, std::vector<uint8_t>& answer) {
  char path[32];
  std::snprintf(path, sizeof path, "\\\\.\\SCSI%lu:", static_cast<unsigned long>(port));
  const SVC_FILE_HANDLE handle =
      SvcExtCreateFile(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == SVC_INVALID_FILE_HANDLE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
      Msg(IOC_TRACE_IOC, "Ioc: Failed to open port %s (%lu)", path,
          static_cast<unsigned long>(error));
    }
    return;
  }
  DWORD returned = 0;
  const bool read = DeviceIoControl(handle, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, answer.data(),
                                    static_cast<DWORD>(answer.size()), &returned, nullptr) != 0;
  const DWORD error = read ? ERROR_SUCCESS : GetLastError();
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
  if (!read) {
    Msg(IOC_TRACE_IOC, "Ioc: Failed to get inquiry data from port %s (%lu)", path,
        static_cast<unsigned long>(error));
    return;
  }
  IOC_PORT_UNIT units[kMostUnits];
  uint32_t count = 0;
  const uint32_t size = returned < answer.size() ? returned : static_cast<uint32_t>(answer.size());
  if (PrvIocReadInquiryBlock(answer.data(), size, units, kMostUnits, &count) != SVC_OK) {
    Msg(IOC_TRACE_IOC, "Ioc: Damaged inquiry data from port %s, %lu units read", path,
        static_cast<unsigned long>(count));
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t address[4] = {port, units[i].bus, units[i].target, units[i].lun};
    SUP_IGNORE_STATUS(PrvIocAddRecord(
        controller, Record(address, units[i].claimed, units[i].deviceType, kBusScsi, path), false));
  }
}

// The SCSI address Windows gives the open device; false when it gives none.
bool ScsiAddress(SVC_FILE_HANDLE handle, uint32_t (&address)[4]) {
  uint8_t answer[sizeof(SCSI_ADDRESS)] = {};
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, answer, sizeof answer, &returned,
                       nullptr) ||
      returned < sizeof answer) {
    return false;
  }
  for (uint32_t i = 0; i < 4; ++i) address[i] = answer[kAddressPort + i];
  return true;
}

// The storage bus type of the open device, SCSI when it cannot be told.
uint32_t BusTypeOf(SVC_FILE_HANDLE handle, uint32_t* status) {
  uint32_t busType = kBusScsi;
  *status = SvcExtScsiGetInquiryInfoByHandle(handle, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                             &busType);
  return *status == SVC_OK ? busType : uint32_t{kBusScsi};
}

// The address of the slot the USB walk made for the device's parent, found by its driver key.
bool UsbAddress(IOC_CONTROLLER* controller, uint32_t device, uint32_t (&address)[4]) {
  uint32_t parent = 0;
  if (const uint32_t status = SvcExtCMGetParent(device, &parent)) {
    Msg(IOC_TRACE_IOCSETD, "Setd: Failed to get parent (%lu)", static_cast<unsigned long>(status));
    return false;
  }
  char key[IOC_PATH_BYTES] = {};
  if (const uint32_t status = SvcExtCMGetDeviceDriverKey(parent, sizeof key, key)) {
    Msg(IOC_TRACE_IOCSETD, "Setd: Failed to get driver key for usb device (%lu)",
        static_cast<unsigned long>(status));
    return false;
  }
  std::lock_guard<std::mutex> hold(controller->lock);
  for (uint32_t n = 1; n < IOC_SLOTS; ++n) {
    const IOC_DEVICE_ENTRY& slot = controller->slots[n];
    if (slot.inUse == 0 || slot.driverKey[0] == 0 || strcasecmp(slot.driverKey, key) != 0) {
      continue;
    }
    std::memcpy(address, slot.address, sizeof address);
    Msg(IOC_TRACE_IOCSETD, "Setd: Found usb device %s at address %lu-%lu-%lu-%lu", key,
        static_cast<unsigned long>(address[0]), static_cast<unsigned long>(address[1]),
        static_cast<unsigned long>(address[2]), static_cast<unsigned long>(address[3]));
    return true;
  }
  Msg(IOC_TRACE_IOCSETD, "Setd: Failed to locate matching device for driver key %s (%e)", key,
      SVC_NO_ENTRY);
  return false;
}

void ScanInterface(IOC_CONTROLLER* controller, const char* path, uint32_t index, uint32_t device) {
  Msg(IOC_TRACE_IOCSETD, "Setd: Opening device at symbolic path %s", path);
  const SVC_FILE_HANDLE handle =
      SvcExtCreateFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == SVC_INVALID_FILE_HANDLE) {
    Msg(IOC_TRACE_IOCSETD, "Setd: Failed to open symbolic path (%lu)",
        static_cast<unsigned long>(GetLastError()));
    return;
  }
  uint32_t asked = 0;
  uint32_t busType = BusTypeOf(handle, &asked);
  uint32_t address[4] = {};
  bool found = false;
  switch (busType) {
    case kBusScsi:
    case kBusAtapi:
    case kBusFibre:
    case kBusRaid:
    case kBusIscsi:
    case kBusSas:
    case kBusSata:
      found = ScsiAddress(handle, address);
      if (found) break;
      Msg(IOC_TRACE_IOCSETD, "SetDi: Mapped incorrectly defined bus type %lu to Usb",
          static_cast<unsigned long>(busType));
      busType = kBusUsb;
      found = UsbAddress(controller, device, address);
      break;
    case kBus1394:
      address[0] = IOC_GENERATED_ADAPTER;
      address[2] = index;
      Msg(IOC_TRACE_IOCSETD, "Name: Generated Firewire address %lu-%lu-%lu-%lu",
          static_cast<unsigned long>(address[0]), 0ul, static_cast<unsigned long>(address[2]), 0ul);
      found = true;
      break;
    case kBusUsb:
      found = UsbAddress(controller, device, address);
      break;
    default:
      Msg(IOC_TRACE_IOCSETD, "Setd: Skipping device at bus type %lu",
          static_cast<unsigned long>(busType));
      break;
  }
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
  if (!found) return;
  IOC_DEVICE_ENTRY record = Record(address, 1, 0, busType, path);
  record.deviceInstance = device;
  record.lockKind = IOC_LOCK_VOLUME;
  SUP_IGNORE_STATUS(PrvIocAddRecord(controller, record, true));
}

void ScanInterfaceClass(IOC_CONTROLLER* controller, const SVC_GUID& guid) {
  Msg(IOC_TRACE_IOCSETD, "Setd: Building list of devices for interface class %g", &guid);
  void* list = nullptr;
  if (const uint32_t status = SvcExtSetDiGetClassDevs(&guid, kPresentInterfaces, &list)) {
    Msg(IOC_TRACE_IOCSETD, "Setd: Failed to build device list (%lu)",
        static_cast<unsigned long>(status));
    return;
  }
  for (uint32_t index = 0;; ++index) {
    char path[IOC_PATH_BYTES] = {};
    alignas(8) uint8_t deviceData[kDeviceDataBytes] = {};
    const uint32_t status =
        SvcExtSetDiEnumDeviceInterfaces(list, &guid, index, sizeof path, path, deviceData);
    if (status != SVC_OK) {
      Msg(IOC_TRACE_IOCSETD, "Setd: Failed to enumerate for interface class (%lu)",
          static_cast<unsigned long>(status));
      break;
    }
    ScanInterface(controller, path, index, bytes::GetU32(deviceData + kDeviceDataInstance));
  }
  SUP_IGNORE_STATUS(SvcExtSetDiDestroyDeviceInfoList(list));
}

// The address of an opened device by its bus type; false when it is skipped.
bool AddressOf(SVC_FILE_HANDLE handle, uint32_t busType, const Family& family, uint32_t number,
               uint32_t (&address)[4]) {
  switch (busType) {
    case kBusScsi:
    case kBusAtapi:
    case kBusRaid:
    case kBusIscsi:
    case kBusSas:
    case kBusSata: {
      if (!ScsiAddress(handle, address)) {
        Msg(IOC_TRACE_IOCNAME, "Name: Failed to get scsi address (%lu)",
            static_cast<unsigned long>(GetLastError()));
        return false;
      }
      Msg(IOC_TRACE_IOCNAME, "Name: Got scsi address %lu-%lu-%lu-%lu",
          static_cast<unsigned long>(address[0]), static_cast<unsigned long>(address[1]),
          static_cast<unsigned long>(address[2]), static_cast<unsigned long>(address[3]));
      return true;
    }
    case kBus1394:
    case kBusUsb:
      address[0] = IOC_GENERATED_ADAPTER;
      address[1] = family.bus;
      address[2] = number;
      address[3] = 0;
      Msg(IOC_TRACE_IOCNAME,
          busType == kBus1394 ? "Name: Generated Firewire address %lu-%lu-%lu-%lu"
                              : "Name: Generated usb address %lu-%lu-%lu-%lu",
          static_cast<unsigned long>(address[0]), static_cast<unsigned long>(address[1]),
          static_cast<unsigned long>(address[2]), static_cast<unsigned long>(address[3]));
      return true;
    default:
      return false;
  }
}

void ScanName(IOC_CONTROLLER* controller, const Family& family, uint32_t number) {
  char path[32];
  std::snprintf(path, sizeof path, family.pattern, static_cast<unsigned long>(number));
  const SVC_FILE_HANDLE handle =
      SvcExtCreateFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == SVC_INVALID_FILE_HANDLE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
      Msg(IOC_TRACE_IOCNAME, "Ioc: Failed to open device %s (%lu)", path,
          static_cast<unsigned long>(error));
    }
    return;
  }
  uint32_t busType = kBusScsi;
  const uint32_t asked = SvcExtScsiGetInquiryInfoByHandle(handle, 0, nullptr, 0, nullptr, 0,
                                                          nullptr, 0, nullptr, &busType);
  if (asked != SVC_OK) {
    Msg(IOC_TRACE_IOCNAME, "Ioc: Failed to determine bus type for device %s (%e)", path, asked);
    busType = kBusScsi;
  }
  uint32_t address[4] = {};
  const bool found = AddressOf(handle, busType, family, number, address);
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
  if (!found) return;
  SUP_IGNORE_STATUS(
      PrvIocAddRecord(controller, Record(address, 1, family.deviceType, busType, path), true));
}

// The controller's operations on a slot for the shared rescan.
struct Ops {
  static uint32_t Open(IOC_CONTROLLER* controller, IOC_DEVICE_ENTRY* slot) {
    return PrvIocOpenSlot(controller, slot);
  }
  static void Close(IOC_CONTROLLER* controller, std::unique_lock<std::mutex>& hold,
                    IOC_DEVICE_ENTRY* slot) {
    PrvIocCloseDevice(controller, hold, slot);
  }
  static bool IsOpen(const IOC_DEVICE_ENTRY* slot) {
    return slot->device != SVC_INVALID_FILE_HANDLE || slot->notification != SVC_INVALID_FILE_HANDLE;
  }
  static uint32_t Pass(IOC_CONTROLLER* controller, IOC_DEVICE_ENTRY* slot, DCS_IOPB* record) {
    return PrvIocPass(controller, slot, record);
  }
  static void Where(const IOC_DEVICE_ENTRY* slot, char* text, uint32_t capacity) {
    std::snprintf(text, capacity, "%s", slot->path);
  }
};

// The lowest free slot, filled from the record (lock held); 4022 when none is free.
uint32_t Occupy(IOC_CONTROLLER* controller, const IOC_DEVICE_ENTRY& record) {
  IOC_DEVICE_ENTRY* free = nullptr;
  for (uint32_t n = 1; n < IOC_SLOTS && free == nullptr; ++n) {
    if (controller->slots[n].inUse == 0) free = &controller->slots[n];
  }
  if (free == nullptr) {
    Msg(IOC_TRACE_IOC, "Ioc: No free slot for device at path %s (%e)", record.path,
        IOC_ST_TABLE_FULL);
    return IOC_ST_TABLE_FULL;
  }
  Msg(IOC_TRACE_IOC, "Ioc: Adding new device at path %s", record.path);
  // The slot keeps its page and closed handles; the rest is the record's.
  const uint32_t number = free->number;
  uint8_t* page = free->page;
  *free = record;
  free->number = number;
  free->page = page;
  free->inUse = 1;
  free->present = 1;
  free->reserved = 0;
  free->loaded = 0;
  free->locked = 0;
  free->instance = 0;
  free->device = SVC_INVALID_FILE_HANDLE;
  free->notification = SVC_INVALID_FILE_HANDLE;
  free->volume = SVC_INVALID_FILE_HANDLE;
  free->pageBusy = 0;
  free->running = 0;
  return SVC_OK;
}

}  // namespace

uint32_t PrvIocAddRecord(IOC_CONTROLLER* controller, const IOC_DEVICE_ENTRY& record, bool refresh) {
  std::lock_guard<std::mutex> hold(controller->lock);
  Msg(IOC_TRACE_IOC, "Ioc: Adding device at address %lu-%lu-%lu-%lu",
      static_cast<unsigned long>(record.address[0]), static_cast<unsigned long>(record.address[1]),
      static_cast<unsigned long>(record.address[2]), static_cast<unsigned long>(record.address[3]));
  for (uint32_t n = 1; n < IOC_SLOTS; ++n) {
    IOC_DEVICE_ENTRY& slot = controller->slots[n];
    if (slot.inUse == 0 || !SameDevice(slot, record)) continue;
    slot.present = 1;
    if (refresh) {
      Msg(IOC_TRACE_IOC, "Ioc: Adding pre-exisintg device %s at path %s", slot.path, record.path);
      if (record.path[0] != 0) std::memcpy(slot.path, record.path, sizeof slot.path);
      if (record.driverKey[0] != 0) {
        std::memcpy(slot.driverKey, record.driverKey, sizeof slot.driverKey);
      }
      if (record.serial[0] != 0) std::memcpy(slot.serial, record.serial, sizeof slot.serial);
      slot.lockKind = record.lockKind;
      slot.deviceInstance = record.deviceInstance;
    }
    return SVC_OK;
  }
  return Occupy(controller, record);
}

uint32_t PrvIocAddUsbRecord(IOC_CONTROLLER* controller, const IOC_DEVICE_ENTRY& record) {
  std::lock_guard<std::mutex> hold(controller->lock);
  for (uint32_t n = 1; n < IOC_SLOTS; ++n) {
    IOC_DEVICE_ENTRY& slot = controller->slots[n];
    if (slot.inUse == 0 || strcasecmp(slot.driverKey, record.driverKey) != 0) continue;
    std::memcpy(slot.address, record.address, sizeof slot.address);
    if (record.serial[0] != 0) std::memcpy(slot.serial, record.serial, sizeof slot.serial);
    slot.present = 1;
    return SVC_OK;
  }
  Msg(IOC_TRACE_IOC, "Ioc: Adding device at address %lu-%lu-%lu-%lu",
      static_cast<unsigned long>(record.address[0]), static_cast<unsigned long>(record.address[1]),
      static_cast<unsigned long>(record.address[2]), static_cast<unsigned long>(record.address[3]));
  return Occupy(controller, record);
}

void PrvIocScanPorts(IOC_CONTROLLER* controller) {
  std::vector<uint8_t> answer(IOC_PORT_ANSWER_BYTES);
  for (uint32_t port = 0; port < IOC_PORTS; ++port) ScanPort(controller, port, answer);
}

void PrvIocScanInterfaces(IOC_CONTROLLER* controller) {
  PrvIocWalkUsb(controller);
  for (const SVC_GUID& guid : kInterfaceClasses) ScanInterfaceClass(controller, guid);
}

void PrvIocScanDeviceNames(IOC_CONTROLLER* controller) {
  for (const Family& family : kFamilies) {
    for (uint32_t number = 0; number < IOC_NAMES_PER_FAMILY; ++number) {
      ScanName(controller, family, number);
    }
  }
}

uint32_t PrvIocRescan(IOC_CONTROLLER* controller, const SVC_VARIANT* arguments) {
  const bool reenumerate =
      arguments != nullptr && arguments[0].type == SVC_VT_NUMBER && arguments[0].value.u32 == 1;
  return CtlRescan<Ops>(controller, [controller, reenumerate] {
    if (reenumerate) SUP_IGNORE_STATUS(SvcExtRescanForDevices());
    if (SvcIsDrMode() != 0 || SvcGetOSVersion() <= kWindows2000 ||
        controller->forceOldDetectMode != 0) {
      PrvIocScanDeviceNames(controller);
    } else {
      PrvIocScanInterfaces(controller);
    }
    PrvIocScanPorts(controller);
  });
}

uint32_t PrvIocPreRegister(IOC_CONTROLLER* controller) {
  if (SvcIsDrMode() != 0) return SVC_OK;
  {
    std::lock_guard<std::mutex> hold(controller->lock);
    if (controller->disableRemovableStorage == 0) return SVC_OK;
    controller->disableRemovableStorage = 0;
  }
  uint32_t startType = 0;
  const uint32_t asked = SvcExtGetServiceStartType(kRemovableStorage, &startType);
  if (asked == SVC_OK) {
    Msg(IOC_TRACE_IOC, "Ioc: Disabling service %s, start type was %lu", kRemovableStorage,
        static_cast<unsigned long>(startType));
  } else {
    Msg(IOC_TRACE_IOC, "Ioc: Disabling service %s, start type unknown (%e)", kRemovableStorage,
        asked);
  }
  SUP_IGNORE_STATUS(SvcStopService(nullptr, kRemovableStorage));
  if (const uint32_t set = SvcExtSetServiceStartType(kRemovableStorage, IOC_DISABLED_START_TYPE)) {
    Msg(IOC_TRACE_IOC, "Ioc: Failed to disable service %s (%e)", kRemovableStorage, set);
  }
  return SVC_OK;
}
