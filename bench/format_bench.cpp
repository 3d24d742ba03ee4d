// The system formatter against the platform's snprintf on a comparable trace-style line.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/handle.h"

namespace {

// The type name of a handle is a table lookup: no handle manager is needed.
constexpr SVC_HANDLE kHandle = (static_cast<SVC_HANDLE>(HANDLE_TYPE_CONNECTION) << 32) | 0x00802001;
constexpr uint32_t kCode = 64;

void BM_TxtsnprintfLine(benchmark::State& state) {
  char line[256];
  for (auto _ : state) {
    uint32_t size =
        Txtsnprintf(line, sizeof line, "%s %d %h %e", "Conn: session", 12345u, kHandle, kCode);
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_TxtsnprintfLine);

void BM_SnprintfLine(benchmark::State& state) {
  char line[256];
  const char* text = SvcGetErrorMessage(kCode);
  for (auto _ : state) {
    int size = std::snprintf(line, sizeof line, "%s %d %016llX %s", "Conn: session", 12345,
                             static_cast<unsigned long long>(kHandle), text);
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_SnprintfLine);

}  // namespace

BENCHMARK_MAIN();
