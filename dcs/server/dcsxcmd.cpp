// Device commands the allocation and release send to a drive's driver instance.
#include "dcsx_int.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "sup/trace.h"

// Reserve, release and access commands are optional for a driver: one that does not serve
// them (3) has nothing to reserve or start.
uint32_t PrvDcsDeviceCommand(_tagDCSDEV* device, uint32_t command) {
  uint32_t status = SvcCallDriver(device->common.instance, command, nullptr);
  if (status == SVC_NOT_HANDLED) return SVC_OK;
  if (status != SVC_OK) {
    Msg(DCS_TRACE, "Dcs: %s: device command %x failed with status %u", device->common.name, command,
        status);
  }
  return status;
}
