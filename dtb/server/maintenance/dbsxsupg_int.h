// The server upgrade manager of the catalog service (dbsxsupg.cpp): the start-up step "server
// upgrade manager" and requests GET_SERVER_UPGRADE_INFO (65), START_SERVER_UPGRADE (66),
// CANCEL_SERVER_UPGRADE (67) and GET_SERVER_UPGRADE_STATUS (68).
#pragma once

#include <cstdint>

#include "sup/base.h"

struct _tagSYSINS;

enum : uint32_t {
  DTB_SERVER_UPGRADE_INFO_BYTES = 80,
  DTB_SERVER_UPGRADE_STATUS_BYTES = 128,
};

[[nodiscard]] uint32_t PrvInitServerUpgradeManager(uint64_t unused);
uint32_t PrvDeinitServerUpgradeManager();
uint32_t PrvRpl_DTB_GET_SERVER_UPGRADE_INFO(_tagSYSINS* instance, SVC_HANDLE connection,
                                            uint32_t length, uint8_t* packet);
uint32_t PrvRpl_DTB_START_SERVER_UPGRADE(_tagSYSINS* instance, SVC_HANDLE connection,
                                         uint32_t length, uint8_t* packet);
uint32_t PrvRpl_DTB_CANCEL_SERVER_UPGRADE(_tagSYSINS* instance, SVC_HANDLE connection,
                                          uint32_t length, uint8_t* packet);
uint32_t PrvRpl_DTB_GET_SERVER_UPGRADE_STATUS(_tagSYSINS* instance, SVC_HANDLE connection,
                                              uint32_t length, uint8_t* packet);
