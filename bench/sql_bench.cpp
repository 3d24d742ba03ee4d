// The SQL Server agent's data path in process, the data stream beside it over a world whose SQL
// engine holds one database of KR_SQL_BENCH_MIB MiB (default 1024), against plain reads and
// writes of the database's files:
//  - Backup: the database opened for a full backup through the data stream's object requests
//    and its buffers pulled as the data stream pulls them (the engine writes every page and the
//    log through the virtual device, the agent hands each write on as a chunk); yardstick
//    `dd bs=128K` of its data and log files, as 128 KiB reads of each.
//  - Restore: that backup's buffers written back through the object requests to the close (the
//    engine's restore writes the files and recovers the database); yardstick `cp` of both files
//    and `sync`, as 1 MiB writes of their bytes and an fsync of each.
// Every pass starts from the same state (bench_run::StartCold: the files read, then their pages
// flushed and dropped, the restore's copies too) and reports what it read from storage; the
// restore's pass ends with the flush of the database's files, as `cp` ends with `sync`. Each
// row runs the product once and its yardstick twice, back to back, and compares with the faster
// yardstick, after one untimed pass of each. A row that cannot run fails the program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
#include "sql_int.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "w32sim/sqlengine.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;
using bench_run::ColdPass;
using bench_run::Fail;
using bench_run::Pass;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kDdBlock = 128 * 1024;
constexpr uint32_t kRestoredWhole = 0x400;

size_t DatabaseBytes() {
  return bench_run::Setting("KR_SQL_BENCH_MIB", 1024) * kMiB;
}

using ods_local::Buffer;

// The kernel, the data stream and the agent in process on a world whose engine holds "Big".
struct Node {
  SVC_HANDLE ods = 0;
  SVC_HANDLE sql = 0;
  SVC_HANDLE connection = 0;
  fs::path volume;
  bool started = false;

  Node() {
    const fs::path program = ods_fuzz_node::PrepareTree("sql_bench");
    std::error_code copied;
    fs::copy_file(ods_fuzz_node::BinDirectory() / "krxxxsql.msg",
                  program.parent_path() / "resource" / "krxxxsql.msg", copied);
    if (copied) return;
    const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
    volume = world / "c";
    fs::create_directories(volume);
    std::ofstream(world / "drives") << "[drives]\nC=c\n";
    std::ofstream(world / "identity") << "[machine]\nname=HOST\n";
    std::ofstream(world / "token") << "[token]\nuser=S-1-5-18\ngroup=S-1-5-32-544\n";
    std::ofstream(world / "version") << "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\n";
    std::ofstream(world / "modules")
        << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
    if (W32SimOpenWorld(world.c_str()) != ERROR_SUCCESS) return;
    const uint32_t pages = static_cast<uint32_t>(DatabaseBytes() / W32SIM_SQL_PAGE_SIZE);
    if (W32SimSqlAddInstance("MSSQLSERVER", "Standard Edition", "8.00.194", "C:\\SQL", 0) != 0 ||
        W32SimSqlSetInstanceValue("MSSQLSERVER", "transferSize", "131072") != 0 ||
        W32SimSqlAddDatabase("MSSQLSERVER", "Big", W32SIM_SQL_FULL, pages) != 0) {
      return;
    }
    if (!ods_local::StartOds(program.string(), &ods)) return;
    ods_fuzz_node::RegisterInProcess(&PrvSqlModule()->descriptor);
    if (SvcAllocateInstance(0, INSTANCE_ANY, "sql", "sql1", &sql) != SVC_OK) return;
    if (SvcStartInstance(sql, 0) != SVC_OK) return;
    started = PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) == SVC_OK;
  }

  // Every buffer of the database's backup; the bytes of stream 1 in *data, the buffers in
  // *keep where given.
  uint32_t Backup(size_t* data, std::vector<Buffer>* keep) {
    return ods_local::BackupStream(connection, PathOf(), 1, data, keep);
  }

  uint32_t Restore(std::vector<Buffer>& buffers) {
    return ods_local::Restore(connection, PathOf(), buffers, kRestoredWhole);
  }

  static _tagDTBPATH PathOf() {
    return ods_local::PathOf(
        {{sql::kClassMachine, "host"}, {1569, "SQL Server"}, {1570, "LocalServer"}, {1571, "Big"}});
  }

  std::vector<fs::path> Files() const {
    return {volume / "SQL" / "Big.mdf", volume / "SQL" / "Big_log.ldf"};
  }
};

Node& TheNode() {
  static Node* node = new Node;
  return *node;
}

