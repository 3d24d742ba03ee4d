// Record file throughput: reads and writes of single records through the cache (all hits, and
// a working set eight times the cache so that every access misses and goes to disk) against
// raw pread and pwrite of the same sizes at the same offsets; and the same reads of an 8 MiB
// file through caches of 196 KiB, 2 MiB and 32 MiB, where a larger cache must never be the
// slower. Commits of a file that keeps its changes whole (an index's), one changed record each,
// all of them on disk. Needs KR_BIN_DIR, the build's program directory, for the support catalog.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_kernel.h"
#include "handle_int.h"
#include "record_int.h"
#include "sup/record.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCacheKiB = 256;
constexpr uint32_t kCreate = 0x823;

std::string g_folder;

bool StartKernel() {
  return bench_kernel::StartRecordFiles("krrecbenchXXXXXX", &g_folder);
}

void StopKernel() {
  bench_kernel::StopRecordFiles(g_folder);
}

// The records a run touches: all in the cache, or eight caches' worth.
uint32_t WorkingSet(uint32_t recordSize, bool hits) {
  uint32_t cached = kCacheKiB * 1024 / recordSize;
  return hits ? cached / 2 : cached * 8;
}

struct Fixture {
  SVC_HANDLE handle = 0;
  uint32_t count = 0;
  std::vector<uint8_t> buffer;
};

bool OpenFilled(uint32_t recordSize, uint32_t count, Fixture* f, uint32_t cacheKiB = kCacheKiB) {
  std::string base = g_folder + "/f" + std::to_string(recordSize);
  fs::remove(base + ".rec");
  if (SvcOpenRecordFile(0, base.c_str(), "Bench", kCreate, cacheKiB, recordSize, &f->handle) !=
      SVC_OK) {
    return false;
  }
  f->count = count;
  f->buffer.assign(static_cast<size_t>(recordSize) * count, 0x5A);
  return SvcWriteMultipleRecords(f->handle, 0, count, f->buffer.data()) == SVC_OK;
}

// A fixed stride through the set, so that consecutive accesses are not neighbours.
uint32_t Next(uint32_t i, uint32_t count) {
  return (i + 7919) % count;
}

