// The file filters over the stand-in world: the sets of file ids per volume, the worker threads
// that walk a writer's file descriptors in the snapshot, the counts they report to the catalog
// on the kernel clock, cancellation, files that cannot be opened, and an object's two filtering
// steps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fault_points.h"
#include "kclientctx.h"
#include "kfilter.h"
#include "kfilteraddthread.h"
#include "ksysobjctx.h"
#include "thread_int.h"
#include "timer_int.h"
#include "trace_int.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_trace.h"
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

const char kCVolume[] = "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";

KB::KString Text(std::string const& text) {
  return KB::KString(text.c_str());
}

// A volume the world does not have.
KB::KVolume Elsewhere() {
  KB::KVolume::_tagVOL_INFO info;
  info.guid = KB::KString("\\\\?\\Volume{dead0000-0000-0000-0000-00000000beef}\\");
  return KB::KVolume(info);
}

uint64_t IdOf(std::string const& path) {
  const KB::KBackupFile file(KB::KBackupFile::OPEN_STAT, Text(path), KB::KBackupFile::OPT_NONE,
                             INVALID_HANDLE_VALUE);
  return file.GetInode().GetDword64();
}

class FilterTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", kCVolume}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    // C:\Data: a.txt (3 bytes), b.txt (5), c.log (7), sub\x.txt (11), sub\y.log (13).
    data_ = fs::path(fresh_world::Environment::Folder()) / "c" / "Data";
    fs::create_directories(data_ / "sub");
    Write("a.txt", 3);
    Write("b.txt", 5);
    Write("c.log", 7);
    Write("sub/x.txt", 11);
    Write("sub/y.log", 13);
  }
  void Write(std::string const& name, size_t bytes) {
    std::ofstream(data_ / name) << std::string(bytes, 'f');
  }
  fs::path data_;
};

// ---- The filter ----

TEST_F(FilterTest, AFileIsHeldOnceOnItsVolumeAndCountedOnce) {
  vam::KFilter filter;
  EXPECT_EQ(filter.GetTime(), 0);
  const KB::KVolume c(Text("C:\\"));
  EXPECT_TRUE(filter.AddPath(Text("C:\\Data\\a.txt")));
  EXPECT_FALSE(filter.AddPath(Text("C:\\Data\\a.txt")));
  EXPECT_TRUE(filter.AddPath(Text("C:\\Data\\sub\\x.txt")));
  EXPECT_EQ(filter.GetSize().GetDword64(), 3u + 11u);
  EXPECT_EQ(filter.GetFileCount(), 2u);
  EXPECT_TRUE(filter.Contains(c, IdOf("C:\\Data\\a.txt")));
  EXPECT_TRUE(filter.ContainsPath(c, Text("C:\\Data\\sub\\x.txt")));
  EXPECT_FALSE(filter.ContainsPath(c, Text("C:\\Data\\b.txt")));
  // The same id on a volume that never received a file.
  EXPECT_FALSE(filter.Contains(Elsewhere(), IdOf("C:\\Data\\a.txt")));
  filter.Clear();
  EXPECT_FALSE(filter.Contains(c, IdOf("C:\\Data\\a.txt")));
  EXPECT_EQ(filter.GetSize().GetDword64(), 0u);
  EXPECT_EQ(filter.GetFileCount(), 0u);
}

TEST_F(FilterTest, AMergeAddsTheOthersIdsAndKeepsTheDestinationsTotal) {
  const KB::KVolume c(Text("C:\\"));
  vam::KFilter into;
  ASSERT_TRUE(into.AddPath(Text("C:\\Data\\a.txt")));
  vam::KFilter other;
  ASSERT_TRUE(other.AddPath(Text("C:\\Data\\a.txt")));
  ASSERT_TRUE(other.AddPath(Text("C:\\Data\\c.log")));
  into.Merge(other);
  EXPECT_EQ(into.GetSize().GetDword64(), 3u);
  EXPECT_EQ(into.GetFileCount(), 2u);
  EXPECT_TRUE(into.ContainsPath(c, Text("C:\\Data\\c.log")));
  EXPECT_EQ(other.GetFileCount(), 2u);
  // Into itself: nothing changes.
  into.Merge(into);
  EXPECT_EQ(into.GetFileCount(), 2u);
  EXPECT_EQ(into.GetSize().GetDword64(), 3u);
  into.SetTime(1700000000);
  EXPECT_EQ(into.GetTime(), 1700000000);
}

