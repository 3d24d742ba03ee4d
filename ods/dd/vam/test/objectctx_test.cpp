// Object contexts as the objects make them for a task: the context class of each object class,
// the task a context takes from its record, the writer a writer's context binds (or not), the
// custom connector's task macros, the Exchange context's runner, and contexts made, used and
// deleted on many threads while the task scans them.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kclientctx.h"
#include "kcustomofsobjctx.h"
#include "kexcobjctx.h"
#include "kobjectctx.h"
#include "kregistryobjctx.h"
#include "kvssobjctx.h"
#include "kwriter.h"
#include "mgd/kpowershell.h"
#include "mgddriver.h"
#include "osux_fixture.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_sweep.h"
#include "vam_writers.h"
#include "w32sim/ktm.h"
#include "w32sim/world.h"

namespace {

using vam_test::ErrorOf;
using vam_test::Finish;

using vam_test::HasLine;
using vam_test::StatusOf;
using vam_test::WriterSection;

// Namespace-scope initialization registers the environment before RUN_ALL_TESTS can start.
// GoogleTest takes ownership of the object, so nothing here deletes it. The pointer exists only to
// give the call a place to run and is never read, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

// kWriterId and kInstance describe the one writer that WorldFiles puts on the machine. kMissing
// appears in no world file, so a lookup by it finds no writer; keep it out of WorldFiles or the
// missing-writer tests lose their meaning.
constexpr char kWriterId[] = "{AAAAAAAA-0000-0000-0000-0000000000C1}";
constexpr char kInstance[] = "{11111111-0000-0000-0000-0000000000C1}";
constexpr char kMissing[] = "{11111111-0000-0000-0000-0000000000FF}";

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

// Each test gets a simulated machine with volume C and one writer, plus a started manager. Client
// contexts come from Listing or Restore, and the choice matters: a listing refuses an object whose
// writer is missing, a restore accepts it with a null writer. Managed code is loaded only by tests
// that call LoadManagedCode, since one test depends on its absence.
class ObjectCtxTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"vss", WriterSection(kInstance, kWriterId, "Test Writer")}};
  }
  void SetUp() override {
    VamTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be checked here before the manager is started on a half-built world.
    if (HasFatalFailure()) return;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
    StartManager();
  }
  // GoogleTest runs this even after a failed SetUp, and many tests never load the driver, so
  // driver_ may be null. The driver is unloaded and freed before the base class takes the world
  // down. Contexts local to a test body are already gone by then, and their runners with them.
  void TearDown() override {
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
    if (driver_ != nullptr) driver_->Unload();
    driver_.reset();
    VamTest::TearDown();
  }

  // A listing's context knows every writer of the machine.
  std::unique_ptr<vam::KClientCtx> Listing() {
    auto context = std::make_unique<vam::KClientCtx>(Manager(), 0);
    context->InitializeForListing();
    return context;
  }
  std::unique_ptr<vam::KClientCtx> Restore() {
    auto context = std::make_unique<vam::KClientCtx>(Manager(), 0);
    // This call gives the context the kind kContextRestore, under which a missing writer is
    // tolerated.
    context->InitializeForRestore_Stage1({});
    return context;
  }
  // The managed-code driver that hands out the Exchange contexts' runners.
  void LoadManagedCode() {
    driver_ = std::make_unique<mgd_test::KMgdDriver>();
    driver_->Load();
  }

  // Null until LoadManagedCode is called.
  std::unique_ptr<mgd_test::KMgdDriver> driver_;
};

// ---- Which context each object class makes ----

