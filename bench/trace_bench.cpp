// Cost of trace lines: a line of a disabled class (one mask test is the goal), and the lines
// per second the log takes from one and from fifteen threads, beside write(2) of lines of the
// same length to a descriptor opened for appending; and, since every line raises its event, a
// line whose event goes to two handlers registered before 4,000 other kernel handles of their
// group, as a node holds many (its instances, timers, streams, digests).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_kernel.h"
#include "kernel_int.h"
#include "sup/event.h"
#include "sup/handle.h"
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

constexpr uint32_t kOtherHandles = 4000;

uint32_t PassOn(uint32_t, const SVC_VARIANT*, SVC_VARIANT*) {
  return SVC_NOT_HANDLED;
}

void BM_MsgEnabledClassAmongHandles(benchmark::State& state) {
  SVC_HANDLE handlers[2] = {};
  for (SVC_HANDLE& handler : handlers) {
    if (SvcAllocateEventHandlerEx(PassOn, "Bench: handler", SVC_EVENT_MASK_ALL, 0, 0, nullptr,
                                  &handler) != SVC_OK) {
      return state.SkipWithError("no event handler");
    }
  }
  std::vector<SVC_HANDLE> others(kOtherHandles);
  for (SVC_HANDLE& other : others) {
    void* object = nullptr;
    if (SvcAllocateHandle(HANDLE_TYPE_TEST, 16, "Bench: other", &other, &object) != SVC_OK) {
      return state.SkipWithError("no handle");
    }
  }
  for (auto _ : state) Msg(kEnabledClass, "Sup: Transfer %lu of buffer '%s'", 123456ul, "bench");
  state.SetItemsProcessed(state.iterations());
  for (SVC_HANDLE other : others) SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_TEST, other));
  for (SVC_HANDLE handler : handlers) SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
}
BENCHMARK(BM_MsgEnabledClassAmongHandles);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!bench_kernel::Start(bench_kernel::Managers::kThreads) || PrvInitEventManager() != SVC_OK) {
    return 1;
  }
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
  PrvDeinitEventManager();
  bench_kernel::Stop(bench_kernel::Managers::kThreads);
  std::filesystem::remove_all(pattern);
  benchmark::Shutdown();
  return 0;
}