// A merge copies its source under the source's lock alone, so two filters merged into each other
// from two threads while a third fills one of them never deadlock and lose nothing.
TEST_F(FilterTest, MergesBothWaysWhileOneIsFilledEndWithEveryId) {
  const KB::KVolume c(Text("C:\\"));
  vam::KFilter first;
  vam::KFilter second;
  ASSERT_TRUE(second.AddPath(Text("C:\\Data\\b.txt")));
  const KB::KBackupFile a(KB::KBackupFile::OPEN_STAT, Text("C:\\Data\\a.txt"),
                          KB::KBackupFile::OPT_NONE, INVALID_HANDLE_VALUE);
  std::atomic<bool> go{false};
  auto merge = [&](vam::KFilter* into, vam::KFilter* from) {
    while (!go.load()) {
    }
    for (int i = 0; i < 2000; ++i) into->Merge(*from);
  };
  std::thread one(merge, &first, &second);
  std::thread two(merge, &second, &first);
  go.store(true);
  for (int i = 0; i < 2000; ++i) first.AddFile(c, a);
  one.join();
  two.join();
  first.Merge(second);
  second.Merge(first);
  EXPECT_TRUE(first.ContainsPath(c, Text("C:\\Data\\b.txt")));
  EXPECT_TRUE(second.ContainsPath(c, Text("C:\\Data\\a.txt")));
  EXPECT_EQ(first.GetSize().GetDword64(), 3u);
}

// ---- The workers over a snapshot ----

// The filter reports the catalog receives.
struct Deltas {
  struct Sent {
    uint32_t command;
    uint32_t count;
    uint64_t total;
  };
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::condition_variable& Changed() {
    static std::condition_variable changed;
    return changed;
  }
  static std::vector<Sent>& List() {
    static std::vector<Sent> sent;
    return sent;
  }
  static uint32_t Report(SVC_HANDLE, uint32_t command, const uint8_t* packet, uint32_t length) {
    if (length < 48) return SVC_BAD_ARGUMENT;
    {
      const std::lock_guard<std::mutex> hold(Mutex());
      List().push_back(
          {command, bytes::GetU32(packet + 44), length >= 56 ? bytes::GetU64(packet + 48) : 0});
    }
    Changed().notify_all();
    return SVC_OK;
  }
  static std::vector<Sent> Taken() {
    const std::lock_guard<std::mutex> hold(Mutex());
    return List();
  }
  static bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(Mutex());
    return Changed().wait_for(hold, std::chrono::seconds(30),
                              [&] { return List().size() >= count; });
  }
};

constexpr uint32_t kDelta = 72;

std::atomic<uint64_t>& HeldClock() {
  static std::atomic<uint64_t> clock{7000000};
  return clock;
}
uint64_t ReadHeldClock(void*) {
  return HeldClock().load();
}

struct Descriptor {
  char const* directory;
  char const* spec;
  bool recursive;
};

class FilterAddTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    if (HasFatalFailure()) return;
    for (uint32_t traceClass : {uint32_t{vam::kTraceVam}, uint32_t{vam::kTraceVamFilter},
                                uint32_t{vam::kTraceVamFilterStream}}) {
      SvcEnableMessage(static_cast<TRACE_MESSAGE>(traceClass));
    }
    PrvSetKernelClock(ReadHeldClock, nullptr);
    // The timer service looks at its timers every few milliseconds, so a timer comes due as
    // soon as the held clock is moved.
    points_.Set(kPrvTimerRestPoint, 2);
    task_ = NewTask();
    ASSERT_NE(task_, nullptr);
    catalog_ = VamCatalog::Calls();
    catalog_.hostReport = Deltas::Report;
    PrvOdsSetCatalogCalls(&catalog_);
    {
      const std::lock_guard<std::mutex> hold(Deltas::Mutex());
      Deltas::List().clear();
    }
    context_ = std::make_unique<vam::KClientCtx>(nullptr, task_->handle);
    context_->InitializeForBackup({});
    context_->AddSelectedVolume(KB::KVolume(Text("C:\\")));
    context_->CreateSnapshot();
    ASSERT_EQ(context_->GetSnappedVolumeCount(), 1u);
    testObject_ = std::make_unique<vam_test::NamedObject>(Text("Test Object"));
    object_ = ObjectCtx(context_.get());
  }
  void TearDown() override {
    context_.reset();
    testObject_.reset();
    W32SimFailCalls("CreateFileW", 0, 0);
    PrvSetKernelClock(nullptr, nullptr);
    FilterTest::TearDown();
  }
  vam::KSysObjCtx* ObjectCtx(vam::KClientCtx* client) {
    auto made = std::make_unique<vam::KSysObjCtx>(client, testObject_.get());
    vam::KSysObjCtx* context = made.get();
    client->StoreObjectCtx(std::move(made));
    return context;
  }
  static vam::KFileDescriptor Make(Descriptor const& row) {
    vam::KFileDescriptor descriptor;
    descriptor.Set(Text(row.directory), Text(row.spec), row.recursive);
    return descriptor;
  }
  // Each descriptor with its place in the snapshot.
  void Submit(vam::KSysObjCtx* object, std::vector<Descriptor> const& rows) {
    for (Descriptor const& row : rows) {
      const vam::KFileDescriptor descriptor = Make(row);
      object->GetFilterAddManager().Submit(descriptor, context_->GetSnapPath(descriptor));
    }
  }
  // The object's filter as its workers filled it, once they are done.
  std::shared_ptr<vam::KFilter> Filter(vam::KSysObjCtx* object, std::vector<Descriptor> const& rows,
                                       uint32_t threads = 0) {
    vam::BeginObjectFilter(object, Text("Test Object"), 0, threads);
    std::shared_ptr<vam::KFilter> filter = object->GetFilter();
    Submit(object, rows);
    vam::EndObjectFilter(object);
    return filter;
  }
  std::vector<std::string> Held(vam::KFilter const& filter) const {
    const KB::KVolume c(Text("C:\\"));
    std::vector<std::string> held;
    for (char const* name : {"Data", "Data\\a.txt", "Data\\b.txt", "Data\\c.log", "Data\\sub",
                             "Data\\sub\\x.txt", "Data\\sub\\y.log"}) {
      if (filter.Contains(c, IdOf(std::string("C:\\") + name))) held.emplace_back(name);
    }
    return held;
  }

  fault_points::Guard points_;
  ODS_CATALOG_CALLS catalog_{};
  _tagODSTSK* task_ = nullptr;
  std::unique_ptr<vam::KClientCtx> context_;
  // Made once the kernel runs, as every tracked object.
  std::unique_ptr<vam_test::NamedObject> testObject_;
  vam::KSysObjCtx* object_ = nullptr;
};