TEST_F(ObjectCtxTest, EachObjectClassMakesTheContextOfItsFamily) {
  // Needed before the table is walked: the two Exchange rows cannot make their contexts without
  // the driver.
  LoadManagedCode();
  // The family says which of the dynamic_casts below must succeed. MAILBOX, for example, expects
  // KVssObjCtx, KExcObjCtx and KExcMBDBObjCtx to match and the registry, ASR, public folder and
  // custom casts to give null.
  enum Family { PLAIN, VSS, REGISTRY, ASR, MAILBOX, PUBLIC_FOLDER, CUSTOM };
  struct Row {
    char const* objectClass;
    char const* contextClass;
    Family family;
  };
  const Row rows[] = {{"KSysObjImp", "KSysObjCtx", PLAIN},
                      {"KEvtLogObjImp", "KSysObjCtx", PLAIN},
                      {"KOfsObjImp", "KSysObjCtx", PLAIN},
                      {"KZelOfsObjImp", "KSysObjCtx", PLAIN},
                      {"KVssObjImp", "KVssObjCtx", VSS},
                      {"KAcdLwObjImp", "KVssObjCtx", VSS},
                      {"KAcdObjImp", "KVssObjCtx", VSS},
                      {"KDfsObjImp", "KVssObjCtx", VSS},
                      {"KFrsObjImp", "KVssObjCtx", VSS},
                      {"KComObjImp", "KVssObjCtx", VSS},
                      {"KSqlObjImp", "KVssObjCtx", VSS},
                      {"KHyperVObjImp", "KVssObjCtx", VSS},
                      {"KSysFileObjImp", "KVssObjCtx", VSS},
                      {"KRegistryObjImp", "KRegistryObjCtx", REGISTRY},
                      {"KAsrObjImp", "KAsrObjCtx", ASR},
                      {"KExcMBDBObjImp", "KExcMBDBObjCtx", MAILBOX},
                      {"KExcPubFolderDBObjImp", "KExcPubFolderDBObjCtx", PUBLIC_FOLDER},
                      {"KCustomOfsObjImp", "KCustomOfsObjCtx", CUSTOM}};
  std::unique_ptr<vam::KClientCtx> client = Listing();
  // One object serves every row. That works because no row stores its context, so the client
  // context never sees a duplicate.
  vam_test::NamedObject object("Object");
  for (Row const& row : rows) {
    SCOPED_TRACE(row.objectClass);
    std::unique_ptr<vam::KSysObjCtx> made;
    ASSERT_NO_THROW(made = vam::MakeObjectCtx(KB::KString(row.objectClass), client.get(), &object,
                                              Id(kInstance), nullptr));
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->GetDerivedName(), row.contextClass);
    EXPECT_EQ(made->GetObject(), &object);
    EXPECT_EQ(made->GetClientCtx(), client.get());
    auto* vss = dynamic_cast<vam::KVssObjCtx*>(made.get());
    // The registry, ASR and Exchange contexts are writer contexts too, so only PLAIN and CUSTOM
    // must fail this cast. A new family without a writer has to be added to the condition.
    EXPECT_EQ(vss != nullptr, row.family != PLAIN && row.family != CUSTOM);
    EXPECT_EQ(dynamic_cast<vam::KRegistryObjCtx*>(made.get()) != nullptr, row.family == REGISTRY);
    EXPECT_EQ(dynamic_cast<vam::KAsrObjCtx*>(made.get()) != nullptr, row.family == ASR);
    EXPECT_EQ(dynamic_cast<vam::KExcObjCtx*>(made.get()) != nullptr,
              row.family == MAILBOX || row.family == PUBLIC_FOLDER);
    EXPECT_EQ(dynamic_cast<vam::KExcMBDBObjCtx*>(made.get()) != nullptr, row.family == MAILBOX);
    EXPECT_EQ(dynamic_cast<vam::KExcPubFolderDBObjCtx*>(made.get()) != nullptr,
              row.family == PUBLIC_FOLDER);
    EXPECT_EQ(dynamic_cast<vam::KCustomOfsObjCtx*>(made.get()) != nullptr, row.family == CUSTOM);
    // The writer families bind the machine's writer of the instance.
    if (vss != nullptr) {
      ASSERT_NE(vss->GetWriter(), nullptr);
      EXPECT_STREQ(static_cast<char const*>(vss->GetWriter()->GetName()), "Test Writer");
    }
    // Made, not stored: the caller stores it.
    EXPECT_EQ(StatusOf([&] { client->GetSysObjectCtx(&object); }), SVC_NOT_FOUND);
  }
  // The last name differs from a valid one only in case, so class names are matched
  // case-sensitively.
  for (char const* unknown : {"KRsmObjImp", "", "kvssobjimp"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(StatusOf([&] {
                vam::MakeObjectCtx(KB::KString(unknown), client.get(), &object, Id(kInstance),
                                   nullptr);
              }),
              SVC_BAD_ARGUMENT);
  }
}

