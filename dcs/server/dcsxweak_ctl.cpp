// Fallbacks until the owning files land; integration removes this file.
// Each answers as for a drive with nothing there: no stream buffer, no stream, no medium.
#include "dcsx_int.h"
#include "sup/status.h"

#define DCS_WEAK __attribute__((weak))

// ---- Open and close ----
DCS_WEAK uint32_t DcsClsAllocateStreamBuffer(_tagDCSDEV*) {
  return SVC_NOT_HANDLED;
}
DCS_WEAK uint32_t DcsClsReleaseStreamBuffer(_tagDCSDEV*) {
  return SVC_OK;
}
DCS_WEAK uint32_t DcsClsOpenDevice(_tagDCSDEV*, uint32_t, uint32_t*) {
  return SVC_NOT_HANDLED;
}
DCS_WEAK uint32_t DcsClsCloseDevice(_tagDCSDEV*) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsPhyOpenDevice(_tagDCSDEV*, uint32_t) {
  return SVC_NOT_HANDLED;
}
DCS_WEAK uint32_t DcsClsPhyCloseDevice(_tagDCSDEV*) {
  return SVC_OK;
}

// ---- Media ----
DCS_WEAK uint32_t DcsClsLockMedia(_tagDCSDEV*) {
  return SVC_NOT_HANDLED;
}
DCS_WEAK uint32_t DcsClsUnlockMedia(_tagDCSDEV*) {
  return SVC_OK;
}
DCS_WEAK uint32_t DcsClsMountMedia(_tagDCSDEV*, SVC_GUID*) {
  return SVC_NOT_HANDLED;
}
DCS_WEAK uint32_t DcsClsDismountMedia(_tagDCSDEV*) {
  return SVC_OK;
}
DCS_WEAK uint32_t DcsClsIdentifyMedia(_tagDCSDEV*, SVC_GUID*) {
  return SVC_NOT_HANDLED;
}
DCS_WEAK uint32_t DcsClsCheckMediaChanged(_tagDCSDEV*) {
  return SVC_OK;
}
DCS_WEAK uint32_t DcsClsEraseMedia(_tagDCSDEV*, uint32_t) {
  return SVC_NOT_HANDLED;
}
DCS_WEAK uint32_t DcsClsEjectMedia(_tagDCSDEV*) {
  return SVC_NOT_HANDLED;
}
DCS_WEAK uint32_t DcsClsRetensionMedia(_tagDCSDEV*) {
  return SVC_NOT_HANDLED;
}

// ---- Tape-format sessions ----
DCS_WEAK uint32_t DcsClsLtfBeginSession(_tagDCSDEV*, uint32_t) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsLtfEndSession(_tagDCSDEV*) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsLtfFlush(_tagDCSDEV*) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsLtfWriteContinuationHeader(_tagDCSDEV*, uint32_t) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsLtfSeekHeader(_tagDCSDEV*, uint32_t, uint32_t, uint32_t, DCS_POSITION*) {
  return DCS_STATUS_END_OF_DATA;
}
DCS_WEAK uint32_t DcsClsLtfSeekContinuationHeader(_tagDCSDEV*, DCS_POSITION*) {
  return DCS_STATUS_END_OF_DATA;
}

// ---- Stream ----
DCS_WEAK uint32_t DcsClsFlushWrite(_tagDCSDEV*) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsWriteMarks(_tagDCSDEV*, uint32_t, uint32_t) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsGetPosition(_tagDCSDEV*, uint32_t, DCS_POSITION*) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsSetPosition(_tagDCSDEV*, const DCS_POSITION*) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsGetFramePosition(_tagDCSDEV*, DCS_POSITION*) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsSkipMarks(_tagDCSDEV*, uint32_t* count, uint32_t) {
  if (count != nullptr) *count = 0;
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsSetReturnMarksMode(_tagDCSDEV*, uint32_t) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsGetMaxMinLogicalBlockSize(_tagDCSDEV*, uint32_t*, uint32_t*) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsGetLogicalBlockSize(_tagDCSDEV*, uint32_t*) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsSetLogicalBlockSize(_tagDCSDEV*, uint32_t) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsGetSpanMode(_tagDCSDEV*, uint32_t*) {
  return DCS_STATUS_NO_STREAM;
}
DCS_WEAK uint32_t DcsClsPadToBlockPosition(_tagDCSDEV*, uint32_t) {
  return DCS_STATUS_NO_STREAM;
}
