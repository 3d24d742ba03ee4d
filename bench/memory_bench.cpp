// Allocate-and-release pairs of tagged memory against the process heap, on one thread and
// on many, for a few block sizes.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kernel_int.h"
#include "sup/memory.h"

namespace {

template <typename Allocate>
void Pairs(benchmark::State& state, Allocate allocate) {
  const auto size = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    void* block = nullptr;
    if (allocate(size, &block) != 0) {
      state.SkipWithError("allocation failed");
      break;
    }
    benchmark::DoNotOptimize(block);
    if (SvcReleaseMemory(block) != 0) {
      state.SkipWithError("release failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// As callers allocate: through the macro, which hands over texts measured at compile time.
void TaggedPair(benchmark::State& state) {
  Pairs(state, [](uint32_t size, void** block) {
    return SvcAllocateMemory(size, 0, "Sup: Bench Block", block);
  });
}

// The debug family's own entry, as callers built without the macro reach it: the texts are
// measured and a full path cut at run time.
void TaggedPairFullPath(benchmark::State& state) {
  Pairs(state, [](uint32_t size, void** block) {
    return Dbg_SvcAllocateMemory(__FILE__, __LINE__, size, 0, "Sup: Bench Block", block);
  });
}

void MallocPair(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = std::malloc(size);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
  state.SetItemsProcessed(state.iterations());
}

// The heap's own zero-filled form: what a tagged block also gives.
void CallocPair(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = std::calloc(1, size);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
  state.SetItemsProcessed(state.iterations());
}

void Sizes(benchmark::internal::Benchmark* bench) {
  for (int64_t size : {16, 64, 256, 4096}) bench->Arg(size);
  bench->Threads(1)->Threads(15)->UseRealTime();
}

BENCHMARK(TaggedPair)->Apply(Sizes);
BENCHMARK(TaggedPairFullPath)->Arg(16)->Threads(1)->UseRealTime();
BENCHMARK(MallocPair)->Apply(Sizes);
BENCHMARK(CallocPair)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (OsdInitMemoryManager() != 0 || PrvInitMemoryManager() != 0) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrvDeinitMemoryManager();
  OsdDeinitMemoryManager();
  return 0;
}
