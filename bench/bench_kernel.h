// The kernel managers a benchmark program runs on, started before and stopped after the
// benchmarks, and the program's main loop around them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>

#include "kernel_int.h"
#include "sup/status.h"

namespace bench_kernel {

// Each level includes the ones before it.
enum class Managers { kHandles, kThreads, kWork };

inline bool Start(Managers upTo) {
  if (OsdInitSemaphoreManager() != SVC_OK || OsdInitMemoryManager() != SVC_OK ||
      PrvInitMemoryManager() != SVC_OK || PrvInitHandleManager() != SVC_OK) {
    return false;
  }
  if (upTo == Managers::kHandles) return true;
  if (PrvInitSemaphoreManager() != SVC_OK || PrvInitThreadManager() != SVC_OK) return false;
  return upTo == Managers::kThreads || PrvInitWorkManager() == SVC_OK;
}

inline void Stop(Managers upTo) {
  if (upTo == Managers::kWork) PrvDeinitWorkManager();
  if (upTo != Managers::kHandles) {
    PrvDeinitThreadManager();
    PrvDeinitSemaphoreManager();
  }
  PrvDeinitHandleManager();
  PrvDeinitMemoryManager();
  OsdDeinitMemoryManager();
  OsdDeinitSemaphoreManager();
}

// Runs the benchmarks between the program's own start and stop.
inline int Run(int argc, char** argv, bool (*start)(), void (*stop)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!start()) {
    std::fprintf(stderr, "kernel start failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop();
  return 0;
}

}  // namespace bench_kernel
