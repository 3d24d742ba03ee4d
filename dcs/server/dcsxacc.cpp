// The parts of a drive's record that formatter modules work on between their commands: the
// tape-format fields, the media record, the catalog view of the drive's task, the drive's
// class, and its hardware compression for the boot writer.
#include "dcs/media.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsxmed_int.h"
#include "sup/base.h"
#include "sup/status.h"

DCS_LTF_STATE* DcsClsLtfState(_tagDCSDEV* device) {
  return device != nullptr ? &device->ltf : nullptr;
}

DCSMED* DcsClsMediaRecord(_tagDCSDEV* device) {
  return device != nullptr ? &device->media : nullptr;
}

SVC_HANDLE DcsClsCatalogView(_tagDCSDEV* device) {
  return device != nullptr ? device->catalogView : 0;
}

uint32_t DcsClsLtfDeviceClass(_tagDCSDEV* device) {
  return device != nullptr ? device->common.classId : 0;
}

uint32_t DcsClsLtfSetHardwareCompression(_tagDCSDEV* device, uint32_t on) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t status = DcsClsSetHardwareCompression(device, on);
  if (status == SVC_OK) device->ltf.hardwareCompression = on != 0 ? 1 : 0;
  return status;
}
