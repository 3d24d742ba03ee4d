// The client context on the stand-in's shadow-copy service: the snapshot mode a task's job gives,
// the volumes a backup registers, the waits on the service's operations, cancellation by the
// context, the system's events, the data stream and the manager's state, the registry of object
// contexts, and the teardown that frees them.
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kvamobjects.h"
#include "thread_int.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "w32sim/vss.h"
#include "w32sim/world.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

uint32_t StatusOf(auto&& body) {
  try {
    body();
    return SVC_OK;
  } catch (KB::KError const& error) {
    return error.GetOriginalCcode();
  }
}

// An object of the tree as far as the client context sees it: a name.
struct TestObject : vam_test::NamedObject {
  explicit TestObject(char const* name) : NamedObject(KB::KString(name)) {}
};

// An object context that counts its destruction.
struct CountedCtx : vam::KSysObjCtx {
  CountedCtx(vam::KClientCtx* client, vam::KSysObjImp* object, std::atomic<int>* gone)
      : KSysObjCtx(client, object), gone(gone) {}
  ~CountedCtx() override { gone->fetch_add(1); }
  std::atomic<int>* gone;
};

KB::KError ErrorOf(uint32_t code) {
  return KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), code,
                    KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, "Test", nullptr);
}

class ClientCtxTest : public VamTest {
 protected:
  std::string WorldVersion() const override { return Version(6, 1); }
};

// ---- The task's snapshot mode ----

TEST_F(ClientCtxTest, TheJobsModeGivesTheSnapshotModeAndTwoModeBitsAreRefused) {
  struct Row {
    uint32_t jobClass;
    uint32_t modeWord;
    uint32_t status;
    uint32_t mode;
  };
  const Row rows[] = {
      {vam::kJobClassBackup, 0, SVC_OK, vam::kSnapFull},
      {vam::kJobClassBackup, 0x400, SVC_OK, vam::kSnapIncremental},
      {vam::kJobClassBackup, 0x800 | 0x8000 | 0x2000 | 0x94, SVC_OK, vam::kSnapDifferential},
      {vam::kJobClassBackup, 0x1000, SVC_OK, vam::kSnapCopy},
      {vam::kJobClassBackup, 0xC00, vam::kStatusJobModeUnknown, 0},
      {vam::kJobClassBackup, 0x1C00, vam::kStatusJobModeUnknown, 0},
      // Restore and verify jobs take copies, whatever their mode.
      {vam::kJobClassRestoreJob, 0x400, SVC_OK, vam::kSnapCopy},
      {vam::kJobClassVerifyJob, 0xC00, SVC_OK, vam::kSnapCopy},
  };
  for (const Row& row : rows) {
    _tagODSTSK* const task = NewTask(row.jobClass, row.modeWord);
    ASSERT_NE(task, nullptr);
    std::unique_ptr<vam::KClientCtx> context;
    EXPECT_EQ(StatusOf([&] { context = std::make_unique<vam::KClientCtx>(nullptr, task->handle); }),
              row.status)
        << std::hex << row.jobClass << " " << row.modeWord;
    if (context != nullptr) {
      EXPECT_EQ(context->GetSnapMode(), row.mode) << std::hex << row.modeWord;
      EXPECT_EQ(context->DetermineSnapMode(), row.mode);
      EXPECT_EQ(context->GetKind(), vam::kContextListing);
    }
  }
  // Without a task (the object sizing pass) the mode is a copy.
  vam::KClientCtx taskless(nullptr, 0);
  EXPECT_EQ(taskless.GetSnapMode(), vam::kSnapCopy);
}

// ---- Volumes ----

class ClientCtxVolumeTest : public ClientCtxTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}};
  }
};

