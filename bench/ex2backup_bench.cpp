// The Exchange 2000/2003 agent's full backup of a storage group in process, the data stream
// beside it over a world of the Win32 stand-in running Exchange 2003, against `dd bs=512K` of
// the same database files to /dev/null:
//  - Backup: the storage group opened for backup through the data stream's object requests and
//    its buffers pulled as the data stream pulls them, read whole (its databases' files through
//    the backup client, then its logs); yardstick one `dd` per database file, one after the other.
// Every pass starts from the same state (bench_run::StartCold: the files read, then their pages
// flushed and dropped) and reports what it read from storage; the row runs the product once and
// its yardstick twice, back to back, after one untimed pass of each, and compares with the
// faster yardstick. The databases' size in MiB comes from KR_EX2_BENCH_MIB (default 1024), in
// four files. A row that cannot run fails the program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "ex2_int.h"
#include "ods_local.h"
#include "odsx_int.h"
#include "odsxobj_int.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "w32sim/ese.h"
#include "w32sim/exchange.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;
using bench_run::ColdPass;
using bench_run::DropPages;
using bench_run::Fail;
using bench_run::Pass;

constexpr size_t kMiB = size_t{1} << 20;
constexpr char16_t kGroup[] = u"First Storage Group";
constexpr const char* kFiles[] = {"priv1.edb", "priv1.stm", "pub1.edb", "pub1.stm"};

size_t DatabaseBytes() {
  return bench_run::Setting("KR_EX2_BENCH_MIB", 1024) * kMiB;
}

// The kernel, the data stream and the agent in process on a world whose C: holds the storage
// group's databases.
struct Node {
  SVC_HANDLE ods = 0;
  SVC_HANDLE ex2 = 0;
  SVC_HANDLE connection = 0;
  fs::path data;
  bool started = false;

  Node() {
    const fs::path program = ods_fuzz_node::PrepareTree("ex2backup_bench");
    const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
    data = world / "c" / "mdbdata";
    fs::create_directories(world / "c" / "WINDOWS" / "system32");
    std::ofstream(world / "drives") << "[drives]\nC=c\n";
    std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
    std::ofstream(world / "version")
        << "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\nproduct=3\n";
    std::ofstream(world / "identity") << "[machine]\nname=EXCH1\nsystemRoot=C:\\\\WINDOWS\n";
    std::ofstream(world / "modules")
        << "[C:\\WINDOWS\\System32\\ntdll.dll]\n[C:\\WINDOWS\\System32\\fmifs.dll]\n";
    if (W32SimOpenWorld(world.c_str()) != ERROR_SUCCESS) return;
    W32SIM_EXCHANGE server{};
    server.version = W32SIM_EXCHANGE_2003;
    server.servicePackBuild = 6249;
    server.running = TRUE;
    server.binOnPath = TRUE;
    if (W32SimAddExchange(&server) != ERROR_SUCCESS) return;
    if (W32SimAddEseInstance(kGroup, u"C:\\mdbdata", u"E00", 0) != ERROR_SUCCESS) return;
    const GUID mailbox = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    const GUID folders = {0x55667788, 0x1122, 0x3344, {8, 7, 6, 5, 4, 3, 2, 1}};
    if (W32SimAddEseDatabase(kGroup, u"Mailbox Store (EXCH1)", &mailbox,
                             u"C:\\mdbdata\\priv1.edb\0C:\\mdbdata\\priv1.stm\0",
                             TRUE) != ERROR_SUCCESS ||
        W32SimAddEseDatabase(kGroup, u"Public Folder Store (EXCH1)", &folders,
                             u"C:\\mdbdata\\pub1.edb\0C:\\mdbdata\\pub1.stm\0",
                             TRUE) != ERROR_SUCCESS) {
      return;
    }
    if (!ods_local::StartOds(program.string(), &ods)) return;
    ods_fuzz_node::RegisterInProcess(&PrvEx2Module()->descriptor);
    if (SvcAllocateInstance(0, INSTANCE_ANY, "ex2", "ex21", &ex2) != SVC_OK) return;
    if (SvcStartInstance(ex2, 0) != SVC_OK) return;
    started = PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) == SVC_OK;
  }

  // The storage group read whole through the object requests; the bytes of its stream.
  uint32_t Backup(size_t* stream) {
    const _tagDTBPATH path = ods_local::PathOf({{ex2::kClassMachine, "host"},
                                                {ex2::kClassRoot, "Exchange Server"},
                                                {ex2::kClassStorageGroup, "First Storage Group"}});
    return ods_local::BackupStream(connection, path, 1, stream);
  }
};

Node& TheNode() {
  static Node* node = new Node;
  return *node;
}

// Each database file a quarter of the size, each MiB half random and half a pattern, so that no
// layer can shortcut it; written past the engine, as its files stand on the volume.
bool MakeDatabases(const fs::path& folder, size_t size) {
  std::vector<char> block(kMiB);
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (const char* name : kFiles) {
    const fs::path path = folder / name;
    const size_t part = size / std::size(kFiles);
    if (fs::exists(path) && fs::file_size(path) == part) continue;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t at = 0; at < part && out; at += kMiB) {
      for (size_t i = 0; i < kMiB / 2; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        block[i] = static_cast<char>(state >> 56);
      }
      for (size_t i = kMiB / 2; i < kMiB; ++i) block[i] = static_cast<char>(i * 31 + i / 7);
      out.write(block.data(), static_cast<std::streamsize>(std::min(kMiB, part - at)));
    }
    out.close();
    if (!out || !DropPages(path)) return false;
  }
  return true;
}

std::vector<fs::path> Files(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const char* name : kFiles) files.push_back(folder / name);
  return files;
}

// `dd if=<file> of=/dev/null bs=512K` of every database file, one after the other.
bool DdFiles(const fs::path& folder) {
  for (const char* name : kFiles) {
    if (!bench_run::DdToNull(folder / name, "512K")) return false;
  }
  return true;
}

void BM_FullBackup(benchmark::State& state) {
  Node& node = TheNode();
  const size_t size = DatabaseBytes();
  if (!node.started || !MakeDatabases(node.data, size)) return Fail(state, "no node or no files");
  const std::vector<fs::path> files = Files(node.data);
  size_t warm = 0;
  if (!bench_run::WarmUp(
          files, [&] { return node.Backup(&warm) == SVC_OK; },
          [&] { return DdFiles(node.data); })) {
    return Fail(state, "the warm-up failed");
  }
  for (auto _ : state) {
    size_t stream = 0;
    Pass agent;
    if (!ColdPass(
            files, [&] { return node.Backup(&stream) == SVC_OK; }, &agent)) {
      return Fail(state, "the backup failed or its files stayed cached");
    }
    if (stream < size) return Fail(state, "the backup's stream lost bytes");
    Pass base[2];
    for (Pass& pass : base) {
      if (!ColdPass(
              files, [&] { return DdFiles(node.data); }, &pass)) {
        return Fail(state, "dd failed or its files stayed cached");
      }
    }
    state.SetIterationTime(agent.seconds);
    state.SetBytesProcessed(static_cast<int64_t>(size));
    bench_run::ReportPass(state, "agent", agent, size);
    bench_run::ReportPass(state, "dd1", base[0], size);
    bench_run::ReportPass(state, "dd2", base[1], size);
    state.counters["ratio"] = std::min(base[0].seconds, base[1].seconds) / agent.seconds;
    state.counters["stream_MB"] = static_cast<double>(stream) / 1e6;
    bench_run::RecordLoad(state);
  }
}

BENCHMARK(BM_FullBackup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return bench_run::Main(argc, argv);
}
