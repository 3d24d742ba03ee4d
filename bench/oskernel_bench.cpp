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
// The counter "share" is the yardstick's time over the product's.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "paired.h"
#include "shell_int.h"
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

bool StartKernel() {
#if defined(KR_WIN_BENCH)
  struct World : win_world::WorldFolder {
    World() : WorldFolder("winoskernel-bench") { Start(true); }
  };
  return win_world::TheWorld<World>().started;
#else
  static const bool started = bench_kernel::Start(bench_kernel::Managers::kThreads);
  return started;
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
          // A failed wait or signal would leave the pass waiting for ever: the program ends instead.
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

}  // namespace

BENCHMARK_MAIN();
