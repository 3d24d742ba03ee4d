// A host scan's merge of KR_LOAD_OBJECTS file objects (10^6 when unset) into one storage
// container, against SQLite doing the same keyed work, and media lookups among 10^4 media:
// - first load: each found object goes through the merge entry a scan calls (merged in
//   batches, the database lock taken per batch and handed over between steps, the catalog
//   files in continuous mode for the run, as SQLite's one transaction); SQLite upserts into a
//   table keyed by (parent, container, class, name);
// - second, unchanged load: the merge finds each object by its key and compares it; SQLite
//   looks each row up by its key and compares the columns;
// - a walk of the container's children against SQLite's ordered scan of the key;
// - the longest call of the merge entry (one that merges a whole batch, its waits for the lock
//   included) and the walks that start and end a merge (they hand the lock over every 25
//   objects);
// - GET_OBJECT by id from a second thread while KR_LOAD_BUSY_OBJECTS (20000 when unset) of the
//   reply are loaded into another container and loaded again unchanged, each step's changes
//   committed as a load in service commits them, and while the machine manager scans
//   KR_SCAN_MACHINES (1000 when unset) registered machines, one of which no longer answers and
//   is dropped: its p99 and its longest wait for the lock, and the longest catalog-lock hold,
//   bounded from above by the longest span between two of the reader's acquisitions, against
//   the goal of 10 ms;
// - media lookup by unique id and by barcode among 10^4 media (the last medium's key) through
//   the media key index, against SQLite's indexed lookup of each and the walk the index
//   replaced; and the index's build at start.
// The scan reply is held in memory and handed to the merge directly: a stand-in round trip per
// reply would measure the transport, not the merge. The engine runs in this process on a kernel
// of its own install tree, the catalog module's I/O entry behind a virtual instance.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbsx_int.h"
#include "dbsxfind_int.h"
#include "dbsxload_int.h"
#include "dbsxmachine_int.h"
#include "dbsxmedidx_int.h"
#include "dbsxmedmap_int.h"
#include "dbsxmod_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxreg_int.h"
#include "dbsxsess_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "driver_int.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kCatalogType = 0x7A01;
constexpr uint32_t kStartFlags = SVC_START_BASIC_SERVICES | SVC_START_SYSTEM;
constexpr uint32_t kVolumeClass = 0x601;
constexpr uint32_t kFileClass = 0x603;
constexpr uint32_t kMediaCount = 10000;
constexpr double kHoldGoalMs = 10;
// A client's pace: a GET_OBJECT every millisecond.
constexpr auto kReadPause = std::chrono::milliseconds(1);
// A machine's probe stands for a connection to it; the last machine no longer answers.
constexpr auto kProbeTime = std::chrono::microseconds(100);
constexpr uint32_t kMachinePortBase = 20000;
constexpr auto kScanBound = std::chrono::seconds(300);

struct State {
  fs::path root;
  SVC_HANDLE instance = 0;
  SVC_GUID volume{};
  SVC_GUID busyVolume{};  // loaded while GET_OBJECT runs beside the load
  std::vector<_tagDTBOBJECT> found;
  sqlite3* db = nullptr;
  bool loaded = false;
  bool sqliteLoaded = false;
  std::vector<SVC_GUID> media;
  uint32_t machines = 0;  // registered for the machine scan
  std::atomic<bool> scanning{false};
  Clock::time_point scanBegun{};  // the first probe's; written before `scanning` is set
};

State g;

uint32_t ObjectCount() {
  const char* text = std::getenv("KR_LOAD_OBJECTS");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 1000000u;
}

uint32_t MachineCount() {
  const char* text = std::getenv("KR_SCAN_MACHINES");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 1000u;
}

// Committed step by step the merge waits for the disk; KR_LOAD_BUSY_OBJECTS (20000 when unset)
// of the reply go into the container loaded beside GET_OBJECT.
size_t BusyCount() {
  const char* text = std::getenv("KR_LOAD_BUSY_OBJECTS");
  return text != nullptr ? std::strtoul(text, nullptr, 10) : 20000u;
}

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

