// The backup runner and the shared run of backup, restore and verify tasks: the run sets the
// runner context up from the job and hands it to the runner of the job's class; the backup
// runner starts a data-stream task on every host of the job within the node's scan and run
// limits and waits until every stream has ended.
//
// Lock order: the task lock, then the database lock. The node's count of hosts building a
// backup list is an atomic; every call to another service and every wait is made with the task
// lock given up.
#pragma once

#include <cstdint>

#include "dbsxbvr_int.h"
#include "dtb/objectid.h"

enum : uint32_t {
  DTB_BKP_WAIT_SCAN_MS = 5000,
  DTB_BKP_WAIT_RUN_MS = 2000,
  DTB_BKP_WAIT_HOST_MS = 2500,
  DTB_BKP_WAIT_TASK_MS = 1000,
  DTB_BKP_THREAD_STACK_BYTES = 0x20000,
  DTB_BKP_DEFAULT_ACTIVE_HOSTS = 100,
  DTB_BKP_DEFAULT_ACTIVE_SELECTIONS = 4,
};

// ---- The shared run (dbsxbvrrun.cpp) ----
// A cancelled task: the connections of hosts not being processed are marked dead (their error
// 66), those of the devices too unless a backup outside its automatic verify runs, and every
// stream the data stream has not claimed is released.
void PrvBVRTerminateTask(DTBTSK_BVR* bvr);
void PrvBVRTerminateTaskLocked(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex);
// Gives the task lock up, waits on the task's wake event at most `milliseconds` and takes the
// lock again. A stop, and every change a runner's wait looks for, signals the event.
void PrvBVRWaitLocked(DTBTSK_BVR* bvr, uint32_t milliseconds) SUP_REQUIRES(bvr->task->pMutex);
// The task's stream table, which the data streams' pre-allocated stream requests read: the
// stream at the index in the list's order (64 past the last). Its word is the wait-for-last
// flag, set only on the catalog database's stream, which the data stream holds back until it
// is the one active stream: every stream holding back would wait for the others for ever.
// Task lock held.
[[nodiscard]] uint32_t PrvBVRStreamAt(DTBTASK* task, uint32_t index,
                                      DTBTSK_PREALLOCATED_STREAM* out);
// Test programs only: the runner that runs in the backup runner's place, with the context
// set up from the job (null: the backup runner).
typedef uint32_t (*DTB_BKP_RUNNER)(DTBTSK_BVR* bvr);
void PrvSetTestRunner_Backup(DTB_BKP_RUNNER runner);

// ---- The backup runner (dbsxbkp.cpp) ----
// The task's media, host and device lists from the job's device options, and the empty group
// and stream lists; the first failure is the status. Task lock held. The release frees all
// five.
[[nodiscard]] uint32_t PrvBVRBuildLists(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex);
void PrvBVRReleaseLists(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex);
// The backup phase of a backup task: the task's result status. Task lock not held.
[[nodiscard]] uint32_t PrvRunTask_Backup(DTBTSK_BVR* bvr);
// The backup's device-alert handler (the mount context's): task lock held.
uint32_t LclBkpRaiseDeviceAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t code,
                                uint32_t replyMode) SUP_REQUIRES(context->task->pMutex);
// The first medium of the media list that the device may write, else an invalid id.
SVC_GUID LclBkpGetCompatibleMedia(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device);
// The device's medium is used up (4039: failed). 1 when an operator must insert another one,
// else 0; `replyMode` becomes 3 when the medium is not in the list.
uint32_t LclBkpMarkUsedMedia(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device, uint32_t status,
                             uint32_t* replyMode);
// Connection-check handlers: a lost host is cleaned up once, a lost device marked dropped.
void LclBkpCleanupHost(DTBTSK_BVR* bvr, DTBTSK_HOST* host, uint32_t status)
    SUP_REQUIRES(bvr->task->pMutex);
void LclBkpCleanupDevice(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device, uint32_t status);
// Releases every host's data-stream task (with the run's status, hosts without error only)
// and its connection.
void LclBkpCloseHosts(DTBTSK_BVR* bvr, uint32_t status);
// The node's count of hosts building a backup list (tests read it).
uint32_t PrvBkpHostScanningCount();
// Test point (sup/fault.h) probed each time the node's limit turns a host away from a scan
// slot, before it waits, with its task's handle.
constexpr char kDtbScanSlotRefusedPoint[] = "catalog scan slot refused";
