// The run every backup, restore and verify task shares: the runner context is set up from the
// job (its options, devices, encryption, the root's limits, the task image), handed to the
// runner of the job's class and freed once no workgroup thread or signal hold uses it.
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "dbsx_int.h"
#include "dbsxarch_int.h"
#include "dbsxbkl_int.h"
#include "dbsxbkp_int.h"
#include "dbsxctl_int.h"
#include "dbsximg_int.h"
#include "dbsxjlogbvr_int.h"
#include "dbsxjob_int.h"
#include "dbsxmnt_int.h"
#include "dbsxoid_int.h"
#include "dbsxroot_int.h"
#include "dbsxrvr_int.h"
#include "dbsxstore_int.h"
#include "dcs/device.h"
#include "dtb/class.h"
#include "sup/bytes.h"
#include "sup/profile.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

enum : uint32_t {
  TASK_STATE_ENDING = 34,
  PROPERTY_STORED_ENCRYPTION = 0x20810216,
};

constexpr SVC_GUID kRootId{{DTB_ID_KIND_OBJECT, 0, 0, DTB_FIXED_ID_BASE}};
constexpr char kPerformanceSection[] = "performance";
constexpr char kSelectedThreshold[] = "selectedThreshold";
constexpr char kInstanceThreshold[] = "instanceThreshold";

// Null selects the real PrvRunTask_Backup. The pointer is read once per backup run, at dispatch,
// so setting it later leaves a run already under way on the runner it started with.
std::atomic<DTB_BKP_RUNNER> g_testRunner{nullptr};

// Dereferences runnerData without a null check, so it may be used only while PrvRunTask_BVR has
// the context published.
DTBTSK_BVR& Runner(DTBTASK* task) {
  return *static_cast<DTBTSK_BVR*>(task->runnerData);
}

// Database lock held.
uint32_t LclSetupJob(DTBTSK_BVR* bvr) SUP_REQUIRES(PrvDatabaseLock()) {
  DTBTASK* task = bvr->task;
  // The handle lands in bvr->job at once, so if a later step here fails, PrvRunTask_BVR still sees
  // a nonzero job and closes it.
  uint32_t status = DtbClsOpenObject(&task->request, &task->jobId, &bvr->job);
  if (status != SVC_OK) return status;
  status = DtbClsGetRequest(task->request.connection, bvr->job, &bvr->request);
  if (status != SVC_OK) return status;
  uint8_t performance[DTB_BVR_PERFORMANCE_BYTES] = {};
  SVC_GUID rootId = kRootId;
  status = DtbClsGetProperty(&bvr->request, &rootId, DTB_ROOT_LIMITS, sizeof performance, 0,
                             performance);
  // The limits are decoded word by word, word 3 from bytes 12 to 15 for example. The loop runs
  // before the status is checked, which is why the buffer starts as zeros.
  for (uint32_t w = 0; w < DTB_BVR_PERFORMANCE_BYTES / 4; ++w)
    bvr->performance[w] = bytes::GetU32(performance + 4 * w);
  // From here each step runs only while the status is still good, so the first failure is the one
  // returned and no image is allocated for a job whose options could not be read.
  if (status == SVC_OK)
    status = DtbClsGetProperty(&bvr->request, &task->jobId, DTB_PROPERTY_BVR_OPTIONS,
                               sizeof bvr->jobOptions, 0, bvr->jobOptions);
  // The property is read straight over the struct, so the struct has to be exactly as large as the
  // stored record.
  static_assert(sizeof bvr->deviceOptions == DTB_DEVICE_OPTIONS_BYTES);
  if (status == SVC_OK)
    status = DtbClsGetProperty(&bvr->request, &task->jobId, DTB_PROPERTY_DEVICE_OPTIONS,
                               sizeof bvr->deviceOptions, 0, &bvr->deviceOptions);
  if (status == SVC_OK)
    status = DtbClsGetProperty(&bvr->request, &task->jobId, PROPERTY_STORED_ENCRYPTION,
                               sizeof bvr->encryption, 0, &bvr->encryption);
  if (status == SVC_OK) status = PrvAllocateImage(task, &bvr->image);
  if (status == SVC_OK) status = PrvBVRLogJobOptions(bvr);
  return status;
}

