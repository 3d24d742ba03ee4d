// The queue manager: one queued object (handle type 0xA0002) per job that has a next run time,
// a scan on a timer that starts due jobs with the run control, hold and release of a job's
// schedule, and the write-back of a finished run into the job's schedule record.
//
// Every call below is made with the database lock held, unless it says otherwise. The queue
// keeps its objects in a map by job id as well, so finding a job's object is not a walk of
// every queued handle.
//
// Stored form of a job's schedule record (DTB_PRP_QUEUE, 264,336 bytes): the 336-byte header as
// property 0xA001087F and the event map as 66 chunks of 4,000 bytes, property 0xA0010880 + i
// holding bytes 336 + 4000 i to 336 + 4000 i + 3999 of the record.
#pragma once

#include <cstdint>
#include <vector>

#include "dbsx_int.h"
#include "dtb/schedule.h"
#include "dtb/status.h"

enum : uint32_t {
  DTB_PROPERTY_SCHEDULE_HEADER = 0xA001087F,
  DTB_PROPERTY_SCHEDULE_EVENTS = 0xA0010880,
  DTB_SCHEDULE_EVENT_CHUNKS = 66,
  DTB_SCHEDULE_EVENT_CHUNK_BYTES = 4000,
  DTB_PROPERTY_COPY_POLICY_WORDS = 0x2001022A,
  DTB_COPY_POLICY_WORDS_BYTES = 132,
  DTB_CLASS_LINK_TASK = 0x211,
  DTB_QUEUE_SCAN_MS = 15000,
  DTB_QUEUE_HOLD_OFF_SCANS = 20,
  DTB_QUEUE_START_ATTEMPTS = 15,
  DTB_QUEUE_LOCKED_RETRY_MS = 500,
  DTB_QUEUE_BACK_OFF_SECONDS = 300,
};

// States of a queued object; the running flag is kept apart from them.
enum DTB_QUEUE_STATE : uint32_t {
  DTB_QUEUE_STATE_IDLE = 0,
  DTB_QUEUE_STATE_WAITING = 1,  // for its next run time
  DTB_QUEUE_STATE_HELD = 2,
  DTB_QUEUE_STATE_STARTED = 3,  // started by the queue, not yet completed
};

// What the queue reads of a task when it starts and when it ends; the task class handler
// fills it from the task's own record.
struct DTB_QUEUE_TASK {
  SVC_GUID jobId;
  uint32_t classId;
  uint32_t scheduledTime;  // the run's time argument, or the start time when that was 0
  uint32_t startTime;
  uint32_t completionStatus;
  const _tagDTBRQU* request;  // the request context embedded in the task
  SVC_GUID copySetJobId;
};

// A copy of a job's queued object, for the job's object record and context menu.
struct DTB_QUEUE_INFO {
  uint32_t state;
  uint32_t flags;  // bit 0: held
  uint32_t running;
  uint32_t nextRunTime;
  uint32_t scheduleType;
  uint32_t immediateRun;
  SVC_GUID ownerId;
};

// Start-up step "queue manager": loads a queued object for every scheduled job below the home
// container (every one held when the catalog was restored at this start), then starts the
// scan timer. Takes the database lock itself.
[[nodiscard]] uint32_t PrvInitQueueManager(uint64_t startArgument);
// Releases every queued object and the timer. 0.
uint32_t PrvDeinitQueueManager();

// A job's schedule was written (or read back at load): the next run time is computed from the
// record and written into its `nextRunTime`; with `takeFlags` 1 the record's held bit becomes
// the object's, else the object keeps its own. A schedule without a next run releases the
// object. Jobs of the templates container are never queued.
[[nodiscard]] uint32_t PrvUpdateQueue(const SVC_GUID* jobId, uint32_t takeFlags, uint8_t* schedule)
    SUP_REQUIRES(PrvDatabaseLock());
// 0 when the job has no queued object.
[[nodiscard]] uint32_t PrvReleaseQueueObject(const SVC_GUID* jobId) SUP_REQUIRES(PrvDatabaseLock());
// Hold and release the job's schedule: the held bit of the stored header and the object's
// state. 64 when the job has no queued object.
[[nodiscard]] uint32_t PrvPauseQueue(const SVC_GUID* jobId) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvContinueQueue(const SVC_GUID* jobId) SUP_REQUIRES(PrvDatabaseLock());
// Starts the job now for its next pending event slot. 64 when the job has no queued object.
[[nodiscard]] uint32_t PrvRunNextScheduledEvent(const _tagDTBRQU* request, const SVC_GUID* jobId)
    SUP_REQUIRES(PrvDatabaseLock());
// A task of the job started (0 when the job has no queued object) and ended.
[[nodiscard]] uint32_t PrvStartQueueTask(const DTB_QUEUE_TASK* task)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvCompleteQueueTask(const DTB_QUEUE_TASK* task)
    SUP_REQUIRES(PrvDatabaseLock());
// Every queued object: its job, its link in the tasks container and its state, in job id order.
struct DTB_QUEUE_ENTRY {
  SVC_GUID jobId;
  SVC_GUID linkId;
  uint32_t state;
};
[[nodiscard]] uint32_t PrvListQueueEntries(std::vector<DTB_QUEUE_ENTRY>* entries)
    SUP_REQUIRES(PrvDatabaseLock());
// The job's queued object as it is now; 64 when the job has none (`info` not written).
[[nodiscard]] uint32_t PrvGetQueueInfo(const SVC_GUID* jobId, DTB_QUEUE_INFO* info)
    SUP_REQUIRES(PrvDatabaseLock());
// The schedule header was written alone: its immediate-run word goes into the object. 64 when
// the job has no queued object.
[[nodiscard]] uint32_t PrvSetQueueImmediateRun(const SVC_GUID* jobId, uint32_t immediateRun)
    SUP_REQUIRES(PrvDatabaseLock());

// How the queue starts a due job: the run control (0x40000) on the job, naming its owner, with
// the scheduled time as a number variant. Tests put their own in its place to record starts and
// refuse them; the wait between refusals of a locked job is theirs too (the database lock is
// not held during it). Null restores the engine's run control and the kernel's delay.
typedef uint32_t (*DTB_QUEUE_START)(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                    const SVC_GUID* ownerId, uint32_t scheduledTime);
typedef void (*DTB_QUEUE_DELAY)(uint32_t milliseconds);
void PrvSetQueueStarter(DTB_QUEUE_START start, DTB_QUEUE_DELAY delay);

// Tests: one scan now, as the timer runs it (takes the database lock itself), and the number of
// scans since the queue manager started.
uint32_t PrvRunQueueScan();
uint32_t PrvGetQueueScanCount();