TEST_F(ClientCtxVolumeTest, ASnappableVolumeIsAddedOnceAndOneThatCannotBeIsRefused) {
  vam::KClientCtx context(nullptr, 0);
  const KB::KVolume c(KB::KString("C:\\"));
  EXPECT_TRUE(context.IsVolumeSupported(c));
  context.AddSelectedVolume(c);
  context.AddSelectedVolume(KB::KVolume(KB::KString("C:\\Windows")));
  ASSERT_EQ(context.GetSelectedVolumes().size(), 1u);
  EXPECT_TRUE(context.GetSelectedVolumes()[0] == c);

  // The service refuses to say: the failure is the service's result, nothing added.
  W32SimFailCalls("IVssBackupComponents::IsVolumeSupported", 1, 0x80042302);
  const KB::KVolume other(KB::KString("C:\\"));
  vam::KClientCtx second(nullptr, 0);
  EXPECT_EQ(StatusOf([&] { second.AddSelectedVolume(other); }), 0x80042302u);
  EXPECT_TRUE(second.GetSelectedVolumes().empty());
}

TEST_F(ClientCtxVolumeTest, AnObjectsVolumesJoinItsOwnListAndTheContextsOnce) {
  vam::KClientCtx context(nullptr, 0);
  TestObject object("Writer Object");
  auto made = std::make_unique<vam::KSysObjCtx>(&context, &object);
  vam::KSysObjCtx* const objectCtx = made.get();
  context.StoreObjectCtx(std::move(made));
  const KB::KVolume c(KB::KString("C:\\"));
  objectCtx->AddSelectedVolume(c);
  objectCtx->AddSelectedVolume(c);
  EXPECT_EQ(objectCtx->GetVolumes().size(), 1u);
  EXPECT_EQ(context.GetSelectedVolumes().size(), 1u);
}

// ---- Waits on the service's operations ----

class ClientCtxWaitTest : public ClientCtxTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}};
  }
  void SetUp() override {
    ClientCtxTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(CreateVssBackupComponents(&components_), S_OK);
    ASSERT_EQ(components_->InitializeForBackup(nullptr), S_OK);
  }
  void TearDown() override {
    W32SimFailCalls("IVssAsync.operation", 0, 0);
    W32SimFailCalls("IVssAsync::QueryStatus", 0, 0);
    if (components_ != nullptr) components_->Release();
    ClientCtxTest::TearDown();
  }
  IVssAsync* Gather() {
    IVssAsync* async = nullptr;
    EXPECT_EQ(components_->GatherWriterMetadata(&async), S_OK);
    return async;
  }
  // A snapshot set of C:, whose operation ends cancelled when it is cancelled.
  IVssAsync* SnapC() {
    VSS_ID set{}, snapshot{};
    std::u16string volume = u"\\\\?\\Volume{c0000000-0000-0000-0000-00000000000c}\\";
    IVssAsync* async = nullptr;
    EXPECT_EQ(components_->StartSnapshotSet(&set), S_OK);
    EXPECT_EQ(
        components_->AddToSnapshotSet(reinterpret_cast<WCHAR*>(volume.data()), GUID{}, &snapshot),
        S_OK);
    EXPECT_EQ(components_->DoSnapshotSet(&async), S_OK);
    return async;
  }
  IVssBackupComponents* components_ = nullptr;
};

TEST_F(ClientCtxWaitTest, AnOperationsOwnFailureAndAFailedStatusQueryEndTheWait) {
  struct Row {
    const char* point;  // fails once; null: none
    uint32_t status;
  };
  const Row rows[] = {
      {nullptr, SVC_OK},
      {"IVssAsync.operation", 0x80042302},
      {"IVssAsync::Wait", 0x80042301},
      {"IVssAsync::QueryStatus", 0x8004230C},
  };
  vam::KClientCtx context(nullptr, 0);
  for (const Row& row : rows) {
    if (row.point != nullptr) W32SimFailCalls(row.point, 1, row.status);
    IVssAsync* async = Gather();
    ASSERT_NE(async, nullptr);
    EXPECT_EQ(
        StatusOf([&] { context.WaitAndCheckForAsyncOperation(async, "GatherWriterMetadata"); }),
        row.status)
        << (row.point != nullptr ? row.point : "none");
    ASSERT_EQ(async->Wait(0xFFFFFFFF), S_OK);
    async->Release();
    if (row.point != nullptr) W32SimFailCalls(row.point, 0, 0);
  }
}