// With the performance trace on, the run notes its start and traces every so many selected
// and completed objects, as the system profile's section "performance" asks (0: never).
void ReadPerformanceSteps(DTBTSK_BVR* bvr) {
  // With the trace off, both thresholds and the start time keep the zeros of the new context. The
  // context is not published yet at this point, so its fields are written without the task lock.
  if (SvcIsMessageEnabled(DTB_TRACE_PERF) == 0) return;
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kPerformanceSection, kSelectedThreshold, 0,
                                         &bvr->selectedThreshold));
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kPerformanceSection, kInstanceThreshold, 0,
                                         &bvr->instanceThreshold));
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  }
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&bvr->startTimeMs));
}

// Two copies of the encryption record are wiped, the one read from the job and the one in the
// mount context. A further copy added to this struct would need its own wipe here.
void FreeRunner(DTBTSK_BVR* bvr) {
  // The passphrase is a secret: wiped before the context goes.
  PrvWipe(&bvr->encryption, sizeof bvr->encryption);
  PrvWipe(&bvr->mount.encryption, sizeof bvr->mount.encryption);
  delete bvr;
}

}  // namespace

// The fork points go out as ids; the caller copies them before it asks again on this thread.
uint32_t PrvBVRStreamAt(DTBTASK* task, uint32_t index, DTBTSK_PREALLOCATED_STREAM* out) {
  // Initial-exec like every thread-local of a module (sup_module_static_tls).
  [[gnu::tls_model("initial-exec")]] thread_local std::vector<SVC_GUID> forks;
  uint32_t at = 0;
  // The index is a position in the list, not an identity: with three streams, 0 to 2 are found and
  // 3 runs off the end into SVC_NOT_FOUND.
  for (SVC_LIST_ITEM* item = Runner(task).streams.list.first; item != nullptr;
       item = item->next, ++at) {
    if (at != index) continue;
    const auto& stream = *reinterpret_cast<const DTBTSK_STREAM*>(item);
    forks.clear();
    for (uint32_t i = 0; i < stream.forkCount && stream.forkPoints != nullptr; ++i)
      forks.push_back(stream.forkPoints[i].objectId);
    *out = DTBTSK_PREALLOCATED_STREAM{};
    out->node = stream.host;
    out->id = stream.head.item.tag;
    out->word = stream.catalogDatabase;
    out->bound = stream.claimed != 0;
    // The count comes from the vector and not from the stream, so it agrees with the pointer: a
    // stream with forkCount 2 but no fork array reports 0 and a null pointer.
    out->forkCount = static_cast<uint32_t>(forks.size());
    out->forkPoints = forks.empty() ? nullptr : forks.data();
    return SVC_OK;
  }
  return SVC_NOT_FOUND;
}

void PrvSetTestRunner_Backup(DTB_BKP_RUNNER runner) {
  g_testRunner.store(runner);
}

// The caller holds the task lock, which is given up for the wait and taken again on return. Task
// state read before the call may be stale afterwards, and a timeout looks the same as a wake-up,
// so callers must test their condition again in a loop.
void PrvBVRWaitLocked(DTBTSK_BVR* bvr, uint32_t milliseconds) {
  PrvTaskUnlocked unlocked(bvr->task);
  SUP_IGNORE_STATUS(SvcWaitForEventTimeout(bvr->task->wakeEvent, milliseconds));
}

namespace {

// The run's end under the task lock: the threads and signals still using the runner are waited
// for, then the object section is logged and the image released.
void EndRun(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  while (task->userCount != 0) PrvBVRWaitLocked(bvr, DTB_BKP_WAIT_TASK_MS);
  // Set only after userCount has reached zero, so the threads and signal holds that were waited
  // for never run in this state.
  SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, TASK_STATE_ENDING));
  // The object section, once any object completed or failed.
  if (task->figures.completedCount != 0 || task->figures.failedCount != 0)
    SUP_IGNORE_STATUS(PrvBVRBuildLog(bvr));
  // This is also reached after a failed LclSetupJob, when the image may still be the zeros of the
  // new context.
  SUP_IGNORE_STATUS(PrvWithDatabaseLock(
      [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvReleaseImage(task, &bvr->image); }));
}

}  // namespace

