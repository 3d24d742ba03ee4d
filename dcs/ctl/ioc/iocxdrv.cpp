// The Windows pass-through controller "ioc": it finds the SCSI devices Windows shows, gives each
// a tape, loader, REV or optical driver instance, and carries their SCSI commands to the
// devices through Windows' SCSI pass-through. One instance per kernel; its controller record
// lives on the heap, pointed at from the instance's data.
#include <cstdio>
#include <new>

#include "dcs/driver.h"
#include "ioc_int.h"
#include "sup/osdwinsetup.h"
#include "sup/profile.h"
#include "sup/status.h"

namespace {

IOC_CONTROLLER** HolderOf(_tagSYSINS* instance) {
  return static_cast<IOC_CONTROLLER**>(
      DrvModuleData(PrvIocModule(), instance, sizeof(IOC_CONTROLLER*)));
}

// The settings of the instance's own section of the system profile; the transfer cap in
// whole units.
void ReadSettings(IOC_CONTROLLER* controller) {
  const char* section = controller->name;
  uint32_t maximum = IOC_DEFAULT_MAX_TRANSFER;
  uint32_t oldDetect = 0;
  uint32_t noSerial = 0;
  uint32_t noRemovableStorage = 0;
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, section, "maxAllowedTransferSize",
                                         IOC_DEFAULT_MAX_TRANSFER, &maximum));
    SUP_IGNORE_STATUS(SvcGetProfileYesNo(profile, section, "forceOldDetectMode", 0, &oldDetect));
    SUP_IGNORE_STATUS(SvcGetProfileYesNo(profile, section, "disableSerialCheck", 0, &noSerial));
    SUP_IGNORE_STATUS(
        SvcGetProfileYesNo(profile, section, "disableRemovableStorage", 0, &noRemovableStorage));
    SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  }
  if (maximum < IOC_TRANSFER_UNIT) maximum = IOC_TRANSFER_UNIT;
  controller->maxAllowedTransfer =
      (maximum + IOC_TRANSFER_UNIT - 1) / IOC_TRANSFER_UNIT * IOC_TRANSFER_UNIT;
  controller->forceOldDetectMode = oldDetect != 0 ? 1 : 0;
  controller->disableSerialCheck = noSerial != 0 ? 1 : 0;
  controller->disableRemovableStorage = noRemovableStorage != 0 ? 1 : 0;
}

uint32_t StartController(_tagSYSINS* instance) {
  IOC_CONTROLLER** holder = HolderOf(instance);
  SVC_INSTANCE_FACTS facts{};
  if (holder == nullptr || SvcGetInstanceFacts(instance, &facts) != SVC_OK) {
    return SVC_BAD_ARGUMENT;
  }
  auto* controller = new (std::nothrow) IOC_CONTROLLER;
  if (controller == nullptr) return SVC_NO_MEMORY;
  controller->self = facts.handle;
  std::snprintf(controller->name, sizeof controller->name, "%s",
                facts.name != nullptr ? facts.name : "");
  PrvIocInitSlots(controller);
  ReadSettings(controller);
  *holder = controller;
  // Devices plugged in since the system started show up by the first rescan.
  SUP_IGNORE_STATUS(SvcExtRescanForDevices());
  return SVC_OK;
}

// The instances of reserved slots go with the controller; every device is closed and every
// page freed.
void ReleaseController(_tagSYSINS* instance) {
  IOC_CONTROLLER** holder = HolderOf(instance);
  if (holder == nullptr || *holder == nullptr) return;
  IOC_CONTROLLER* controller = *holder;
  CtlReleaseSlots(controller,
                  [controller](std::unique_lock<std::mutex>& hold, IOC_DEVICE_ENTRY* slot) {
                    PrvIocCloseDevice(controller, hold, slot);
                  });
  *holder = nullptr;
  delete controller;
}

uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  IOC_CONTROLLER* controller = PrvIocControllerOf(instance);
  if (controller == nullptr) return SVC_NOT_RUNNING;
  if (code == IOC_IOCMD_PRE_REGISTER) return PrvIocPreRegister(controller);
  if (code == IOC_IOCMD_RESCAN) return PrvIocRescan(controller, arguments);
  if (arguments == nullptr) return SVC_BAD_ARGUMENT;
  switch (code) {
    case IOC_IOCMD_RESERVE:
      return CtlReserve(controller, arguments, true);
    case IOC_IOCMD_RELEASE:
      return CtlReserve(controller, arguments, false);
    case IOC_IOCMD_EXECUTE:
      return PrvIocExecute(controller, arguments);
    case IOC_IOCMD_OPEN:
      return PrvIocOpen(controller, arguments);
    case IOC_IOCMD_CLOSE:
      return PrvIocClose(controller, arguments);
    default:
      return SVC_NOT_HANDLED;
  }
}

DRV_MODULE g_module = {
    {0, DCS_CLASS_CONTROLLER, SVC_INSTANCE_RECORD_BYTES + DRV_FRAME_BYTES + sizeof(void*), "ioc", 0,
     "$product$ I/O Control Pass Through Controller Driver", "$copyright1$", "$copyright2$",
     PrvIocIoCommand, nullptr, nullptr, 0, nullptr, nullptr},
    0,
    IOC_MESSAGE_GROUP,
    "xxxioc",
    IOC_TRACE_IOC,
    SVC_OK,
    nullptr,
    StartController,
    ReleaseController,
    Serve,
};

}  // namespace

DRV_MODULE* PrvIocModule() {
  return &g_module;
}

uint32_t PrvIocIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(&g_module, instance, code, arguments);
}

IOC_CONTROLLER* PrvIocControllerOf(_tagSYSINS* instance) {
  IOC_CONTROLLER** holder = HolderOf(instance);
  return holder != nullptr ? *holder : nullptr;
}
