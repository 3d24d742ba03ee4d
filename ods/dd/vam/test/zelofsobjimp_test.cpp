// The edition's file-system object beside a running catalog: outside the edition it is never
// selected and asks the catalog nothing; in it, a selected fixed volume selects the object in
// the catalog (and none deselects it), a backup's begin adds the wholly selected mount path with
// everything beneath it, takes the host's file-system selection points and deselects the
// machine's ordinary file-system object; a context without a task does nothing at all.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kbundlestreammanager.h"
#include "kclassfactory.h"
#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "kheadermanager.h"
#include "ksysobjctx.h"
#include "kzelofsobjimp.h"
#include "odsxflt_int.h"
#include "odsxtask_int.h"
#include "sup/identity.h"
#include "sup/message.h"
#include "vam_catalog.h"
#include "vam_files.h"
#include "vam_memory_io.h"
#include "vam_objects.h"
#include "vam_sweep.h"
#include "vam_trace.h"
#include "w32sim/world.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::Edition;
using vam_test::Listed;
using vam_test::PathStream;
using vam_test::StatusOf;

constexpr char kObjectName[] = "Edition File Systems";

// C: wholly selected in the catalog where the test says so.
std::atomic<bool> g_selectC{false};
uint32_t SelectC(SVC_HANDLE, KB::KString const& path) {
  return g_selectC.load() && std::string(static_cast<char const*>(path)) == "C:\\"
             ? static_cast<uint32_t>(vam::kSelectionWhole)
             : 0;
}

// The catalog holds Host with the object and the machine's file-system object.
class ZelOfsTest : public CatalogVamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}};
  }
  void SetUp() override {
    CatalogVamTest::SetUp();
    if (HasFatalFailure()) return;
    host_ = Add(root_, CNT_DRV_MACHINE, "Host");
    object_ = Add(host_, vam::kClassObject, kObjectName);
    fileSystems_ = Add(host_, vam::kClassFileSystems, SvcGetMessagePtr(vam::kFileSystemsText));
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(SetHost(host_));
    g_selectC = false;
    vam::SetFileSelectionHook(SelectC);
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    ASSERT_NE(vam_test::MadeRoot(), nullptr);
    entry_.className = "KZelOfsObjImp";
    zel_ = std::make_unique<vam::KZelOfsObjImp>(manager_.get(), vam_test::MadeRoot(), entry_,
                                                KB::KString(kObjectName));
    record_ = std::make_unique<_tagODSTSK>();
    record_->taskView = view_;
  }
  void TearDown() override {
    objectCtx_.reset();
    client_.reset();
    zel_.reset();
    manager_.reset();
    vam::SetFileSelectionHook(nullptr);
    vam_test::MadeRoot() = nullptr;
    ReleaseTasks();
    CatalogVamTest::TearDown();
  }

  bool Selected(SVC_GUID const& id) {
    const _tagDTBPATH path = PathOf(id);
    return manager_->GetCatalogSelectionBits(view_, &path) != 0;
  }

  // A backup context of a data stream task on the catalog's view.
  vam::KSysObjCtx& Context() {
    _tagODSTSK* task = NewTask();
    EXPECT_NE(task, nullptr);
    task->taskView = view_;
    client_ = std::make_unique<vam::KClientCtx>(nullptr, task->handle);
    client_->InitializeForBackup({});
    objectCtx_ = zel_->CreateObjectCtx(client_.get(), task);
    return *objectCtx_;
  }

  SVC_GUID host_{}, object_{}, fileSystems_{};
  vam::ObjectEntry entry_;
  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<vam::KZelOfsObjImp> zel_;
  std::unique_ptr<_tagODSTSK> record_;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KSysObjCtx> objectCtx_;
};

