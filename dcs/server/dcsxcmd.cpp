// Device commands the allocation, release, open and close send to a drive's driver instance,
// and what the release of a drive leaves of its use.
#include "dcs/devclass.h"
#include "dcs/iopb.h"
#include "dcs/record.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxmed_int.h"
#include "dcsxstrm_int.h"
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

// The last reference gone (a release, a disconnect, a dead connection), nothing of the holder's
// use stays for the next one: the open stream closes (its session ends, its frames reach the
// medium), the stream buffer goes and the medium is dismounted and unlocked.
void PrvDcsReleaseDriveUse(_tagDCSDEV* device) {
  const uint32_t closed = DcsClsCloseDevice(device);
  if (closed != SVC_OK && closed != SVC_NOT_HANDLED) {
    Msg(DCS_TRACE, "Dcs: %s: close at release failed with status %u", device->common.name, closed);
  }
  // A pump the close did not own still reads into the frames: it stops before they go.
  PrvReleaseServiceThread(device);
  SUP_IGNORE_STATUS(DcsClsReleaseStreamBuffer(device));
  SUP_IGNORE_STATUS(DcsClsUnlockMedia(device));
  SUP_IGNORE_STATUS(DcsClsDismountMedia(device));
}
