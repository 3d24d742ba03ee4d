// The element operations of the device and arm jobs, run by catalog tasks against the device
// controller stand-in: the operation reaches the device controller on the element's device
// with the element's argument, the scripted answer comes back, and the element is complete or
// failed with it. Task signals the stand-in sends with the task's ticket reach the task
// through TASK_SIGNAL; one sent with any other ticket is refused.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "dbsxctl_int.h"
#include "standin_fixture.h"
#include "trace_int.h"

namespace {

using standin_client::Logged;
using standin_client::Scripted;
using standin_fixture::JobRun;
using standin_fixture::StandInTest;

constexpr SVC_HANDLE kDevice = 0x5150;
constexpr uint32_t kNoRights = 1001;
constexpr uint32_t kRefused = 4011;
constexpr uint32_t kSignalAlive = 28;
constexpr uint32_t kSignalUnknown = 31;

// The task trace lines that name the drive.
struct DriveLines {
  std::mutex mutex;
  std::vector<std::string> lines;

  static void Sink(uint32_t traceClass, const char* line, void* context) {
    auto* self = static_cast<DriveLines*>(context);
    const std::string text(line);
    if (traceClass != DTB_TASK_TRACE || text.find("operation on Drive 1") == std::string::npos)
      return;
    std::lock_guard<std::mutex> hold(self->mutex);
    self->lines.push_back(text.substr(text.find("Tsk: ")));
  }
};

struct OperationCase {
  const char* name;
  uint32_t jobClass;
  uint32_t cleaningArgument;
  uint32_t call;    // the device controller call the operation makes; 0 for none
  uint32_t answer;  // scripted for that call
  uint32_t status;  // of the operation
  uint32_t completed;
  uint32_t failed;
};

class ElementOperationTest : public StandInTest,
                             public ::testing::WithParamInterface<OperationCase> {};

TEST_P(ElementOperationTest, TheDeviceControllersAnswerIsTheElementsOutcome) {
  const OperationCase& c = GetParam();
  plan_.cleaningArgument = c.cleaningArgument;
  ScriptDevice(kDevice);
  if (c.call != 0) standIn_.Script(c.call, {c.answer, {}, {}, 0, 0, 0});
  DriveLines traced;
  PrvSetTraceSink(DriveLines::Sink, &traced);
  const JobRun run = RunJob(AddJob(c.jobClass, c.name));
  PrvSetTraceSink(nullptr, nullptr);
  ASSERT_EQ(run.allocated, SVC_OK);
  EXPECT_EQ(traced.lines, (std::vector<std::string>{"Tsk: Starting operation on Drive 1",
                                                    "Tsk: Ending operation on Drive 1 (" +
                                                        std::to_string(c.status) + ")"}));
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.figures.completedCount, c.completed);
  EXPECT_EQ(run.figures.failedCount, c.failed);
  const bool done = c.completed + c.failed != 0;
  EXPECT_EQ(run.element.flags & DTB_ELEMENT_DONE, done ? DTB_ELEMENT_DONE : 0u);
  EXPECT_EQ(run.element.result, c.failed != 0 ? c.status : 0u);
  // The allocation named the job's drive for the task; the operation the allocated device.
  const std::vector<Logged> allocations = standIn_.CallsOf(ZSD_CALL_ALLOCATE_DEVICE);
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].task, run.handle);
  ASSERT_EQ(allocations[0].words.size(), 3u);
  EXPECT_EQ(ZsdGuid(allocations[0].words[0], allocations[0].words[1]).data[1],
            standin_fixture::kDrive.data[1]);
  for (uint32_t code :
       {uint32_t{DCS_CONTROL_EJECT}, uint32_t{DCS_CONTROL_CLEAN}, uint32_t{DCS_CONTROL_MOVE}}) {
    const std::vector<Logged> made = standIn_.CallsOf(code);
    if (code != c.call) {
      EXPECT_TRUE(made.empty()) << code;
      continue;
    }
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].handle, kDevice);
    if (code == DCS_CONTROL_CLEAN) {
      ASSERT_EQ(made[0].words.size(), 1u);
      EXPECT_EQ(made[0].words[0], c.cleaningArgument);
    }
  }
  Release(run.handle);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ElementOperationTest,
    ::testing::Values(
        OperationCase{"Eject", DTB_JOB_EJECT, 0, DCS_CONTROL_EJECT, SVC_OK, SVC_OK, 1, 0},
        OperationCase{"EjectRefused", DTB_JOB_EJECT, 0, DCS_CONTROL_EJECT, kRefused, kRefused, 0,
                      1},
        OperationCase{"CleanAnyCartridge", DTB_JOB_CLEAN, DCS_CLEAN_ANY_CARTRIDGE,
                      DCS_CONTROL_CLEAN, SVC_OK, SVC_OK, 1, 0},
        OperationCase{"CleanWithSlot", DTB_JOB_CLEAN, 117, DCS_CONTROL_CLEAN, SVC_OK, SVC_OK, 1, 0},
        OperationCase{"CleanRefused", DTB_JOB_CLEAN, 117, DCS_CONTROL_CLEAN, kRefused, kRefused, 0,
                      1},
        // The arm jobs go through the loader walk: with no element of the loader listed, it
        // reads the move table and moves nothing.
        OperationCase{"MoveByArm", DTB_JOB_MOVE, 0, 0, 0, SVC_OK, 0, 0}),
    [](const ::testing::TestParamInfo<OperationCase>& info) { return info.param.name; });