bool StartCatalog() {
  const char* bin = std::getenv("KR_BIN_DIR");
  if (bin == nullptr) {
    std::fprintf(stderr, "KR_BIN_DIR must name the build's program directory\n");
    return false;
  }
  g.root = fs::temp_directory_path() / ("kr_load_bench_" + std::to_string(getpid()));
  const fs::path resource = g.root / "lin" / "x86_64" / "resource";
  fs::create_directories(resource);
  fs::create_directories(g.root / "config");
  fs::create_directories(g.root / "database");
  for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg", "krxxxdtb.msg"})
    fs::copy_file(fs::path(bin) / catalog, resource / catalog);
  std::ofstream(g.root / "config" / "krconfig.ini")
      << "[debug]\ndebugOutput=\n[configuration]\nnodeName=benchnode\nisDatabaseServer=yes\n"
         "passwordIterations=1000\nbindTo=localhost\n";
  if (SvcSetPathMap(PATH_MAP_CONFIG, (g.root / "config").c_str()) != SVC_OK) return false;
  const std::string program = (g.root / "lin" / "x86_64" / "load_bench").string();
  const char* arguments[] = {program.c_str()};
  if (SvcInitialize(kStartFlags, 1, arguments) != SVC_OK) return false;
  if (PrvInitModuleManager() != SVC_OK) return false;
  if (SvcSetPathMap(PATH_MAP_DATABASE, (g.root / "database").c_str()) != SVC_OK) return false;
  if (SvcAllocateVirtualInstance(0, "catalog", kCatalogType, 0, PrvDtbIoCommand, &g.instance) !=
          SVC_OK ||
      SvcStartInstance(g.instance, 0) != SVC_OK)
    return false;
  PrvDatabaseGuard lock;
  if (!lock.held()) return false;
  SVC_GUID root = DtbWellKnownIds().root;
  return DtbClsAddSimpleObject(Engine(), &root, DTB_OPTION_UNCHECKED, kVolumeClass, 0, "Volume",
                               &g.volume) == SVC_OK &&
         DtbClsAddSimpleObject(Engine(), &root, DTB_OPTION_UNCHECKED, kVolumeClass, 0,
                               "Busy volume", &g.busyVolume) == SVC_OK;
}

void Stop() {
  if (g.instance != 0) {
    SUP_IGNORE_STATUS(SvcStopInstance(g.instance));
    SUP_IGNORE_STATUS(SvcReleaseInstance(g.instance));
  }
  if (g.db != nullptr) sqlite3_close(g.db);
  SUP_IGNORE_STATUS(PrvDeinitModuleManager());
  SUP_IGNORE_STATUS(SvcDeinitialize(kStartFlags));
  std::error_code ignored;
  fs::remove_all(g.root, ignored);
}

// The scan reply: files as a host reports them, every tenth name past a primary record's 55.
void PlanScan() {
  const uint32_t count = ObjectCount();
  g.found.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    _tagDTBOBJECT& o = g.found[i];
    std::string name = "file " + std::to_string(i) + ".dat";
    if (i % 10 == 0) name += " with a name longer than a primary record holds " + name;
    std::strncpy(o.name, name.c_str(), sizeof o.name - 1);
    o.classId = kFileClass;
    o.createTime = 1000 + i;
    o.modifyTime = 2000 + i;
    o.accessTime = 3000 + i;
    o.dataSizeLow = i * 17;
  }
}

double Percentile(std::vector<double>* values, double percent) {
  if (values->empty()) return 0;
  std::sort(values->begin(), values->end());
  const size_t at = static_cast<size_t>(percent / 100.0 * (values->size() - 1));
  return (*values)[at];
}

