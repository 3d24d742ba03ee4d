// Alerts: messages for operators held in memory behind ALERT handles, each visible to the
// logins that may see one of its objects, counted on those logins' connections while open,
// answered or cancelled through the catalog, and written to the system log when the root's
// switches enable the alert's category.
#include <cassert>
#include <cstring>

#include "dbsxalert_int.h"
#include "dbsxoid_int.h"
#include "dbsxpath_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/connection.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/pinned.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "sup/syslog.h"
#include "sup/trace.h"

namespace {

constexpr char kAlertTag[] = "Dtb: Alert";
constexpr char kLogEntryTag[] = "Dtb: Alert log entry";
constexpr uint32_t kDescriptionBytes = 8192;
constexpr uint32_t kPathBytes = 4096;
constexpr uint32_t kSwitchBytes = 16;
constexpr uint32_t kPathHome = 0x300;
constexpr uint32_t kPathMachineDriver = 0x403;
constexpr uint32_t kPathNetwork = 0x401;

struct DTB_ALERT {
  SVC_HANDLE connection;
  _tagDTBALERT_RQU record;
  DTBALERT_RPL reply;
};

DTB_GLOBALS& G() {
  return DtbGlobals();
}

// An alert pinned for one read or update.
using PinnedAlert = PrvPinned<DTB_ALERT, HANDLE_TYPE_ALERT>;

// Visible when unrestricted, or when the caller holds the visible right on a named object.
uint32_t CheckAlertRights(const _tagDTBRQU* request, const _tagDTBALERT_RQU& record)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if ((record.flags & DTB_ALERT_UNRESTRICTED) != 0) return SVC_OK;
  for (const SVC_GUID& id : record.objectIds) {
    if (EntCheckObjectId(&id) != SVC_OK) continue;
    DTBOBJ_PRI primary{};
    uint32_t rights = 0;
    if (DtbClsReadPrimaryCheckRights(request, &id, DTB_RIGHT_VISIBLE, &primary, &rights) == SVC_OK)
      return SVC_OK;
  }
  return DTB_STATUS_NO_RIGHTS;
}

_tagDTBRQU RequestFor(SVC_HANDLE connection) {
  _tagDTBRQU request = G().globalRequest;
  request.connection = connection;
  return request;
}

// Raises or lowers the pending count of every logged-in connection that may see the alert.
// A connection not logged in yet is counted by its login, so it is never counted twice.
void NotifyConnections(const _tagDTBALERT_RQU& record, bool on) SUP_REQUIRES(PrvDatabaseLock()) {
  if ((record.flags & DTB_ALERT_SILENT) != 0) return;
  SVC_HANDLE connection = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_CONNECTION, &connection) == SVC_OK) {
    DTB_LOGIN login{};
    if (PrvGetConnectionLogin(connection, &login) != SVC_OK) continue;
    const _tagDTBRQU request = RequestFor(connection);
    if (CheckAlertRights(&request, record) != SVC_OK) continue;
    SUP_IGNORE_STATUS(on ? SvcSetAlertPending(connection) : SvcClearAlertPending(connection));
  }
}

// The handle is released once no call holds it; 8 (already going) counts as done.
uint32_t ReleaseAlert(SVC_HANDLE alert) {
  void* object = nullptr;
  uint32_t status = DtbClsSetHandleNotReadyWithDispatch(HANDLE_TYPE_ALERT, alert, 1, &object);
  if (status == SVC_NOT_READY) return SVC_OK;
  if (status != SVC_OK) return status;
  return SvcReleaseHandle(HANDLE_TYPE_ALERT, alert);
}

// A later label replaces an earlier one, so information wins over warning over error.
const char* CategoryLabel(uint32_t flags) {
  const char* label = "";
  if ((flags & DTB_ALERT_ERROR) != 0) label = SvcGetMessagePtr(DTB_MSG_ALERT_ERROR);
  if ((flags & DTB_ALERT_WARNING) != 0) label = SvcGetMessagePtr(DTB_MSG_ALERT_WARNING);
  if ((flags & DTB_ALERT_INFORMATION) != 0) label = SvcGetMessagePtr(DTB_MSG_ALERT_INFORMATION);
  return label;
}

bool InRange(uint32_t value, uint32_t low, uint32_t high) {
  return value >= low && value <= high;
}

