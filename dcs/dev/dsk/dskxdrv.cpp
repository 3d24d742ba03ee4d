// The older disk format's driver "dsk": a directory of that format read as a write-protected
// tape through the removable disk's medium (rmdmedia.h). Its start reads the medium's record
// and creates nothing; a directory without a readable one is not started.
#include <string>

#include "dcs/devclass.h"
#include "dsk_int.h"
#include "rmd_int.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

uint32_t StartDsk(_tagSYSINS* instance) {
  char fallback[SVC_PATH_BYTES] = {};
  SUP_IGNORE_STATUS(SvcGetPathName(PATH_MAP_VIRTUAL_DEVICES, "", sizeof fallback, fallback));
  const std::string volume = PrvRmdSetting(instance, 0, "volumePath", fallback);
  if (volume.empty()) return SVC_BAD_ARGUMENT;
  return PrvRmdMakeState(PrvDskModule(), instance, volume, 0, RMD_LEGACY, false);
}

void ReleaseDsk(_tagSYSINS* instance) {
  PrvRmdReleaseState(PrvDskModule(), instance);
}

uint32_t ServeDsk(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return PrvRmdServe(PrvDskModule(), instance, code, arguments);
}

DRV_MODULE g_module = {
    {0, DCS_CLASS_VIR_TAPE, DCS_DEVICE_INSTANCE_BYTES + DRV_FRAME_BYTES + sizeof(RMD_STATE*), "dsk",
     MODULE_FLAG_REENTRANT, "$product$ Disk Driver", "$copyright1$", "$copyright2$",
     PrvDskIoCommand, nullptr, nullptr, 0, nullptr, nullptr},
    DCS_DEVICE_RECORD_BYTES,
    DSK_MESSAGE_GROUP,
    "xxxdsk",
    0,
    SVC_OK,
    DcsClsDeviceClassIoCommand,
    StartDsk,
    ReleaseDsk,
    ServeDsk,
};

}  // namespace

DRV_MODULE* PrvDskModule() {
  return &g_module;
}

uint32_t PrvDskIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(&g_module, instance, code, arguments);
}
