// Task images: one 116-byte record for every object a backup, verify or restore task touches,
// in record hive 0xF02 of the job, indexed by the object's catalog record number in pages of
// 1,024 records that are written only when one of their records is. Restore and verify sort
// their image into the order the media must be read (restore order, medium, position) through
// sort buckets of 30,000 records (hive 0xF04) into the sorted image (hive 0xF03), cut into
// restore groups and media runs by all-zero records.
//
// Task image record, 116 bytes, little-endian:
//     0 16 host object id        16 16 object id (not a valid id: an empty record)
//    32  4 object flags          36  4 object's image word (0x4: it opened a stream)
//    40 16 instance id           56  2 instance flags      58  2 restore order
//    60 16 media id (its word at 72 tells media apart)    76  8 media position
//    84  8 second position part (a backup's completion; zero otherwise)
//    92  4 instance time word    96  4 instance attribute word
//   100  8 size in bytes        108  4 backup failure status 112 4 restore or verify failure
//
// A backup's completion fills it from the completion signal (DTBTSK_SIG): 56 and 58 from the
// words at 176 and 180, 60 from 140, 76 from 156, 84 from 164, 92 the task's start time, 96
// from 184, 100 from 188.
//
// The image is built on the runner's thread with the task lock held around counting and
// stream work and the database lock around catalog reads, in that order.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxtsk_int.h"
#include "dbsxtsklist_int.h"
#include "dcs/protocol.h"
#include "dtb/records.h"

enum : uint32_t {
  DTB_TRACE_IMGL = 116,
  DTB_IMAGE_RECORD_BYTES = 116,
  DTB_IMAGE_PAGE_RECORDS = 1024,
  DTB_IMAGE_NO_PAGE = 0xFFFFFFFF,
  DTB_IMAGE_BUCKET_RECORDS = 30000,
  DTB_IMAGE_BUCKETS = 30000,
  DTB_HIVE_TASK_IMAGE = 0xF02,
  DTB_HIVE_TASK_SORTED = 0xF03,
  DTB_HIVE_TASK_BUCKETS = 0xF04,
  DTB_IMAGE_OPEN = 0x86F,
  DTB_IMAGE_ALLOCATED = 0x2,
  // Object flags in an image record.
  DTB_IMAGE_SELECTED = 0x4000000,
  DTB_IMAGE_BELOW_SELECTED = 0x8000000,
  DTB_IMAGE_BACKED_UP = 0x10000000,
  DTB_IMAGE_RESTORED = 0x20000000,
  DTB_IMAGE_FLAGS_KEPT = 0xFFF00000,
  DTB_OBJECT_FLAG_RUN_OPTION = 0x2000,
  DTB_JOB_OPTION_MERGE_ORDERS = 0x10,  // job mode flag: restore orders do not part groups
  DTB_STATUS_TOO_MANY_BUCKETS = 1050,
  DTB_STATUS_SAME_POSITION = 1060,
  DTB_IMAGE_FLUSH_COUNT = 999,
  DTB_MSG_GROUP_LIST = 0x1E008C,
  DTB_MSG_GROUP_NAME = 0x1E008D,
  DTB_TRACE_PERF = 1948,
  DTB_CLASS_RESTORE_JOB = 0x341,
  DTB_CLASS_VERIFY_JOB = 0x342,
  // Task states of the image build and sort.
  DTB_TSK_STATE_RESTORE_IMAGE = 18,
  DTB_TSK_STATE_VERIFY_IMAGE = 19,
  DTB_TSK_STATE_SORTING = 21,
  DTB_TSK_STATE_MERGING = 22,
  DTB_TSK_STATE_BUCKETING = 23,
};

struct DTB_IMAGE_RECORD {
  SVC_GUID hostId;
  SVC_GUID objectId;
  uint32_t flags;
  uint32_t word;
  SVC_GUID instanceId;
  uint16_t instanceFlags;
  uint16_t restoreOrder;
  SVC_GUID mediaId;
  DCS_POSITION position;
  DCS_POSITION secondPosition;
  uint32_t time;
  uint32_t attribute;
  uint64_t size;
  uint32_t backupStatus;
  uint32_t restoreStatus;
};

// 36 when the bytes do not hold the record; on failure nothing is written.
[[nodiscard]] uint32_t PrvPutImageRecord(const DTB_IMAGE_RECORD& record, uint32_t capacity,
                                         uint8_t* bytes);