// What one descriptor walked in the snapshot adds: checked against the live files' ids, which
// the snapshot keeps; the one report at the end carries the ids and bytes added.
TEST_F(FilterAddTest, EachDescriptorAddsWhatItsWalkReaches) {
  struct Row {
    Descriptor descriptor;
    std::vector<std::string> held;
    uint64_t bytes;
    bool whole;
  };
  const Row rows[] = {
      {{"C:\\Data", "*", true},
       {"Data", "Data\\a.txt", "Data\\b.txt", "Data\\c.log", "Data\\sub", "Data\\sub\\x.txt",
        "Data\\sub\\y.log"},
       39,
       true},
      {{"C:\\Data", "*.*", true},
       {"Data", "Data\\a.txt", "Data\\b.txt", "Data\\c.log", "Data\\sub", "Data\\sub\\x.txt",
        "Data\\sub\\y.log"},
       39,
       true},
      {{"C:\\Data", "*.txt", false}, {"Data\\a.txt", "Data\\b.txt"}, 8, false},
      {{"C:\\Data", "*.txt", true}, {"Data\\a.txt", "Data\\b.txt", "Data\\sub\\x.txt"}, 19, false},
      {{"C:\\Data\\sub", "*", false}, {"Data\\sub\\x.txt", "Data\\sub\\y.log"}, 24, false},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(std::string(row.descriptor.directory) + " " + row.descriptor.spec);
    TraceWatch trace;
    {
      const std::lock_guard<std::mutex> hold(Deltas::Mutex());
      Deltas::List().clear();
    }
    context_->DeleteObjectCtx(testObject_.get());
    vam::KSysObjCtx* object = ObjectCtx(context_.get());
    const std::shared_ptr<vam::KFilter> filter = Filter(object, {row.descriptor});
    EXPECT_EQ(Held(*filter), row.held);
    EXPECT_EQ(filter->GetSize().GetDword64(), row.bytes);
    // The task's filter holds the object's ids now; its own total is not the object's.
    const std::vector<std::string> merged = Held(*context_->GetFilter());
    for (std::string const& name : row.held) {
      EXPECT_NE(std::find(merged.begin(), merged.end(), name), merged.end()) << name;
    }
    EXPECT_EQ(context_->GetFilter()->GetSize().GetDword64(), 0u);
    EXPECT_NE(object->GetFilter(), filter);
    EXPECT_EQ(trace.Count("Fully excluding recursive path ", vam::kTraceVamFilterStream),
              row.whole ? 1u : 0u);
    EXPECT_NE(trace.Count("   Snap path \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy",
                          vam::kTraceVamFilterStream),
              0u);
    const std::vector<Deltas::Sent> sent = Deltas::Taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, kDelta);
    EXPECT_EQ(sent[0].count, row.held.size());
    EXPECT_EQ(sent[0].total, row.bytes);
    EXPECT_EQ(trace.Critical(), 0u);
  }
}

// One worker takes the descriptors in order, so the second on the same folder finds the folder
// held already; a file two descriptors reach is counted once in the bytes and the report.
TEST_F(FilterAddTest, AFolderHeldAlreadyIsNotWalkedAgainAndAFileReachedTwiceCountsOnce) {
  {
    TraceWatch trace;
    const auto filter = Filter(object_, {{"C:\\Data", "*", true}, {"C:\\Data", "*", true}}, 1);
    EXPECT_EQ(trace.Count("Not processing entry path ", vam::kTraceVamFilterStream), 1u);
    EXPECT_EQ(trace.Count("KFilterAddThread Found ", vam::kTraceVam), 1u);
    EXPECT_EQ(filter->GetFileCount(), 7u);
    EXPECT_EQ(filter->GetSize().GetDword64(), 39u);
  }
  {
    const std::lock_guard<std::mutex> hold(Deltas::Mutex());
    Deltas::List().clear();
  }
  TraceWatch trace;
  const auto filter =
      Filter(object_, {{"C:\\Data\\sub", "*", false}, {"C:\\Data", "*.txt", true}}, 1);
  EXPECT_EQ(trace.Count("Not processing entry path "), 0u);
  EXPECT_EQ(Held(*filter), (std::vector<std::string>{"Data\\a.txt", "Data\\b.txt",
                                                     "Data\\sub\\x.txt", "Data\\sub\\y.log"}));
  EXPECT_EQ(filter->GetSize().GetDword64(), 3u + 5u + 11u + 13u);
  const std::vector<Deltas::Sent> sent = Deltas::Taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].count, 4u);
  EXPECT_EQ(sent[0].total, 32u);
}

