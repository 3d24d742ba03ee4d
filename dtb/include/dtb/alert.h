// Alerts: the alert and reply records both sides of the catalog speak, their flags, and the
// codecs between the wire bytes and the host records.
//
// Alert record (524 bytes, little-endian):
//   0 u32 code (a status code: its message is the title, its description the text)
//   4 u32 flags (DTB_ALERT_*)
//   8 4 x 16 object ids 1 to 4 (all zero: none); id 1 names the host of an auto-cancelled alert
//   72 u32 time raised, local seconds, written by the catalog service
//   76 448 bytes for the renderers, carried unchanged
// Reply record (452 bytes): 0 u32 reply value (1 continue, 2 retry, 4 cancel); 4 448 bytes
// carried unchanged.
#pragma once

#include <cstring>

#include "dtb/objectid.h"
#include "sup/base.h"
#include "sup/bytes.h"

enum : uint32_t {
  DTB_ALERT_RECORD_BYTES = 524,
  DTB_ALERT_REPLY_BYTES = 452,
  DTB_ALERT_OBJECTS = 4,
  DTB_ALERT_DATA_BYTES = 448,
  DTB_ALERT_TIME_OFFSET = 72,
};

enum : uint32_t {
  DTB_ALERT_CONTINUE = 0x1,
  DTB_ALERT_RETRY = 0x2,
  DTB_ALERT_CANCEL = 0x4,
  DTB_ALERT_INFORMATION = 0x10000,
  DTB_ALERT_WARNING = 0x20000,
  DTB_ALERT_ERROR = 0x40000,
  DTB_ALERT_EXPECTS_REPLY = 0x1000000,
  DTB_ALERT_ANSWERED = 0x2000000,
  DTB_ALERT_SILENT = 0x4000000,
  DTB_ALERT_UNRESTRICTED = 0x8000000,  // engine alerts only: a client's is cleared
  DTB_ALERT_HOST_CANCEL = 0x10000000,
};

// Requests and their forms (bodies after the 20-byte header): ALERT_REQUEST 0 u32 form, 4 u64
// alert handle, 12 alert record; ALERT_REPLY 0 u32 form, 4 u64 alert handle, 12 reply record.
enum : uint32_t {
  DTB_REQUEST_ALERT_REQUEST = 26,
  DTB_REQUEST_ALERT_REPLY = 27,
  DTB_ALERT_RAISE = 0,
  DTB_ALERT_GET = 1,
  DTB_ALERT_GET_NEXT = 2,
  DTB_ALERT_CANCEL_FORM = 3,
  DTB_ALERT_REPLY_FORM = 0,
  DTB_ALERT_GET_REPLY = 1,
  DTB_ALERT_BODY_HANDLE = 4,
  DTB_ALERT_BODY_RECORD = 12,
  DTB_ALERT_REQUEST_BODY_BYTES = DTB_ALERT_BODY_RECORD + DTB_ALERT_RECORD_BYTES,
  DTB_ALERT_REPLY_BODY_BYTES = DTB_ALERT_BODY_RECORD + DTB_ALERT_REPLY_BYTES,
};

struct _tagDTBALERT_RQU {
  uint32_t code;
  uint32_t flags;
  SVC_GUID objectIds[DTB_ALERT_OBJECTS];
  uint32_t timeRaised;
  uint8_t data[DTB_ALERT_DATA_BYTES];
};
static_assert(sizeof(_tagDTBALERT_RQU) == DTB_ALERT_RECORD_BYTES);

struct DTBALERT_RPL {
  uint32_t value;
  uint8_t data[DTB_ALERT_DATA_BYTES];
};
static_assert(sizeof(DTBALERT_RPL) == DTB_ALERT_REPLY_BYTES);

