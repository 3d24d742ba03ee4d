// Cost of pinning: a pin and unpin pair on a handle (done around every use of a kernel
// object) against an uncontended std::mutex, alone and with several threads pinning handles
// of one group.
#include <benchmark/benchmark.h>

#include <mutex>

#include "bench_kernel.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace {

constexpr int kHandles = 64;

SVC_HANDLE g_handles[kHandles];

bool StartKernel() {
  if (!bench_kernel::Start(bench_kernel::Managers::kHandles)) return false;
  for (SVC_HANDLE& handle : g_handles) {
    void* object = nullptr;
    if (SvcAllocateHandle(HANDLE_TYPE_TEST, 64, "Bench: Object", &handle, &object) != SVC_OK) {
      return false;
    }
    if (SvcSetHandleReady(HANDLE_TYPE_TEST, handle) != SVC_OK) return false;
  }
  return true;
}

void StopKernel() {
  for (SVC_HANDLE handle : g_handles) {
    SUP_IGNORE_STATUS(SvcSetHandleNotReady(HANDLE_TYPE_TEST, handle, nullptr));
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_TEST, handle));
  }
  bench_kernel::Stop(bench_kernel::Managers::kHandles);
}

void PinAndUnpin(benchmark::State& state, SVC_HANDLE handle) {
  for (auto _ : state) {
    void* object = nullptr;
    if (SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_TEST, handle, &object) != SVC_OK ||
        SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_TEST, handle, &object) != SVC_OK) {
      state.SkipWithError("pin or unpin failed");
      break;
    }
    benchmark::DoNotOptimize(object);
  }
}

// Each thread pins a handle of its own; all handles are in the same group.
void BM_PinUnpin(benchmark::State& state) {
  PinAndUnpin(state, g_handles[state.thread_index()]);
}
BENCHMARK(BM_PinUnpin)->ThreadRange(1, 8)->UseRealTime();

// All threads pin the same handle.
void BM_PinUnpinSameHandle(benchmark::State& state) {
  PinAndUnpin(state, g_handles[0]);
}
BENCHMARK(BM_PinUnpinSameHandle)->ThreadRange(2, 8)->UseRealTime();

// The yardstick: a mutex of each thread's own, so never contended.
void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock)->ThreadRange(1, 8)->UseRealTime();

// What one lock per group would cost pinning threads: they all share one mutex.
void BM_SharedMutexLockUnlock(benchmark::State& state) {
  static std::mutex shared;
  for (auto _ : state) {
    shared.lock();
    benchmark::ClobberMemory();
    shared.unlock();
  }
}
BENCHMARK(BM_SharedMutexLockUnlock)->ThreadRange(2, 8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_kernel::Run(argc, argv, StartKernel, StopKernel);
}
