// Job logs from the client: the record writers, and the listing and deletion of an object's
// logs through its log list.
#include <cstring>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dbcxid_int.h"
#include "dtb/hive.h"
#include "dtb/joblog.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/view.h"
#include "sup/datetime.h"
#include "sup/status.h"
#include "sup/txtutil.h"
#include "sup/util.h"

namespace {

// GET_PROPERTY (14), 48 bytes: 0 u32 server view id, low half; 4 object id; 20 second id; 36
// property; 40 options; 44 length wanted. Reply: 0 u32 length; 4 the data. PUT_PROPERTY (15):
// 0 u64 server view id; 8 object id; 24 second id; 40 property; 44 options; 48 length; 52 data.
enum : uint32_t {
  GET_VIEW = 0,
  GET_OBJECT = 4,
  GET_SECOND = 20,
  GET_PROPERTY = 36,
  GET_LENGTH = 44,
  GET_BODY_BYTES = 48,
  GET_REPLY_DATA = 4,
  PUT_VIEW = 0,
  PUT_OBJECT = 8,
  PUT_PROPERTY = 40,
  PUT_LENGTH = 48,
  PUT_DATA = 52,
  SIZE_TEXT_BYTES = 256,
};

// The record goes out whole in one append; the record format's cap keeps it within 2048 bytes.
uint32_t LogRecord(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t kind, uint32_t value,
                   const char* first, const char* second) {
  const DTBLOG line{0, (section & DTB_LOG_SECTION_MASK) | kind, value, first, second};
  uint8_t record[DTB_LOG_MAX_BYTES];
  uint32_t length = 0;
  const uint32_t status = DtbClsPut_DTBLOG(&line, sizeof record, record, &length);
  if (status != SVC_OK) return status;
  const SVC_GUID none{};
  return EntWriteObjectHive(view, &none, hive, DTB_HIVE_APPEND_OFFSET, length, record);
}

uint32_t LogTimed(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t kind, uint32_t time,
                  const char* text) {
  if (time == 0) {
    const uint32_t status = SvcGetTime(&time);
    if (status != SVC_OK) return status;
  }
  return LogRecord(view, hive, section, kind, time, text, nullptr);
}

uint32_t SizeText(uint64_t size, char* text) {
  SVC_QWORD qword{};
  SUP_IGNORE_STATUS(
      SvcSetQword(static_cast<uint32_t>(size >> 32), static_cast<uint32_t>(size), &qword));
  return SvcGetSizeStringFromQword(&qword, SIZE_TEXT_BYTES, text);
}

// GET_PROPERTY and PUT_PROPERTY of the log list, on the connection the view frame holds.
uint32_t ReadList(SVC_HANDLE connection, uint64_t serverView, const SVC_GUID& objectId,
                  uint8_t* list) {
  uint8_t body[GET_BODY_BYTES] = {};
  // Only the low word of the server view travels in this request.
  bytes::PutU32(body + GET_VIEW, static_cast<uint32_t>(serverView));
  DtbPutObjectId(body + GET_OBJECT, objectId);
  DtbPutObjectId(body + GET_SECOND, SVC_GUID{});
  bytes::PutU32(body + GET_PROPERTY, DTB_LOG_LIST_PROPERTY);
  bytes::PutU32(body + GET_LENGTH, DTB_LOG_LIST_BYTES);
  uint8_t reply[uint32_t{GET_REPLY_DATA} + DTB_LOG_LIST_BYTES] = {};
  const uint32_t status = PrvDtbRequest(connection, DTB_REQUEST_GET_PROPERTY, body, sizeof body,
                                        {reply, sizeof reply, false});
  if (status != SVC_OK) return status;
  if (bytes::GetU32(reply) != DTB_LOG_LIST_BYTES) return SVC_DAMAGED;
  std::memcpy(list, reply + GET_REPLY_DATA, DTB_LOG_LIST_BYTES);
  return SVC_OK;
}

uint32_t WriteList(SVC_HANDLE connection, uint64_t serverView, const SVC_GUID& objectId,
                   const uint8_t* list) {
  uint8_t body[uint32_t{PUT_DATA} + DTB_LOG_LIST_BYTES] = {};
  bytes::PutU64(body + PUT_VIEW, serverView);
  DtbPutObjectId(body + PUT_OBJECT, objectId);
  bytes::PutU32(body + PUT_PROPERTY, DTB_LOG_LIST_PROPERTY);
  bytes::PutU32(body + PUT_LENGTH, DTB_LOG_LIST_BYTES);
  std::memcpy(body + PUT_DATA, list, DTB_LOG_LIST_BYTES);
  return PrvDtbRequest(connection, DTB_REQUEST_PUT_PROPERTY, body, sizeof body,
                       {nullptr, 0, false});
}

uint32_t GetList(SVC_HANDLE view, const SVC_GUID& objectId, uint8_t* list) {
  return PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    return ReadList(connection, serverView, objectId, list);
  });
}

}  // namespace

uint32_t EntLogDateString(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t time,
                          const char* text) {
  return LogTimed(view, hive, section, DTB_LOG_DATE_STRING, time, text);
}

