// The usage statistics report on its way to the statistics server: the report and the query's
// values enciphered with the statistics key and hex-encoded, then posted over HTTP.
#include <atomic>
#include <cstring>

#include "digest_int.h"
#include "global_int.h"
#include "sup/des.h"
#include "sup/format.h"
#include "sup/http.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/utf8.h"
#include "usage_int.h"

namespace {

constexpr char kHexTag[] = "Sup: Stats text";
constexpr char kTargetPath[] = "/cgi-bin/stats.cgi";
constexpr char kProductTag[] = "qtv";
constexpr uint32_t kCodeOk = 200;

// The address packed low byte first, and whether it was set or looked up yet; reports of
// several threads read it without a lock.
std::atomic<uint64_t> g_hardwareAddress{0};
std::atomic<bool> g_hardwareKnown{false};

using Key = uint8_t[PRV_STATS_KEY_BYTES];

// Hex digits of `length` bytes into an allocation of 2 * length + 1 bytes.
uint32_t ToHex(const uint8_t* bytes, uint32_t length, char** hex) {
  constexpr char kDigits[] = "0123456789abcdef";
  if (length >= UINT32_MAX / 2) return SVC_NO_MEMORY;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(2 * length + 1, 0, kHexTag, &block);
  if (status != SVC_OK) return status;
  char* out = static_cast<char*>(block);
  for (uint32_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  out[2 * length] = '\0';
  *hex = out;
  return SVC_OK;
}

uint32_t LclEncryptString(const Key& key, const char* text, char** hex) {
  size_t length = std::strlen(text);
  if (length >= UINT32_MAX / 4) return SVC_NO_MEMORY;
  uint32_t cipherLength = 0;
  void* cipher = nullptr;
  uint32_t status =
      SvcEncryptDesEx(key, static_cast<uint32_t>(length), text, ' ', &cipherLength, &cipher);
  if (status != SVC_OK) return status;
  status = ToHex(static_cast<const uint8_t*>(cipher), cipherLength, hex);
  SUP_IGNORE_STATUS(SvcReleaseMemory(cipher));
  return status;
}

uint32_t LclGetStatsRequest(const Key& key, uint32_t size, char* target) {
  if (!g_hardwareKnown.load()) PrvLoadStatsHardwareAddress();
  const uint64_t packed = g_hardwareAddress.load();
  uint8_t a[PRV_STATS_HARDWARE_BYTES];
  for (uint32_t i = 0; i < PRV_STATS_HARDWARE_BYTES; ++i)
    a[i] = static_cast<uint8_t>(packed >> (8 * i));
  char hardware[64];
  Txtsnprintf(hardware, sizeof hardware, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3],
              a[4], a[5]);
  uint32_t status = SvcExpandString(sizeof hardware, hardware);
  char* product = nullptr;
  char* node = nullptr;
  if (status == SVC_OK) status = LclEncryptString(key, kProductTag, &product);
  if (status == SVC_OK) status = LclEncryptString(key, hardware, &node);
  if (status == SVC_OK &&
      Txtsnprintf(target, size, "%s?product=%s&mac_addr=%s", kTargetPath, product, node) > size) {
    status = SVC_BUFFER_TOO_SMALL;
  }
  if (status != SVC_OK) target[0] = '\0';
  SUP_IGNORE_STATUS(SvcReleaseMemory(product));
  SUP_IGNORE_STATUS(SvcReleaseMemory(node));
  return status;
}

void TraceReport(const char* hex) {
  if (SvcIsMessageEnabled(PRV_TRACE_STATS) == 0) return;
  if (std::strlen(hex) >= PRV_STATS_LOG_LIMIT) {
    Msg(PRV_TRACE_STATS, "Encrypted Stats are too large to log");
    return;
  }
  MsgLock(PRV_TRACE_STATS);
  MsgLocked(PRV_TRACE_STATS, "Encrypted statistics to be sent:");
  MsgLocked(PRV_TRACE_STATS | TRACE_CONTINUATION, "\n%s", hex);
  MsgUnlock(PRV_TRACE_STATS);
}

uint32_t Deliver(const char* hex, const char* target) {
  char server[GLOBAL_NAME_BYTES];
  PrvCopyGlobalText(SvcGetGlobalDataEx()->statisticsServer, sizeof server, server);
  SVC_HANDLE http = 0;
  uint32_t status = SvcHttpAllocateContext(&http);
  if (status != SVC_OK) return status;
  uint32_t code = 0;
  status = SvcHttpConnect(http, server);
  if (status == SVC_OK) {
    status = SvcHttpPost(http, target, static_cast<uint32_t>(std::strlen(hex)), hex);
  }
  if (status == SVC_OK) status = SvcHttpGetResponseCode(http, &code);
  if (status == SVC_OK && code != kCodeOk) {
    Msg(TRACE_CRITICAL, "Stats: Failed to interpret valid 200 response code %u", code);
    status = SVC_STATS_REFUSED;
  }
  SUP_IGNORE_STATUS(SvcHttpReleaseContext(http));
  return status;
}

uint32_t SendStats(const Key& key, const char* report) {
  char* hex = nullptr;
  uint32_t status = LclEncryptString(key, report, &hex);
  if (status != SVC_OK) return status;
  TraceReport(hex);
  char target[PRV_STATS_TARGET_BYTES];
  status = LclGetStatsRequest(key, sizeof target, target);
  if (status == SVC_OK) {
    Msg(PRV_TRACE_ACTIVE, "Stats: Stats request %s", target);
    status = Deliver(hex, target);
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(hex));
  return status;
}

}  // namespace

