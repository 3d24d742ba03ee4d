// The client calls of the catalog server's own upgrade download: four view requests whose
// records are copied out word for word as the server sent them.
#include <cstring>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dtb/upgrade.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  DTB_REQUEST_GET_SERVER_UPGRADE_INFO = 65,
  DTB_REQUEST_START_SERVER_UPGRADE = 66,
  DTB_REQUEST_CANCEL_SERVER_UPGRADE = 67,
  DTB_REQUEST_GET_SERVER_UPGRADE_STATUS = 68,
  BODY_VIEW = 0,
  BODY_FLAG = 8,
};

// The request's body is the server view, then the flag when it has one; the reply's record,
// when it has one, reaches the caller only on success.
uint32_t ViewRequest(SVC_HANDLE view, DtbResend resend, uint32_t requestId, const uint32_t* flag,
                     uint8_t* record, uint32_t recordBytes) {
  uint8_t reply[DTB_SERVER_UPGRADE_STATUS_RECORD_BYTES];
  const uint32_t status =
      PrvRunViewRequest(view, resend, [&](SVC_HANDLE connection, uint64_t serverView) {
        uint8_t body[BODY_FLAG + 4] = {};
        bytes::PutU64(body + BODY_VIEW, serverView);
        if (flag != nullptr) bytes::PutU32(body + BODY_FLAG, *flag);
        const uint32_t bodyBytes = flag != nullptr ? BODY_FLAG + 4 : BODY_FLAG;
        return PrvDtbRequest(connection, requestId, body, bodyBytes, {reply, recordBytes, false});
      });
  if (status == SVC_OK && recordBytes != 0) std::memcpy(record, reply, recordBytes);
  return status;
}

}  // namespace

uint32_t EntGetServerUpgradeInfo(SVC_HANDLE view, uint32_t flag, uint8_t* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  return ViewRequest(view, DtbResend::kAllowed, DTB_REQUEST_GET_SERVER_UPGRADE_INFO, &flag, record,
                     DTB_SERVER_UPGRADE_INFO_RECORD_BYTES);
}

uint32_t EntStartServerUpgrade(SVC_HANDLE view, uint32_t flag) {
  return ViewRequest(view, DtbResend::kNever, DTB_REQUEST_START_SERVER_UPGRADE, &flag, nullptr, 0);
}

uint32_t EntCancelServerUpgrade(SVC_HANDLE view, uint32_t flag) {
  return ViewRequest(view, DtbResend::kNever, DTB_REQUEST_CANCEL_SERVER_UPGRADE, &flag, nullptr, 0);
}

uint32_t EntGetServerUpgradeStatus(SVC_HANDLE view, uint8_t* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  return ViewRequest(view, DtbResend::kAllowed, DTB_REQUEST_GET_SERVER_UPGRADE_STATUS, nullptr,
                     record, DTB_SERVER_UPGRADE_STATUS_RECORD_BYTES);
}