// A cancelled context asks the operation to stop and ends the wait with 66, whether or not the
// operation got as far as its end; the operation ends on its own thread all the same.
TEST_F(ClientCtxWaitTest, ACancelledContextEndsTheWaitWith66) {
  vam::KClientCtx context(nullptr, 0);
  context.SetCancelled();
  IVssAsync* async = SnapC();
  ASSERT_NE(async, nullptr);
  EXPECT_EQ(StatusOf([&] { context.WaitAndCheckForAsyncOperation(async, "DoSnapshotSet"); }),
            vam::kStatusCancelled);
  EXPECT_EQ(async->Wait(0xFFFFFFFF), S_OK);
  async->Release();
}

// ---- Cancellation ----

TEST_F(ClientCtxTest, EachWayOfStoppingMakesTheNextCheckEndWith66) {
  const struct {
    const char* what;
    std::function<void(vam::KClientCtx&)> stop;
  } rows[] = {
      {"set", [](vam::KClientCtx& context) { context.SetCancelled(); }},
      {"shutdown event",
       [](vam::KClientCtx&) {
         SVC_VARIANT arguments[2]{};
         EXPECT_EQ(SvcRaiseEvent(vam::kEventShutdown, arguments), SVC_NOT_HANDLED);
       }},
      {"driver manager stopping",
       [](vam::KClientCtx&) {
         SVC_VARIANT arguments[2]{};
         EXPECT_EQ(SvcRaiseEvent(vam::kEventDriverManagerStopping, arguments), SVC_NOT_HANDLED);
       }},
  };
  for (const auto& row : rows) {
    vam::KClientCtx context(nullptr, 0);
    EXPECT_EQ(StatusOf([&] { context.CheckCancel(); }), SVC_OK) << row.what;
    row.stop(context);
    EXPECT_TRUE(context.IsCancelled()) << row.what;
    EXPECT_EQ(StatusOf([&] { context.CheckCancel(); }), vam::kStatusCancelled) << row.what;
    // An initialisation starts the context afresh.
    context.InitializeForAutoVerify();
    EXPECT_FALSE(context.IsCancelled()) << row.what;
    EXPECT_TRUE(context.IsAutoVerify());
  }
  // Another event of the group stops nothing.
  vam::KClientCtx context(nullptr, 0);
  SVC_VARIANT arguments[2]{};
  EXPECT_EQ(SvcRaiseEvent(0x10014, arguments), SVC_NOT_HANDLED);
  EXPECT_FALSE(context.IsCancelled());
}

// The listing context of a manager that has not started yet works: the manager's
// initialisation lists the writers before its start.
TEST_F(ClientCtxTest, ATasksContextOfAManagerThatIsNotRunningIsCancelled) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  _tagODSTSK* const task = NewTask();
  ASSERT_NE(task, nullptr);
  vam::KClientCtx running(Manager(), task->handle);
  EXPECT_FALSE(running.IsCancelled());
  vam::KManager idle;
  vam::KClientCtx stopped(&idle, task->handle);
  EXPECT_TRUE(stopped.IsCancelled());
  EXPECT_EQ(StatusOf([&] { stopped.CheckCancel(); }), vam::kStatusCancelled);
  vam::KClientCtx listing(&idle, 0);
  EXPECT_FALSE(listing.IsCancelled());
  EXPECT_NO_THROW(listing.InitializeForListing());
  ASSERT_EQ(SvcUpdateLoadState(idle, 2), SVC_OK);
  EXPECT_TRUE(listing.IsCancelled());
  ASSERT_EQ(SvcUpdateLoadState(idle, 0), SVC_OK);
}

