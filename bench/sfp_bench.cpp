// The boot and protected-files agent's backup in process, the data stream beside it over a world
// of the Win32 stand-in whose protected-file cache holds many files, against `tar -cf` of the
// same files into a pipe: the object opened through the data stream's object requests and its
// buffers pulled as the data stream pulls them, to the end of its bundle. Every file's pages are
// dropped before each pass; each row runs `tar` once before and once after the product, and
// compares with the faster. The files' count and total size come from KR_SFP_BENCH_FILES
// (default 5,000) and KR_SFP_BENCH_MIB (default 300). A row that cannot run fails the program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "ods_local.h"
#include "odsx_int.h"
#include "odsxobj_int.h"
#include "sfp_int.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "w32sim/world.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench_run::Clock;
using bench_run::DropPages;
using bench_run::Fail;
using bench_run::SecondsOf;

constexpr size_t kMiB = size_t{1} << 20;
constexpr uint32_t kMachineClass = 1027;

// The kernel, the data stream and the agent in process on a Windows 2000 world; C:'s protected
// file cache holds the files.
struct Node {
  SVC_HANDLE ods = 0;
  SVC_HANDLE sfp = 0;
  SVC_HANDLE connection = 0;
  fs::path volume;
  bool started = false;

  Node() {
    const fs::path program = ods_fuzz_node::PrepareTree("sfp_bench");
    const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
    volume = world / "c";
    fs::create_directories(volume / "Windows" / "system32" / "dllcache");
    std::ofstream(world / "drives") << "[drives]\nC=c\n";
    std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
    std::ofstream(world / "version") << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n";
    std::ofstream(world / "modules")
        << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
    if (W32SimOpenWorld(world.c_str()) != ERROR_SUCCESS) return;
    if (!ods_local::StartOds(program.string(), &ods)) return;
    ods_fuzz_node::RegisterInProcess(&PrvSfpModule()->descriptor);
    if (SvcAllocateInstance(0, INSTANCE_ANY, "sfp", "sfp1", &sfp) != SVC_OK) return;
    if (SvcStartInstance(sfp, 0) != SVC_OK) return;
    this->started = PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) == SVC_OK;
  }

  fs::path Cache() const { return volume / "Windows" / "system32" / "dllcache"; }

  // The object's backup, its buffers pulled to the end; the bundle's bytes in *data.
  uint32_t Backup(size_t* data) {
    const _tagDTBPATH path = ods_local::PathOf(
        {{kMachineClass, "host"}, {SST_CLASS_CONTAINER, "System State"}, {sfp::kClass, "Boot"}});
    return ods_local::BackupStream(connection, path, 1, data);
  }
};

Node& TheNode() {
  static Node* node = new Node;
  return *node;
}

// The cache's files: `count` of them in folders of 100, sizes spread about the mean, each a mix
// of random and patterned bytes; their bytes in all.
size_t MakeFiles(const fs::path& cache, size_t count, size_t total) {
  const size_t mean = total / count;
  uint64_t state = 0x9E3779B97F4A7C15u;
  std::vector<char> block(2 * mean + 1);
  size_t made = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = mean / 2 + (i * 7919) % (mean + 1);
    for (size_t at = 0; at < size; ++at) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      block[at] = at % 2 == 0 ? static_cast<char>(state >> 56) : static_cast<char>(at * 31);
    }
    char folderName[32];
    char fileName[32];
    std::snprintf(folderName, sizeof folderName, "d%zu", i / 100);
    std::snprintf(fileName, sizeof fileName, "f%zu.dll", i);
    const fs::path folder = cache / folderName;
    fs::create_directories(folder);
    std::ofstream out(folder / fileName, std::ios::binary);
    out.write(block.data(), static_cast<std::streamsize>(size));
    if (!out) return 0;
    made += size;
  }
  return made;
}

bool DropTree(const fs::path& tree) {
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file() && !DropPages(entry.path())) return false;
  }
  return true;
}

// `tar -cf -` of the tree into a pipe that discards what it reads; the folder goes to the shell
// as an argument of its own.
bool Tar(const fs::path& tree) {
  const std::string folder = tree.string();
  const char* arguments[] = {"/bin/sh", "-c",           "tar -cf - -C \"$1\" . | cat >/dev/null",
                             "sh",      folder.c_str(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(arguments), environ) !=
      0) {
    return false;
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SfpBackup(benchmark::State& state) {
  Node& node = TheNode();
  const size_t count = bench_run::Setting("KR_SFP_BENCH_FILES", 5000);
  const size_t total = bench_run::Setting("KR_SFP_BENCH_MIB", 300) * kMiB;
  if (!node.started) return Fail(state, "no node");
  const size_t bytes = MakeFiles(node.Cache(), count, total);
  if (bytes == 0) return Fail(state, "no files");
  for (auto _ : state) {
    double tar[2] = {0, 0};
    if (!DropTree(node.Cache())) return Fail(state, "pages not dropped");
    Clock::time_point start = Clock::now();
    if (!Tar(node.Cache())) return Fail(state, "tar failed");
    tar[0] = SecondsOf(start);
    if (!DropTree(node.Cache())) return Fail(state, "pages not dropped");
    size_t bundle = 0;
    start = Clock::now();
    if (node.Backup(&bundle) != SVC_OK) return Fail(state, "the backup failed");
    const double ours = SecondsOf(start);
    if (bundle < bytes) return Fail(state, "the bundle is smaller than the files");
    if (!DropTree(node.Cache())) return Fail(state, "pages not dropped");
    start = Clock::now();
    if (!Tar(node.Cache())) return Fail(state, "tar failed");
    tar[1] = SecondsOf(start);
    const double mb = static_cast<double>(bytes) / 1e6;
    state.SetIterationTime(ours);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["files"] = static_cast<double>(count);
    state.counters["agent_MBps"] = mb / ours;
    state.counters["tar1_MBps"] = mb / tar[0];
    state.counters["tar2_MBps"] = mb / tar[1];
    state.counters["ratio"] = std::min(tar[0], tar[1]) / ours;
    bench_run::RecordLoad(state);
  }
  std::error_code ignored;
  fs::remove_all(node.Cache(), ignored);
}

BENCHMARK(BM_SfpBackup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return bench_run::Main(argc, argv);
}