TEST_F(StandInTest, AnElementCountsItsFirstOutcomeOnly) {
  ScriptDevice(kDevice);
  standIn_.Script(DCS_CONTROL_EJECT, {SVC_OK, {}, {}, 0, 0, 0});
  JobRun run = RunJob(AddJob(DTB_JOB_EJECT, "Eject twice"));
  ASSERT_EQ(run.status, SVC_OK);
  DTBELJ_CTX context{};
  context.task = run.task;
  // Completed already: neither a second completion nor a failure counts.
  EXPECT_EQ(PrvSignalElementComplete(&context, &run.element), SVC_OK);
  EXPECT_EQ(PrvSignalElementFailed(&context, &run.element, kRefused), SVC_OK);
  EXPECT_EQ(run.element.result, 0u);
  {
    const PrvTaskGuard lock(run.task);
    EXPECT_EQ(run.task->figures.completedCount, 1u);
    EXPECT_EQ(run.task->figures.failedCount, 0u);
  }
  // An element that is not one of the selections is only marked out of use.
  DTBELJ_ELEMENT extra{};
  extra.notCounted = 1;
  EXPECT_EQ(PrvSignalElementFailed(&context, &extra, kRefused), SVC_OK);
  EXPECT_EQ(extra.flags, uint32_t{DTB_ELEMENT_OUT_OF_USE});
  {
    const PrvTaskGuard lock(run.task);
    EXPECT_EQ(run.task->figures.failedCount, 0u);
  }
  Release(run.handle);
}

// ---- Task signals ----

TEST_F(StandInTest, ASignalWithTheTasksTicketReachesTheTask) {
  ScriptDevice(kDevice);
  standIn_.Script(DCS_CONTROL_EJECT, {SVC_OK, {}, {}, 0, 0, 0});
  const SVC_GUID job = AddJob(DTB_JOB_EJECT, "Signalled");
  const JobRun run = RunJob(job);
  ASSERT_EQ(run.allocated, SVC_OK);
  const standin_client::Signalled alive = standIn_.Signal(kSignalAlive, run.handle, run.handle);
  EXPECT_EQ(alive.status, SVC_OK);
  EXPECT_EQ(alive.answer, FlagsOf(run.task));
  EXPECT_NE(alive.answer & DTB_TASK_FLAG_SELECTED_KNOWN, 0u);
  // A kind the task does not handle comes back with the catalog's own answer.
  EXPECT_EQ(standIn_.Signal(kSignalUnknown, run.handle, run.handle).status, SVC_NOT_HANDLED);
  // A paused task's signal is handled, and its answer shows the pause.
  ASSERT_EQ(Control(job, DTB_CONTROL_PAUSE), SVC_OK);
  const standin_client::Signalled paused = standIn_.Signal(kSignalAlive, run.handle, run.handle);
  EXPECT_EQ(paused.status, SVC_OK);
  EXPECT_NE(paused.answer & DTB_TASK_FLAG_PAUSE, 0u);
  ASSERT_EQ(Control(job, DTB_CONTROL_CONTINUE), SVC_OK);
  Release(run.handle);
  // The ticket died with the task: the stand-in cannot log in with it any more.
  EXPECT_NE(standIn_.Signal(kSignalAlive, run.handle, run.handle).status, SVC_OK);
}

TEST_F(StandInTest, AScriptedSignalIsSentWhileTheCallIsAnswered) {
  ScriptDevice(kDevice);
  standIn_.Script(DCS_CONTROL_EJECT, {SVC_OK, {}, {}, kSignalAlive, 0, 0});
  const JobRun run = RunJob(AddJob(DTB_JOB_EJECT, "Signalled on eject"));
  ASSERT_EQ(run.status, SVC_OK);
  const std::vector<standin_client::Signalled> sent = standIn_.Signals();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, kSignalAlive);
  EXPECT_EQ(sent[0].task, run.handle);
  EXPECT_EQ(sent[0].status, SVC_OK);
  EXPECT_NE(sent[0].answer & DTB_TASK_FLAG_SELECTED_KNOWN, 0u);
  Release(run.handle);
}