TEST_F(ClientCtxTest, TheCancelTimerFollowsTheDataStreamsTask) {
  _tagODSTSK* const task = NewTask();
  ASSERT_NE(task, nullptr);
  vam::KClientCtx context(nullptr, task->handle);
  vam::KJobCancelTimer timer("KJobCancelTimer");
  timer.SetClientCtx(&context);
  timer.Run();
  EXPECT_FALSE(context.IsCancelled());
  LclTaskCancel(task);
  timer.Run();
  EXPECT_TRUE(context.IsCancelled());
  // A task the data stream no longer knows is cancelled too.
  _tagODSTSK* const gone = NewTask();
  ASSERT_NE(gone, nullptr);
  vam::KClientCtx orphan(nullptr, gone->handle);
  vam::KJobCancelTimer orphanTimer("KJobCancelTimer");
  orphanTimer.SetClientCtx(&orphan);
  ReleaseTask(gone);
  orphanTimer.Run();
  EXPECT_TRUE(orphan.IsCancelled());
}

// ---- Object contexts ----

TEST_F(ClientCtxTest, ObjectContextsAreKeptOncePerObjectAndReportTheirState) {
  vam::KClientCtx context(nullptr, 0);
  TestObject first("First");
  TestObject second("Second");
  std::atomic<int> gone{0};
  auto made = std::make_unique<CountedCtx>(&context, &first, &gone);
  vam::KSysObjCtx* const kept = made.get();
  context.StoreObjectCtx(std::move(made));
  // A second context of the same object is refused and destroyed; the first stays.
  EXPECT_EQ(StatusOf([&] {
              context.StoreObjectCtx(std::make_unique<CountedCtx>(&context, &first, &gone));
            }),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(gone.load(), 1);
  EXPECT_EQ(context.GetSysObjectCtx(&first), kept);
  EXPECT_EQ(StatusOf([&] { context.GetSysObjectCtx(&second); }), SVC_NOT_FOUND);

  // An object without a context counts as reported.
  EXPECT_TRUE(context.IsObjectReported(&second));
  EXPECT_FALSE(context.IsObjectReported(&first));
  kept->ReportComplete();
  EXPECT_TRUE(context.IsObjectReported(&first));
  EXPECT_FALSE(kept->IsErrorSet());
  kept->ReportPendingError(ErrorOf(5080));
  kept->ReportPendingError(ErrorOf(5081));
  ASSERT_TRUE(kept->IsErrorSet());
  EXPECT_EQ(kept->GetPendingError().GetOriginalCcode(), 5081u);

  // Removed, the caller owns it; deleting what is not there does nothing.
  std::unique_ptr<vam::KSysObjCtx> taken = context.RemoveObjectCtx(&first);
  EXPECT_EQ(taken.get(), kept);
  EXPECT_EQ(StatusOf([&] { context.GetSysObjectCtx(&first); }), SVC_NOT_FOUND);
  EXPECT_EQ(context.RemoveObjectCtx(&first), nullptr);
  EXPECT_NO_THROW(context.DeleteObjectCtx(&first));
  context.StoreObjectCtx(std::move(taken));
  context.DeleteObjectCtx(&first);
  EXPECT_EQ(gone.load(), 2);
  EXPECT_EQ(StatusOf([&] { context.GetSysObjectCtx(&first); }), SVC_NOT_FOUND);
}

TEST_F(ClientCtxTest, OnlyErrorsOtherThanTheTwoQuietOnesCountAsFailures) {
  struct Row {
    std::vector<uint32_t> errors;  // 0: the object reports complete
    bool failed;
  };
  const Row rows[] = {
      {{}, false},           {{0}, false},       {{5116}, false},
      {{3138, 5116}, false}, {{5116, 66}, true}, {{0, 5090}, true},
  };
  for (const Row& row : rows) {
    vam::KClientCtx context(nullptr, 0);
    std::vector<std::unique_ptr<TestObject>> objects;
    for (uint32_t code : row.errors) {
      objects.push_back(std::make_unique<TestObject>("Object"));
      auto made = std::make_unique<vam::KSysObjCtx>(&context, objects.back().get());
      if (code == 0) {
        made->ReportComplete();
      } else {
        made->ReportPendingError(ErrorOf(code));
      }
      context.StoreObjectCtx(std::move(made));
    }
    EXPECT_EQ(context.ScanObjectContexts(), row.failed) << row.errors.size();
  }
}

TEST_F(ClientCtxTest, TheTaskMadeObjectsAreFoundByNameAndTheTeardownFreesTheObjectContexts) {
  auto context = std::make_unique<vam::KClientCtx>(nullptr, 0);
  auto made = std::make_unique<TestObject>("Mailbox Store");
  TestObject* const object = made.get();
  context->AddObjectHandle(std::move(made));
  EXPECT_EQ(context->FindObjectHandle(KB::KString("Mailbox Store")), object);
  EXPECT_EQ(context->FindObjectHandle(KB::KString("mailbox store")), nullptr);
  std::atomic<int> gone{0};
  context->StoreObjectCtx(std::make_unique<CountedCtx>(context.get(), object, &gone));
  context->DeregisterSnapshotProvider();
  EXPECT_EQ(gone.load(), 1);
  EXPECT_TRUE(context->IsCancelled());
  EXPECT_EQ(StatusOf([&] { context->GetSysObjectCtx(object); }), SVC_NOT_FOUND);
  // No set was started: nothing to delete, and a second teardown finds nothing left.
  EXPECT_NO_THROW(context->DeregisterSnapshotProvider());
  context.reset();
  EXPECT_EQ(gone.load(), 1);
}

}  // namespace

