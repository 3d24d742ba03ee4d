// Device commands the allocation, release, open and close send to a drive's driver instance.
#include "dcs/devclass.h"
#include "dcs/iopb.h"
#include "dcsx_int.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "sup/trace.h"

// Each goes out as an I/O parameter block of its own code through the command counters, as
// every other device command does. Reserve, release and access commands are optional for a
// driver: one that does not serve them (3) has nothing to reserve or start.
uint32_t PrvDcsDeviceCommand(_tagDCSDEV* device, uint32_t command) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  DCS_IOPB iopb;
  uint32_t status = DcsClsSetupIopb(&iopb, command);
  if (status == SVC_OK) status = DcsClsExecute(device, &iopb);
  if (status == SVC_NOT_HANDLED) return SVC_OK;
  if (status != SVC_OK) {
    Msg(DCS_TRACE, "Dcs: %s: device command %x failed with status %u", device->common.name, command,
        status);
  }
  return status;
}
