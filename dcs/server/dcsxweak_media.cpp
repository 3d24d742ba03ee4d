// Fallbacks until the owning files land; integration removes this file.
// Each answers what "nothing there" means: no stream (4006) for the stream's calls, nothing
// sent (0) for the signals and the encryption parameters.
#include "dcsx_int.h"

__attribute__((weak)) uint32_t PrvPhyOpenDevice(_tagDCSDEV*, uint32_t) {
  return DCS_STATUS_NO_STREAM;
}

__attribute__((weak)) uint32_t PrvPhyCloseDevice(_tagDCSDEV*, uint32_t) {
  return DCS_STATUS_NO_STREAM;
}

__attribute__((weak)) uint32_t DcsClsGetAbsolutePosition(_tagDCSDEV*, uint64_t*) {
  return DCS_STATUS_NO_STREAM;
}

__attribute__((weak)) uint32_t DcsClsSetAbsolutePosition(_tagDCSDEV*, uint64_t) {
  return DCS_STATUS_NO_STREAM;
}

__attribute__((weak)) uint32_t DcsClsDirectReadEx(_tagDCSDEV*, uint32_t, uint32_t* length, void*) {
  if (length != nullptr) *length = 0;
  return DCS_STATUS_NO_STREAM;
}

__attribute__((weak)) uint32_t PrvSig_DeviceStatusInvalid(_tagDCSDEV*, uint32_t) {
  return 0;
}

__attribute__((weak)) uint32_t PrvSig_DeviceStatusObjectId(_tagDCSDEV*, uint32_t, const SVC_GUID*) {
  return 0;
}

__attribute__((weak)) uint32_t PrvSig_CheckOverwrite(_tagDCSDEV*) {
  return 0;
}

__attribute__((weak)) uint32_t PrvSig_Format(_tagDCSDEV*) {
  return 0;
}

__attribute__((weak)) uint32_t DcsClsCrsEstablishCrsParams(_tagDCSDEV*, const DCSMED*) {
  return 0;
}
