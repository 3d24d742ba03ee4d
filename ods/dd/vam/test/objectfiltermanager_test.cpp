// The object filter manager over a test tree in the stand-in world: the size thread's intervals,
// a pass that sizes the objects without a filter and caches what they found, the sizes catalog
// records show before and after, a restart through the cache file, the global filter's reset,
// the low-priority half giving way to a task, the filters of unselected objects, and the
// manager's start, task begins and filter building.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dtb/records.h"
#include "fault_points.h"
#include "kclientctx.h"
#include "kfilter.h"
#include "kfilteraddthread.h"
#include "kglobal.h"
#include "kobjectfiltermanager.h"
#include "ksysobjctx.h"
#include "osux_fixture.h"
#include "sup++/kglobalapi.h"
#include "sup/datetime.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/trace.h"
#include "thread_int.h"
#include "timer_int.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "w32sim/world.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::StatusOf;

constexpr int64_t kStart = 1700000000;

KB::KString Text(std::string const& text) {
  return KB::KString(text.c_str());
}

// The kernel's clock as the test moves it; it stands still otherwise, so the size thread never
// ticks on its own and a set time does not move while a test looks at it. The kernel's threads
// may read it until the process ends.
std::atomic<uint64_t>& KernelNow() {
  static std::atomic<uint64_t> now{9000000};
  return now;
}

uint64_t ReadKernelClock(void*) {
  return KernelNow().load();
}

// The timer service rests a few milliseconds at most, so a moved clock is seen at once.
uint64_t ShortRest(void*, uint64_t, uint64_t, uint64_t) {
  return 2;
}

bool Has(osux_fixture::TraceCapture& trace, uint32_t traceClass, std::string const& text) {
  for (std::string const& line : trace.Texts(traceClass)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

[[noreturn]] void Fail(uint32_t code, char const* method) {
  throw KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceVamExc), code,
                   KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, method, nullptr);
}

// An object of the system-state container whose filter holds the files of its folder; each step
// is recorded, and the object's backup begin, its filtering or its record can be made to fail.
class SizedObject : public vam_test::QuietObject<vam::KVssObjImp> {
 public:
  SizedObject(vam::KManager* manager, vam::KSysCntImp* parent, std::string const& name,
              std::string folder, uint64_t estimate)
      : QuietObject(manager, parent, Text(name), KB::KWinUtil::KWinGuid{}, "SizedObject"),
        folder_(std::move(folder)),
        estimate_(estimate) {}
  bool IsRecordAvailable() override { return available_; }
  // Its context is stored first, so a failing begin is kept there; a failing make is not.
  std::unique_ptr<vam::KSysObjCtx> CreateObjectCtx(vam::KClientCtx* client,
                                                   _tagODSTSK* task) override {
    steps_.push_back("bind");
    if (failStore_) Fail(5081, "SizedObject::CreateObjectCtx");
    return std::make_unique<vam::KSysObjCtx>(client, this, task);
  }
  void BackupBegin(vam::KSysObjCtx* context) override {
    if (!noVolume_) context->GetClientCtx()->AddSelectedVolume(KB::KVolume(Text("C:\\")));
    if (failBegin_) Fail(5082, "SizedObject::BackupBegin");
  }
  void BackupEnd(vam::KSysObjCtx*) override { steps_.push_back("end"); }
  void BeginFilter(vam::KSysObjCtx* context, uint32_t entries, uint32_t threads) override {
    steps_.push_back("filter " + std::to_string(entries) + " " + std::to_string(threads));
    vam::BeginObjectFilter(context, GetName(), entries, threads);
  }
  void AddToFilter(vam::KSysObjCtx* context) override {
    if (failFilter_) Fail(5083, "SizedObject::AddToFilter");
    if (noVolume_) return;
    if (holdFilter_) HoldUntilCancelled(*context->GetClientCtx());
    vam::KFileDescriptor descriptor;
    descriptor.Set(Text(folder_), Text("*"), false);
    context->GetFilterAddManager().Submit(descriptor, descriptor.GetPath());
  }
  void EndFilter(vam::KSysObjCtx* context) override { vam::EndObjectFilter(context); }
  void AddExcludesToFilter(vam::KSysObjCtx*) override { steps_.push_back("excludes"); }
  uint64_t GetEstimatedSize() const override { return estimate_; }

