// The loader base class that loader drivers (physical and virtual changers) defer their
// unhandled device commands to, the binding of a loader's drive elements to drive instances,
// the drive allocations counted on a loader, and the loader jobs built on them: restow, moves,
// inventory changes and re-initialisation requests.
//
// Element numbers share one space: drive elements 0 to 99, storage slots 100 to 1299 (slot n
// is 100 + n), import/export elements 1300 to 1499.
//
// IOPB fields of the physical loader commands a loader driver implements:
//   geometry (0x3010002)        results: 8 drive elements, 12 slots, 16 import/export, 20 flags
//   find drive (0x3010003)      8 drive element; result 12 the drive's handle (u64), 3: none
//   media GUID (0x3010004/5)    8 element; 12 the GUID
//   serial (0x3010007)          8 element; result 12 the serial number text
//   move (0x3010008)            16 source element, 20 destination element
//   element status (0x301000C)  8 element; results 12 full flag, 16 source element
//                               (0xFFFFFFFF unknown), 20 barcode text (64 bytes)
// The loader move (0x300001E) carries the requesting drive's record at 8 (a pointer of this
// process, 0 for none), the source at 16 and the destination at 20.
#pragma once

#include <cstdint>

#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "sup/base.h"
#include "sup/instance.h"
#include "sup/variant.h"

enum : uint32_t {
  DCS_FIRST_SLOT_ELEMENT = 100,
  DCS_FIRST_PORT_ELEMENT = 1300,
  DCS_LAST_ELEMENT = 1499,
  DCS_RESTOW_LAST_ELEMENT = 1399,  // a restow never walks beyond it
  DCS_NO_ELEMENT = 0xFFFFFFFFu,
  DCS_BARCODE_BYTES = 64,
  // Geometry words of a loader record and of its registration items 8 to 11.
  DCS_GEOMETRY_DRIVES = 0,
  DCS_GEOMETRY_SLOTS = 1,
  DCS_GEOMETRY_PORTS = 2,
  DCS_GEOMETRY_FLAGS = 3,
  DCS_GEOMETRY_IDENTIFY_BY_LOAD = 0x100,  // identify every element by loading it
  DCS_REGISTRATION_GEOMETRY = 8,          // items 8 to 11 of a loader
  DCS_REGISTRATION_LOADER = 8,            // item 8 of a bound drive: its loader's handle
  DCS_REGISTRATION_ELEMENT = 9,           // item 9 of a bound drive: its drive element
  DCS_MENU_EJECT_MAGAZINE = 0xFF8404,
  // IOPB fields of the loader commands.
  DCS_IOPB_ELEMENT = 8,
  DCS_IOPB_ELEMENT_FULL = 12,
  DCS_IOPB_ELEMENT_SOURCE = 16,
  DCS_IOPB_ELEMENT_BARCODE = 20,
  DCS_IOPB_GEOMETRY = 8,
  DCS_IOPB_FOUND_DRIVE = 12,
  DCS_IOPB_MOVE_DRIVE = 8,
  DCS_IOPB_MOVE_SOURCE = 16,
  DCS_IOPB_MOVE_DESTINATION = 20,
  DCS_IOPB_BIND_LOADER = 8,
  DCS_IOPB_BIND_DRIVE = 16,
  // Physical loader commands.
  DCS_IOCMD_PHY_GEOMETRY = 0x3010002,
  DCS_IOCMD_PHY_FIND_DRIVE = 0x3010003,
  DCS_IOCMD_PHY_GET_MEDIA_GUID = 0x3010004,
  DCS_IOCMD_PHY_SET_MEDIA_GUID = 0x3010005,
  DCS_IOCMD_PHY_MEDIA_SERIAL = 0x3010007,
  DCS_IOCMD_PHY_MOVE = 0x3010008,
  DCS_IOCMD_PHY_INIT_ELEMENT_STATUS = 0x301000b,
  DCS_IOCMD_PHY_ELEMENT_STATUS = 0x301000c,
  DCS_IOCMD_PHY_EJECT_MAGAZINE = 0x301002e,
  // Statuses of the loader base class.
  DCS_STATUS_WRONG_CLASS = 94,
  DCS_STATUS_SOURCE_EMPTY = 4019,
  DCS_STATUS_DESTINATION_FULL = 4020,
  DCS_STATUS_ALREADY_BOUND = 4025,
  DCS_STATUS_NOT_BOUND = 4026,
  DCS_STATUS_DRIVE_NOT_READY = 4036,
  DCS_STATUS_CLEANED = 4037,
  DCS_STATUS_NO_MEDIA = 4038,
  DCS_STATUS_NO_CLEANING_CARTRIDGE = 4306,
  DCS_STATUS_CARTRIDGE_USED_UP = 4307,
  DCS_STATUS_NO_REINIT = 4464,
  DCS_STATUS_NO_REINIT_CLEARED = 4465,
  DCS_STATUS_ELEMENT_EXCLUDED = 4470,
  DCS_STATUS_BIND_FAILED = 4471,
  // Init states (control code 33).
  DCS_INIT_STATE_NONE = 0,
  DCS_INIT_STATE_RUNNING = 1,
  DCS_INIT_STATE_DONE = 2,
  DCS_INIT_STATE_FAILED = 3,
};