// Containers, jobs and media are shown from the home; devices from their machine.
uint32_t PathClassOf(uint32_t classId) {
  switch (classId) {
    case 0x300:
    case 0x301:
    case 0x302:
    case 0x320:
    case 0x321:
    case 0x360:
    case 0x361:
      return kPathHome;
    case 0x250:
    case 0x251:
    case 0x252:
    case 0x253:
    case 0x254:
    case 0x256:
    case 0x260:
    case 0x261:
    case 0x262:
    case 0x263:
    case 0x503:
      return kPathMachineDriver;
    default:
      return InRange(classId, 0x330, 0x35F) ? kPathHome : kPathNetwork;
  }
}

bool HasNamedObject(const _tagDTBALERT_RQU& record) {
  for (const SVC_GUID& id : record.objectIds) {
    if (EntCheckObjectId(&id) == SVC_OK) return true;
  }
  return false;
}

uint32_t RenderObjects(SVC_HANDLE stream, const _tagDTBALERT_RQU& record)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (!HasNamedObject(record)) return SVC_OK;
  uint32_t status = SvcStreamSectionBegin(stream, "", SvcGetMessagePtr(DTB_MSG_ALERT_OBJECTS));
  const _tagDTBRQU* engine = &G().globalRequest;
  for (const SVC_GUID& id : record.objectIds) {
    if (status != SVC_OK) return status;
    if (EntCheckObjectId(&id) != SVC_OK) continue;
    _tagDTBOBJECT object{};
    status = DtbClsGetObject(engine, &id, 0, &object);
    if (status != SVC_OK) return status;
    char path[kPathBytes];
    status = DtbClsGetDisplayPathEx(engine, &id, PathClassOf(object.classId), 0, sizeof path, path);
    if (status == SVC_OK)
      status =
          SvcStreamStringString(stream, nullptr, SvcGetMessagePtr(object.msgIdClassName), path);
  }
  if (status != SVC_OK) return status;
  return SvcStreamSectionEnd(stream, nullptr, nullptr);
}

uint32_t RenderDescription(SVC_HANDLE stream, uint32_t code) {
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(kDescriptionBytes, 0, kLogEntryTag, &block);
  if (status != SVC_OK) return status;
  const char* text = SvcGetErrorDescription(code, kDescriptionBytes, static_cast<char*>(block));
  // A description in markup is a report format: a plain stream shows the short message.
  if (text[0] == '<' && SvcIsStreamTypeHtml(stream) == 0) text = SvcGetErrorMessage(code);
  status = SvcStreamSectionBegin(stream, "", SvcGetMessagePtr(DTB_MSG_ALERT_DESCRIPTION));
  if (status == SVC_OK) status = SvcStreamStringString(stream, nullptr, "", text);
  if (status == SVC_OK) status = SvcStreamSectionEnd(stream, nullptr, nullptr);
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status;
}

uint32_t RenderAlert(SVC_HANDLE stream, const _tagDTBALERT_RQU& record)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const char* label = CategoryLabel(record.flags);
  uint32_t status = SvcSetStreamTitle(stream, SvcGetErrorMessage(record.code));
  if (status == SVC_OK) status = SvcBeginStreamPage(stream);
  if (status == SVC_OK)
    status = SvcStreamSectionBegin(stream, "", SvcGetMessagePtr(DTB_MSG_ALERT_EVENT));
  if (status == SVC_OK)
    status =
        SvcStreamStringError(stream, label, SvcGetMessagePtr(DTB_MSG_ALERT_EVENT), record.code);
  if (status == SVC_OK) status = SvcStreamSectionEnd(stream, nullptr, nullptr);
  if (status == SVC_OK) status = RenderObjects(stream, record);
  if (status == SVC_OK) status = RenderDescription(stream, record.code);
  return status;
}

// The rendered text reaches the system log as data, line by line.
uint32_t LogAlertEvent(const _tagDTBALERT_RQU& record) SUP_REQUIRES(PrvDatabaseLock()) {
  if (DtbShouldAlertBeLogged(record.flags) == 0) return SVC_OK;
  SVC_HANDLE stream = 0;
  uint32_t status = SvcAllocateMemoryStream(STREAM_TYPE_LIST, 0, &stream);
  if (status != SVC_OK) return status;
  status = RenderAlert(stream, record);
  const char* text = nullptr;
  if (status == SVC_OK) status = SvcGetStreamTextPointer(stream, &text);
  if (status == SVC_OK) status = SvcLogAlertEvent(nullptr, record.flags, text);
  const uint32_t released = SvcReleaseMemoryStream(stream);
  return status != SVC_OK ? status : released;
}

