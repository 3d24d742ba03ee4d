// The domain directory's object at its restore begin, over a world writer, a task and catalog
// calls that the test answers: in directory-services restore mode or without its writer it lets
// the restore go on; otherwise it raises its alert (golden bytes), polls for the answer a second
// apart on the kernel's held clock and refuses the restore with 3128 whatever comes, withdrawing
// the alert; a cancel ends the wait at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dtb/alert.h"
#include "dtb/objectid.h"
#include "fault_points.h"
#include "kacdobjimp.h"
#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kheadermanager.h"
#include "kvssobjctx.h"
#include "odsxtask_int.h"
#include "osux_fixture.h"
#include "sup++/win/kregistry.h"
#include "sup/datetime.h"
#include "sup/identity.h"
#include "thread_int.h"
#include "vam_bundlewriter.h"
#include "vam_files.h"
#include "vam_fixture.h"
#include "vam_memory_io.h"
#include "vam_objects.h"
#include "vam_writers.h"

namespace {

using vam_test::Edition;
using vam_test::StatusOf;
using vam_test::WriterSection;

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kWriterId[] = "{b2014c9e-8711-4c5c-a5a9-3cf384484757}";
constexpr char kInstance[] = "{11111111-0000-0000-0000-0000000000ad}";
constexpr char kOtherInstance[] = "{22222222-0000-0000-0000-0000000000ad}";
constexpr SVC_GUID kJob{{0x0A0B0C0D, 0x11121314, 0x21222324, 0x31323334}};
constexpr SVC_GUID kNode{{0x1002, 0x51525354, 0x61626364, 0x71727374}};
constexpr uint64_t kStart = 5000 * 1000;
constexpr SVC_HANDLE kAlert = 0x7788;

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

// What the catalog was asked, and how it answers the polls.
struct Catalog {
  std::vector<_tagDTBALERT_RQU> raised;
  SVC_HANDLE raiseView = 0;
  uint32_t raiseStatus = SVC_OK;
  uint32_t polls = 0;
  // The poll (counted from 1) that reads a reply, or fails with `failStatus`; 0 for none.
  uint32_t answerAt = 0;
  uint32_t failAt = 0;
  uint32_t failStatus = 0;
  std::vector<SVC_HANDLE> cancelled;
  // The clock, the waits between polls, and the wait in which the test cancels the context.
  std::atomic<uint64_t> now{kStart};
  uint32_t waits = 0;
  uint32_t cancelAtWait = 0;
  vam::KClientCtx* client = nullptr;
};

Catalog* gCatalog = nullptr;

uint32_t Raise(SVC_HANDLE view, _tagDTBALERT_RQU const* record, SVC_HANDLE* alert) {
  gCatalog->raised.push_back(*record);
  gCatalog->raiseView = view;
  if (gCatalog->raiseStatus != SVC_OK) return gCatalog->raiseStatus;
  *alert = kAlert;
  return SVC_OK;
}

uint32_t Reply(SVC_HANDLE, SVC_HANDLE alert, DTBALERT_RPL* reply) {
  EXPECT_EQ(alert, kAlert);
  const uint32_t poll = ++gCatalog->polls;
  if (poll == gCatalog->answerAt) {
    reply->value = DTB_ALERT_CONTINUE;
    return SVC_OK;
  }
  if (poll == gCatalog->failAt) return gCatalog->failStatus;
  return vam::kStatusAlertNoReply;
}

uint32_t Cancel(SVC_HANDLE, SVC_HANDLE alert) {
  gCatalog->cancelled.push_back(alert);
  return SVC_OK;
}

constexpr vam::DirectoryAlertCalls kCalls = {Raise, Reply, Cancel};

uint64_t ReadClock(void* context) {
  return static_cast<Catalog*>(context)->now.load();
}

// A wait between two polls: the test's clock moves on by what is left of it, except in the wait
// where the test cancels the context and leaves the wait to the cancel event.
uint64_t WaitStep(void* context, uint64_t left, uint64_t, uint64_t) {
  auto* catalog = static_cast<Catalog*>(context);
  if (++catalog->waits == catalog->cancelAtWait) {
    catalog->client->SetCancelled();
    return 0;
  }
  catalog->now.fetch_add(left);
  return 1;
}

// The domain directory's object with the tree's other operations doing nothing; the file
// headers of its restore are recorded with the flags they were handed on with.
class DirectoryObject : public vam_test::QuietObject<vam::KAcdObjImp> {
 public:
  explicit DirectoryObject(vam::KManager* manager)
      : QuietObject(manager, nullptr, KB::KString("Active Directory"), Id(kWriterId)) {}
  uint32_t GetSequence() const override { return KAcdObjImp::GetSequence(); }
  void RestoreBegin(vam::KSysObjCtx* context) override { KAcdObjImp::RestoreBegin(context); }
  void OnFileHeader(vam::KSysObjCtx*, vam::KVamHeader&, uint32_t alternate,
                    uint32_t openMode) override {
    fileHeaders.emplace_back(alternate, openMode);
  }
  void OnFileData(vam::KSysObjCtx*, vam::KVamHeader&) override {}
  std::vector<std::pair<uint32_t, uint32_t>> fileHeaders;
};

class AcdObjImpTest : public VamTest {
 protected:
  virtual std::string Registry() const { return ""; }
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"vss", WriterSection(kInstance, kWriterId, "NTDS") +
                        "[component]\ntype=1\nname=ntds\nselectable=yes\n"
                        "file=C:\\\\Windows\\\\NTDS\\t*\\tno\\t0\n"},
            {"registry", Registry()}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    gCatalog = &catalog_;
    vam::SetDirectoryAlertCalls(&kCalls);
    PrvSetKernelClock(ReadClock, &catalog_);
    points_.Probe(vam::kDirectoryAlertWaitPoint, WaitStep, &catalog_);
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    object_ = std::make_unique<DirectoryObject>(manager_.get());
    task_ = NewTask();
    ASSERT_NE(task_, nullptr);
    task_->jobId = kJob;
    {
      PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
      ASSERT_EQ(support.status(), SVC_OK);
      support->objectId = kNode;
    }
    client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
    catalog_.client = client_.get();
  }
  void TearDown() override {
    context_.reset();
    client_.reset();
    object_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    points_.Clear(vam::kDirectoryAlertWaitPoint);
    PrvSetKernelClock(nullptr, nullptr);
    vam::SetDirectoryAlertCalls(nullptr);
    gCatalog = nullptr;
    VamTest::TearDown();
  }
  // The object's context in a client context that knows the machine's writers.
  void WithWriter() {
    client_->InitializeForBackup({object_.get()});
    ASSERT_EQ(client_->GetWriters().size(), 1u);
    context_ =
        std::make_unique<vam::KVssObjCtx>(client_.get(), object_.get(), Id(kInstance), task_);
    ASSERT_NE(context_->GetWriter(), nullptr);
  }
  uint32_t RestoreBegin() {
    return StatusOf([&] { object_->RestoreBegin(context_.get()); });
  }
  uint64_t Elapsed() const { return catalog_.now.load() - kStart; }

  Catalog catalog_;
  fault_points::Guard points_;
  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<DirectoryObject> object_;
  _tagODSTSK* task_ = nullptr;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KVssObjCtx> context_;
};