// Only a failed allocation returns early. Once the context is published, success and failure alike
// go through EndRun, the closing of the job and the unpublishing before the context is freed.
uint32_t PrvRunTask_BVR(DTBTASK* task) {
  auto* bvr = new (std::nothrow) DTBTSK_BVR;
  if (bvr == nullptr) return SVC_NO_MEMORY;
  // Later code relies on these zeros: a job of 0 means nothing to close, and thresholds of 0 mean
  // no tracing.
  std::memset(bvr, 0, sizeof *bvr);
  bvr->task = task;
  ReadPerformanceSteps(bvr);
  uint32_t status = SVC_OK;
  {
    // The task lock is taken first and the database lock inside it, the same order as in EndRun.
    // Publishing and setup share one hold, so code that takes the task lock does not see a
    // half-configured runner.
    PrvTaskGuard lock(task);
    task->runnerData = bvr;
    task->hosts = &bvr->hosts;
    task->statusFiller = PrvGetTaskStatus_BVR;
    task->streamAt = PrvBVRStreamAt;
    status =
        PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) { return LclSetupJob(bvr); });
  }
  if (status == SVC_OK) {
    switch (task->jobClass) {
      case CNT_JOB_BACKUP: {
        const DTB_BKP_RUNNER runner = g_testRunner.load();
        status = runner != nullptr ? runner(bvr) : PrvRunTask_Backup(bvr);
        break;
      }
      case CNT_JOB_RESTORE:
        status = PrvRunTask_Restore(bvr);
        break;
      case CNT_JOB_VERIFY:
        status = PrvRunTask_Verify(bvr);
        break;
      default:
        // An unknown job class is only recorded as the status; the cleanup below still has to run.
        status = SVC_BAD_ARGUMENT;
        break;
    }
  }
  {
    PrvTaskGuard lock(bvr->task);
    EndRun(bvr);
  }
  // The request was taken from the open job, so it is given back before the job is closed.
  if (bvr->job != 0) {
    SUP_IGNORE_STATUS(DtbClsPutRequest(&bvr->request));
    SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsCloseObject(&task->request, bvr->job);
    }));
  }
  {
    // These pointers are cleared together: hosts points into the context, and PrvBVRStreamAt
    // reaches it through runnerData. Clearing them after FreeRunner would leave them dangling.
    PrvTaskGuard lock(task);
    task->runnerData = nullptr;
    task->hosts = nullptr;
    task->statusFiller = nullptr;
    task->streamAt = nullptr;
  }
  FreeRunner(bvr);
  return status;
}

// May be called repeatedly. A host or drive is flagged only when marking its connection dead
// succeeded, so a later call skips the finished ones and tries the failed ones again.
void PrvBVRTerminateTaskLocked(DTBTSK_BVR* bvr) {
  DTBTASK* task = bvr->task;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_HOST>(&bvr->hosts, [&](DTBTSK_HOST& host) {
    // A host in the processing state keeps its connection here, as does one already marked.
    if ((host.flags & (DTB_HOST_PROCESSING | DTB_HOST_MARKED_DEAD)) != 0 || host.connection == 0)
      return uint32_t{SVC_OK};
    if (SvcMarkConnectionDead(host.connection) == SVC_OK) {
      host.flags |= DTB_HOST_MARKED_DEAD;
      SUP_IGNORE_STATUS(PrvBVRSetHostError(&host, SVC_STOP_REQUESTED));
    }
    return uint32_t{SVC_OK};
  }));
  // A backup with autoVerifyPhase 0 keeps its drive connections. The same job in a nonzero phase,
  // like a restore or verify job, has them marked dead.
  const bool backupOutsideVerify = task->jobClass == CNT_JOB_BACKUP && bvr->autoVerifyPhase == 0;
  if (!backupOutsideVerify) {
    SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr->devices, [&](DTBTSK_DEVICE& d) {
      if ((d.state & DTB_DEV_CONNECTION_DEAD) != 0 || d.deviceHandle == 0) return uint32_t{SVC_OK};
      if (EntDcsMarkConnectionDead(d.deviceHandle) == SVC_OK) d.state |= DTB_DEV_CONNECTION_DEAD;
      return uint32_t{SVC_OK};
    }));
  }
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_STREAM>(
      &bvr->streams, [&](DTBTSK_STREAM& s) SUP_REQUIRES(bvr->task->pMutex) {
        // Claimed streams are left alone; those nobody has claimed are released here by their id.
        if (s.claimed == 0) {
          const SVC_GUID id = s.head.item.tag;
          SUP_IGNORE_STATUS(PrvBVRReleaseStream(bvr, nullptr, &id));
        }
        return uint32_t{SVC_OK};
      }));
}

void PrvBVRTerminateTask(DTBTSK_BVR* bvr) {
  PrvTaskGuard lock(bvr->task);
  PrvBVRTerminateTaskLocked(bvr);
}
