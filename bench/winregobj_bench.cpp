// The registry class's member calls through the script engine against the Windows layer's
// registry calls made directly, on the same world key, in paired rows: a script that reads a
// DWORD value 1,000 times against 1,000 SvcExtRegGetValueDword calls. "share" is the direct
// calls' time over the script's (the goal: the script within 1.5 times, share at least 0.67).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_kernel.h"
#include "paired.h"
#include "scr/script.h"
#include "screngine_int.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "w32sim/registry.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;

constexpr int kReads = 1000;
constexpr char kScript[] =
    "object r(\"regObj\") = new();\n"
    "number main() {\n"
    "  if (r.openKey(\"HKLM\", \"Bench\") != 0) return 1;\n"
    "  number i = 0;\n"
    "  number sum = 0;\n"
    "  while (i < 1000) { sum += r.getValueDword(\"D\"); i++; }\n"
    "  return sum == 7000 ? 0 : 2;\n"
    "}\n";

// A world of one key holding D = 7, made once for the run and removed at its end.
struct World {
  fs::path directory;
  bool open = false;

  World() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "winregobj-bench-XXXXXX").string();
    directory = mkdtemp(pattern.data());
    std::ofstream(directory / "token") << "[token]\nuser=S-1-5-21-7-1000\n";
    std::ofstream(directory / "registry")
        << "[key]\npath=HKEY_LOCAL_MACHINE\\\\Bench\nvalue=4\\t07000000\\tD\n";
    open = W32SimOpenWorld(directory.c_str()) == ERROR_SUCCESS;
  }
  ~World() {
    W32SimCloseWorld();
    std::error_code error;
    fs::remove_all(directory, error);
  }
};

std::string Direct(SVC_HKEY key) {
  uint32_t sum = 0;
  for (int i = 0; i < kReads; ++i) {
    uint32_t value = 0;
    if (SvcExtRegGetValueDword(0, key, "D", &value) != SVC_OK)
      return "SvcExtRegGetValueDword failed";
    sum += value;
  }
  benchmark::DoNotOptimize(sum);
  return sum == 7u * kReads ? std::string() : "wrong value";
}

void BM_MemberCallsAgainstDirectCalls(benchmark::State& state) {
  World world;
  _tagSCR_CONTEXT* context = nullptr;
  SVC_HKEY key = nullptr;
  if (!world.open || SeAllocateContext(&context) != SVC_OK ||
      SeCompileBlock(context, kScript) != SVC_OK ||
      SvcExtRegOpenKey(0, reinterpret_cast<SVC_HKEY>(HKEY_LOCAL_MACHINE), "Bench", KEY_READ,
                       &key) != SVC_OK) {
    state.SkipWithError("set-up failed");
    if (context != nullptr) SUP_IGNORE_STATUS(SeReleaseContext(context));
    return;
  }
  paired::Seconds total;
  const auto product = [&](paired::Stopwatch&) {
    return SeExecute(context) == SVC_OK ? std::string() : "the script failed";
  };
  const auto yardstick = [&](paired::Stopwatch&) { return Direct(key); };
  const bool ran = paired::Run(state, product, yardstick, &total);
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(0, key));
  SUP_IGNORE_STATUS(SeReleaseContext(context));
  if (!ran) return;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kReads);
  state.counters["share"] = total.Share();
}

BENCHMARK(BM_MemberCallsAgainstDirectCalls)->UseManualTime()->MinTime(1.0);

bool Start() {
  return bench_kernel::Start(bench_kernel::Managers::kHandles) && PrvReg_Init() == SVC_OK;
}
void Stop() {
  SUP_IGNORE_STATUS(PrvReg_Deinit());
  bench_kernel::Stop(bench_kernel::Managers::kHandles);
}

}  // namespace

int main(int argc, char** argv) {
  return bench_kernel::Run(argc, argv, Start, Stop);
}