struct Merge {
  double seconds = 0;
  double longestMs = 0;  // the longest call of the merge entry, the lock's waits included
  double beginMs = 0;    // the walk marking the existing children, lock given up every 25
  double endMs = 0;      // marking the unreported ones
  double commitMs = 0;   // the batch's end: the files committed
  double addsMs = 0;     // the merge entry's calls, all of them
  uint32_t status = SVC_OK;
};

Merge Refused() {
  Merge refused;
  refused.status = SVC_NOT_HANDLED;
  return refused;
}

// One load's merge of the whole reply; as a batch, the files in continuous mode around it and
// committed at its end.
Merge RunMerge(const SVC_GUID& volume, bool batch = true, size_t count = SIZE_MAX) {
  Merge result;
  DTB_LOAD_CONTEXT context{};
  context.request = Engine();
  context.limit = DTB_LOAD_DEFAULT_LIMIT;
  const auto begun = Clock::now();
  Clock::time_point step{};
  {
    PrvDatabaseGuard lock;
    if (!lock.held()) return Refused();
    if (batch) SUP_IGNORE_STATUS(PrvBeginCatalogBatch());
    step = Clock::now();
    result.status = PrvBeginMerge(&context, &volume);
    result.beginMs = std::chrono::duration<double, std::milli>(Clock::now() - step).count();
  }
  count = std::min(count, g.found.size());
  const auto adds = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    const _tagDTBOBJECT& object = g.found[i];
    if (result.status != SVC_OK) break;
    step = Clock::now();
    result.status = PrvMergeFoundObject(&context, &object);
    result.longestMs = std::max(
        result.longestMs, std::chrono::duration<double, std::milli>(Clock::now() - step).count());
  }
  result.addsMs = std::chrono::duration<double, std::milli>(Clock::now() - adds).count();
  {
    PrvDatabaseGuard lock;
    if (!lock.held()) return Refused();
    step = Clock::now();
    if (result.status == SVC_OK) result.status = PrvEndMerge(&context);
    result.endMs = std::chrono::duration<double, std::milli>(Clock::now() - step).count();
    step = Clock::now();
    if (batch) SUP_IGNORE_STATUS(DtbClsEndBackup());
    result.commitMs = std::chrono::duration<double, std::milli>(Clock::now() - step).count();
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  return result;
}

// ---- SQLite ----

