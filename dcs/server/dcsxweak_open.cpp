// Fallbacks until the owning files land; integration removes this file.
// Each answers what "nothing there" means for its part: no stream (4006) for the frames, the
// pump and the stream positions, 0 for signals and device actions, 3 for what a formatter or
// the media part would do.
#include "dcsx_int.h"
#include "sup/status.h"

#define DCS_WEAK __attribute__((weak))

DCS_WEAK uint32_t PrvPhyOpenDevice(_tagDCSDEV*, uint32_t) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t PrvPhyCloseDevice(_tagDCSDEV*, uint32_t) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t PrvAllocateServiceThread(_tagDCSDEV*) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK void PrvReleaseServiceThread(_tagDCSDEV*) {}
DCS_WEAK uint32_t PrvReadFrame(_tagDCSDEV*, DCS_FRAME*, uint32_t* blocks) {
  if (blocks != nullptr) *blocks = 0;
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t PrvWriteFrame(_tagDCSDEV*, DCS_FRAME*, uint32_t* blocks) {
  if (blocks != nullptr) *blocks = 0;
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsGetAbsolutePosition(_tagDCSDEV*, uint64_t*) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsReadEx(_tagDCSDEV*, uint32_t, uint32_t* length, void*) {
  if (length != nullptr) *length = 0;
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsWriteEx(_tagDCSDEV*, uint32_t, uint32_t* length, const void*) {
  if (length != nullptr) *length = 0;
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsFlushWrite(_tagDCSDEV*) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t PrvSig_BeginRead(_tagDCSDEV*) {
  return SVC_OK;
}
DCS_WEAK uint32_t PrvSig_EndRead(_tagDCSDEV*, const uint64_t*) {
  return SVC_OK;
}
DCS_WEAK uint32_t PrvSig_BeginWrite(_tagDCSDEV*) {
  return SVC_OK;
}
DCS_WEAK uint32_t PrvSig_EndWrite(_tagDCSDEV*, const uint64_t*) {
  return SVC_OK;
}
DCS_WEAK uint32_t PrvSig_Overwrite(_tagDCSDEV*) {
  return SVC_OK;
}
DCS_WEAK uint32_t PrvReformatMedia(_tagDCSDEV*, uint32_t) {
  return SVC_NOT_HANDLED;
}
DCS_WEAK uint32_t DcsClsDismountMedia(_tagDCSDEV*) {
  return SVC_OK;
}
DCS_WEAK uint32_t PrvUpdatePhyMediaParam(_tagDCSDEV*, uint32_t) {
  return SVC_OK;
}
DCS_WEAK uint32_t DcsClsLtfOpen(_tagDCSDEV*, uint32_t, uint32_t*) {
  return SVC_NOT_HANDLED;
}
DCS_WEAK uint32_t DcsClsLtfClose(_tagDCSDEV*, uint32_t) {
  return SVC_NOT_HANDLED;
}
DCS_WEAK uint32_t DcsClsLtfEndSession(_tagDCSDEV*) {
  return SVC_NOT_HANDLED;
}
DCS_WEAK uint32_t DcsClsPushDeviceAction(_tagDCSDEV*, uint32_t) {
  return SVC_OK;
}
DCS_WEAK uint32_t DcsClsPopDeviceAction(_tagDCSDEV*) {
  return SVC_OK;
}
