// What the agent benches that time the product against a yardstick share: their sizes from the
// environment, a row that cannot run fails the program, the seconds since a start, a file's
// pages out of the cache, `dd` of a file as a yardstick, and the machine's load beside each row's
// figures, so that a slow row can be told from a busy machine.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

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