// ---- The task and the owner ----

TEST_F(ObjectCtxTest, AContextTakesTheTaskOfItsRecordAndNeedNotHaveAnOwner) {
  _tagODSTSK* const task = NewTask();
  ASSERT_NE(task, nullptr);
  vam_test::NamedObject object("Object");
  // The plain context accepts a null client context, unlike KVssObjCtx, which refuses one with
  // SVC_BAD_ARGUMENT.
  vam::KSysObjCtx with(nullptr, &object, task);
  EXPECT_EQ(with.GetTaskHandle(), task->handle);
  EXPECT_EQ(with.GetTask().GetHandleValue(), task->handle);
  // Without a record it has none.
  vam::KSysObjCtx without(nullptr, &object);
  EXPECT_EQ(without.GetTaskHandle(), 0u);
  EXPECT_EQ(without.GetTask().GetHandleValue(), 0u);
  EXPECT_FALSE(without.GetTask().IsTaskValid());
  EXPECT_EQ(without.GetClientCtx(), nullptr);
  EXPECT_FALSE(without.IsOpen());
  EXPECT_TRUE(without.GetTempPaths().empty());
  // Without a client context a volume stays the object's own.
  without.AddSelectedVolume(KB::KVolume(KB::KString("C:\\")));
  // Both paths lie on volume C, so the second adds nothing and the count stays at 1.
  without.AddSelectedVolume(KB::KVolume(KB::KString("C:\\Windows")));
  EXPECT_EQ(without.GetVolumes().size(), 1u);
}

TEST_F(ObjectCtxTest, AContextIsKnownToItsClientContextOnlyOnceStored) {
  std::unique_ptr<vam::KClientCtx> client = Listing();
  vam_test::NamedObject object("Object");
  std::unique_ptr<vam::KSysObjCtx> made =
      vam::MakeObjectCtx(KB::KString("KVssObjImp"), client.get(), &object, Id(kInstance), nullptr);
  // The address is taken before the move, because made is null afterwards. It lets the test check
  // that the client context hands back this very object.
  vam::KSysObjCtx* const kept = made.get();
  EXPECT_EQ(StatusOf([&] { client->GetSysObjectCtx(&object); }), SVC_NOT_FOUND);
  client->StoreObjectCtx(std::move(made));
  EXPECT_EQ(client->GetSysObjectCtx(&object), kept);
  // A second context for the same object is refused; the first stays.
  EXPECT_EQ(StatusOf([&] {
              client->StoreObjectCtx(vam::MakeObjectCtx(KB::KString("KVssObjImp"), client.get(),
                                                        &object, Id(kInstance), nullptr));
            }),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(client->GetSysObjectCtx(&object), kept);
}

TEST_F(ObjectCtxTest, AContextsTransactionIsMadeOnlyWhenAskedForAndClosedWithIt) {
  vam_test::NamedObject object("Object");
  // The simulator's call count is cumulative, so the test compares against a starting value rather
  // than zero.
  const uint64_t creates = W32SimCallCount("CreateTransaction");
  {
    vam::KSysObjCtx context(nullptr, &object);
    // Asking whether the transaction exists must not create it; the unchanged call count after
    // this block confirms that.
    EXPECT_FALSE(context.GetTransaction().Exists());
  }
  EXPECT_EQ(W32SimCallCount("CreateTransaction"), creates);
  {
    vam::KSysObjCtx context(nullptr, &object);
    // Converting to HANDLE is what creates the transaction. The second conversion below returns
    // the same handle, so the whole block adds exactly one CreateTransaction call.
    const HANDLE handle = context.GetTransaction();
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(static_cast<HANDLE>(context.GetTransaction()), handle);
    EXPECT_EQ(W32SimOpenTransactionCount(), 1u);
  }
  EXPECT_EQ(W32SimCallCount("CreateTransaction"), creates + 1);
  // The context's destructor closed the transaction at the end of the block; the test makes no
  // closing call itself.
  EXPECT_EQ(W32SimOpenTransactionCount(), 0u);
}

// ---- The writer of a writer's context ----

TEST_F(ObjectCtxTest, AWriterNotFoundOutsideARestoreFailsTheContext) {
  osux_fixture::TraceCapture trace;
  std::unique_ptr<vam::KClientCtx> client = Listing();
  vam_test::NamedObject object("Object");
  for (char const* objectClass : {"KVssObjImp", "KRegistryObjImp", "KAsrObjImp"}) {
    SCOPED_TRACE(objectClass);
    EXPECT_EQ(StatusOf([&] {
                // MakeObjectCtx is evaluated as the argument, so its exception leaves before
                // StoreObjectCtx is entered.
                client->StoreObjectCtx(vam::MakeObjectCtx(KB::KString(objectClass), client.get(),
                                                          &object, Id(kMissing), nullptr));
              }),
              SVC_NOT_FOUND);
    // Nothing of the failed context is left in the client context.
    EXPECT_EQ(StatusOf([&] { client->GetSysObjectCtx(&object); }), SVC_NOT_FOUND);
    // The object counts as reported even though no context of it is stored.
    EXPECT_TRUE(client->IsObjectReported(&object));
  }
  // The trace prints the instance id without the braces that kMissing carries.
  EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceVam),
                      "KVssObjCtx Failed to find writer for instance id 11111111-0000-0000-0000-"
                      "0000000000FF"));
  // A writer's context needs its client context.
  EXPECT_EQ(StatusOf([&] { vam::KVssObjCtx(nullptr, &object, Id(kInstance)); }), SVC_BAD_ARGUMENT);
}