inline void DtbPutAlertRecord(uint8_t* at, const _tagDTBALERT_RQU& record) {
  bytes::PutU32(at, record.code);
  bytes::PutU32(at + 4, record.flags);
  for (uint32_t i = 0; i < DTB_ALERT_OBJECTS; ++i)
    DtbPutObjectId(at + 8 + 16 * i, record.objectIds[i]);
  bytes::PutU32(at + DTB_ALERT_TIME_OFFSET, record.timeRaised);
  std::memcpy(at + 76, record.data, DTB_ALERT_DATA_BYTES);
}

inline _tagDTBALERT_RQU DtbGetAlertRecord(const uint8_t* at) {
  _tagDTBALERT_RQU record{};
  record.code = bytes::GetU32(at);
  record.flags = bytes::GetU32(at + 4);
  for (uint32_t i = 0; i < DTB_ALERT_OBJECTS; ++i)
    record.objectIds[i] = DtbGetObjectId(at + 8 + 16 * i);
  record.timeRaised = bytes::GetU32(at + DTB_ALERT_TIME_OFFSET);
  std::memcpy(record.data, at + 76, DTB_ALERT_DATA_BYTES);
  return record;
}

inline void DtbPutAlertReply(uint8_t* at, const DTBALERT_RPL& reply) {
  bytes::PutU32(at, reply.value);
  std::memcpy(at + 4, reply.data, DTB_ALERT_DATA_BYTES);
}

inline DTBALERT_RPL DtbGetAlertReply(const uint8_t* at) {
  DTBALERT_RPL reply{};
  reply.value = bytes::GetU32(at);
  std::memcpy(reply.data, at + 4, DTB_ALERT_DATA_BYTES);
  return reply;
}

// ---- Client (libkrlinsup) ----
// The ByConn forms send on a connection without a view; the others run in the view's request
// frame and send on its connection. The service answers for the requesting connection.

// Called per open alert; a non-zero result ends the walk.
typedef uint32_t (*ENT_ALERT_CALLBACK)(SVC_HANDLE alert, const _tagDTBALERT_RQU* record,
                                       void* user);

SUP_STATUS EntRaiseAlertByConn(SVC_HANDLE connection, const _tagDTBALERT_RQU* record,
                               SVC_HANDLE* alert);
SUP_STATUS EntRaiseAlert(SVC_HANDLE view, const _tagDTBALERT_RQU* record, SVC_HANDLE* alert);
SUP_STATUS EntCancelAlertByConn(SVC_HANDLE connection, SVC_HANDLE alert);
SUP_STATUS EntCancelAlert(SVC_HANDLE view, SVC_HANDLE alert);
SUP_STATUS EntGetAlertRequest(SVC_HANDLE view, SVC_HANDLE alert, _tagDTBALERT_RQU* record);
SUP_STATUS EntReplyToAlert(SVC_HANDLE view, SVC_HANDLE alert, const DTBALERT_RPL* reply);
// 1039 while the alert has no answer.
SUP_STATUS EntGetAlertReply(SVC_HANDLE view, SVC_HANDLE alert, DTBALERT_RPL* reply);
// Raises the record with the expects-reply flag added (the caller's record is left as it is)
// and polls for the answer, at once and then after waits of 1 s, 2 s, ... up to 15 s each;
// any status but 0 and 1039 cancels the alert and is returned.
SUP_STATUS EntRaiseAlertAndWaitForReply(SVC_HANDLE view, const _tagDTBALERT_RQU* record,
                                        DTBALERT_RPL* reply);
// Every open alert in the service's order, or with a valid object id those that name the
// object (for a link, its target) among their four ids; the object is read first and its read
// failure returned. Answered alerts are never listed. The result is the status that ended the
// walk: the callback's, or the service's (64 after the last alert), 2 counting as 0.
SUP_STATUS EntEnumAlerts(SVC_HANDLE view, const SVC_GUID* objectId, ENT_ALERT_CALLBACK callback,
                         void* user);
// 1 when the view's connection has an alert pending, 0 when not or when its flags cannot be
// read; the frame's failure to pin or prepare the view as its status.
SUP_EXPORT uint32_t EntIsAlertPending(SVC_HANDLE view);