bool Exec(const char* sql) {
  return sqlite3_exec(g.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool OpenSqlite() {
  if (g.db != nullptr) return true;
  const std::string path = (g.root / "load.sqlite").string();
  return sqlite3_open(path.c_str(), &g.db) == SQLITE_OK &&
         Exec(
             "CREATE TABLE objects (parent INTEGER, container INTEGER, class INTEGER, name TEXT, "
             "created INTEGER, modified INTEGER, accessed INTEGER, size INTEGER, "
             "PRIMARY KEY (parent, container, class, name)) WITHOUT ROWID");
}

// The upserts in one transaction; `commitMs` is its COMMIT's share.
bool SqliteUpserts(double* commitMs) {
  sqlite3_stmt* upsert = nullptr;
  if (sqlite3_prepare_v2(g.db,
                         "INSERT INTO objects VALUES (1, 0, ?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT "
                         "DO UPDATE SET created = ?3, modified = ?4, accessed = ?5, size = ?6",
                         -1, &upsert, nullptr) != SQLITE_OK)
    return false;
  bool ok = Exec("BEGIN");
  for (const _tagDTBOBJECT& o : g.found) {
    if (!ok) break;
    sqlite3_bind_int(upsert, 1, static_cast<int>(o.classId));
    sqlite3_bind_text(upsert, 2, o.name, -1, SQLITE_STATIC);
    sqlite3_bind_int64(upsert, 3, o.createTime);
    sqlite3_bind_int64(upsert, 4, o.modifyTime);
    sqlite3_bind_int64(upsert, 5, o.accessTime);
    sqlite3_bind_int64(upsert, 6, o.dataSizeLow);
    ok = sqlite3_step(upsert) == SQLITE_DONE;
    sqlite3_reset(upsert);
  }
  sqlite3_finalize(upsert);
  const auto commit = Clock::now();
  const bool committed = Exec("COMMIT");
  *commitMs = std::chrono::duration<double, std::milli>(Clock::now() - commit).count();
  return committed && ok;
}

// The unchanged load: each row found by its key and its columns compared.
bool SqliteLookups(uint64_t* unchanged) {
  sqlite3_stmt* find = nullptr;
  if (sqlite3_prepare_v2(g.db,
                         "SELECT created, modified, size FROM objects WHERE parent = 1 AND "
                         "container = 0 AND class = ?1 AND name = ?2",
                         -1, &find, nullptr) != SQLITE_OK)
    return false;
  bool ok = Exec("BEGIN");
  for (const _tagDTBOBJECT& o : g.found) {
    sqlite3_bind_int(find, 1, static_cast<int>(o.classId));
    sqlite3_bind_text(find, 2, o.name, -1, SQLITE_STATIC);
    if (sqlite3_step(find) == SQLITE_ROW && sqlite3_column_int64(find, 0) == o.createTime &&
        sqlite3_column_int64(find, 1) == o.modifyTime &&
        sqlite3_column_int64(find, 2) == o.dataSizeLow)
      ++*unchanged;
    sqlite3_reset(find);
  }
  sqlite3_finalize(find);
  return Exec("COMMIT") && ok;
}

// ---- Benchmarks ----

// GET_OBJECT by id from a second thread at a client's pace while the catalog works, recorded
// while `recording` is set (always when it is null). A hold of the lock by anyone else that
// begins after one of the thread's acquisitions ends before its next one, so the longest span
// between two of them bounds every hold from above; the longest wait for the lock is the
// longest time a request found the catalog busy.
class Reader {
 public:
  explicit Reader(const std::atomic<bool>* recording = nullptr)
      : recording_(recording), thread_([this] { Run(); }) {}
  // Stops the thread and reports its figures against the goal for a hold.
  void Report(benchmark::State& state) {
    running_.store(false);
    thread_.join();
    state.counters["get_object_max_us"] =
        micros_.empty() ? 0 : *std::max_element(micros_.begin(), micros_.end());
    state.counters["get_object_p99_us"] = Percentile(&micros_, 99);
    state.counters["get_objects"] = static_cast<double>(micros_.size());
    state.counters["lock_wait_max_ms"] = waitMaxMs_;
    state.counters["lock_hold_bound_ms"] = holdBoundMs_;
    state.counters["lock_hold_goal_ms"] = kHoldGoalMs;
    state.counters["lock_hold_within_goal"] = holdBoundMs_ <= kHoldGoalMs ? 1 : 0;
  }

 private:
  void Run() {
    const SVC_GUID volume = g.busyVolume;
    micros_.reserve(1u << 20);
    bool previous = false;
    Clock::time_point acquired{};
    while (running_.load()) {
      const auto asked = Clock::now();
      Clock::time_point got{};
      {
        PrvDatabaseGuard lock;
        if (!lock.held()) break;
        got = Clock::now();
        _tagDTBOBJECT object{};
        SUP_IGNORE_STATUS(DtbClsGetObject(Engine(), &volume, 0, &object));
      }
      const bool recorded = recording_ == nullptr || recording_->load();
      if (recorded) {
        micros_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - asked).count());
        waitMaxMs_ =
            std::max(waitMaxMs_, std::chrono::duration<double, std::milli>(got - asked).count());
        if (previous)
          holdBoundMs_ = std::max(
              holdBoundMs_, std::chrono::duration<double, std::milli>(got - acquired).count());
      }
      previous = recorded;
      acquired = got;
      std::this_thread::sleep_for(kReadPause);
    }
  }

  const std::atomic<bool>* recording_;
  std::atomic<bool> running_{true};
  std::vector<double> micros_;
  double waitMaxMs_ = 0;
  double holdBoundMs_ = 0;
  std::thread thread_;
};

