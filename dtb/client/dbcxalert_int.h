// Internal side of the catalog client's alerts: the requests on a bare connection, and the
// wait for an answer with its delay seam.
#pragma once

#include <cstdint>

#include "dtb/alert.h"
#include "dtb/status.h"

[[nodiscard]] uint32_t LclGetAlertRequest(SVC_HANDLE connection, SVC_HANDLE alert,
                                          _tagDTBALERT_RQU* record);
// Operation 2 from *alert; on 0 *alert is the alert found.
[[nodiscard]] uint32_t LclGetNextAlert(SVC_HANDLE connection, SVC_HANDLE* alert,
                                       _tagDTBALERT_RQU* record);
[[nodiscard]] uint32_t LclReplyToAlert(SVC_HANDLE connection, SVC_HANDLE alert,
                                       const DTBALERT_RPL* reply);
[[nodiscard]] uint32_t LclGetAlertReply(SVC_HANDLE connection, SVC_HANDLE alert,
                                        DTBALERT_RPL* reply);

// The pause between two polls for an answer: the kernel's delay, which tests drive through the
// kernel clock's sleep.
void PrvAlertDelay(uint32_t milliseconds);

enum : uint32_t {
  DTB_ALERT_WAIT_STEP_MS = 1000,
  DTB_ALERT_WAIT_MAX_MS = 15000,
};

// Polls with `poll(reply)` at once and after each growing pause while it answers 1039; any
// other failure is handed to `cancel()` and returned.
template <typename Poll, typename Cancel>
uint32_t PrvWaitForAlertReply(DTBALERT_RPL* reply, Poll poll, Cancel cancel) {
  uint32_t pause = 0;
  for (;;) {
    const uint32_t status = poll(reply);
    if (status == 0) return 0;
    if (status != DTB_STATUS_NO_REPLY_YET) {
      SUP_IGNORE_STATUS(cancel());
      return status;
    }
    if (pause < DTB_ALERT_WAIT_MAX_MS) pause += DTB_ALERT_WAIT_STEP_MS;
    PrvAlertDelay(pause);
  }
}
