// The Windows file-system agent's data path in process, the data stream beside it over a world
// of the Win32 stand-in, against plain reads and writes of the same file:
//  - Backup: a large file opened for backup through the data stream's object requests and its
//    buffers pulled as the data stream pulls them (stream 1, the file's backup stream, carries
//    its data behind the headers of its parts); yardstick a 1 MiB pread loop.
//  - Restore: that backup's buffers written back through the object requests to the close
//    (the agent flushes the file before putting it in place); yardstick 1 MiB pwrite calls and
//    one fsync at the end.
//  - Quota read: the root of C:, a volume keeping quotas for KR_WOFS_QUOTA_ENTRIES users
//    (default 100,000), backed up through the object requests, its stream 4 the whole table;
//    yardstick the system's own query of the table into one buffer of its size.
//  - Quota write: that stream 4 restored through the object requests (the agent collects and
//    checks it, then sets it in one call); yardstick the system's set call of the same entries.
// The file's pages are dropped before every pass; each row runs the product once and its
// yardstick twice, back to back, and compares with the faster yardstick. The file's size in MiB
// comes from KR_WOFS_BENCH_MIB (default 1024). A row that cannot run fails the program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "ods_local.h"
#include "odsx_int.h"
#include "odsxobj_int.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "w32sim/quota.h"
#include "w32sim/world.h"
#include "wofs_int.h"
#include "wofsquota.h"

namespace {

namespace fs = std::filesystem;
using bench_run::Clock;
using bench_run::DropPages;
using bench_run::Fail;
using bench_run::SecondsOf;

constexpr size_t kMiB = size_t{1} << 20;
constexpr uint32_t kRestoredWhole = 0x400;

size_t QuotaEntries() {
  return bench_run::Setting("KR_WOFS_QUOTA_ENTRIES", 100000);
}

size_t FileBytes() {
  return bench_run::Setting("KR_WOFS_BENCH_MIB", 1024) * kMiB;
}

using ods_local::Buffer;

// The kernel, the data stream and the agent in process on a world whose C: holds the file.
struct Node {
  SVC_HANDLE ods = 0;
  SVC_HANDLE ofs = 0;
  SVC_HANDLE connection = 0;
  fs::path volume;
  bool started = false;

  Node() {
    const fs::path program = ods_fuzz_node::PrepareTree("wofsio_bench");
    std::error_code copied;
    fs::copy_file(ods_fuzz_node::BinDirectory() / "krxxxofs.msg",
                  program.parent_path() / "resource" / "krxxxofs.msg", copied);
    if (copied) return;
    const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
    volume = world / "c";
    fs::create_directories(volume / "io");
    std::ofstream(world / "drives") << "[drives]\nC=c\n";
    std::ofstream(world / "volumeset")
        << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\nquotas=yes\n";
    std::ofstream quotas(world / "quotas");
    quotas << "[{c0000000-0000-0000-0000-00000000000c}]\n";
    for (size_t user = 0; user < QuotaEntries(); ++user) {
      quotas << "S-1-5-21-7-" << 1000 + user << "=" << user * 4096 << ","
             << (user % 3 == 0 ? -1 : static_cast<int64_t>(user) * 8192) << "," << user * 16384
             << ",131000000000000000\n";
    }
    quotas.close();
    std::ofstream(world / "version") << "[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\n";
    std::ofstream(world / "modules")
        << "[C:\\Windows\\System32\\ntdll.dll]\nexport=NtQueryQuotaInformationFile\n"
        << "export=NtSetQuotaInformationFile\n[C:\\Windows\\System32\\fmifs.dll]\n";
    if (W32SimOpenWorld(world.c_str()) != ERROR_SUCCESS) return;
    if (!ods_local::StartOds(program.string(), &ods)) return;
    ods_fuzz_node::RegisterInProcess(&PrvWofsModule()->descriptor);
    if (SvcAllocateInstance(0, INSTANCE_ANY, "ofs", "ofs1", &ofs) != SVC_OK) return;
    if (SvcStartInstance(ofs, 0) != SVC_OK) return;
    started = PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) == SVC_OK;
  }

  // Every buffer of the backup of C:\io\<name>; the bytes of stream 1 in *data. Where `keep`
  // is given, the buffers go there.
  uint32_t Backup(const char* name, size_t* data, std::vector<Buffer>* keep) {
    return Backup(PathOf(name), 1, data, keep);
  }

  // The same of any object, the bytes of logical stream `stream` counted.
  uint32_t Backup(const _tagDTBPATH& path, uint32_t stream, size_t* data,
                  std::vector<Buffer>* keep) {
    return ods_local::BackupStream(connection, path, stream, data, keep);
  }

  // The buffers written to C:\io\<name> opened for restore, to its close.
  uint32_t Restore(const char* name, std::vector<Buffer>& buffers) {
    return Restore(PathOf(name), buffers);
  }

  uint32_t Restore(const _tagDTBPATH& path, std::vector<Buffer>& buffers) {
    return ods_local::Restore(connection, path, buffers, kRestoredWhole);
  }