// The object's section of the system profile decides the queue's entries and the workers; a
// value of 0 or none takes the caller's number, and 256 and 2 when that is 0 too.
TEST_F(FilterAddTest, TheProfileOrTheCallerOrTheDefaultsSizeThePool) {
  struct Row {
    char const* entries;
    char const* threads;
    uint32_t givenEntries;
    uint32_t givenThreads;
    uint32_t wantEntries;
    uint32_t wantThreads;
  };
  const Row rows[] = {
      {nullptr, nullptr, 0, 0, 256, 2}, {nullptr, nullptr, 10, 3, 10, 3},
      {"0", "0", 10, 3, 10, 3},         {"0", "0", 0, 0, 256, 2},
      {"20", "4", 10, 3, 20, 4},        {"7", nullptr, 0, 1, 7, 1},
  };
  char directory[SVC_PATH_BYTES] = {};
  ASSERT_EQ(SvcGetPathMap(6, sizeof directory, directory), SVC_OK);
  const fs::path profile = fs::path(directory) / "krconfig.ini";
  for (Row const& row : rows) {
    SCOPED_TRACE(std::to_string(row.givenEntries) + " " + std::to_string(row.givenThreads));
    {
      std::ofstream file(profile, std::ios::trunc);
      file << "[Other Object]\nfilterEntries=99\nfilterThreadCount=9\n[Test Object]\n";
      if (row.entries != nullptr) file << "filterEntries=" << row.entries << "\n";
      if (row.threads != nullptr) file << "filterThreadCount=" << row.threads << "\n";
    }
    vam::BeginObjectFilter(object_, Text("Test Object"), row.givenEntries, row.givenThreads);
    vam::KFilterAddManager& adder = object_->GetFilterAddManager();
    EXPECT_EQ(adder.GetThreadCount(), row.wantThreads);
    EXPECT_EQ(adder.GetTotalEntryCount(), row.wantEntries);
    vam::EndObjectFilter(object_);
  }
  fs::remove(profile);
}

// Every five seconds of the kernel clock the files and bytes added since the last report go to
// the catalog; a tick with nothing new sends nothing, and neither does the end.
TEST_F(FilterAddTest, TheTickReportsWhatWasAddedSinceTheLastAndNothingWithoutChange) {
  TraceWatch trace;
  vam::BeginObjectFilter(object_, Text("Test Object"), 0, 0);
  Submit(object_, {{"C:\\Data", "*", true}});
  ASSERT_TRUE(trace.WaitFor("KFilterAddThread Found "));
  // The clock has not moved: nothing was sent yet.
  EXPECT_TRUE(Deltas::Taken().empty());
  HeldClock().fetch_add(vam::kFilterReportMs);
  ASSERT_TRUE(Deltas::WaitFor(1));
  std::vector<Deltas::Sent> sent = Deltas::Taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, kDelta);
  EXPECT_EQ(sent[0].count, 7u);
  EXPECT_EQ(sent[0].total, 39u);
  object_->GetFilterAddManager().ReportTick();
  vam::EndObjectFilter(object_);
  EXPECT_EQ(Deltas::Taken().size(), 1u);
}

// A cancelled task stops the walk after the file in hand: the end of filtering gives 66, with
// no critical line, and a later submission is refused with 66 too.
TEST_F(FilterAddTest, ACancelledTaskEndsTheWalkWith66AndNoCriticalLine) {
  TraceWatch trace;
  trace.OnLine("KFilterAddThread Adding file ", [this] { context_->SetCancelled(); });
  vam::BeginObjectFilter(object_, Text("Test Object"), 0, 1);
  Submit(object_, {{"C:\\Data", "*", true}});
  EXPECT_EQ(StatusOf([&] { vam::EndObjectFilter(object_); }), vam::kStatusCancelled);
  EXPECT_EQ(trace.Count("KFilterAddThread Found "), 0u);
  vam::BeginObjectFilter(object_, Text("Test Object"), 0, 1);
  EXPECT_EQ(StatusOf([&] { Submit(object_, {{"C:\\Data", "*", true}}); }), vam::kStatusCancelled);
  EXPECT_EQ(StatusOf([&] { vam::EndObjectFilter(object_); }), vam::kStatusCancelled);
  EXPECT_EQ(trace.Critical(), 0u);
}

