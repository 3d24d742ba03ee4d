// The writers of log lines: each appends one typed record to a hive, as job logs and audit
// trails are written (dbsxlogline_int.h).
#include "dbsxhive_int.h"
#include "dbsxlogline_int.h"
#include "dtb/records.h"
#include "sup/datetime.h"
#include "sup/status.h"
#include "sup/txtutil.h"
#include "sup/util.h"

namespace {

// The shared writer: one record, cut to the record format's limit, appended at the end. The
// hive's single writer is the task that owns the handle, so the append needs no size read.
uint32_t LclClsLogRecord(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                         uint32_t kind, uint32_t value, const char* first, const char* second) {
  const DTBLOG line{0, (section & DTB_LOG_SECTION_MASK) | kind, value, first, second};
  uint8_t record[DTB_LOG_MAX_BYTES];
  uint32_t length = 0;
  uint32_t status = DtbClsPut_DTBLOG(&line, sizeof record, record, &length);
  if (status != SVC_OK) return status;
  const uint32_t wanted = length;
  status = DtbClsWriteHive(request, hive, DTB_HIVE_APPEND, &length, record);
  if (status == SVC_OK && length != wanted) status = SVC_SHORT_WRITE;
  return status;
}

uint32_t LogTimed(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section, uint32_t kind,
                  uint32_t time, const char* text) {
  if (time == 0) {
    const uint32_t status = SvcGetTime(&time);
    if (status != SVC_OK) return status;
  }
  return LclClsLogRecord(request, hive, section, kind, time, text, nullptr);
}

uint32_t LogSized(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section, uint64_t size,
                  const char* text, bool sizeFirst) {
  SVC_QWORD qword{};
  SUP_IGNORE_STATUS(
      SvcSetQword(static_cast<uint32_t>(size >> 32), static_cast<uint32_t>(size), &qword));
  char sizeText[DTB_LOG_SIZE_TEXT_BYTES];
  const uint32_t status = SvcGetSizeStringFromQword(&qword, sizeof sizeText, sizeText);
  if (status != SVC_OK) return status;
  return sizeFirst
             ? LclClsLogRecord(request, hive, section, DTB_LOG_STRING_STRING, 0, sizeText, text)
             : LclClsLogRecord(request, hive, section, DTB_LOG_STRING_STRING, 0, text, sizeText);
}

}  // namespace

uint32_t DtbClsLogDateString(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                             uint32_t time, const char* text) {
  return LogTimed(request, hive, section, DTB_LOG_DATE_STRING, time, text);
}

uint32_t DtbClsLogStringDate(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                             uint32_t time, const char* text) {
  return LogTimed(request, hive, section, DTB_LOG_STRING_DATE, time, text);
}

uint32_t DtbClsLogNumberString(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                               uint32_t number, const char* text) {
  return LclClsLogRecord(request, hive, section, DTB_LOG_NUMBER_STRING, number, text, nullptr);
}

uint32_t DtbClsLogStringNumber(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                               const char* text, uint32_t number) {
  return LclClsLogRecord(request, hive, section, DTB_LOG_STRING_NUMBER, number, text, nullptr);
}

uint32_t DtbClsLogElapsedString(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                                uint32_t seconds, const char* text) {
  return LclClsLogRecord(request, hive, section, DTB_LOG_ELAPSED_STRING, seconds, text, nullptr);
}

uint32_t DtbClsLogStringElapsed(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                                uint32_t seconds, const char* text) {
  return LclClsLogRecord(request, hive, section, DTB_LOG_STRING_ELAPSED, seconds, text, nullptr);
}

uint32_t DtbClsLogStringString(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                               const char* label, const char* value) {
  return LclClsLogRecord(request, hive, section, DTB_LOG_STRING_STRING, 0, label, value);
}

uint32_t DtbClsLogStringSize(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                             uint64_t size, const char* label) {
  return LogSized(request, hive, section, size, label, false);
}

uint32_t DtbClsLogSizeString(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                             uint64_t size, const char* text) {
  return LogSized(request, hive, section, size, text, true);
}

uint32_t DtbClsLogStringError(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                              uint32_t status, const char* text) {
  return LclClsLogRecord(request, hive, section, DTB_LOG_STRING_ERROR, status, text, nullptr);
}

uint32_t DtbClsLogErrorString(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                              uint32_t status, const char* text) {
  return LclClsLogRecord(request, hive, section, DTB_LOG_ERROR_STRING, status, text, nullptr);
}

uint32_t DtbClsLogSubsectionHeading(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                                    const char* heading) {
  return LclClsLogRecord(request, hive, section, DTB_LOG_SUBSECTION_HEADING, 0, heading, nullptr);
}

uint32_t DtbClsLogBlank(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section) {
  return LclClsLogRecord(request, hive, section, DTB_LOG_BLANK, 0, nullptr, nullptr);
}

uint32_t DtbClsLogStringErrorString(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                                    const char* text, const char* errorText) {
  return LclClsLogRecord(request, hive, section, DTB_LOG_STRING_ERROR_STRING, 0, text, errorText);
}

uint32_t DtbClsLogErrorStringString(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section,
                                    const char* errorText, const char* text) {
  return LclClsLogRecord(request, hive, section, DTB_LOG_ERROR_STRING_STRING, 0, errorText, text);
}