  // Tells the test it is inside its filtering, then waits on the context's cancel event.
  void HoldUntilCancelled(vam::KClientCtx& client) {
    struct Waiter : vam::KCancelWaiter {
      std::mutex lock;
      std::condition_variable told;
      bool cancelled = false;
      void OnCancel() override {
        {
          const std::lock_guard<std::mutex> hold(lock);
          cancelled = true;
        }
        told.notify_all();
      }
    } waiter;
    client.AddCancelWaiter(&waiter);
    {
      const std::lock_guard<std::mutex> hold(holdLock_);
      held_ = true;
    }
    heldChanged_.notify_all();
    {
      std::unique_lock<std::mutex> hold(waiter.lock);
      sawCancel_ = waiter.told.wait_for(hold, std::chrono::seconds(30),
                                        [&] { return waiter.cancelled || client.IsCancelled(); });
    }
    client.RemoveCancelWaiter(&waiter);
    client.CheckCancel();
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> hold(holdLock_);
    return heldChanged_.wait_for(hold, std::chrono::seconds(30), [&] { return held_; });
  }

  std::string folder_;
  uint64_t estimate_;
  std::vector<std::string> steps_;
  bool holdFilter_ = false;
  std::mutex holdLock_;
  std::condition_variable heldChanged_;
  bool held_ = false;
  std::atomic<bool> sawCancel_{false};
  bool available_ = true;
  bool failStore_ = false;
  bool failBegin_ = false;
  // Its begin selects no volume and its filter holds nothing, as an object with no files.
  bool noVolume_ = false;
  bool failFilter_ = false;
};

// The system-state container: its objects in the order they were added.
class StateContainer : public vam_test::NamedContainer {
 public:
  explicit StateContainer(std::string name) : NamedContainer(std::move(name)) {}
  void GetAvailableObjects(std::vector<vam::KSysObjImp*>* list) override {
    for (auto& object : objects_) list->push_back(object.get());
  }
  vam::KSysObjImp* FindSysObject(KB::KString const& name) override {
    for (auto& object : objects_) {
      if (object->GetName() == name) return object.get();
    }
    return NamedContainer::FindSysObject(name);
  }
  std::vector<std::unique_ptr<SizedObject>> objects_;
};

class FilterManagerTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamSize));
    PrvSetKernelClock(ReadKernelClock, nullptr);
    ASSERT_EQ(SvcSetTime(static_cast<uint32_t>(kStart)), SVC_OK);
    ASSERT_EQ(SvcLoadMessage(vam::kMessageGroup, vam::kCatalogName), SVC_OK);
    char const* name = SvcGetMessagePtr(0x39001D);
    ASSERT_NE(name, nullptr);
    stateName_ = name;
    const fs::path world(fresh_world::Environment::Folder());
    cacheFile_ = world / "c" / "Temp" / vam::kFilterCacheName;
    fs::create_directories(cacheFile_.parent_path());
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, cacheFile_.parent_path().c_str()), SVC_OK);
    std::error_code ignored;
    fs::remove(cacheFile_, ignored);
    for (auto const& [name, bytes] : std::vector<std::pair<std::string, size_t>>{
             {"One/a.txt", 3}, {"One/b.txt", 5}, {"Two/c.txt", 7}, {"Other/d.txt", 11}}) {
      fs::create_directories((world / "c" / name).parent_path());
      std::ofstream(world / "c" / name) << std::string(bytes, 'f');
    }
    ASSERT_NO_FATAL_FAILURE(MakeManager());
  }
  void TearDown() override {
    ReleaseTasks();
    DropManager();
    std::error_code ignored;
    fs::remove(cacheFile_, ignored);
    SUP_IGNORE_STATUS(SvcUnloadMessage(vam::kMessageGroup));
    EXPECT_EQ(SvcSetTime(0), SVC_OK);
    PrvSetKernelClock(nullptr, nullptr);
    VamTest::TearDown();
  }

  // A manager whose tree holds the system-state container (unless told otherwise) with the
  // objects "One" (C:\One, 8 bytes, estimate 1234) and "Two" (C:\Two, 7 bytes, estimate 0).
  void MakeManager(bool withState = true) {
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    ASSERT_EQ(SvcUpdateLoadState(*manager_, INSTANCE_RUNNING), SVC_OK);
    manager_->Initialize();
    ASSERT_NE(vam_test::MadeRoot(), nullptr);
    if (!withState) return;
    state_ = &vam_test::MadeRoot()->AddChild<StateContainer>(stateName_);
    for (auto const& [name, folder, estimate] :
         std::vector<std::tuple<std::string, std::string, uint64_t>>{{"One", "C:\\One", 1234},
                                                                     {"Two", "C:\\Two", 0}}) {
      state_->objects_.push_back(
          std::make_unique<SizedObject>(manager_.get(), state_, name, folder, estimate));
    }
  }
  void DropManager() {
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    state_ = nullptr;
  }
  // A new manager without the cache the last one left.
  void FreshManager(bool withState = true) {
    DropManager();
    std::error_code ignored;
    fs::remove(cacheFile_, ignored);
    MakeManager(withState);
  }
  SizedObject& Object(size_t index) { return *state_->objects_.at(index); }
  vam::KObjectFilterManager& Filters() { return manager_->GetFilterManager(); }
  // The size thread started, for the intervals it sets; the still clock keeps it from ticking.
  void StartSizeThread() {
    Filters().Start();
    ASSERT_EQ(Filters().GetWaitInterval(), vam::kSizeIntervalMs);
  }
  struct Size {
    uint64_t bytes;
    uint32_t flags;
    bool operator==(Size const&) const = default;
  };
  // The size the object's catalog record shows, as its own fill gives it.
  static Size RecordSize(SizedObject& object) {
    _tagDTBOBJECT record{};
    object.PopulateObject(&record);
    return {uint64_t{record.dataSizeLow} | uint64_t{record.dataSizeHigh} << 32, record.flags};
  }
  // Which of the world's files the filter holds.
  static std::vector<std::string> Held(vam::KFilter const& filter) {
    const KB::KVolume c(Text("C:\\"));
    std::vector<std::string> held;
    for (char const* name : {"One\\a.txt", "One\\b.txt", "Two\\c.txt", "Other\\d.txt"}) {
      if (filter.ContainsPath(c, Text(std::string("C:\\") + name))) held.emplace_back(name);
    }
    return held;
  }
  vam::KFilter& Global() { return *manager_->GetListingCtx().GetFilter(); }

  std::unique_ptr<vam::KManager> manager_;
  StateContainer* state_ = nullptr;
  std::string stateName_;
  fs::path cacheFile_;
};

// ---- The size thread's passes ----

TEST_F(FilterManagerTest, APassSizesEveryObjectWithoutAFilterAndCachesWhatItFound) {
  // Before the pass a record shows the object's estimate, flagged as such.
  EXPECT_EQ(RecordSize(Object(0)), (Size{1234, vam::kRecordSizeEstimated}));
  EXPECT_EQ(RecordSize(Object(1)), (Size{0, vam::kRecordSizeUnknown}));
  EXPECT_FALSE(Filters().AllObjectsCached());
  ASSERT_NO_FATAL_FAILURE(StartSizeThread());
  osux_fixture::TraceCapture trace;
  Filters().Run();
  // One snapshot for both: each object begins, has its excludes added, is filtered with the
  // size pass's counts, and ends.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Object(i).steps_,
              (std::vector<std::string>{"bind", "excludes", "filter 256 1", "end"}))
        << i;
  }
  EXPECT_EQ(RecordSize(Object(0)), (Size{8, 0}));
  EXPECT_EQ(RecordSize(Object(1)), (Size{7, 0}));
  EXPECT_TRUE(Filters().AllObjectsCached());
  EXPECT_EQ(Filters().GetFilterTotals().GetDword64(), 15u);
  EXPECT_EQ(Filters().GetFilterFileCount(), 3u);
  EXPECT_EQ(Held(Global()), (std::vector<std::string>{"One\\a.txt", "One\\b.txt", "Two\\c.txt"}));
  // Every object cached: the next pass comes in a day.
  EXPECT_EQ(Filters().GetWaitInterval(), vam::kSizeIntervalDoneMs);
  EXPECT_TRUE(Has(trace, vam::kTraceVamSize,
                  "KObjectFilterManager Object does not have filter /" + stateName_ + "/One"));
  EXPECT_TRUE(Has(trace, vam::kTraceVamSize,
                  "KObjectFilterManager Updating object /" + stateName_ + "/Two Size 7"));
  // Nothing is left of the pass's snapshot.
  EXPECT_EQ(WorldSnapshots(), 0u);
}

