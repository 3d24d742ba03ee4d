// Job logs: allocating a job's next log hive, the recent-logs list of the catalog root, and the
// writers of the log's lines.
#include <cstring>

#include "dbsxhive_int.h"
#include "dbsxjlog_int.h"
#include "dbsxoid_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "dtb/objectid.h"
#include "dtb/records.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/status.h"
#include "sup/txtutil.h"
#include "sup/util.h"

namespace {

// The free slot (time 0) or else the oldest; the lowest index wins a tie.
uint32_t ChooseSlot(const uint8_t* slots) {
  uint32_t chosen = 0;
  uint32_t oldest = bytes::GetU32(slots);
  for (uint32_t i = 1; i < DTB_LOG_LIST_ENTRIES; ++i) {
    const uint32_t time = bytes::GetU32(slots + 4 * i);
    if (time < oldest) {
      oldest = time;
      chosen = i;
    }
  }
  return chosen;
}

// The list is the engine's bookkeeping: read and written raw with its own request, so the
// root's per-user filter neither hides entries from the update nor reads every listed job.
uint32_t LclUpdateRecentLogs(const SVC_GUID* jobId, uint32_t created) {
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  SVC_GUID root{};
  uint32_t status = DtbClsGetFixedObjectId(engine, DTB_FIXED_ID_BASE, &root);
  if (status != SVC_OK) return status;
  uint8_t list[DTB_ROOT_LOGS_BYTES];
  DTB_PROPERTY_CALL get{};
  get.request = engine;
  get.objectId = &root;
  get.propertyId = DTB_ROOT_LOGS;
  get.length = sizeof list;
  get.buffer = list;
  status = DtbClsGetPersistentProperty(&get);
  if (status != SVC_OK) return status;
  constexpr uint32_t kMoved = DTB_ROOT_LOGS_ENTRIES - 1;
  std::memmove(list + 4, list, 4 * kMoved);
  std::memmove(list + DTB_LOG_RECENT_OFFSET_IDS + 16, list + DTB_LOG_RECENT_OFFSET_IDS,
               16 * kMoved);
  bytes::PutU32(list, created);
  DtbPutObjectId(list + DTB_LOG_RECENT_OFFSET_IDS, *jobId);
  DTB_PUT_CALL put{};
  put.request = engine;
  put.objectId = &root;
  put.propertyId = DTB_ROOT_LOGS;
  put.length = sizeof list;
  put.data = list;
  return DtbClsPutPersistentProperty(&put);
}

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

uint32_t DtbClsAllocateLogEx(const _tagDTBRQU* request, const SVC_GUID* jobId, uint32_t created,
                             uint32_t* logNumber, SVC_HANDLE* hive) {
  if (request == nullptr || jobId == nullptr || hive == nullptr) return SVC_BAD_ARGUMENT;
  *hive = 0;
  SVC_GUID job = *jobId;
  uint32_t status = DtbClsNormalizeObjectId(request, &job);
  if (status != SVC_OK) return status;
  uint8_t slots[DTB_LOG_LIST_BYTES];
  status = DtbClsGetProperty(request, &job, DTB_LOG_LIST_PROPERTY, sizeof slots, 0, slots);
  if (status != SVC_OK) return status;
  const uint32_t slot = ChooseSlot(slots);
  status = DtbClsOpenHive(request, &job, slot + 1, DTB_LOG_OPEN_FLAGS, hive);
  if (status == SVC_OK) status = LclUpdateRecentLogs(&job, created);
  if (status == SVC_OK) {
    bytes::PutU32(slots + 4 * slot, created);
    if (logNumber != nullptr) *logNumber = slot + 1;
  }
  const uint32_t written =
      DtbClsPutProperty(request, &job, DTB_LOG_LIST_PROPERTY, sizeof slots, 0, slots);
  return status != SVC_OK ? status : written;
}

uint32_t DtbClsAllocateLog(const _tagDTBRQU* request, const SVC_GUID* jobId, uint32_t created,
                           SVC_HANDLE* hive) {
  return DtbClsAllocateLogEx(request, jobId, created, nullptr, hive);
}

uint32_t DtbClsReleaseLog(const _tagDTBRQU* request, SVC_HANDLE hive) {
  return DtbClsCloseHive(request, hive);
}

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
