// Handlers of the job classes and of the small classes beside them (commands, shadow-copy
// agents): the backup, restore and verify family (its pages, option defaults, the virtual
// options and the device options), the element (media) jobs and the jobs of jobs (their option
// defaults and pages), and the job defaults read at start-up.
//
// Device options, 992 bytes (property 0x1021D of a backup, restore or verify job):
//   0 4 automatic format mask    4 16 the job's id    20 256 media name    276 128 second text
//   404 16x16 media targets      660 16x16 devices    916 16x4 device kinds
//   980 4 stream distribution    984 4 0 own, 1 a copy's    988 4 1
// Backup, restore and verify options, 31 bytes (property 0x10208):
//   0 4 options word    4 4 derived word (computed on read)    8 4    12 4    16 4 owned by the
//   media encryption page    20 4    24 4    28 2    30 1
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dbsx_int.h"
#include "dbsxjobopt_int.h"
#include "dbsxstore_int.h"

enum : uint32_t {
  DTB_BVR_OPTION_ENCRYPTED = 0x8000,  // owned by the media encryption page
  DTB_PASSPHRASE_AT = 8,              // in a media encryption record
  DTB_PASSPHRASE_BYTES = 384,
};

// A media encryption record on its way to a client: the passphrase is wiped, the hint stays.
void PrvHideMediaPassphrase(uint8_t* record);
// A client's record whose passphrase is empty takes the one stored in the property, if any.
[[nodiscard]] uint32_t PrvKeepMediaPassphrase(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                              uint32_t propertyId, uint8_t* record)
    SUP_REQUIRES(PrvDatabaseLock());

// Start-up of the job defaults: the default device options from section
// "defaults.bvr.device" of the profile (0: the system profile). 0.
uint32_t PrvInitJobDefaults(SVC_HANDLE profile);
// The default device options, DTB_DEVICE_OPTIONS_BYTES bytes, read-only after start-up.
const uint8_t* PrvGetDefaultDevOptions();
// A job's device options as they stand before anything is stored: media target 0 is the job
// itself for a backup job, else the home container; the media name follows the job's name.
[[nodiscard]] uint32_t PrvInitializeDevMed(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                           bool backupJob, bool copyDefaults, uint8_t* record)
    SUP_REQUIRES(PrvDatabaseLock());

// A stored media encryption record read or written directly, through the class's base: a
// client reads no passphrase, and its empty passphrase keeps the stored one.
[[nodiscard]] uint32_t PrvGetStoredEncryption(uint32_t classId, DTB_PROPERTY_CALL* call);
[[nodiscard]] uint32_t PrvPutStoredEncryption(uint32_t classId, DTB_PUT_CALL* call)
    SUP_REQUIRES(PrvDatabaseLock());

uint32_t PrvControlObject_OBJ_PUR_JOB(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetObject_OBJ_PUR_JOB(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetObject_OBJ_PUR_ELEMENT_JOB(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvControlObject_OBJ_PUR_BVR_JOB(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvControlObject_OBJ_PUR_ELEMENT_JOB(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_OBJ_PUR_BVR_JOB(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetProperty_OBJ_PUR_BVR_JOB(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_OBJ_PUR_BVR_JOB(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_CNT_JOB_BACKUP(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvAddObject_CNT_JOB_BACKUP(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetProperty_CNT_JOB_BACKUP(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_CNT_JOB_BACKUP(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetObject_CNT_JOB_COPY(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_CNT_JOB_COPY(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetProperty_CNT_JOB_COPY(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_CNT_JOB_COPY(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvControlObject_CNT_JOB_COPY(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_OBJ_PUR_ELEMENT_JOB(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetProperty_OBJ_PUR_ELEMENT_JOB(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_OBJ_COMMAND(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetProperty_OBJ_COMMAND(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_OBJ_COMMAND(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvAddObject_OBJ_COMMAND(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetObject_OBJ_COMMAND(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_OBJ_VAM(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetProperty_OBJ_VAM(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_OBJ_JOB_OF_JOBS(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetProperty_OBJ_JOB_OF_JOBS(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvControlObject_OBJ_JOB_OF_JOBS(void* call) SUP_REQUIRES(PrvDatabaseLock());