TEST_F(ZelOfsTest, OutsideTheEditionTheObjectIsNeverSelectedAndTheCatalogUntouched) {
  const Edition edition(SVC_EDITION_PRODUCT);
  g_selectC = true;
  ASSERT_EQ(EntSelectObject(view_, &object_, 0), SVC_OK);
  // A task without a view: any catalog call would fail.
  record_->taskView = 0;
  bool chosen = true;
  EXPECT_EQ(StatusOf([&] { chosen = zel_->IsObjectSelected(record_.get()); }), SVC_OK);
  EXPECT_FALSE(chosen);
  record_->taskView = view_;
  EXPECT_FALSE(zel_->IsObjectSelected(record_.get()));
  EXPECT_TRUE(Selected(object_));
}

struct VolumeRow {
  char const* what;
  bool volumeSelected;
  bool selectedBefore;
};

TEST_F(ZelOfsTest, InTheEditionTheVolumesSelectionSelectsOrDeselectsTheObject) {
  const Edition edition(SVC_EDITION_ZEL);
  const VolumeRow rows[] = {
      {"a selected volume selects it", true, false},
      {"no selected volume deselects it", false, true},
  };
  for (VolumeRow const& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.selectedBefore) {
      ASSERT_EQ(EntSelectObject(view_, &object_, 0), SVC_OK);
    } else {
      ASSERT_EQ(EntDeselectObject(view_, &object_), SVC_OK);
    }
    g_selectC = row.volumeSelected;
    EXPECT_EQ(zel_->IsObjectSelected(record_.get()), row.volumeSelected);
    EXPECT_EQ(Selected(object_), row.volumeSelected);
  }
}

TEST_F(ZelOfsTest, AnObjectTheCatalogDoesNotHoldIsNotSelected) {
  const Edition edition(SVC_EDITION_ZEL);
  g_selectC = true;
  vam::KZelOfsObjImp missing(manager_.get(), vam_test::MadeRoot(), entry_,
                             KB::KString("Not In The Catalog"));
  bool chosen = true;
  EXPECT_EQ(StatusOf([&] { chosen = missing.IsObjectSelected(record_.get()); }), SVC_OK);
  EXPECT_FALSE(chosen);
}

TEST_F(ZelOfsTest, ABackupsBeginTakesTheSelectedVolumeAndDeselectsTheMachinesFileSystems) {
  const Edition edition(SVC_EDITION_ZEL);
  g_selectC = true;
  ASSERT_EQ(EntSelectObject(view_, &fileSystems_, 0), SVC_OK);
  ASSERT_TRUE(Selected(fileSystems_));
  vam::KSysObjCtx& context = Context();
  ASSERT_EQ(SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamOfs)), SVC_OK);
  TraceWatch trace;
  zel_->BackupBegin(&context);
  SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamOfs)));
  // The mount path with everything beneath it, and (from the system object's begin) the root of
  // the volume mounted there.
  EXPECT_EQ(Listed(context.GetBackupList()),
            (std::vector<std::string>{"\\\\?\\Volume{c0000000-0000-0000-0000-00000000000c}\\|*|-",
                                      "C:\\|*|r"}));
  EXPECT_EQ(trace.Count("KZelOfsObjImp Adding implied ofs selection C:\\", vam::kTraceVamOfs), 1u);
  EXPECT_FALSE(Selected(fileSystems_));
  EXPECT_EQ(client_->GetSelectedVolumes().size(), 1u);
}

TEST_F(ZelOfsTest, TheHostsFileSystemSelectionPointsBecomeTheBackupAndExcludeLists) {
  const Edition edition(SVC_EDITION_ZEL);
  const SVC_GUID drive = Add(fileSystems_, vam::kClassFileSystemFirst, "C:");
  const SVC_GUID data = Add(drive, vam::kClassFileSystemFirst + 1, "Data");
  const SVC_GUID temp = Add(data, vam::kClassFileSystemFirst + 1, "Temp");
  const SVC_GUID file = Add(drive, vam::kClassFileSystemSecondFirst, "boot.ini");
  // Points of other classes are passed over.
  const SVC_GUID other = Add(host_, vam::kClassObject, "Other");
  ASSERT_EQ(EntSelectObject(view_, &data, vam::kPointRecursive), SVC_OK);
  ASSERT_EQ(EntDeselectObject(view_, &temp), SVC_OK);
  ASSERT_EQ(EntSelectObject(view_, &file, 0), SVC_OK);
  ASSERT_EQ(EntSelectObject(view_, &other, 0), SVC_OK);
  vam::KSysObjCtx& context = Context();
  zel_->BackupBegin(&context);
  // With flag 0x20 everything beneath the point, else the point alone.
  EXPECT_EQ(Listed(context.GetBackupList()),
            (std::vector<std::string>{"C:\\Data\\|*|r", "C:\\|boot.ini|-"}));
  EXPECT_EQ(Listed(context.GetExcludeList()), (std::vector<std::string>{"C:\\Data\\Temp\\|*|r"}));
}

