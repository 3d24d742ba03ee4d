// Log lines: a job log or an audit trail is a hive of log records (dtb/records.h) appended one
// at a time; a record's type word is the section (top byte of the caller's section word) and
// the line kind. Callers hold the database lock.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dtb/joblog.h"
#include "dtb/records.h"

enum : uint32_t {
  DTB_LOG_SIZE_TEXT_BYTES = 256,
};

// The line writers: each appends one record and returns the append's status. A missing text
// is empty; a line too long for a record is cut, never refused. A time of 0 is now.
[[nodiscard]] uint32_t DtbClsLogDateString(const _tagDTBRQU* request, SVC_HANDLE hive,
                                           uint32_t section, uint32_t time, const char* text);
[[nodiscard]] uint32_t DtbClsLogStringDate(const _tagDTBRQU* request, SVC_HANDLE hive,
                                           uint32_t section, uint32_t time, const char* text);
[[nodiscard]] uint32_t DtbClsLogNumberString(const _tagDTBRQU* request, SVC_HANDLE hive,
                                             uint32_t section, uint32_t number, const char* text);
[[nodiscard]] uint32_t DtbClsLogStringNumber(const _tagDTBRQU* request, SVC_HANDLE hive,
                                             uint32_t section, const char* text, uint32_t number);
[[nodiscard]] uint32_t DtbClsLogElapsedString(const _tagDTBRQU* request, SVC_HANDLE hive,
                                              uint32_t section, uint32_t seconds, const char* text);
[[nodiscard]] uint32_t DtbClsLogStringElapsed(const _tagDTBRQU* request, SVC_HANDLE hive,
                                              uint32_t section, uint32_t seconds, const char* text);
[[nodiscard]] uint32_t DtbClsLogStringString(const _tagDTBRQU* request, SVC_HANDLE hive,
                                             uint32_t section, const char* label,
                                             const char* value);
[[nodiscard]] uint32_t DtbClsLogStringSize(const _tagDTBRQU* request, SVC_HANDLE hive,
                                           uint32_t section, uint64_t size, const char* label);
[[nodiscard]] uint32_t DtbClsLogSizeString(const _tagDTBRQU* request, SVC_HANDLE hive,
                                           uint32_t section, uint64_t size, const char* text);
[[nodiscard]] uint32_t DtbClsLogStringError(const _tagDTBRQU* request, SVC_HANDLE hive,
                                            uint32_t section, uint32_t status, const char* text);
[[nodiscard]] uint32_t DtbClsLogErrorString(const _tagDTBRQU* request, SVC_HANDLE hive,
                                            uint32_t section, uint32_t status, const char* text);
[[nodiscard]] uint32_t DtbClsLogSubsectionHeading(const _tagDTBRQU* request, SVC_HANDLE hive,
                                                  uint32_t section, const char* heading);
[[nodiscard]] uint32_t DtbClsLogBlank(const _tagDTBRQU* request, SVC_HANDLE hive, uint32_t section);
[[nodiscard]] uint32_t DtbClsLogStringErrorString(const _tagDTBRQU* request, SVC_HANDLE hive,
                                                  uint32_t section, const char* text,
                                                  const char* errorText);
[[nodiscard]] uint32_t DtbClsLogErrorStringString(const _tagDTBRQU* request, SVC_HANDLE hive,
                                                  uint32_t section, const char* errorText,
                                                  const char* text);