  // C:\io\<name>, or the root of C: for none.
  static _tagDTBPATH PathOf(const char* name) {
    std::vector<std::pair<uint32_t, std::string>> components = {
        {wofs::kClassMachine, "host"},
        {wofs::kClassFileSystem, "File System"},
        {wofs::kClassVolume, "C:"}};
    if (name != nullptr) {
      components.emplace_back(wofs::kClassDirectory, "io");
      components.emplace_back(wofs::kClassFile, name);
    }
    return ods_local::PathOf(components);
  }
};

Node& TheNode() {
  static Node* node = new Node;
  return *node;
}

bool PreadLoop(const fs::path& path, size_t* bytes);

// The file to back up: each MiB half random, half a pattern, so that no layer can shortcut it.
bool MakeSource(const fs::path& path, size_t size) {
  if (fs::exists(path) && fs::file_size(path) == size) return true;
  std::vector<char> block(kMiB);
  uint64_t state = 0x9E3779B97F4A7C15u;
  std::ofstream out(path, std::ios::binary);
  for (size_t at = 0; at < size && out; at += kMiB) {
    for (size_t i = 0; i < kMiB / 2; ++i) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      block[i] = static_cast<char>(state >> 56);
    }
    for (size_t i = kMiB / 2; i < kMiB; ++i) block[i] = static_cast<char>(i * 31 + i / 7);
    out.write(block.data(), static_cast<std::streamsize>(std::min(kMiB, size - at)));
  }
  out.close();
  if (!out) return false;
  // The first read of a file just written waits for its write-back and would burden whichever
  // pass came first: one untimed read settles it.
  size_t settled = 0;
  return DropPages(path) && PreadLoop(path, &settled) && settled == size;
}

bool PreadLoop(const fs::path& path, size_t* bytes) {
  std::vector<char> buffer(kMiB);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  for (off_t at = 0;; at += static_cast<off_t>(kMiB)) {
    const ssize_t read = pread(fd, buffer.data(), kMiB, at);
    if (read < 0) {
      close(fd);
      return false;
    }
    if (read == 0) break;
    *bytes += static_cast<size_t>(read);
  }
  close(fd);
  return true;
}

// The file's bytes in 1 MiB writes of a block of the file's own kind, one fsync at the end.
bool PwriteLoop(const fs::path& path, const std::vector<char>& block, size_t size) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = true;
  for (size_t at = 0; written && at < size; at += block.size()) {
    const size_t count = std::min(block.size(), size - at);
    written =
        pwrite(fd, block.data(), count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
  }
  written = written && fsync(fd) == 0;
  close(fd);
  return written;
}

bool SameBytes(const fs::path& one, const fs::path& other) {
  std::ifstream a(one, std::ios::binary);
  std::ifstream b(other, std::ios::binary);
  std::vector<char> left(kMiB);
  std::vector<char> right(kMiB);
  while (a && b) {
    a.read(left.data(), static_cast<std::streamsize>(kMiB));
    b.read(right.data(), static_cast<std::streamsize>(kMiB));
    if (a.gcount() != b.gcount() ||
        !std::equal(left.begin(), left.begin() + a.gcount(), right.begin())) {
      return false;
    }
  }
  return a.eof() && b.eof();
}

void Report(benchmark::State& state, size_t bytes, double ours, double first, double second) {
  const double mb = static_cast<double>(bytes) / 1e6;
  const double best = std::min(first, second);
  state.SetIterationTime(ours);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["agent_MBps"] = mb / ours;
  state.counters["base1_MBps"] = mb / first;
  state.counters["base2_MBps"] = mb / second;
  state.counters["ratio"] = best / ours;
  bench_run::RecordLoad(state);
}

void BM_Backup(benchmark::State& state) {
  Node& node = TheNode();
  const size_t size = FileBytes();
  const fs::path source = node.volume / "io" / "src";
  if (!node.started || !MakeSource(source, size)) return Fail(state, "no node or no file");
  for (auto _ : state) {
    size_t ours = 0;
    if (!DropPages(source)) return Fail(state, "pages not dropped");
    Clock::time_point start = Clock::now();
    if (node.Backup("src", &ours, nullptr) != SVC_OK) return Fail(state, "the backup failed");
    const double agent = SecondsOf(start);
    double base[2] = {0, 0};
    for (double& seconds : base) {
      size_t theirs = 0;
      if (!DropPages(source)) return Fail(state, "pages not dropped");
      start = Clock::now();
      if (!PreadLoop(source, &theirs)) return Fail(state, "the pread loop failed");
      seconds = SecondsOf(start);
      if (theirs != size) return Fail(state, "the pread loop read short");
    }
    // Stream 1 is the file's backup stream: its data behind the headers of its parts.
    if (ours < size) return Fail(state, "the backup's stream 1 lost bytes");
    Report(state, size, agent, base[0], base[1]);
  }
}

