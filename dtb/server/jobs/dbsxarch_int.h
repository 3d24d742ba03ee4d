// Archive scheduling: a medium written on a device with an archive target is copied to that
// target after the job. The device controller asks for it with task signal 112 while the
// medium is in use; the catalog notes the request on the medium's media entry, and at the end
// of the runner a virtual-library copy job (class 0x35E) below the medium copies it from its
// device to the archive device, scheduled to start after the requested delay.
//
// Signal fields: 68 the medium's object id; 100 the device's (one of the task's devices or
// their loader); 156 u64 block (0: the whole medium); 172 u32 archive option bits; 184 u32
// start delay in seconds.
// Device archive property 0x080F0250 (3,056 bytes): 24 the archive device's object id; 32 the
// destination media id; 2144 912 bytes copied unchanged into the job's property 0x4001021A.
// Copy job record 0x10215 (1,320 bytes, zero-filled): 0 u32 copy mode (2 for block 0, else 0);
// 4 u32 the entry's archive options | 1; 8 u64 block; 16 source device id; 272 medium id; 528
// archive device id; 784 medium id; 800 description (256, message 0x1E0088); 1056 the mount
// context's media text (128); 1184 u32 0x1F00; 1248 u32 0x1F00.
#pragma once

#include <cstdint>

#include "dbsxbvr_int.h"

enum : uint32_t {
  DTB_SIGNAL_ARCHIVE = 112,
  DTB_CLASS_JOB_VLD_COPY = 0x35E,
  DTB_ARCHIVE_PROPERTY = 0x080F0250,
  DTB_ARCHIVE_PROPERTY_BYTES = 3056,
  DTB_ARCHIVE_READ_FLAGS = 512,
  DTB_ARCHIVE_DEVICE_AT = 24,
  DTB_ARCHIVE_MEDIA_AT = 32,
  DTB_ARCHIVE_ENCRYPTION_AT = 2144,
  DTB_ARCHIVE_ENCRYPTION_BYTES = 912,
  DTB_ARCHIVE_ENCRYPTION_PROPERTY = 0x4001021A,
  DTB_ARCHIVE_JOB_OPTIONS = 0x10203,
  DTB_ARCHIVE_JOB_OPTIONS_BYTES = 800,
  DTB_ARCHIVE_COPY_RECORD = 0x10215,
  DTB_ARCHIVE_COPY_RECORD_BYTES = 1320,
  DTB_ARCHIVE_QUEUE_TYPE = 2,
  DTB_ARCHIVE_DEVICE_KINDS = 0x1F00,
  DTB_ARCHIVE_SIGNAL_OPTIONS = 0x3E0,  // 0x20 to 0x200, stored shifted left by 3
  DTB_ARCHIVE_OPTION_SHIFT = 3,
  DTB_MSG_ARCHIVE_TEXT = 0x1E0088,
  DTB_MSG_ARCHIVE_JOB = 0x1E00BB,
};

// Signal 112 (task lock held): notes the request on the medium's entry; the lookup's status,
// 36 for a device that is neither the task's nor one of its devices' loader, 3 for a job
// without a media list.
[[nodiscard]] uint32_t PrvCatch_Archive(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
// Schedules every medium of the list whose archive was asked for; a medium that fails is
// traced and logged, not reported. Called at the runner's end without the task lock. 0.
uint32_t PrvMNTScheduleArchives(DTBMNT_CTX* context, SVC_TAGGED_LIST* media);
// The copy job's record 0x10215 for the entry, whose medium its device copies to the
// destination; the texts cut after a whole character to their fields.
void PrvArchiveFillCopyRecord(const DTBMNT_CTX* context, const DTBTSK_MEDIA& entry,
                              const SVC_GUID& destination, uint8_t* record);
// Schedules one medium as the copy of its entry; nothing (0) for a medium that continues
// another one's data. A failure deletes the job only when this call made it.
[[nodiscard]] uint32_t LclScheduleArchive(DTBMNT_CTX* context, const DTBTSK_MEDIA* entry);
