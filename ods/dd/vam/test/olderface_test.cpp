// The build for the older shadow-copy interface over the stand-in's writers: what its writer,
// component and file records keep and print, its writer status check, and the new restore
// target it cannot send.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fault_points.h"
#include "kclientctx.h"
#include "kcomponent.h"
#include "kfiledescriptor.h"
#include "kvsstext.h"
#include "kwriter.h"
#include "osux_fixture.h"
#include "sup++/klog.h"
#include "sup/trace.h"
#include "thread_int.h"
#include "vam_fixture.h"
#include "vam_writers.h"
#include "w32sim/vss.h"
#include "w32sim/world.h"

namespace {

using vam_test::HasLine;
using vam_test::WriterSection;

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kAlphaId[] = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr char kAlphaInstance[] = "{11111111-0000-0000-0000-000000000001}";
constexpr char kGammaId[] = "{AAAAAAAA-0000-0000-0000-000000000003}";
constexpr char kGammaInstance[] = "{11111111-0000-0000-0000-000000000003}";
constexpr uint32_t kStatusWriterFailed = 5139;
constexpr uint32_t kIdentifyMask = 0x40;

// Everything the newer interface would report: an instance name, schema bits, restore method 6,
// and a component with restore metadata, flags, restore selectability and a file with a mask.
const char kAlphaDeclares[] = "instanceName=First\nschema=0x300\nrestoreMethod=6\n";
const char kAlphaComponents[] =
    "[component]\ntype=1\nname=Db\ncaption=Database\nflags=4\nrestoreMetadata=yes\n"
    "selectableForRestore=yes\nfile=C:\\\\\\t*.db\\tno\\t0xF0F\n"
    "dependency={AAAAAAAA-0000-0000-0000-000000000003}\\t\\tOther\n";

template <typename Body>
uint32_t StatusOf(Body&& body, KB::KError* raised = nullptr) {
  try {
    body();
    return SVC_OK;
  } catch (KB::KError const& error) {
    if (raised != nullptr) *raised = error;
    return error.GetCcode();
  }
}

class OlderFaceTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"modules", VolumeModules()},
            {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"vss", WriterSection(kAlphaInstance, kAlphaId, "Alpha Writer",
                                  std::string(kAlphaDeclares) + alphaExtra_) +
                        kAlphaComponents +
                        WriterSection(kGammaInstance, kGammaId, "Gamma Writer", gammaExtra_)}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
    StartManager();
  }
  void TearDown() override {
    context_.reset();
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
    VamTest::TearDown();
  }
  vam::KClientCtx& Context() {
    context_ = std::make_unique<vam::KClientCtx>(Manager(), 0);
    return *context_;
  }
  template <typename Record>
  static std::string Printed(Record const& record) {
    KB::KLog log(KB::TRACE_SOFTBUS, "Vam", "KLog");
    log << record;
    std::string text(reinterpret_cast<char const*>(log.GetBuffer()));
    log.ClearBuffer();
    return text;
  }

  std::string alphaExtra_;
  std::string gammaExtra_;
  std::unique_ptr<vam::KClientCtx> context_;
};

// ---- Records ----

TEST_F(OlderFaceTest, AWritersRecordHasNoInstanceNameSchemaOrComponentExtras) {
  vam_test::WriterObject alpha(kAlphaId);
  vam::KClientCtx& context = Context();
  context.InitializeForBackup({&alpha});
  vam::KWriter const* writer =
      context.FindWriterById(KB::KWinUtil::KWinGuid(KB::KString(kAlphaId)));
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->GetBackupSchema(), 0u);
  EXPECT_TRUE(writer->GetInstanceName().IsEmpty());
  const std::string printed = Printed(*writer);
  for (char const* line : {"\n    Instance name: \n", "\n    Restore method: Custom\n",
                           "\n    Backup schema mask: \n"}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line << " in\n" << printed;
  }
  ASSERT_EQ(writer->GetComponents().size(), 1u);
  vam::KComponent const& component = *writer->GetComponents()[0];
  EXPECT_FALSE(component.HasRestoreMetadata());
  EXPECT_FALSE(component.IsSelectableForRestore());
  EXPECT_EQ(component.GetComponentFlags(), 0u);
  ASSERT_EQ(component.GetFiles().size(), 1u);
  EXPECT_EQ(component.GetFiles()[0]->GetBackupTypeMask(), 0u);
  EXPECT_NE(Printed(*component.GetFiles()[0]).find("    Backup Type Mask: \n"), std::string::npos);
}