TEST_F(AcdObjImpTest, TheDirectoryIsRestoredBeforeTheDefaultSequence) {
  EXPECT_EQ(object_->GetSequence(), 7500u);
}

// The alert, as the catalog receives it: code, flags, the task's job and its host, nothing else.
TEST_F(AcdObjImpTest, OutsideRestoreModeTheAlertIsRaisedOnTheTasksViewWithItsGoldenBytes) {
  ASSERT_NO_FATAL_FAILURE(WithWriter());
  catalog_.answerAt = 1;
  EXPECT_EQ(RestoreBegin(), vam::kStatusDirectoryRestoreRefused);
  ASSERT_EQ(catalog_.raised.size(), 1u);
  uint32_t jobClass = 0;
  SVC_HANDLE view = 0;
  ASSERT_EQ(OdsClsGetTaskJob(task_, &jobClass, &view), SVC_OK);
  EXPECT_EQ(catalog_.raiseView, view);
  uint8_t bytes[DTB_ALERT_RECORD_BYTES];
  DtbPutAlertRecord(bytes, catalog_.raised[0]);
  std::vector<uint8_t> golden(DTB_ALERT_RECORD_BYTES, 0);
  const uint8_t head[] = {
      0x38, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x04, 0x01,                          // 3128, flags
      0x0D, 0x0C, 0x0B, 0x0A, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21,  // the job
      0x34, 0x33, 0x32, 0x31,                                                  //
      0x02, 0x10, 0x00, 0x00, 0x54, 0x53, 0x52, 0x51, 0x64, 0x63, 0x62, 0x61,  // the host
      0x74, 0x73, 0x72, 0x71};
  std::copy(std::begin(head), std::end(head), golden.begin());
  EXPECT_EQ(std::vector<uint8_t>(std::begin(bytes), std::end(bytes)), golden);
}

struct AnswerRow {
  char const* name;
  uint32_t answerAt;    // 0: never
  uint32_t polls;       // how often the catalog was asked
  uint64_t elapsedMs;   // of the kernel's clock
  size_t noReplyLines;  // VAM_EXC lines of 1039
};

class AcdAnswerTest : public AcdObjImpTest, public ::testing::WithParamInterface<AnswerRow> {};

