// Audit trails: the audit line of an event on an audited object, appended to the object's
// audit hive, and the lines the put and update paths of the store write.
#include <cstdarg>
#include <cstring>

#include "dbsxaudit_int.h"
#include "dbsxhive_int.h"
#include "dbsxlogline_int.h"
#include "dbsxstore_int.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/osdfile.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// Read-write, created when absent, never truncated.
constexpr uint32_t kTrailOpenFlags = SVC_OPEN_CREATE;

// A cut text ends on a whole UTF-8 character: a lead byte without all its continuation bytes
// goes with them.
void TrimPartialCharacter(char* text) {
  size_t length = std::strlen(text);
  size_t start = length;
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return;
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  size_t needed = 1;
  if ((lead & 0xE0) == 0xC0) needed = 2;
  if ((lead & 0xF0) == 0xE0) needed = 3;
  if ((lead & 0xF8) == 0xF0) needed = 4;
  if (lead >= 0x80 && length - (start - 1) < needed) text[start - 1] = '\0';
}

// The trail is the engine's record of the object: it is opened with the engine's own request,
// so it needs no right of the caller's and belongs to no connection.
uint32_t LclWriteAudit(const SVC_GUID* objectId, uint32_t time, const char* text)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  SVC_HANDLE trail = 0;
  uint32_t status = DtbClsOpenHive(engine, objectId, DTB_HIVE_AUDIT, kTrailOpenFlags, &trail);
  if (status != SVC_OK) return status;
  status = DtbClsLogDateString(engine, trail, DTB_AUDIT_SECTION, time, text);
  const uint32_t closed = DtbClsCloseHive(engine, trail);
  return status != SVC_OK ? status : closed;
}

uint32_t AuditV(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t withTime,
                const char* format, va_list arguments) SUP_REQUIRES(PrvDatabaseLock()) {
  if (request == nullptr || objectId == nullptr || format == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT object{};
  uint32_t status = DtbClsGetObject(request, objectId, 0, &object);
  if (status != SVC_OK) return status;
  if ((object.flags & DTB_OBJECT_FLAG_AUDITED) == 0) return SVC_OK;
  char text[DTB_AUDIT_TEXT_BYTES];
  SUP_IGNORE_STATUS(Txtvsnprintf(text, sizeof text, format, arguments));
  text[sizeof text - 1] = '\0';
  TrimPartialCharacter(text);
  // The date writer puts the current time in for 0.
  status = LclWriteAudit(&object.objectId, withTime != 0 ? 0u : uint32_t{DTB_AUDIT_NO_TIME}, text);
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Dtb: Unable to write the audit trail of %g (%e)", &object.objectId,
        status);
  }
  return status;
}

}  // namespace

uint32_t DtbClsAudit(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t withTime,
                     const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const uint32_t status = AuditV(request, objectId, withTime, format, arguments);
  va_end(arguments);
  return status;
}

uint32_t PrvEnableAudit(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  return DtbClsAudit(request, objectId, 1, "%s", SvcGetMessagePtr(DTB_MSG_AUDIT_ENABLED));
}

// Most objects are not audited: their primary record tells so without building the object.
uint32_t PrvAuditPut(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t propertyId,
                     uint32_t status) {
  if (status != SVC_OK) return status;
  DTBOBJ_PRI primary{};
  status = DtbClsReadPrimary(request, objectId, &primary);
  if (status != SVC_OK) return status;
  if ((primary.flags & DTB_OBJECT_FLAG_AUDITED) == 0) return SVC_OK;
  return DtbClsAudit(request, objectId, 1, SvcGetMessagePtr(DTB_MSG_AUDIT_PUT),
                     static_cast<unsigned long>(propertyId));
}

// Switching the audit off keeps the trail: nothing is written and nothing removed.
uint32_t PrvAuditUpdate(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t flagsBefore,
                        uint32_t flagsAfter, uint32_t status) {
  if (status != SVC_OK) return status;
  const bool switchedOn =
      (flagsBefore & DTB_OBJECT_FLAG_AUDITED) == 0 && (flagsAfter & DTB_OBJECT_FLAG_AUDITED) != 0;
  return switchedOn ? PrvEnableAudit(request, objectId) : uint32_t{SVC_OK};
}