[[nodiscard]] uint32_t PrvGetImageRecord(const uint8_t* bytes, uint32_t size,
                                         DTB_IMAGE_RECORD* record);
// A backup's completed object: the fields the completion signal and the new instance give,
// flag 0x10000000 set and no failure.
void PrvSetImageRecordCompleted(DTB_IMAGE_RECORD* record, const DTBTSK_SIG& signal,
                                const SVC_GUID& instanceId, uint32_t startTime);

// The task image control.
struct DTB_TASK_IMAGE {
  SVC_HANDLE imageFile;   // hive 0xF02
  SVC_HANDLE bucketFile;  // hive 0xF04
  SVC_HANDLE sortedFile;  // hive 0xF03
  uint32_t nextFree;      // first image record not yet given to a page
  uint32_t pageCount;
  uint32_t* pages;  // "Dtb: Image Bucket": the page's first image record, or 0xFFFFFFFF
  uint32_t flags;
};

struct DTBTSK_BVR;
struct DTBTSK_STREAM;

// One host's build of a backup list, with the backup list's stream state.
struct DTB_IMAGE_CONTEXT {
  DTBTSK_BVR* runner;
  DTBTSK_HOST* host;
  uint32_t count;  // selected objects not yet added to the task's counts
  uint64_t bytes;
  DTBTSK_STREAM* current;  // the stream objects met now belong to
  uint32_t filesInStream;
  uint32_t performance[5];  // the catalog root's performance settings
};

// Opens (creating) hives 0xF02, 0xF04 and 0xF03 of the task's job with the task's request, in
// that order, stopping at the first failure. Database lock held.
[[nodiscard]] uint32_t PrvAllocateImage(DTBTASK* task, DTB_TASK_IMAGE* image)
    SUP_REQUIRES(PrvDatabaseLock());
// Closes and removes each open hive and frees the page table. 0. Database lock held.
uint32_t PrvReleaseImage(DTBTASK* task, DTB_TASK_IMAGE* image) SUP_REQUIRES(PrvDatabaseLock());
// Objects of records 0xF0000000 and above are not kept: 0, nothing written. A new page first
// writes its 1,024 zero records, after the free-space check of the hive opens (127).
[[nodiscard]] uint32_t PrvWriteTaskImageRecord(DTB_TASK_IMAGE* image, DTBTASK* task,
                                               const SVC_GUID* objectId,
                                               const DTB_IMAGE_RECORD* record);
// A record of a page never written reads as zeros: 64 when it must exist, else 0.
[[nodiscard]] uint32_t PrvReadTaskImageRecordEx(DTB_TASK_IMAGE* image, DTBTASK* task,
                                                const SVC_GUID* objectId, uint32_t mustExist,
                                                DTB_IMAGE_RECORD* record);
[[nodiscard]] uint32_t PrvReadTaskImageRecord(DTB_TASK_IMAGE* image, DTBTASK* task,
                                              const SVC_GUID* objectId, DTB_IMAGE_RECORD* record);
[[nodiscard]] uint32_t PrvReadImageRecord(DTB_TASK_IMAGE* image, const SVC_GUID* objectId,
                                          DTB_IMAGE_RECORD* record);
// Builds the object's record under the host and writes it: a backup takes the object's size;
// a restore or verify its image instance (read with the database lock taken around the read,
// which the caller does not hold). The size through `size` when given.
[[nodiscard]] uint32_t PrvWriteImage(DTB_TASK_IMAGE* image, DTBTASK* task, const SVC_GUID* hostId,
                                     const _tagDTBOBJECT* object, uint64_t* size);

// One host's backup list: the host's tree walked with its streams cut and its selected objects
// written and counted, then the host's streams consolidated. Neither lock held.
[[nodiscard]] uint32_t PrvBuildBackupImage(DTBTSK_BVR* runner, DTBTSK_HOST* host);
// The restore or verify image of the runner's hosts (the automatic verify's from the backup's
// records), sorted into the sorted hive with its restore groups and media runs; a sort that
// meets two records at one place is done again with restore orders honoured. Neither lock held.
[[nodiscard]] uint32_t PrvBuildRestoreVerifyImage(DTBTSK_BVR* runner);