uint32_t ReleaseAtStop(uint32_t type, SVC_HANDLE handle) {
  void* object = nullptr;
  const uint32_t status = SvcSetHandleNotReady(type, handle, &object);
  if (status == SVC_OK) SUP_IGNORE_STATUS(SvcReleaseHandle(type, handle));
  return SVC_OK;
}

}  // namespace

uint32_t DtbClsRenderAlert(SVC_HANDLE stream, const _tagDTBALERT_RQU* record) {
  assert(PrvHoldsDatabaseLock() && "the render reads the alert's objects from the catalog");
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  return RenderAlert(stream, *record);
}

uint32_t DtbClsRaiseAlert(const _tagDTBRQU* request, _tagDTBALERT_RQU* record, SVC_HANDLE* alert) {
  if (request == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t now = 0;
  uint32_t status = SvcGetLocalSystemTime(&now);
  if (status != SVC_OK) return status;
  record->timeRaised = now;
  // Only a stored reply answers an alert.
  record->flags &= ~uint32_t{DTB_ALERT_ANSWERED};
  status = CheckAlertRights(request, *record);
  if (status != SVC_OK) return status;
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  status = SvcAllocateHandle(HANDLE_TYPE_ALERT, sizeof(DTB_ALERT), kAlertTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* data = static_cast<DTB_ALERT*>(object);
  data->connection = request->connection;
  data->record = *record;
  data->reply = DTBALERT_RPL{};
  NotifyConnections(*record, true);
  status = SvcSetHandleReady(HANDLE_TYPE_ALERT, handle);
  if (status != SVC_OK) {
    NotifyConnections(*record, false);
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_ALERT, handle));
    return status;
  }
  if (alert != nullptr) *alert = handle;
  // The alert exists for its operators whether or not the log took it.
  const uint32_t logged = LogAlertEvent(*record);
  if (logged != SVC_OK)
    Msg(DTB_TRACE, "Dtb: Alert %lu was raised but not written to the system log (%e)",
        static_cast<unsigned long>(record->code), logged);
  return SVC_OK;
}

