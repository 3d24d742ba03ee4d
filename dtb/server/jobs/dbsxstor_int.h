// Storage operations of the media jobs (format, import, erase, identify, catalog restore,
// retension): each target drive takes the job's media one at a time, brings each into the
// drive, runs the job's operation through the device controller, logs what it found and puts
// the medium back. Import and catalog restore run in the device controller, which reports
// back with task signals; their handlers are here.
//
// Locks: the element list and the drive entries' fields are read and changed under the task
// lock; device controller and catalog client calls are made without it. The signal handlers
// are called with the task locked and give the lock up around their waits and around
// catalog-wide work (display paths, the restart alert).
//
// Signal record fields (DTBTSK_SIG): 52 the drive's object id (streamId), 100 the imported
// object (currentObjectId), 132 the copy's sequence number (deviceStream), 140 a media object
// id (signalObjectId2), 172 flags (words[4]; 0x2 asks for a restart), 188 a 64-bit byte count
// (words[8], words[9]), 212 a status (words[14]).
#pragma once

#include <cstdint>

#include "dbsxtskdev_int.h"
#include "dtb/records.h"

enum : uint32_t {
  DTB_JOB_FORMAT = 0x350,
  DTB_JOB_IMPORT = 0x351,
  DTB_JOB_ERASE = 0x352,
  DTB_JOB_IDENTIFY = 0x359,
  DTB_JOB_RESTORE_CATALOG = 0x35A,
  DTB_JOB_RETENSION = 0x35F,
  // Element job context flags.
  DTB_ELJ_IMPORT = 0x1,
  DTB_ELJ_IDENTIFY = 0x2,
  // Task signals of the asynchronous operations.
  DTB_SIG_IMP_COMPLETED_OBJECT = 65,
  DTB_SIG_IMP_RSTDTB_FINISHED = 68,
  DTB_SIG_IMP_RSTDTB_MEDIA_CHANGE = 69,
  DTB_SIG_RSTDTB_BEGIN = 80,
  DTB_SIG_RSTDTB_END = 81,
  DTB_STR_RESTART_FLAG = 0x2,
  DTB_STR_RESTART_ALERT = 3255,
  DTB_STR_NOTHING_FOUND = 2,  // a skipped copy; no element matched
  DTB_STR_WAIT_STEP_MS = 1000,
  DTB_STR_HINT_BYTES = 256,
  DTB_STR_LABEL_BYTES = 1064,
  DTB_STR_PATH_BYTES = 4096,
};

// The walk of the element list and an entry's object id: every walk of the storage and arm
// operations goes through these.
inline DTBELJ_ELEMENT* PrvFirstElement(DTBELJ_CTX* context) {
  return context->elements;
}
inline DTBELJ_ELEMENT* PrvNextElement(DTBELJ_ELEMENT* element) {
  return element->next;
}
inline const SVC_GUID& PrvElementKey(const DTBELJ_ELEMENT& element) {
  return element.key;
}

// The drive's operation, on the drive's element thread: takes the job's media for this drive
// one after the other until none is left. 0, or the status that stopped it (a stop).
[[nodiscard]] uint32_t PrvPerformStrOps(DTBELJ_CTX* context, DTBELJ_ELEMENT* drive);

// The drive entry named by a signal's drive id; null when none. Task lock held.
DTBELJ_ELEMENT* PrvStrFindDrive(DTBELJ_CTX* context, const SVC_GUID& driveId);

// Signal handlers, called with the task locked and its runner data held (an element job
// context, or null when the task runs no storage operation: 3).
[[nodiscard]] uint32_t PrvCatch_ImpCompletedObject(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_ImpRstDtbFinished(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_ImpRstDtbMediaChange(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_RstDtbBegin(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_RstDtbEnd(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
// The handler of a storage signal kind; 3 for another kind.
[[nodiscard]] uint32_t PrvCatch_StrSignal(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);

// Waits, task lock not held, until the drive's asynchronous operation ended: its reported
// status, 51 when the device controller's connection is dead, 1037 when the drive's machine
// is no longer registered (the connection is then marked dead), 66 at a stop. Checks each
// second of the kernel clock and at every wake of the task.
[[nodiscard]] uint32_t PrvStrWaitForAsyncFinished(DTBELJ_CTX* context, DTBELJ_ELEMENT* drive);
