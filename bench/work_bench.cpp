// Work-pool hand-over latency: the time from SvcSubmitWork until the routine starts on a
// worker, against the time a std::condition_variable notify takes to wake a thread that waits
// on it. Both are timed from just before the hand-over to the first instruction on the other
// thread, on the monotonic clock; the waits back to the benchmark thread are not counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench_kernel.h"
#include "sup/status.h"
#include "sup/variant.h"
#include "sup/work.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Start {
  std::atomic<int64_t> at{0};  // nanoseconds of the steady clock when the other side began
};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

uint32_t NoteStart(SVC_HANDLE, uint32_t, SVC_VARIANT* arguments) {
  static_cast<Start*>(arguments[0].value.pointer)->at.store(Now());
  return SVC_OK;
}

void BM_WorkSubmitToStart(benchmark::State& state) {
  Start start;
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = &start;
  for (auto _ : state) {
    start.at.store(0);
    int64_t submitted = Now();
    SVC_HANDLE item = 0;
    if (SvcSubmitWork(NoteStart, "Bench: Latency", 0, 1, &argument, &item) != SVC_OK ||
        SvcWaitForWorkToComplete(&item) != SVC_OK) {
      state.SkipWithError("work item failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(start.at.load() - submitted) * 1e-9);
  }
}
BENCHMARK(BM_WorkSubmitToStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The yardstick: one thread waits on a condition variable for each round, the benchmark
// thread sets the flag and notifies, then waits for the round to be taken.
void BM_ConditionVariableWake(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable taken;
  bool pending = false;
  bool stop = false;
  Start start;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      wake.wait(hold, [&] { return pending || stop; });
      if (stop) return;
      start.at.store(Now());
      pending = false;
      taken.notify_one();
    }
  });
  for (auto _ : state) {
    int64_t notified = Now();
    {
      std::lock_guard<std::mutex> hold(mutex);
      pending = true;
    }
    wake.notify_one();
    std::unique_lock<std::mutex> hold(mutex);
    taken.wait(hold, [&] { return !pending; });
    state.SetIterationTime(static_cast<double>(start.at.load() - notified) * 1e-9);
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    stop = true;
  }
  wake.notify_one();
  waiter.join();
}
BENCHMARK(BM_ConditionVariableWake)->UseManualTime()->Unit(benchmark::kMicrosecond);

bool StartKernel() {
  return bench_kernel::Start(bench_kernel::Managers::kWork);
}

void StopKernel() {
  bench_kernel::Stop(bench_kernel::Managers::kWork);
}

}  // namespace

int main(int argc, char** argv) {
  return bench_kernel::Run(argc, argv, StartKernel, StopKernel);
}