TEST_F(ObjectCtxTest, DuringARestoreAMissingWriterLeavesTheWriterNull) {
  osux_fixture::TraceCapture trace;
  std::unique_ptr<vam::KClientCtx> client = Restore();
  ASSERT_EQ(client->GetKind(), vam::kContextRestore);
  vam_test::NamedObject object("Object");
  std::unique_ptr<vam::KSysObjCtx> made;
  ASSERT_NO_THROW(made = vam::MakeObjectCtx(KB::KString("KVssObjImp"), client.get(), &object,
                                            Id(kMissing), nullptr));
  auto* vss = dynamic_cast<vam::KVssObjCtx*>(made.get());
  ASSERT_NE(vss, nullptr);
  EXPECT_EQ(vss->GetWriter(), nullptr);
  // The context keeps the id it was asked for even though no writer matched it.
  EXPECT_STREQ(static_cast<char const*>(vss->GetInstanceId().GetString()),
               static_cast<char const*>(Id(kMissing).GetString()));
  EXPECT_FALSE(HasLine(trace.Texts(vam::kTraceVam), "Failed to find writer"));
  // A context with a null writer is stored like any other, so code that reads GetWriter during a
  // restore must allow for null.
  client->StoreObjectCtx(std::move(made));
  EXPECT_EQ(client->GetSysObjectCtx(&object), vss);
}

// ---- The custom connector's macros ----

TEST_F(ObjectCtxTest, ACustomConnectorsContextNamesItsTask) {
  _tagODSTSK* const task = NewTask(vam::kJobClassBackup);
  ASSERT_NE(task, nullptr);
  std::strcpy(task->job.name, "Nightly D");
  vam_test::NamedObject object("Connector");
  vam::KCustomOfsObjCtx context(nullptr, &object, task);
  EXPECT_STREQ(static_cast<char const*>(
                   context.GetMacroManager().ExpandString(KB::KString("$taskName$|$taskClassId$"))),
               "Nightly D|832");
  // A task class above 2^31 stays unsigned.
  task->jobClass = 0x80000001u;
  vam::KCustomOfsObjCtx high(nullptr, &object, task);
  EXPECT_STREQ(
      static_cast<char const*>(high.GetMacroManager().ExpandString(KB::KString("$taskClassId$"))),
      "2147483649");
  // Without a record neither macro is defined.
  vam::KCustomOfsObjCtx bare(nullptr, &object);
  // Only the absence of the earlier task's name is checked. What an undefined macro expands to is
  // left open.
  EXPECT_STRNE(
      static_cast<char const*>(bare.GetMacroManager().ExpandString(KB::KString("$taskName$"))),
      "Nightly D");
}