TEST_F(ZelOfsTest, APointThatCannotBeReadFailsTheBeginAfterTheFileSystemsAreDeselected) {
  const Edition edition(SVC_EDITION_ZEL);
  // A point of a file-system class outside the file-system tree: it has no path from there.
  const SVC_GUID point = Add(host_, vam::kClassFileSystemFirst, "E:");
  ASSERT_EQ(EntSelectObject(view_, &point, vam::kPointRecursive), SVC_OK);
  ASSERT_EQ(EntSelectObject(view_, &fileSystems_, 0), SVC_OK);
  vam::KSysObjCtx& context = Context();
  EXPECT_NE(StatusOf([&] { zel_->BackupBegin(&context); }), SVC_OK);
  EXPECT_FALSE(Selected(fileSystems_));
  // The system object's part did not run: no volume joined the snapshot.
  EXPECT_TRUE(client_->GetSelectedVolumes().empty());
}

TEST_F(ZelOfsTest, WithoutADataStreamTaskTheBeginDoesNothing) {
  const Edition edition(SVC_EDITION_ZEL);
  g_selectC = true;
  ASSERT_EQ(EntSelectObject(view_, &fileSystems_, 0), SVC_OK);
  client_ = std::make_unique<vam::KClientCtx>(nullptr, 0);
  client_->InitializeForBackup({});
  vam::KSysObjCtx context(client_.get(), zel_.get());
  zel_->BackupBegin(&context);
  EXPECT_TRUE(context.GetBackupList().empty());
  EXPECT_TRUE(client_->GetSelectedVolumes().empty());
  EXPECT_TRUE(Selected(fileSystems_));
}

// ---- The files a backup submits ----

// Its bundle's headers go to memory.
class MemoryZelObject : public vam::KZelOfsObjImp {
 public:
  using KZelOfsObjImp::KZelOfsObjImp;
  std::unique_ptr<vam::KHeaderManager> InstantiateHeaderManager(vam::KSysObjCtx*,
                                                                _tagODSOBJECT*) override {
    return std::make_unique<vam::KHeaderManager>(new vam_memory_io::MemoryIo, "KHeaderManager");
  }
};