void RecordAccess(benchmark::State& state, bool write, bool hits) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  Fixture f;
  if (!OpenFilled(size, WorkingSet(size, hits), &f)) {
    state.SkipWithError("record file set-up failed");
    return;
  }
  uint32_t n = 0;
  for (auto _ : state) {
    n = Next(n, f.count);
    uint32_t status = write ? SvcWriteRecord(f.handle, n, f.buffer.data())
                            : SvcReadRecord(f.handle, n, f.buffer.data());
    if (status != SVC_OK) {
      state.SkipWithError("record access failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
  if (SvcCloseRecordFile(f.handle) != SVC_OK) state.SkipWithError("close failed");
}

void RawAccess(benchmark::State& state, bool write, bool hits) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const uint32_t count = WorkingSet(size, hits);
  std::string path = g_folder + "/raw" + std::to_string(size);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<uint8_t> buffer(size, 0x5A);
  bool ok = fd >= 0;
  for (uint32_t i = 0; ok && i < count; ++i) {
    ok = pwrite(fd, buffer.data(), size, 1024 + static_cast<off_t>(i) * size) == size;
  }
  if (!ok) {
    state.SkipWithError("raw file set-up failed");
    if (fd >= 0) close(fd);
    return;
  }
  uint32_t n = 0;
  for (auto _ : state) {
    n = Next(n, count);
    const off_t offset = 1024 + static_cast<off_t>(n) * size;
    ssize_t done =
        write ? pwrite(fd, buffer.data(), size, offset) : pread(fd, buffer.data(), size, offset);
    if (done != static_cast<ssize_t>(size)) {
      state.SkipWithError("raw access failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
  close(fd);
}

// Reads spread over 4096 records of 2048 bytes: the larger caches hold more of them.
void BM_RecordCacheSize(benchmark::State& state) {
  constexpr uint32_t kSize = 2048;
  constexpr uint32_t kRecords = 4096;
  Fixture f;
  if (!OpenFilled(kSize, kRecords, &f, static_cast<uint32_t>(state.range(0)))) {
    state.SkipWithError("record file set-up failed");
    return;
  }
  std::minstd_rand random(7);
  for (auto _ : state) {
    if (SvcReadRecord(f.handle, random() % kRecords, f.buffer.data()) != SVC_OK) {
      state.SkipWithError("record access failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (SvcCloseRecordFile(f.handle) != SVC_OK) state.SkipWithError("close failed");
}

// One record changed and committed per iteration.
void BM_RecordCommit(benchmark::State& state) {
  constexpr uint32_t kSize = 4096;
  constexpr uint32_t kRecords = 64;
  Fixture f;
  const std::string base = g_folder + "/commits";
  fs::remove(base + ".rec");
  bool ok =
      SvcOpenRecordFile(0, base.c_str(), "Bench", kCreate, kCacheKiB, kSize, &f.handle) == SVC_OK;
  for (uint32_t i = 0; ok && i < kRecords; ++i) {
    uint32_t record = 0;
    ok = SvcAllocateRecord(f.handle, &record) == SVC_OK;
  }
  if (!ok || SvcFlushRecordCache(f.handle) != SVC_OK) {
    state.SkipWithError("record file set-up failed");
    return;
  }
  {
    PrvPinned<_tagSYSREC, HANDLE_TYPE_RECORD> file(f.handle);
    _tagSYSREC* r = file.get();
    if (file.status() != SVC_OK || PrvLockRecordFile(r) != SVC_OK) {
      state.SkipWithError("record file lock failed");
      return;
    }
    PrvKeepRecordChangesWhole(r);
    uint32_t n = 0;
    for (auto _ : state) {
      n = Next(n, kRecords);
      _tagRECCACHE* e = nullptr;
      bool undone = false;
      uint32_t status = PrvPrepareRecordChange(r);
      if (status == SVC_OK) status = PrvGetCacheRecord(r, n, &e);
      if (status == SVC_OK) {
        PrvCacheRecordBytes(e)[0] ^= 1;
        PrvMarkCacheRecordDirty(r, e);
        status = PrvCommitRecordChanges(r, &undone);
      }
      if (status != SVC_OK) {
        state.SkipWithError("commit failed");
        break;
      }
    }
    if (PrvUnlockRecordFile(r) != SVC_OK) state.SkipWithError("record file unlock failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (SvcCloseRecordFile(f.handle) != SVC_OK) state.SkipWithError("close failed");
}

void BM_RecordReadHit(benchmark::State& s) {
  RecordAccess(s, false, true);
}
void BM_RecordReadMiss(benchmark::State& s) {
  RecordAccess(s, false, false);
}
void BM_RecordWriteHit(benchmark::State& s) {
  RecordAccess(s, true, true);
}
void BM_RecordWriteMiss(benchmark::State& s) {
  RecordAccess(s, true, false);
}
void BM_RawPread(benchmark::State& s) {
  RawAccess(s, false, false);
}
void BM_RawPwrite(benchmark::State& s) {
  RawAccess(s, true, false);
}

BENCHMARK(BM_RecordReadHit)->Arg(512)->Arg(4096);
BENCHMARK(BM_RecordReadMiss)->Arg(512)->Arg(4096);
BENCHMARK(BM_RecordWriteHit)->Arg(512)->Arg(4096);
BENCHMARK(BM_RecordWriteMiss)->Arg(512)->Arg(4096);
BENCHMARK(BM_RawPread)->Arg(512)->Arg(4096);
BENCHMARK(BM_RawPwrite)->Arg(512)->Arg(4096);
BENCHMARK(BM_RecordCommit)->UseRealTime();
BENCHMARK(BM_RecordCacheSize)->Arg(196)->Arg(2048)->Arg(32768);

}  // namespace

int main(int argc, char** argv) {
  return bench_kernel::Run(argc, argv, StartKernel, StopKernel);
}
