// Tests of the device controller's task threads: a task holds its drive for its life and lets
// go of it on every path, a cancel ends its pauses at once, and the module's stop, or a
// drive's, returns only once the tasks it cancelled ended.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "dcsxtask_int.h"
#include "fault_int.h"
#include "task_fixture.h"

namespace {

using namespace dcs_fixture;
using task_fixture::AllocatedDriveTest;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;

// What a test task does and what its end saw; the test steers the body through `release`.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  bool release = false;
  bool ended = false;
  uint32_t bodyResult = 0;
  uint32_t endStatus = 0xDEAD;
  uint32_t pauses = 0;
  DCS_TASK* task = nullptr;

  void Set(bool Probe::*flag) {
    std::lock_guard<std::mutex> hold(mutex);
    this->*flag = true;
    changed.notify_all();
  }
  bool WaitFor(bool Probe::*flag) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, kBound, [&] { return this->*flag; });
  }
};

// Runs until the test releases it, then answers the probe's result.
uint32_t HeldBody(DCS_TASK* task, void* context) {
  auto* probe = static_cast<Probe*>(context);
  probe->task = task;
  probe->Set(&Probe::running);
  probe->WaitFor(&Probe::release);
  return probe->bodyResult;
}

// Pauses as a paused job makes a task do, until a pause ends with a cancel.
uint32_t PausingBody(DCS_TASK* task, void* context) {
  auto* probe = static_cast<Probe*>(context);
  probe->task = task;
  probe->Set(&Probe::running);
  for (;;) {
    const uint32_t status = PrvDcsTaskPause(task, 3600000);
    if (status != SVC_OK) return status;
    ++probe->pauses;
  }
}

uint32_t ThrowingBody(DCS_TASK*, void*) {
  throw std::bad_alloc();
}

void RecordEnd(DCS_TASK*, void* context, uint32_t status) {
  auto* probe = static_cast<Probe*>(context);
  {
    std::lock_guard<std::mutex> hold(probe->mutex);
    probe->endStatus = status;
  }
  probe->Set(&Probe::ended);
}

const DCS_TASK_KIND kHeld = {"Dcs: Test Task", HeldBody, RecordEnd};
const DCS_TASK_KIND kPausing = {"Dcs: Test Pause", PausingBody, RecordEnd};
const DCS_TASK_KIND kThrowing = {"Dcs: Test Throw", ThrowingBody, RecordEnd};

class TaskTest : public task_fixture::AllocatedDriveTest {
 protected:
  void SetUp() override {
    AllocatedDriveTest::SetUp();
    if (HasFatalFailure()) return;
    pins_ = PinCount(drive1_);
    refs_ = References(device_);
  }

  // Pins move with the drive's own timers too; references change only by allocations.
  static uint32_t References(_tagDCSDEV* device) {
    uint32_t count = 0xDEAD;
    EXPECT_EQ(DcsClsGetConnectedCount(device, DCS_NO_CONNECTION, &count), SVC_OK);
    return count;
  }

  uint32_t pins_ = 0;
  uint32_t refs_ = 0;
};

TEST_F(TaskTest, ATaskHoldsItsDriveUntilItsEndRanAndThenLetsGo) {
  Probe probe;
  probe.bodyResult = 4409;
  ASSERT_EQ(PrvDcsStartTask(device_, &kHeld, &probe), SVC_OK);
  ASSERT_TRUE(probe.WaitFor(&Probe::running));
  EXPECT_EQ(PrvDcsTaskDevice(probe.task), device_);
  EXPECT_GT(PinCount(drive1_), pins_) << "the task pins its drive";
  EXPECT_EQ(References(device_), refs_ + 1);
  EXPECT_EQ(PrvDcsTaskCount(), 1u);
  // The owner lets go; the task's own reference keeps the drive allocated.
  ASSERT_EQ(ReleaseRequest(owner_, 1, handle_).status, SVC_OK);
  EXPECT_EQ(IsAllocated(drive1_), 1u);

  probe.Set(&Probe::release);
  ASSERT_TRUE(probe.WaitFor(&Probe::ended));
  EXPECT_EQ(probe.endStatus, 4409u) << "the end sees the body's status";
  ASSERT_EQ(PrvDcsStopDeviceTasks(device_), SVC_OK);
  EXPECT_EQ(PrvDcsTaskCount(), 0u);
  EXPECT_EQ(References(device_), 0u);
  EXPECT_EQ(IsAllocated(drive1_), 0u) << "the task's reference was the last";
}

TEST_F(TaskTest, AStartThatFailsLeavesNothingAndCallsNoEnd) {
  Probe probe;
  EXPECT_EQ(PrvDcsStartTask(device_, nullptr, &probe), SVC_BAD_ARGUMENT);
  const DCS_TASK_KIND noEnd = {"Dcs: Test Task", HeldBody, nullptr};
  EXPECT_EQ(PrvDcsStartTask(device_, &noEnd, &probe), SVC_BAD_ARGUMENT);
  EXPECT_EQ(PrvDcsStartTask(nullptr, &kHeld, &probe), SVC_BAD_ARGUMENT);

  // A drive nobody allocated cannot be held.
  _tagDCSDEV* idle = nullptr;
  ASSERT_EQ(Rel_DcsClsGetDEV(drive2_, &idle), SVC_OK);
  const uint32_t idleReferences = References(idle);
  EXPECT_EQ(PrvDcsStartTask(idle, &kHeld, &probe), SVC_NOT_HANDLED);
  EXPECT_EQ(References(idle), idleReferences);
  EXPECT_EQ(IsAllocated(drive2_), 0u);
  SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&idle));

  EXPECT_EQ(PrvDcsTaskCount(), 0u);
  EXPECT_EQ(References(device_), refs_);
  EXPECT_FALSE(probe.running);
  EXPECT_FALSE(probe.ended);
}

