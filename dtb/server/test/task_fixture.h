// Test fixture for tasks: a running catalog with a job of jobs below the home container, a
// client connection that may run it, and a scripted runner put into the job class's control
// slot in front of the engine's, as a job class's runner would stand there. The runner
// attaches its data, tells the test the task has started, and waits until the test releases
// it or the task is stopped; it then detaches and returns the status it was given.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "dbsxclass_int.h"
#include "dbsxctl_int.h"
#include "dbsxlock_int.h"
#include "dbsxtsk_int.h"
#include "dtb/records.h"
#include "store_fixture.h"
#include "sup/connection.h"
#include "sup/semaphore.h"

namespace task_fixture {

using store_fixture::Get32;

constexpr auto kBound = std::chrono::seconds(20);
constexpr uint32_t kWaitStepMs = 20;
constexpr uint32_t kCmdAuthenticate = 30;

// What the runner does and what it saw; shared by the task thread and the test.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t status = 0;  // what the runner returns
  bool released = false;
  bool endOnStop = true;  // else the runner waits for the release even when stopped
  bool attach = true;     // else the runner never attaches its data
  // The runner's stream table, attached with its data when not empty; changed under the task
  // lock once the task runs.
  std::vector<DTBTSK_PREALLOCATED_STREAM> streams;
  DTBTASK* task = nullptr;
  SVC_HANDLE handle = 0;
  uint32_t starts = 0;
  uint32_t ends = 0;
  uint32_t startFlags = 0;
  SVC_GUID startUser{};
};