TEST_F(StandInTest, ASignalWithoutTheTasksTicketIsRefused) {
  ScriptDevice(kDevice);
  ScriptDevice(kDevice + 1);
  standIn_.Script(DCS_CONTROL_EJECT, {SVC_OK, {}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_EJECT, {SVC_OK, {}, {}, 0, 0, 0});
  const JobRun first = RunJob(AddJob(DTB_JOB_EJECT, "First"));
  const JobRun second = RunJob(AddJob(DTB_JOB_EJECT, "Second"));
  ASSERT_EQ(first.allocated, SVC_OK);
  ASSERT_EQ(second.allocated, SVC_OK);
  // Logged in with the first task's ticket, naming the second task.
  const standin_client::Signalled crossed =
      standIn_.Signal(kSignalAlive, second.handle, first.handle);
  EXPECT_EQ(crossed.status, kNoRights);
  EXPECT_EQ(crossed.answer, 0u);
  // A ticket the catalog never issued logs nothing in, so no signal is sent with it.
  const _tagDTBTKT forged{0x5A51, 7, 0x1234, 0x5678};
  constexpr SVC_HANDLE kForgedTask = 0xF0F0;
  const SVC_GUID job{{1, 2, 3, 4}};
  EXPECT_EQ(EntOdsAllocateTask(1, &job, kForgedTask, 0, 0, 0, &forged, nullptr), SVC_NOT_HANDLED);
  const standin_client::Signalled forgedSignal =
      standIn_.Signal(kSignalAlive, first.handle, kForgedTask);
  EXPECT_NE(forgedSignal.status, SVC_OK);
  EXPECT_EQ(forgedSignal.answer, 0u);
  // Each task still answers its own ticket.
  EXPECT_EQ(standIn_.Signal(kSignalAlive, first.handle, first.handle).status, SVC_OK);
  EXPECT_EQ(standIn_.Signal(kSignalAlive, second.handle, second.handle).status, SVC_OK);
  Release(first.handle);
  Release(second.handle);
}

// ---- Drive signals ----

// What the drive element's class was sent.
struct DriveControl {
  uint32_t code = 0;
  uint32_t type = 0;
  uint64_t argument = 0;
  uint32_t calls = 0;
};
DriveControl* g_drive = nullptr;
DTB_CLASS_OPERATION g_driveEngine = nullptr;

uint32_t RecordDriveControl(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  if (call->code < DCS_DRIVE_BEGIN_READ || call->code > DCS_DRIVE_RELEASED)
    return g_driveEngine(block);
  g_drive->code = call->code;
  g_drive->type = call->variants[0].type;
  g_drive->argument = call->variants[0].value.u64;
  ++g_drive->calls;
  return SVC_OK;
}

TEST_F(StandInTest, ADriveSignalReachesTheDrivesObjectOnlyWithAnIssuedTicket) {
  constexpr uint32_t kDriveClass = 0x251;
  _tagDTBCLS* drive = EntGetClassEx(kDriveClass);
  ASSERT_NE(drive, nullptr);
  DriveControl seen;
  g_drive = &seen;
  g_driveEngine = drive->ControlObject;
  drive->ControlObject = RecordDriveControl;
  // The slot goes back however the test ends, after the task is gone.
  struct Restore {
    _tagDTBCLS* drive;
    ~Restore() {
      drive->ControlObject = g_driveEngine;
      g_drive = nullptr;
    }
  } restore{drive};
  // A drive stands on a host, whose name its devices link carries.
  const SVC_GUID element = Add(Add(home_, 0x403, "alpha"), kDriveClass, "Drive 1");
  ScriptDevice(kDevice);
  standIn_.Script(DCS_CONTROL_EJECT, {SVC_OK, {}, {}, 0, 0, 0});
  const JobRun run = RunJob(AddJob(DTB_JOB_EJECT, "Holds a ticket"));
  ASSERT_EQ(run.allocated, SVC_OK);
  constexpr uint64_t kBytes = 0x1122334455667788ull;
  EXPECT_EQ(standIn_.Control(DCS_DRIVE_BEGIN_WRITE, element, kBytes, run.handle), SVC_OK);
  EXPECT_EQ(seen.calls, 1u);
  EXPECT_EQ(seen.code, uint32_t{DCS_DRIVE_BEGIN_WRITE});
  EXPECT_EQ(seen.type, uint32_t{SVC_VT_UINT64});
  EXPECT_EQ(seen.argument, kBytes);
  // A ticket the catalog never issued sends nothing.
  const _tagDTBTKT forged{0x5A51, 7, 0x1234, 0x5678};
  constexpr SVC_HANDLE kForgedTask = 0xF0F1;
  const SVC_GUID job{{1, 2, 3, 4}};
  EXPECT_EQ(EntOdsAllocateTask(1, &job, kForgedTask, 0, 0, 0, &forged, nullptr), SVC_NOT_HANDLED);
  EXPECT_NE(standIn_.Control(DCS_DRIVE_END_WRITE, element, kBytes, kForgedTask), SVC_OK);
  EXPECT_EQ(seen.calls, 1u);
  Release(run.handle);
}

}  // namespace
