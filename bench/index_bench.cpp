// Index file throughput on 10^6 keys of 16 bytes against SQLite doing the same on a
// WITHOUT ROWID table keyed by the same texts, in the same run:
// - inserts in one batch (the index in continuous mode, SQLite in one transaction) and with a
//   commit per insert (a smaller run: each commit goes to disk, SQLite's in autocommit);
// - point lookups and an ordered cursor walk, warm and cold (the files dropped from the page
//   cache with posix_fadvise first), with p50 and p99 of single lookups.
// The index runs with record caches of 196 KiB, 2 MiB and 32 MiB; SQLite with its default
// cache of 2 MiB. Rates are in real time, the disk's waits included. Needs KR_BIN_DIR, the build's
// program directory, for the support catalog.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_kernel.h"
#include "index_int.h"
#include "sup/index.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Also the length of g_keys, the modulus of the lookups' stride and the count that a complete walk
// must reach. Six digits of a key hold its number, so a larger count would make keys longer than
// 15 characters.
constexpr uint32_t kKeys = 1000000;
constexpr uint32_t kEachKeys = 2000;  // inserts that commit one by one
constexpr uint32_t kColdLookups = 20000;
// The same value opens a new file in FillIndex and the finished one in IndexFind and IndexScan, so
// it must leave the keys of an existing file in place.
constexpr uint32_t kCreate = 0x823;
constexpr uint32_t kBuildCacheKiB = 32768;

std::string g_folder;
// A key's position here is the value stored with it. The strings must not change once StartKernel
// has filled them: SQLite is given pointers into them, not copies.
std::vector<std::string> g_keys;  // in random order, 15 characters and the terminator

