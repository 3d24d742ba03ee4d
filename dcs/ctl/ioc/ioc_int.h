// Internals of the Windows pass-through controller "ioc": its slot table, the controller record
// behind the instance, the pass-through request it hands Windows, and the entry points of
// device access, kept apart from the library's load entries so that a test program can drive
// them itself.
//
// Locks: the controller's `lock` guards the slot table and every slot's reservation, handles,
// transfer page and running-command count; nothing else is taken while it is held, and it is
// never held across a command on the device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ctlslot.h"
#include "dcs/iopb.h"
#include "drvframe.h"
#include "sup/instance.h"
#include "sup/osdwinfile.h"

enum : uint32_t {
  IOC_MESSAGE_GROUP = 101,
  IOC_TRACE_IOC = 330,
  IOC_TRACE_IOCUSB = 331,
  IOC_TRACE_IOCNAME = 332,
  IOC_TRACE_IOCSETD = 334,
  IOC_SLOTS = 256,  // slot 0 is never used
  IOC_PATH_BYTES = 512,
  IOC_PORTS = 64,
  IOC_PORT_ANSWER_BYTES = 32768,
  IOC_NAMES_PER_FAMILY = 32,
  IOC_GENERATED_ADAPTER = 63,
  IOC_BUS_USB = 7,  // Windows storage bus type of USB devices
  IOC_DEFAULT_MAX_TRANSFER = 65536,
  IOC_MIN_TRANSFER = 4096,
  IOC_TRANSFER_UNIT = 512,
  IOC_PAGE_BYTES = 2048,      // a slot's transfer page
  IOC_SHORT_TRANSFER = 1024,  // shorter transfers go through the page
  IOC_SENSE_BYTES = 64,
  IOC_DEVICE_TYPE_DISK = 0,
  IOC_DEVICE_TYPE_TAPE = 1,
  IOC_DEVICE_TYPE_CDROM = 5,
  IOC_DEVICE_TYPE_CHANGER = 8,
  IOC_DISABLED_START_TYPE = 4,  // a Windows service that does not start
  // Commands the controller answers.
  IOC_IOCMD_PRE_REGISTER = 0x1040007,
  IOC_IOCMD_RESCAN = 0x3000001,
  IOC_IOCMD_RESERVE = 0x3000007,
  IOC_IOCMD_RELEASE = 0x3000008,
  IOC_IOCMD_EXECUTE = 0x3000022,
  IOC_IOCMD_OPEN = 0x4000000,
  IOC_IOCMD_CLOSE = 0x4000001,
  // Statuses of the controller.
  IOC_ST_OPEN_FAILED = 4000,
  IOC_ST_TABLE_FULL = 4022,
  IOC_ST_IO_FAILED = 4024,
  IOC_ST_TIMED_OUT = 4027,
  IOC_ST_DEVICE_GONE = 4422,
};

// The pass-through request (SCSI_PASS_THROUGH_DIRECT of the 64-bit build, then the sense area),
// one buffer for input and output:
//
//   0  2 Length (56)          2  1 ScsiStatus          3  1 PathId       4  1 TargetId
//   5  1 Lun                  6  1 CdbLength           7  1 SenseInfoLength (64)
//   8  1 DataIn (0 out, 1 in, 2 none)                 12  4 DataTransferLength
//  16  4 TimeOutValue (s)    24  8 DataBuffer          32  4 SenseInfoOffset (56)
//  36 16 Cdb                 56 64 sense area
enum : uint32_t {
  IOC_REQ_LENGTH = 0,
  IOC_REQ_STATUS = 2,
  IOC_REQ_PATH = 3,
  IOC_REQ_TARGET = 4,
  IOC_REQ_LUN = 5,
  IOC_REQ_CDB_LENGTH = 6,
  IOC_REQ_SENSE_LENGTH = 7,
  IOC_REQ_DATA_IN = 8,
  IOC_REQ_TRANSFER = 12,
  IOC_REQ_TIMEOUT = 16,
  IOC_REQ_BUFFER = 24,
  IOC_REQ_SENSE_OFFSET = 32,
  IOC_REQ_CDB = 36,
  IOC_REQ_HEAD_BYTES = 56,
  IOC_REQ_SENSE = 56,
  IOC_REQ_BYTES = 120,
  IOC_REQ_DATA_OUT = 0,
  IOC_REQ_DATA_IN_VALUE = 1,
  IOC_REQ_DATA_NONE = 2,
  IOC_REQ_LEAST_TIMEOUT = 2,
};

