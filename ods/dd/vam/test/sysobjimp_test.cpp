// The system object over test contexts of each operation: an open once until its close, a
// close that runs both its steps and throws the last failure, the object options by system
// version, the restore loop's dispatch over a bundle stream in memory, mount points beneath the
// descriptors, the backup walk of a world tree through the world's snapshot and the bundle
// manager, and the restart bookkeeping of a restore on the test's clocks (result flag and
// stamp, a second restore refused until the world restarts, the stamp's bound, every
// temporary path tried after a failed restore).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kbundlestreammanager.h"
#include "kclassfactory.h"
#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "kglobal.h"
#include "kheadermanager.h"
#include "kobjectfiltermanager.h"
#include "kpiecesheadermanager.h"
#include "ksysobjctx.h"
#include "ksysobjimp.h"
#include "kvsstext.h"
#include "ods++/kvamheader.h"
#include "ods/classdrv.h"
#include "sup++/kfileutil.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/datetime.h"
#include "thread_int.h"
#include "vam_bundlewriter.h"
#include "vam_files.h"
#include "vam_fixture.h"
#include "vam_memory_io.h"
#include "vam_objects.h"
#include "w32sim/file.h"
#include "w32sim/service.h"
#include "w32sim/system.h"

namespace fs = std::filesystem;

namespace {

// The pointer is kept only so that its initializer runs before main. googletest takes ownership of
// the environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_memory_io::MemoryIo;
using vam_test::PathStream;
using vam_test::StatusOf;

// The two codes differ so that a thrown status tells which step of a close it came from.
constexpr uint32_t kCloseFailure = 5081;
constexpr uint32_t kEndFailure = 5080;

[[noreturn]] void Throw(uint32_t code) {
  throw KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), code,
                   KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, "test", nullptr);
}

// A client context of the operation the test gives it.
class KindClient : public vam::KClientCtx {
 public:
  // The kind is fixed here and handed back by GetKind, so a context can claim to be a backup,
  // restore or listing without the client's own initialization having run.
  explicit KindClient(uint32_t kind, uint64_t task = 0) : KClientCtx(nullptr, task), kind_(kind) {}
  uint32_t GetKind() const override { return kind_; }
  uint32_t kind_;
};

// Counts the bundle's end; fails it with `endStatus` when set.
class EndHeaderManager : public vam::KHeaderManager {
 public:
  // `ends` is not owned and must outlive the last SignalEnd on this manager. An endStatus of 0
  // means the end succeeds.
  explicit EndHeaderManager(int* ends, uint32_t endStatus = 0)
      : KHeaderManager(new MemoryIo, "KHeaderManager"), ends_(ends), endStatus_(endStatus) {}
  void SignalEnd() override {
    // Counted before the throw, so an end that fails is still seen to have been tried.
    ++*ends_;
    if (endStatus_ != 0) Throw(endStatus_);
  }
  void Flush() override {}

 private:
  int* ends_;
  uint32_t endStatus_;
};

// The system object with its open, close and restore steps recorded; the steps that are not
// the test's subject fail while told to.
class StepObject : public vam::KSysObjImp {
 public:
  StepObject(vam::KManager* manager, char const* name = "Files")
      : KSysObjImp(manager, nullptr, KB::KString(name), "StepObject") {}

  void OpenForBackup(vam::KSysObjCtx* context, _tagODSOBJECT* object) override {
    steps.push_back("open backup");
    // With realOpen set the base runs too and opens the bundle manager. Otherwise the manager
    // stays closed and the test opens it with a header manager of its own.
    if (realOpen) KSysObjImp::OpenForBackup(context, object);
  }
  void OpenForRestore(vam::KSysObjCtx*, _tagODSOBJECT*) override {
    steps.push_back("open restore");
  }
  void CloseBackup(vam::KSysObjCtx*, _tagODSOBJECT*) override {
    // Recorded before the failure is thrown, so a failing close still shows in the steps.
    steps.push_back("close backup");
    if (closeStatus != 0) Throw(closeStatus);
  }
  void CloseRestore(vam::KSysObjCtx* context, _tagODSOBJECT* object) override {
    steps.push_back("close restore");
    if (realCloseRestore) KSysObjImp::CloseRestore(context, object);
  }
  void OnBundleBegin(vam::KSysObjCtx*, vam::KVamHeader&) override { steps.push_back("BBEG"); }
  void OnFileHeader(vam::KSysObjCtx*, vam::KVamHeader&, uint32_t alternate,
                    uint32_t openMode) override {
    // Both arguments go into the text: alternate 1 with open mode 2 is recorded as "FDEA 1 2".
    steps.push_back("FDEA " + std::to_string(alternate) + " " + std::to_string(openMode));
  }
  void OnFileData(vam::KSysObjCtx*, vam::KVamHeader&) override { steps.push_back("FDAA"); }
  // Unlike the other three header handlers here, this one also runs the base's handling, so the
  // end of a bundle has its real effect on the restore loop.
  void OnBundleEnd(vam::KSysObjCtx* context, vam::KVamHeader& header) override {
    steps.push_back("BEND");
    KSysObjImp::OnBundleEnd(context, header);
  }

