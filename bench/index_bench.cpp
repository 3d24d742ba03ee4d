// Index file throughput on 10^6 keys: insertion (ending with the closing write-back), point
// lookups and an ordered cursor walk, against SQLite doing the same on a table keyed by the
// same texts in a file database, all inserts in one transaction, with its default cache of
// 2 MiB. Needs KR_BIN_DIR, the build's program directory, for the support catalog.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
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

constexpr uint32_t kKeys = 1000000;
constexpr uint32_t kCreate = 0x823;

std::string g_folder;
std::vector<std::string> g_keys;  // in random order

uint32_t TextKeys(uint32_t operation, SVC_VARIANT* v) {
  const char* a = static_cast<const char*>(v[0].value.pointer);
  switch (operation) {
    case SVC_INDEX_COMPARE_KEYS:
      *v[2].value.pi32 = std::strcmp(a, static_cast<const char*>(v[1].value.pointer));
      return SVC_OK;
    case SVC_INDEX_KEY_LENGTH:
      *v[1].value.pu32 = static_cast<uint32_t>(std::strlen(a) + 1);
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

bool StartKernel() {
  if (!bench_kernel::StartRecordFiles("krindexbenchXXXXXX", &g_folder)) return false;
  std::mt19937 random(12345);
  for (uint32_t i = 0; i < kKeys; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "k%08u-%06u", static_cast<unsigned>(random() % 100000000), i);
    g_keys.emplace_back(key);
  }
  return true;
}

void StopKernel() {
  bench_kernel::StopRecordFiles(g_folder);
}

std::string IndexBase(const char* name) {
  return g_folder + "/" + name;
}

// Fills a fresh index with every key; the closing write-back is part of the work.
bool FillIndex(const std::string& base, uint32_t cacheKiB) {
  fs::remove(base + ".rec");
  SVC_HANDLE index = 0;
  if (SvcOpenIndexFile(0, base.c_str(), "Bench", kCreate, cacheKiB, TextKeys, &index) != SVC_OK) {
    return false;
  }
  bool ok = true;
  for (uint32_t i = 0; i < kKeys && ok; ++i) {
    char key[32];
    std::memcpy(key, g_keys[i].c_str(), g_keys[i].size() + 1);
    uint32_t value = i;
    ok = SvcAddKey(index, key, &value) == SVC_OK;
  }
  return SvcCloseIndexFile(index) == SVC_OK && ok;
}

sqlite3* OpenDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

bool FillDatabase(const std::string& path) {
  fs::remove(path);
  sqlite3* db = OpenDatabase(path);
  if (db == nullptr) return false;
  bool ok = sqlite3_exec(db, "CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID", nullptr,
                         nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  ok =
      ok && sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr) == SQLITE_OK;
  for (uint32_t i = 0; i < kKeys && ok; ++i) {
    sqlite3_bind_text(insert, 1, g_keys[i].c_str(), static_cast<int>(g_keys[i].size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, i);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  return sqlite3_close(db) == SQLITE_OK && ok;
}

// The record cache finds an entry by walking its list, so a larger cache makes every hit
// slower while it saves reads; the index runs with the smallest cache and with SQLite's.
uint32_t CacheKiB(const benchmark::State& state) {
  return static_cast<uint32_t>(state.range(0));
}

void BM_IndexInsert(benchmark::State& state) {
  for (auto _ : state) {
    if (!FillIndex(IndexBase("insert"), CacheKiB(state)))
      state.SkipWithError("index insertion failed");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_SqliteInsert(benchmark::State& state) {
  for (auto _ : state) {
    if (!FillDatabase(g_folder + "/insert.db")) state.SkipWithError("SQLite insertion failed");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_IndexFind(benchmark::State& state) {
  const std::string base = IndexBase("find");
  SVC_HANDLE index = 0;
  if (!FillIndex(base, CacheKiB(state)) ||
      SvcOpenIndexFile(0, base.c_str(), "Bench", kCreate, CacheKiB(state), TextKeys, &index) !=
          SVC_OK) {
    state.SkipWithError("index set-up failed");
    return;
  }
  uint32_t i = 0;
  for (auto _ : state) {
    char key[32];
    const std::string& k = g_keys[(i++ * 7919u) % kKeys];
    std::memcpy(key, k.c_str(), k.size() + 1);
    uint32_t value = 0;
    if (SvcFindKey(index, key, &value) != SVC_OK) state.SkipWithError("key missing");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  SUP_IGNORE_STATUS(SvcCloseIndexFile(index));
}

void BM_SqliteFind(benchmark::State& state) {
  const std::string path = g_folder + "/find.db";
  sqlite3* db = FillDatabase(path) ? OpenDatabase(path) : nullptr;
  sqlite3_stmt* select = nullptr;
  if (db == nullptr ||
      sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &select, nullptr) != SQLITE_OK) {
    state.SkipWithError("SQLite set-up failed");
    sqlite3_close(db);
    return;
  }
  uint32_t i = 0;
  for (auto _ : state) {
    const std::string& k = g_keys[(i++ * 7919u) % kKeys];
    sqlite3_bind_text(select, 1, k.c_str(), static_cast<int>(k.size()), SQLITE_STATIC);
    if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("row missing");
    benchmark::DoNotOptimize(sqlite3_column_int64(select, 0));
    sqlite3_reset(select);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(select);
  sqlite3_close(db);
}

void BM_IndexScan(benchmark::State& state) {
  const std::string base = IndexBase("scan");
  SVC_HANDLE index = 0;
  SVC_HANDLE cursor = 0;
  if (!FillIndex(base, CacheKiB(state)) ||
      SvcOpenIndexFile(0, base.c_str(), "Bench", kCreate, CacheKiB(state), TextKeys, &index) !=
          SVC_OK ||
      SvcAllocateIndexCursor(index, &cursor) != SVC_OK) {
    state.SkipWithError("index set-up failed");
    return;
  }
  uint64_t keys = 0;
  for (auto _ : state) {
    char key[SVC_INDEX_MAX_KEY];
    uint32_t value = 0;
    uint32_t status = SvcFindFirstIndexKey(cursor, key, &value);
    uint32_t seen = 0;
    while (status == SVC_OK) {
      ++seen;
      status = SvcFindNextIndexKey(cursor, key, &value);
    }
    if (seen != kKeys) state.SkipWithError("walk incomplete");
    keys += seen;
  }
  state.SetItemsProcessed(static_cast<int64_t>(keys));
  SUP_IGNORE_STATUS(SvcReleaseIndexCursor(cursor));
  SUP_IGNORE_STATUS(SvcCloseIndexFile(index));
}

void BM_SqliteScan(benchmark::State& state) {
  const std::string path = g_folder + "/scan.db";
  sqlite3* db = FillDatabase(path) ? OpenDatabase(path) : nullptr;
  sqlite3_stmt* select = nullptr;
  if (db == nullptr ||
      sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &select, nullptr) != SQLITE_OK) {
    state.SkipWithError("SQLite set-up failed");
    sqlite3_close(db);
    return;
  }
  uint64_t keys = 0;
  for (auto _ : state) {
    uint32_t seen = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(select, 0));
      ++seen;
    }
    sqlite3_reset(select);
    if (seen != kKeys) state.SkipWithError("scan incomplete");
    keys += seen;
  }
  state.SetItemsProcessed(static_cast<int64_t>(keys));
  sqlite3_finalize(select);
  sqlite3_close(db);
}

BENCHMARK(BM_IndexInsert)
    ->Arg(SVC_INDEX_MIN_CACHE_KIB)
    ->Arg(2048)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteInsert)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexFind)->Arg(SVC_INDEX_MIN_CACHE_KIB)->Arg(2048);
BENCHMARK(BM_SqliteFind);
BENCHMARK(BM_IndexScan)->Arg(SVC_INDEX_MIN_CACHE_KIB)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteScan)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_kernel::Run(argc, argv, StartKernel, StopKernel);
}
