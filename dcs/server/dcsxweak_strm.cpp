// Fallbacks until the owning files land; integration removes this file.
#include "dcsx_int.h"
#include "sup/status.h"

__attribute__((weak)) uint32_t PrvSig_GetMediaFlags(_tagDCSDEV*, uint32_t*) {
  return SVC_NOT_HANDLED;
}

__attribute__((weak)) uint32_t PrvSig_SetMediaFlags(_tagDCSDEV*, uint32_t) {
  return SVC_OK;
}

__attribute__((weak)) uint32_t PrvSig_SetDeviceThroughput(_tagDCSDEV*, uint32_t) {
  return SVC_OK;
}

__attribute__((weak)) uint32_t DcsClsCheckTapeAlerts(_tagDCSDEV*) {
  return SVC_OK;
}

extern "C" __attribute__((weak)) uint32_t DcsClsPushDeviceAction(_tagDCSDEV*, uint32_t) {
  return SVC_OK;
}

extern "C" __attribute__((weak)) uint32_t DcsClsPopDeviceAction(_tagDCSDEV*) {
  return SVC_OK;
}