// The size passed must cover the name and its terminator. "Weekly" needs 6 + 1 = 7 bytes: a size
// of 6 is refused rather than answered with a cut name, and 7 is just enough.
TEST_F(ObjectCtxTest, ATaskNameIsHandedOutOnlyWhole) {
  _tagODSTSK* const task = NewTask();
  ASSERT_NE(task, nullptr);
  std::strcpy(task->job.name, "Weekly");
  char name[16] = {};
  EXPECT_EQ(OdsClsGetTaskName(task, sizeof name, name), SVC_OK);
  EXPECT_STREQ(name, "Weekly");
  char small[6] = {};
  EXPECT_EQ(OdsClsGetTaskName(task, sizeof small, small), SVC_BAD_ARGUMENT);
  EXPECT_EQ(OdsClsGetTaskName(task, 7, name), SVC_OK);
  EXPECT_EQ(OdsClsGetTaskName(nullptr, sizeof name, name), SVC_BAD_ARGUMENT);
  EXPECT_EQ(OdsClsGetTaskName(task, sizeof name, nullptr), SVC_BAD_ARGUMENT);
  // A name that fills its whole field without a terminator is read to the field's end.
  std::memset(task->job.name, 'n', sizeof task->job.name);
  // One byte more than the field leaves room for the terminator. The 'x' fill makes sure the
  // terminator read below was written by the call and was not there already.
  std::vector<char> whole(sizeof task->job.name + 1, 'x');
  EXPECT_EQ(OdsClsGetTaskName(task, static_cast<uint32_t>(whole.size()), whole.data()), SVC_OK);
  EXPECT_EQ(std::string(whole.data()), std::string(sizeof task->job.name, 'n'));
}

// ---- The Exchange context's runner ----

TEST_F(ObjectCtxTest, AnExchangeContextRunsTheLocalShellAndDeletesItsRunner) {
  LoadManagedCode();
  std::unique_ptr<vam::KClientCtx> client = Restore();
  vam_test::NamedObject object("Mailbox Database");
  std::unique_ptr<vam::KSysObjCtx> made = vam::MakeObjectCtx(
      KB::KString("KExcMBDBObjImp"), client.get(), &object, Id(kInstance), nullptr);
  auto* exchange = dynamic_cast<vam::KExcObjCtx*>(made.get());
  ASSERT_NE(exchange, nullptr);
  // The runner belongs to the context, so this reference must not be used after made.reset().
  KMgd::KPowerShell& runner = exchange->GetPowerShell();
  EXPECT_EQ(runner.GetMessageMask(), 236u);
  EXPECT_STREQ(static_cast<char const*>(runner.GetPsSnapIn()),
               "Microsoft.Exchange.Management.PowerShell.E2010");
  // The instance is fetched while the runner still exists. It outlives the context, which is why
  // its runner count can be read after the reset.
  auto* instance = dynamic_cast<mgd_test::KMgdInstance*>(runner.GetInstance());
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->RunnerCount(), 1u);
  EXPECT_TRUE(exchange->m_databaseName.IsEmpty());
  made.reset();
  EXPECT_EQ(instance->RunnerCount(), 0u);
}

