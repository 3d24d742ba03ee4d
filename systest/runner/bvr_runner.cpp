/*
 * Carries out the device side of a backup job for a test and reports each stage through a shared
 * Run. An Installed object points g_run at the test's Run and hooks RunBackup in; RunBackup copies
 * the plan, builds the task's lists, prepares the devices, writes, waits while the plan holds,
 * releases and cleans up. The test follows with WaitPrepared, Let and WaitEnded. The mutex guards
 * the Run and the task's lock the lists; RunBackup does not hold both at once, so a waiting test
 * cannot stall the task.
 */
#include "bvr_runner.h"

#include <chrono>
#include <cstring>

#include "dbsxbkp_int.h"
#include "dbsxmnt_int.h"
#include "dbsxtsk_int.h"
#include "dbsxtsklist_int.h"
#include "dcs/device.h"
#include "sup/semaphore.h"
#include "sup/status.h"

namespace bvr_runner {

void SetUpMount(DTBTSK_BVR& bvr, const Plan& plan) {
  DTBMNT_CTX& mount = bvr.mount;
  mount.task = bvr.task;
  mount.options = plan.options;
  mount.mode = 0;
  mount.openSessions = 1;
  // Only the address of the media list is kept, so the mount can be set up before BuildLists fills
  // the list.
  mount.mediaList = &bvr.media;
  mount.alertHandler = nullptr;
  mount.nameCounter = 0;
  mount.naming = nullptr;
  mount.mediaFolder = plan.mediaFolder;
  std::strncpy(mount.mediaBaseName, plan.baseName.c_str(), sizeof mount.mediaBaseName - 1);
  std::strncpy(mount.mediaText, plan.mediaText.c_str(), sizeof mount.mediaText - 1);
  mount.rules.acceptUnlisted = 1;
  mount.rules.mediaOptions = plan.mediaOptions;
  mount.rules.useOnce = 1;
  mount.rules.checkParameterFlag = 1;
  mount.rules.checkPredecessor = 0;
  mount.rules.importForeign = 0;
}

// Task lock held.
uint32_t BuildLists(DTBTSK_BVR& bvr, const Plan& plan) {
  DTBTASK* task = bvr.task;
  uint32_t status =
      PrvTSKInitMediaList(task, &task->request, 1, static_cast<uint32_t>(plan.media.size()),
                          plan.media.data(), 0, &bvr.media);
  // Each builder runs only when the ones before it succeeded, so the first failure is returned.
  // The lists may then be partly built, and RunBackup still passes them to DeleteLists.
  if (status == SVC_OK) status = PrvTSKInitHostList(task, &task->request, 0, &bvr.hosts);
  if (status == SVC_OK)
    status =
        PrvTSKInitDeviceList(task, &task->request, 1, static_cast<uint32_t>(plan.devices.size()),
                             plan.devices.data(), plan.deviceFlags, nullptr, 0, &bvr.devices);
  if (status == SVC_OK) status = PrvTSKInitGroupList(&bvr.groups);
  if (status == SVC_OK) status = PrvTSKInitStreamList(&bvr.streams);
  return status;
}

void DeleteLists(DTBTSK_BVR& bvr) {
  SUP_IGNORE_STATUS(PrvTSKDeinitDeviceList(bvr.task, &bvr.devices));
  SUP_IGNORE_STATUS(PrvTSKDeinitStreamList(&bvr.streams));
  SUP_IGNORE_STATUS(PrvTSKDeinitGroupList(&bvr.groups));
  SUP_IGNORE_STATUS(PrvTSKDeinitHostList(&bvr.hosts));
  SUP_IGNORE_STATUS(PrvTSKDeinitMediaList(&bvr.media));
}

namespace {

constexpr auto kBound = std::chrono::seconds(60);
constexpr uint32_t kWaitStepMs = 20;
constexpr uint32_t kReleaseAll = 15;

Run* g_run = nullptr;

template <typename Visit>
void ForEachDevice(DTBTSK_BVR& bvr, Visit visit) {
  // The cast holds only while the list item lies at the very start of DTBTSK_DEVICE.
  for (SVC_LIST_ITEM* at = bvr.devices.list.first; at != nullptr; at = at->next)
    visit(*reinterpret_cast<DTBTSK_DEVICE*>(at));
}

// Task lock held; the writes go with it given up.
void WriteRecords(DTBTSK_BVR& bvr, const Plan& plan, std::vector<DeviceOutcome>& outcomes) {
  DTBTASK* task = bvr.task;
  std::vector<uint8_t> record(plan.recordBytes);
  size_t index = 0;
  ForEachDevice(bvr, [&](DTBTSK_DEVICE& device) {
    // The index moves on before the ready test, so a skipped device still uses up its outcome and
    // the later ones stay paired.
    DeviceOutcome& outcome = outcomes[index++];
    if ((device.state & DTB_DEV_READY) == 0) return;
    const SVC_HANDLE handle = device.deviceHandle;
    const PrvTaskUnlocked unlocked(task);
    for (uint32_t i = 0; i < plan.records && outcome.writeStatus == SVC_OK; ++i) {
      // Record i is filled with the byte i + 1: the first holds 0x01, the second 0x02, and the
      // 256th wraps to 0x00. A failed write ends this device's records only.
      std::memset(record.data(), static_cast<int>(i + 1), record.size());
      uint32_t written = 0;
      DCS_POSITION position{};
      outcome.writeStatus = EntDcsWriteToDevice(handle, 0, static_cast<uint32_t>(record.size()),
                                                record.data(), &written, &position);
      if (outcome.writeStatus == SVC_OK) ++outcome.written;
    }
  });
}

uint32_t RunBackup(DTBTSK_BVR* runner) {
  DTBTASK* task = runner->task;
  Run& run = *g_run;
  Plan plan;
  {
    std::lock_guard<std::mutex> hold(run.mutex);
    plan = run.plan;
    // Clears what an earlier run left in the same Run. run.let is not cleared, so a Let() given
    // beforehand takes this run straight past its hold.
    run.outcome = Outcome{};
    run.outcome.started = true;
    run.outcome.task = task;
    run.changed.notify_all();
  }
  DTBTSK_BVR* bvr = runner;
  SetUpMount(*bvr, plan);
  PrvRelockableTaskGuard lock(task);
  const uint32_t listed = BuildLists(*bvr, plan);
  std::vector<DeviceOutcome> devices;
  uint32_t released = SVC_NOT_HANDLED;
  if (listed == SVC_OK) {
    // Starts the preparation of each device before waiting for any. The status is dropped here
    // because the second walk reads the result with PrvMNTGetDeviceStatus.
    ForEachDevice(*bvr, [&](DTBTSK_DEVICE& device) {
      SUP_IGNORE_STATUS(PrvMNTInitializeDevice(&bvr->mount, &device, 1));
      DeviceOutcome outcome;
      outcome.name = device.head.name;
      devices.push_back(outcome);
    });
    size_t index = 0;
    ForEachDevice(*bvr, [&](DTBTSK_DEVICE& device) {
      while ((device.state & DTB_DEV_PREPARING) != 0)
        PrvMNTWaitForChangeLocked(task, DTB_MNT_HANDOFF_STEP_MS);
      DeviceOutcome& outcome = devices[index++];
      outcome.prepared = PrvMNTGetDeviceStatus(&bvr->mount, &device);
      outcome.stateReady = device.state;
      outcome.medium = device.currentMedium;
    });
    WriteRecords(*bvr, plan, devices);
    {
      // The task's lock is taken back only after the run's mutex is given up.
      const PrvTaskUnlocked unlocked(task);
      std::unique_lock<std::mutex> hold(run.mutex);
      run.outcome.listStatus = listed;
      run.outcome.devices = devices;
      run.outcome.prepared = true;
      run.outcome.runner = bvr;
      run.changed.notify_all();
      // The mutex is given up during each wait so that Let() can take it. The 20 ms step makes the
      // loop look again at run.let and at cancellation even without a signal.
      while (plan.hold && !run.let && DtbClsCheckTaskCancelled(task) == SVC_OK) {
        hold.unlock();
        SUP_IGNORE_STATUS(SvcWaitForEventTimeout(task->wakeEvent, kWaitStepMs));
        hold.lock();
      }
    }
    released = PrvMNTDeinitializeDevicesLocked(&bvr->mount, &bvr->devices, kReleaseAll);
    index = 0;
    ForEachDevice(*bvr,
                  [&](DTBTSK_DEVICE& device) { devices[index++].stateReleased = device.state; });
  }
  DeleteLists(*bvr);
  lock.Unlock();
  // A list failure outranks the release, which was then not tried and still reads SVC_NOT_HANDLED.
  uint32_t status = listed != SVC_OK ? listed : released;
  {
    std::lock_guard<std::mutex> hold(run.mutex);
    run.outcome.listStatus = listed;
    run.outcome.releaseStatus = released;
    run.outcome.devices = devices;
    run.outcome.prepared = true;
    run.outcome.runner = nullptr;
    run.outcome.ended = true;
    run.outcome.status = status;
    run.changed.notify_all();
  }
  return status;
}

template <typename Done>
bool WaitFor(Run& run, Done done) {
  std::unique_lock<std::mutex> hold(run.mutex);
  return run.changed.wait_for(hold, kBound, done);
}

}  // namespace

Installed::Installed(Run* run) {
  // g_run is set before the hook and cleared after it is removed, so the hook is not in place
  // while g_run is null.
  g_run = run;
  PrvSetTestRunner_Backup(RunBackup);
}

Installed::~Installed() {
  PrvSetTestRunner_Backup(nullptr);
  g_run = nullptr;
}

bool WaitPrepared(Run& run) {
  return WaitFor(run, [&] { return run.outcome.prepared || run.outcome.ended; });
}

bool WaitEnded(Run& run) {
  return WaitFor(run, [&] { return run.outcome.ended; });
}

void Let(Run& run) {
  std::lock_guard<std::mutex> hold(run.mutex);
  run.let = true;
  run.changed.notify_all();
  // The holding run sleeps on the task's wake event, not on run.changed, so it takes this signal
  // to wake it early. The task pointer is not used once the run has ended.
  if (run.outcome.task != nullptr && !run.outcome.ended)
    SUP_IGNORE_STATUS(SvcSignalEvent(run.outcome.task->wakeEvent));
}

}  // namespace bvr_runner
