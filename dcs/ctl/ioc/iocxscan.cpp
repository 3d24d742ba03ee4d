// Discovery of the Windows pass-through controller: the units of the SCSI ports' inquiry data
// and the class drivers' devices by name, each merged into the slot table under its address.
#include <cstdio>
#include <cstring>
#include <vector>

#include "ioc_int.h"
#include "iocinq.h"
#include "sup/bytes.h"
#include "sup/osdwindevice.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "w32sim/file.h"
#include "w32sim/scsi.h"

namespace {

// Windows storage bus types.
enum : uint32_t {
  kBusScsi = 1,
  kBusAtapi = 2,
  kBus1394 = 4,
  kBusUsb = 7,
  kBusRaid = 8,
  kBusIscsi = 9,
  kBusSas = 10,
  kBusSata = 11,
};

constexpr uint32_t kMostUnits = 255;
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

bool SameDevice(const IOC_DEVICE_ENTRY& slot, const IOC_DEVICE_ENTRY& record) {
  if (std::memcmp(slot.address, record.address, sizeof slot.address) != 0) return false;
  return record.busType != kBusUsb || std::strcmp(slot.path, record.path) == 0;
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
      uint8_t answer[sizeof(SCSI_ADDRESS)] = {};
      DWORD returned = 0;
      if (!DeviceIoControl(handle, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, answer, sizeof answer,
                           &returned, nullptr) ||
          returned < sizeof answer) {
        Msg(IOC_TRACE_IOCNAME, "Name: Failed to get scsi address (%lu)",
            static_cast<unsigned long>(GetLastError()));
        return false;
      }
      for (uint32_t i = 0; i < 4; ++i) address[i] = answer[kAddressPort + i];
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

}  // namespace

uint32_t PrvIocAddRecord(IOC_CONTROLLER* controller, const IOC_DEVICE_ENTRY& record, bool refresh) {
  std::lock_guard<std::mutex> hold(controller->lock);
  Msg(IOC_TRACE_IOC, "Ioc: Adding device at address %lu-%lu-%lu-%lu",
      static_cast<unsigned long>(record.address[0]), static_cast<unsigned long>(record.address[1]),
      static_cast<unsigned long>(record.address[2]), static_cast<unsigned long>(record.address[3]));
  IOC_DEVICE_ENTRY* free = nullptr;
  for (uint32_t n = 1; n < IOC_SLOTS; ++n) {
    IOC_DEVICE_ENTRY& slot = controller->slots[n];
    if (slot.inUse == 0) {
      if (free == nullptr) free = &slot;
      continue;
    }
    if (!SameDevice(slot, record)) continue;
    slot.present = 1;
    if (refresh) {
      Msg(IOC_TRACE_IOC, "Ioc: Adding pre-exisintg device %s at path %s", slot.path, record.path);
      if (record.path[0] != 0) std::memcpy(slot.path, record.path, sizeof slot.path);
      slot.lockKind = record.lockKind;
    }
    return SVC_OK;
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

void PrvIocScanPorts(IOC_CONTROLLER* controller) {
  std::vector<uint8_t> answer(IOC_PORT_ANSWER_BYTES);
  for (uint32_t port = 0; port < IOC_PORTS; ++port) ScanPort(controller, port, answer);
}

void PrvIocScanDeviceNames(IOC_CONTROLLER* controller) {
  for (const Family& family : kFamilies) {
    for (uint32_t number = 0; number < IOC_NAMES_PER_FAMILY; ++number) {
      ScanName(controller, family, number);
    }
  }
}
