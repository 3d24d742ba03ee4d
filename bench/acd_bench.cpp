// The directory agent's backup of a domain controller's directory in process, the data stream
// beside it over a world of the Win32 stand-in made a domain controller, against `dd bs=1M` of
// the same files to /dev/null:
//  - Backup: the directory's system-state object opened for backup through the data stream's
//    object requests and its buffers pulled as the data stream pulls them, to the end of its
//    bundle (the database through the directory's backup client, then its logs); yardstick one
//    `dd` per file the backup read (the database and the logs), one after the other.
// Every pass starts from the same state (bench_run::StartCold: the files read, then their pages
// flushed and dropped) and reports what it read from storage; the row runs its yardstick once
// before the product and once after, after one untimed pass of each, and compares with the
// faster. The database's size in MiB comes from KR_ACD_BENCH_MIB (default 1024). A row that
// cannot run fails the program; the database is deleted after the row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acd_int.h"
#include "bench_run.h"
#include "ods_local.h"
#include "odsx_int.h"
#include "odsxobj_int.h"
#include "sstobj.h"
#include "sup/status.h"
#include "w32sim/ntdsbcli.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;
using bench_run::ColdPass;
using bench_run::Fail;
using bench_run::Pass;

constexpr size_t kMiB = size_t{1} << 20;
constexpr uint32_t kMachineClass = 1027;

size_t DatabaseBytes() {
  return bench_run::Setting("KR_ACD_BENCH_MIB", 1024) * kMiB;
}

// Each MiB half random and half a pattern, so that no layer can shortcut it; written past the
// engine, as the database stands on the volume.
bool MakeDatabase(const fs::path& path, size_t size) {
  std::vector<char> block(kMiB);
  uint64_t state = 0x9E3779B97F4A7C15u;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t at = 0; at < size && out; at += kMiB) {
    for (size_t i = 0; i < kMiB / 2; ++i) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      block[i] = static_cast<char>(state >> 56);
    }
    for (size_t i = kMiB / 2; i < kMiB; ++i) block[i] = static_cast<char>(i * 31 + i / 7);
    out.write(block.data(), static_cast<std::streamsize>(std::min(kMiB, size - at)));
  }
  out.close();
  return static_cast<bool>(out);
}

// The kernel, the data stream and the agent in process on a Windows 2000 world whose machine is
// a domain controller with its directory's database on C:.
struct Node {
  SVC_HANDLE ods = 0;
  SVC_HANDLE acd = 0;
  SVC_HANDLE connection = 0;
  fs::path folder;
  bool started = false;

  explicit Node(size_t size) {
    const fs::path program = ods_fuzz_node::PrepareTree("acd_bench");
    const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
    folder = world / "c" / "Windows" / "NTDS";
    fs::create_directories(world / "c" / "Windows" / "system32");
    std::ofstream(world / "drives") << "[drives]\nC=c\n";
    std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
    std::ofstream(world / "version")
        << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\nproduct=2\n";
    std::ofstream(world / "modules")
        << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
    if (!MakeDatabase(folder / "ntds.dit", size)) return;
    if (W32SimOpenWorld(world.c_str()) != ERROR_SUCCESS) return;
    W32SIM_DIRECTORY directory{};
    directory.registryValues = TRUE;
    if (W32SimAddDirectory(&directory) != ERROR_SUCCESS) return;
    if (!ods_local::StartOds(program.string(), &ods)) return;
    ods_fuzz_node::RegisterInProcess(&PrvAcdModule()->descriptor);
    if (SvcAllocateInstance(0, INSTANCE_ANY, "acd", "acd1", &acd) != SVC_OK) return;
    if (SvcStartInstance(acd, 0) != SVC_OK) return;
    started = PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) == SVC_OK;
  }

  // The directory read whole through the object requests; the bytes of its bundle.
  uint32_t Backup(size_t* bundle) {
    const _tagDTBPATH path = ods_local::PathOf({{kMachineClass, "host"},
                                                {SST_CLASS_CONTAINER, "System State"},
                                                {acd::kClass, "Active Directory"}});
    return ods_local::BackupStream(connection, path, 1, bundle);
  }

  // What a backup reads: the database and the logs beside it.
  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && (name == "ntds.dit" || (name.rfind("edb", 0) == 0 &&
                                                             entry.path().extension() == ".log"))) {
        files.push_back(entry.path());
      }
    }
    return files;
  }
};

// `dd if=<file> of=/dev/null bs=1M` of every file, one after the other.
bool DdFiles(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    if (!bench_run::DdToNull(file, "1M")) return false;
  }
  return true;
}

// One timed `dd` pass over the files from the state every pass starts from.
bool DdPass(const std::vector<fs::path>& files, Pass* pass) {
  return ColdPass(
      files, [&] { return DdFiles(files); }, pass);
}

void BM_DirectoryBackup(benchmark::State& state) {
  const size_t size = DatabaseBytes();
  static Node* node = new Node(size);
  if (!node->started) return Fail(state, "no node or no database");
  size_t warm = 0;
  if (!bench_run::WarmUp(
          node->Files(), [&] { return node->Backup(&warm) == SVC_OK; },
          [&] { return DdFiles(node->Files()); })) {
    return Fail(state, "the warm-up failed");
  }
  for (auto _ : state) {
    Pass base[2];
    const std::vector<fs::path> files = node->Files();
    if (!DdPass(files, &base[0])) return Fail(state, "dd failed or its files stayed cached");
    size_t bundle = 0;
    Pass agent;
    if (!ColdPass(
            files, [&] { return node->Backup(&bundle) == SVC_OK; }, &agent)) {
      return Fail(state, "the backup failed or its files stayed cached");
    }
    if (bundle < size) return Fail(state, "the backup's bundle lost bytes");
    if (!DdPass(node->Files(), &base[1]))
      return Fail(state, "dd failed or its files stayed cached");
    state.SetIterationTime(agent.seconds);
    state.SetBytesProcessed(static_cast<int64_t>(size));
    bench_run::ReportPass(state, "agent", agent, size);
    bench_run::ReportPass(state, "dd1", base[0], size);
    bench_run::ReportPass(state, "dd2", base[1], size);
    state.counters["ratio"] = std::min(base[0].seconds, base[1].seconds) / agent.seconds;
    state.counters["bundle_MB"] = static_cast<double>(bundle) / 1e6;
    bench_run::RecordLoad(state);
  }
  std::error_code ignored;
  fs::remove(node->folder / "ntds.dit", ignored);
}

BENCHMARK(BM_DirectoryBackup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return bench_run::Main(argc, argv);
}