  // The list grows across calls and contexts. A test that loops over rows clears it at the top of
  // the loop, or the steps of an earlier row would count against a later one.
  std::vector<std::string> steps;
  uint32_t closeStatus = 0;
  bool realOpen = false;
  bool realCloseRestore = false;
};

// The fixture gives a world with drives C and D, where D is also mounted in a folder of C, and one
// StepObject under an initialized manager. Tests ask for a context by operation, and holding one
// at a time is enough because the previous one is released first.
class SysObjImpTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    // Drive C is the folder c below the world's folder, so C:\Data\one in a Windows path is
    // c/Data/one to std::filesystem. The four backslashes in the mount line leave two in the file
    // that is written.
    return {{"drives", "[drives]\nC=c\nD=d\n"},
            {"volumeset",
             "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
             "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\n"
             "mount=C:\\\\Data\\\\Mnt\\\\\n"}};
  }
  void SetUp() override {
    VamTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so the failure has to be
    // asked for here before the world is used.
    if (HasFatalFailure()) return;
    for (char const* folder : {"c/Data/Mnt", "c/Other", "d"}) {
      fs::create_directories(fresh_world::Environment::Folder() / folder);
    }
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    // The object keeps the manager's raw pointer, so the manager is made first and reset last.
    object_ = std::make_unique<StepObject>(manager_.get());
  }
  void TearDown() override {
    // The order follows the raw pointers: the context refers to the client and the object, and the
    // object to the manager. Resetting in another order would leave a live object with a dangling
    // pointer.
    Release();
    client_.reset();
    object_.reset();
    manager_.reset();
    VamTest::TearDown();
  }

  // A context of the object in a client context of that operation; its streams record paths.
  vam::KSysObjCtx* Context(uint32_t kind, uint64_t task = 0) {
    // The previous context goes while its client is still alive, because the next line destroys
    // that client. A pointer returned earlier is therefore invalid after this call.
    Release();
    client_ = std::make_unique<KindClient>(kind, task);
    objectCtx_ = std::make_unique<vam::KSysObjCtx>(client_.get(), object_.get());
    // The maker is installed before the bundle manager is opened, so streams made for a backup are
    // PathStreams. They write into paths_ under pathLock_, and readers of paths_ take the same
    // lock.
    objectCtx_->GetBundleManager().GetStreamManager().SetBackupStreamMaker(
        [this](vam::KBundleEntryQueue* queue, uint32_t id) {
          return std::make_unique<PathStream>(queue, id, &paths_, &pathLock_);
        });
    return objectCtx_.get();
  }

  static fs::path Folder(char const* name) { return fresh_world::Environment::Folder() / name; }

  void Release() {
    // A test may end with its bundle manager still open. It is closed here through a quiet header
    // manager, before the context that owns it is destroyed.
    if (objectCtx_ != nullptr && objectCtx_->GetBundleManager().IsOpen()) {
      CloseQuietly(objectCtx_.get(), &quietRecord_);
    }
    objectCtx_.reset();
  }

  // The bundle manager's own header manager writes into a data-stream object, which the test's
  // record is not: a quiet one takes its place before the manager closes.
  void CloseQuietly(vam::KSysObjCtx* context, _tagODSOBJECT* record) {
    // The bundle manager takes ownership of the header manager it is given. Opening again over an
    // open manager replaces the current one, so the end signalled by Deinitialize goes to the
    // counter in quietEnds_.
    context->GetBundleManager().OpenStream(context, record, 0, new EndHeaderManager(&quietEnds_),
                                           false, false);
    context->GetBundleManager().Deinitialize();
  }

  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<StepObject> object_;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KSysObjCtx> objectCtx_;
  // The lock and the list are declared after objectCtx_ and so are destroyed before it. TearDown
  // must already have released the context, since its streams point to both.
  std::mutex pathLock_;
  std::vector<std::string> paths_;
  int quietEnds_ = 0;
  _tagODSOBJECT quietRecord_{};
};

// ---- Open and close ----

