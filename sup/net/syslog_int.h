// Internal side of the system-log bridge: the support service's two requests (header only,
// both ways) and the seam through which tests see the records instead of the system log.
#pragma once

#include <cstdint>

#include "sup/syslog.h"

enum : uint32_t {
  SYS_EXPORT_LOG = 22,
  SYS_RELEASE_LOG = 23,
};

// Record levels, numbered as the system log numbers them.
enum : int32_t {
  PRV_SYSLOG_ERROR = 3,
  PRV_SYSLOG_WARNING = 4,
  PRV_SYSLOG_INFORMATIONAL = 6,
};

// Called for each record with the log's identity and the level, in place of the system log;
// null restores it.
typedef void (*PRV_SYSLOG_SINK)(const char* identity, int32_t level, const char* record,
                                void* context);
void PrvSetSystemLogSink(PRV_SYSLOG_SINK sink, void* context);

struct _tagSYSINS;
uint32_t PrvRpl_SYS_EXPORT_LOG(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
uint32_t PrvRpl_SYS_RELEASE_LOG(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet);