void ReportMerge(benchmark::State& state, const Merge& merge, const char* rate) {
  if (merge.status != SVC_OK) state.SkipWithError("the merge failed");
  state.SetIterationTime(merge.seconds);
  state.counters[rate] = g.found.size() / merge.seconds;
  state.counters["longest_merge_ms"] = merge.longestMs;
  state.counters["begin_merge_ms"] = merge.beginMs;
  state.counters["end_merge_ms"] = merge.endMs;
  state.counters["adds_ms"] = merge.addsMs;
  state.counters["commit_ms"] = merge.commitMs;
}

void BM_LoadFirstAdds(benchmark::State& state) {
  for (auto _ : state) {
    const Merge merge = RunMerge(g.volume);
    g.loaded = merge.status == SVC_OK;
    ReportMerge(state, merge, "adds_per_s");
  }
}
BENCHMARK(BM_LoadFirstAdds)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SqliteUpserts(benchmark::State& state) {
  for (auto _ : state) {
    if (!OpenSqlite()) state.SkipWithError("SQLite open failed");
    const auto begun = Clock::now();
    double commitMs = 0;
    const bool ok = SqliteUpserts(&commitMs);
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    if (!ok) state.SkipWithError("SQLite upserts failed");
    g.sqliteLoaded = ok;
    state.SetIterationTime(seconds);
    state.counters["adds_per_s"] = g.found.size() / seconds;
    state.counters["commit_ms"] = commitMs;
  }
}
BENCHMARK(BM_SqliteUpserts)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoadUnchangedLookups(benchmark::State& state) {
  if (!g.loaded) state.SkipWithError("no first load");
  for (auto _ : state) ReportMerge(state, RunMerge(g.volume), "lookups_per_s");
}
BENCHMARK(BM_LoadUnchangedLookups)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SqliteLookups(benchmark::State& state) {
  if (!g.sqliteLoaded) state.SkipWithError("no SQLite table");
  for (auto _ : state) {
    uint64_t unchanged = 0;
    const auto begun = Clock::now();
    const bool ok = SqliteLookups(&unchanged);
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    if (!ok || unchanged != g.found.size()) state.SkipWithError("SQLite lookups failed");
    state.SetIterationTime(seconds);
    state.counters["lookups_per_s"] = g.found.size() / seconds;
  }
}
BENCHMARK(BM_SqliteLookups)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A first load of another container, then an unchanged one, each with GET_OBJECT by id from
// a second thread throughout; no continuous mode around the run, so each step of the merge
// commits its changes as a load in service does, under the lock.
void BM_LoadBesideGetObject(benchmark::State& state) {
  for (auto _ : state) {
    Reader reader;
    const size_t count = BusyCount();
    const Merge first = RunMerge(g.busyVolume, false, count);
    const Merge second = RunMerge(g.busyVolume, false, count);
    reader.Report(state);
    if (first.status != SVC_OK || second.status != SVC_OK) state.SkipWithError("a merge failed");
    state.SetIterationTime(first.seconds + second.seconds);
    state.counters["objects"] = static_cast<double>(count);
    state.counters["adds_per_s"] = count / first.seconds;
    state.counters["lookups_per_s"] = count / second.seconds;
    state.counters["longest_merge_ms"] = std::max(first.longestMs, second.longestMs);
  }
}
BENCHMARK(BM_LoadBesideGetObject)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Machine scan ----

_tagSYSADR MachineAddress(uint32_t i) {
  _tagSYSADR address{};
  address.address[0] = 127;
  address.address[3] = 1;
  address.family = 1;
  address.port = kMachinePortBase + i;
  return address;
}

