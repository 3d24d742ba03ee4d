// The SCSI loader driver module "sld": one instance per medium changer behind a controller
// port. The loader base class turns the device controller's loader commands into the physical
// ones under the loader's device lock; this handler answers them with the changer's
// operations (sld_int.h) and finds the drive instance of each drive element among the running
// SCSI drives. The rest goes to the SCSI class, whose base is the loader class.
//
// The changer's state lives on the heap behind a pointer in the instance's data. Switches the
// changer's refusals set are copied into the loader record, whose settings they are.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "dcs/devclass.h"
#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/loader.h"
#include "dcs/record.h"
#include "scsdrv.h"
#include "sld_int.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t kAlertBase = 4135;
constexpr uint32_t kReadyCount = 1000;
constexpr uint32_t kNameBytes = 256;
// Drive kinds a serial number may name, and those a drive element's SCSI address is looked up
// among, in order.
constexpr uint32_t kSerialTypes[] = {0x251, 0x252, 0x256, 0x261, 0x503};
constexpr uint32_t kProfileTypes[] = {SLD_CLASS_TAPE, SLD_CLASS_OPTICAL};

// Severity 1 flags first, then 2, 3 and 0, each ascending; the alert list follows this order.
constexpr DRV_SCS_ALERT kAlertTable[] = {
    {20, 1}, {21, 1}, {22, 1}, {32, 1}, {2, 2},  {5, 2},  {7, 2},  {8, 2},  {13, 2}, {14, 2},
    {15, 2}, {19, 2}, {23, 2}, {25, 2}, {26, 2}, {27, 2}, {28, 2}, {29, 2}, {1, 3},  {3, 3},
    {4, 3},  {6, 3},  {9, 3},  {10, 3}, {11, 3}, {12, 3}, {16, 3}, {17, 3}, {18, 3}, {24, 3},
    {30, 3}, {31, 3}, {33, 0}, {34, 0}, {35, 0}, {36, 0}, {37, 0}, {38, 0}, {39, 0}, {40, 0},
    {41, 0}, {42, 0}, {43, 0}, {44, 0}, {45, 0}, {46, 0}, {47, 0}, {48, 0}, {49, 0}, {50, 0},
    {51, 0}, {52, 0}, {53, 0}, {54, 0}, {55, 0}, {56, 0}, {57, 0}, {58, 0}, {59, 0}, {60, 0},
    {61, 0}, {62, 0}, {63, 0}, {64, 0},
};

using Changers = DrvScsUnits<SLD_CHANGER>;

SLD_CHANGER* ChangerOf(_tagSYSINS* instance) {
  return Changers::Of(PrvSldModule(), instance);
}

_tagDCSLDR* LoaderOf(_tagSYSINS* instance) {
  SVC_INSTANCE_FACTS facts{};
  if (SvcGetInstanceFacts(instance, &facts) != SVC_OK) return nullptr;
  return static_cast<_tagDCSLDR*>(facts.data);
}

// ---- Finding the drive instances ----

// The profile the drive look-up of the moment reads "device-<n>" from.
struct FindContext {
  SVC_HANDLE profile;
};

// The instance the profile names for the drive, from the command line's section, then the
// changer's own.
uint32_t ProfileDevice(SLD_CHANGER* changer, uint32_t index, SVC_HANDLE* handle) {
  const auto* context = static_cast<const FindContext*>(changer->context);
  if (context == nullptr || context->profile == 0) return SVC_NOT_FOUND;
  char key[32];
  std::snprintf(key, sizeof key, "device-%lu", static_cast<unsigned long>(index));
  char name[kNameBytes] = {};
  for (const char* section : {"", static_cast<const char*>(changer->scsi.name)}) {
    char before[kNameBytes];
    std::snprintf(before, sizeof before, "%s", name);
    SUP_IGNORE_STATUS(
        SvcGetProfileString(context->profile, section, key, before, sizeof name, name));
  }
  if (name[0] == '\0') return SVC_NOT_FOUND;
  SVC_HANDLE found = 0;
  if (SvcFindInstanceEx(name, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY, INSTANCE_ANY,
                        INSTANCE_ANY, nullptr, 0, &found) != SVC_OK) {
    return SVC_NOT_FOUND;
  }
  uint32_t type = 0;
  if (SvcGetInstanceTypeByHandle(found, &type) != SVC_OK ||
      std::find(std::begin(kProfileTypes), std::end(kProfileTypes), type) ==
          std::end(kProfileTypes)) {
    return SVC_NOT_FOUND;
  }
  *handle = found;
  return SVC_OK;
}

