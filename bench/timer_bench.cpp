// Real periods of timers on the monotonic clock: n timers of 1,000 ms each record the start
// of every call for a few seconds; the counters give the shortest, mean and longest gap
// between two calls of one timer, in milliseconds. And what idle timers cost: 10,000 timers
// of 60 s that do not fall due, and the process's CPU time over five seconds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel_int.h"
#include "sup/status.h"
#include "sup/timer.h"
#include "thread_int.h"

namespace {

constexpr uint32_t kFrequencyMs = 1000;
// Six starts give five gaps for each timer, so at 1,000 ms a measurement lasts roughly five to six
// seconds.
constexpr size_t kCallsPerTimer = 6;

// One Recorder serves all timers of a measurement. The mutex guards starts and done; each timer
// appends only to the slot with its own index.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint64_t>> starts;
  size_t done = 0;  // timers with kCallsPerTimer calls
};

uint32_t RecordCall(uint32_t, SVC_VARIANT* arguments) {
  auto* recorder = static_cast<Recorder*>(arguments[0].value.pointer);
  uint32_t index = arguments[0].reserved;
  // Read before the lock is taken, so that waiting for another timer's call does not lengthen the
  // measured gap.
  uint64_t now = PrvGetKernelMilliseconds();
  std::lock_guard<std::mutex> hold(recorder->mutex);
  std::vector<uint64_t>& starts = recorder->starts[index];
  starts.push_back(now);
  // Equality counts a timer once: a seventh call, made while slower timers catch up, leaves done
  // alone.
  if (starts.size() == kCallsPerTimer) ++recorder->done;
  recorder->changed.notify_all();
  return SVC_OK;
}

// The chain stops at the first manager that fails. StopKernel takes the managers down in exactly
// the reverse order, so a change here needs its mirror there.
bool StartKernel() {
  return OsdInitSemaphoreManager() == SVC_OK && OsdInitMemoryManager() == SVC_OK &&
         PrvInitMemoryManager() == SVC_OK && PrvInitHandleManager() == SVC_OK &&
         PrvInitSemaphoreManager() == SVC_OK && PrvInitThreadManager() == SVC_OK &&
         PrvInitWorkManager() == SVC_OK && PrvInitTimerManager() == SVC_OK;
}

void StopKernel() {
  PrvDeinitTimerManager();
  PrvDeinitWorkManager();
  PrvDeinitThreadManager();
  PrvDeinitSemaphoreManager();
  PrvDeinitHandleManager();
  PrvDeinitMemoryManager();
  OsdDeinitMemoryManager();
  OsdDeinitSemaphoreManager();
}

struct Periods {
  uint64_t shortest = UINT64_MAX;
  uint64_t longest = 0;
  double mean = 0;
};

// Needs at least one timer and kCallsPerTimer starts in every slot: a shorter slot would be read
// past its end, and no timers would make the mean a division by zero.
Periods Summarise(const Recorder& recorder) {
  Periods periods;
  uint64_t total = 0;
  uint64_t gaps = 0;
  for (const std::vector<uint64_t>& starts : recorder.starts) {
    // Calls beyond the sixth are ignored, so every timer weighs the same: 100 timers give 500
    // gaps. Starts of 0, 1000 and 2001 would give gaps of 1000 and 1001.
    for (size_t call = 1; call < kCallsPerTimer; ++call) {
      uint64_t gap = starts[call] - starts[call - 1];
      periods.shortest = std::min(periods.shortest, gap);
      periods.longest = std::max(periods.longest, gap);
      total += gap;
      ++gaps;
    }
  }
  periods.mean = static_cast<double>(total) / static_cast<double>(gaps);
  return periods;
}

// Null when the timers could not be made or did not fire often enough.
const char* Measure(uint32_t timers, Periods* periods) {
  Recorder recorder;
  // All slots exist before the first timer does, because calls may arrive while later timers are
  // still being allocated and a resize then would move the slots.
  recorder.starts.resize(timers);
  std::vector<SVC_HANDLE> handles;
  const char* failure = nullptr;
  for (uint32_t index = 0; index < timers && failure == nullptr; ++index) {
    SVC_VARIANT user{};
    user.type = SVC_VT_POINTER;
    user.reserved = index;  // the timer's slot; the routine reads it back
    user.value.pointer = &recorder;
    SVC_HANDLE handle = 0;
    if (SvcAllocateTimer(RecordCall, "Bench: Timer", kFrequencyMs, 0, &user, &handle) != SVC_OK) {
      failure = "timer allocation failed";
    }
    handles.push_back(handle);
  }
  if (failure == nullptr) {
    std::unique_lock<std::mutex> hold(recorder.mutex);
    // The wait gives up the mutex so that RecordCall can get in, and the predicate also covers
    // timers that finished before the wait began.
    if (!recorder.changed.wait_for(hold, std::chrono::seconds(60),
                                   [&] { return recorder.done == timers; })) {
      failure = "timers did not fire often enough";
    }
  }
  for (SVC_HANDLE handle : handles) SUP_IGNORE_STATUS(SvcReleaseTimer(handle));
  if (failure == nullptr) *periods = Summarise(recorder);
  return failure;
}

void BM_TimerPeriods(benchmark::State& state) {
  if (!StartKernel()) {
    state.SkipWithError("kernel start failed");
    return;
  }
  for (auto _ : state) {
    Periods periods;
    const char* failure = Measure(static_cast<uint32_t>(state.range(0)), &periods);
    if (failure != nullptr) {
      state.SkipWithError(failure);
      // Leaves the loop rather than the function, so that StopKernel still runs.
      break;
    }
    state.counters["min_ms"] = static_cast<double>(periods.shortest);
    state.counters["mean_ms"] = periods.mean;
    state.counters["max_ms"] = static_cast<double>(periods.longest);
  }
  StopKernel();
}
// The counters are assigned, not summed, so one iteration is the whole result.
BENCHMARK(BM_TimerPeriods)->Arg(1)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

uint32_t NeverCalled(uint32_t, SVC_VARIANT*) {
  return SVC_OK;
}

// User and system time of all the process's threads together, so work done on the kernel's own
// threads counts too.
double CpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

void BM_IdleTimers(benchmark::State& state) {
  constexpr uint32_t kIdleFrequencyMs = 60000;
  if (!StartKernel()) {
    state.SkipWithError("kernel start failed");
    return;
  }
  // The handles start as zero; if an allocation fails, the release loop below passes over those
  // still zero.
  std::vector<SVC_HANDLE> handles(static_cast<size_t>(state.range(0)));
  for (SVC_HANDLE& handle : handles) {
    if (SvcAllocateTimerEx(NeverCalled, "Bench: Idle", kIdleFrequencyMs, 1, 0, nullptr, &handle) !=
        SVC_OK) {
      state.SkipWithError("timer allocation failed");
      break;
    }
  }
  for (auto _ : state) {
    double before = CpuMilliseconds();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // The difference leaves out the cost of allocating the timers. 10 ms used over the five
    // seconds reads as 2.0; 1,000 would be one core fully busy.
    state.counters["cpu_ms_per_s"] = (CpuMilliseconds() - before) / 5.0;
  }
  for (SVC_HANDLE handle : handles) {
    if (handle != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(handle));
  }
  StopKernel();
}
BENCHMARK(BM_IdleTimers)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
