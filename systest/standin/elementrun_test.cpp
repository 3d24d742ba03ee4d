// The element job runner against the device controller stand-in: an eject job of a selected
// stand-alone drive runs through the catalog's own element job class, allocates the drive for
// its task (waiting out a busy drive on the kernel clock, which the test sets), runs the eject
// and records the drive's outcome with its job-log lines; a stop ends the wait at once, and a
// job that can attach none of its drives ends with their failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "catalog_service.h"
#include "dbsxctl_int.h"
#include "dbsxelem_int.h"
#include "dbsxelmrun_int.h"
#include "dbsxldr_int.h"
#include "dbsxldrcls_int.h"
#include "dbsxobj_int.h"
#include "dbsxsel_int.h"
#include "dbsxstor_int.h"
#include "dbsxtsklog_int.h"
#include "dcs/media.h"
#include "dtb/class.h"
#include "joblog_records.h"
#include "standin_client.h"
#include "sup/message.h"
#include "thread_int.h"

namespace {

using standin_client::Logged;
using standin_client::Scripted;

constexpr SVC_HANDLE kDevice = 0x5160;
constexpr uint32_t kTapeDrive = 0x251;
constexpr uint32_t kMediaUnknown = 4054;
constexpr uint32_t kNoRights = 1001;
constexpr uint32_t kLogFailed = 0x1;
constexpr uint32_t kLogCompleted = 0x2;
constexpr auto kBound = std::chrono::seconds(20);

// The kernel clock the busy retry is timed on; it moves only when the test moves it.
std::atomic<uint64_t> g_milliseconds{1000000};
uint64_t TestClock(void*) {
  return g_milliseconds.load();
}

class ElementRunTest : public catalog_service::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    PrvSetKernelClock(TestClock, nullptr);
    ASSERT_NO_FATAL_FAILURE(standIn_.Load(ProgramDirectory()));
    network_ = DtbWellKnownIds().network;
    if (EntCheckObjectId(&network_) != SVC_OK)
      DtbWellKnownIds().network = Add(root_, CNT_NETWORK, "Network");
    const SVC_GUID host = Add(DtbWellKnownIds().network, CNT_DRV_MACHINE, "Host");
    drive_ = Add(host, kTapeDrive, "Drive 1");
    MarkRegistered(drive_);
    owner_ = Client(store_fixture::kFullRights);
  }

  void TearDown() override {
    if (job_.data[0] != 0) {
      SUP_IGNORE_STATUS(PrvStopTask_Root(&job_, SVC_STOP_REQUESTED));
      EXPECT_TRUE(WaitFor([&] { return !Running(); }));
    }
    standIn_.Unload();
    ReleaseContextsAndRelay();
    if (library_.data[0] != 0) {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      SUP_IGNORE_STATUS(PrvDeregisterLoader(&library_));
    }
    SUP_IGNORE_STATUS(StopCatalog());
    DtbWellKnownIds().network = network_;
    PrvSetKernelClock(nullptr, nullptr);
    ServiceTest::TearDown();
  }

  // A job of the class with the log options, the objects selected (the drive when none is
  // named).
  void AddJob(uint32_t logOptions, uint32_t jobClass = DTB_JOB_EJECT,
              std::vector<SVC_GUID> selected = {}) {
    if (selected.empty()) selected.push_back(drive_);
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(
          DtbClsAddSimpleObject(&engine_, &home_, DTB_OPTION_UNCHECKED, jobClass, 0, "Job", &job_),
          SVC_OK);
    }
    std::vector<uint8_t> options(DTB_LOG_OPTIONS_BYTES);
    store_fixture::Put32(options.data(), logOptions);
    ASSERT_EQ(Put(engine_, job_, DTB_PROPERTY_LOG_OPTIONS, options), SVC_OK);
    // The selection is saved with the job from its editing view, as a client does.
    const _tagDTBRQU caller = ClientRequest(owner_);
    SVC_VARIANT open[DTB_CONTROL_VARIANTS] = {};
    ASSERT_EQ(Control(caller, DTB_CONTROL_OPEN, open), SVC_OK);
    const SVC_HANDLE view = open[0].value.u64;
    _tagDTBRQU bound{};
    ASSERT_EQ(DtbClsGetRequest(owner_, view, &bound), SVC_OK);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      for (const SVC_GUID& id : selected) EXPECT_EQ(DtbClsSelectObject(&bound, &id, 0), SVC_OK);
    }
    SVC_VARIANT none[DTB_CONTROL_VARIANTS] = {};
    EXPECT_EQ(Control(bound, DTB_CONTROL_SAVE, none), SVC_OK);
    SUP_IGNORE_STATUS(DtbClsPutRequest(&bound));
    SVC_VARIANT close[DTB_CONTROL_VARIANTS] = {};
    close[0].type = SVC_VT_HANDLE;
    close[0].value.u64 = view;
    EXPECT_EQ(Control(caller, DTB_CONTROL_CLOSE, close), SVC_OK);
  }
  uint32_t Control(const _tagDTBRQU& request, uint32_t code, SVC_VARIANT* variants) {
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsControlObject(&request, &job_, code, variants);
    }
    return status;
  }
  // Runs the job as the root, as the engine's queue names an owner.
  void Run() {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    variants[0].type = SVC_VT_GUID;
    variants[0].value.guid = root_;
    ASSERT_EQ(Control(engine_, DTB_CONTROL_RUN, variants), SVC_OK);
  }

  bool Running() { return PrvFindTaskEx(nullptr, 0, &job_, nullptr) == SVC_OK; }
  // The task's state, 0 once it has ended.
  uint32_t State() {
    DTBTASK* task = nullptr;
    if (PrvFindTaskEx(nullptr, 0, &job_, &task) != SVC_OK) return 0;
    uint32_t state = 0;
    SUP_IGNORE_STATUS(DtbClsGetTaskState(task, &state));
    SUP_IGNORE_STATUS(PrvPutTaskEx(nullptr, 0, &task));
    return state;
  }
  // Moves the kernel clock on and wakes the task's waits to look at it.
  void Advance(uint32_t milliseconds) {
    g_milliseconds += milliseconds;
    DTBTASK* task = nullptr;
    if (PrvFindTaskEx(nullptr, 0, &job_, &task) != SVC_OK) return;
    SUP_IGNORE_STATUS(SvcSignalEvent(task->wakeEvent));
    SUP_IGNORE_STATUS(PrvPutTaskEx(nullptr, 0, &task));
  }
  template <typename Condition>
  static bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  uint32_t CallsOf(uint32_t id) {
    uint32_t count = 0;
    for (const Logged& call : standIn_.Calls()) count += call.id == id ? 1 : 0;
    return count;
  }
  // The figures of the job's last run: selected, completed, failed, not attempted.
  std::vector<uint32_t> Figures() {
    _tagDTBOBJECT job{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetObject(&engine_, &job_, 0, &job), SVC_OK);
    }
    return {job.otherInfo[DTB_JOB_INFO_SELECTED], job.otherInfo[DTB_JOB_INFO_COMPLETED],
            job.otherInfo[DTB_JOB_INFO_FAILED], job.otherInfo[DTB_JOB_INFO_NOT_ATTEMPTED]};
  }
  // What the job's last run ended with, as its object record, its history's latest entry and
  // the result line of its log's closing block keep it; 0xFFFFFFFF where no entry or line is.
  std::vector<uint32_t> Completions() {
    std::vector<uint32_t> codes{Read(job_).otherInfo[DTB_JOB_INFO_COMPLETION], ~0u, ~0u};
    const std::vector<uint8_t> history = HiveBytes(job_, DTB_HISTORY_HIVE);
    if (history.size() >= DTB_HISTORY_HEADER_BYTES) {
      const size_t entry = DTB_HISTORY_HEADER_BYTES +
                           size_t{DTB_HISTORY_ENTRY_BYTES} * store_fixture::Get32(history.data());
      if (entry + DTB_HISTORY_ENTRY_BYTES <= history.size())
        codes[1] = store_fixture::Get32(history.data() + entry + 16);
    }
    for (const auto& line : joblog_records::Lines(HiveBytes(job_, 1)))
      if (line.type == (uint32_t{DTB_LOG_SECTION_JOB} | DTB_LOG_STRING_ERROR))
        codes[2] = line.value;
    return codes;
  }
  // The element lines of the run's log.
  std::vector<joblog_records::Line> ElementLines() {
    std::vector<joblog_records::Line> lines;
    for (const auto& line : joblog_records::Lines(HiveBytes(job_, 1)))
      if ((line.type & 0xFF000000) == (DTB_LOG_SECTION_ELEMENTS & 0xFF000000))
        lines.push_back(line);
    return lines;
  }

  // A registered library of two live drives and four slots, initialised.
  void AddLibrary() {
    const SVC_GUID host = Add(DtbWellKnownIds().network, CNT_DRV_MACHINE, "Library host");
    library_ = Add(host, CNT_PHY_LOADER, "Library");
    DTB_LOADER_REGISTRATION registration{};
    registration.objectId = library_;
    registration.parentId = host;
    registration.classId = CNT_PHY_LOADER;
    registration.instanceId = 0x7E2;
    std::strcpy(registration.description, "Library");
    registration.words[DTB_LOADER_DRIVES_WORD] = 2;
    registration.words[DTB_LOADER_SLOTS_WORD] = 4;
    uint32_t flags = 0;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(PrvRegisterLoader(&registration, 1, &flags), SVC_OK);
      EXPECT_EQ(PrvSetLoaderInitState(&library_, DTB_LOADER_INIT_DONE, 0), SVC_OK);
      for (uint32_t i = 0; i < 2; ++i) {
        SVC_GUID slot{};
        EXPECT_EQ(DtbClsGetElementObjectId(&engine_, &library_, DTB_ELEMENT_FIRST_SLOT + i, &slot),
                  SVC_OK);
        slots_.push_back(slot);
      }
    }
    MarkRegistered(library_);
    for (uint32_t i = 0; i < 2; ++i) {
      const SVC_GUID drive =
          Add(library_, kTapeDrive, i == 0 ? "Library drive 1" : "Library drive 2");
      {
        const PrvDatabaseGuard lock;
        ASSERT_TRUE(lock.held());
        EXPECT_EQ(DtbClsUpdateObjectInfo(&engine_, &drive, (DTB_OBJECT_ADDRESS_AT - 180) / 4, i),
                  SVC_OK);
        for (uint32_t w = 0; w < 4; ++w)
          EXPECT_EQ(DtbClsUpdateObjectInfo(&engine_, &drive, (DTB_OBJECT_LOADER_AT - 180) / 4 + w,
                                           library_.data[w]),
                    SVC_OK);
      }
      MarkRegistered(drive);
    }
  }

  standin_client::StandIn standIn_;
  SVC_GUID library_{};
  std::vector<SVC_GUID> slots_;
  SVC_GUID network_{};
  SVC_GUID drive_{};
  SVC_GUID job_{};
  SVC_HANDLE owner_ = 0;
};

