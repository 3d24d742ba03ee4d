// The report settings record (property 0x20010C01), decoded and encoded field by field.
//
//   0  base object id (16)
//  16  u32 report type
//  20  u32 copies
//  24  u32 first page
//  28  u32 last page
#include "dtb/control.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

// Converts the report settings between a packed byte record and _tagDTBPRP_REPORT in both
// directions through one set of offsets, so a field that moves has to move for decoder and encoder
// alike.
enum : uint32_t {
  AT_BASE_OBJECT = 0,
  AT_REPORT_TYPE = 16,
  AT_COPIES = 20,
  AT_START_PAGE = 24,
  AT_END_PAGE = 28,
};
// The last field starts at 28 and takes 4 bytes, so the record is 32 bytes long with nothing after
// it.
static_assert(AT_END_PAGE + 4 == DTB_PROPERTY_REPORT_BYTES);

}  // namespace

uint32_t DtbDecodeReportSettings(const uint8_t* bytes, uint32_t size, _tagDTBPRP_REPORT* record) {
  // The size must match exactly, not just suffice, and a rejected call leaves the caller's record
  // untouched.
  if (bytes == nullptr || record == nullptr || size != DTB_PROPERTY_REPORT_BYTES) {
    return SVC_BAD_ARGUMENT;
  }
  record->baseObjectId = DtbGetObjectId(bytes + AT_BASE_OBJECT);
  record->reportType = bytes::GetU32(bytes + AT_REPORT_TYPE);
  record->copies = bytes::GetU32(bytes + AT_COPIES);
  record->startPage = bytes::GetU32(bytes + AT_START_PAGE);
  record->endPage = bytes::GetU32(bytes + AT_END_PAGE);
  return SVC_OK;
}

uint32_t DtbEncodeReportSettings(const _tagDTBPRP_REPORT* record, uint32_t size, uint8_t* bytes) {
  if (bytes == nullptr || record == nullptr || size != DTB_PROPERTY_REPORT_BYTES) {
    return SVC_BAD_ARGUMENT;
  }
  DtbPutObjectId(bytes + AT_BASE_OBJECT, record->baseObjectId);
  bytes::PutU32(bytes + AT_REPORT_TYPE, record->reportType);
  bytes::PutU32(bytes + AT_COPIES, record->copies);
  bytes::PutU32(bytes + AT_START_PAGE, record->startPage);
  bytes::PutU32(bytes + AT_END_PAGE, record->endPage);
  return SVC_OK;
}
