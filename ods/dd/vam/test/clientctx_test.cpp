// The client context on the stand-in's shadow-copy service: the snapshot mode a task's job gives,
// the volumes a backup registers, the waits on the service's operations, cancellation by the
// context, the system's events, the data stream and the manager's state, the registry of object
// contexts, and the teardown that frees them.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kvamobjects.h"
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
  vam::KJobCancelTimer timer(&context);
  timer.Run();
  EXPECT_FALSE(context.IsCancelled());
  LclTaskCancel(task);
  timer.Run();
  EXPECT_TRUE(context.IsCancelled());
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
