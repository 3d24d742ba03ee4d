// The kernel's locks, signals and program starts in the build this program is made for: built
// twice, as oskernel_bench over the Linux build's objects and as winoskernel_bench over the
// Windows build's on a stand-in world, so the two programs' rows compare the builds, and each row
// is paired (paired.h) with the system calls beneath it:
//  - LockPair: 1,000 uncontended SvcLockResource and SvcUnlockResource of one resource lock;
//    yardstick 1,000 pthread_mutex_lock and pthread_mutex_unlock.
//  - SignalPair: 1,000 round trips of a signal event to a second thread and another back
//    (SvcSignalEvent, SvcWaitForEvent); yardstick the same over two POSIX semaphores.
//  - CommandStartToExit: "/bin/true" started by the kernel's program start and waited for by its
//    id (OsdStartProcess, LclWaitForProcess); yardstick posix_spawn and waitpid of the same file.
//  - FileRead1MiB, FileWrite1MiB: 16 transfers of 1 MiB at their offsets of a 16 MiB file
//    opened by the kernel's file open (OsdReadFileAt, OsdWriteFileAt; in the Windows build a
//    file on the world's volume C:, so through the stand-in's file calls); yardstick pread and
//    pwrite of the same file on a descriptor of this machine.
// The counter "share" is the yardstick's time over the product's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "file_int.h"
#include "paired.h"
#include "shell_int.h"
#include "sup/osdfile.h"
#include "sup/semaphore.h"
#include "sup/status.h"

#if defined(KR_WIN_BENCH)
#include "win_world.h"
#else
#include "bench_kernel.h"
#endif

extern char** environ;

namespace {

constexpr int kRounds = 1000;
constexpr char kProgram[] = "/bin/true";

constexpr uint32_t kBlockBytes = 1u << 20;
constexpr uint32_t kBlocks = 16;

#if defined(KR_WIN_BENCH)
// The world's volume C: is the folder "c" of the world.
struct World : win_world::WorldFolder {
  World() : WorldFolder("winoskernel-bench") {
    std::filesystem::create_directories(directory / "c");
    FILE* drives = std::fopen((directory / "drives").c_str(), "w");
    if (drives != nullptr) {
      std::fputs("[drives]\nC=c\n", drives);
      std::fclose(drives);
    }
    Start(true);
  }
};
#endif

bool StartKernel() {
#if defined(KR_WIN_BENCH)
  return win_world::TheWorld<World>().started;
#else
  static const bool started = bench_kernel::Start(bench_kernel::Managers::kThreads);
  return started;
#endif
}

// The file of the file rows, a path of this machine: on the world's volume C: in the Windows
// build.
std::string FilePath() {
#if defined(KR_WIN_BENCH)
  return (win_world::TheWorld<World>().directory / "c" / "bench.bin").string();
#else
  return (std::filesystem::temp_directory_path() /
          ("oskernel-bench-" + std::to_string(getpid()) + ".bin"))
      .string();
#endif
}

void Report(benchmark::State& state, const paired::Seconds& total) {
  state.counters["share"] = total.Share();
}

void LockPair(benchmark::State& state) {
  SVC_HANDLE lock{};
  if (!StartKernel() || SvcAllocateResourceLock("bench lock", &lock) != SVC_OK) {
    state.SkipWithError("no resource lock");
    return;
  }
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  paired::Seconds total;
  const bool ran = paired::Run(
      state,
      [&](paired::Stopwatch&) -> std::string {
        for (int round = 0; round < kRounds; ++round) {
          if (SvcLockResource(lock) != SVC_OK || SvcUnlockResource(lock) != SVC_OK) {
            return "lock failed";
          }
        }
        return "";
      },
      [&](paired::Stopwatch&) -> std::string {
        for (int round = 0; round < kRounds; ++round) {
          pthread_mutex_lock(&mutex);
          pthread_mutex_unlock(&mutex);
        }
        return "";
      },
      &total);
  SUP_IGNORE_STATUS(SvcReleaseResourceLock(lock));
  if (ran) Report(state, total);
}
BENCHMARK(LockPair)->UseManualTime()->Unit(benchmark::kMicrosecond);

void SignalPair(benchmark::State& state) {
  SVC_HANDLE there{};
  SVC_HANDLE back{};
  if (!StartKernel() || SvcAllocateSignalEvent("bench there", &there) != SVC_OK ||
      SvcAllocateSignalEvent("bench back", &back) != SVC_OK) {
    state.SkipWithError("no signal event");
    return;
  }
  sem_t semThere;
  sem_t semBack;
  sem_init(&semThere, 0, 0);
  sem_init(&semBack, 0, 0);
  std::atomic<bool> stop{false};
  std::atomic<bool> kernel{true};
  // The answering thread serves whichever pair the pass uses; a pass ends with its last answer,
  // so the thread waits on the next pass's pair only once that pass has begun.
  std::atomic<int> pass{0};
  std::thread answer([&] {
    int served = 0;
    for (;;) {
      while (pass.load() == served && !stop.load()) std::this_thread::yield();
      if (stop.load()) return;
      served = pass.load();
      for (int round = 0; round < kRounds; ++round) {
        if (kernel.load()) {
          // A failed wait or signal would leave the pass waiting for ever: the program ends
          // instead.
          if (SvcWaitForEvent(there) != SVC_OK || SvcSignalEvent(back) != SVC_OK) std::abort();
        } else {
          while (sem_wait(&semThere) != 0) {
          }
          sem_post(&semBack);
        }
      }
    }
  });
  paired::Seconds total;
  const bool ran = paired::Run(
      state,
      [&](paired::Stopwatch&) -> std::string {
        kernel = true;
        ++pass;
        for (int round = 0; round < kRounds; ++round) {
          if (SvcSignalEvent(there) != SVC_OK || SvcWaitForEvent(back) != SVC_OK) {
            return "signal failed";
          }
        }
        return "";
      },
      [&](paired::Stopwatch&) -> std::string {
        kernel = false;
        ++pass;
        for (int round = 0; round < kRounds; ++round) {
          sem_post(&semThere);
          while (sem_wait(&semBack) != 0) {
          }
        }
        return "";
      },
      &total);
  stop = true;
  answer.join();
  sem_destroy(&semThere);
  sem_destroy(&semBack);
  SUP_IGNORE_STATUS(SvcReleaseSignalEvent(there));
  SUP_IGNORE_STATUS(SvcReleaseSignalEvent(back));
  if (ran) Report(state, total);
}
BENCHMARK(SignalPair)->UseManualTime()->Unit(benchmark::kMicrosecond);

void CommandStartToExit(benchmark::State& state) {
  if (!StartKernel()) {
    state.SkipWithError("no kernel");
    return;
  }
  const char* const arguments[] = {kProgram, nullptr};
  paired::Seconds total;
  const bool ran = paired::Run(
      state,
      [&](paired::Stopwatch&) -> std::string {
        uint32_t id = 0;
        if (OsdStartProcess(arguments, &id) != SVC_OK) return "start failed";
        uint32_t code = 1;
        if (LclWaitForProcess(id, SVC_SHELL_WAIT_FOREVER, nullptr, nullptr, &code) != SVC_OK ||
            code != 0) {
          return "wait failed";
        }
        return "";
      },
      [&](paired::Stopwatch&) -> std::string {
        pid_t child = 0;
        if (posix_spawn(&child, kProgram, nullptr, nullptr, const_cast<char* const*>(arguments),
                        environ) != 0) {
          return "posix_spawn failed";
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || status != 0) return "waitpid failed";
        return "";
      },
      &total);
  if (ran) Report(state, total);
}
BENCHMARK(CommandStartToExit)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The 16 MiB file, opened by the kernel and by this machine: both descriptors, or false.
struct BenchFile {
  BenchFile() : path(FilePath()), block(kBlockBytes, 'b') {
    uint32_t locked = 0;
    if (OsdOpenFile(path.c_str(), SVC_OPEN_READ | SVC_OPEN_WRITE | SVC_OPEN_CREATE, &kernel,
                    &locked) != SVC_OK) {
      return;
    }
    host = open(path.c_str(), O_RDWR | O_CLOEXEC);
    for (uint32_t i = 0; host != -1 && i < kBlocks; ++i) {
      if (pwrite(host, block.data(), kBlockBytes, off_t{i} * kBlockBytes) != kBlockBytes) return;
    }
    ready = host != -1;
  }
  ~BenchFile() {
    if (kernel != 0) SUP_IGNORE_STATUS(OsdCloseFile(kernel, 0));
    if (host != -1) close(host);
    std::error_code error;
    std::filesystem::remove(path, error);
  }
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;