TEST_F(FilterManagerTest, TheIntervalFollowsWhatAPassCouldDo) {
  enum class Tree { kNoState, kEmptyState, kObjects };
  struct Row {
    char const* what;
    bool winpe;
    Tree tree;
    bool failFilter;
    unsigned int interval;
  } const rows[] = {
      {"no system-state container", false, Tree::kNoState, false, vam::kSizeIntervalNever},
      {"no available objects", false, Tree::kEmptyState, false, vam::kSizeIntervalDoneMs},
      {"an object left without a filter", false, Tree::kObjects, true, vam::kSizeIntervalMs},
      // Last: the recovery environment cannot be left again.
      {"recovery environment", true, Tree::kObjects, false, vam::kSizeIntervalNever},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.winpe) SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
    ASSERT_NO_FATAL_FAILURE(FreshManager(row.tree != Tree::kNoState));
    if (row.tree == Tree::kEmptyState) state_->objects_.clear();
    if (row.tree == Tree::kObjects) Object(1).failFilter_ = row.failFilter;
    ASSERT_NO_FATAL_FAILURE(StartSizeThread());
    Filters().Run();
    EXPECT_EQ(Filters().GetWaitInterval(), row.interval);
    if (row.tree == Tree::kObjects) {
      // Sizing does not apply in the recovery environment: nothing is asked of the objects.
      EXPECT_EQ(Object(0).steps_.empty(), row.winpe);
      EXPECT_EQ(Filters().HasCachedFilter(&Object(1)), false);
    }
    Filters().Stop(true);
  }
}

TEST_F(FilterManagerTest, AFailingObjectIsTracedAndTheOthersAreStillSized) {
  Object(0).failFilter_ = true;
  Object(1).failBegin_ = true;
  osux_fixture::TraceCapture trace;
  Filters().ProcessObjects();
  // The first object's filter fails and it has none to merge; the second's failed begin is
  // kept on its context and it is filtered all the same.
  EXPECT_FALSE(Filters().HasCachedFilter(&Object(0)));
  EXPECT_TRUE(Filters().HasCachedFilter(&Object(1)));
  EXPECT_TRUE(
      Has(trace, vam::kTraceVamSize,
          "KObjectFilterManager Failed to build filter for object /" + stateName_ + "/One"));
  EXPECT_TRUE(Has(trace, vam::kTraceVamSize,
                  "KObjectFilterManager Failed to find filter for object /" + stateName_ + "/One"));
  EXPECT_EQ(Held(Global()), (std::vector<std::string>{"Two\\c.txt"}));
  EXPECT_EQ(Object(1).steps_,
            (std::vector<std::string>{"bind", "excludes", "filter 256 1", "end"}));
  // An object that cannot make its context ends the pass before any snapshot.
  ASSERT_NO_FATAL_FAILURE(FreshManager());
  Object(1).failStore_ = true;
  vam::KClientCtx& size = Filters().GetSizeCtx();
  EXPECT_EQ(StatusOf([&] {
              Filters().UpdateCachedObjects(size, {&Object(0), &Object(1)}, false, true, Global());
            }),
            5081u);
  size.DeregisterSnapshotProvider();
  EXPECT_FALSE(Filters().HasCachedFilter(&Object(0)));
  EXPECT_EQ(WorldSnapshots(), 0u);
}