// Every machine answers after a connection's time but the last, which is dropped.
uint32_t ScanProbe(const _tagSYSADR* address, const char*) {
  if (!g.scanning.load()) {
    g.scanBegun = Clock::now();
    g.scanning.store(true);
  }
  std::this_thread::sleep_for(kProbeTime);
  return address->port == kMachinePortBase + g.machines - 1 ? uint32_t{DTB_STATUS_HOST_UNREACHABLE}
                                                            : uint32_t{SVC_OK};
}

// Registers the machines as their nodes' registration would; each one brings the machine
// manager's next scan to a few seconds after it.
uint32_t RegisterMachines(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    DTB_REG_RECORD record{};
    record.node = SVC_GUID{{0x1001, 0x5CA4, i + 1, 0}};
    record.instance = 0x40001;
    record.classId = CNT_DRV_MACHINE;
    record.flags = DTB_REG_ENABLED | DTB_REG_RUNNING;
    record.address = MachineAddress(i);
    const std::string name = "machine-" + std::to_string(i);
    uint32_t status = SVC_OK;
    {
      PrvDatabaseGuard lock;
      if (!lock.held()) return lock.status();
      status = DtbClsRegisterObject(0, &record, name.c_str());
    }
    if (status == SVC_OK) status = record.status;
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// GET_OBJECT beside one whole scan of the machine manager: recorded from the scan's first
// probe to its end.
void BM_MachineScanBesideGetObject(benchmark::State& state) {
  for (auto _ : state) {
    g.machines = MachineCount();
    g.scanning.store(false);
    PrvSetMachineProbe(ScanProbe);
    const uint64_t scans = PrvGetMachineScanCount();
    const uint32_t registered = RegisterMachines(g.machines);
    Reader reader(&g.scanning);
    const auto begun = Clock::now();
    while (registered == SVC_OK && PrvGetMachineScanCount() == scans &&
           Clock::now() - begun < kScanBound)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool scanned = PrvGetMachineScanCount() != scans && g.scanning.load();
    const double seconds =
        scanned ? std::chrono::duration<double>(Clock::now() - g.scanBegun).count() : 0;
    g.scanning.store(false);
    reader.Report(state);
    PrvSetMachineProbe(nullptr);
    if (registered != SVC_OK)
      state.SkipWithError(("machines not registered: " + std::to_string(registered)).c_str());
    else if (!scanned)
      state.SkipWithError("no scan within the bound");
    state.SetIterationTime(seconds);
    state.counters["machines"] = g.machines;
  }
}
BENCHMARK(BM_MachineScanBesideGetObject)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

uint32_t CountChild(const _tagDTBRQU*, _tagDTBOBJECT*, SVC_VARIANT* data) {
  ++*static_cast<uint64_t*>(data->value.pointer);
  return SVC_OK;
}

void BM_LoadWalk(benchmark::State& state) {
  if (!g.loaded) state.SkipWithError("no load");
  for (auto _ : state) {
    uint64_t children = 0;
    SVC_VARIANT data{};
    data.type = SVC_VT_POINTER;
    data.value.pointer = &children;
    const auto begun = Clock::now();
    uint32_t status = SVC_OK;
    {
      PrvDatabaseGuard lock;
      if (!lock.held()) state.SkipWithError("no lock");
      status = DtbClsEnumObjectChildren(Engine(), &g.volume,
                                        uint32_t{DTB_WALK_UNFILTERED} | DTB_ENUM_YIELD_25,
                                        CountChild, &data);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    if ((status != SVC_OK && status != SVC_NOT_FOUND) || children != g.found.size())
      state.SkipWithError("the walk missed objects");
    state.SetIterationTime(seconds);
    state.counters["objects_per_s"] = children / seconds;
  }
}
BENCHMARK(BM_LoadWalk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SqliteOrderedScan(benchmark::State& state) {
  if (!g.sqliteLoaded) state.SkipWithError("no SQLite table");
  for (auto _ : state) {
    sqlite3_stmt* scan = nullptr;
    uint64_t rows = 0;
    const auto begun = Clock::now();
    if (sqlite3_prepare_v2(g.db,
                           "SELECT class, name, created, modified, size FROM objects WHERE "
                           "parent = 1 ORDER BY parent, container, class, name",
                           -1, &scan, nullptr) == SQLITE_OK) {
      while (sqlite3_step(scan) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(scan, 1));
        ++rows;
      }
    }
    sqlite3_finalize(scan);
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    if (rows != g.found.size()) state.SkipWithError("the scan missed rows");
    state.SetIterationTime(seconds);
    state.counters["objects_per_s"] = rows / seconds;
  }
}
BENCHMARK(BM_SqliteOrderedScan)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Media lookup ----

std::string Barcode(uint32_t i) {
  return "BC" + std::to_string(100000 + i);
}
SVC_GUID UniqueId(uint32_t i) {
  return SVC_GUID{{0x4D454449, i + 1, 0x55, 0x1D}};
}

// 0, or the first failure of making the media and storing their keys.
uint32_t BuildMedia() {
  if (!g.media.empty()) return SVC_OK;
  PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  SVC_GUID home = DtbWellKnownIds().home;
  uint32_t status = DtbClsBeginBackup();
  for (uint32_t i = 0; status == SVC_OK && i < kMediaCount; ++i) {
    SVC_GUID id{};
    status = DtbClsAddSimpleObject(Engine(), &home, DTB_OPTION_UNCHECKED, OBJ_MEDIA, 0,
                                   ("Medium " + std::to_string(i)).c_str(), &id);
    const std::vector<uint8_t> property(DTB_MEDIA_PROPERTY_BYTES);
    if (status == SVC_OK)
      status = DtbClsPutProperty(Engine(), &id, DTB_MEDIA_PROPERTY, DTB_MEDIA_PROPERTY_BYTES, 0,
                                 property.data());
    const SVC_GUID unique = UniqueId(i);
    if (status == SVC_OK) status = DtbClsAssociateMediaUniqueId(Engine(), &id, &unique);
    if (status == SVC_OK) status = DtbClsAssociateMediaBarCode(Engine(), &id, Barcode(i).c_str());
    g.media.push_back(id);
  }
  const uint32_t ended = DtbClsEndBackup();
  return status != SVC_OK ? status : ended;
}

template <typename Lookup>
void MediaLookup(benchmark::State& state, Lookup lookup) {
  const uint32_t built = BuildMedia();
  if (built != SVC_OK) {
    state.SkipWithError(("media not built: " + std::to_string(built)).c_str());
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    SVC_GUID found{};
    const auto begun = Clock::now();
    uint32_t status = SVC_OK;
    {
      PrvDatabaseGuard lock;
      if (!lock.held()) break;
      status = lookup(&found);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
    if (status != SVC_OK || !DtbGuidEqual{}(found, g.media.back()))
      state.SkipWithError("the lookup missed the medium");
  }
  state.counters["p50_us"] = Percentile(&micros, 50);
  state.counters["p99_us"] = Percentile(&micros, 99);
}

void BM_MediaByUniqueId(benchmark::State& state) {
  const SVC_GUID unique = UniqueId(kMediaCount - 1);
  MediaLookup(state,
              [&](SVC_GUID* found) { return DtbClsMapMediaUniqueId(Engine(), &unique, found); });
}
BENCHMARK(BM_MediaByUniqueId)->Iterations(50)->Unit(benchmark::kMicrosecond);

void BM_MediaByBarcode(benchmark::State& state) {
  const std::string barcode = Barcode(kMediaCount - 1);
  MediaLookup(state, [&](SVC_GUID* found) {
    return DtbClsMapMediaBarCode(Engine(), barcode.c_str(), found);
  });
}
BENCHMARK(BM_MediaByBarcode)->Iterations(50)->Unit(benchmark::kMicrosecond);

// The walk every lookup made before the key index, and still makes where the index cannot tell.
void BM_MediaByUniqueIdWalk(benchmark::State& state) {
  const SVC_GUID unique = UniqueId(kMediaCount - 1);
  MediaLookup(state, [&](SVC_GUID* found) {
    return PrvWalkForMedia(Engine(), nullptr, nullptr, &unique, found);
  });
}
BENCHMARK(BM_MediaByUniqueIdWalk)->Iterations(10)->Unit(benchmark::kMicrosecond);

void BM_MediaByBarcodeWalk(benchmark::State& state) {
  const std::string barcode = Barcode(kMediaCount - 1);
  MediaLookup(state, [&](SVC_GUID* found) {
    return PrvWalkForMedia(Engine(), barcode.c_str(), nullptr, nullptr, found);
  });
}
BENCHMARK(BM_MediaByBarcodeWalk)->Iterations(10)->Unit(benchmark::kMicrosecond);

// The index's build at the catalog's start, over the 10^4 media.
void BM_MediaIndexBuild(benchmark::State& state) {
  const uint32_t built = BuildMedia();
  if (built != SVC_OK) {
    state.SkipWithError(("media not built: " + std::to_string(built)).c_str());
    return;
  }
  for (auto _ : state) {
    uint32_t status = SVC_OK;
    {
      PrvDatabaseGuard lock;
      if (!lock.held()) break;
      status = PrvBuildMediaIndex();
    }
    if (status != SVC_OK) state.SkipWithError("the index was not built");
  }
}
BENCHMARK(BM_MediaIndexBuild)->Iterations(3)->Unit(benchmark::kMillisecond);

// SQLite finds the last medium by its indexed unique id (range 0) or barcode (range 1).
void BM_SqliteMediaLookup(benchmark::State& state) {
  const bool byBarcode = state.range(0) == 1;
  if (!OpenSqlite() ||
      !Exec("CREATE TABLE IF NOT EXISTS media (id INTEGER PRIMARY KEY, uniq TEXT, barcode TEXT)") ||
      !Exec("CREATE INDEX IF NOT EXISTS media_uniq ON media (uniq)") ||
      !Exec("CREATE INDEX IF NOT EXISTS media_barcode ON media (barcode)")) {
    state.SkipWithError("SQLite media table failed");
    return;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(g.db, "INSERT OR REPLACE INTO media VALUES (?1, ?2, ?3)", -1, &insert,
                     nullptr);
  bool ok = Exec("BEGIN");
  for (uint32_t i = 0; ok && i < kMediaCount; ++i) {
    const std::string unique = std::to_string(UniqueId(i).data[1]);
    sqlite3_bind_int(insert, 1, static_cast<int>(i));
    sqlite3_bind_text(insert, 2, unique.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, Barcode(i).c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ok = Exec("COMMIT") && ok;
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(g.db,
                     byBarcode ? "SELECT id FROM media WHERE barcode = ?1"
                               : "SELECT id FROM media WHERE uniq = ?1",
                     -1, &find, nullptr);
  const std::string key =
      byBarcode ? Barcode(kMediaCount - 1) : std::to_string(UniqueId(kMediaCount - 1).data[1]);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begun = Clock::now();
    sqlite3_bind_text(find, 1, key.c_str(), -1, SQLITE_STATIC);
    const bool hit =
        sqlite3_step(find) == SQLITE_ROW && sqlite3_column_int(find, 0) == int{kMediaCount - 1};
    sqlite3_reset(find);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
    if (!ok || !hit) state.SkipWithError("SQLite lookup missed");
  }
  sqlite3_finalize(find);
  state.counters["p50_us"] = Percentile(&micros, 50);
  state.counters["p99_us"] = Percentile(&micros, 99);
}
BENCHMARK(BM_SqliteMediaLookup)->Arg(0)->Arg(1)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PlanScan();
  if (!StartCatalog()) {
    std::fprintf(stderr, "catalog start failed\n");
    Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Stop();
  return 0;
}
