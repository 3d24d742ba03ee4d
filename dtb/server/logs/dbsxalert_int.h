// Alerts held by the catalog for operators, the system-log event of an alert, and mail sent
// through the root's mail settings. Callers hold the catalog lock around every call.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dtb/alert.h"
#include "dtb/status.h"

struct _tagSYSINS;

enum : uint32_t {
  DTB_MSG_ALERT_EVENT = 0x28019C,
  DTB_MSG_ALERT_OBJECTS = 0x28019D,
  DTB_MSG_ALERT_DESCRIPTION = 0x28019E,
  // The error label: 0x2801A0 is the stream layer's error-line format already.
  DTB_MSG_ALERT_ERROR = 0x28019F,
  DTB_MSG_ALERT_WARNING = 0x2801A1,
  DTB_MSG_ALERT_INFORMATION = 0x2801A2,
};

// Raises the alert for the request's caller (engine code passes the engine's request and may
// set the unrestricted flag). The time raised is written into the caller's record. 1001 when
// the caller may not see it. A failed system-log write is traced: the alert stays raised.
[[nodiscard]] uint32_t DtbClsRaiseAlert(const _tagDTBRQU* request, _tagDTBALERT_RQU* record,
                                        SVC_HANDLE* alert) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsCancelAlert(const _tagDTBRQU* request, SVC_HANDLE alert)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsReplyToAlert(const _tagDTBRQU* request, SVC_HANDLE alert,
                                          const DTBALERT_RPL* reply)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsGetAlertRequest(const _tagDTBRQU* request, SVC_HANDLE alert,
                                             _tagDTBALERT_RQU* record)
    SUP_REQUIRES(PrvDatabaseLock());
// 1039 while the alert is unanswered.
[[nodiscard]] uint32_t DtbClsGetAlertReply(const _tagDTBRQU* request, SVC_HANDLE alert,
                                           DTBALERT_RPL* reply) SUP_REQUIRES(PrvDatabaseLock());
// The next open alert the caller may see after *alert (0: the first); 64 at the end.
[[nodiscard]] uint32_t DtbClsGetNextAlertRequest(const _tagDTBRQU* request, SVC_HANDLE* alert,
                                                 _tagDTBALERT_RQU* record)
    SUP_REQUIRES(PrvDatabaseLock());
// Renders the alert record into the report stream as the system-log event shows it.
[[nodiscard]] uint32_t DtbClsRenderAlert(SVC_HANDLE stream, const _tagDTBALERT_RQU* record)
    SUP_REQUIRES(PrvDatabaseLock());
// Cancels every alert marked for automatic cancel whose object id 1 is the host.
uint32_t DtbClsAutoCancelAlertsForHost(const SVC_GUID* hostId) SUP_REQUIRES(PrvDatabaseLock());
// 1 when an alert with these flags goes to the system log, else 0.
uint32_t DtbShouldAlertBeLogged(uint32_t flags) SUP_REQUIRES(PrvDatabaseLock());
// Raises the pending-alert count of a newly logged-in connection once per open alert it sees.
uint32_t PrvSetNewConnectionAlerts(SVC_HANDLE connection) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvInitAlerts(uint64_t startArgument);
uint32_t PrvDeinitAlerts();

uint32_t PrvRpl_DTB_ALERT_REQUEST(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet);
uint32_t PrvRpl_DTB_ALERT_REPLY(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet);

// Mail through the SMTP client with the root's server, port and sender (property 0x10221,
// read with the engine's request). The catalog lock is given up while the mail goes out and
// taken again whatever the result. Recipients are separated by ";".
[[nodiscard]] uint32_t DtbClsSendEmail(const char* recipients, const char* subject,
                                       const char* text) SUP_REQUIRES(PrvDatabaseLock());
// The stream's title is the subject and its text the body.
[[nodiscard]] uint32_t DtbClsSendEmailStream(const char* recipients, SVC_HANDLE stream)
    SUP_REQUIRES(PrvDatabaseLock());