// ---- The snapshot set ----

// The kernel's clock, moved on by every sleep, and what a sleep may do besides.
struct SnapClock {
  static std::atomic<uint64_t>& Now() {
    static std::atomic<uint64_t> now{0};
    return now;
  }
  static std::atomic<uint32_t>& Sleeps() {
    static std::atomic<uint32_t> sleeps{0};
    return sleeps;
  }
  // Cancels this context at the sleep of that number, once.
  static std::atomic<vam::KClientCtx*>& CancelAt() {
    static std::atomic<vam::KClientCtx*> context{nullptr};
    return context;
  }
  static std::atomic<uint32_t>& CancelSleep() {
    static std::atomic<uint32_t> sleep{0};
    return sleep;
  }
  static uint64_t Read(void*) { return Now().load(); }
  static void Sleep(uint32_t milliseconds, void*) {
    Now().fetch_add(milliseconds);
    const uint32_t sleep = Sleeps().fetch_add(1) + 1;
    vam::KClientCtx* const context = CancelAt().load();
    if (context != nullptr && sleep == CancelSleep().load()) context->SetCancelled();
  }
};

const char kCVolume[] = "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";

class ClientCtxSnapTest : public ClientCtxTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", kCVolume}};
  }
  void SetUp() override {
    ClientCtxTest::SetUp();
    if (HasFatalFailure()) return;
    SnapClock::Now() = 5000 * 1000;
    SnapClock::Sleeps() = 0;
    SnapClock::CancelAt() = nullptr;
    PrvSetKernelClock(SnapClock::Read, nullptr);
    PrvSetKernelSleep(SnapClock::Sleep, nullptr);
    const fs::path data = fs::path(fresh_world::Environment::Folder()) / "c" / "Data";
    fs::create_directories(data);
    std::ofstream(data / "a.txt") << "as it was";
    task_ = NewTask();
    ASSERT_NE(task_, nullptr);
    context_ = std::make_unique<vam::KClientCtx>(nullptr, task_->handle);
    context_->InitializeForBackup({});
    ASSERT_EQ(context_->GetKind(), vam::kContextBackup);
  }
  void TearDown() override {
    context_.reset();
    for (char const* call : kCalls) W32SimFailCalls(call, 0, 0);
    PrvSetKernelSleep(nullptr, nullptr);
    PrvSetKernelClock(nullptr, nullptr);
    ClientCtxTest::TearDown();
  }
  // The snapshots the service keeps of this world.
  static size_t Snapshots() { return WorldSnapshots(); }
  static std::string Read(std::string const& path) {
    std::u16string wide(path.begin(), path.end());
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<none>";
    char buffer[256]{};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    CloseHandle(file);
    return std::string(buffer, read);
  }
  void SnapC() { context_->AddSelectedVolume(KB::KVolume(KB::KString("C:\\"))); }

  static constexpr char const* kCalls[] = {
      "IVssBackupComponents::StartSnapshotSet",
      "IVssBackupComponents::AddToSnapshotSet",
      "IVssBackupComponents::PrepareForBackup",
      "IVssBackupComponents::DoSnapshotSet",
      "IVssAsync.operation",
      "IVssBackupComponents::Query",
      "IVssEnumObject::Next",
      "IVssBackupComponents::GatherWriterStatus",
      "IVssBackupComponents::DeleteSnapshots",
      "IVssBackupComponents::BackupComplete",
  };
  _tagODSTSK* task_ = nullptr;
  std::unique_ptr<vam::KClientCtx> context_;
};

