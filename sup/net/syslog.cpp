// System-log export and alert events: the portable entry points, the support service's two
// requests and their client side; the Linux layer does the work.
#include "caller_int.h"
#include "syslog_int.h"

namespace {

constexpr uint32_t kReplyLength = SVC_PACKET_HEADER_BYTES;

uint32_t HeaderOnly(SVC_HANDLE connection, uint32_t command) {
  return PrvSupportRequest(
      connection, command, 0, [](uint8_t*) {},
      [](const uint8_t*, uint32_t) { return static_cast<uint32_t>(SVC_OK); });
}

// The requests carry no ticket: the caller must be local or have shown one on this connection.
template <typename Work>
uint32_t ServeKnown(SVC_HANDLE connection, uint8_t* packet, Work work) {
  uint32_t status = PrvCheckKnownCaller(connection);
  if (status == SVC_OK) status = work();
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kReplyLength));
  return status;
}

}  // namespace

uint32_t SvcLogAlertEvent(const char* source, uint32_t flags, const char* text) {
  return OsdLogAlertEvent(source, flags, text);
}

uint32_t SvcExportSystemLogs(void) {
  return OsdExportSystemLogs();
}

uint32_t SvcReleaseSystemLogs(void) {
  return OsdReleaseSystemLogs();
}

uint32_t SvcExportRemoteSystemLogs(SVC_HANDLE connection) {
  return HeaderOnly(connection, SYS_EXPORT_LOG);
}

uint32_t SvcReleaseRemoteSystemLogs(SVC_HANDLE connection) {
  return HeaderOnly(connection, SYS_RELEASE_LOG);
}

uint32_t PrvRpl_SYS_EXPORT_LOG(_tagSYSINS*, SVC_HANDLE connection, uint32_t, uint8_t* packet) {
  return ServeKnown(connection, packet, [] { return SvcExportSystemLogs(); });
}

uint32_t PrvRpl_SYS_RELEASE_LOG(_tagSYSINS*, SVC_HANDLE connection, uint32_t, uint8_t* packet) {
  return ServeKnown(connection, packet, [] { return SvcReleaseSystemLogs(); });
}