TEST_F(ElementRunTest, ABusyDriveIsTriedAgainEveryFiveSecondsUntilItFrees) {
  standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {DCS_STATUS_DEVICE_BUSY, {}, {}, 0, 0, 0});
  standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {DCS_STATUS_DEVICE_BUSY, {}, {}, 0, 0, 0});
  standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {SVC_OK, {kDevice}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_EJECT, {SVC_OK, {}, {}, 0, 0, 0});
  standIn_.Script(ZSD_CALL_RELEASE_DEVICE, {SVC_OK, {}, {}, 0, 0, 0});
  ASSERT_NO_FATAL_FAILURE(AddJob(kLogFailed | kLogCompleted));
  ASSERT_NO_FATAL_FAILURE(Run());
  // The task's one stream waits for the drive: state 35, and the drive's entry shows it.
  ASSERT_TRUE(WaitFor([&] { return State() == DTB_TASK_WAITING_DEVICE; }));
  EXPECT_EQ(CallsOf(ZSD_CALL_ALLOCATE_DEVICE), 1u);
  std::vector<uint8_t> status(DTB_TASK_STATUS_RECORD_BYTES);
  ASSERT_EQ(Get(engine_, job_, DTB_PROPERTY_TASK_STATUS, &status), SVC_OK);
  ASSERT_EQ(store_fixture::Get32(status.data() + DTB_TASK_ACTIONS_AT), 1u);
  const uint8_t* entry = status.data() + DTB_TASK_STATUS_RECORD_HEAD;
  EXPECT_EQ(std::memcmp(entry + 4 + 24 * 1 + 8, &drive_, sizeof drive_), 0);
  EXPECT_EQ(store_fixture::Get32(entry + 4 + 24 * 4 + 8), uint32_t{DTB_ELEMENT_WAITING});
  // Less than five seconds on: no new try.
  Advance(4999);
  EXPECT_EQ(CallsOf(ZSD_CALL_ALLOCATE_DEVICE), 1u);
  Advance(1);
  ASSERT_TRUE(WaitFor([&] { return CallsOf(ZSD_CALL_ALLOCATE_DEVICE) == 2; }));
  Advance(5000);
  ASSERT_TRUE(WaitFor([&] { return !Running(); }));
  EXPECT_EQ(CallsOf(ZSD_CALL_ALLOCATE_DEVICE), 3u);
  EXPECT_EQ(CallsOf(DCS_CONTROL_EJECT), 1u);
  EXPECT_EQ(CallsOf(ZSD_CALL_RELEASE_DEVICE), 1u);
  EXPECT_EQ(Figures(), (std::vector<uint32_t>{1, 1, 0, 0}));
  const auto lines = ElementLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "Drive 1");
  EXPECT_EQ(lines[0].value, 0u);
}

