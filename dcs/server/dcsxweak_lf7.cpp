// Fallbacks until the owning files land; integration removes this file.
// Each answers what "nothing there" means: 4006 for the stream, 0 for signals and device
// actions, 3 for the drive's compression switch.
#include "dcsx_int.h"
#include "sup/status.h"

#define KR_WEAK __attribute__((weak))

KR_WEAK uint32_t DcsClsWriteEx(_tagDCSDEV*, uint32_t, uint32_t* length, const void*) {
  if (length != nullptr) *length = 0;
  return DCS_STATUS_NO_STREAM;
}
KR_WEAK uint32_t DcsClsReadEx(_tagDCSDEV*, uint32_t, uint32_t* length, void*) {
  if (length != nullptr) *length = 0;
  return DCS_STATUS_NO_STREAM;
}
KR_WEAK uint32_t DcsClsDirectWrite(_tagDCSDEV*, uint32_t, uint32_t* length, const void*) {
  if (length != nullptr) *length = 0;
  return DCS_STATUS_NO_STREAM;
}
KR_WEAK uint32_t DcsClsFlushWrite(_tagDCSDEV*) {
  return DCS_STATUS_NO_STREAM;
}
KR_WEAK uint32_t DcsClsPause(_tagDCSDEV*) {
  return DCS_STATUS_NO_STREAM;
}
KR_WEAK uint32_t DcsClsResume(_tagDCSDEV*) {
  return DCS_STATUS_NO_STREAM;
}
KR_WEAK uint32_t DcsClsGetDataRate(_tagDCSDEV*, uint32_t*) {
  return DCS_STATUS_NO_STREAM;
}
KR_WEAK uint32_t DcsClsPadToSegment(_tagDCSDEV*) {
  return DCS_STATUS_NO_STREAM;
}
KR_WEAK uint32_t DcsClsSkipBytes(_tagDCSDEV*, uint32_t) {
  return DCS_STATUS_NO_STREAM;
}
KR_WEAK uint32_t DcsClsSkipToSegment(_tagDCSDEV*) {
  return DCS_STATUS_NO_STREAM;
}
KR_WEAK uint32_t DcsClsGetFramePosition(_tagDCSDEV*, DCS_POSITION*) {
  return DCS_STATUS_NO_STREAM;
}
KR_WEAK uint32_t DcsClsGetAbsolutePosition(_tagDCSDEV*, uint64_t*) {
  return DCS_STATUS_NO_STREAM;
}
KR_WEAK uint32_t DcsClsGetLogicalBlockSize(_tagDCSDEV*, uint32_t*) {
  return DCS_STATUS_NO_STREAM;
}
KR_WEAK uint32_t DcsClsSetLogicalBlockSize(_tagDCSDEV*, uint32_t) {
  return DCS_STATUS_NO_STREAM;
}

KR_WEAK uint32_t DcsClsSignalEndOfMedia(_tagDCSDEV*) {
  return SVC_OK;
}
KR_WEAK uint32_t DcsClsSignalEndOfData(_tagDCSDEV*) {
  return SVC_OK;
}
KR_WEAK uint32_t DcsClsSignalUpdatePosition(_tagDCSDEV*, const SVC_GUID*, uint64_t, uint64_t) {
  return SVC_OK;
}
KR_WEAK uint32_t DcsClsSignalDeviceError(_tagDCSDEV*, uint64_t, uint32_t) {
  return SVC_OK;
}
KR_WEAK uint32_t DcsClsSignalBootCreationResult(_tagDCSDEV*, uint32_t, uint32_t) {
  return SVC_OK;
}

KR_WEAK uint32_t DcsClsPushDeviceAction(_tagDCSDEV*, uint32_t) {
  return SVC_OK;
}
KR_WEAK uint32_t DcsClsPopDeviceAction(_tagDCSDEV*) {
  return SVC_OK;
}
KR_WEAK uint32_t DcsClsIsDeviceTypeTavor(_tagDCSDEV*) {
  return 0;
}

KR_WEAK uint32_t DcsClsSetHardwareCompression(_tagDCSDEV*, uint32_t) {
  return SVC_NOT_HANDLED;
}
