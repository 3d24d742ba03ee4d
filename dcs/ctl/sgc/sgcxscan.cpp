// Discovery of the pass-through controller: the slot table merged with the nodes of
// sys/class/scsi_generic, each device identified by INQUIRY, and one driver instance per
// device created with its command line, kept while the device stays, replaced when its type
// changes and released when it goes.
#include <cstdio>
#include <cstring>

#include "ctlload.h"
#include "sgc_int.h"
#include "sup/osdsg.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// The controller's operations on a slot for the shared rescan.
struct Ops {
  static uint32_t Open(SGC_CONTROLLER* controller, SGC_SLOT* slot) {
    return PrvSgcOpenNode(slot, controller->maxAllowedTransfer);
  }
  static void Close(SGC_CONTROLLER* controller, std::unique_lock<std::mutex>& hold,
                    SGC_SLOT* slot) {
    PrvSgcCloseNode(controller, hold, slot);
  }
  static bool IsOpen(const SGC_SLOT* slot) { return slot->handle >= 0; }
  static uint32_t Pass(SGC_CONTROLLER* controller, SGC_SLOT* slot, DCS_IOPB* record) {
    return PrvSgcPass(controller, slot, record);
  }
  static void Where(const SGC_SLOT* slot, char* text, uint32_t capacity) {
    std::snprintf(text, capacity, "/dev/sg%lu", static_cast<unsigned long>(slot->node));
  }
};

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
  return CtlRescan<Ops>(controller, [controller] {
    OSD_SG_DEVICE devices[OSD_SG_MAX_DEVICES];
    uint32_t count = 0;
    if (uint32_t listed = SvcExtSgListDevices(devices, OSD_SG_MAX_DEVICES, &count)) {
      Msg(SGC_TRACE_IOC, "Ioc: Failed to list SCSI generic devices (%e)", listed);
      count = 0;
    }
    for (uint32_t i = 0; i < count; ++i) Add(controller, devices[i]);
  });
}
