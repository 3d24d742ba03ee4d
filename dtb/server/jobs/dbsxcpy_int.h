// Media copy jobs: the copy job a backup with a copy policy leaves behind (created or reused
// below the backup job, configured from the policy and from what the backup wrote, and
// scheduled once), the copy sets those jobs rotate over, and the task signal a copy task asks
// before every object.
//
// Copy policy (10,204 bytes, as the backup runner reads it): 4 the copy-set record (132: 4 u32
// on, then 8 entries of four u32 from 8: in use, two words, number of copy sets); 136 the
// policy's timing words (u32 delay-start flag, u32 delay in minutes, u32 start-after flag, u32
// start-after time); 152 the copy's device options (992: 0 media options, 660 16 destination
// devices, 916 their 16 enable values, 984 rename on overwrite); 1144 the copy's media
// encryption record (912, a secret); 2056 the barcode filter (8,148, word 0 bit 0x1: the
// policy's own).
// Set information (1,568 bytes, the rotation state): block A at 0 for the current run, block B
// at 528 for the next (each: 0 run time, 4 media set index, 8 and 12 set numbers, 16 main
// folder name 256, 272 media set name 256); 1056 the next copy set name; 1312 the current one.
// Copy job options (0x10215, 1,320 bytes, zero-filled): 0 flags 0x8002; 4 destination media
// options; 16 16 source device ids; 272 16 source media ids; 528 16 destination device ids; 784
// destination media folder (the copy job's own id); 800 media name base (256 and 128); 1184 16
// source enable values; 1248 16 destination enable values; 1312 rename on overwrite; 1316 1.
#pragma once

#include <cstdint>
#include <string>

#include "dbsxbvr_int.h"
#include "dbsxcpyset_int.h"
#include "dtb/schedule.h"

enum : uint32_t {
  DTB_CPY_POLICY = 0x40010229,
  DTB_CPY_OPTIONS = 0x10215,
  DTB_CPY_OPTIONS_BYTES = 1320,
  DTB_CPY_ENCRYPTION = 0x4001021A,
  DTB_CPY_ENCRYPTION_BYTES = 912,
  DTB_CPY_BARCODE_FILTER = 0x4001021E,
  DTB_CPY_BARCODE_FILTER_BYTES = 8148,
  DTB_CPY_COPY_SETS = 0x2001022A,
  DTB_CPY_COPY_SETS_BYTES = 132,
  DTB_CPY_SET_INFO_BYTES = 1568,
  DTB_CPY_NAME_BYTES = 256,
  DTB_CPY_LOG_NAME_BYTES = 512,
  DTB_CPY_LOG_NAME_AT = 4,
  DTB_CPY_LOG_ALL = 0x7,  // failed, completed and not attempted
  DTB_CPY_QUEUE_TYPE_ONCE = 2,
  DTB_CPY_QUEUE_TYPE_REPEATEDLY = 4,
  DTB_CPY_QUEUE_STARTED = 3,
  DTB_CPY_ENTRIES = 8,
  DTB_CPY_LOG_SECTION = 0xE000000,
  DTB_SIGNAL_TASK_FLAGS = 64,
  // Catalog texts.
  DTB_MSG_CPY_NOT_SCHEDULED = 0x2800F0,
  DTB_MSG_CPY_START = 0x2800F1,
  DTB_MSG_CPY_MEDIA_SET = 0x2800F2,
  DTB_MSG_CPY_SET_OF_MEDIA_SET = 0x280895,  // media set name, number
  DTB_MSG_CPY_SET = 0x280896,               // number
  DTB_MSG_CPY_LOG_SUFFIX = 0x280897,
  DTB_MSG_CPY_ROTATION_FOLDER = 0x280898,
  // Offsets in the copy policy.
  DTB_CPY_POLICY_SETS_AT = 4,
  DTB_CPY_POLICY_DELAY_FLAG_AT = 136,
  DTB_CPY_POLICY_DELAY_AT = 140,
  DTB_CPY_POLICY_AFTER_FLAG_AT = 144,
  DTB_CPY_POLICY_AFTER_AT = 148,
  DTB_CPY_POLICY_DEVICES_AT = 152,
  DTB_CPY_POLICY_ENCRYPTION_AT = 1144,
  DTB_CPY_POLICY_FILTER_AT = 2056,
};
static_assert(DTB_CPY_POLICY_FILTER_AT + DTB_CPY_BARCODE_FILTER_BYTES == DTB_BVR_COPY_POLICY_BYTES);

// The start of a copy scheduled at `now` under the policy: the delay, then no earlier than the
// start-after time when that is set. Times past 2106 are refused (36).
[[nodiscard]] uint32_t LclCopyStartTime(const uint8_t* policy, uint32_t now, uint32_t* start);
// The copy job's log file name from the backup's: the catalog's suffix before the last
// component's extension. The result must fit the 512-byte field with its end; a name that
// would not is left empty (traced).
std::string LclGenerateCopyJobLogName(const char* name);
// The name of the next copy set below the job (and, when given, its base, main and media set
// folders) of `count` sets: the first missing one, else the one after the most recently
// scheduled. Any failure but "not found" is returned.
[[nodiscard]] uint32_t LclDetermineNextCopySet(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                               const char* baseFolder, const char* mainFolder,
                                               const char* mediaSetName, uint32_t count,
                                               std::string* name) SUP_REQUIRES(PrvDatabaseLock());

// After a successful backup (task lock held; takes the database lock): creates or reuses the
// copy job of the copy set and schedules it, and says so in the job log. 0 when the policy is
// off or there is nothing to copy into.
[[nodiscard]] uint32_t PrvBkpCpyScheduleCopy(DTBTSK_BVR* bvr);
// The next copy set of the job for a run at `time` under the queue record (database lock
// held): empty when the policy names none.
[[nodiscard]] uint32_t PrvBkpCpyGetNextCopySet(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                               const _tagDTBPRP_QUEUE* queue, uint32_t time,
                                               uint32_t size, char* name)
    SUP_REQUIRES(PrvDatabaseLock());
// The same for the run the set information last recorded.
[[nodiscard]] uint32_t PrvBkpCpyGetNextCopySetFromLastSetInfo(const _tagDTBRQU* request,
                                                              const SVC_GUID* jobId,
                                                              const uint8_t* setInfo, uint32_t size,
                                                              char* name)
    SUP_REQUIRES(PrvDatabaseLock());

// Stores the next copy set for the run the set information's block B names (database lock
// held); the job's own schedule when `queue` is null. A failed write of the set information
// is the status.
[[nodiscard]] uint32_t PrvBkpCpyUpdateNextCopySet(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                                  const _tagDTBPRP_QUEUE* queue)
    SUP_REQUIRES(PrvDatabaseLock());

// Signal 64: a copy, import or catalog restore task asks for its flags before every object;
// the check itself is the dispatcher's, so the answer is 0.
[[nodiscard]] uint32_t PrvCatch_ICRGetTaskFlags(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