// The index's callback for its key rules. A comparison takes the two keys in v[0] and v[1] and
// puts its result through v[2]; a length takes the key in v[0] and puts its result through v[1].
// For these ASCII keys strcmp gives the same order as SQLite's default collation, so both walks go
// through the keys alike.
uint32_t TextKeys(uint32_t operation, SVC_VARIANT* v) {
  const char* a = static_cast<const char*>(v[0].value.pointer);
  switch (operation) {
    case SVC_INDEX_COMPARE_KEYS:
      *v[2].value.pi32 = std::strcmp(a, static_cast<const char*>(v[1].value.pointer));
      return SVC_OK;
    // The terminator counts as part of the key: 16 bytes for 15 characters.
    case SVC_INDEX_KEY_LENGTH:
      *v[1].value.pu32 = static_cast<uint32_t>(std::strlen(a) + 1);
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

bool StartKernel() {
  if (!bench_kernel::StartRecordFiles("krindexbenchXXXXXX", &g_folder)) return false;
  // A fixed seed, so that each run inserts and looks up the same keys in the same order.
  std::mt19937 random(12345);
  for (uint32_t i = 0; i < kKeys; ++i) {
    char key[32];
    // A random draw of 1234 at i = 5 gives "k00001234000005". The random digits come first and
    // scatter the inserts over the key order; the number at the end keeps keys distinct when two
    // draws are equal, which the table's primary key needs.
    std::snprintf(key, sizeof key, "k%08u%06u", static_cast<unsigned>(random() % 100000000), i);
    g_keys.emplace_back(key);
  }
  return true;
}

void StopKernel() {
  bench_kernel::StopRecordFiles(g_folder);
}

// Only for benchmarks registered with an argument; the SQLite ones have none.
uint32_t CacheKiB(const benchmark::State& state) {
  return static_cast<uint32_t>(state.range(0));
}

// The path without its extension: the file on disk is this name with ".rec" added, which the
// removal and the cache drop must add themselves.
std::string IndexBase(const char* name) {
  return g_folder + "/" + name;
}

// Drops a file from the page cache; it was written back by its close.
void DropFromPageCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Offset 0 with length 0 covers the whole file. The advice does not discard dirty pages, hence
  // the need for the write-back before it.
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// Sorts the caller's samples in place and takes two of them by position: of 2000 samples, those at
// 1000 and 1980. Without samples there is no position to read, so no counter is set.
void ReportPercentiles(benchmark::State& state, std::vector<double>* nanoseconds) {
  if (nanoseconds->empty()) return;
  std::sort(nanoseconds->begin(), nanoseconds->end());
  state.counters["p50_ns"] = (*nanoseconds)[nanoseconds->size() / 2];
  state.counters["p99_ns"] = (*nanoseconds)[nanoseconds->size() * 99 / 100];
}

// ---- Index ----

bool AddKeys(SVC_HANDLE index, uint32_t count, std::vector<double>* times) {
  for (uint32_t i = 0; i < count; ++i) {
    char key[32];
    // The call gets a copy, so the shared key stays as it is; the copying ends before the clock
    // starts.
    std::memcpy(key, g_keys[i].c_str(), g_keys[i].size() + 1);
    uint32_t value = i;
    const auto start = Clock::now();
    if (SvcAddKey(index, key, &value) != SVC_OK) return false;
    if (times != nullptr) {
      // The duration is computed before the vector grows, so a reallocation falls outside the
      // sample, though still inside the benchmark's total time.
      times->push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
  }
  return true;
}

// A fresh index with the first `count` keys, in one batch or a commit per key; the closing
// write-back is part of the work.
bool FillIndex(const std::string& base, uint32_t cacheKiB, uint32_t count, bool batch,
               std::vector<double>* times) {
  // Without this a second run would open the file of the first, with its keys already in it.
  fs::remove(base + ".rec");
  SVC_HANDLE index = 0;
  if (SvcOpenIndexFile(0, base.c_str(), "Bench", kCreate, cacheKiB, TextKeys, &index) != SVC_OK) {
    return false;
  }
  bool ok = !batch || SvcBeginContinuousIndexMode(index) == SVC_OK;
  // After a failure the remaining steps are skipped, the end of continuous mode included, and
  // control goes straight to the close.
  ok = ok && AddKeys(index, count, times);
  ok = ok && (!batch || SvcEndContinuousIndexMode(index) == SVC_OK);
  // The close stands before `ok` so that it runs after a failure too; its own failure also fails
  // the fill.
  return SvcCloseIndexFile(index) == SVC_OK && ok;
}

// The index of every key that lookups and walks read, built once.
const std::string& BuiltIndex() {
  // The first caller builds the file, ahead of its timed loop. A failed build leaves an empty
  // string, which is kept: it is not tried again, and each later caller must test for it.
  static const std::string base = [] {
    const std::string path = IndexBase("built");
    return FillIndex(path, kBuildCacheKiB, kKeys, true, nullptr) ? path : std::string();
  }();
  return base;
}

void BM_IndexInsertBatch(benchmark::State& state) {
  for (auto _ : state) {
    if (!FillIndex(IndexBase("batch"), CacheKiB(state), kKeys, true, nullptr)) {
      state.SkipWithError("index insertion failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_IndexInsertEach(benchmark::State& state) {
  std::vector<double> times;
  for (auto _ : state) {
    if (!FillIndex(IndexBase("each"), CacheKiB(state), kEachKeys, false, &times)) {
      state.SkipWithError("index insertion failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kEachKeys);
  // The percentiles cover the single adds; the rate above also carries the file's creation and
  // close.
  ReportPercentiles(state, &times);
}

// Lookups in random order; cold: the file leaves the page cache and the index is opened anew.
void IndexFind(benchmark::State& state, bool cold) {
  const std::string& base = BuiltIndex();
  // Dropped before the open, which may itself read the file. This happens once per run, so later
  // lookups can find pages that earlier ones brought in.
  if (cold) DropFromPageCache(base + ".rec");
  SVC_HANDLE index = 0;
  if (base.empty() || SvcOpenIndexFile(0, base.c_str(), "Bench", kCreate, CacheKiB(state), TextKeys,
                                       &index) != SVC_OK) {
    state.SkipWithError("index set-up failed");
    return;
  }
  std::vector<double> times;
  uint32_t i = 0;
  for (auto _ : state) {
    char key[32];
    // The stride 7919 shares no factor with kKeys, so the 20000 cold lookups all take different
    // keys: positions 0, 7919, 15838 and so on. From i = 542363 the 32-bit product wraps, there to
    // 5301, which changes the sequence but keeps the position in range.
    const std::string& k = g_keys[(i++ * 7919u) % kKeys];
    std::memcpy(key, k.c_str(), k.size() + 1);
    uint32_t value = 0;
    const auto start = Clock::now();
    if (SvcFindKey(index, key, &value) != SVC_OK) state.SkipWithError("key missing");
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  ReportPercentiles(state, &times);
  SUP_IGNORE_STATUS(SvcCloseIndexFile(index));
}

void BM_IndexFindWarm(benchmark::State& state) {
  IndexFind(state, false);
}

void BM_IndexFindCold(benchmark::State& state) {
  IndexFind(state, true);
}

void IndexScan(benchmark::State& state, bool cold) {
  const std::string& base = BuiltIndex();
  uint64_t keys = 0;
  for (auto _ : state) {
    // Inside the loop, so that each walk starts cold; the open and close are timed with it.
    if (cold) DropFromPageCache(base + ".rec");
    SVC_HANDLE index = 0;
    SVC_HANDLE cursor = 0;
    if (base.empty() ||
        SvcOpenIndexFile(0, base.c_str(), "Bench", kCreate, CacheKiB(state), TextKeys, &index) !=
            SVC_OK ||
        SvcAllocateIndexCursor(index, &cursor) != SVC_OK) {
      state.SkipWithError("index set-up failed");
      return;
    }
    char key[SVC_INDEX_MAX_KEY];
    uint32_t value = 0;
    uint32_t status = SvcFindFirstIndexKey(cursor, key, &value);
    uint32_t seen = 0;
    while (status == SVC_OK) {
      ++seen;
      status = SvcFindNextIndexKey(cursor, key, &value);
    }
    // Any status but SVC_OK ends the walk, an error as well as the end of the keys; the count
    // tells a full walk from a broken one.
    if (seen != kKeys) state.SkipWithError("walk incomplete");
    keys += seen;
    // The cursor goes before the index it walks.
    SUP_IGNORE_STATUS(SvcReleaseIndexCursor(cursor));
    SUP_IGNORE_STATUS(SvcCloseIndexFile(index));
  }
  state.SetItemsProcessed(static_cast<int64_t>(keys));
}

void BM_IndexScanWarm(benchmark::State& state) {
  IndexScan(state, false);
}

void BM_IndexScanCold(benchmark::State& state) {
  IndexScan(state, true);
}

// ---- SQLite ----

sqlite3* OpenDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    // SQLite usually hands out a handle even when the open fails, and it has to be closed; closing
    // a null one does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// A fresh table with the first `count` keys: in one transaction, or one per insert.
bool FillDatabase(const std::string& path, uint32_t count, bool batch, std::vector<double>* times) {
  fs::remove(path);
  sqlite3* db = OpenDatabase(path);
  if (db == nullptr) return false;
  bool ok = sqlite3_exec(db, "CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID", nullptr,
                         nullptr, nullptr) == SQLITE_OK;
  // Without BEGIN each insert is a transaction of its own and commits by itself.
  ok = ok && (!batch || sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  // Prepared after the table is created, since SQLite resolves the table's name here.
  ok =
      ok && sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr) == SQLITE_OK;
  for (uint32_t i = 0; i < count && ok; ++i) {
    const auto start = Clock::now();
    // Bound by length, without the terminator: 15 bytes where the index stores 16.
    sqlite3_bind_text(insert, 1, g_keys[i].c_str(), static_cast<int>(g_keys[i].size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, i);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    // A statement that has been stepped must be reset before it takes new bindings.
    sqlite3_reset(insert);
    if (times != nullptr) {
      times->push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
  }
  // An open statement would make sqlite3_close report the database as busy.
  sqlite3_finalize(insert);
  // If an insert failed there is no commit, and the close rolls the transaction back.
  ok = ok && (!batch || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK);
  return sqlite3_close(db) == SQLITE_OK && ok;
}

// The counterpart of BuiltIndex: the same keys and values, built once on first use, with an empty
// path for a failed build.
const std::string& BuiltDatabase() {
  static const std::string path = [] {
    const std::string file = g_folder + "/built.db";
    return FillDatabase(file, kKeys, true, nullptr) ? file : std::string();
  }();
  return path;
}

void BM_SqliteInsertBatch(benchmark::State& state) {
  for (auto _ : state) {
    if (!FillDatabase(g_folder + "/batch.db", kKeys, true, nullptr)) {
      state.SkipWithError("SQLite insertion failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_SqliteInsertEach(benchmark::State& state) {
  std::vector<double> times;
  for (auto _ : state) {
    if (!FillDatabase(g_folder + "/each.db", kEachKeys, false, &times)) {
      state.SkipWithError("SQLite insertion failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kEachKeys);
  ReportPercentiles(state, &times);
}

void SqliteFind(benchmark::State& state, bool cold) {
  const std::string& path = BuiltDatabase();
  if (cold && !path.empty()) DropFromPageCache(path);
  // An empty path must not reach SQLite, which would open a temporary database for it instead of
  // failing.
  sqlite3* db = path.empty() ? nullptr : OpenDatabase(path);
  sqlite3_stmt* select = nullptr;
  if (db == nullptr ||
      sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &select, nullptr) != SQLITE_OK) {
    state.SkipWithError("SQLite set-up failed");
    sqlite3_close(db);
    return;
  }
  std::vector<double> times;
  uint32_t i = 0;
  for (auto _ : state) {
    const std::string& k = g_keys[(i++ * 7919u) % kKeys];
    const auto start = Clock::now();
    sqlite3_bind_text(select, 1, k.c_str(), static_cast<int>(k.size()), SQLITE_STATIC);
    if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("row missing");
    // Read before the reset, after which the row is no longer available.
    benchmark::DoNotOptimize(sqlite3_column_int64(select, 0));
    sqlite3_reset(select);
    // Each sample holds the binding, the step, the column read and the reset, where the index's
    // holds its one call.
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  ReportPercentiles(state, &times);
  sqlite3_finalize(select);
  sqlite3_close(db);
}

void BM_SqliteFindWarm(benchmark::State& state) {
  SqliteFind(state, false);
}

void BM_SqliteFindCold(benchmark::State& state) {
  SqliteFind(state, true);
}

void SqliteScan(benchmark::State& state, bool cold) {
  const std::string& path = BuiltDatabase();
  uint64_t keys = 0;
  for (auto _ : state) {
    if (cold && !path.empty()) DropFromPageCache(path);
    sqlite3* db = path.empty() ? nullptr : OpenDatabase(path);
    sqlite3_stmt* select = nullptr;
    // The table is stored in the order of its primary key, so ORDER BY k can follow it without a
    // sort.
    if (db == nullptr || sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &select,
                                            nullptr) != SQLITE_OK) {
      state.SkipWithError("SQLite set-up failed");
      sqlite3_close(db);
      return;
    }
    uint32_t seen = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      // Fetches the key's text, so that the walk yields keys as the index's cursor does.
      benchmark::DoNotOptimize(sqlite3_column_text(select, 0));
      ++seen;
    }
    // An error ends the loop just as the last row does, so the count is checked here too.
    if (seen != kKeys) state.SkipWithError("scan incomplete");
    keys += seen;
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(static_cast<int64_t>(keys));
}

void BM_SqliteScanWarm(benchmark::State& state) {
  SqliteScan(state, false);
}

void BM_SqliteScanCold(benchmark::State& state) {
  SqliteScan(state, true);
}

// Runs a benchmark once for each record cache size; CacheKiB reads the argument back.
void CacheSizes(benchmark::internal::Benchmark* b) {
  b->Arg(SVC_INDEX_MIN_CACHE_KIB)->Arg(2048)->Arg(32768);
}

BENCHMARK(BM_IndexInsertBatch)
    ->Apply(CacheSizes)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SqliteInsertBatch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndexInsertEach)
    ->Arg(2048)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SqliteInsertEach)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndexFindWarm)->Apply(CacheSizes)->UseRealTime();
BENCHMARK(BM_SqliteFindWarm)->UseRealTime();
// The count is fixed because lookups warm the cache as they go: a run of another length would have
// a different share of cold reads.
BENCHMARK(BM_IndexFindCold)->Apply(CacheSizes)->Iterations(kColdLookups)->UseRealTime();
BENCHMARK(BM_SqliteFindCold)->Iterations(kColdLookups)->UseRealTime();
BENCHMARK(BM_IndexScanWarm)->Apply(CacheSizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteScanWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndexScanCold)
    ->Apply(CacheSizes)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SqliteScanCold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_kernel::Run(argc, argv, StartKernel, StopKernel);
}