TEST_F(ElementRunTest, AStopEndsTheWaitForABusyDriveAtOnce) {
  standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {DCS_STATUS_DEVICE_BUSY, {}, {}, 0, 0, 0});
  ASSERT_NO_FATAL_FAILURE(AddJob(kLogFailed));
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_TRUE(WaitFor([&] { return State() == DTB_TASK_WAITING_DEVICE; }));
  // The clock stands still: only the stop can end the wait.
  ASSERT_EQ(PrvStopTask_Root(&job_, SVC_STOP_REQUESTED), SVC_OK);
  ASSERT_TRUE(WaitFor([&] { return !Running(); }));
  EXPECT_EQ(CallsOf(ZSD_CALL_ALLOCATE_DEVICE), 1u);
  EXPECT_EQ(CallsOf(ZSD_CALL_RELEASE_DEVICE), 0u);
  EXPECT_EQ(Figures(), (std::vector<uint32_t>{1, 0, 1, 0}));
  const auto lines = ElementLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].first, "Drive 1");
  EXPECT_EQ(lines[0].value, uint32_t{SVC_STOP_REQUESTED});
  // The task leaves the task list before its runner drops the last pin of its handle.
  EXPECT_TRUE(WaitFor([&] { return HandleCount(HANDLE_TYPE_TASK) == 0u; }))
      << HandleCount(HANDLE_TYPE_TASK);
}