uint32_t DtbClsCancelAlert(const _tagDTBRQU* request, SVC_HANDLE alert) {
  if (request == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBALERT_RQU record{};
  {
    PinnedAlert pinned(alert);
    if (pinned.status() != SVC_OK) return pinned.status();
    const uint32_t status = CheckAlertRights(request, pinned->record);
    if (status != SVC_OK) return status;
    record = pinned->record;
  }
  if ((record.flags & DTB_ALERT_EXPECTS_REPLY) != 0) {
    DTBALERT_RPL reply{};
    reply.value = DTB_ALERT_CANCEL;
    return DtbClsReplyToAlert(request, alert, &reply);
  }
  NotifyConnections(record, false);
  return ReleaseAlert(alert);
}

uint32_t DtbClsReplyToAlert(const _tagDTBRQU* request, SVC_HANDLE alert,
                            const DTBALERT_RPL* reply) {
  if (request == nullptr || reply == nullptr) return SVC_BAD_ARGUMENT;
  PinnedAlert pinned(alert);
  if (pinned.status() != SVC_OK) return pinned.status();
  const uint32_t status = CheckAlertRights(request, pinned->record);
  if (status != SVC_OK) return status;
  _tagDTBALERT_RQU& record = pinned->record;
  if ((record.flags & DTB_ALERT_EXPECTS_REPLY) == 0) {
    SUP_IGNORE_STATUS(pinned.reset());
    return DtbClsCancelAlert(request, alert);
  }
  if ((record.flags & DTB_ALERT_ANSWERED) != 0) return SVC_OK;
  pinned->reply = *reply;
  record.flags |= DTB_ALERT_ANSWERED;
  NotifyConnections(record, false);
  return SVC_OK;
}

uint32_t DtbClsGetAlertRequest(const _tagDTBRQU* request, SVC_HANDLE alert,
                               _tagDTBALERT_RQU* record) {
  if (request == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  PinnedAlert pinned(alert);
  if (pinned.status() != SVC_OK) return pinned.status();
  const uint32_t status = CheckAlertRights(request, pinned->record);
  if (status == SVC_OK) *record = pinned->record;
  return status;
}

uint32_t DtbClsGetAlertReply(const _tagDTBRQU* request, SVC_HANDLE alert, DTBALERT_RPL* reply) {
  if (request == nullptr || reply == nullptr) return SVC_BAD_ARGUMENT;
  PinnedAlert pinned(alert);
  if (pinned.status() != SVC_OK) return pinned.status();
  const uint32_t status = CheckAlertRights(request, pinned->record);
  if (status != SVC_OK) return status;
  if ((pinned->record.flags & DTB_ALERT_ANSWERED) == 0) return DTB_STATUS_NO_REPLY_YET;
  *reply = pinned->reply;
  return SVC_OK;
}

uint32_t DtbClsGetNextAlertRequest(const _tagDTBRQU* request, SVC_HANDLE* alert,
                                   _tagDTBALERT_RQU* record) {
  if (request == nullptr || alert == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = *alert;
  for (;;) {
    if (SvcGetNextHandle(HANDLE_TYPE_ALERT, &handle) != SVC_OK) return SVC_NOT_FOUND;
    PinnedAlert pinned(handle);
    if (pinned.status() != SVC_OK) return pinned.status();
    if ((pinned->record.flags & DTB_ALERT_ANSWERED) != 0) continue;
    if (CheckAlertRights(request, pinned->record) != SVC_OK) continue;
    *record = pinned->record;
    *alert = handle;
    return SVC_OK;
  }
}

uint32_t DtbClsAutoCancelAlertsForHost(const SVC_GUID* hostId) {
  if (hostId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = 0;
  uint32_t status = SVC_OK;
  while ((status = SvcGetNextHandle(HANDLE_TYPE_ALERT, &handle)) == SVC_OK) {
    bool matches = false;
    {
      PinnedAlert pinned(handle);
      if (pinned.status() != SVC_OK) continue;
      matches = (pinned->record.flags & DTB_ALERT_HOST_CANCEL) != 0 &&
                DtbSameObjectId(pinned->record.objectIds[0], *hostId);
    }
    if (matches) SUP_IGNORE_STATUS(DtbClsCancelAlert(&G().globalRequest, handle));
  }
  return status == SVC_NO_MORE ? uint32_t{SVC_OK} : status;
}

uint32_t DtbShouldAlertBeLogged(uint32_t flags) {
  uint8_t switches[kSwitchBytes]{};
  if (DtbClsGetProperty(&G().globalRequest, &DtbWellKnownIds().root, DTB_ROOT_NODES, kSwitchBytes,
                        0, switches) != SVC_OK)
    return 0;
  if ((flags & DTB_ALERT_SILENT) != 0) return 0;
  const bool error = bytes::GetU32(switches) != 0 && (flags & DTB_ALERT_ERROR) != 0;
  const bool information = bytes::GetU32(switches + 4) != 0 && (flags & DTB_ALERT_INFORMATION) != 0;
  const bool warning = bytes::GetU32(switches + 8) != 0 && (flags & DTB_ALERT_WARNING) != 0;
  return error || information || warning ? 1 : 0;
}

uint32_t PrvSetNewConnectionAlerts(SVC_HANDLE connection) {
  const _tagDTBRQU request = RequestFor(connection);
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_ALERT, &handle) == SVC_OK) {
    PinnedAlert pinned(handle);
    if (pinned.status() != SVC_OK) continue;
    if ((pinned->record.flags & (DTB_ALERT_ANSWERED | DTB_ALERT_SILENT)) != 0) continue;
    if (CheckAlertRights(&request, pinned->record) == SVC_OK)
      SUP_IGNORE_STATUS(SvcSetAlertPending(connection));
  }
  return SVC_OK;
}

uint32_t PrvInitAlerts(uint64_t) {
  return SVC_OK;
}

uint32_t PrvDeinitAlerts() {
  SUP_IGNORE_STATUS(SvcEnumHandles(HANDLE_TYPE_ALERT, ReleaseAtStop));
  return SVC_OK;
}