// An answer, at once or late, or none at all: the restore is refused and the alert withdrawn.
TEST_P(AcdAnswerTest, TheRestoreIsRefusedAndTheAlertWithdrawnWhateverTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(WithWriter());
  catalog_.answerAt = GetParam().answerAt;
  osux_fixture::TraceCapture trace;
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamExc));
  EXPECT_EQ(RestoreBegin(), vam::kStatusDirectoryRestoreRefused);
  EXPECT_EQ(catalog_.polls, GetParam().polls);
  EXPECT_EQ(Elapsed(), GetParam().elapsedMs);
  EXPECT_EQ(catalog_.cancelled, std::vector<SVC_HANDLE>{kAlert});
  size_t noReply = 0;
  for (std::string const& line : trace.Texts(vam::kTraceVamExc)) {
    if (line.find("Original: 1039 ") != std::string::npos) ++noReply;
  }
  EXPECT_EQ(noReply, GetParam().noReplyLines);
  bool refused = false;
  for (std::string const& line : trace.Texts(vam::kTraceCritical)) {
    refused = refused || line.find("Original: 3128 ") != std::string::npos;
  }
  EXPECT_TRUE(refused);
  SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamExc)));
}

INSTANTIATE_TEST_SUITE_P(Answers, AcdAnswerTest,
                         ::testing::Values(AnswerRow{"AtOnce", 1, 1, 0, 0},
                                           AnswerRow{"AtTheThirdPoll", 3, 3, 2000, 2},
                                           AnswerRow{"AtTheLastPoll", 1800, 1800, 1799000, 1799},
                                           AnswerRow{"Never", 0, 1800, 1800000, 1800}),
                         [](auto const& info) { return std::string(info.param.name); });

// A failed poll ends the wait with its own code, as critical; a cancel with 66, left as it is.
TEST_F(AcdObjImpTest, AFailedPollEndsTheWaitWithItsCodeAndWithdrawsTheAlert) {
  ASSERT_NO_FATAL_FAILURE(WithWriter());
  catalog_.failAt = 4;
  catalog_.failStatus = 5045;
  try {
    object_->RestoreBegin(context_.get());
    ADD_FAILURE() << "the restore went on";
  } catch (KB::KError const& error) {
    EXPECT_EQ(error.GetCcode(), 5045u);
    EXPECT_EQ(static_cast<uint32_t>(error.GetMessageMask()), vam::kTraceCritical);
  }
  EXPECT_EQ(catalog_.polls, 4u);
  EXPECT_EQ(Elapsed(), 3000u);
  EXPECT_EQ(catalog_.cancelled, std::vector<SVC_HANDLE>{kAlert});
}

// The cancel comes in the fifth wait: that wait ends at once, on the held clock, and the next
// poll's cancel check ends the restore begin before the catalog is asked again.
TEST_F(AcdObjImpTest, ACancelEndsTheWaitAtOnceAndWithdrawsTheAlert) {
  ASSERT_NO_FATAL_FAILURE(WithWriter());
  catalog_.cancelAtWait = 5;
  try {
    object_->RestoreBegin(context_.get());
    ADD_FAILURE() << "the restore went on";
  } catch (KB::KError const& error) {
    EXPECT_EQ(error.GetCcode(), vam::kStatusCancelled);
    EXPECT_NE(static_cast<uint32_t>(error.GetMessageMask()), vam::kTraceCritical);
  }
  EXPECT_EQ(catalog_.waits, 5u);
  EXPECT_EQ(catalog_.polls, 5u);
  EXPECT_EQ(Elapsed(), 4000u);
  EXPECT_EQ(catalog_.cancelled, std::vector<SVC_HANDLE>{kAlert});
}

TEST_F(AcdObjImpTest, AContextCancelledBeforeTheWaitAsksOnceRaisedAndWithdraws) {
  ASSERT_NO_FATAL_FAILURE(WithWriter());
  client_->SetCancelled();
  EXPECT_EQ(RestoreBegin(), vam::kStatusCancelled);
  EXPECT_EQ(catalog_.raised.size(), 1u);
  EXPECT_EQ(catalog_.polls, 0u);
  EXPECT_EQ(catalog_.cancelled, std::vector<SVC_HANDLE>{kAlert});
}

// An alert the catalog refuses: the restore is refused with the catalog's code, nothing polled.
TEST_F(AcdObjImpTest, AnAlertTheCatalogRefusesEndsTheRestoreBeginWithItsCode) {
  ASSERT_NO_FATAL_FAILURE(WithWriter());
  catalog_.raiseStatus = 1029;
  EXPECT_EQ(RestoreBegin(), 1029u);
  EXPECT_EQ(catalog_.polls, 0u);
  EXPECT_TRUE(catalog_.cancelled.empty());
}