TEST_F(FilterManagerTest, AnObjectWhoseRecordCannotBeFilledIsNotSized) {
  Object(1).available_ = false;
  Filters().ProcessObjects();
  EXPECT_TRUE(Filters().HasCachedFilter(&Object(0)));
  EXPECT_FALSE(Filters().HasCachedFilter(&Object(1)));
  EXPECT_EQ(Object(1).steps_, (std::vector<std::string>{"bind", "excludes", "end"}));
}

// With an empty global filter each new filter joins it as it is made; a global filter holding
// ids is emptied at the end and refilled from the filters of the objects just sized.
TEST_F(FilterManagerTest, TheFirstHalfResetsAGlobalFilterThatHoldsIds) {
  struct Row {
    char const* what;
    bool stale;
  } const rows[] = {{"empty", false}, {"holding a stale id", true}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(FreshManager());
    if (row.stale) Global().AddPath(Text("C:\\Other\\d.txt"));
    Filters().ProcessObjects();
    EXPECT_EQ(Held(Global()), (std::vector<std::string>{"One\\a.txt", "One\\b.txt", "Two\\c.txt"}));
  }
}

// A filter a day old is kept; one second older it is sized again, in the half that gives way
// to a running task before each object.
TEST_F(FilterManagerTest, AFilterOlderThanADayIsRefreshedUnlessATaskRuns) {
  Filters().ProcessObjects();
  for (size_t i = 0; i < 2; ++i) Object(i).steps_.clear();
  ASSERT_EQ(SvcSetTime(static_cast<uint32_t>(kStart + vam::kFilterMaxAgeSeconds)), SVC_OK);
  Filters().ProcessObjects();
  EXPECT_TRUE(Object(0).steps_.empty());
  ASSERT_EQ(SvcSetTime(static_cast<uint32_t>(kStart + vam::kFilterMaxAgeSeconds + 1)), SVC_OK);
  // A task's context: the pass prepares its snapshot, then gives way before the first object.
  _tagODSTSK* const task = NewTask();
  ASSERT_NE(task, nullptr);
  manager_->StoreClientCtx(task->handle, std::make_unique<vam::KClientCtx>(nullptr, 0), nullptr);
  EXPECT_TRUE(Filters().IsTerminated());
  Filters().ProcessObjects();
  EXPECT_EQ(Object(0).steps_, (std::vector<std::string>{"bind", "excludes"}));
  manager_->DeleteClientCtx(task->handle, nullptr);
  ASSERT_EQ(manager_->GetTaskCount(), 1u);
  ReleaseTasks();
  // The task's entry stays until the manager goes; a manager without one refreshes both.
  DropManager();
  ASSERT_NO_FATAL_FAILURE(MakeManager());
  EXPECT_FALSE(Filters().IsTerminated());
  Filters().ProcessObjects();
  EXPECT_EQ(Object(0).steps_,
            (std::vector<std::string>{"bind", "excludes", "filter 256 1", "end"}));
  EXPECT_EQ(Filters().GetSizeCtx().GetSelectedObjects().size(), 0u);
}

// A stop while a pass runs on the timer cancels the size context, so the object at work ends at
// its cancel check, and returns once the pass has ended; nothing more is cached.
TEST_F(FilterManagerTest, AStopCancelsARunningPassAndWaitsForIt) {
  fault_points::Guard points;
  points.Probe(kPrvTimerRestPoint, ShortRest, nullptr);
  Object(0).holdFilter_ = true;
  ASSERT_NO_FATAL_FAILURE(StartSizeThread());
  KernelNow().fetch_add(vam::kSizeIntervalMs);
  ASSERT_TRUE(Object(0).WaitHeld());
  Filters().Stop(true);
  EXPECT_TRUE(Object(0).sawCancel_.load());
  EXPECT_FALSE(Filters().IsActive());
  EXPECT_FALSE(Filters().HasCachedFilter(&Object(0)));
  EXPECT_FALSE(Filters().HasCachedFilter(&Object(1)));
  EXPECT_EQ(WorldSnapshots(), 0u);
}

// ---- The cache's users ----

