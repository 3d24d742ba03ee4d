// Fallbacks until the owning files land; integration removes this file.
#include "dcsx_int.h"

// No stream has moved data yet.
__attribute__((weak)) uint32_t PrvDcsActiveSeconds(_tagDCSDEV*) {
  return 0;
}

// The stream calls a formatter reads through: no stream.
__attribute__((weak)) uint32_t DcsClsReadEx(_tagDCSDEV*, uint32_t, uint32_t* length, void*) {
  if (length != nullptr) *length = 0;
  return DCS_STATUS_NO_STREAM;
}

__attribute__((weak)) uint32_t DcsClsSkipBytes(_tagDCSDEV*, uint32_t) {
  return DCS_STATUS_NO_STREAM;
}

__attribute__((weak)) uint32_t DcsClsSkipToSegment(_tagDCSDEV*) {
  return DCS_STATUS_NO_STREAM;
}

__attribute__((weak)) uint32_t DcsClsGetAbsolutePosition(_tagDCSDEV*, uint64_t*) {
  return DCS_STATUS_NO_STREAM;
}

// No media record to hand out.
__attribute__((weak)) DCSMED* DcsClsMediaRecord(_tagDCSDEV*) {
  return nullptr;
}
