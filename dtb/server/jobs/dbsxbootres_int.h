// The outcome of a bootable-media preparation: the device controller reports it for every
// medium it makes bootable as task signal 52; the catalog records it once per medium on the
// backup's media entry and raises an operator alert for a failure the operator must know of.
//
// Signal fields: 52 the device's object id; 140 the medium's; 216 u32 the alert code to raise
// (0: none); 220 u32 the preparation's status.
#pragma once

#include <cstdint>

#include "dbsxbvr_int.h"

enum : uint32_t {
  DTB_SIGNAL_BOOT_RESULT = 52,
  DTB_BOOT_ALERT_CODE_WORD = 15,   // of the signal words from 156: offset 216
  DTB_BOOT_STATUS_WORD = 16,       // offset 220
  DTB_BOOT_NOTHING = 4456,         // nothing is recorded
  DTB_BOOT_ALERT_FLAGS = 0x40001,  // error category, continue offered
  DTB_BOOT_STATUS_MAPPED = 5024,   // its alert carries DTB_BOOT_ALERT_MAPPED
  DTB_BOOT_ALERT_MAPPED = 5015,
  DTB_CLASS_VIRTUAL_TAPE = 0x261,
};

// Signal 52 (task lock held): the status that answers it; 0 for a job other than a backup.
[[nodiscard]] uint32_t PrvCatch_LtfBootPreperationResult(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
// Records the status on the medium's entry and raises the device's boot alert. Task lock held.
[[nodiscard]] uint32_t LclHandleBootableMediaResult_Bkp(DTBTSK_BVR* context, DTBTSK_DEVICE* device,
                                                        DTBTSK_MEDIA* media, uint32_t alertCode,
                                                        uint32_t status);
