// The transport towards a Windows-build node against the same towards a Linux one: this
// program's Linux kernel, from an install tree of its own, connects over loopback to krlinsdr
// and to krwinsdr (the kernel of libkrwinsup.so on a stand-in world holding its tree), each from
// a tree of its own with a port of its own. Rows, the argument naming the serving build:
//  - Ping: round trips of a minimal ping, their median and 99th percentile as counters.
//  - Bulk: exchanges of mode 3 of the transfer test (the largest payload both ways), in MiB/s.
// The Windows build's programs are looked for in win/bin beside the program directory; without
// them the Windows rows are skipped.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "loopback.h"
#include "service_tree.h"
#include "sup/connection.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/transfer.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPingLength = 28;
constexpr uint32_t kBulkMode = 3;
constexpr int kReadyWaitMs = 60000;
constexpr char kNodeGuid[] = "{00001001-0000-7a7a-0000-0000000000b1}";
// The world's Windows and the system DLLs the Windows global object binds at the start.
constexpr char kVersion[] = "[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\nproduct=3\n";
constexpr char kModules[] =
    "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
constexpr const char* kCatalogs[] = {"krxxxsup.msg", "krxxxerr.msg"};

enum Build : int64_t { kLinux = 0, kWindows = 1 };

struct Setup {
  fs::path root;
  loopback::Child linuxNode;
  loopback::Child windowsNode;
  bool kernel = false;
  SVC_HANDLE connections[2] = {0, 0};
  std::string failures[2];
};

Setup g_setup;

// `more`: further lines of the configuration section.
std::string ServingProfile(uint32_t port, const std::string& more = "") {
  return "[configuration]\nport=" + std::to_string(port) +
         "\nbindTo=localhost\nisDatabaseServer=no\n" + more + "[debug]\ndebugOutput=\n";
}

// krlinsdr from its tree below the root; its port, or 0 with the failure set.
uint32_t StartLinux(const fs::path& built, std::string* failure) {
  const uint32_t port = loopback::FreePort();
  const fs::path tree = g_setup.root / "linux";
  const fs::path bin =
      service_tree::MakeTree(tree, built, {"krlinsdr"},
                             {std::begin(kCatalogs), std::end(kCatalogs)}, ServingProfile(port));
  if (!g_setup.linuxNode.Start({(bin / "krlinsdr").string()},
                               {"KR_SERVICE_ROOT=" + (tree / "root").string()}, "krlinsdr: running",
                               kReadyWaitMs)) {
    *failure = "krlinsdr did not start: " + g_setup.linuxNode.Seen();
    return 0;
  }
  return port;
}

// krwinsdr from its tree on the world's volume C:; its port, or 0 with the failure set.
uint32_t StartWindows(const fs::path& built, std::string* failure) {
  const fs::path programs = built.parent_path() / "win" / "bin";
  if (!fs::exists(programs / "krwinsdr")) {
    *failure = "no Windows build in " + programs.string();
    return 0;
  }
  const uint32_t port = loopback::FreePort();
  const fs::path world = g_setup.root / "world";
  const fs::path tree = world / "volumes" / "c" / "KRBackup";
  const fs::path bin = tree / "bin" / "win";
  fs::create_directories(bin / "resource");
  fs::create_directories(tree / "config");
  for (const char* catalog : kCatalogs) service_tree::CopyInto(built / catalog, bin / "resource");
  for (const char* file : {"krwinsdr", "libkrwinsup.so", "libw32sim.so"}) {
    service_tree::CopyInto(programs / file, bin);
  }
  // No catalog serves the node: its registration is refused, which the transport never needs.
  std::ofstream(tree / "config" / "krconfig.ini") << ServingProfile(
      port, "databaseServerAddress=127.0.0.1:" + std::to_string(loopback::FreePort()) +
                "\nnodeName=bench-win\nnodeGuid=" + kNodeGuid + "\n");
  std::ofstream(tree / "config" / "krdetect.ini") << "";
  std::ofstream(world / "drives") << "[drives]\nC=volumes/c\n";
  std::ofstream(world / "version") << kVersion;
  std::ofstream(world / "modules") << kModules;
  std::ofstream(world / "eventlog") << "";
  if (!g_setup.windowsNode.Start({(bin / "krwinsdr").string()},
                                 {"KR_W32SIM_WORLD=" + world.string()}, "krwinsdr: running",
                                 kReadyWaitMs)) {
    *failure = "krwinsdr did not start: " + g_setup.windowsNode.Seen();
    return 0;
  }
  return port;
}