// The object's earlier restore still waits for the restart: refused before anyone is asked.
TEST_F(AcdObjImpTest, AnEarlierRestoreWaitingForTheRestartRefusesBeforeTheAlert) {
  ASSERT_NO_FATAL_FAILURE(WithWriter());
  // A stamp after the system's last start, however long it has run.
  KB::KString key("SOFTWARE\\$mfgRegistry$\\$productRegistry$");
  key.Expand();
  KB::KRegistry registry;
  registry.Create(HKEY_LOCAL_MACHINE, key, 0, 0xF003F);
  registry.SetValueQWORD(static_cast<KB::KString>(object_->GetRelativePath()),
                         SvcGetTimeEx() + 86400);
  EXPECT_EQ(RestoreBegin(), vam::KSysObjImp::kStatusRestartPending);
  EXPECT_TRUE(catalog_.raised.empty());
}

// The edition that asks nobody refuses at once, under VAM_EXC: no alert, no poll, no wait.
TEST_F(AcdObjImpTest, TheEditionThatAsksNobodyRefusesAtOnceWithoutAnAlert) {
  ASSERT_NO_FATAL_FAILURE(WithWriter());
  const Edition edition(SVC_EDITION_ZEL);
  try {
    object_->RestoreBegin(context_.get());
    ADD_FAILURE() << "the restore went on";
  } catch (KB::KError const& error) {
    EXPECT_EQ(error.GetCcode(), vam::kStatusDirectoryRestoreRefused);
    EXPECT_EQ(static_cast<uint32_t>(error.GetMessageMask()), vam::kTraceVamExc);
  }
  EXPECT_TRUE(catalog_.raised.empty());
  EXPECT_EQ(catalog_.polls, 0u);
  EXPECT_EQ(Elapsed(), 0u);
  EXPECT_TRUE(catalog_.cancelled.empty());
}

// Whatever the manager asks, every file goes back to its own path in open mode 1.
TEST_F(AcdObjImpTest, TheFilesAreRestoredInPlaceWithOpenMode1) {
  ASSERT_NO_FATAL_FAILURE(WithWriter());
  vam_bundle::BundleWriter writer;
  writer.File(0, vam_bundle::Saved{ODS::VamFileFields{}, "abc"}, "C:\\Windows\\NTDS\\ntds.dit");
  writer.File(0, vam_bundle::Saved{ODS::VamFileFields{}, "de"}, "C:\\Windows\\NTDS\\edb.log");
  auto* io = new vam_memory_io::MemoryIo;
  io->stream = writer.End();
  _tagODSOBJECT record{};
  context_->GetBundleManager().OpenStream(
      context_.get(), &record, 0, new vam::KHeaderManager(io, "KHeaderManager"), false, false);
  object_->RestoreFiles(context_.get(), 1, 2);
  const std::vector<std::pair<uint32_t, uint32_t>> inPlace = {{0, 1}, {0, 1}};
  EXPECT_EQ(object_->fileHeaders, inPlace);
  EXPECT_EQ(io->readAt, io->stream.size());
}

// At the restore, the document named a writer instance this machine does not have.
TEST_F(AcdObjImpTest, WithoutItsWriterTheRestoreGoesOnUnasked) {
  client_->InitializeForRestore_Stage1({});
  context_ =
      std::make_unique<vam::KVssObjCtx>(client_.get(), object_.get(), Id(kOtherInstance), task_);
  ASSERT_EQ(context_->GetWriter(), nullptr);
  EXPECT_EQ(RestoreBegin(), SVC_OK);
  EXPECT_TRUE(catalog_.raised.empty());
  // The edition that asks nobody lets it go on too.
  const Edition edition(SVC_EDITION_ZEL);
  EXPECT_EQ(RestoreBegin(), SVC_OK);
}

// Windows runs in directory-services restore mode.
class AcdRestoreModeTest : public AcdObjImpTest {
 protected:
  std::string Registry() const override {
    return "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\SafeBoot"
           "\\\\Option\nvalue=4\\t02000000\\tOptionValue\n";
  }
};

TEST_F(AcdRestoreModeTest, InRestoreModeTheRestoreGoesOnUnasked) {
  ASSERT_TRUE(KB::KWinUtil::IsActiveDirectoryRestoreMode());
  ASSERT_NO_FATAL_FAILURE(WithWriter());
  EXPECT_EQ(RestoreBegin(), SVC_OK);
  EXPECT_TRUE(catalog_.raised.empty());
  EXPECT_EQ(catalog_.polls, 0u);
}

TEST_F(AcdRestoreModeTest, InRestoreModeTheEditionThatAsksNobodyGoesOnToo) {
  ASSERT_NO_FATAL_FAILURE(WithWriter());
  const Edition edition(SVC_EDITION_ZEL);
  EXPECT_EQ(RestoreBegin(), SVC_OK);
  EXPECT_TRUE(catalog_.raised.empty());
}

}  // namespace
