// Job logs from the client: the writers of log records into a log hive opened for writing,
// and the listing and deletion of an object's logs.
//
// Log list: property 0x20010600 of the logged object, 250 u32 entries; entry i is non-zero
// while log i exists. Log i lives in hive i + 1 and has the log id 0x4101F001 + i; the low 12
// bits of a log id are its hive number. A record is a DTBLOG ("dtb/records.h"), capped at
// 2048 bytes with its texts cut as the record format cuts them.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  DTB_LOG_LIST_PROPERTY = 0x20010600,
  DTB_LOG_LIST_ENTRIES = 250,
  DTB_LOG_LIST_BYTES = DTB_LOG_LIST_ENTRIES * 4,
  DTB_LOG_ID_FIRST = 0x4101F001,
  DTB_LOG_ID_LAST = DTB_LOG_ID_FIRST + DTB_LOG_LIST_ENTRIES - 1,
  DTB_LOG_ID_HIVE_MASK = 0xFFF,
};

// Answers non-zero to stop the listing; that answer is returned.
typedef uint32_t (*DTB_LOG_ENUM_CALLBACK)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t value,
                                          uint32_t logId, void* user);

// The writers: one record each, appended at the end of the hive; the status of the append.
// The top byte of `section` is the record's section; a null text is empty; a time of 0 is now.
SUP_STATUS EntLogDateString(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t time,
                            const char* text);
SUP_STATUS EntLogStringDate(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t time,
                            const char* text);
SUP_STATUS EntLogNumberString(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t number,
                              const char* text);
SUP_STATUS EntLogStringNumber(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t number,
                              const char* text);
SUP_STATUS EntLogElapsedString(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t seconds,
                               const char* text);
SUP_STATUS EntLogStringElapsed(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t seconds,
                               const char* text);
SUP_STATUS EntLogStringString(SVC_HANDLE view, uint64_t hive, uint32_t section, const char* first,
                              const char* second);
SUP_STATUS EntLogStringSize(SVC_HANDLE view, uint64_t hive, uint32_t section, uint64_t size,
                            const char* text);
SUP_STATUS EntLogSizeString(SVC_HANDLE view, uint64_t hive, uint32_t section, uint64_t size,
                            const char* text);
SUP_STATUS EntLogStringError(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t status,
                             const char* text);
SUP_STATUS EntLogErrorString(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t status,
                             const char* text);
SUP_STATUS EntLogSubsectionHeading(SVC_HANDLE view, uint64_t hive, uint32_t section,
                                   const char* text);
SUP_STATUS EntLogBlank(SVC_HANDLE view, uint64_t hive, uint32_t section);
SUP_STATUS EntLogStringErrorString(SVC_HANDLE view, uint64_t hive, uint32_t section,
                                   const char* first, const char* second);
SUP_STATUS EntLogErrorStringString(SVC_HANDLE view, uint64_t hive, uint32_t section,
                                   const char* first, const char* second);

// Calls back for every existing log of the object in list order.
SUP_STATUS EntEnumLogs(SVC_HANDLE view, const SVC_GUID* objectId, DTB_LOG_ENUM_CALLBACK callback,
                       void* user);
// Clears the log's list entry, removes its hive and writes the list back (that write's
// status); a log that does not exist is no failure. 36 for an id outside the log ids.
SUP_STATUS EntDeleteLog(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t logId);
