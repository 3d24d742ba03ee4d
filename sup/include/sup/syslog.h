// The operating system's own log: alert events written to it one record per line, and the
// export of its files into one archive in the temporary directory ("messages.tgz"), locally
// or for another node, and the archive's release.
#pragma once

#include "sup/base.h"

// Alert flags choosing the record level: error, else informational, else warning (also
// without any of them).
enum : uint32_t {
  SVC_ALERT_INFORMATIONAL = 0x10000,
  SVC_ALERT_ERROR = 0x40000,
  SVC_ALERT_WARNING = 0x80000,
};

// The source is not used on Linux. Lines are split at line feeds; empty lines give no record.
SUP_STATUS SvcLogAlertEvent(const char* source, uint32_t flags, const char* text);
// The archiver's nonzero exit code is the status; the temporary directory's failure too.
SUP_STATUS SvcExportSystemLogs(void);
// Deletes the archive; the file layer's status when there is none.
SUP_STATUS SvcReleaseSystemLogs(void);
// The same on the node behind the connection; it serves them only for a caller in its own
// process.
SUP_STATUS SvcExportRemoteSystemLogs(SVC_HANDLE connection);
SUP_STATUS SvcReleaseRemoteSystemLogs(SVC_HANDLE connection);

SUP_STATUS OsdLogAlertEvent(const char* source, uint32_t flags, const char* text);
SUP_STATUS OsdExportSystemLogs(void);
SUP_STATUS OsdReleaseSystemLogs(void);
