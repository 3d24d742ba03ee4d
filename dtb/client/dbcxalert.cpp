// Catalog client alerts: raising, cancelling, reading and answering alerts through the two
// alert requests, the wait for an operator's answer, the walk over the open alerts, and the
// connection's pending-alert flag.
#include <cstring>

#include "dbcxalert_int.h"
#include "dbcxctx_int.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/records.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace {

// Alert records and replies travel through Exchange, which sends one body of fixed size and reads
// an answer of the same layout. The calls that take a view get its connection through OnView and
// then run the same helper that serves a bare connection. Reads may be resent, while raising,
// cancelling and replying may not. The helpers work on local copies, so a failed request leaves
// the caller's outputs untouched. Waiting for an answer and walking the alerts are loops over
// these single requests, and each round enters OnView anew.
constexpr uint32_t kPendingFlag = 0x4;

// One request of either kind: form, handle and record go out with the record in wire order;
// the reply carries the handle and the record in the same places.
template <typename Record, typename Put, typename Get, typename Order>
uint32_t Exchange(SVC_HANDLE connection, uint32_t requestId, uint32_t form, SVC_HANDLE* alert,
                  Record* record, Put put, Get get, Order order) {
  constexpr uint32_t kBytes = DTB_ALERT_BODY_RECORD + sizeof(Record);
  uint8_t body[kBytes]{};
  bytes::PutU32(body, form);
  bytes::PutU64(body + DTB_ALERT_BODY_HANDLE, *alert);
  // The byte order is changed on a copy, so the caller's record stays in host order when the
  // request fails.
  Record wire = *record;
  order(&wire);
  put(body + DTB_ALERT_BODY_RECORD, wire);
  uint8_t answer[kBytes]{};
  const uint32_t status =
      PrvDtbRequest(connection, requestId, body, kBytes, DTB_REPLY{answer, kBytes, false});
  if (status != SVC_OK) return status;
  *alert = bytes::GetU64(answer + DTB_ALERT_BODY_HANDLE);
  *record = get(answer + DTB_ALERT_BODY_RECORD);
  // The same order function serves both directions: above it made wire order from host order, here
  // it turns the answer back.
  order(record);
  return SVC_OK;
}

uint32_t AlertRequest(SVC_HANDLE connection, uint32_t form, SVC_HANDLE* alert,
                      _tagDTBALERT_RQU* record) {
  return Exchange(connection, DTB_REQUEST_ALERT_REQUEST, form, alert, record, DtbPutAlertRecord,
                  DtbGetAlertRecord, DtbClsByteOrder_DTBALERT_RQU);
}

// The handle is taken by value: Exchange writes the answer's handle into this local, and the
// caller's handle does not change.
uint32_t ReplyRequest(SVC_HANDLE connection, uint32_t form, SVC_HANDLE alert, DTBALERT_RPL* reply) {
  return Exchange(connection, DTB_REQUEST_ALERT_REPLY, form, &alert, reply, DtbPutAlertReply,
                  DtbGetAlertReply, DtbClsByteOrder_DTBALERT_RPL);
}

uint32_t RaiseOn(SVC_HANDLE connection, const _tagDTBALERT_RQU* record, SVC_HANDLE* alert) {
  if (record == nullptr || alert == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = 0;
  // Exchange overwrites the record it is given with the answer, so the caller's const record is
  // copied and the echoed one is dropped.
  _tagDTBALERT_RQU copy = *record;
  const uint32_t status = AlertRequest(connection, DTB_ALERT_RAISE, &handle, &copy);
  if (status == SVC_OK) *alert = handle;
  return status;
}

uint32_t CancelOn(SVC_HANDLE connection, SVC_HANDLE alert) {
  // A cancel names its alert by the handle alone; the zeroed record only fills the body to its
  // fixed length.
  _tagDTBALERT_RQU none{};
  return AlertRequest(connection, DTB_ALERT_CANCEL_FORM, &alert, &none);
}

// Runs one call with the view's connection in its request frame; raises, cancels and replies
// change the catalog and are never resent.
template <typename Call>
uint32_t OnView(SVC_HANDLE view, DtbResend resend, Call call) {
  return PrvRunViewRequest(view, resend,
                           [&](SVC_HANDLE connection, uint64_t) { return call(connection); });
}

}  // namespace

