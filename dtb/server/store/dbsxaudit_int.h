// Audit trails: while an object's audit switch (object flag 0x4000) is on, each audited event
// appends one line to the object's audit hive 3845, in the job-log record format: section 1,
// kind 1, the event's time (0xFFFFFFFF for none), the audit text and an empty second text.
// Switching the audit off leaves the trail as it is; switching it on again appends a new
// enable line after the earlier ones. Callers hold the database lock.
#pragma once

#include <cstdint>

#include "dbsx_int.h"

enum : uint32_t {
  DTB_AUDIT_SECTION = 0x01000000,
  DTB_AUDIT_LINE_TYPE = DTB_AUDIT_SECTION | 1,  // section 1, a date and a text
  DTB_AUDIT_NO_TIME = 0xFFFFFFFF,
  DTB_AUDIT_TEXT_BYTES = 512,
  DTB_MSG_AUDIT_ENABLED = 0x1E001F,
  DTB_MSG_AUDIT_PUT = 0x1E001C,
};

// Appends the formatted text (cut to 511 bytes on a whole character) to the object's trail
// when its switch is on; 0 and nothing written when it is off. With `withTime` the line
// carries the current time.
[[nodiscard]] uint32_t DtbClsAudit(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                   uint32_t withTime, const char* format, ...)
    SUP_REQUIRES(PrvDatabaseLock());
// The first line of a trail, or of a trail taken up again: the enable text, with the time.
[[nodiscard]] uint32_t PrvEnableAudit(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());

// After a put that gave `status`: on success, the audit line of the property.
[[nodiscard]] uint32_t PrvAuditPut(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                   uint32_t propertyId, uint32_t status)
    SUP_REQUIRES(PrvDatabaseLock());
// After an update that gave `status`: on success, the enable line when the switch went on.
[[nodiscard]] uint32_t PrvAuditUpdate(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                      uint32_t flagsBefore, uint32_t flagsAfter, uint32_t status)
    SUP_REQUIRES(PrvDatabaseLock());