uint32_t BySerial(SLD_CHANGER*, const char* serial, SVC_HANDLE* handle) {
  return DrvScsFindUnit(
      kSerialTypes, std::size(kSerialTypes),
      [serial](const DRV_SCS_IDENTITY& unit) { return strcasecmp(unit.serial, serial) == 0; },
      handle);
}

// A drive on the changer's adapter with that target and logical unit.
uint32_t ByAddress(SLD_CHANGER* changer, uint32_t classId, uint32_t target, uint32_t lun,
                   SVC_HANDLE* handle) {
  const uint32_t adapter = changer->scsi.address[0];
  return DrvScsFindUnit(
      &classId, 1,
      [=](const DRV_SCS_IDENTITY& unit) {
        return unit.address[0] == adapter && unit.address[2] == target && unit.address[3] == lun;
      },
      handle);
}

void Setup(SLD_CHANGER& changer, const SVC_INSTANCE_FACTS&) {
  changer.lookups = SLD_LOOKUPS{ProfileDevice, BySerial, ByAddress};
  changer.delay = DrvScsDelay;
}

uint32_t Base(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return Changers::Base(PrvSldModule(), instance, code, arguments, DCS_CLASS_PHY_LOADER, Setup);
}

// The loader keeps device access from its start to its physical stop.
uint32_t Start(_tagSYSINS* instance) {
  SLD_CHANGER* changer = ChangerOf(instance);
  if (changer == nullptr) return SVC_BAD_ARGUMENT;
  if (uint32_t status = ScsStartDeviceAccess(&changer->scsi, SCS_ACCESS_SHARED)) return status;
  changer->accessHeld = true;
  return SVC_OK;
}

void Release(_tagSYSINS* instance) {
  Changers::Release(PrvSldModule(), instance);
}

// ---- The physical loader commands ----

uint32_t LoadSettings(SLD_CHANGER& changer, _tagDCSLDR* loader, SVC_VARIANT* arguments) {
  const uint32_t status =
      ScsGenericClassIoCommand(&changer.scsi, DCS_IOCMD_LOAD_SETTINGS, arguments);
  if (status != SVC_OK || loader == nullptr) return status;
  changer.disableVolumeTag = loader->disableVolumeTag != 0;
  changer.disableMoveEject = loader->disableMoveEject.load() != 0;
  changer.disableMagazineEject = loader->disableMagazineEject.load() != 0;
  return SVC_OK;
}

uint32_t PhysicalStart(SLD_CHANGER& changer, SVC_VARIANT* arguments) {
  // A unit attention after power-on or a changed inventory is taken here.
  SUP_IGNORE_STATUS(ScsTestUnitReady(&changer.scsi));
  SUP_IGNORE_STATUS(ScsAutoDetectModeSenseSelect(&changer.scsi));
  return ScsGenericClassIoCommand(&changer.scsi, DCS_IOCMD_PHY_START, arguments);
}

