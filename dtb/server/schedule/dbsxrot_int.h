// Media rotation of backup jobs: the media folders a rotating job keeps below itself, one per
// set, the advance of a set group's current set after a run, and the reset of a job's media
// settings when its schedule no longer rotates.
//
// Rotation state, property 0x20010880 (1568 bytes): 0 4 run time    4 4 set group    8 4 set
// index    12 4 group kind    16 256 group name    272 256 set name    1056 256 next copy set.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "sup/memory.h"

enum : uint32_t {
  DTB_PROPERTY_ROTATION_STATE = 0x20010880,
  DTB_ROTATION_STATE_BYTES = 1568,
  DTB_CLASS_JOB_MEDIA = 0x320,
  DTB_CLASS_MEDIA_CONTAINER = 0x360,
  DTB_ROTATION_GROUPS = 8,
};

// A record taken from the allocator by a read "with alloc", released on every path.
class PrvRecordBlock {
 public:
  PrvRecordBlock() = default;
  ~PrvRecordBlock() {
    if (data_ != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(data_));
  }
  PrvRecordBlock(const PrvRecordBlock&) = delete;
  PrvRecordBlock& operator=(const PrvRecordBlock&) = delete;
  void** out() { return reinterpret_cast<void**>(&data_); }
  uint8_t* get() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
};

// Before a run at `runTime` of a backup job whose schedule rotates: the run's set folder (made
// below the job when missing) becomes the job's media folder, the job's media flags follow the
// set's kind, and the rotation state records the run's group and set; with or without media
// sets it records the run's next copy set. `group` is the run's set group, or 0xFFFFFFFF when
// nothing rotates. Other jobs and schedules are left alone.
[[nodiscard]] uint32_t PrvRotSetupRotationEx(const _tagDTBRQU* request, uint32_t runTime,
                                             const uint8_t* schedule, const SVC_GUID* jobId,
                                             uint32_t* group) SUP_REQUIRES(PrvDatabaseLock());
// The same with the job's stored schedule.
[[nodiscard]] uint32_t PrvRotSetupRotation(const _tagDTBRQU* request, uint32_t runTime,
                                           const SVC_GUID* jobId, uint32_t* group)
    SUP_REQUIRES(PrvDatabaseLock());
// After a run of the group: its current set moves on by one and wraps to 0 at its set count (a
// count of 0 counts as 1). Groups from 8 on and groups not in use are left alone.
void PrvRotAdvanceSet(uint8_t* schedule, uint32_t group);
// The child folder of that name below the parent: an existing media container is used as it
// is, else a job media container is added (an existing one of the name counts as success).
[[nodiscard]] uint32_t PrvRotAddRotationComponent(const _tagDTBRQU* request,
                                                  const SVC_GUID* parentId, const char* name,
                                                  SVC_GUID* folderId)
    SUP_REQUIRES(PrvDatabaseLock());
// The job's media settings go back to what a job without rotation has, keeping the fields the
// user set, and the rotation state forgets the run's set and copy set.
[[nodiscard]] uint32_t PrvRotSetupNonRotation(const _tagDTBRQU* request, const SVC_GUID* jobId)
    SUP_REQUIRES(PrvDatabaseLock());
// The rotation set up for the next run of a schedule just written; a schedule without a next
// run has no set to point the media at.
[[nodiscard]] uint32_t PrvRotSetupFirstTimeRotation(const _tagDTBRQU* request,
                                                    const uint8_t* schedule, const SVC_GUID* jobId)
    SUP_REQUIRES(PrvDatabaseLock());

// Rotation folder work. Start-up step "rotation manager": the empty work list, its timer (not
// running) and the folder thread that the timer wakes.
[[nodiscard]] uint32_t PrvRotInitRotationManager(uint64_t startArgument);
// Stops the timer, joins the folder thread and drops the work it had not begun. 0.
uint32_t PrvRotDeinitRotationManager();
// The job's schedule changes to `schedule`: the set folders it uses are made below the job and
// the empty ones of the stored schedule that it does not use are removed, on the folder thread
// after the database lock is given up. 3 while the manager is not running.
[[nodiscard]] uint32_t PrvRotUpdateRotationFolders(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                                   const uint8_t* schedule)
    SUP_REQUIRES(PrvDatabaseLock());
// The newest queued folder work of the job is dropped: the schedule write that queued it failed,
// under the same hold of the database lock.
void PrvRotWithdrawRotationFolders(const SVC_GUID* jobId) SUP_REQUIRES(PrvDatabaseLock());
// Tests: waits, at most the milliseconds, until the queued folder work is done; 0 or 52.
[[nodiscard]] uint32_t PrvRotWaitForRotationFolders(uint32_t milliseconds);