// A snapshot path that is not there is skipped with its line; the rest goes on.
TEST_F(FilterAddTest, AMissingSnapshotPathIsSkipped) {
  TraceWatch trace;
  vam::BeginObjectFilter(object_, Text("Test Object"), 0, 1);
  std::shared_ptr<vam::KFilter> filter = object_->GetFilter();
  const vam::KFileDescriptor descriptor = Make({"C:\\Data\\sub", "*", false});
  const KB::KString gone = context_->GetSnapPath(descriptor) + "\\gone";
  object_->GetFilterAddManager().Submit(descriptor, gone);
  object_->GetFilterAddManager().Submit(descriptor, context_->GetSnapPath(descriptor));
  vam::EndObjectFilter(object_);
  EXPECT_EQ(trace.Count(std::string("Path not present, skipping filter add ") +
                            static_cast<char const*>(gone),
                        vam::kTraceVamFilterStream),
            1u);
  EXPECT_EQ(Held(*filter), (std::vector<std::string>{"Data\\sub\\x.txt", "Data\\sub\\y.log"}));
  EXPECT_EQ(trace.Critical(), 0u);
}

// The host file behind a path of the world: the live one, or the snapshot's copy.
fs::path HostFile(bool snapshot, std::string const& relative) {
  const fs::path world = fresh_world::Environment::Folder();
  const fs::path live = world / "c" / relative;
  if (!snapshot) return live;
  for (auto const& entry : fs::recursive_directory_iterator(world)) {
    if (!entry.is_regular_file() || entry.path() == live) continue;
    const std::string text = entry.path().generic_string();
    if (text.size() >= relative.size() &&
        text.compare(text.size() - relative.size(), relative.size(), relative) == 0) {
      return entry.path();
    }
  }
  return {};
}

void RemoveHostFile(void* path) {
  std::error_code ignored;
  fs::remove(*static_cast<fs::path*>(path), ignored);
}

// A file the worker cannot open (gone between the folder's search and its open) fails the
// object's filtering with a job's task, traced as critical; without one it is left out and the
// walk goes on.
TEST_F(FilterAddTest, AFileThatCannotBeOpenedFailsATasksFilterAndIsSkippedWithout) {
  struct Row {
    bool task;
    uint32_t status;
    size_t critical;
  };
  for (Row const& row : {Row{true, ERROR_FILE_NOT_FOUND, 1}, Row{false, SVC_OK, 0}}) {
    SCOPED_TRACE(row.task ? "with a task" : "without");
    vam::KClientCtx listing(nullptr, 0);
    vam::KClientCtx* client = row.task ? context_.get() : &listing;
    vam::KSysObjCtx* object = row.task ? object_ : ObjectCtx(&listing);
    const vam::KFileDescriptor descriptor = Make({"C:\\Data\\sub", "*.txt", false});
    // The folder's path ends in a separator.
    const KB::KString path = row.task ? client->GetSnapPath(descriptor) : descriptor.GetPath();
    fs::path host = HostFile(row.task, "Data/sub/x.txt");
    ASSERT_FALSE(host.empty());
    // A first pass counts the opens of the folder's walk with one worker; the file's is the
    // last, so the file goes just before it.
    const uint64_t before = W32SimCallCount("CreateFileW");
    vam::BeginObjectFilter(object, Text("Test Object"), 0, 1);
    object->GetFilterAddManager().Submit(descriptor, path);
    vam::EndObjectFilter(object);
    const uint64_t opens = W32SimCallCount("CreateFileW") - before;
    ASSERT_GE(opens, 2u);
    TraceWatch trace;
    vam::BeginObjectFilter(object, Text("Test Object"), 0, 1);
    std::shared_ptr<vam::KFilter> filter = object->GetFilter();
    W32SimActAtCall("CreateFileW", opens - 1, RemoveHostFile, &host);
    object->GetFilterAddManager().Submit(descriptor, path);
    EXPECT_EQ(StatusOf([&] { vam::EndObjectFilter(object); }), row.status);
    W32SimActAtCall("CreateFileW", 0, nullptr, nullptr);
    EXPECT_FALSE(fs::exists(host));
    EXPECT_EQ(filter->GetFileCount(), 0u);
    EXPECT_EQ(trace.Count(std::string("KFilterAddThread Failed to open file for filter add ") +
                              static_cast<char const*>(path) + "x.txt",
                          vam::kTraceCritical),
              row.critical);
    if (!row.task) {
      EXPECT_EQ(trace.Count("KFilterAddThread Found 1 in path "), 1u);
      listing.DeleteObjectCtx(testObject_.get());
    }
  }
}

}  // namespace
