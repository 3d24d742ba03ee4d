// Cost of trace lines: a line of a disabled class (one mask test is the goal), and the lines
// per second the log takes from one and from fifteen threads, beside write(2) of lines of the
// same length to a descriptor opened for appending.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kernel_int.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "trace_int.h"

namespace {

constexpr uint32_t kEnabledClass = 23;
constexpr uint32_t kDisabledClass = 24;
// Header, text and line end of one benchmark line as the log writes it.
constexpr char kSameLine[] = "02/29/2024 07:05:09 Sup: Transfer 123456 of buffer 'bench'\n";

int g_plainFile = -1;

void BM_MsgDisabledClass(benchmark::State& state) {
  for (auto _ : state) Msg(kDisabledClass, "Sup: Transfer %lu of buffer '%s'", 123456ul, "bench");
}
BENCHMARK(BM_MsgDisabledClass);

void BM_MsgEnabledClass(benchmark::State& state) {
  for (auto _ : state) Msg(kEnabledClass, "Sup: Transfer %lu of buffer '%s'", 123456ul, "bench");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgEnabledClass)->Threads(1)->Threads(15)->UseRealTime();

void BM_WriteSameLine(benchmark::State& state) {
  for (auto _ : state) {
    if (write(g_plainFile, kSameLine, sizeof kSameLine - 1) < 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteSameLine)->Threads(1)->Threads(15)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string pattern = (std::filesystem::temp_directory_path() / "krtracebenchXXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  PrvSetLogDirectory(pattern.c_str());
  if (PrvInitLogManager() != SVC_OK) return 1;
  SvcEnableMessage(kEnabledClass);
  std::string plain = pattern + "/write.txt";
  g_plainFile = open(plain.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_plainFile < 0) return 1;
  benchmark::RunSpecifiedBenchmarks();
  close(g_plainFile);
  PrvDeinitLogManager();
  std::filesystem::remove_all(pattern);
  benchmark::Shutdown();
  return 0;
}
