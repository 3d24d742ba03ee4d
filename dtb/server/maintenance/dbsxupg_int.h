// The client upgrade manager of the catalog service (dbsxupg.cpp): the start-up step "client
// upgrade manager" and requests GET_UPGRADE_INFO (53) and BEGIN_UPGRADE_DOWNLOAD (54).
#pragma once

#include <cstdint>

#include "dtb/records.h"
#include "sup/base.h"

struct _tagSYSINS;

enum : uint32_t {
  DTB_UPGRADE_PLATFORMS = 5,
  // A client that takes a download slot and never ends its connection gives it up after this
  // long ("upgradeDownloadTimeout" of section "configuration", seconds; 0 keeps it).
  DTB_UPGRADE_DEFAULT_TIMEOUT_SECONDS = 3600,
};

[[nodiscard]] uint32_t PrvInitClientUpgradeManager(uint64_t unused);
uint32_t PrvDeinitClientUpgradeManager();
uint32_t PrvRpl_DTB_GET_UPGRADE_INFO(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                     uint8_t* packet);
uint32_t PrvRpl_DTB_BEGIN_UPGRADE_DOWNLOAD(_tagSYSINS* instance, SVC_HANDLE connection,
                                           uint32_t length, uint8_t* packet);
// The clients holding a download slot now.
uint32_t PrvGetUpgradeDownloadCount();
