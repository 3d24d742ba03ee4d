// Test fixture of the catalog's element jobs against the device controller stand-in: the
// catalog served in the test's process, the stand-in module as the test kernel's device
// controller and data stream, and a runner in the control slot of the eject, clean and move
// job classes, standing where the element job runner will stand. The runner allocates the
// job's one drive through the task's catalog view (which hands the stand-in the task's
// ticket), attaches its context as the task's runner data, runs the class's element
// operation, tells the test, and waits until the test releases it or the task is stopped.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "catalog_service.h"
#include "dbsxclass_int.h"
#include "dbsxctl_int.h"
#include "dbsxreg_int.h"
#include "dbsxtskdev_int.h"
#include "standin_client.h"
#include "sup/semaphore.h"

namespace standin_fixture {

constexpr auto kBound = std::chrono::seconds(20);
constexpr uint32_t kWaitStepMs = 20;
constexpr SVC_GUID kDrive{{0x1002, 0x5A53, 1, 1}};
// The element jobs whose start the runner takes: the device and arm jobs, and the media jobs
// whose operation a test hands the runner.
constexpr uint32_t kJobClasses[] = {DTB_JOB_EJECT,  DTB_JOB_CLEAN, DTB_JOB_MOVE, DTB_JOB_INSERT,
                                    DTB_JOB_REMOVE, 0x350,         0x351,        0x352,
                                    0x359,          0x35A,         0x35F};

// What one run of an element job did.
struct JobRun {
  DTBTASK* task = nullptr;
  SVC_HANDLE handle = 0;
  uint32_t allocated = SVC_NOT_HANDLED;  // the device allocation's status
  uint32_t status = SVC_NOT_HANDLED;     // the operation's
  DTBELJ_ELEMENT element{};
  DTB_TASK_FIGURES figures{};
  bool operated = false;
  bool released = false;
  bool ended = false;
};

struct Plan {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<JobRun> runs;  // in start order
  uint32_t cleaningArgument = 0;
  // When set, the runner calls it with the task and its attached context in place of the
  // class's element operation on the one drive; its status is the run's.
  std::function<uint32_t(DTBTASK*, DTBELJ_CTX*)> operate;
};

class StandInTest : public catalog_service::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    g_plan = &plan_;
    for (uint32_t classId : kJobClasses) {
      _tagDTBCLS* descriptor = EntGetClassEx(classId);
      ASSERT_NE(descriptor, nullptr) << classId;
      g_engine[Index(classId)] = descriptor->ControlObject;
      descriptor->ControlObject = &StandInTest::Runner;
      replaced_.push_back(descriptor);
    }
    ASSERT_NO_FATAL_FAILURE(standIn_.Load(ProgramDirectory()));
  }

  void TearDown() override {
    {
      std::unique_lock<std::mutex> hold(plan_.mutex);
      for (JobRun& run : plan_.runs) {
        run.released = true;
        if (run.task != nullptr && !run.ended)
          SUP_IGNORE_STATUS(SvcSignalEvent(run.task->wakeEvent));
      }
      plan_.changed.notify_all();
      EXPECT_TRUE(plan_.changed.wait_for(hold, kBound, [&] {
        for (const JobRun& run : plan_.runs)
          if (!run.ended) return false;
        return true;
      }));
    }
    standIn_.Unload();
    // The contexts and the relay go while the catalog still runs; stopping it then waits for
    // the tasks, and only then may the class slots change back.
    ReleaseContextsAndRelay();
    SUP_IGNORE_STATUS(StopCatalog());
    for (size_t i = 0; i < replaced_.size(); ++i) replaced_[i]->ControlObject = g_engine[i];
    g_plan = nullptr;
    ServiceTest::TearDown();
  }

  SVC_GUID AddJob(uint32_t classId, const char* name) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(
          DtbClsAddSimpleObject(&engine_, &home_, DTB_OPTION_UNCHECKED, classId, 0, name, &id),
          SVC_OK);
    }
    return id;
  }

  // Runs the job as the root, as the engine's queue names an owner, and waits until its
  // operation is done; the run stays until released.
  JobRun RunJob(const SVC_GUID& job) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    variants[0].type = SVC_VT_GUID;
    variants[0].value.guid = root_;
    size_t index = 0;
    {
      std::lock_guard<std::mutex> hold(plan_.mutex);
      index = plan_.runs.size();
    }
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsControlObject(&engine_, &job, DTB_CONTROL_RUN, variants), SVC_OK);
    }
    std::unique_lock<std::mutex> hold(plan_.mutex);
    EXPECT_TRUE(plan_.changed.wait_for(
        hold, kBound, [&] { return plan_.runs.size() > index && plan_.runs[index].operated; }));
    return plan_.runs.size() > index ? plan_.runs[index] : JobRun{};
  }

  // Lets the run end and waits until its task has.
  void Release(SVC_HANDLE task) {
    std::unique_lock<std::mutex> hold(plan_.mutex);
    for (JobRun& run : plan_.runs) {
      if (run.handle != task) continue;
      run.released = true;
      // A stopped run may have ended, and its task with it.
      if (!run.ended) SUP_IGNORE_STATUS(SvcSignalEvent(run.task->wakeEvent));
    }
    plan_.changed.notify_all();
    EXPECT_TRUE(plan_.changed.wait_for(hold, kBound, [&] {
      for (const JobRun& run : plan_.runs)
        if (run.handle == task && !run.ended) return false;
      return true;
    }));
  }

  // A run control on the job as the engine gives it.
  uint32_t Control(const SVC_GUID& job, uint32_t code) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsControlObject(&engine_, &job, code, variants);
    }
    return status;
  }

  uint32_t FlagsOf(DTBTASK* task) { return PrvTaskCheckFlag(task, &task->flags, 0xFFFFFFFF); }

  // A machine of the node, registered as its registration manager's first request leaves it;
  // the connections to it are served in this process.
  SVC_GUID RegisterServedHost(const char* name, const SVC_GUID& node) {
    DTB_REG_RECORD record{};
    record.node = node;
    record.instance = 0x40001;
    record.classId = CNT_DRV_MACHINE;
    record.flags = DTB_REG_ENABLED | DTB_REG_RUNNING;
    record.address.address[0] = 127;
    record.address.address[3] = 1;
    record.address.family = 1;
    record.address.port = 1;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsRegisterObject(0, &record, name), SVC_OK);
    }
    EXPECT_EQ(record.status, SVC_OK);
    return record.objectId;
  }

  void ScriptDevice(SVC_HANDLE device) {
    standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {SVC_OK, {device}, {}, 0, 0, 0});
    standIn_.Script(ZSD_CALL_RELEASE_DEVICE, {SVC_OK, {}, {}, 0, 0, 0});
  }

  static JobRun* RunOf(DTBTASK* task) {
    for (JobRun& run : g_plan->runs)
      if (run.task == task) return &run;
    return nullptr;
  }

  static uint32_t Runner(void* block) {
    auto* call = static_cast<DTB_CONTROL_CALL*>(block);
    const uint32_t classId = call->primary != nullptr ? call->primary->classId : 0;
    if (call->code != DTB_CONTROL_TASK_START) {
      const uint32_t status = g_engine[Index(classId)](block);
      if (call->code == DTB_CONTROL_TASK_END) {
        auto* task = static_cast<DTBTASK*>(call->variants[0].value.pointer);
        std::lock_guard<std::mutex> hold(g_plan->mutex);
        for (JobRun& run : g_plan->runs)
          if (run.handle == task->handle) run.ended = true;
        g_plan->changed.notify_all();
      }
      return status;
    }
    // The task class takes the start; the element runner the media jobs would call stands here.
    const uint32_t taken = PrvCallBaseClass(OBJ_PUR_ELEMENT_JOB, dtb_slot::CONTROL_OBJECT, call);
    if (taken != SVC_OK) return taken;
    auto* task = static_cast<DTBTASK*>(call->variants[0].value.pointer);
    PrvDatabaseUnlocked unlocked;
    DTBELJ_CTX context{};
    context.task = task;
    DTBELJ_ELEMENT element{};
    std::strcpy(element.name, "Drive 1");
    element.key = kDrive;
    element.target = 1;
    {
      std::lock_guard<std::mutex> hold(g_plan->mutex);
      element.cleaningArgument = g_plan->cleaningArgument;
      JobRun run;
      run.task = task;
      run.handle = task->handle;
      g_plan->runs.push_back(run);
    }
    const uint32_t allocated =
        EntDcsAllocateDevice(task->clientView, &kDrive, task->handle, 0, &element.device);
    {
      const PrvTaskGuard lock(task);
      task->runnerData = &context;
    }
    uint32_t status = allocated;
    std::function<uint32_t(DTBTASK*, DTBELJ_CTX*)> operate;
    {
      std::lock_guard<std::mutex> hold(g_plan->mutex);
      operate = g_plan->operate;
    }
    if (allocated == SVC_OK && operate) {
      status = operate(task, &context);
    } else if (allocated == SVC_OK) {
      status = classId == DTB_JOB_MOVE ? PrvPerformArmOp(&context, &element)
                                       : PrvPerformDevOp(&context, &element);
    }
    DTB_TASK_FIGURES figures{};
    DTBELJ_ELEMENT outcome{};
    {
      const PrvTaskGuard lock(task);
      figures = task->figures;
      outcome = element;
    }
    {
      std::lock_guard<std::mutex> hold(g_plan->mutex);
      JobRun* run = RunOf(task);
      run->allocated = allocated;
      run->status = status;
      run->element = outcome;
      run->figures = figures;
      run->operated = true;
      g_plan->changed.notify_all();
    }
    while (true) {
      {
        std::lock_guard<std::mutex> hold(g_plan->mutex);
        if (RunOf(task)->released || DtbClsCheckTaskCancelled(task) != SVC_OK) break;
      }
      SUP_IGNORE_STATUS(SvcWaitForEventTimeout(task->wakeEvent, kWaitStepMs));
    }
    {
      const PrvTaskGuard lock(task);
      task->runnerData = nullptr;
    }
    if (allocated == SVC_OK) SUP_IGNORE_STATUS(EntDcsReleaseDevice(element.device));
    return status;
  }

  static size_t Index(uint32_t classId) {
    size_t i = 0;
    while (i + 1 < std::size(kJobClasses) && kJobClasses[i] != classId) ++i;
    return i;
  }

  static inline Plan* g_plan = nullptr;
  static inline DTB_CLASS_OPERATION g_engine[std::size(kJobClasses)] = {};

  Plan plan_;
  std::vector<_tagDTBCLS*> replaced_;
  standin_client::StandIn standIn_;
};

}  // namespace standin_fixture
