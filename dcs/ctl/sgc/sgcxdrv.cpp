// The SCSI generic pass-through controller "sgc": it finds the SCSI devices of the Linux SCSI
// generic driver, creates one tape, loader or REV driver instance per device and carries
// their commands over SG_IO. One instance per kernel; its controller record lives on the
// heap, pointed at from the instance's data.
#include <cstdio>
#include <cstring>
#include <new>

#include "dcs/driver.h"
#include "sgc_int.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// Runs one controller per kernel instance: start builds a heap record of settings and empty slots,
// release closes the slots and frees it, and Serve passes commands in between to the functions
// that work on the slots. The instance's own data holds just a pointer to that record, and
// HolderOf finds the place of that pointer. Commands enter through PrvSgcIoCommand, which hands
// them to DrvIoCommand together with g_module, whose table names the start, release and serve
// functions.
SGC_CONTROLLER** HolderOf(_tagSYSINS* instance) {
  return static_cast<SGC_CONTROLLER**>(
      DrvModuleData(PrvSgcModule(), instance, sizeof(SGC_CONTROLLER*)));
}

// The settings of the instance's own section of the system profile.
void ReadSettings(SGC_CONTROLLER* controller) {
  SVC_HANDLE profile = 0;
  uint32_t maximum = SGC_DEFAULT_MAX_TRANSFER;
  uint32_t serialCheck = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, controller->name, "maxAllowedTransferSize",
                                         SGC_DEFAULT_MAX_TRANSFER, &maximum));
    SUP_IGNORE_STATUS(
        SvcGetProfileYesNo(profile, controller->name, "disableSerialCheck", 0, &serialCheck));
    SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  }
  // The limit is a whole number of transfer units and at least one: a setting of 0 becomes one
  // unit, and one unit plus one byte becomes two.
  if (maximum < SGC_TRANSFER_UNIT) maximum = SGC_TRANSFER_UNIT;
  controller->maxAllowedTransfer =
      (maximum + SGC_TRANSFER_UNIT - 1) / SGC_TRANSFER_UNIT * SGC_TRANSFER_UNIT;
  controller->disableSerialCheck = serialCheck;
}

uint32_t StartController(_tagSYSINS* instance) {
  SGC_CONTROLLER** holder = HolderOf(instance);
  SVC_INSTANCE_FACTS facts{};
  if (holder == nullptr || SvcGetInstanceFacts(instance, &facts) != SVC_OK) {
    return SVC_BAD_ARGUMENT;
  }
  auto* controller = new (std::nothrow) SGC_CONTROLLER;
  if (controller == nullptr) return SVC_NO_MEMORY;
  controller->self = facts.handle;
  std::snprintf(controller->name, sizeof controller->name, "%s",
                facts.name != nullptr ? facts.name : "");
  // A slot's number equals its index, which is also the device reference callers use. The handle
  // starts at -1 because 0 counts as an open node.
  for (uint32_t n = 0; n < SGC_SLOTS; ++n) {
    controller->slots[n] = SGC_SLOT{};
    controller->slots[n].number = n;
    controller->slots[n].handle = -1;
  }
  // Needs the name copied above, since it selects the profile section.
  ReadSettings(controller);
  *holder = controller;
  return SVC_OK;
}

// The instances of reserved slots go with the controller; every node is closed.
void ReleaseController(_tagSYSINS* instance) {
  SGC_CONTROLLER** holder = HolderOf(instance);
  // Nothing to release when start failed before the record was stored.
  if (holder == nullptr || *holder == nullptr) return;
  SGC_CONTROLLER* controller = *holder;
  CtlReleaseSlots(controller, [controller](std::unique_lock<std::mutex>& hold, SGC_SLOT* slot) {
    PrvSgcCloseNode(controller, hold, slot);
  });
  *holder = nullptr;
  delete controller;
}

uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  SGC_CONTROLLER* controller = PrvSgcControllerOf(instance);
  if (controller == nullptr) return SVC_NOT_RUNNING;
  if (code == SGC_IOCMD_PRE_REGISTER) return SVC_OK;
  // Rescan and pre-register come before the null check because they use no arguments.
  if (code == SGC_IOCMD_RESCAN) return PrvSgcRescan(controller);
  if (arguments == nullptr) return SVC_BAD_ARGUMENT;
  switch (code) {
    case SGC_IOCMD_RESERVE:
      return CtlReserve(controller, arguments, true);
    case SGC_IOCMD_RELEASE:
      return CtlReserve(controller, arguments, false);
    case SGC_IOCMD_EXECUTE:
      return PrvSgcExecute(controller, arguments);
    case SGC_IOCMD_OPEN:
      return PrvSgcOpen(controller, arguments);
    case SGC_IOCMD_CLOSE:
      return PrvSgcClose(controller, arguments);
    default:
      return SVC_NOT_HANDLED;
  }
}

// The instance size ends with room for one pointer, the same size HolderOf asks for.
DRV_MODULE g_module = {
    {0, DCS_CLASS_CONTROLLER, SVC_INSTANCE_RECORD_BYTES + DRV_FRAME_BYTES + sizeof(void*), "sgc", 0,
     "$product$ SCSI Generic Pass Through Controller Driver", "$copyright1$", "$copyright2$",
     PrvSgcIoCommand, nullptr, nullptr, 0, nullptr, nullptr},
    0,
    SGC_MESSAGE_GROUP,
    "xxxsgc",
    SGC_TRACE_IOC,
    SVC_OK,
    nullptr,
    StartController,
    ReleaseController,
    Serve,
};

}  // namespace

DRV_MODULE* PrvSgcModule() {
  return &g_module;
}

uint32_t PrvSgcIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(&g_module, instance, code, arguments);
}

SGC_CONTROLLER* PrvSgcControllerOf(_tagSYSINS* instance) {
  SGC_CONTROLLER** holder = HolderOf(instance);
  return holder != nullptr ? *holder : nullptr;
}