// ---- Writer status ----

struct StatusRow {
  char const* name;
  char const* alphaFail;
  char const* gammaFail;
  uint32_t original;  // the error as raised
};

class OlderStatusTest : public OlderFaceTest, public ::testing::WithParamInterface<StatusRow> {
 protected:
  void SetUp() override {
    alphaExtra_ = GetParam().alphaFail;
    gammaExtra_ = GetParam().gammaFail;
    OlderFaceTest::SetUp();
  }
};

TEST_P(OlderStatusTest, TheFirstNonZeroResultWinsOverTheWritersInOrder) {
  osux_fixture::TraceCapture trace;
  vam::KClientCtx& context = Context();
  ASSERT_NO_THROW(context.InitializeForListing());
  KB::KError raised;
  EXPECT_NE(StatusOf([&] { context.CheckWriterStatus("TheStep", kIdentifyMask); }, &raised),
            SVC_OK);
  EXPECT_EQ(raised.GetOriginalCcode(), GetParam().original);
  const std::vector<std::string> critical = trace.Texts(vam::kTraceCritical);
  EXPECT_TRUE(HasLine(critical,
                      "KClientCtx Bad writer status [Alpha Writer]: "
                      "VSS_WS_FAILED_AT_IDENTIFY"));
  EXPECT_TRUE(HasLine(critical,
                      "KClientCtx Bad writer status [Gamma Writer]: "
                      "VSS_WS_FAILED_AT_IDENTIFY"));
}

INSTANTIATE_TEST_SUITE_P(Results, OlderStatusTest,
                         ::testing::Values(StatusRow{"ZeroThenAResult", "fail=identify\n",
                                                     "fail=identify\nfailure=0x800423F3\n",
                                                     0x800423F3},
                                           StatusRow{"AllZero", "fail=identify\n",
                                                     "fail=identify\n", kStatusWriterFailed}),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- Calls on the older interface ----

// The calls a step made of the world's service, by name, since the mark.
class CallMark {
 public:
  explicit CallMark(std::vector<char const*> calls) : calls_(std::move(calls)) {
    for (char const* call : calls_) start_.push_back(W32SimCallCount(call));
  }
  uint64_t Since(char const* call) const {
    for (size_t i = 0; i < calls_.size(); ++i) {
      if (std::strcmp(calls_[i], call) == 0) return W32SimCallCount(call) - start_[i];
    }
    ADD_FAILURE() << call << " not marked";
    return 0;
  }

 private:
  std::vector<char const*> calls_;
  std::vector<uint64_t> start_;
};

// A backup's snapshot set through the older interface: the components made by its own entry, the
// set taken, and the properties of the snapshots a query hands out given back through the older
// library's ordinal; the teardown deletes the set.
TEST_F(OlderFaceTest, ASnapshotSetsPropertiesGoBackThroughTheOlderLibrarysOrdinal) {
  std::filesystem::create_directories(std::filesystem::path(fresh_world::Environment::Folder()) /
                                      "c" / "Data");
  _tagODSTSK* task = NewTask();
  ASSERT_NE(task, nullptr);
  const CallMark mark({"CreateVssBackupComponents", "IVssBackupComponents::DoSnapshotSet",
                       "IVssBackupComponents::Query", "VssFreeSnapshotProperties",
                       "IVssBackupComponents::DeleteSnapshots"});
  auto context = std::make_unique<vam::KClientCtx>(Manager(), task->handle);
  context->InitializeForBackup({});
  context->AddSelectedVolume(KB::KVolume(KB::KString("C:\\")));
  context->CreateSnapshot();
  EXPECT_EQ(context->GetSnappedVolumeCount(), 1u);
  EXPECT_EQ(mark.Since("CreateVssBackupComponents"), 1u);
  EXPECT_EQ(mark.Since("IVssBackupComponents::DoSnapshotSet"), 1u);
  EXPECT_EQ(mark.Since("IVssBackupComponents::Query"), 1u);
  EXPECT_EQ(mark.Since("VssFreeSnapshotProperties"), 1u);
  context.reset();
  EXPECT_EQ(mark.Since("IVssBackupComponents::DeleteSnapshots"), 1u);
  EXPECT_EQ(WorldSnapshots(), 0u);
}

// The older interface's wait has no time-out of its own; the context still waits in steps and
// ends with what the operation or its status query gives.
TEST_F(OlderFaceTest, AnOperationsOwnFailureAndAFailedStatusQueryEndTheWait) {
  struct Row {
    char const* point;  // fails once; null: none
    uint32_t status;
  };
  const Row rows[] = {
      {nullptr, SVC_OK},
      {"IVssAsync.operation", 0x80042302},
      {"IVssAsync::Wait", 0x80042301},
      {"IVssAsync::QueryStatus", 0x8004230C},
  };
  IVssBackupComponents* components = nullptr;
  ASSERT_EQ(CreateVssBackupComponents(&components), S_OK);
  ASSERT_EQ(components->InitializeForBackup(nullptr), S_OK);
  vam::KClientCtx context(nullptr, 0);
  for (Row const& row : rows) {
    if (row.point != nullptr) W32SimFailCalls(row.point, 1, row.status);
    IVssAsync* async = nullptr;
    ASSERT_EQ(components->GatherWriterMetadata(&async), S_OK);
    KB::KError raised;
    const uint32_t status = StatusOf(
        [&] { context.WaitAndCheckForAsyncOperation(async, "GatherWriterMetadata"); }, &raised);
    EXPECT_EQ(status == SVC_OK ? SVC_OK : raised.GetOriginalCcode(), row.status)
        << (row.point != nullptr ? row.point : "none");
    async->Release();
    if (row.point != nullptr) W32SimFailCalls(row.point, 0, 0);
  }
  components->Release();
}

// An operation of the older interface that ends when it is told to finish or is cancelled;
// until then its wait blocks, as that interface's wait does.
class BlockingAsync final : public IVssAsync {
 public:
  HRESULT QueryInterface(const GUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Cancel() override {
    ++cancels;
    End(VSS_S_ASYNC_CANCELLED);
    return S_OK;
  }
  HRESULT Wait() override {
    std::unique_lock<std::mutex> hold(mutex_);
    ended_.wait(hold, [this] { return done_; });
    return S_OK;
  }
  HRESULT QueryStatus(HRESULT* result, int32_t*) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    *result = done_ ? status_ : VSS_S_ASYNC_PENDING;
    return S_OK;
  }
  void End(HRESULT status) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
      status_ = status;
    }
    ended_.notify_all();
  }
  std::atomic<uint32_t> cancels{0};

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  HRESULT status_ = VSS_S_ASYNC_FINISHED;
};