// The drives bound to the changer are let go before its record goes, so that they are free to
// be bound again by the next start.
uint32_t PhysicalStop(SLD_CHANGER& changer, _tagDCSLDR* loader, SVC_VARIANT* arguments) {
  SUP_IGNORE_STATUS(ScsGenericClassIoCommand(&changer.scsi, DCS_IOCMD_PHY_STOP, arguments));
  if (loader != nullptr) {
    for (uint32_t element = 0; element < DCS_LOADER_DRIVE_ELEMENTS; ++element) {
      const SVC_HANDLE drive = std::atomic_ref<SVC_HANDLE>(loader->driveHandles[element]).load();
      if (drive != 0) SUP_IGNORE_STATUS(DcsClsUnbindLoaderFromDevice(loader, drive));
    }
  }
  if (changer.accessHeld) {
    SUP_IGNORE_STATUS(ScsStopDeviceAccess(&changer.scsi));
    changer.accessHeld = false;
  }
  return SVC_OK;
}

uint32_t Geometry(SLD_CHANGER& changer, DCS_IOPB* iopb) {
  Msg(SLD_TRACE, "Sld: Get loader geometry");
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  SLD_GEOMETRY geometry{};
  if (uint32_t status = SldGeometry(changer, &geometry)) return status;
  DcsIopbPut32(iopb, DCS_IOPB_GEOMETRY + 4 * DCS_GEOMETRY_DRIVES, geometry.drives);
  DcsIopbPut32(iopb, DCS_IOPB_GEOMETRY + 4 * DCS_GEOMETRY_SLOTS, geometry.slots);
  DcsIopbPut32(iopb, DCS_IOPB_GEOMETRY + 4 * DCS_GEOMETRY_PORTS, geometry.ports);
  DcsIopbPut32(iopb, DCS_IOPB_GEOMETRY + 4 * DCS_GEOMETRY_FLAGS, geometry.flags);
  return SVC_OK;
}

uint32_t FindDrive(SLD_CHANGER& changer, _tagDCSLDR* loader, SVC_VARIANT* arguments) {
  DCS_IOPB* iopb = DrvScsIopbOf(arguments);
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  FindContext context{arguments[1].type == SVC_VT_HANDLE ? arguments[1].value.handle : 0};
  changer.context = &context;
  SVC_HANDLE found = 0;
  const uint32_t status = SldFindDevice(changer, DcsIopbGet32(iopb, DCS_IOPB_ELEMENT), &found);
  changer.context = nullptr;
  if (changer.disableMoveEject && loader != nullptr) loader->disableMoveEject.store(1);
  if (status == SVC_OK) bytes::PutU64(iopb->bytes + DCS_IOPB_FOUND_DRIVE, found);
  return status;
}

// Attribute 0x0803 of the cartridge in a logical element; any failure answers 3.
uint32_t SetLabel(SLD_CHANGER& changer, DCS_IOPB* iopb) {
  Msg(SLD_TRACE, "Sld: Set sld media label");
  if (iopb == nullptr) return SVC_NOT_HANDLED;
  uint32_t address = 0;
  SLD_KIND kind = SLD_STORAGE;
  if (SldElementAddress(changer, DcsIopbGet32(iopb, DCS_IOPB_ELEMENT), &address, &kind) != SVC_OK) {
    return SVC_NOT_HANDLED;
  }
  SVC_GUID guid{};
  std::memcpy(&guid, iopb->bytes + DCS_IOPB_RESULT_ID, sizeof guid);
  const DRV_SCS_ELEMENT where{address, SldTypeCode(kind)};
  return DrvScsSetMamLabel(&changer.scsi, where, &guid) == SVC_OK ? uint32_t{SVC_OK}
                                                                  : uint32_t{SVC_NOT_HANDLED};
}

uint32_t ElementStatus(SLD_CHANGER& changer, _tagDCSLDR* loader, DCS_IOPB* iopb) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  SLD_ELEMENT_STATUS status{};
  const uint32_t result = SldElementStatus(changer, DcsIopbGet32(iopb, DCS_IOPB_ELEMENT), &status);
  if (loader != nullptr) loader->disableVolumeTag = changer.disableVolumeTag ? 1 : 0;
  if (result != SVC_OK) return result;
  DcsIopbPut32(iopb, DCS_IOPB_ELEMENT_FULL, status.full);
  DcsIopbPut32(iopb, DCS_IOPB_ELEMENT_SOURCE, status.source);
  std::memset(iopb->bytes + DCS_IOPB_ELEMENT_BARCODE, 0, DCS_BARCODE_BYTES);
  std::memcpy(iopb->bytes + DCS_IOPB_ELEMENT_BARCODE, status.barcode,
              strnlen(status.barcode, DCS_BARCODE_BYTES - 1));
  return SVC_OK;
}