TEST_F(ClientCtxSnapTest, TheSetHoldsTheVolumeAsItWasAndTheTeardownDeletesIt) {
  SnapC();
  const uint64_t completes = W32SimCallCount("IVssBackupComponents::BackupComplete");
  context_->BackupComplete();
  EXPECT_EQ(W32SimCallCount("IVssBackupComponents::BackupComplete"), completes);
  context_->CreateSnapshot();
  ASSERT_EQ(context_->GetSnappedVolumeCount(), 1u);
  EXPECT_EQ(Snapshots(), 1u);
  const std::string snapped =
      static_cast<char const*>(context_->GetSnapPath(KB::KString("C:\\Data\\a.txt")));
  EXPECT_EQ(snapped.rfind("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u) << snapped;
  // The live file changes after the snapshot; the snapshot keeps it as it was.
  std::ofstream(fs::path(fresh_world::Environment::Folder()) / "c" / "Data" / "a.txt") << "changed";
  EXPECT_EQ(Read(snapped), "as it was");
  EXPECT_EQ(Read("C:\\Data\\a.txt"), "changed");
  // The path mapping's cache answers the volume's device path for its mount point.
  const std::string device =
      static_cast<char const*>(context_->GetCachedVolumeSnapMap(KB::KString("C:\\")));
  EXPECT_EQ(snapped.rfind(device, 0), 0u) << device;
  context_->BackupComplete();
  EXPECT_EQ(W32SimCallCount("IVssBackupComponents::BackupComplete"), completes + 1);
  context_.reset();
  EXPECT_EQ(Snapshots(), 0u);
}

TEST_F(ClientCtxSnapTest, OnlyABackupContextTakesASnapshot) {
  vam::KClientCtx listing(nullptr, 0);
  EXPECT_EQ(StatusOf([&] { listing.CreateSnapshot(); }), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Snapshots(), 0u);
}

TEST_F(ClientCtxSnapTest, BusyAnswersAreTriedFiveTimesAMinuteApartAndOtherErrorsEndAtOnce) {
  struct Row {
    char const* call;
    uint32_t fails;
    DWORD error;
    uint32_t status;
    uint64_t attempts;
    uint32_t sleeps;
  };
  const uint32_t kInProgress = 0x80042316;
  const uint32_t kMaximum = 0x80042317;
  const Row rows[] = {
      {"IVssBackupComponents::StartSnapshotSet", 4, kInProgress, SVC_OK, 5, 4 * 59},
      {"IVssBackupComponents::StartSnapshotSet", 1000, kInProgress, kInProgress, 5, 295},
      {"IVssBackupComponents::StartSnapshotSet", 1000, 0x80042302, 0x80042302, 1, 0},
      {"IVssBackupComponents::AddToSnapshotSet", 2, kMaximum, SVC_OK, 3, 2 * 59},
      {"IVssBackupComponents::AddToSnapshotSet", 1000, kMaximum, kMaximum, 5, 295},
      {"IVssBackupComponents::AddToSnapshotSet", 1000, 0x8004230C, 0x8004230C, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " " + std::to_string(row.fails));
    context_ = std::make_unique<vam::KClientCtx>(nullptr, task_->handle);
    context_->InitializeForBackup({});
    SnapC();
    SnapClock::Sleeps() = 0;
    const uint64_t before = W32SimCallCount(row.call);
    const uint64_t began = SnapClock::Now();
    W32SimFailCalls(row.call, row.fails, row.error);
    EXPECT_EQ(StatusOf([&] { context_->CreateSnapshot(); }), row.status);
    W32SimFailCalls(row.call, 0, 0);
    EXPECT_EQ(W32SimCallCount(row.call) - before, row.attempts);
    EXPECT_EQ(SnapClock::Sleeps().load(), row.sleeps);
    EXPECT_EQ(SnapClock::Now() - began, uint64_t{row.sleeps} * 1000);
    EXPECT_EQ(context_->GetSnappedVolumeCount(), row.status == SVC_OK ? 1u : 0u);
    context_.reset();
    EXPECT_EQ(Snapshots(), 0u);
  }
}

TEST_F(ClientCtxSnapTest, ACancelledTaskLeavesTheRetriesAtTheNextSecond) {
  SnapC();
  SnapClock::CancelSleep() = 10;
  SnapClock::CancelAt() = context_.get();
  W32SimFailCalls("IVssBackupComponents::StartSnapshotSet", 1000, 0x80042316);
  EXPECT_EQ(StatusOf([&] { context_->CreateSnapshot(); }), vam::kStatusCancelled);
  SnapClock::CancelAt() = nullptr;
  EXPECT_EQ(SnapClock::Sleeps().load(), 10u);
}

// Each call of the set failing in turn ends the snapshot with its error, and the teardown leaves
// no copy behind; a failing delete at the teardown is passed over.
TEST_F(ClientCtxSnapTest, EachFailingCallEndsTheSnapshotAndLeavesNoCopy) {
  const struct {
    char const* call;
    uint32_t status;
  } rows[] = {
      {"IVssBackupComponents::StartSnapshotSet", 0x80042302},
      {"IVssBackupComponents::AddToSnapshotSet", 0x8004230C},
      {"IVssBackupComponents::PrepareForBackup", 0x80042302},
      {"IVssBackupComponents::DoSnapshotSet", 0x80042302},
      {"IVssAsync.operation", 0x80042301},
      {"IVssBackupComponents::GatherWriterStatus", 0x80042302},
      {"IVssBackupComponents::Query", 0x80042302},
      {"IVssEnumObject::Next", 0x80042302},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call);
    context_ = std::make_unique<vam::KClientCtx>(nullptr, task_->handle);
    context_->InitializeForBackup({});
    SnapC();
    W32SimFailCalls(row.call, 1, row.status);
    EXPECT_EQ(StatusOf([&] { context_->CreateSnapshot(); }), row.status);
    W32SimFailCalls(row.call, 0, 0);
    context_.reset();
    EXPECT_EQ(Snapshots(), 0u);
  }
  // A delete that fails at the teardown leaves the set to the service; the teardown goes on.
  context_ = std::make_unique<vam::KClientCtx>(nullptr, task_->handle);
  context_->InitializeForBackup({});
  SnapC();
  context_->CreateSnapshot();
  W32SimFailCalls("IVssBackupComponents::DeleteSnapshots", 1, 0x80042302);
  EXPECT_NO_THROW(context_.reset());
  EXPECT_EQ(Snapshots(), 1u);
}

namespace {

// ---- A long wait ----

// An operation that stays pending for a number of waits, each of which moves the kernel's test
// clock on by the time it was given; it can cancel the waiting context at one of them.
class PendingAsync final : public IVssAsync {
 public:
  explicit PendingAsync(uint32_t pending) : pending_(pending) {}
  HRESULT QueryInterface(const GUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Cancel() override {
    ++cancels;
    return S_OK;
  }
  HRESULT Wait(DWORD milliseconds) override {
    SnapClock::Now().fetch_add(milliseconds);
    if (++waits == cancelAt && context != nullptr) context->SetCancelled();
    return waits > pending_ ? S_OK : VSS_S_ASYNC_PENDING;
  }
  HRESULT QueryStatus(HRESULT* result, int32_t*) override {
    *result = waits > pending_ ? VSS_S_ASYNC_FINISHED : VSS_S_ASYNC_PENDING;
    return S_OK;
  }
  uint32_t waits = 0;
  uint32_t cancels = 0;
  uint32_t cancelAt = 0;
  vam::KClientCtx* context = nullptr;

 private:
  const uint32_t pending_;
};

class ClientCtxLongWaitTest : public ClientCtxTest {
 protected:
  void SetUp() override {
    ClientCtxTest::SetUp();
    if (HasFatalFailure()) return;
    SnapClock::Now() = 7000 * 1000;
    PrvSetKernelClock(SnapClock::Read, nullptr);
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
  }
  void TearDown() override {
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
    PrvSetKernelClock(nullptr, nullptr);
    ClientCtxTest::TearDown();
  }
  static std::vector<std::string> StillWaiting(osux_fixture::TraceCapture& trace) {
    std::vector<std::string> lines;
    for (std::string const& line : trace.Texts(vam::kTraceVam)) {
      if (line.find("Still waiting") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
};

// Every step waits one second; a wait still pending is traced every 180 s of the kernel's clock,
// with the seconds waited so far, and goes on until the operation ends.
TEST_F(ClientCtxLongWaitTest, APendingOperationIsTracedEveryThreeMinutesUntilItEnds) {
  vam::KClientCtx context(nullptr, 0);
  PendingAsync async(400);
  osux_fixture::TraceCapture trace;
  EXPECT_EQ(StatusOf([&] { context.WaitAndCheckForAsyncOperation(&async, "DoSnapshotSet"); }),
            SVC_OK);
  EXPECT_EQ(async.waits, 401u);
  EXPECT_EQ(SnapClock::Now().load(), (7000 + 401) * 1000u);
  EXPECT_EQ(async.cancels, 0u);
  EXPECT_EQ(StillWaiting(trace),
            (std::vector<std::string>{
                "KClientCtx Still waiting for async operation for method DoSnapshotSet after 180 s",
                "KClientCtx Still waiting for async operation for method DoSnapshotSet after 360 s",
            }));
}

// A cancel that arrives while the operation is pending is seen at the next step: the operation
// is asked to stop and the wait ends with 66.
TEST_F(ClientCtxLongWaitTest, ACancelArrivingMidWaitStopsTheOperationAtTheNextStep) {
  vam::KClientCtx context(nullptr, 0);
  PendingAsync async(1000);
  async.cancelAt = 5;
  async.context = &context;
  EXPECT_EQ(StatusOf([&] { context.WaitAndCheckForAsyncOperation(&async, "DoSnapshotSet"); }),
            vam::kStatusCancelled);
  EXPECT_EQ(async.waits, 5u);
  EXPECT_EQ(async.cancels, 1u);
}

}  // namespace