TEST_F(SysObjImpTest, AnObjectOpensOnceUntilItClosesAndClosesOnlyWhenOpen) {
  // A listing context has no steps to run, yet Open still marks it open and Close marks it closed.
  const struct {
    uint32_t kind;
    std::vector<std::string> steps;
  } rows[] = {
      {vam::kContextBackup, {"open backup", "close backup"}},
      {vam::kContextRestore, {"open restore", "close restore"}},
      {vam::kContextListing, {}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.kind);
    object_->steps.clear();
    vam::KSysObjCtx* context = Context(row.kind);
    _tagODSOBJECT record{};
    // Given a value before the open, so that the check for kSequence below shows the open
    // overwriting what the record held.
    record.value44 = 1;
    // A close before the first open must do nothing, so no step may be recorded yet.
    object_->Close(context, &record);
    EXPECT_TRUE(object_->steps.empty());
    object_->Open(context, &record);
    object_->Open(context, &record);
    EXPECT_TRUE(context->IsOpen());
    EXPECT_EQ(record.value20, 0u);
    EXPECT_EQ(record.value45, 0u);
    EXPECT_EQ(record.value44, vam::KSysObjImp::kSequence);
    object_->Close(context, &record);
    object_->Close(context, &record);
    EXPECT_FALSE(context->IsOpen());
    // Compared after two opens and two closes: if the second open ran its step, a backup would
    // show "open backup" twice.
    EXPECT_EQ(object_->steps, row.steps);
  }
}

TEST_F(SysObjImpTest, AClosedObjectLeavesItsBundleManagerAlone) {
  vam::KSysObjCtx* context = Context(vam::kContextBackup);
  int ends = 0;
  _tagODSOBJECT record{};
  // The bundle manager is opened behind the object's back, so the context still counts as closed.
  // Close must go by the context's own state and leave the manager open, which TearDown's Release
  // then closes.
  context->GetBundleManager().OpenStream(context, &record, 0, new EndHeaderManager(&ends), false,
                                         false);
  object_->Close(context, &record);
  EXPECT_EQ(ends, 0);
  EXPECT_TRUE(context->GetBundleManager().IsOpen());
  EXPECT_TRUE(object_->steps.empty());
}

TEST_F(SysObjImpTest, ACloseRunsBothStepsAndThrowsTheLastFailure) {
  // The bundle's end fails with 5080 and the object's own close with 5081. In the last row both
  // fail and 5081 is thrown, which shows that the end runs first and that its failure does not
  // stop the close step.
  const struct {
    uint32_t endStatus;
    uint32_t closeStatus;
    uint32_t thrown;
  } rows[] = {
      {0, 0, SVC_OK},
      {kEndFailure, 0, kEndFailure},
      {0, kCloseFailure, kCloseFailure},
      {kEndFailure, kCloseFailure, kCloseFailure},
  };
  for (auto const& row : rows) {
    // The sums 0, 5080, 5081 and 10161 are distinct, so the trace tells the rows apart.
    SCOPED_TRACE(row.endStatus + row.closeStatus);
    object_->steps.clear();
    object_->closeStatus = row.closeStatus;
    vam::KSysObjCtx* context = Context(vam::kContextBackup);
    int ends = 0;
    _tagODSOBJECT record{};
    object_->Open(context, &record);
    // Opened after the object's Open, which leaves the manager closed here because realOpen is
    // false. The close then has a header manager whose end can be counted and made to fail.
    context->GetBundleManager().OpenStream(
        context, &record, 0, new EndHeaderManager(&ends, row.endStatus), false, false);
    EXPECT_EQ(StatusOf([&] { object_->Close(context, &record); }), row.thrown);
    EXPECT_EQ(ends, 1);
    // The manager has to be closed even when its end threw, or the next row would start from a
    // half-closed one.
    EXPECT_FALSE(context->GetBundleManager().IsOpen());
    EXPECT_EQ(object_->steps, (std::vector<std::string>{"open backup", "close backup"}));
  }
}

TEST_F(SysObjImpTest, ABackupOpensTheBundleManagerWithABundleHeaderManager) {
  object_->realOpen = true;
  vam::KSysObjCtx* context = Context(vam::kContextBackup);
  _tagODSOBJECT record{};
  // Nonzero beforehand, so the zeros checked below can come only from the open.
  record.counters[0] = 7;
  record.counters[1] = 8;
  object_->Open(context, &record);
  EXPECT_TRUE(context->GetBundleManager().IsOpen());
  EXPECT_NE(context->GetBundleManager().GetHeaderManager(), nullptr);
  EXPECT_EQ(record.counters[0], 0u);
  EXPECT_EQ(record.counters[1], 0u);
  CloseQuietly(context, &record);
}

TEST_F(SysObjImpTest, PiecesAreMadeForABackupAndRefusedOutsideOne) {
  for (uint32_t kind : {vam::kContextRestore, vam::kContextBackup}) {
    SCOPED_TRACE(kind);
    vam::KSysObjCtx* context = Context(kind);
    _tagODSOBJECT record{};
    record.objectFlags = vam::kOpenInPieces;
    // Declared outside the lambda so that it can be inspected after a throw, when the assignment
    // has not happened and it is still null.
    std::unique_ptr<vam::KHeaderManager> made;
    const uint32_t status =
        StatusOf([&] { made = object_->InstantiateHeaderManager(context, &record); });
    if (kind == vam::kContextBackup) {
      EXPECT_EQ(status, 0u);
      EXPECT_NE(dynamic_cast<vam::KPiecesHeaderManager*>(made.get()), nullptr);
    } else {
      EXPECT_EQ(status, SVC_BAD_ARGUMENT);
      EXPECT_EQ(made, nullptr);
    }
    // Making a header manager only hands it to the caller. It does not open the context's bundle
    // manager for either kind.
    EXPECT_FALSE(context->GetBundleManager().IsOpen());
  }
  // Without the flag a bundle is written.
  _tagODSOBJECT record{};
  std::unique_ptr<vam::KHeaderManager> bundle =
      object_->InstantiateHeaderManager(Context(vam::kContextBackup), &record);
  EXPECT_EQ(dynamic_cast<vam::KPiecesHeaderManager*>(bundle.get()), nullptr);
  EXPECT_NE(bundle, nullptr);
}

