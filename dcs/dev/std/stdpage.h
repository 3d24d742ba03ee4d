// Mode and log page helpers of the tape driver: a mode page read, changed and written back,
// and a log parameter's value, each within the bytes the drive transferred.
#pragma once

#include <cstdint>

#include "dcs/scsi.h"
#include "std_int.h"
#include "sup/base.h"
#include "sup/status.h"

// Reads the mode page (page 0: the header and block descriptor only), checks that `minimum`
// bytes of the page arrived, lets `edit(header, page, tenByte)` change it and, when it says it
// did, writes it back with the write-protect bit and the page's saveable bit cleared.
template <typename Edit>
uint32_t StdEditModePage(STD_DRIVE& drive, uint8_t page, uint32_t minimum, Edit edit) {
  const bool ten = drive.scsi.options[SCS_OPT_DISABLE_MODE_SENSE_SELECT10] == 0;
  uint32_t length = 0;
  uint8_t* buffer = nullptr;
  uint8_t* start = nullptr;
  uint32_t status = ScsGetModePage(&drive.scsi, page, 0, &length, &buffer, &start);
  if (status != SVC_OK) return status;
  if (page != 0 && (start == nullptr || uint64_t(start - buffer) + minimum > length)) {
    SUP_IGNORE_STATUS(ScsPutModePage(&buffer));
    return SCS_ST_INCORRECT_LENGTH;
  }
  if (!edit(buffer, start, ten)) {
    SUP_IGNORE_STATUS(ScsPutModePage(&buffer));
    return SVC_OK;
  }
  buffer[ten ? 3 : 2] &= 0x7F;
  if (page != 0) start[0] &= 0x3F;
  status = ScsModeSelect(&drive.scsi, page != 0 ? uint32_t{SCS_MODE_PAGE_FORMAT} : 0u,
                         drive.scsi.timeoutCommand, length, buffer);
  SUP_IGNORE_STATUS(ScsPutModePage(&buffer));
  return status;
}

// The value of the parameter, up to 4 bytes big-endian; 0 when the page lacks it.
inline uint32_t StdLogValue(const uint8_t* page, uint32_t length, uint32_t code) {
  const uint8_t* parameter = nullptr;
  if (ScsGetLogPageParam(page, length, code, &parameter) != SVC_OK) return 0;
  const uint32_t bytes = parameter[3] < 4 ? parameter[3] : 4;
  uint32_t value = 0;
  for (uint32_t i = 0; i < bytes; ++i) value = (value << 8) | parameter[4 + i];
  return value;
}