uint32_t EjectMagazine(SLD_CHANGER& changer, _tagDCSLDR* loader) {
  const uint32_t status = SldEjectMagazine(changer);
  if (loader != nullptr) {
    loader->disableMagazineEject.store(changer.disableMagazineEject ? 1 : 0);
    loader->magazineEjectSecondFormRefused.store(changer.noSecondEject ? 1 : 0);
  }
  return status;
}

uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  SLD_CHANGER* found = ChangerOf(instance);
  if (found == nullptr) return SVC_NOT_RUNNING;
  SLD_CHANGER& changer = *found;
  _tagDCSLDR* loader = LoaderOf(instance);
  DCS_IOPB* iopb = DrvScsIopbOf(arguments);
  switch (code) {
    case DCS_IOCMD_LOAD_SETTINGS:
      return LoadSettings(changer, loader, arguments);
    case DCS_IOCMD_PHY_START:
      return PhysicalStart(changer, arguments);
    case DCS_IOCMD_PHY_STOP:
      return PhysicalStop(changer, loader, arguments);
    case DCS_IOCMD_PHY_GEOMETRY:
      return Geometry(changer, iopb);
    case DCS_IOCMD_PHY_FIND_DRIVE:
      return FindDrive(changer, loader, arguments);
    case DCS_IOCMD_PHY_GET_MEDIA_GUID:
      Msg(SLD_TRACE, "Sld: Get sld media label");
      return SVC_NOT_HANDLED;
    case DCS_IOCMD_PHY_SET_MEDIA_GUID:
      return SetLabel(changer, iopb);
    case DCS_IOCMD_PHY_MOVE:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      return SldMove(changer, DcsIopbGet32(iopb, DCS_IOPB_MOVE_SOURCE),
                     DcsIopbGet32(iopb, DCS_IOPB_MOVE_DESTINATION));
    case DCS_IOCMD_PHY_TAPE_ALERTS:
      Msg(SLD_TRACE, "Sld: Getting tape alerts");
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      return DrvScsTapeAlerts(&changer.scsi, kAlertTable, kAlertBase,
                              iopb->bytes + DCS_IOPB_ALERTS);
    case DCS_IOCMD_PHY_INIT_ELEMENT_STATUS:
      return SldInitElementStatus(changer);
    case DCS_IOCMD_PHY_ELEMENT_STATUS:
      return ElementStatus(changer, loader, iopb);
    case DCS_IOCMD_PHY_EJECT_MAGAZINE:
      return EjectMagazine(changer, loader);
    case DCS_IOCMD_PHY_READY:
      return SldReady(changer, kReadyCount);
    default:
      return DrvScsDefault(PrvSldModule(), &changer.scsi, code, arguments, "Sld");
  }
}

DRV_MODULE g_module = {
    {0, DCS_CLASS_PHY_LOADER, DCS_LOADER_INSTANCE_BYTES + DRV_FRAME_BYTES + sizeof(SLD_CHANGER*),
     "sld", MODULE_FLAG_REENTRANT, "$product$ SCSI Loader Device Driver", "$copyright1$",
     "$copyright2$", PrvSldIoCommand, nullptr, nullptr, 0, nullptr, nullptr},
    DCS_LOADER_RECORD_BYTES,
    SLD_MESSAGE_GROUP,
    "xxxsld",
    SLD_TRACE,
    SVC_NOT_HANDLED,
    Base,
    Start,
    Release,
    Serve,
};

}  // namespace

DRV_MODULE* PrvSldModule() {
  return &g_module;
}

uint32_t PrvSldIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(&g_module, instance, code, arguments);
}