uint32_t LclGetAlertRequest(SVC_HANDLE connection, SVC_HANDLE alert, _tagDTBALERT_RQU* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBALERT_RQU read{};
  const uint32_t status = AlertRequest(connection, DTB_ALERT_GET, &alert, &read);
  if (status == SVC_OK) *record = read;
  return status;
}

uint32_t LclGetNextAlert(SVC_HANDLE connection, SVC_HANDLE* alert, _tagDTBALERT_RQU* record) {
  if (alert == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  // The walk advances a local handle, so after a failure *alert still names the old position and
  // the same step can be repeated.
  SVC_HANDLE next = *alert;
  _tagDTBALERT_RQU read{};
  const uint32_t status = AlertRequest(connection, DTB_ALERT_GET_NEXT, &next, &read);
  if (status != SVC_OK) return status;
  *alert = next;
  *record = read;
  return SVC_OK;
}

uint32_t LclReplyToAlert(SVC_HANDLE connection, SVC_HANDLE alert, const DTBALERT_RPL* reply) {
  if (reply == nullptr) return SVC_BAD_ARGUMENT;
  DTBALERT_RPL copy = *reply;
  return ReplyRequest(connection, DTB_ALERT_REPLY_FORM, alert, &copy);
}

uint32_t LclGetAlertReply(SVC_HANDLE connection, SVC_HANDLE alert, DTBALERT_RPL* reply) {
  if (reply == nullptr) return SVC_BAD_ARGUMENT;
  DTBALERT_RPL read{};
  const uint32_t status = ReplyRequest(connection, DTB_ALERT_GET_REPLY, alert, &read);
  if (status == SVC_OK) *reply = read;
  return status;
}

void PrvAlertDelay(uint32_t milliseconds) {
  // A failed delay is not reported; the waiting loop simply goes on to its next poll.
  SUP_IGNORE_STATUS(SvcDelay(milliseconds));
}

uint32_t EntRaiseAlertByConn(SVC_HANDLE connection, const _tagDTBALERT_RQU* record,
                             SVC_HANDLE* alert) {
  return RaiseOn(connection, record, alert);
}

uint32_t EntRaiseAlert(SVC_HANDLE view, const _tagDTBALERT_RQU* record, SVC_HANDLE* alert) {
  return OnView(view, DtbResend::kNever,
                [&](SVC_HANDLE connection) { return RaiseOn(connection, record, alert); });
}

uint32_t EntCancelAlertByConn(SVC_HANDLE connection, SVC_HANDLE alert) {
  return CancelOn(connection, alert);
}

uint32_t EntCancelAlert(SVC_HANDLE view, SVC_HANDLE alert) {
  return OnView(view, DtbResend::kNever,
                [&](SVC_HANDLE connection) { return CancelOn(connection, alert); });
}

uint32_t EntGetAlertRequest(SVC_HANDLE view, SVC_HANDLE alert, _tagDTBALERT_RQU* record) {
  return OnView(view, DtbResend::kAllowed, [&](SVC_HANDLE connection) {
    return LclGetAlertRequest(connection, alert, record);
  });
}

uint32_t EntReplyToAlert(SVC_HANDLE view, SVC_HANDLE alert, const DTBALERT_RPL* reply) {
  return OnView(view, DtbResend::kNever,
                [&](SVC_HANDLE connection) { return LclReplyToAlert(connection, alert, reply); });
}

uint32_t EntGetAlertReply(SVC_HANDLE view, SVC_HANDLE alert, DTBALERT_RPL* reply) {
  return OnView(view, DtbResend::kAllowed,
                [&](SVC_HANDLE connection) { return LclGetAlertReply(connection, alert, reply); });
}

uint32_t EntRaiseAlertAndWaitForReply(SVC_HANDLE view, const _tagDTBALERT_RQU* record,
                                      DTBALERT_RPL* reply) {
  if (record == nullptr || reply == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBALERT_RQU waiting = *record;
  // The flag is set on a copy, so the caller need not set it and the caller's record is not
  // changed.
  waiting.flags |= DTB_ALERT_EXPECTS_REPLY;
  SVC_HANDLE alert = 0;
  const uint32_t status = EntRaiseAlert(view, &waiting, &alert);
  if (status != SVC_OK) return status;
  // The pauses grow by one second from 1 to 15 seconds and then stay there: fifteen polls without
  // an answer mean 1 + 2 + ... + 15 = 120 seconds of waiting. There is no total limit. Any failure
  // other than the missing answer cancels the alert, and that failure is returned, not the
  // cancel's status.
  return PrvWaitForAlertReply(
      reply, [&](DTBALERT_RPL* answer) { return EntGetAlertReply(view, alert, answer); },
      [&] { return EntCancelAlert(view, alert); });
}

namespace {

// One match among the record's object ids is enough.
bool Concerns(const _tagDTBALERT_RQU& record, const SVC_GUID& objectId) {
  for (const SVC_GUID& id : record.objectIds) {
    if (DtbSameObjectId(id, objectId)) return true;
  }
  return false;
}

}  // namespace

uint32_t EntEnumAlerts(SVC_HANDLE view, const SVC_GUID* objectId, ENT_ALERT_CALLBACK callback,
                       void* user) {
  if (callback == nullptr) return SVC_BAD_ARGUMENT;
  // A link's alerts are its target's.
  const bool filtered = objectId != nullptr && EntCheckObjectId(objectId) == SVC_OK;
  SVC_GUID concerned{};
  uint32_t status = SVC_OK;
  // A null id, or one that fails EntCheckObjectId, means no filter, and the walk then reports the
  // open alerts of all objects.
  if (filtered) {
    _tagDTBOBJECT object{};
    status = EntGetObject(view, objectId, 0, &object);
    if (status != SVC_OK) return status;
    // The filter is resolved once, before the walk, so a link that is changed meanwhile does not
    // alter which alerts are reported.
    concerned = (object.flags & DTB_OBJECT_FLAG_LINK) != 0 ? object.link : *objectId;
  }
  // Handle 0 starts the walk; each successful step replaces it with the alert found.
  SVC_HANDLE alert = 0;
  for (;;) {
    _tagDTBALERT_RQU record{};
    // Resending is allowed because the handle moves only on success: a repeated step asks from the
    // same alert again and skips none.
    status = OnView(view, DtbResend::kAllowed, [&](SVC_HANDLE connection) {
      return LclGetNextAlert(connection, &alert, &record);
    });
    if (status != SVC_OK) break;
    if ((record.flags & DTB_ALERT_ANSWERED) != 0) continue;
    if (filtered && !Concerns(record, concerned)) continue;
    // The callback runs after OnView has returned, outside the request frame. A status other than
    // SVC_OK from it ends the walk.
    status = callback(alert, &record, user);
    if (status != SVC_OK) break;
  }
  // The end of the list is the normal way out and becomes success; a callback can return
  // SVC_NO_MORE to stop early with success too.
  return status == SVC_NO_MORE ? uint32_t{SVC_OK} : status;
}

// The result is 1 or 0 when the view request succeeds, otherwise the status of that request.
uint32_t EntIsAlertPending(SVC_HANDLE view) {
  uint32_t pending = 0;
  const uint32_t status = OnView(view, DtbResend::kAllowed, [&](SVC_HANDLE connection) {
    uint32_t flags = 0;
    // Flags that cannot be read count as no pending alert, since the lambda still reports success.
    if (SvcGetConnectionFlags(connection, &flags) == SVC_OK && (flags & kPendingFlag) != 0)
      pending = 1;
    return uint32_t{SVC_OK};
  });
  return status != SVC_OK ? status : pending;
}