// How a CD/DVD drive's volume is held while a driver has it exclusively.
enum IOC_LOCK_KIND : uint32_t {
  IOC_LOCK_DEVICE = 0,  // the device handle itself (device-name and SCSI port scans)
  IOC_LOCK_VOLUME = 1,  // the CD-ROM volume on the device's disk (SetupAPI scan)
};

// One device of the table.
struct IOC_DEVICE_ENTRY {
  uint32_t number;
  uint32_t present;  // seen by the current scan
  uint32_t inUse;
  uint32_t loaded;   // a driver instance was created for it
  uint32_t claimed;  // a Windows class driver owns it
  uint32_t reserved;
  uint32_t locked;
  uint32_t address[4];  // port, path, target, lun
  uint32_t deviceType;  // after identification the first byte of its inquiry data
  uint32_t maxTransfer;
  uint32_t busType;  // Windows storage bus type of the record that found it
  char path[IOC_PATH_BYTES];
  char driverKey[IOC_PATH_BYTES];  // Windows driver key of a USB device
  char serial[IOC_PATH_BYTES];     // a USB device's serial string, the serial page's fallback
  uint32_t deviceInstance;         // SetupAPI device instance (SetupAPI scan)
  SVC_HANDLE instance;
  SVC_FILE_HANDLE device;        // SVC_INVALID_FILE_HANDLE when closed
  SVC_FILE_HANDLE notification;  // the no-access open media-change control went through
  SVC_FILE_HANDLE volume;        // the locked volume of a volume-locked slot
  IOC_LOCK_KIND lockKind;
  uint8_t* page;                       // transfer page, null until the first open
  uint32_t pageBusy;                   // a short transfer is using the page
  uint32_t running;                    // commands on the device right now
  uint8_t inquiry[CTL_INQUIRY_BYTES];  // read at identification
};

struct IOC_CONTROLLER {
  SVC_HANDLE self;
  char name[INSTANCE_NAME_BYTES];
  // Settings of the instance's own section, read at the start.
  uint32_t maxAllowedTransfer;
  uint32_t forceOldDetectMode;       // the device-name scan in place of the SetupAPI scan
  uint32_t disableSerialCheck;       // no serial numbers read
  uint32_t disableRemovableStorage;  // cleared (lock held) once the service was stopped
  std::atomic<bool> scanning{false};
  uint32_t usbHubs;  // hubs opened so far by the running rescan's USB walk
  std::mutex lock;
  std::condition_variable idle;  // a slot's running count fell or its page came free
  IOC_DEVICE_ENTRY slots[IOC_SLOTS];
};

// A GUID in the memory form Windows takes: Data1, Data2, Data3, then Data4's bytes in order.
constexpr SVC_GUID PrvIocGuid(uint32_t first, uint16_t second, uint16_t third, uint64_t last) {
  SVC_GUID guid{};
  guid.data[0] = first;
  guid.data[1] = second | uint32_t{third} << 16;
  for (int i = 0; i < 8; ++i) {
    guid.data[2 + i / 4] |= static_cast<uint32_t>((last >> (56 - 8 * i)) & 0xFF) << (8 * (i % 4));
  }
  return guid;
}

DRV_MODULE* PrvIocModule();
uint32_t PrvIocIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
// The controller record of a started instance, null before the start and after the stop.
IOC_CONTROLLER* PrvIocControllerOf(_tagSYSINS* instance);