void PrvSetStatsHardwareAddress(const uint8_t (&address)[PRV_STATS_HARDWARE_BYTES]) {
  uint64_t packed = 0;
  for (uint32_t i = 0; i < PRV_STATS_HARDWARE_BYTES; ++i) packed |= uint64_t{address[i]} << (8 * i);
  g_hardwareAddress.store(packed);
  g_hardwareKnown.store(true);
}

void PrvLoadStatsHardwareAddress(void) {
  uint8_t address[PRV_STATS_HARDWARE_BYTES] = {};
  if (OsdGetHardwareAddress(address) != SVC_OK) {
    Msg(TRACE_SOFTBUS, "Sup: No network hardware address found for the usage statistics");
  }
  PrvSetStatsHardwareAddress(address);
}

uint32_t PrvGetStatsKey(uint8_t (&key)[PRV_STATS_KEY_BYTES]) {
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  char text[64];
  status = SvcGetProfileString(profile, PRV_STATS_SECTION, PRV_STATS_KEY_NAME,
                               PRV_STATS_DEFAULT_KEY, sizeof text, text);
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  if (status == SVC_OK && std::strlen(text) != PRV_STATS_KEY_BYTES) status = SVC_BAD_ARGUMENT;
  if (status == SVC_OK) std::memcpy(key, text, sizeof key);
  digest_int::Wipe(text, sizeof text);
  return status;
}

uint32_t PrvStatsEncrypt(const uint8_t (&key)[PRV_STATS_KEY_BYTES], const char* text, char** hex) {
  if (hex == nullptr) return SVC_BAD_ARGUMENT;
  *hex = nullptr;
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  return LclEncryptString(key, text, hex);
}

uint32_t PrvStatsRequestTarget(const uint8_t (&key)[PRV_STATS_KEY_BYTES], uint32_t size,
                               char* target) {
  if (target == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  return LclGetStatsRequest(key, size, target);
}

uint32_t SvcSendStatsString(const char* report) {
  if (report == nullptr) return SVC_BAD_ARGUMENT;
  // The product has no statistics service of its own: with no endpoint set nothing leaves.
  char server[GLOBAL_NAME_BYTES];
  PrvCopyGlobalText(SvcGetGlobalDataEx()->statisticsServer, sizeof server, server);
  if (server[0] == '\0') {
    Msg(PRV_TRACE_ACTIVE, "Stats: No statistics server is set; the report is not sent");
    return SVC_NOT_HANDLED;
  }
  Key key{};
  uint32_t status = PrvGetStatsKey(key);
  if (status == SVC_OK) status = SendStats(key, report);
  digest_int::Wipe(key, sizeof key);
  return status;
}