// The entry's bundle type 6 is reported both as bundle type and as object kind, and its type value
// 0x40 both as catalog options and as the record's icon. A name passed to the constructor wins
// over the entry's, and null falls back to it.
TEST_F(SysObjImpTest, AnObjectTakesItsEntrysFieldsAndShowsItsEstimateUntilItsFilterIsCached) {
  vam::ObjectEntry entry;
  entry.name = "From the table";
  entry.bundleType = 6;
  entry.flags = 0x10;
  // 5 << 30 is 5368709120, more than 32 bits hold, so the record must use both size halves: high 1
  // and low 0x40000000.
  entry.estimatedSize = 5ull << 30;
  entry.typeValue = 0x40;
  const struct {
    char const* name;
    char const* shown;
  } rows[] = {{nullptr, "From the table"}, {"Given", "Given"}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.shown);
    vam::KSysObjImp object(manager_.get(), nullptr, entry, row.name, "KSysObjImp");
    EXPECT_EQ(object.GetName(), row.shown);
    EXPECT_EQ(object.GetBundleType(), 6u);
    EXPECT_EQ(object.GetObjectKind(), 6u);
    EXPECT_EQ(object.GetFlags(), 0x10u);
    EXPECT_EQ(object.GetCatalogOptions(), 0x40u);
    EXPECT_EQ(object.GetEstimatedSize(), 5ull << 30);
    EXPECT_EQ(object.GetClassId(), vam::kClassObject);
    EXPECT_EQ(object.GetSequence(), vam::KSysObjImp::kSequence);
    _tagDTBOBJECT record{};
    object.PopulateObject(&record);
    EXPECT_EQ(record.classId, vam::kClassObject);
    EXPECT_EQ(record.kind, 6u);
    EXPECT_EQ(record.iconId, 0x40u);
    EXPECT_STREQ(record.name, row.shown);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ((uint64_t{record.dataSizeHigh} << 32) | record.dataSizeLow, 5ull << 30);
    EXPECT_NE(record.flags & vam::kRecordSizeEstimated, 0u);
  }
}

// ---- Object options by system version ----

class ObjectOptionsTest : public VamTest, public ::testing::WithParamInterface<int> {
 protected:
  // The parameter packs the version in decimal, major times ten plus minor: 52 gives major 5 and
  // minor 2.
  std::string WorldVersion() const override { return Version(GetParam() / 10, GetParam() % 10); }
};

