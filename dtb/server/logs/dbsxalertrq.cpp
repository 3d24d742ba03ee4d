// Requests ALERT_REQUEST and ALERT_REPLY: a logged-in client raises, reads, lists, answers and
// cancels the alerts its login may see. The body names no view: the request acts for the
// client's own connection, and an unrestricted alert is the engine's alone to raise.
#include <cstring>

#include "dbsxalert_int.h"
#include "dbsxpin_int.h"
#include "dbsxstore_int.h"
#include "dtb/records.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

// Both handlers pass through Answer, which checks the length, then ServeForConnection, which pins
// the view and takes the catalog lock, then a serve function that switches on the form word. The
// packet is worked on in place: arguments are read from the body and results are written over the
// same offsets. A record is put through its byte-order call after it is read from the packet and
// again before it is written back.
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t FORM = kHeader;
constexpr uint32_t HANDLE = kHeader + DTB_ALERT_BODY_HANDLE;
constexpr uint32_t RECORD = kHeader + DTB_ALERT_BODY_RECORD;
constexpr uint32_t REQUEST_BYTES = kHeader + DTB_ALERT_REQUEST_BODY_BYTES;
constexpr uint32_t REPLY_BYTES = kHeader + DTB_ALERT_REPLY_BODY_BYTES;

// The engine's view with the client's connection: rights are the client login's.
template <typename Call>
uint32_t ServeForConnection(SVC_HANDLE connection, Call call) {
  uint32_t status = SVC_OK;
  const PrvPinnedView view = PrvPinView(0, 0, &status);
  if (!view.held()) return status;
  const _tagDTBRQU request{connection, view->self, view.get()};
  // Declared after the view, so the lock is released first and the view is unpinned last.
  const PrvDatabaseGuard lock;
  return lock.held() ? call(&request) : lock.status();
}

uint32_t ServeAlertRequest(const _tagDTBRQU* request, uint32_t form, uint8_t* packet)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // For a raise this value is overwritten by the new alert's handle; for the next form it is the
  // position to continue after.
  SVC_HANDLE alert = bytes::GetU64(packet + HANDLE);
  _tagDTBALERT_RQU record{};
  uint32_t status = SVC_OK;
  switch (form) {
    case DTB_ALERT_RAISE:
      record = DtbGetAlertRecord(packet + RECORD);
      DtbClsByteOrder_DTBALERT_RQU(&record);
      // Cleared before the raise, which honours the flag for engine callers. A client sending
      // silent and unrestricted gets an alert that is only silent.
      record.flags &= ~uint32_t{DTB_ALERT_UNRESTRICTED};
      status = DtbClsRaiseAlert(request, &record, &alert);
      // Only the handle goes back: the record in the packet stays as the client sent it, without
      // the time raised.
      if (status == SVC_OK) bytes::PutU64(packet + HANDLE, alert);
      return status;
    case DTB_ALERT_GET:
      status = DtbClsGetAlertRequest(request, alert, &record);
      break;
    case DTB_ALERT_GET_NEXT:
      status = DtbClsGetNextAlertRequest(request, &alert, &record);
      if (status == SVC_OK) bytes::PutU64(packet + HANDLE, alert);
      break;
    case DTB_ALERT_CANCEL_FORM:
      return DtbClsCancelAlert(request, alert);
    default:
      return SVC_NOT_HANDLED;
  }
  // On failure the record area is left alone, so an empty record never overwrites the packet.
  if (status != SVC_OK) return status;
  DtbClsByteOrder_DTBALERT_RQU(&record);
  DtbPutAlertRecord(packet + RECORD, record);
  return SVC_OK;
}

uint32_t ServeAlertReply(const _tagDTBRQU* request, uint32_t form, uint8_t* packet)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const SVC_HANDLE alert = bytes::GetU64(packet + HANDLE);
  DTBALERT_RPL reply{};
  switch (form) {
    case DTB_ALERT_REPLY_FORM:
      reply = DtbGetAlertReply(packet + RECORD);
      DtbClsByteOrder_DTBALERT_RPL(&reply);
      return DtbClsReplyToAlert(request, alert, &reply);
    case DTB_ALERT_GET_REPLY: {
      const uint32_t status = DtbClsGetAlertReply(request, alert, &reply);
      if (status != SVC_OK) return status;
      DtbClsByteOrder_DTBALERT_RPL(&reply);
      DtbPutAlertReply(packet + RECORD, reply);
      return SVC_OK;
    }
    default:
      return SVC_NOT_HANDLED;
  }
}

// The reply always has the request's full length; a short request is refused before any work
// and its reply body is zeros.
template <typename Serve>
uint32_t Answer(SVC_HANDLE connection, uint32_t length, uint8_t* packet, uint32_t bytes,
                Serve serve) {
  if (length < bytes) {
    // The resized buffer comes back through this pointer, so the old packet pointer is not used
    // after the call.
    uint8_t* reply = nullptr;
    const uint32_t status = SvcResizeConnectionBuffer(connection, bytes, &reply);
    if (status != SVC_OK) return status;
    std::memset(reply + kHeader, 0, bytes - kHeader);
    SUP_IGNORE_STATUS(SvcSetCommandLength(reply, bytes));
    return SVC_BAD_ARGUMENT;
  }
  // The body is read only here, once the length is known to cover it.
  const uint32_t status = ServeForConnection(connection, [&](const _tagDTBRQU* request) {
    return serve(request, bytes::GetU32(packet + FORM), packet);
  });
  // Set whatever the status, and it also cuts a longer request down to the fixed reply length.
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, bytes));
  return status;
}

}  // namespace

uint32_t PrvRpl_DTB_ALERT_REQUEST(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet) {
  return Answer(connection, length, packet, REQUEST_BYTES, ServeAlertRequest);
}

uint32_t PrvRpl_DTB_ALERT_REPLY(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet) {
  return Answer(connection, length, packet, REPLY_BYTES, ServeAlertReply);
}