// The loader base class: start and stop, settings, geometry and drive binding, and the
// loader commands mapped onto the driver's physical ones under the loader's device lock;
// every other code goes to the generic class. 38 for an instance whose record is not a
// started loader's.
SUP_STATUS DcsClsLoaderClassIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);

// Binding of drive instances to drive elements: 38 for an instance not valid or not running,
// 94 for a wrong class of loader or drive, 36 for an element of 100 or more, 4025 for a drive
// or element already bound, 4026 for an unbind of a drive that is not bound.
SUP_STATUS DcsClsBindLoaderToDevice(_tagDCSLDR* loader, SVC_HANDLE device, uint32_t element);
SUP_STATUS DcsClsUnbindLoaderFromDevice(_tagDCSLDR* loader, SVC_HANDLE device);
SUP_STATUS DcsClsUnbindLoaderFromDeviceByHandle(SVC_HANDLE loader, SVC_HANDLE device);

// The 3056-byte default configuration page of a virtual loader of that name (its first storage
// folder below the virtual devices' path); 36 for an invalid name.
SUP_STATUS DcsClsVldGetDefaultConfig(const char* name, uint8_t* record);
// Binds every drive element the driver finds a drive for; 4071 when one cannot be looked up,
// 4471 when a found one cannot be bound.
SUP_STATUS DcsClsBindLoaderDevices(_tagDCSLDR* loader);
SUP_STATUS DcsClsBindLoaderDevicesByHandle(SVC_HANDLE loader);

// Drive allocations counted on the loader: 4000 while the loader itself is allocated and the
// reservation key is 0, 3 while its instance stops (nothing counted).
SUP_STATUS DcsClsAddLoaderAlloc(_tagDCSLDR* loader, uint32_t reservationKey);
SUP_STATUS DcsClsAddLoaderAllocByHandle(SVC_HANDLE loader, uint32_t reservationKey);
SUP_STATUS DcsClsRemoveLoaderAlloc(_tagDCSLDR* loader);
SUP_STATUS DcsClsRemoveLoaderAllocByHandle(SVC_HANDLE loader);
SUP_STATUS DcsClsGetLoaderAllocCount(_tagDCSLDR* loader, uint32_t* count);
SUP_STATUS DcsClsGetLoaderAllocCountByHandle(SVC_HANDLE loader, uint32_t* count);

// The init state and status of the drive's loader; 3 when the drive is not bound.
SUP_STATUS DcsClsSetLoaderInitState(_tagDCSDEV* drive, uint32_t state, uint32_t status);
// One element's status through the drive's loader: full flag, source element and up to
// `length` bytes of the barcode (terminated within them); each output may be null.
SUP_STATUS DcsClsGetElementStatus(_tagDCSDEV* drive, uint32_t element, uint32_t* full,
                                  uint32_t* source, uint32_t length, char* text);