// Discovery and driver instances (iocxscan.cpp). The rescan: with [0] a number 1 Plug and Play
// enumerates the devices again first; the devices found by name (in recovery, up to Windows
// 2000, or with "forceOldDetectMode") or by their interfaces, then the SCSI ports' units, each
// present one given a driver instance, the vanished ones' slots unloaded and freed.
uint32_t PrvIocRescan(IOC_CONTROLLER* controller, const SVC_VARIANT* arguments);
// Outside recovery, with "disableRemovableStorage" still set: the removable-storage service
// stopped and disabled, once per instance life. Always 0.
uint32_t PrvIocPreRegister(IOC_CONTROLLER* controller);
// A found device's record merged into the table: a device at an occupied slot's address (a USB
// one also at its path, or at the walk's slot without one) marks that slot present, and with
// `refresh` takes the record's path and lock kind; another takes the lowest free slot. 0, or
// 4022 when no slot is free.
uint32_t PrvIocAddRecord(IOC_CONTROLLER* controller, const IOC_DEVICE_ENTRY& record, bool refresh);
// A device the USB walk found: the slot of its driver key takes its address (and serial),
// else it takes a slot of its own without a path. 0, or 4022 when no slot is free.
uint32_t PrvIocAddUsbRecord(IOC_CONTROLLER* controller, const IOC_DEVICE_ENTRY& record);
// The USB walk (iocxusb.cpp): the host controllers of the USB setup class, their root hubs in
// byte order, each hub walked once through its ports, each mass-storage device a record with
// the address of adapter 63, the hubs opened so far as its bus and its port as its device.
void PrvIocWalkUsb(IOC_CONTROLLER* controller);
// The units of SCSI ports 0 to 63 from their inquiry data blocks.
void PrvIocScanPorts(IOC_CONTROLLER* controller);
// The USB walk, then the devices of the tape, changer, CD-ROM and disk interface classes (and
// one more class scanned alike) by their interface paths; a USB device among them takes the
// address of the slot whose driver key is its parent's.
void PrvIocScanInterfaces(IOC_CONTROLLER* controller);
// The class drivers' devices by name: "\\.\Tape<n>", "\\.\CDRom<n>", "\\.\Changer<n>", n 0 to 31.
void PrvIocScanDeviceNames(IOC_CONTROLLER* controller);

// Device access (iocxacc.cpp).
// An empty table: every slot closed and numbered.
void PrvIocInitSlots(IOC_CONTROLLER* controller);
uint32_t PrvIocOpen(IOC_CONTROLLER* controller, SVC_VARIANT* arguments);
// Opens the slot's device without exclusive access unless it is open (lock held), as
// identification does; 0 or the open's status.
uint32_t PrvIocOpenSlot(IOC_CONTROLLER* controller, IOC_DEVICE_ENTRY* slot);
// One command on an open slot's device, without the reservation check (identification).
uint32_t PrvIocPass(IOC_CONTROLLER* controller, IOC_DEVICE_ENTRY* slot, DCS_IOPB* record);
uint32_t PrvIocClose(IOC_CONTROLLER* controller, SVC_VARIANT* arguments);
uint32_t PrvIocExecute(IOC_CONTROLLER* controller, SVC_VARIANT* arguments);
// Waits for the slot's running commands to end, then closes its device as a close does and
// frees its page (lock held by `hold`).
void PrvIocCloseDevice(IOC_CONTROLLER* controller, std::unique_lock<std::mutex>& hold,
                       IOC_DEVICE_ENTRY* slot);
// The transfer limit for an adapter that told `told` bytes, or told nothing (`told` null).
uint32_t PrvIocTransferLimit(const uint32_t* told, uint32_t maxAllowed);
// The request for the command record's command to the slot's address, its data at `data`.
void PrvIocEncodeRequest(const IOC_DEVICE_ENTRY* slot, const DCS_IOPB* record, void* data,
                         uint8_t* request);
// The Windows error of a failed pass-through as the controller's status.
uint32_t PrvIocMapError(uint32_t error);
