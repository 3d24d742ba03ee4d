// What the agent benches that time the product against a yardstick share: their sizes from the
// environment, a row that cannot run fails the program, the seconds since a start, a file's
// pages out of the cache and every pass started from the same cache and memory state, the bytes
// a pass read from storage, `dd` of a file as a yardstick, and the machine's load beside each
// row's figures, so that a slow row can be told from a busy machine.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bench_run {

using Clock = std::chrono::steady_clock;

// The positive number the environment variable holds, else `fallback`.
inline size_t Setting(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  const size_t value = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
  return value > 0 ? value : fallback;
}

// Set by any row that fails; the program's exit status.
inline bool g_failed = false;

inline void Fail(benchmark::State& state, const char* what) {
  g_failed = true;
  state.SkipWithError(what);
}

inline double SecondsOf(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The file's pages out of the cache, so that every pass reads from the disk.
inline bool DropPages(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool dropped = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  close(fd);
  return dropped;
}

// The bytes of the file's pages in the page cache; false where the file cannot be mapped.
inline bool ResidentBytes(const std::filesystem::path& path, uint64_t* bytes) {
  *bytes = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::error_code failed;
  const uintmax_t size = std::filesystem::file_size(path, failed);
  if (failed || size == 0) {
    close(fd);
    return !failed;
  }
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return false;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  const bool known = mincore(mapped, size, resident.data()) == 0;
  munmap(mapped, size);
  for (const unsigned char flag : resident) *bytes += (flag & 1) != 0 ? page : 0;
  return known;
}

// The bytes this process and the children it waited for have read from storage rather than
// from the page cache.
inline uint64_t StorageReadBytes() {
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return (static_cast<uint64_t>(self.ru_inblock) + static_cast<uint64_t>(children.ru_inblock)) *
         512;
}

// The state every timed pass starts from, product and yardstick alike: none of the files'
// pages cached, and the memory a pass takes its pages from just freed. Each file is read whole
// and then flushed and dropped, so that a pass never meets memory the machine took back while
// it lay free (on a virtual machine that reports free pages to its host, the first touch of
// such a page costs a fault at the host, which made whichever pass came first slower); false
// unless no page of the files stays cached.
inline bool StartCold(const std::vector<std::filesystem::path>& files) {
  std::vector<char> buffer(size_t{1} << 20);
  for (const std::filesystem::path& file : files) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = 0;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
    }
    close(fd);
    if (got < 0) return false;
  }
  // A page the kernel still holds in a per-CPU batch, or that another thread just touched,
  // survives one drop: a few tries before the state counts as not reached.
  constexpr int kTries = 4;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    bool cold = true;
    for (const std::filesystem::path& file : files) {
      uint64_t resident = 0;
      if (!DropPages(file) || !ResidentBytes(file, &resident)) return false;
      cold = cold && resident == 0;
    }
    if (cold) return true;
  }
  return false;
}

// A timed pass: its seconds and the bytes it read from storage.
struct Pass {
  double seconds = 0;
  uint64_t storageRead = 0;
};

// `step` (a callable giving whether it ran well) timed from the state StartCold gives the
// files; false where that state could not be had or the step failed.
template <typename Step>
bool ColdPass(const std::vector<std::filesystem::path>& files, Step step, Pass* pass) {
  if (!StartCold(files)) return false;
  const uint64_t read = StorageReadBytes();
  const Clock::time_point start = Clock::now();
  if (!step()) return false;
  pass->seconds = SecondsOf(start);
  pass->storageRead = StorageReadBytes() - read;
  return true;
}

// One untimed pass of each step from the state the timed ones start from: a process's first
// pass also pays for its first touch of memory, threads and connections, and the files' first
// flush, which no later pass (nor a yardstick's) does.
template <typename... Steps>
bool WarmUp(const std::vector<std::filesystem::path>& files, Steps... steps) {
  Pass ignored;
  return (ColdPass(files, steps, &ignored) && ...);
}

// A pass's figures as the row's counters `<name>_MBps` and `<name>_disk_MB` (what it read from
// storage, so that a pass served from the page cache shows).
inline void ReportPass(benchmark::State& state, const std::string& name, const Pass& pass,
                       size_t bytes) {
  state.counters[name + "_MBps"] = static_cast<double>(bytes) / 1e6 / pass.seconds;
  state.counters[name + "_disk_MB"] = static_cast<double>(pass.storageRead) / 1e6;
}

// `dd if=<file> of=/dev/null bs=<block>` of one file; whether it ran to its end.
inline bool DdToNull(const std::filesystem::path& file, const char* block) {
  const std::string input = "if=" + file.string();
  const std::string size = std::string("bs=") + block;
  const char* arguments[] = {"dd",         input.c_str(), "of=/dev/null",
                             size.c_str(), "status=none", nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "dd", nullptr, nullptr, const_cast<char**>(arguments), environ) != 0)
    return false;
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline void RecordLoad(benchmark::State& state) {
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

// The bench's main: every row run, the program failed where a row failed.
inline int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}

}  // namespace bench_run