TEST_F(TaskTest, AnExceptionOfTheBodyIsAStatusAndTheEndStillRuns) {
  Probe probe;
  ASSERT_EQ(PrvDcsStartTask(device_, &kThrowing, &probe), SVC_OK);
  ASSERT_TRUE(probe.WaitFor(&Probe::ended));
  EXPECT_EQ(probe.endStatus, SVC_NO_MEMORY);
  ASSERT_EQ(PrvDcsStopDeviceTasks(device_), SVC_OK);
  EXPECT_EQ(References(device_), refs_);
}

uint32_t g_waitedMs = 0;
uint32_t g_waits = 0;
uint64_t InstantTimeout(void*, uint64_t, uint64_t milliseconds, uint64_t) {
  g_waitedMs = static_cast<uint32_t>(milliseconds);
  if (++g_waits >= 3) return SVC_BAD_ARGUMENT;  // a failing wait ends the loop of the body
  return SVC_TIMEOUT;
}

TEST_F(TaskTest, APauseRunsOnTheInjectedClockAndAFailedWaitIsReported) {
  g_waitedMs = 0;
  g_waits = 0;
  PrvSetTestProbe(kDcsTaskWaitPoint, InstantTimeout, nullptr);
  Probe probe;
  ASSERT_EQ(PrvDcsStartTask(device_, &kPausing, &probe), SVC_OK);
  ASSERT_TRUE(probe.WaitFor(&Probe::ended));
  EXPECT_EQ(g_waitedMs, 3600000u);
  EXPECT_EQ(probe.pauses, 2u) << "two pauses timed out, the third wait failed";
  EXPECT_EQ(probe.endStatus, SVC_BAD_ARGUMENT);
}

TEST_F(TaskTest, StoppingADrivesTasksCancelsTheirPausesAtOnceAndLeavesOthers) {
  const SVC_HANDLE second = Remote();
  ASSERT_EQ(Allocate(second, 1, Object("D"), ada_).status, SVC_OK);
  _tagDCSDEV* other = nullptr;
  ASSERT_EQ(Rel_DcsClsGetDEV(drive2_, &other), SVC_OK);

  Probe first;
  Probe again;
  Probe elsewhere;
  ASSERT_EQ(PrvDcsStartTask(device_, &kPausing, &first), SVC_OK);
  ASSERT_EQ(PrvDcsStartTask(device_, &kPausing, &again), SVC_OK);
  ASSERT_EQ(PrvDcsStartTask(other, &kPausing, &elsewhere), SVC_OK);
  ASSERT_TRUE(first.WaitFor(&Probe::running));
  ASSERT_TRUE(again.WaitFor(&Probe::running));
  ASSERT_TRUE(elsewhere.WaitFor(&Probe::running));

  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(PrvDcsStopDeviceTasks(device_), SVC_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kBound) << "an hour's pause ends at once";
  EXPECT_TRUE(first.ended);
  EXPECT_TRUE(again.ended);
  EXPECT_EQ(first.endStatus, SVC_STOP_REQUESTED);
  EXPECT_EQ(again.endStatus, SVC_STOP_REQUESTED);
  EXPECT_EQ(References(device_), refs_);
  EXPECT_EQ(PrvDcsTaskCount(), 1u);
  EXPECT_FALSE(elsewhere.ended);

  ASSERT_EQ(PrvDcsStopDeviceTasks(other), SVC_OK);
  EXPECT_EQ(elsewhere.endStatus, SVC_STOP_REQUESTED);
  SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&other));
}

TEST_F(TaskTest, TheModulesStopEndsEveryTaskAndRefusesNewOnes) {
  Probe pausing;
  Probe held;
  ASSERT_EQ(PrvDcsStartTask(device_, &kPausing, &pausing), SVC_OK);
  ASSERT_TRUE(pausing.WaitFor(&Probe::running));
  held.release = true;  // ends by itself at once; the stop must also cope with that
  ASSERT_EQ(PrvDcsStartTask(device_, &kHeld, &held), SVC_OK);

  ASSERT_EQ(SvcStopInstance(dcs_), SVC_OK);
  EXPECT_TRUE(pausing.ended);
  EXPECT_TRUE(held.ended);
  EXPECT_EQ(pausing.endStatus, SVC_STOP_REQUESTED);
  EXPECT_EQ(PrvDcsTaskCount(), 0u);

  Probe late;
  EXPECT_EQ(PrvDcsStartTask(device_, &kHeld, &late), SVC_NOT_HANDLED);
  EXPECT_FALSE(late.running);
}

}  // namespace