TEST_F(FilterManagerTest, AfterARestartTheCatalogSizesAreUnchanged) {
  Filters().ProcessObjects();
  const Size one = RecordSize(Object(0));
  const Size two = RecordSize(Object(1));
  ASSERT_EQ(one, (Size{8, 0}));
  // The manager goes (the cache is written) and a new one reads it back.
  DropManager();
  ASSERT_TRUE(fs::exists(cacheFile_));
  ASSERT_NO_FATAL_FAILURE(MakeManager());
  EXPECT_EQ(RecordSize(Object(0)), one);
  EXPECT_EQ(RecordSize(Object(1)), two);
  EXPECT_TRUE(Filters().AllObjectsCached());
  // The loaded cache is merged into the global filter.
  EXPECT_EQ(Held(Global()), (std::vector<std::string>{"One\\a.txt", "One\\b.txt", "Two\\c.txt"}));
}

// A temporary directory on no volume of the world has no cache file to name: nothing is read,
// and the save at the end is reported as failed.
TEST_F(FilterManagerTest, ATemporaryDirectoryOnNoVolumeKeepsNoCache) {
  Filters().ProcessObjects();
  const fs::path world(fresh_world::Environment::Folder());
  const fs::path outside = world.parent_path() / (world.filename().string() + "-outside");
  fs::create_directories(outside);
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, outside.c_str()), SVC_OK);
  osux_fixture::TraceCapture trace;
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceCritical));
  DropManager();
  EXPECT_TRUE(
      Has(trace, vam::kTraceCritical, "KObjectFilterManager Failed to save filter inode cache"));
  EXPECT_FALSE(fs::exists(outside / vam::kFilterCacheName));
  ASSERT_NO_FATAL_FAILURE(MakeManager());
  EXPECT_TRUE(
      Has(trace, vam::kTraceVamSize, "KObjectFilterManager Filter cache beneath no volume"));
  EXPECT_FALSE(Filters().HasCachedFilter(&Object(0)));
  std::error_code ignored;
  fs::remove_all(outside, ignored);
}

TEST_F(FilterManagerTest, TheFiltersOfUnselectedObjectsComeFromTheCacheOrAreMadeAtOnce) {
  // "One" is cached by a pass; "Two" not, and is sized for the task.
  Filters().UpdateCachedObjects(Filters().GetSizeCtx(), {&Object(0)}, false, false, Global());
  Object(1).steps_.clear();
  ASSERT_FALSE(Filters().HasCachedFilter(&Object(1)));
  _tagODSTSK* const task = NewTask();
  ASSERT_NE(task, nullptr);
  vam::KFilter target;
  Filters().GetObjectFilters(task, {&Object(0), &Object(1)}, target);
  EXPECT_EQ(Held(target), (std::vector<std::string>{"One\\a.txt", "One\\b.txt", "Two\\c.txt"}));
  EXPECT_TRUE(Filters().HasCachedFilter(&Object(1)));
  EXPECT_EQ(Object(1).steps_,
            (std::vector<std::string>{"bind", "excludes", "filter 256 1", "end"}));
  // The cached one is merged, not sized again.
  EXPECT_EQ(Object(0).steps_,
            (std::vector<std::string>{"bind", "excludes", "filter 256 1", "end"}));
  vam::KFilter none;
  ASSERT_NO_FATAL_FAILURE(FreshManager());
  EXPECT_EQ(StatusOf([&] { Filters().GetMergedCachedObjectFilters(&Object(0), none); }), 64u);
}

