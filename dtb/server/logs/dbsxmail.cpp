// Mail from the catalog: the root's mail settings read with the engine's request, and the
// message handed to the SMTP client with the catalog lock given up for the conversation.
#include <cstring>

#include "dbsxalert_int.h"
#include "dbsxoid_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "sup/bytes.h"
#include "sup/smtp.h"
#include "sup/status.h"

namespace {

constexpr uint32_t MAIL_PORT = 256;
constexpr uint32_t MAIL_SENDER = 260;
constexpr uint32_t kTextBytes = 256;

struct MailSettings {
  char server[kTextBytes + 1];
  uint32_t port;
  char sender[kTextBytes + 1];
};

// The texts are kept terminated even when the stored field fills its 256 bytes.
uint32_t ReadSettings(MailSettings* settings) SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t stored[DTB_ROOT_MAIL_BYTES]{};
  const uint32_t status = DtbClsGetProperty(&DtbGlobals().globalRequest, &DtbWellKnownIds().root,
                                            DTB_ROOT_MAIL, sizeof stored, 0, stored);
  if (status != SVC_OK) return status;
  *settings = MailSettings{};
  std::memcpy(settings->server, stored, kTextBytes);
  settings->port = bytes::GetU32(stored + MAIL_PORT);
  std::memcpy(settings->sender, stored + MAIL_SENDER, kTextBytes);
  return SVC_OK;
}

template <typename Send>
uint32_t SendUnlocked(Send send) SUP_REQUIRES(PrvDatabaseLock()) {
  MailSettings settings{};
  uint32_t status = ReadSettings(&settings);
  if (status != SVC_OK) return status;
  PrvDatabaseUnlocked unlocked;
  status = send(settings);
  const uint32_t relocked = unlocked.Relock();
  return status != SVC_OK ? status : relocked;
}

}  // namespace

uint32_t DtbClsSendEmail(const char* recipients, const char* subject, const char* text) {
  return SendUnlocked([&](const MailSettings& s) {
    return SvcSendEmail(s.server, s.port, s.sender, recipients, subject, text);
  });
}

uint32_t DtbClsSendEmailStream(const char* recipients, SVC_HANDLE stream) {
  return SendUnlocked([&](const MailSettings& s) {
    return SvcSendEmailStream(s.server, s.port, s.sender, recipients, stream);
  });
}