// 36 for a drive in no loader, 105 when the loader cannot eject its magazine; the loader's
// inventory counts as changed whatever the result.
SUP_STATUS DcsClsEjectMagazine(_tagDCSDEV* drive);

// Puts the media of every bound drive back into free slots; only a failed bind, drive
// allocation or pin fails it.
SUP_STATUS DcsClsRestowLoaderMedia(_tagDCSLDR* loader);
SUP_STATUS DcsClsRestowLoaderMediaByHandle(SVC_HANDLE loader);
SUP_STATUS DcsClsMoveLoaderMediaToEmptySlot(_tagDCSLDR* loader, _tagDCSDEV* drive);

// Moves a medium between two elements of the drive's loader (control code 14).
SUP_STATUS DcsClsMoveMedia(_tagDCSDEV* drive, uint32_t source, uint32_t destination);
// A cleaning cycle (control code 19) in the drive of the element (0xFFFFFFFF: the calling
// drive) with the cleaning cartridges the catalog's element records name, fewest uses first;
// 3 for a drive in no loader or an element that is no drive, 4306 when none cleaned.
SUP_STATUS DcsClsCleanDevice(_tagDCSDEV* drive, uint32_t element);
// The loader's inventory (control code 24) into the catalog's element records: 4071 unless
// every drive element has its drive; without `force` only when a re-initialisation is due.
SUP_STATUS DcsClsLoaderInitElemStat(_tagDCSDEV* drive, uint32_t force);
SUP_STATUS DcsClsLoaderInitElemStatByHandle(SVC_HANDLE device, uint32_t force);
// Identifies the medium of one element (control code 10) by serial number, barcode or by
// loading it (flags 1 no load, 2 keep identified loaded, 4 keep loaded on failure, 8 no
// barcode look-up and bind the physical id); a drive in no loader identifies its own medium.
SUP_STATUS DcsClsIdentifyElement(_tagDCSDEV* drive, uint32_t element, uint32_t flags,
                                 SVC_GUID* media, uint32_t* loaded, uint32_t* identifyStatus);

// Inventory changes: the loader and every bound drive are marked; the check answers 0 when a
// re-initialisation is due, 4464 when not, 4465 when only the drive's mark was set (cleared).
SUP_STATUS DcsClsLoaderInventoryChanged(SVC_HANDLE loader);
SUP_STATUS DcsClsCheckInventoryChanged(_tagDCSDEV* drive);
SUP_STATUS DcsClsCheckInventoryChangedByHandle(SVC_HANDLE device);
// The process-wide lock over every read-modify-write of the virtual-loader profile
// ("inventoryId", "virtualLoaders"); not recursive; 38 before the device controller started.
SUP_STATUS DcsClsLockVldProfile(void);
SUP_STATUS DcsClsUnlockVldProfile(void);
// Asks the catalog, through a registration update, to initialise the loader again.
SUP_STATUS DcsClsScheduleLoaderReinit(_tagDCSLDR* loader);
SUP_STATUS DcsClsScheduleLoaderReinitByHandle(SVC_HANDLE loader);
SUP_STATUS DcsClsScheduleLoaderReinitByDeviceHandle(SVC_HANDLE device);
// The loader's re-init timer "Ldr: Re-init Timer" (one per loader) and its release, which
// waits for a running tick.
SUP_STATUS DcsClsLdrAllocateLoaderEventManager(_tagDCSLDR* loader);
SUP_STATUS DcsClsLdrReleaseLoaderEventManager(_tagDCSLDR* loader);

// The variants loader commands carry: the IOPB first (a data pointer), a handle second.
inline SVC_VARIANT PrvLdrIopbArgument(DCS_IOPB* iopb) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_POINTER;
  variant.value.pointer = iopb;
  return variant;
}
inline SVC_VARIANT PrvLdrHandleArgument(SVC_HANDLE handle) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_HANDLE;
  variant.value.handle = handle;
  return variant;
}
inline DCS_IOPB* PrvLdrIopbOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<DCS_IOPB*>(arguments[0].value.pointer);
}