// An unselected object with no files (no volume selected) is sized without a snapshot, which
// the service would refuse for a set without a volume; the task's filters are built all the same.
TEST_F(FilterManagerTest, AnObjectThatSelectsNoVolumeIsSizedWithoutASnapshot) {
  Object(1).noVolume_ = true;
  _tagODSTSK* const task = NewTask();
  ASSERT_NE(task, nullptr);
  const uint64_t snaps = W32SimCallCount("IVssBackupComponents::DoSnapshotSet");
  vam::KFilter target;
  EXPECT_EQ(StatusOf([&] { Filters().GetObjectFilters(task, {&Object(1)}, target); }), SVC_OK);
  EXPECT_EQ(W32SimCallCount("IVssBackupComponents::DoSnapshotSet"), snaps);
  EXPECT_TRUE(Filters().HasCachedFilter(&Object(1)));
  EXPECT_EQ(RecordSize(Object(1)), (Size{0, 0}));
  EXPECT_TRUE(Held(target).empty());
  // An object with files still takes its snapshot.
  Filters().GetObjectFilters(task, {&Object(0)}, target);
  EXPECT_EQ(W32SimCallCount("IVssBackupComponents::DoSnapshotSet"), snaps + 1);
  EXPECT_EQ(Held(target), (std::vector<std::string>{"One\\a.txt", "One\\b.txt"}));
}

// ---- The manager's use of it ----

// Started once in the manager's life: every task's begin stops it for good, as the shutdown
// does; the size context is cancelled with it.
TEST_F(FilterManagerTest, TheSizeThreadStartsOnceAtRegistrationAndATaskOrTheShutdownStopsIt) {
  struct Row {
    char const* what;
    uint32_t command;  // 0: the shutdown
    uint32_t jobClass;
  } const rows[] = {
      {"backup", IOCMD_ODS_BEGIN_BACKUP, vam::kJobClassBackup},
      {"restore", IOCMD_ODS_BEGIN_RESTORE, vam::kJobClassRestoreJob},
      {"verify", IOCMD_ODS_BEGIN_VERIFY, vam::kJobClassVerifyJob},
      {"shutdown", 0, 0},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    ReleaseTasks();
    ASSERT_NO_FATAL_FAILURE(FreshManager());
    manager_->PostRegister(0);
    EXPECT_TRUE(Filters().IsActive());
    EXPECT_EQ(Filters().GetWaitInterval(), vam::kSizeIntervalMs);
    if (row.command != 0) {
      _tagODSTSK* const task = NewTask(row.jobClass);
      ASSERT_NE(task, nullptr);
      manager_->TaskSignal(task, row.command, vam::kClassContainer);
    } else {
      manager_->Shutdown();
    }
    EXPECT_FALSE(Filters().IsActive());
    EXPECT_TRUE(Filters().GetSizeCtx().IsCancelled());
    manager_->PostRegister(0);
    EXPECT_FALSE(Filters().IsActive());
  }
}

TEST_F(FilterManagerTest, NoSizeThreadInTheRecoveryEnvironment) {
  SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
  manager_->PostRegister(0);
  EXPECT_FALSE(Filters().IsActive());
}

// A backup's filters take the cached filters of the objects it did not select, the listing
// filter is refilled from the cache, and the catalog learns the totals once every object is
// cached.
TEST_F(FilterManagerTest, ABackupsFiltersTakeTheCachedFiltersOfUnselectedObjects) {
  struct Row {
    char const* what;
    bool cached;
  } const rows[] = {{"nothing cached", false}, {"every object cached", true}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    ReleaseTasks();
    ASSERT_NO_FATAL_FAILURE(FreshManager());
    if (row.cached) Filters().ProcessObjects();
    Global().AddPath(Text("C:\\Other\\d.txt"));
    _tagODSTSK* const task = NewTask();
    ASSERT_NE(task, nullptr);
    vam::KClientCtx context(manager_.get(), task->handle);
    context.InitializeForBackup({});
    manager_->BuildFilters(task, context);
    // Unselected objects without a filter were sized for the task.
    EXPECT_EQ(Held(*context.GetFilter()),
              (std::vector<std::string>{"One\\a.txt", "One\\b.txt", "Two\\c.txt"}));
    EXPECT_EQ(Held(Global()), (std::vector<std::string>{"One\\a.txt", "One\\b.txt", "Two\\c.txt"}));
    const auto totals = VamCatalog::ReportedTotals();
    if (row.cached) {
      EXPECT_EQ(totals, (std::vector<std::pair<uint32_t, uint64_t>>{{3, 15}}));
    } else {
      EXPECT_TRUE(totals.empty());
    }
  }
}

}  // namespace