TEST_F(ElementRunTest, AForeignMediumIsLoggedWithItsNameDateAndSize) {
  DCSMED media{};
  std::strcpy(media.name, "Tape 7");
  media.formatTime = 1800000000u;
  media.capacity = 5ull << 30;
  std::vector<uint8_t> record(DCS_MEDIA_RECORD_BYTES);
  ASSERT_EQ(DcsClsPut_DCSMED(&media, DCS_MEDIA_RECORD_BYTES, record.data()), SVC_OK);
  standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {SVC_OK, {kDevice}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_EJECT, {kMediaUnknown, {}, {}, 0, 0, 0});
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_MEDIA_PARAM), {SVC_OK, {}, record, 0, 0, 0});
  standIn_.Script(ZSD_CALL_RELEASE_DEVICE, {SVC_OK, {}, {}, 0, 0, 0});
  ASSERT_NO_FATAL_FAILURE(AddJob(kLogFailed));
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_TRUE(WaitFor([&] { return !Running(); }));
  EXPECT_EQ(Figures(), (std::vector<uint32_t>{1, 0, 1, 0}));
  const auto lines = ElementLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].first, "Drive 1");
  EXPECT_EQ(lines[0].value, kMediaUnknown);
  EXPECT_EQ(lines[1].first, SvcGetMessagePtr(0x1E0049));
  EXPECT_EQ(lines[1].second, "Tape 7");
  EXPECT_EQ(lines[2].first, SvcGetMessagePtr(0x28024E));
  EXPECT_EQ(lines[2].value, media.formatTime);
  EXPECT_EQ(lines[3].first, SvcGetMessagePtr(0x28020B));
  EXPECT_NE(lines[3].second.find('5'), std::string::npos) << lines[3].second;
}

TEST_F(ElementRunTest, WhenEveryDriveTheJobNeedsIsRefusedItsSlotsAreNotAttempted) {
  ASSERT_NO_FATAL_FAILURE(AddLibrary());
  // The run-as user has no rights on either drive the format takes for its slots.
  standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {kNoRights, {}, {}, 0, 0, 0});
  standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {kNoRights, {}, {}, 0, 0, 0});
  ASSERT_NO_FATAL_FAILURE(AddJob(kLogFailed, DTB_JOB_FORMAT, slots_));
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_TRUE(WaitFor([&] { return !Running(); }));
  EXPECT_EQ(CallsOf(ZSD_CALL_ALLOCATE_DEVICE), 2u);
  EXPECT_EQ(CallsOf(ZsdRequestCall(DCS_REQUEST_FORMAT)), 0u);
  EXPECT_EQ(CallsOf(DCS_CONTROL_INITIALIZE_LOADER), 0u);
  // Both slots counted, neither complete nor failed; the job did nothing and ends so.
  EXPECT_EQ(Figures(), (std::vector<uint32_t>{2, 0, 0, 2}));
  EXPECT_EQ(Completions(), (std::vector<uint32_t>{kNoRights, kNoRights, kNoRights}));
  // Each refused drive has its error line; no slot has one.
  const auto lines = ElementLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.value, kNoRights);
    EXPECT_EQ(line.first.rfind("Library drive", 0), 0u) << line.first;
  }
}

