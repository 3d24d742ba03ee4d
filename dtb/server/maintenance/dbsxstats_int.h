// The daily usage report of the installation: an XML document of the catalog's version and
// age, the runs of every job since the last report, the catalog files' activity, the machines
// with their application objects and the storage devices with their traffic, handed to the
// support library's statistics sender. Built only while the product identity switches usage
// statistics on; sent only to an endpoint the administrator has set.
//
// Root property 0x1022D, 4 bytes: the time of the last report the endpoint accepted with 200.
// Names and values from the catalog go into the document as they are; only the report's own
// constant texts are macro-expanded.
#pragma once

#include <cstdint>

#include "dbsx_int.h"

enum : uint32_t {
  DTB_ROOT_STATS_LAST_SENT = 0x1022D,
  DTB_STATS_FIRST_DELAY_MS = 300000,
  DTB_STATS_PERIOD_MS = 86400000,
  DTB_STATS_WINDOW_S = 604800,
  DTB_TRACE_STATS = 123,
  DTB_STATS_LOG_LIMIT = 32513,
  // DtbClsSendStats while the switch is off: nothing is built or sent.
  DTB_STATUS_STATS_OFF = 3,
};

// Start-up row "statistics manager": the report timer, only while the switch is on.
[[nodiscard]] uint32_t PrvDtbInitStatsManager(_tagSYSINS* instance);
uint32_t PrvDtbDeinitStatsManager();
// The report timer, or 0 when none runs.
SVC_HANDLE PrvDtbStatsTimer();

// Builds and sends a report now. The caller holds the database lock; it is given up while the
// report is built and sent.
[[nodiscard]] uint32_t DtbClsSendStats() SUP_REQUIRES(PrvDatabaseLock());

// The document of the window from `lastUpdateTime`, in a block the caller releases with
// SvcReleaseMemory; *text is null on failure.
[[nodiscard]] uint32_t LclBuildStatsString(char** text, uint32_t lastUpdateTime);