  std::string path;
  std::vector<char> block;
  int32_t kernel = 0;
  int host = -1;
  bool ready = false;
};

template <bool kWrite>
void FileTransfer(benchmark::State& state) {
  if (!StartKernel()) {
    state.SkipWithError("no kernel");
    return;
  }
  BenchFile file;
  if (!file.ready) {
    state.SkipWithError("no file");
    return;
  }
  paired::Seconds total;
  const bool ran = paired::Run(
      state,
      [&](paired::Stopwatch&) -> std::string {
        for (uint32_t i = 0; i < kBlocks; ++i) {
          const uint64_t offset = uint64_t{i} * kBlockBytes;
          const SVC_QWORD at{static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32)};
          uint32_t count = kBlockBytes;
          const uint32_t status = kWrite
                                      ? OsdWriteFileAt(file.kernel, &at, file.block.data(), &count)
                                      : OsdReadFileAt(file.kernel, &at, file.block.data(), &count);
          if (status != SVC_OK || count != kBlockBytes) return "transfer failed";
        }
        return "";
      },
      [&](paired::Stopwatch&) -> std::string {
        for (uint32_t i = 0; i < kBlocks; ++i) {
          const off_t offset = off_t{i} * kBlockBytes;
          const ssize_t moved = kWrite ? pwrite(file.host, file.block.data(), kBlockBytes, offset)
                                       : pread(file.host, file.block.data(), kBlockBytes, offset);
          if (moved != kBlockBytes) return "transfer failed";
        }
        return "";
      },
      &total);
  if (ran) {
    Report(state, total);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlocks * kBlockBytes);
  }
}

void FileRead1MiB(benchmark::State& state) {
  FileTransfer<false>(state);
}
BENCHMARK(FileRead1MiB)->UseManualTime()->Unit(benchmark::kMicrosecond);

void FileWrite1MiB(benchmark::State& state) {
  FileTransfer<true>(state);
}
BENCHMARK(FileWrite1MiB)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