TEST_F(ObjectCtxTest, WithoutTheManagedCodeDriverNoExchangeContextIsMade) {
  // A restore context tolerates a missing writer, so the failures in this test come from the
  // managed-code side and not from the writer lookup.
  std::unique_ptr<vam::KClientCtx> client = Restore();
  vam_test::NamedObject object("Public Folder Database");
  EXPECT_EQ(
      StatusOf([&] {
        client->StoreObjectCtx(vam::MakeObjectCtx(KB::KString("KExcPubFolderDBObjImp"),
                                                  client.get(), &object, Id(kInstance), nullptr));
      }),
      40u);  // no managed-code instance
  EXPECT_EQ(StatusOf([&] { client->GetSysObjectCtx(&object); }), SVC_NOT_FOUND);
  // A context of a client context without its manager has no instance to ask for.
  vam::KClientCtx orphan(nullptr, 0);
  orphan.InitializeForRestore_Stage1({});
  EXPECT_EQ(StatusOf([&] {
              // The status differs from the case above: a null manager gives SVC_BAD_ARGUMENT, a
              // manager without the managed-code driver gives 40.
              vam::MakeObjectCtx(KB::KString("KExcMBDBObjImp"), &orphan, &object, Id(kInstance),
                                 nullptr);
            }),
            SVC_BAD_ARGUMENT);
}

// ---- Many threads ----

TEST_F(ObjectCtxTest, ContextsMadeAndDeletedWhileTheTaskScansThemNeverDeadlock) {
  constexpr int kMakers = 4;
  constexpr int kScanners = 2;
  constexpr int kRounds = 400;
  std::unique_ptr<vam::KClientCtx> client = Listing();
  // Each maker thread has an object of its own. Sharing one would make StoreObjectCtx refuse the
  // second context as a duplicate.
  std::vector<std::unique_ptr<vam_test::NamedObject>> objects;
  for (int i = 0; i < kMakers; ++i) {
    objects.push_back(std::make_unique<vam_test::NamedObject>(
        KB::KString(("Object " + std::to_string(i)).c_str())));
  }
  const KB::KVolume volume(KB::KString("C:\\"));
  Finish finish;
  std::atomic<bool> failedSeen{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < kMakers; ++i) {
    // The index is captured by value because the loop changes i while the thread is already
    // running.
    workers.emplace_back([&, i] {
      finish.Run([&] {
        vam_test::NamedObject* object = objects[i].get();
        for (int round = 0; round < kRounds; ++round) {
          client->StoreObjectCtx(
              vam::MakeObjectCtx(KB::KString(round % 2 ? "KVssObjImp" : "KSysObjImp"), client.get(),
                                 object, Id(kInstance), nullptr));
          // The pointer stays good until DeleteObjectCtx below, since only this thread deletes
          // contexts of this object.
          vam::KSysObjCtx* context = client->GetSysObjectCtx(object);
          context->AddSelectedVolume(volume);
          context->ReportPendingError(ErrorOf(5116));
          context->ReportComplete();
          client->DeleteObjectCtx(object);
        }
      });
    });
  }
  for (int i = 0; i < kScanners; ++i) {
    workers.emplace_back([&] {
      finish.Run([&] {
        for (int round = 0; round < kRounds * 4; ++round) {
          // The pending error that each context reports must not make a scan return true;
          // failedSeen is expected to stay false.
          if (client->ScanObjectContexts()) failedSeen.store(true);
          // The answer depends on timing and is discarded. The call is there to compete with the
          // makers for the client context.
          for (auto const& object : objects) (void)client->IsObjectReported(object.get());
        }
      });
    });
  }
  if (!finish.WaitFor(kMakers + kScanners, std::chrono::seconds(60))) {
    // The workers hold each other's locks for good: nothing can be joined or freed.
    std::fprintf(stderr, "object contexts and their client context deadlocked\n");
    std::fflush(stderr);
    // Returning normally would destroy joinable threads, which calls std::terminate. _Exit ends
    // the process without running destructors, and it need not flush streams, hence the explicit
    // flush before it.
    std::_Exit(EXIT_FAILURE);
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(finish.Raised(), 0u);
  EXPECT_FALSE(failedSeen.load());
  for (auto const& object : objects) {
    EXPECT_EQ(StatusOf([&] { client->GetSysObjectCtx(object.get()); }), SVC_NOT_FOUND);
  }
  // The volume was added 4 * 400 = 1600 times but is kept once, and it remains in the client
  // context after the object contexts that added it are deleted.
  EXPECT_EQ(client->GetSelectedVolumes().size(), 1u);
}

}  // namespace