// This program's kernel from a tree of its own: what failed, or empty.
std::string StartClient(const fs::path& self, const fs::path& built) {
  const fs::path bin = service_tree::MakeTree(g_setup.root / "client", built, {},
                                              {std::begin(kCatalogs), std::end(kCatalogs)},
                                              ServingProfile(loopback::FreePort()));
  if (SvcSetPathMap(PATH_MAP_CONFIG, (g_setup.root / "client" / "config").c_str()) != SVC_OK) {
    return "the client's profile folder was refused";
  }
  const std::string program = (bin / self.filename()).string();
  const char* arguments[] = {program.c_str()};
  const uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, arguments);
  if (status != SVC_OK) return "the client's kernel gave " + std::to_string(status);
  g_setup.kernel = true;
  return "";
}

void Connect(Build build, uint32_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const uint32_t status = SvcAllocateConnectionByString(address.c_str(), "Bench: Cross build",
                                                        &g_setup.connections[build]);
  if (status != SVC_OK) g_setup.failures[build] = "the connection gave " + std::to_string(status);
}

void StartAll(const fs::path& self) {
  const fs::path built = service_tree::ProgramDirectory(self);
  const std::string client = StartClient(self, built);
  uint32_t ports[2] = {StartLinux(built, &g_setup.failures[kLinux]),
                       StartWindows(built, &g_setup.failures[kWindows])};
  for (const Build build : {kLinux, kWindows}) {
    if (!client.empty()) g_setup.failures[build] = client;
    if (g_setup.failures[build].empty()) Connect(build, ports[build]);
    if (!g_setup.failures[build].empty()) {
      std::fprintf(stderr, "%s: %s\n", build == kLinux ? "linux" : "windows",
                   g_setup.failures[build].c_str());
    }
  }
}

void StopAll() {
  for (SVC_HANDLE& connection : g_setup.connections) {
    if (connection != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
    connection = 0;
  }
  if (g_setup.kernel) SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  for (loopback::Child* service : {&g_setup.linuxNode, &g_setup.windowsNode}) {
    service->Terminate();
    if (!service->Stop()) std::fprintf(stderr, "a serving node did not stop cleanly\n");
  }
  std::error_code ignored;
  fs::remove_all(g_setup.root, ignored);
}

// The connection to the build the row names, or 0 with the row skipped.
SVC_HANDLE ConnectionOf(benchmark::State& state) {
  const auto build = static_cast<Build>(state.range(0));
  if (!g_setup.failures[build].empty()) state.SkipWithError(g_setup.failures[build].c_str());
  return g_setup.connections[build];
}

void BM_Ping(benchmark::State& state) {
  const SVC_HANDLE connection = ConnectionOf(state);
  if (connection == 0) return;
  loopback::RoundTrips(state, [&] { return SvcPing(connection, kPingLength) == SVC_OK; });
}
BENCHMARK(BM_Ping)->ArgName("windows")->Arg(kLinux)->Arg(kWindows)->UseRealTime();

void BM_Bulk(benchmark::State& state) {
  const SVC_HANDLE connection = ConnectionOf(state);
  if (connection == 0) return;
  uint64_t bytes = 0;
  for (auto _ : state) {
    uint32_t counted = 0;
    if (SvcSimulateTransfer(connection, kBulkMode, 1, 2, 0, &counted) != SVC_OK) {
      state.SkipWithError("transfer failed");
      return;
    }
    bytes += counted;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Bulk)->ArgName("windows")->Arg(kLinux)->Arg(kWindows)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_setup.root = fs::temp_directory_path() / ("kr_crossbuild_bench_" + std::to_string(getpid()));
  try {
    fs::create_directories(g_setup.root);
    StartAll(self);
  } catch (const fs::filesystem_error& error) {
    for (std::string& failure : g_setup.failures) failure = error.what();
    std::fprintf(stderr, "the install trees: %s\n", error.what());
  }
  benchmark::RunSpecifiedBenchmarks();
  StopAll();
  benchmark::Shutdown();
  return 0;
}