// C:\Data of three files in the world's snapshot, the object's backup list: the task's path
// filters leave out "*.tmp", the client context's filter holds c.txt, and the streams record the
// paths submitted.
class ZelWalkTest : public ZelOfsTest {
 protected:
  void SetUp() override {
    ZelOfsTest::SetUp();
    if (HasFatalFailure()) return;
    const std::filesystem::path data = fresh_world::Environment::Folder() / "c" / "Data";
    std::filesystem::create_directories(data);
    for (char const* name : {"a.txt", "b.tmp", "c.txt"}) std::ofstream(data / name) << name;
    zel_ = std::make_unique<MemoryZelObject>(manager_.get(), vam_test::MadeRoot(), entry_,
                                             KB::KString(kObjectName));
    context_ = &Context();
    _tagODSTSK* task = tasks_.back().second;
    // The data stream's filters, which this process's service has not started.
    ASSERT_EQ(PrvInitFilters(0), SVC_OK);
    filtersStarted_ = true;
    ASSERT_EQ(OdsClsAddFilter(task, ODS_FILTER_PATH_EXCLUDE, "C:\\Data\\*.tmp", 0), SVC_OK);
    ASSERT_TRUE(client_->GetFilter()->AddPath(KB::KString("C:\\Data\\c.txt")));
    context_->GetBundleManager().GetStreamManager().SetBackupStreamMaker(
        [this](vam::KBundleEntryQueue* queue, uint32_t id) {
          return std::make_unique<PathStream>(queue, id, &paths_, &lock_);
        });
    zel_->AddFileToBackup(context_, KB::KString("C:\\Data"), KB::KString("*"), true);
    // The system object's begin alone: the catalog's part is not this test's.
    zel_->KSysObjImp::BackupBegin(context_);
    client_->CreateSnapshot();
    snap_ = static_cast<char const*>(client_->GetSnapPath(*context_->GetBackupList().front()));
    base_ = snap_.back() == '\\' ? snap_ : snap_ + "\\";
    ASSERT_EQ(SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamFilter)), SVC_OK);
    zel_->Open(context_, &record_);
  }
  void TearDown() override {
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamFilter)));
    if (filtersStarted_) SUP_IGNORE_STATUS(PrvDeinitFilters());
    ZelOfsTest::TearDown();
  }
  // Waits for the streams, closes the object and gives the paths submitted in order of name.
  std::vector<std::string> Submitted() {
    context_->GetBundleManager().GetStreamManager().ReportStreamErrors();
    zel_->Close(context_, &record_);
    std::vector<std::string> got;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      got = paths_;
    }
    std::sort(got.begin(), got.end());
    return got;
  }

  vam::KSysObjCtx* context_ = nullptr;
  _tagODSOBJECT record_{};
  bool filtersStarted_ = false;
  std::mutex lock_;
  std::vector<std::string> paths_;
  // The snapshot's C:\Data, and that with its closing separator.
  std::string snap_;
  std::string base_;
};

// The walk of C:\Data: a file of the task's path filters is left out with its line, one the
// client context's filter holds is left out silently.
TEST_F(ZelWalkTest, OnlyFilesNoFilterTakesAreSubmitted) {
  TraceWatch trace;
  zel_->BackupFiles(context_);
  EXPECT_EQ(Submitted(), (std::vector<std::string>{snap_, base_ + "a.txt"}));
  EXPECT_EQ(
      trace.Count("KZelOfsObjImp File filtered (legacy) C:\\Data\\b.tmp", vam::kTraceVamFilter),
      1u);
  EXPECT_EQ(trace.Count("c.txt", vam::kTraceVamFilter), 0u);
}

// A file the client context's filter cannot look up (its open fails) is taken as not in it,
// with its line: one the filter holds is then submitted, and the task's path filters still
// leave one of theirs out.
TEST_F(ZelWalkTest, AFileTheFilterCannotLookUpCountsAsNotInItAndThePathFiltersStillRun) {
  TraceWatch trace;
  vam::KFileDescriptor const& descriptor = *context_->GetBackupList().front();
  for (char const* name : {"a.txt", "b.tmp", "c.txt"}) {
    SCOPED_TRACE(name);
    // Both of the lookup's opens: for its attributes, then with read control.
    W32SimFailCalls("CreateFileW", 2, ERROR_ACCESS_DENIED);
    EXPECT_EQ(StatusOf([&] { zel_->SubmitPath(context_, descriptor, KB::KString(base_ + name)); }),
              SVC_OK);
    W32SimFailCalls("CreateFileW", 0, 0);
    EXPECT_EQ(trace.Count("KZelOfsObjImp Failed to check if file is filtered, assuming it is not " +
                              base_ + name + " ",
                          vam::kTraceVamFilter),
              1u);
  }
  EXPECT_EQ(Submitted(), (std::vector<std::string>{base_ + "a.txt", base_ + "c.txt"}));
  EXPECT_EQ(
      trace.Count("KZelOfsObjImp File filtered (legacy) C:\\Data\\b.tmp", vam::kTraceVamFilter),
      1u);
}

}  // namespace