// A job none of whose drives can be attached ends with their failure, also when one of them
// is a stand-alone drive the job counts as one of its selections: its failure alone never
// completes the job's other selections, and no drive is left to do them.
struct RefusedCase {
  const char* name;
  uint32_t jobClass;
  bool slots;       // the library's two slots are selected beside the stand-alone drive
  uint32_t drives;  // allocations asked for
  std::vector<uint32_t> figures;
};

class RefusedDrivesTest : public ElementRunTest,
                          public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedDrivesTest, TheRunEndsWithTheDrivesFailure) {
  const RefusedCase& c = GetParam();
  std::vector<SVC_GUID> selected{drive_};
  if (c.slots) {
    ASSERT_NO_FATAL_FAILURE(AddLibrary());
    selected.insert(selected.end(), slots_.begin(), slots_.end());
  }
  for (uint32_t i = 0; i < c.drives; ++i)
    standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {kNoRights, {}, {}, 0, 0, 0});
  ASSERT_NO_FATAL_FAILURE(AddJob(kLogFailed, c.jobClass, selected));
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_TRUE(WaitFor([&] { return !Running(); }));
  EXPECT_EQ(CallsOf(ZSD_CALL_ALLOCATE_DEVICE), c.drives);
  EXPECT_EQ(CallsOf(ZSD_CALL_RELEASE_DEVICE), 0u);
  EXPECT_EQ(Figures(), c.figures);
  EXPECT_EQ(Completions(), (std::vector<uint32_t>{kNoRights, kNoRights, kNoRights}));
  for (const auto& line : ElementLines()) EXPECT_EQ(line.value, kNoRights) << line.first;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, RefusedDrivesTest,
    ::testing::Values(
        // The stand-alone drive and the slots counted; the drive failed, the slots left.
        RefusedCase{"FormatOfADriveAndSlots", DTB_JOB_FORMAT, true, 3, {3, 0, 1, 2}},
        RefusedCase{"EjectOfADrive", DTB_JOB_EJECT, false, 1, {1, 0, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A job whose every element that ended failed did nothing it was selected for: it ends with
// the failure, where one element done is enough for the job to have run.
struct OutcomeCase {
  const char* name;
  std::vector<uint32_t> ejects;  // the drives' answers, one drive each
  std::vector<uint32_t> figures;
  uint32_t completion;
};

class OutcomeTest : public ElementRunTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, TheJobEndsWithAFailureOnlyWhenNoElementCompleted) {
  const OutcomeCase& c = GetParam();
  std::vector<SVC_GUID> selected{drive_};
  if (c.ejects.size() > 1) {
    const SVC_GUID host = Add(DtbWellKnownIds().network, CNT_DRV_MACHINE, "Second host");
    const SVC_GUID second = Add(host, kTapeDrive, "Drive 2");
    MarkRegistered(second);
    selected.push_back(second);
  }
  for (size_t i = 0; i < c.ejects.size(); ++i) {
    standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {SVC_OK, {kDevice + i}, {}, 0, 0, 0});
    standIn_.Script(DCS_CONTROL_EJECT, {c.ejects[i], {}, {}, 0, 0, 0});
    standIn_.Script(ZSD_CALL_RELEASE_DEVICE, {SVC_OK, {}, {}, 0, 0, 0});
  }
  ASSERT_NO_FATAL_FAILURE(AddJob(kLogFailed, DTB_JOB_EJECT, selected));
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_TRUE(WaitFor([&] { return !Running(); }));
  EXPECT_EQ(CallsOf(DCS_CONTROL_EJECT), c.ejects.size());
  EXPECT_EQ(Figures(), c.figures);
  const std::vector<uint32_t> completions = Completions();
  EXPECT_EQ(completions[0], c.completion);
  EXPECT_EQ(completions[1], c.completion);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"EveryElementFailed", {kMediaUnknown}, {1, 0, 1, 0}, kMediaUnknown},
        OutcomeCase{"OneOfTwoFailed", {SVC_OK, kMediaUnknown}, {2, 1, 1, 0}, SVC_OK},
        OutcomeCase{"EveryElementCompleted", {SVC_OK}, {1, 1, 0, 0}, SVC_OK}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