void BM_Restore(benchmark::State& state) {
  Node& node = TheNode();
  const size_t size = FileBytes();
  const fs::path source = node.volume / "io" / "src";
  const fs::path restored = node.volume / "io" / "dst";
  const fs::path written = node.volume / "io" / "plain";
  if (!node.started || !MakeSource(source, size)) return Fail(state, "no node or no file");
  std::vector<Buffer> buffers;
  size_t data = 0;
  if (node.Backup("src", &data, &buffers) != SVC_OK || data < size) {
    return Fail(state, "no backup to restore");
  }
  std::vector<char> block(kMiB);
  std::ifstream(source, std::ios::binary).read(block.data(), static_cast<std::streamsize>(kMiB));
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove(restored, ignored);
    Clock::time_point start = Clock::now();
    if (node.Restore("dst", buffers) != SVC_OK) return Fail(state, "the restore failed");
    const double agent = SecondsOf(start);
    double base[2] = {0, 0};
    for (double& seconds : base) {
      fs::remove(written, ignored);
      start = Clock::now();
      if (!PwriteLoop(written, block, size)) return Fail(state, "the pwrite loop failed");
      seconds = SecondsOf(start);
    }
    if (fs::file_size(written) != size || !SameBytes(source, restored)) {
      return Fail(state, "a written file differs from the source");
    }
    Report(state, size, agent, base[0], base[1]);
    fs::remove(restored, ignored);
    fs::remove(written, ignored);
  }
}

// C:'s quota table in one query call into a buffer that holds it: the entries' bytes.
bool QueryTable(std::string* table) {
  const HANDLE volume =
      CreateFileW(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return false;
  table->assign(QuotaEntries() * 64, '\0');
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = NtQueryQuotaInformationFile(
      volume, &io, table->data(), static_cast<ULONG>(table->size()), 0, nullptr, 0, nullptr, 1);
  CloseHandle(volume);
  table->resize(status == STATUS_SUCCESS ? io.Information : 0);
  return status == STATUS_SUCCESS;
}

bool SetTable(std::string& table) {
  const HANDLE volume =
      CreateFileW(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return false;
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtSetQuotaInformationFile(volume, &io, table.data(), static_cast<ULONG>(table.size()));
  CloseHandle(volume);
  return status == STATUS_SUCCESS;
}

void ReportEntries(benchmark::State& state, double ours, double first, double second) {
  const double entries = static_cast<double>(QuotaEntries());
  const double best = std::min(first, second);
  state.SetIterationTime(ours);
  state.counters["agent_entries_per_s"] = entries / ours;
  state.counters["base1_entries_per_s"] = entries / first;
  state.counters["base2_entries_per_s"] = entries / second;
  state.counters["ratio"] = best / ours;
  bench_run::RecordLoad(state);
}

void BM_QuotaRead(benchmark::State& state) {
  Node& node = TheNode();
  if (!node.started) return Fail(state, "no node");
  for (auto _ : state) {
    size_t ours = 0;
    Clock::time_point start = Clock::now();
    if (node.Backup(Node::PathOf(nullptr), wofs::kStreamQuota, &ours, nullptr) != SVC_OK) {
      return Fail(state, "the backup of the volume failed");
    }
    const double agent = SecondsOf(start);
    double base[2] = {0, 0};
    std::string table;
    for (double& seconds : base) {
      start = Clock::now();
      if (!QueryTable(&table)) return Fail(state, "the query failed");
      seconds = SecondsOf(start);
    }
    if (table.empty() || ours != wofs::kQuotaHeaderBytes + table.size()) {
      return Fail(state, "stream 4 is not the header and the whole table");
    }
    ReportEntries(state, agent, base[0], base[1]);
  }
}

void BM_QuotaWrite(benchmark::State& state) {
  Node& node = TheNode();
  if (!node.started) return Fail(state, "no node");
  std::vector<Buffer> buffers;
  size_t stream = 0;
  std::string table;
  if (node.Backup(Node::PathOf(nullptr), wofs::kStreamQuota, &stream, &buffers) != SVC_OK ||
      !QueryTable(&table)) {
    return Fail(state, "no stream 4 to restore");
  }
  for (auto _ : state) {
    const uint64_t sets = W32SimCallCount("NtSetQuotaInformationFile");
    Clock::time_point start = Clock::now();
    if (node.Restore(Node::PathOf(nullptr), buffers) != SVC_OK) {
      return Fail(state, "the restore of the volume failed");
    }
    const double agent = SecondsOf(start);
    if (W32SimCallCount("NtSetQuotaInformationFile") != sets + 1) {
      return Fail(state, "the restore did not set the entries in one call");
    }
    double base[2] = {0, 0};
    for (double& seconds : base) {
      start = Clock::now();
      if (!SetTable(table)) return Fail(state, "the set call failed");
      seconds = SecondsOf(start);
    }
    std::string after;
    if (!QueryTable(&after) || after.size() != table.size()) {
      return Fail(state, "the table differs after the restore");
    }
    ReportEntries(state, agent, base[0], base[1]);
  }
}

BENCHMARK(BM_Backup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QuotaRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QuotaWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Restore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return bench_run::Main(argc, argv);
}