TEST_P(ObjectOptionsTest, SystemsBefore5Dot3GetOption16) {
  StepObject object(nullptr);
  // The system reports major times 256 plus minor. 52 becomes 0x502, below 0x503, and expects
  // option 16; 60 becomes 0x600 and expects 0.
  const uint32_t version = static_cast<uint32_t>((GetParam() / 10) * 256 + GetParam() % 10);
  EXPECT_EQ(SvcGetOSVersion(), version);
  EXPECT_EQ(object.GetObjectOptions(nullptr), version < 0x503 ? 16u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, ObjectOptionsTest, ::testing::Values(50, 51, 52, 60, 61, 62));

// ---- The restore loop ----

class RestoreLoopTest : public SysObjImpTest {
 protected:
  // The object's bundle: begin, one file's descriptor, a chunk and its closing empty data
  // header, end; then a second begin that the loop must not read.
  static std::vector<uint8_t> Bundle(size_t* endAt) {
    // The header manager owns the stream, which this pointer only borrows. It stays valid to the
    // return, where the bytes are copied out before the writer is destroyed.
    auto* io = new MemoryIo;
    vam::KHeaderManager writer(io, "KHeaderManager");
    writer.Initialize(nullptr, 0);
    writer.SignalBegin();
    writer.WriteFileHeader(0, ODS::VamFileFields{}, {{u"C:\\Data\\a.txt", u""}});
    const uint8_t chunk[] = {1, 2, 3};
    writer.WriteFileData(0, std::span<uint8_t const>(chunk));
    // An empty span still writes a data header, which is why the loop is expected to dispatch
    // "FDAA" twice for one chunk.
    writer.WriteFileData(0, std::span<uint8_t const>());
    writer.SignalEnd();
    *endAt = io->stream.size();
    // Written after endAt was taken, so these bytes lie beyond the bundle and any read of them
    // would move the reader past endAt.
    writer.SignalBegin();
    return io->stream;
  }

  // A reader of the bytes bound to the context's bundle manager.
  MemoryIo* Read(vam::KSysObjCtx* context, std::vector<uint8_t> const& bytes,
                 vam::KHeaderManager* reader = nullptr) {
    auto* io = new MemoryIo;
    io->stream = bytes;
    if (reader == nullptr) reader = new vam::KHeaderManager(io, "KHeaderManager");
    context->GetBundleManager().OpenStream(context, &record_, 0, reader, false, false);
    // The stream belongs to the reader, and through it to the bundle manager. The pointer is good
    // for checking readAt while the manager still holds that reader.
    return io;
  }

  _tagODSOBJECT record_{};
};

TEST_F(RestoreLoopTest, EachHeaderIsDispatchedOnceAndNothingIsReadPastTheEnd) {
  vam::KSysObjCtx* context = Context(vam::kContextRestore);
  size_t endAt = 0;
  MemoryIo* io = Read(context, Bundle(&endAt));
  object_->RestoreFiles(context, 1, 2);
  EXPECT_EQ(object_->steps, (std::vector<std::string>{"BBEG", "FDEA 1 2", "FDAA", "FDAA", "BEND"}));
  // The steps alone would not show a header that was read and then dropped. The read position
  // does.
  EXPECT_EQ(io->readAt, endAt);
}

// Reports its second header as a type outside the object's four.
class StrangeTypeReader : public vam::KHeaderManager {
 public:
  explicit StrangeTypeReader(vam::KVamIo* io) : KHeaderManager(io, "KHeaderManager") {}
  bool ReadHeader() override {
    // The base reads first and fills the header; overwriting its type before that would be undone
    // by the read.
    const bool read = KHeaderManager::ReadHeader();
    // The type is the header's first four bytes. The stream itself is intact, so the reader
    // accepts the record and the refusal must come from the restore loop's dispatch.
    if (++headers_ == 2) std::memcpy(GetHeader().MutableBytes().data(), "XXXX", 4);
    return read;
  }

 private:
  int headers_ = 0;
};

// One row changes the type after a good read, the other changes the bytes on the stream so that
// the reader itself meets an unknown record. Both must end in the same status, after the begin was
// dispatched and before anything of the file was.
TEST_F(RestoreLoopTest, AHeaderOfAnotherTypeEndsTheRestoreWith4055) {
  const struct {
    char const* name;
    bool strange;
    bool unknownOnStream;
  } rows[] = {{"another type read", true, false}, {"an unknown record", false, true}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    object_->steps.clear();
    vam::KSysObjCtx* context = Context(vam::kContextRestore);
    size_t endAt = 0;
    std::vector<uint8_t> bytes = Bundle(&endAt);
    if (row.unknownOnStream) {
      const uint8_t descriptor[] = {'F', 'D', 'E', 'A'};
      auto at =
          std::search(bytes.begin(), bytes.end(), std::begin(descriptor), std::end(descriptor));
      // Fatal, because the next line writes through the iterator.
      ASSERT_NE(at, bytes.end());
      std::memcpy(&*at, "XXXX", 4);
    }
    auto* io = new MemoryIo;
    io->stream = bytes;
    vam::KHeaderManager* reader =
        row.strange ? new StrangeTypeReader(io) : new vam::KHeaderManager(io, "KHeaderManager");
    context->GetBundleManager().OpenStream(context, &record_, 0, reader, false, false);
    EXPECT_EQ(StatusOf([&] { object_->RestoreFiles(context, 0, 2); }), vam::kStatusCorruptRecord);
    EXPECT_EQ(object_->steps, std::vector<std::string>{"BBEG"});
  }
}

// ---- Mount points ----

TEST_F(SysObjImpTest, AMountPointBeneathADescriptorAddsItsVolumesRootFirst) {
  // The mount point C:\Data\Mnt counts for a descriptor above it whether or not that is recursive,
  // with or without a trailing separator. A descriptor naming the mount point itself adds nothing.
  const struct {
    char const* path;
    bool recursive;
    bool found;
  } rows[] = {
      {"C:\\Data", true, true},
      {"C:\\Data\\", false, true},
      {"C:\\Other", true, false},
      {"C:\\Data\\Mnt", false, false},
  };
  _tagODSTSK* task = NewTask();
  ASSERT_NE(task, nullptr);
  for (auto const& row : rows) {
    SCOPED_TRACE(row.path);
    client_.reset();
    objectCtx_.reset();
    client_ = std::make_unique<vam::KClientCtx>(nullptr, task->handle);
    client_->InitializeForBackup({});
    objectCtx_ = std::make_unique<vam::KSysObjCtx>(client_.get(), object_.get());
    object_->AddFileToBackup(objectCtx_.get(), KB::KString(row.path), KB::KString("*"),
                             row.recursive);
    // The descriptor is already in the list at this point. It is this call that looks for mount
    // points and puts the volume root in front of it, so the list grows from one entry to two.
    object_->BackupBegin(objectCtx_.get());
    auto const& list = objectCtx_->GetBackupList();
    // Fatal, since list[0] is read next. A wrong count would make that the descriptor instead of
    // the volume root.
    ASSERT_EQ(list.size(), row.found ? 2u : 1u);
    if (row.found) {
      EXPECT_STRCASEEQ(static_cast<char const*>(list[0]->GetPath()),
                       "\\\\?\\Volume{d0000000-0000-0000-0000-00000000000d}\\");
      EXPECT_EQ(list[0]->GetFileSpec(), "*");
      // The added root does not inherit the descriptor's recursion: in the first row the
      // descriptor is recursive and the root is not.
      EXPECT_FALSE(list[0]->IsRecursive());
    }
    EXPECT_EQ(list.back()->GetPath(), vam::AppendSep(KB::KString(row.path)));
    // The selected volumes follow the list: C for the descriptor, and D as well when its mount
    // point was found.
    EXPECT_EQ(client_->GetSelectedVolumes().size(), row.found ? 2u : 1u);
  }
}

// ---- The backup walk ----

TEST_F(SysObjImpTest, TheWalkSubmitsTheRootThenEachDirectoryBeforeItsFiles) {
  for (char const* folder : {"c/Data/one/two"}) fs::create_directories(Folder(folder));
  for (char const* file : {"c/Data/a.txt", "c/Data/one/b.txt", "c/Data/one/two/c.txt"}) {
    // a.txt lies beside the selected folder, not below it, so it must not turn up among the
    // submitted paths.
    std::ofstream(Folder(file)) << file;
  }
  _tagODSTSK* task = NewTask();
  ASSERT_NE(task, nullptr);
  client_ = std::make_unique<vam::KClientCtx>(nullptr, task->handle);
  client_->InitializeForBackup({});
  objectCtx_ = std::make_unique<vam::KSysObjCtx>(client_.get(), object_.get());
  objectCtx_->GetBundleManager().GetStreamManager().SetBackupStreamMaker(
      [this](vam::KBundleEntryQueue* queue, uint32_t id) {
        return std::make_unique<PathStream>(queue, id, &paths_, &pathLock_);
      });
  object_->AddFileToBackup(objectCtx_.get(), KB::KString("C:\\Data\\one"), KB::KString("*"), true);
  // A descriptor whose folder does not exist must neither fail the backup nor add a path.
  object_->AddFileToBackup(objectCtx_.get(), KB::KString("C:\\Missing"), KB::KString("*"), true);
  // The order matters from here on: descriptors are added first, BackupBegin settles the list, the
  // snapshot is taken of the selected volumes, and the walk then reads through the snapshot once
  // the object is open.
  object_->BackupBegin(objectCtx_.get());
  client_->CreateSnapshot();
  _tagODSOBJECT record{};
  object_->realOpen = true;
  object_->Open(objectCtx_.get(), &record);
  object_->BackupFiles(objectCtx_.get());
  objectCtx_->GetBundleManager().GetStreamManager().ReportStreamErrors();
  // No mount point lies beneath C:\Data\one, so the front entry is that descriptor and not a
  // volume root.
  const std::string snap =
      static_cast<char const*>(client_->GetSnapPath(*objectCtx_->GetBackupList().front()));
  const std::string base = snap.back() == '\\' ? snap : snap + "\\";
  std::vector<std::string> got;
  {
    const std::lock_guard<std::mutex> hold(pathLock_);
    got = paths_;
  }
  // The four are the folder itself, its file b.txt, the folder two and two\c.txt.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], snap);
  auto at = [&](std::string const& tail) {
    // A path that was not submitted gives the index 4, one past the end.
    return std::find(got.begin(), got.end(), base + tail) - got.begin();
  };
  // This alone would pass if two\c.txt had never been submitted, as its index would be 4. The two
  // checks after it rule that out.
  EXPECT_LT(at("two"), at("two\\c.txt"));
  EXPECT_LT(at("b.txt"), 4);
  EXPECT_LT(at("two\\c.txt"), 4);
  CloseQuietly(objectCtx_.get(), &record);
}

// ---- Restart bookkeeping ----

class RestoreStateTest : public SysObjImpTest {
 protected:
  void SetUp() override {
    SysObjImpTest::SetUp();
    if (HasFatalFailure()) return;
    // The wall clock starts at 1800000000 seconds and the uptime at 50000 seconds, which puts the
    // system's start at 1799950000.
    wall_ = 1'800'000'000;
    milliseconds_ = 50'000'000;
    PrvSetKernelLocalClock(Wall);
    W32SimSetClock(Milliseconds, nullptr);
    // The restart's renames are kept under the session manager's key.
    KB::KRegistry sessionManager;
    sessionManager.Create(HKEY_LOCAL_MACHINE,
                          KB::KString("SYSTEM\\CurrentControlSet\\Control\\Session Manager"), 0,
                          0xF003F);
  }
  void TearDown() override {
    // The clocks are unhooked before the base tears the world down, so nothing in that teardown
    // runs on the test's time.
    W32SimSetClock(nullptr, nullptr);
    PrvSetKernelLocalClock(nullptr);
    SysObjImpTest::TearDown();
  }
  static uint32_t Wall(uint32_t* time) {
    *time = wall_.load();
    return 0;
  }
  // The hooks are plain function pointers, so the clocks they read are static members, and atomic
  // in case another thread asks for the time.
  static uint64_t Milliseconds(void*) { return milliseconds_.load(); }
  static void Advance(uint32_t seconds) {
    // Both clocks move together, so the computed system start does not change: after 100 seconds
    // it is 1800000100 - 50100, still 1799950000. Moving one alone would look like a restart.
    wall_ += seconds;
    milliseconds_ += 1000ull * seconds;
  }
  // The seconds since 1970 the object takes for the system's last start.
  static uint64_t BootTime() { return SvcGetTimeEx() - GetTickCount64() / 1000; }

  static KB::KString Key() {
    KB::KString key("SOFTWARE\\$mfgRegistry$\\$productRegistry$");
    // Expand works in place on the placeholders between the dollar signs, so the path is usable
    // only after it.
    key.Expand();
    return key;
  }
  // The object's stamp is named by its relative catalog path.
  KB::KString Name() const { return static_cast<KB::KString>(object_->GetRelativePath()); }
  void Stamp(uint64_t time) const {
    KB::KRegistry registry;
    // Created and not just opened, so a test can set a stamp before any restore has made the key.
    registry.Create(HKEY_LOCAL_MACHINE, Key(), 0, 0xF003F);
    registry.SetValueQWORD(Name(), time);
  }
  uint64_t ReadStamp() const {
    KB::KRegistry registry;
    // Opening or reading throws when there is no key or value, which the test of a restore without
    // renames relies on.
    registry.Open(HKEY_LOCAL_MACHINE, Key(), 0, 0xF003F);
    return registry.GetValueQWORD(Name());
  }

  static inline std::atomic<uint32_t> wall_{0};
  static inline std::atomic<uint64_t> milliseconds_{0};
};

TEST_F(RestoreStateTest, ARestoreWithRenamesWaitsForTheWorldsRestart) {
  std::ofstream(Folder("c/new.txt")) << "new";
  std::ofstream(Folder("c/old.txt")) << "old";
  Advance(100);
  vam::KSysObjCtx* context = Context(vam::kContextRestore);
  object_->RestoreBegin(context);
  // The leading "!" follows Windows' list of pending renames, where it lets the rename replace an
  // existing target. Here old.txt exists.
  context->GetPendingRenames() +=
      std::make_pair(KB::KString("C:\\new.txt"), KB::KString("!C:\\old.txt"));
  object_->FinalizeRestore(context);
  _tagODSOBJECT record{};
  // This flag marks the object as restored. Without it the close takes the path of a failed
  // restore, as in the temporary path test below.
  record.objectFlags = vam::kObjectRestored;
  object_->realCloseRestore = true;
  object_->CloseRestore(context, &record);
  EXPECT_EQ(record.restoreEndFlags & vam::KSysObjImp::kRestoreAtRestart,
            vam::KSysObjImp::kRestoreAtRestart);
  // The clock has stood still since the advance, so the stamp must be exactly 1800000100.
  EXPECT_EQ(ReadStamp(), SvcGetTimeEx());
  // Still the same run of the system, however much later.
  Advance(3600);
  // The hour moved both clocks, so the system's start is still 1799950000, before the stamp of
  // 1800000100, and the second restore is refused.
  vam::KSysObjCtx* second = Context(vam::kContextRestore);
  EXPECT_EQ(StatusOf([&] { object_->RestoreBegin(second); }),
            vam::KSysObjImp::kStatusRestartPending);
  Advance(5);
  // The restart moves the system's start past the stamp, and from then on a restore may begin.
  ASSERT_EQ(W32SimRebootWorld(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(StatusOf([&] { object_->RestoreBegin(Context(vam::kContextRestore)); }), SVC_OK);
}

TEST_F(RestoreStateTest, ARestoreWithoutRenamesSetsNoFlagAndNoStamp) {
  vam::KSysObjCtx* context = Context(vam::kContextRestore);
  object_->FinalizeRestore(context);
  _tagODSOBJECT record{};
  record.objectFlags = vam::kObjectRestored;
  object_->realCloseRestore = true;
  object_->CloseRestore(context, &record);
  EXPECT_EQ(record.restoreEndFlags, 0u);
  // With no renames pending nothing was written, so the read is expected to throw.
  EXPECT_NE(StatusOf([&] { ReadStamp(); }), SVC_OK);
}

TEST_F(RestoreStateTest, AStampAtTheLastStartPassesOneSecondLaterFails) {
  Advance(1000);
  // The stamp is compared strictly: 1799949999 and 1799950000 pass, 1799950001 is later than the
  // system's start and is refused.
  const struct {
    int64_t offset;
    uint32_t status;
  } rows[] = {{-1, SVC_OK}, {0, SVC_OK}, {1, vam::KSysObjImp::kStatusRestartPending}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.offset);
    // The offset -1 is converted to unsigned and wraps, and the sum wraps back to the intended
    // value.
    Stamp(BootTime() + row.offset);
    EXPECT_EQ(StatusOf([&] { object_->CheckRestoreSuccessful(Context(vam::kContextRestore)); }),
              row.status);
  }
}

// Windows PE runs no restored system yet: a stamp left there waits for nothing, and its restores
// leave none behind (the recovery's own registry was read and written).
TEST_F(RestoreStateTest, InWindowsPeTheRestartBookkeepingIsLeftAlone) {
  Advance(1000);
  const uint64_t waiting = BootTime() + 100;
  Stamp(waiting);
  // Checked first in normal mode, so the success below can be due only to the switch to Windows
  // PE.
  ASSERT_EQ(StatusOf([&] { object_->CheckRestoreSuccessful(Context(vam::kContextRestore)); }),
            vam::KSysObjImp::kStatusRestartPending);
  SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
  EXPECT_EQ(StatusOf([&] { object_->CheckRestoreSuccessful(Context(vam::kContextRestore)); }),
            SVC_OK);
  Advance(10);
  object_->SaveRestoreState(Context(vam::kContextRestore));
  // A state saved by the call above would have replaced the stamp with the current time,
  // 1800001010. The old 1799950100 must still be there.
  EXPECT_EQ(ReadStamp(), waiting);
}

TEST_F(RestoreStateTest, AFailedRestoreTriesEveryTemporaryPath) {
  fs::create_directories(Folder("c/tmp2"));
  std::ofstream(Folder("c/tmp2/left.txt")) << "left";
  // An empty path's deletion throws.
  EXPECT_EQ(StatusOf([] { KB::KFileUtil::DeleteDirectory(KB::KString(), false); }),
            SVC_BAD_ARGUMENT);
  vam::KSysObjCtx* context = Context(vam::kContextRestore);
  // The path whose deletion throws is added first, so the folder is removed only if the close goes
  // on after a failure.
  context->AddTempPath(KB::KString());
  context->AddTempPath(KB::KString("C:\\tmp2"));
  // The flags stay zero, so the object does not count as restored and the close cleans up its
  // temporary paths.
  _tagODSOBJECT record{};
  object_->realCloseRestore = true;
  object_->CloseRestore(context, &record);
  EXPECT_FALSE(fs::exists(Folder("c/tmp2")));
  EXPECT_EQ(record.restoreEndFlags, 0u);
}

// ---- A restore through the restore streams ----

TEST_F(RestoreStateTest, ARestoreWritesTheObjectsFilesThroughItsStreams) {
  fs::create_directories(Folder("c/Restored"));
  std::ofstream(Folder("c/Restored/f.txt"), std::ios::binary) << "the saved bytes";
  // The file is captured while it exists and then removed, so the content checked at the end can
  // have come only from the restore.
  const vam_bundle::Saved saved = vam_bundle::SaveFile(KB::KString("C:\\Restored\\f.txt"));
  fs::remove(Folder("c/Restored/f.txt"));
  vam_bundle::BundleWriter writer;
  writer.File(0, saved, "C:\\Restored\\f.txt");
  auto* io = new MemoryIo;
  io->stream = writer.End();
  client_ = std::make_unique<vam::KClientCtx>(nullptr, 0);
  client_->InitializeForRestore_Stage1({});
  // The object as the class factory makes it, nothing of it overridden.
  vam::KSysObjImp plain(manager_.get(), nullptr, KB::KString("Plain"), "KSysObjImp");
  objectCtx_ = std::make_unique<vam::KSysObjCtx>(client_.get(), &plain);
  _tagODSOBJECT record{};
  // The manager is opened by hand with a reader over the bytes in memory, and RestoreObject then
  // reads from that stream.
  objectCtx_->GetBundleManager().OpenStream(
      objectCtx_.get(), &record, 0, new vam::KHeaderManager(io, "KHeaderManager"), false, false);
  plain.RestoreObject(objectCtx_.get());
  std::ifstream restored(Folder("c/Restored/f.txt"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "the saved bytes");
  // The whole bundle, its end included, must have been consumed.
  EXPECT_EQ(io->readAt, io->stream.size());
  // The context points to `plain` and was opened over `record`, both locals that die before
  // TearDown runs, so it has to go first.
  objectCtx_.reset();
}

}  // namespace
