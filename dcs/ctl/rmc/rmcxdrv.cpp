// The removable-device controller "rmc": it finds the Windows volumes that can hold backup
// media and runs one removable disk driver instance per volume. One instance per kernel; its
// controller record lives on the heap, pointed at from the instance's data.
#include <cstdio>
#include <new>

#include "dcs/driver.h"
#include "rmc_int.h"
#include "sup/status.h"

namespace {

RMC_CONTROLLER** HolderOf(_tagSYSINS* instance) {
  return static_cast<RMC_CONTROLLER**>(
      DrvModuleData(PrvRmcModule(), instance, sizeof(RMC_CONTROLLER*)));
}

uint32_t StartController(_tagSYSINS* instance) {
  RMC_CONTROLLER** holder = HolderOf(instance);
  SVC_INSTANCE_FACTS facts{};
  if (holder == nullptr || SvcGetInstanceFacts(instance, &facts) != SVC_OK) {
    return SVC_BAD_ARGUMENT;
  }
  auto* controller = new (std::nothrow) RMC_CONTROLLER;
  if (controller == nullptr) return SVC_NO_MEMORY;
  controller->self = facts.handle;
  std::snprintf(controller->name, sizeof controller->name, "%s",
                facts.name != nullptr ? facts.name : "");
  controller->localVolumes = 1;
  controller->remoteDevices = 0;
  controller->running = true;
  *holder = controller;
  return SVC_OK;
}

void ReleaseController(_tagSYSINS* instance) {
  RMC_CONTROLLER** holder = HolderOf(instance);
  if (holder == nullptr || *holder == nullptr) return;
  RMC_CONTROLLER* controller = *holder;
  PrvRmcStopAll(controller);
  *holder = nullptr;
  delete controller;
}

uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  RMC_CONTROLLER** holder = HolderOf(instance);
  RMC_CONTROLLER* controller = holder != nullptr ? *holder : nullptr;
  switch (code) {
    case RMC_IOCMD_RESCAN: {
      if (controller == nullptr) return SVC_NOT_RUNNING;
      const uint32_t reenumerate =
          arguments != nullptr && arguments[0].type == SVC_VT_NUMBER ? arguments[0].value.u32 : 0;
      return PrvRmcRescan(controller, reenumerate);
    }
    case RMC_IOCMD_OPEN:
    case RMC_IOCMD_CLOSE:
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

DRV_MODULE g_module = {
    {0, DCS_CLASS_CONTROLLER, SVC_INSTANCE_RECORD_BYTES + DRV_FRAME_BYTES + sizeof(void*), "rmc", 0,
     "$product$ Removable Device Controller Driver", "$copyright1$", "$copyright2$",
     PrvRmcIoCommand, nullptr, nullptr, 0, nullptr, nullptr},
    0,
    RMC_MESSAGE_GROUP,
    "xxxrmc",
    RMC_TRACE,
    SVC_OK,
    nullptr,
    StartController,
    ReleaseController,
    Serve,
};

}  // namespace

DRV_MODULE* PrvRmcModule() {
  return &g_module;
}

uint32_t PrvRmcIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(&g_module, instance, code, arguments);
}