// dd bs=128K of each file, without writing anywhere.
bool Dd(const std::vector<fs::path>& files, size_t* bytes) {
  std::vector<char> buffer(kDdBlock);
  for (const fs::path& file : files) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    for (off_t at = 0;; at += static_cast<off_t>(kDdBlock)) {
      const ssize_t got = pread(fd, buffer.data(), kDdBlock, at);
      if (got < 0) {
        close(fd);
        return false;
      }
      if (got == 0) break;
      *bytes += static_cast<size_t>(got);
    }
    close(fd);
  }
  return true;
}

// cp of each file to `to` and sync: 1 MiB reads and writes, an fsync of each copy.
bool CopyAndSync(const std::vector<fs::path>& files, const fs::path& to) {
  std::vector<char> buffer(kMiB);
  for (const fs::path& file : files) {
    const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int out =
        open((to / file.filename()).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    while (ok) {
      const ssize_t got = read(in, buffer.data(), kMiB);
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      ok = write(out, buffer.data(), static_cast<size_t>(got)) == got;
    }
    ok = ok && fsync(out) == 0;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (!ok) return false;
  }
  return true;
}

std::string Digest(const std::vector<fs::path>& files) {
  std::string all;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

// Each file's writes flushed, as the yardstick's `sync` flushes its copies.
bool Flush(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool flushed = fdatasync(fd) == 0;
    close(fd);
    if (!flushed) return false;
  }
  return true;
}

void Report(benchmark::State& state, size_t bytes, const Pass& ours, const Pass (&base)[2]) {
  const double best = std::min(base[0].seconds, base[1].seconds);
  state.SetIterationTime(ours.seconds);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  bench_run::ReportPass(state, "agent", ours, bytes);
  bench_run::ReportPass(state, "base1", base[0], bytes);
  bench_run::ReportPass(state, "base2", base[1], bytes);
  state.counters["ratio"] = best / ours.seconds;
  bench_run::RecordLoad(state);
}

size_t FilesBytes(const std::vector<fs::path>& files) {
  size_t total = 0;
  for (const fs::path& file : files) total += fs::file_size(file);
  return total;
}

void BM_Backup(benchmark::State& state) {
  Node& node = TheNode();
  if (!node.started) return Fail(state, "no node");
  const std::vector<fs::path> files = node.Files();
  const size_t size = FilesBytes(files);
  size_t warm = 0;
  if (!bench_run::WarmUp(
          files, [&] { return node.Backup(&warm, nullptr) == SVC_OK; },
          [&] { return Dd(files, &warm); })) {
    return Fail(state, "the warm-up failed");
  }
  for (auto _ : state) {
    size_t ours = 0;
    Pass agent;
    if (!ColdPass(
            files, [&] { return node.Backup(&ours, nullptr) == SVC_OK; }, &agent)) {
      return Fail(state, "the backup failed or its files stayed cached");
    }
    Pass base[2];
    for (Pass& pass : base) {
      size_t theirs = 0;
      if (!ColdPass(
              files, [&] { return Dd(files, &theirs); }, &pass)) {
        return Fail(state, "dd failed or its files stayed cached");
      }
      if (theirs != size) return Fail(state, "dd read short");
    }
    if (ours < DatabaseBytes()) return Fail(state, "the backup's stream lost bytes");
    Report(state, size, agent, base);
  }
}

void BM_Restore(benchmark::State& state) {
  Node& node = TheNode();
  if (!node.started) return Fail(state, "no node");
  const std::vector<fs::path> files = node.Files();
  const fs::path copies = node.volume / "copies";
  fs::create_directories(copies);
  std::vector<Buffer> buffers;
  size_t data = 0;
  if (node.Backup(&data, &buffers) != SVC_OK) return Fail(state, "no backup to restore");
  const std::string before = Digest(files);
  const size_t size = FilesBytes(files);
  // The copies exist before the first timed `cp`, as the database's files before the restore.
  std::vector<fs::path> touched = files;
  if (!CopyAndSync(files, copies)) return Fail(state, "cp failed");
  for (const fs::path& file : files) touched.push_back(copies / file.filename());
  if (!bench_run::WarmUp(touched,
                         [&] { return node.Restore(buffers) == SVC_OK && Flush(files); })) {
    return Fail(state, "the warm-up failed");
  }
  for (auto _ : state) {
    Pass agent;
    if (!ColdPass(
            touched, [&] { return node.Restore(buffers) == SVC_OK && Flush(files); }, &agent)) {
      return Fail(state, "the restore failed or its files stayed cached");
    }
    Pass base[2];
    for (Pass& pass : base) {
      if (!ColdPass(
              touched, [&] { return CopyAndSync(files, copies); }, &pass)) {
        return Fail(state, "cp failed or its files stayed cached");
      }
    }
    if (Digest(files) != before) return Fail(state, "the restored database differs");
    Report(state, size, agent, base);
  }
  std::error_code ignored;
  fs::remove_all(copies, ignored);
}

BENCHMARK(BM_Backup)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_run::Main(argc, argv);
}
