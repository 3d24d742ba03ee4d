// The catalog server's own upgrade download, as the administrator programs steer it: the
// update information the update service offers, starting and cancelling the download of the
// update (flag 1) or the beta (flag 0), and the download's status. Each call is a request of
// the view's connection, sent again after a lost connection only when it changes nothing.
#pragma once

#include <cstdint>

#include "sup/base.h"

enum : uint32_t {
  DTB_SERVER_UPGRADE_INFO_RECORD_BYTES = 80,     // 20 words
  DTB_SERVER_UPGRADE_STATUS_RECORD_BYTES = 128,  // 32 words
  // The status record: the update's slot at 0, the beta's at 24; in a slot the bytes
  // received at 8, the pack's size at 12, the state at 16 and the last status at 20.
  DTB_SERVER_UPGRADE_IDLE = 0,
  DTB_SERVER_UPGRADE_DOWNLOADING = 1,
  DTB_SERVER_UPGRADE_CANCELLING = 2,
  DTB_SERVER_UPGRADE_DOWNLOADED = 3,
  DTB_SERVER_UPGRADE_CANCELLED = 4,
  DTB_SERVER_UPGRADE_FAILED = 5,
};

// With a flag other than 0 the information the server keeps, with 0 the copy taken when the
// last download started. The record is not written on failure.
SUP_STATUS EntGetServerUpgradeInfo(SVC_HANDLE view, uint32_t flag, uint8_t* record);
SUP_STATUS EntStartServerUpgrade(SVC_HANDLE view, uint32_t flag);
SUP_STATUS EntCancelServerUpgrade(SVC_HANDLE view, uint32_t flag);
// The record is not written on failure.
SUP_STATUS EntGetServerUpgradeStatus(SVC_HANDLE view, uint8_t* record);