uint32_t EntLogStringDate(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t time,
                          const char* text) {
  return LogTimed(view, hive, section, DTB_LOG_STRING_DATE, time, text);
}

uint32_t EntLogNumberString(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t number,
                            const char* text) {
  return LogRecord(view, hive, section, DTB_LOG_NUMBER_STRING, number, text, nullptr);
}

uint32_t EntLogStringNumber(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t number,
                            const char* text) {
  return LogRecord(view, hive, section, DTB_LOG_STRING_NUMBER, number, text, nullptr);
}

uint32_t EntLogElapsedString(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t seconds,
                             const char* text) {
  return LogRecord(view, hive, section, DTB_LOG_ELAPSED_STRING, seconds, text, nullptr);
}

uint32_t EntLogStringElapsed(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t seconds,
                             const char* text) {
  return LogRecord(view, hive, section, DTB_LOG_STRING_ELAPSED, seconds, text, nullptr);
}

uint32_t EntLogStringString(SVC_HANDLE view, uint64_t hive, uint32_t section, const char* first,
                            const char* second) {
  return LogRecord(view, hive, section, DTB_LOG_STRING_STRING, 0, first, second);
}

uint32_t EntLogStringSize(SVC_HANDLE view, uint64_t hive, uint32_t section, uint64_t size,
                          const char* text) {
  char sizeText[SIZE_TEXT_BYTES];
  const uint32_t status = SizeText(size, sizeText);
  if (status != SVC_OK) return status;
  return LogRecord(view, hive, section, DTB_LOG_STRING_STRING, 0, text, sizeText);
}

uint32_t EntLogSizeString(SVC_HANDLE view, uint64_t hive, uint32_t section, uint64_t size,
                          const char* text) {
  char sizeText[SIZE_TEXT_BYTES];
  const uint32_t status = SizeText(size, sizeText);
  if (status != SVC_OK) return status;
  return LogRecord(view, hive, section, DTB_LOG_STRING_STRING, 0, sizeText, text);
}

uint32_t EntLogStringError(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t status,
                           const char* text) {
  return LogRecord(view, hive, section, DTB_LOG_STRING_ERROR, status, text, nullptr);
}

uint32_t EntLogErrorString(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t status,
                           const char* text) {
  return LogRecord(view, hive, section, DTB_LOG_ERROR_STRING, status, text, nullptr);
}

uint32_t EntLogSubsectionHeading(SVC_HANDLE view, uint64_t hive, uint32_t section,
                                 const char* text) {
  return LogRecord(view, hive, section, DTB_LOG_SUBSECTION_HEADING, 0, text, nullptr);
}

uint32_t EntLogBlank(SVC_HANDLE view, uint64_t hive, uint32_t section) {
  return LogRecord(view, hive, section, DTB_LOG_BLANK, 0, nullptr, nullptr);
}

uint32_t EntLogStringErrorString(SVC_HANDLE view, uint64_t hive, uint32_t section,
                                 const char* first, const char* second) {
  return LogRecord(view, hive, section, DTB_LOG_STRING_ERROR_STRING, 0, first, second);
}

uint32_t EntLogErrorStringString(SVC_HANDLE view, uint64_t hive, uint32_t section,
                                 const char* first, const char* second) {
  return LogRecord(view, hive, section, DTB_LOG_ERROR_STRING_STRING, 0, first, second);
}

uint32_t EntEnumLogs(SVC_HANDLE view, const SVC_GUID* objectId, DTB_LOG_ENUM_CALLBACK callback,
                     void* user) {
  if (objectId == nullptr || callback == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t list[DTB_LOG_LIST_BYTES];
  const uint32_t status = GetList(view, *objectId, list);
  if (status != SVC_OK) return status;
  for (uint32_t i = 0; i < DTB_LOG_LIST_ENTRIES; ++i) {
    const uint32_t value = bytes::GetU32(list + 4 * i);
    if (value == 0) continue;
    const uint32_t answer = callback(view, objectId, value, DTB_LOG_ID_FIRST + i, user);
    if (answer != 0) return answer;
  }
  return SVC_OK;
}

uint32_t EntDeleteLog(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t logId) {
  if (objectId == nullptr || logId < DTB_LOG_ID_FIRST || logId > DTB_LOG_ID_LAST)
    return SVC_BAD_ARGUMENT;
  uint8_t list[DTB_LOG_LIST_BYTES];
  uint32_t status = GetList(view, *objectId, list);
  if (status != SVC_OK) return status;
  const uint32_t entry = logId - DTB_LOG_ID_FIRST;
  if (bytes::GetU32(list + 4 * entry) == 0) return SVC_OK;
  bytes::PutU32(list + 4 * entry, 0);
  // The list is what says a log exists: a hive that cannot be removed only wastes its space.
  SUP_IGNORE_STATUS(EntRemoveObjectHive(view, objectId, logId & DTB_LOG_ID_HIVE_MASK));
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    return WriteList(connection, serverView, *objectId, list);
  });
}
