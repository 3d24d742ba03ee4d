// The job log sections of backup, verify and restore tasks: the job options when the job is set
// up; media, hosts and devices when the runner ends; one line per object of the task image
// after the run; the result of each pre- and post-command the data stream reports.
//
// Texts that come from outside (host, device and media names, barcodes, object names) only
// ever fill a message's argument or a line's value; they are never a format themselves.
#pragma once

#include <cstdint>

#include "dbsxbvr_int.h"
#include "dtb/task.h"

enum : uint32_t {
  DTB_LOG_SECTION_AUDIT = 0x1000000,
  DTB_LOG_SECTION_DEVICES = 0x7000000,
  DTB_LOG_SECTION_MEDIA = 0x8000000,
  DTB_LOG_SECTION_HOSTS = 0x9000000,
  DTB_LOG_SECTION_OBJECTS = 0xC000000,
  DTB_LOG_SECTION_COMMANDS = 0xF000000,
  // The task's log options: which objects get a line.
  DTB_LOG_FAILED_OBJECTS = 0x1,
  DTB_LOG_COMPLETED_OBJECTS = 0x2,
  DTB_LOG_NOT_ATTEMPTED_OBJECTS = 0x4,
  DTB_LOG_CANCELLED = 1610,
};

// The job options section: the task summary, the log options line, the job's mode lines
// (backup jobs: all six and the compression; verify jobs: the verify mode) and a blank line.
// Database lock held; the first failure.
[[nodiscard]] uint32_t PrvBVRLogJobOptions(DTBTSK_BVR* runner);
// One heading per medium the task wrote or used, with its counters and, unless the task was
// cancelled, its description, compression ratio and sizes where known. Database lock held.
[[nodiscard]] uint32_t PrvBVRBuildMediaLog(DTBTSK_BVR* runner) SUP_REQUIRES(PrvDatabaseLock());
// One heading per host with its complete time periods, its counters and, in the backup phase,
// the streams it was given. Database lock held.
[[nodiscard]] uint32_t PrvBVRBuildHostLog(DTBTSK_BVR* runner);
// One line per device that held a stream: its machine's display path and its name. Database
// lock held.
[[nodiscard]] uint32_t PrvBVRBuildDeviceLog(DTBTSK_BVR* runner) SUP_REQUIRES(PrvDatabaseLock());
// One line per object of the task image, as the task's log options ask, under one heading per
// folder, with the audit trail of audited objects; a cancelled task's section ends with an
// error line of 1610 (66). Task lock held on entry and exit, released for the walk.
[[nodiscard]] uint32_t PrvBVRBuildLog(DTBTSK_BVR* runner) SUP_REQUIRES(runner->task->pMutex);
// A pre- or post-command's result (`type` 0 pre, 1 post, 2 failure command) under a heading of
// the command's object (a job's commands are named as such): its type, its text, the path of
// the second object (the host it ran on), its times and its result (an exit code or a failure
// as an error line). Task held, database lock held; the
// first failing read or line.
[[nodiscard]] uint32_t PrvBVRLogPrePostCommandResult(DTBTASK* task, uint32_t type,
                                                     const SVC_GUID* objectId,
                                                     const SVC_GUID* secondId,
                                                     const BVR_PREPOSTCMD_RESULT* result)
    SUP_REQUIRES(PrvDatabaseLock());