// The test's clock, and what happens at each step of a wait: the step's time passes at once,
// but for the step that ends the operation, which waits for its end; or the context is
// cancelled at a step.
struct WaitSteps {
  static std::atomic<uint64_t>& Now() {
    static std::atomic<uint64_t> now{0};
    return now;
  }
  static uint64_t Read(void*) { return Now().load(); }
  static uint64_t Step(void* self, uint64_t left, uint64_t, uint64_t) {
    auto* steps = static_cast<WaitSteps*>(self);
    const uint32_t step = ++steps->taken;
    if (step == steps->endAt) {
      steps->async->End(VSS_S_ASYNC_FINISHED);
      return 0;
    }
    if (step == steps->cancelAt) steps->context->SetCancelled();
    Now().fetch_add(left);
    return 1;
  }
  BlockingAsync* async = nullptr;
  vam::KClientCtx* context = nullptr;
  uint32_t endAt = 0;
  uint32_t cancelAt = 0;
  std::atomic<uint32_t> taken{0};
};

class OlderWaitTest : public OlderFaceTest {
 protected:
  void SetUp() override {
    OlderFaceTest::SetUp();
    if (HasFatalFailure()) return;
    WaitSteps::Now() = 7000 * 1000;
    PrvSetKernelClock(WaitSteps::Read, nullptr);
    steps_.async = &async_;
    points_.Probe(vam::kAsyncWaitPoint, WaitSteps::Step, &steps_);
  }
  void TearDown() override {
    points_.Clear(vam::kAsyncWaitPoint);
    PrvSetKernelClock(nullptr, nullptr);
    OlderFaceTest::TearDown();
  }
  static std::vector<std::string> StillWaiting(osux_fixture::TraceCapture& trace) {
    std::vector<std::string> lines;
    for (std::string const& line : trace.Texts(vam::kTraceVam)) {
      if (line.find("Still waiting") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  BlockingAsync async_;
  WaitSteps steps_;
  fault_points::Guard points_;
};

// Every step lasts a second of the kernel's clock; a wait still pending is traced every 180 s
// with the seconds waited so far, and goes on until the operation ends.
TEST_F(OlderWaitTest, APendingOperationIsTracedEveryThreeMinutesUntilItEnds) {
  vam::KClientCtx& context = Context();
  steps_.endAt = 401;
  osux_fixture::TraceCapture trace;
  EXPECT_EQ(StatusOf([&] { context.WaitAndCheckForAsyncOperation(&async_, "DoSnapshotSet"); }),
            SVC_OK);
  EXPECT_EQ(steps_.taken.load(), 401u);
  EXPECT_EQ(async_.cancels.load(), 0u);
  EXPECT_EQ(StillWaiting(trace),
            (std::vector<std::string>{
                "KClientCtx Still waiting for async operation for method DoSnapshotSet after 180 s",
                "KClientCtx Still waiting for async operation for method DoSnapshotSet after 360 s",
            }));
}

// A cancel while the operation is pending is seen at the next step: the operation is asked to
// stop, its end is waited for, and the wait ends with 66.
TEST_F(OlderWaitTest, ACancelArrivingMidWaitStopsTheOperationAtTheNextStep) {
  vam::KClientCtx& context = Context();
  steps_.context = &context;
  steps_.cancelAt = 5;
  EXPECT_EQ(StatusOf([&] { context.WaitAndCheckForAsyncOperation(&async_, "DoSnapshotSet"); }),
            vam::kStatusCancelled);
  EXPECT_EQ(steps_.taken.load(), 5u);
  EXPECT_EQ(async_.cancels.load(), 1u);
}

// ---- Restore ----

TEST_F(OlderFaceTest, ANewRestoreTargetIsRefusedAndNothingIsSent) {
  vam::KClientCtx& context = Context();
  KB::KError raised;
  EXPECT_EQ(StatusOf(
                [&] {
                  context.AddNewTarget(vam::KComponentRef(new vam::KComponent()), "C:\\Data",
                                       "*.edb", false, "D:\\Other");
                },
                &raised),
            SVC_NOT_SUPPORTED);
  EXPECT_EQ(raised.GetLine(), 2456u);
  EXPECT_NE(std::strstr(raised.GetFile(), "kclientctx"), nullptr) << raised.GetFile();
  EXPECT_STREQ(raised.GetFunction(), "KClientCtx::AddNewTarget");
  char record[512] = {};
  ASSERT_LE(W32SimVssRestoreRecord(record, sizeof record), sizeof record);
  EXPECT_EQ(std::string(record).find("target"), std::string::npos) << record;
}

// A restore selects a component by its writer id alone, even for a writer whose backup schema
// would have the newer interface name its instance.
TEST_F(OlderFaceTest, ARestoreSelectsEachComponentByItsWriterAlone) {
  vam_test::WriterObject alpha(kAlphaId);
  KB::KString document;
  {
    vam::KClientCtx backup(Manager(), 0);
    backup.InitializeForBackup({&alpha});
    for (auto const& writer : backup.GetWriters()) {
      for (vam::KComponentRef const& component : writer->GetComponents()) {
        backup.AddComponent(writer.get(), component);
        backup.SetBackupSucceededOrFailed(writer.get(), component, true);
      }
    }
    document = backup.SaveBackupComponentsDocument();
  }
  const CallMark mark({"IVssBackupComponents::SetSelectedForRestore"});
  vam::KClientCtx restore(Manager(), 0);
  restore.InitializeForRestore_Stage1({&alpha});
  restore.InitializeForRestore_Stage2(document);
  vam::KWriter* writer = restore.FindWriterById(KB::KWinUtil::KWinGuid(KB::KString(kAlphaId)));
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(writer->GetComponents().size(), 1u);
  restore.AddComponent(writer, writer->GetComponents()[0]);
  EXPECT_EQ(mark.Since("IVssBackupComponents::SetSelectedForRestore"), 1u);
  char record[512] = {};
  ASSERT_LE(W32SimVssRestoreRecord(record, sizeof record), sizeof record);
  EXPECT_EQ(std::string(record), std::string("select\t") + kAlphaId + "\t\t\tDb\tyes\n");
}

}  // namespace