// On a fixture that runs the catalog with a home container (the store's, or the client's
// service fixture).
template <typename Base>
class TaskTestOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    g_script = &script_;
    descriptor_ = EntGetClassEx(OBJ_JOB_OF_JOBS);
    ASSERT_NE(descriptor_, nullptr);
    engineControl_ = descriptor_->ControlObject;
    g_engineControl = engineControl_;
    descriptor_->ControlObject = &TaskTestOn::ScriptedControl;
    job_ = AddJob("Nightly");
    client_ = this->Client(store_fixture::kFullRights);
  }

  void TearDown() override {
    Release(0);
    if (descriptor_ != nullptr) {
      // Stopping the catalog waits for every task; only then may the slot change back.
      SUP_IGNORE_STATUS(this->StopCatalog());
      descriptor_->ControlObject = engineControl_;
    }
    g_script = nullptr;
    Base::TearDown();
  }

  SVC_GUID AddJob(const char* name) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsAddSimpleObject(&this->engine_, &this->home_, DTB_OPTION_UNCHECKED,
                                      OBJ_JOB_OF_JOBS, 0, name, &id),
                SVC_OK);
    }
    return id;
  }

  // The client's login made that of a catalog user of the name, whose context the ticket of a
  // task the client runs then carries.
  void LogInClientAs(const char* name) {
    DTB_LOGIN login{};
    login.connection = client_;
    login.user = this->AddUser(name);
    login.rootRights = store_fixture::kFullRights;
    ASSERT_EQ(PrvForgetConnectionLogin(client_), SVC_OK);
    ASSERT_EQ(PrvSetConnectionLogin(login), SVC_OK);
  }

  // A connection logged in with the task's ticket, as the data stream or the device controller
  // serving its run logs in.
  void LogInWithTicket(DTBTASK* task, SVC_HANDLE* connection) {
    _tagDTBTKT ticket{};
    ASSERT_EQ(PrvGetTaskTicket(task, &ticket), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, connection), SVC_OK);
    this->connections_.push_back(*connection);
    std::vector<uint8_t> body(DTB_TICKET_WIRE_BYTES);
    ASSERT_EQ(DtbClsPut_DTBTKT(&ticket, DTB_TICKET_WIRE_BYTES, body.data()), SVC_OK);
    ASSERT_EQ(this->Request(*connection, kCmdAuthenticate, body).status, SVC_OK);
  }

  // CONTROL_OBJECT as the engine serves it for the request.
  uint32_t Control(const _tagDTBRQU& request, const SVC_GUID& id, uint32_t code,
                   SVC_VARIANT* variants = nullptr) {
    SVC_VARIANT none[DTB_CONTROL_VARIANTS] = {};
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsControlObject(&request, &id, code, variants != nullptr ? variants : none);
    }
    return status;
  }

  uint32_t RunAsClient(const SVC_GUID& job) {
    return Control(Base::ClientRequest(client_), job, DTB_CONTROL_RUN);
  }

  // Waits until the runner has started `starts` times in all.
  DTBTASK* WaitForStart(uint32_t starts = 1) {
    std::unique_lock<std::mutex> hold(script_.mutex);
    EXPECT_TRUE(script_.changed.wait_for(hold, kBound, [&] { return script_.starts >= starts; }));
    return script_.task;
  }

  // Waits until the task has ended `ends` times: its figures are written by then.
  void WaitForEnd(uint32_t ends = 1) {
    std::unique_lock<std::mutex> hold(script_.mutex);
    EXPECT_TRUE(script_.changed.wait_for(hold, kBound, [&] { return script_.ends >= ends; }));
  }

  void Release(uint32_t status) {
    std::lock_guard<std::mutex> hold(script_.mutex);
    script_.status = status;
    script_.released = true;
    script_.changed.notify_all();
    if (script_.task != nullptr) SUP_IGNORE_STATUS(SvcSignalEvent(script_.task->wakeEvent));
  }

  uint32_t TaskHandles() { return this->HandleCount(HANDLE_TYPE_TASK); }

  static uint32_t ScriptedControl(void* block) {
    auto* call = static_cast<DTB_CONTROL_CALL*>(block);
    if (call->code == DTB_CONTROL_TASK_START) return RunScript(call);
    if (call->code == DTB_CONTROL_TASK_END) {
      const uint32_t status = g_engineControl(block);
      std::lock_guard<std::mutex> hold(g_script->mutex);
      ++g_script->ends;
      g_script->changed.notify_all();
      return status;
    }
    return g_engineControl(block);
  }

  // The runner's part: the task class takes the start first, as for every job class; then the
  // run goes on with the database lock given up, as a runner does.
  static uint32_t RunScript(DTB_CONTROL_CALL* call) {
    const uint32_t taken = PrvCallBaseClass(OBJ_JOB_OF_JOBS, dtb_slot::CONTROL_OBJECT, call);
    if (taken != SVC_OK) return taken;
    auto* task = static_cast<DTBTASK*>(call->variants[0].value.pointer);
    Script& script = *g_script;
    const PrvDatabaseUnlocked unlocked;
    uint32_t flags = 0;
    {
      const PrvTaskGuard lock(task);
      if (script.attach) {
        task->runnerData = &script;
        if (!script.streams.empty()) task->streamAt = &TaskTestOn::StreamAt;
      }
      flags = task->flags;
    }
    {
      std::lock_guard<std::mutex> hold(script.mutex);
      script.task = task;
      script.handle = task->handle;
      script.startFlags = flags;
      script.startUser = task->userId;
      script.released = false;
      ++script.starts;
      script.changed.notify_all();
    }
    while (true) {
      {
        std::lock_guard<std::mutex> hold(script.mutex);
        if (script.released) break;
        if (script.endOnStop && DtbClsCheckTaskCancelled(task) != SVC_OK) break;
      }
      SUP_IGNORE_STATUS(SvcWaitForEventTimeout(task->wakeEvent, kWaitStepMs));
    }
    {
      const PrvTaskGuard lock(task);
      task->runnerData = nullptr;
      task->streamAt = nullptr;
    }
    uint32_t status = 0;
    {
      std::lock_guard<std::mutex> hold(script.mutex);
      status = script.status;
      script.task = nullptr;
    }
    return status;
  }

  static uint32_t StreamAt(DTBTASK*, uint32_t index, DTBTSK_PREALLOCATED_STREAM* stream) {
    if (index >= g_script->streams.size()) return SVC_NOT_FOUND;
    *stream = g_script->streams[index];
    return SVC_OK;
  }

  static inline Script* g_script = nullptr;
  static inline DTB_CLASS_OPERATION g_engineControl = nullptr;

  Script script_;
  _tagDTBCLS* descriptor_ = nullptr;
  DTB_CLASS_OPERATION engineControl_ = nullptr;
  SVC_GUID job_{};
  SVC_HANDLE client_ = 0;
};

using TaskTest = TaskTestOn<store_fixture::StoreTest>;

// With the job's task running, started by the client.
class RunningTaskTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(RunAsClient(job_), SVC_OK);
    task_ = WaitForStart();
    ASSERT_NE(task_, nullptr);
  }

  DTBTASK* task_ = nullptr;
};

}  // namespace task_fixture
