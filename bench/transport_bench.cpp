// The request/reply transport between two processes on loopback against raw TCP between two
// processes doing the same exchanges: round trips of a minimal ping (p50 and p99 reported as
// counters) and bulk transfers in MiB/s, plus the in-process cost of a ping on a local
// connection. The program starts its own serving processes: itself with "--kr-serve=PROGRAM" (a
// kernel of the install tree PROGRAM stands in) or "--kr-raw=PORT" (a raw TCP echo).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loopback.h"
#include "sup/connection.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/transfer.h"

namespace {

namespace fs = std::filesystem;

constexpr char kServeKey[] = "--kr-serve=";
constexpr char kRawKey[] = "--kr-raw=";
constexpr uint32_t kPingLength = 28;
constexpr uint32_t kMax = SVC_TRANSFER_MAX_PAYLOAD;
constexpr int kReadyWaitMs = 30000;

// Raw TCP (loopback.h): a request of (request length, reply length, payload), a reply of that
// length.

// An install tree bound to localhost on the port, with the catalogs of the build's program
// directory; the result is the program path a kernel of that tree starts with.
fs::path MakeTree(const fs::path& root, uint32_t port, const fs::path& catalogs) {
  const fs::path bin = root / "lin" / "x86_64";
  fs::create_directories(bin / "resource");
  fs::create_directories(root / "config");
  for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
    fs::copy_file(catalogs / catalog, bin / "resource" / catalog);
  }
  std::ofstream(root / "config" / "krconfig.ini")
      << "[configuration]\nport=" << port << "\nbindTo=localhost\n[debug]\ndebugOutput=\n";
  return bin / "transport_bench";
}

uint32_t StartKernel(const fs::path& program) {
  const fs::path config = program.parent_path().parent_path().parent_path() / "config";
  if (SvcSetPathMap(PATH_MAP_CONFIG, config.c_str()) != SVC_OK) return SVC_BAD_ARGUMENT;
  std::string path = program.string();
  const char* arguments[] = {path.c_str()};
  return SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, arguments);
}

int KernelServe(const char* program) {
  if (StartKernel(program) != SVC_OK) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char chunk[64];
  while (read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
  }
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  return 0;
}

// ---- The client side ----

struct Setup {
  const char* self;
  fs::path root;
  loopback::Child kernelServer;
  loopback::Child rawServer;
  loopback::RawClient raw;
  SVC_HANDLE remote = 0;
  SVC_HANDLE local = 0;
};

Setup g_setup;

bool StartAll() {
  Setup& s = g_setup;
  s.root = fs::temp_directory_path() / ("kr_transport_bench_" + std::to_string(getpid()));
  uint32_t kernelPort = loopback::FreePort();
  uint32_t rawPort = loopback::FreePort();
  const fs::path catalogs = fs::path(s.self).parent_path().parent_path() / "bin";
  fs::path server = MakeTree(s.root / "server", kernelPort, catalogs);
  fs::path client = MakeTree(s.root / "client", kernelPort, catalogs);
  if (!s.kernelServer.Start({s.self, kServeKey + server.string()}, {}, "ready", kReadyWaitMs))
    return false;
  if (!s.rawServer.Start({s.self, kRawKey + std::to_string(rawPort)}, {}, "ready", kReadyWaitMs))
    return false;

  if (!s.raw.Connect(rawPort)) return false;

  if (StartKernel(client) != SVC_OK) return false;
  _tagSYSADR primary{};
  _tagSYSADR instance{};
  if (SvcGetPrimaryAddress(&primary) != SVC_OK || SvcGetInstanceAddress(&instance) != SVC_OK) {
    return false;
  }
  return SvcAllocateConnection(&primary, "Bench: Remote", &s.remote) == SVC_OK &&
         SvcAllocateConnection(&instance, "Bench: Local", &s.local) == SVC_OK;
}

void StopAll() {
  Setup& s = g_setup;
  if (s.remote != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(s.remote));
  if (s.local != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(s.local));
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  s.raw.Close();
  s.rawServer.Stop();
  s.kernelServer.Stop();
  std::error_code ignored;
  fs::remove_all(s.root, ignored);
}

bool RawExchange(uint32_t request, uint32_t reply, std::vector<uint8_t>& buffer) {
  return g_setup.raw.Exchange(request, reply, buffer);
}

void BM_PingRoundTrip(benchmark::State& state) {
  loopback::RoundTrips(state, [] { return SvcPing(g_setup.remote, kPingLength) == SVC_OK; });
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

void BM_RawPingPong(benchmark::State& state) {
  std::vector<uint8_t> buffer(64);
  loopback::RoundTrips(state, [&] { return RawExchange(kPingLength, kPingLength, buffer); });
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

// Modes 1 to 3 of the transfer test (upload, download, both), payloads left unchecked as
// the raw pump does not check either.
const uint32_t kRequest[] = {32, kMax, 64, kMax};
const uint32_t kReply[] = {256, 64, kMax, kMax};

void BM_Transfer(benchmark::State& state) {
  const uint32_t mode = static_cast<uint32_t>(state.range(0));
  uint64_t bytes = 0;
  for (auto _ : state) {
    uint32_t counted = 0;
    if (SvcSimulateTransfer(g_setup.remote, mode, 1, 2, 0, &counted) != SVC_OK) {
      state.SkipWithError("transfer failed");
      return;
    }
    bytes += counted;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Transfer)->Arg(1)->Arg(2)->Arg(3)->UseRealTime();

void BM_RawPump(benchmark::State& state) {
  const uint32_t mode = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buffer(kMax + 64);
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (!RawExchange(kRequest[mode], kReply[mode], buffer)) {
      state.SkipWithError("exchange failed");
      return;
    }
    bytes += (mode == 3 ? 2ull * kMax : kMax);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RawPump)->Arg(1)->Arg(2)->Arg(3)->UseRealTime();

// The yardstick of a device's data path over loopback: 1 MiB blocks pumped to the other
// process, each answered with the 116 bytes of an LTF_WRITE reply (argument 116), or not
// answered at all (argument 0).
void BM_RawBlockPump(benchmark::State& state) {
  constexpr uint32_t kBlock = 1 << 20;
  const auto answer = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buffer(8 + kBlock);
  for (auto _ : state) {
    if (!RawExchange(kBlock, answer, buffer)) {
      state.SkipWithError("exchange failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_RawBlockPump)->Arg(116)->Arg(0)->UseRealTime();

void BM_LocalPing(benchmark::State& state) {
  for (auto _ : state) {
    if (SvcPing(g_setup.local, kPingLength) != SVC_OK) {
      state.SkipWithError("ping failed");
      return;
    }
  }
}
BENCHMARK(BM_LocalPing);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], kServeKey, sizeof kServeKey - 1) == 0) {
    return KernelServe(argv[1] + sizeof kServeKey - 1);
  }
  if (argc > 1 && std::strncmp(argv[1], kRawKey, sizeof kRawKey - 1) == 0) {
    return loopback::RawServe(
        static_cast<uint32_t>(std::strtoul(argv[1] + sizeof kRawKey - 1, nullptr, 10)), kMax);
  }
  signal(SIGPIPE, SIG_IGN);
  static char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  self[length] = '\0';
  g_setup.self = self;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bool started = StartAll();
  if (started) benchmark::RunSpecifiedBenchmarks();
  if (!started) std::fprintf(stderr, "transport set-up failed\n");
  StopAll();
  benchmark::Shutdown();
  return started ? 0 : 1;
}
