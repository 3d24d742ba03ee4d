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
// The files' pages are dropped before every pass; each row runs the product once and its
// yardstick twice, back to back, and compares with the faster yardstick. A row that cannot run
// fails the program.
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
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kDdBlock = 128 * 1024;
constexpr uint32_t kReadWhole = 0x100;
constexpr uint32_t kRestoredWhole = 0x400;

bool g_failed = false;

size_t DatabaseBytes() {
  const char* text = std::getenv("KR_SQL_BENCH_MIB");
  const size_t mib = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
  return (mib > 0 ? mib : 1024) * kMiB;
}

using Buffer = std::vector<uint8_t>;
using Reply = ods_local::Reply;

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

  uint32_t Object(const ODS_OBJECT_REQUEST& request, SVC_HANDLE* handle = nullptr) {
    return ods_local::Object(connection, request, handle);
  }

  uint32_t Open(uint32_t mode, SVC_HANDLE* object) {
    ODS_OBJECT_REQUEST request{};
    request.operation = ODS_OBJECT_ALLOCATE;
    uint32_t status = Object(request, object);
    if (status != SVC_OK) return status;
    request = ODS_OBJECT_REQUEST{};
    request.operation = ODS_OBJECT_OPEN;
    request.object = *object;
    request.mode = mode;
    request.path = PathOf();
    return Object(request);
  }

  uint32_t End(SVC_HANDLE object, uint32_t flags) {
    ODS_OBJECT_REQUEST request{};
    request.operation = ODS_OBJECT_CLOSE;
    request.object = object;
    request.flags = flags;
    const uint32_t closed = Object(request);
    request = ODS_OBJECT_REQUEST{};
    request.operation = ODS_OBJECT_RELEASE;
    request.object = object;
    const uint32_t released = Object(request);
    return closed != SVC_OK ? closed : released;
  }

  // Every buffer of the database's backup; the bytes of stream 1 in *data, the buffers in
  // *keep where given.
  uint32_t Backup(size_t* data, std::vector<Buffer>* keep) {
    SVC_HANDLE object = 0;
    uint32_t status = Open(ODS_OPEN_BACKUP, &object);
    std::vector<uint8_t> body(uint32_t{ODS_READ_OBJECT_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES);
    bytes::PutU64(body.data(), object);
    Reply reply;
    while (status == SVC_OK) {
      status = ods_local::Send(connection, ODS_REQUEST_READ_OBJECT, body.data(), body.size(),
                               PrvRpl_ODS_READ_OBJECT, &reply);
      if (status != SVC_OK) break;
      ODS_DATA_HEADER header{};
      status = OdsGetReply_READ_OBJECT(reply.packet, reply.length, &header);
      if (status != SVC_OK) break;
      if (header.data.logStrId == 1) *data += header.data.uncSize;
      if (keep != nullptr) {
        keep->push_back(WriteBody(header.data, reply.packet + ODS_DATA_HEADER_BYTES));
        if (keep->back().empty()) status = SVC_SHORT_WRITE;
      }
    }
    if (status == ODS_STATUS_END_OF_OBJECT) status = SVC_OK;
    const uint32_t ended = object != 0 ? End(object, kReadWhole) : SVC_OK;
    return status != SVC_OK ? status : ended;
  }

  uint32_t Restore(std::vector<Buffer>& buffers) {
    SVC_HANDLE object = 0;
    uint32_t status = Open(ODS_OPEN_RESTORE, &object);
    for (size_t i = 0; status == SVC_OK && i < buffers.size(); ++i) {
      Buffer& body = buffers[i];
      bytes::PutU64(body.data(), object);
      status = ods_local::Send(connection, ODS_REQUEST_WRITE_OBJECT, body.data(), body.size(),
                               PrvRpl_ODS_WRITE_OBJECT);
    }
    const uint32_t ended = object != 0 ? End(object, kRestoredWhole) : SVC_OK;
    return status != SVC_OK ? status : ended;
  }

  static Buffer WriteBody(const SYSDATA& header, const uint8_t* data) {
    Buffer body(uint32_t{ODS_DATA_HEADER_BYTES} - SVC_PACKET_HEADER_BYTES + header.cmpSize, 0);
    const uint32_t at = uint32_t{ODS_SYSDATA_AT} - SVC_PACKET_HEADER_BYTES;
    if (OdsClsPut_SYSDATA(&header, static_cast<uint32_t>(body.size()) - at, body.data() + at) !=
        SVC_OK) {
      return {};
    }
    std::memcpy(body.data() + uint32_t{ODS_DATA_HEADER_BYTES} - SVC_PACKET_HEADER_BYTES, data,
                header.cmpSize);
    return body;
  }

  static _tagDTBPATH PathOf() {
    const std::pair<uint32_t, const char*> components[] = {
        {sql::kClassMachine, "host"}, {1569, "SQL Server"}, {1570, "LocalServer"}, {1571, "Big"}};
    _tagDTBPATH path{};
    for (const auto& [id, text] : components) {
      _tagDTBCOMP component{};
      component.classId = id;
      std::strcpy(component.name, text);
      SUP_IGNORE_STATUS(EntAppendPathComponent(&path, &component, sizeof path));
    }
    return path;
  }

  std::vector<fs::path> Files() const {
    return {volume / "SQL" / "Big.mdf", volume / "SQL" / "Big_log.ldf"};
  }
};

Node& TheNode() {
  static Node* node = new Node;
  return *node;
}

bool DropPages(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool dropped = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  close(fd);
  return dropped;
}

bool DropAll(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    if (!DropPages(file)) return false;
  }
  return true;
}

double SecondsOf(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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

void Fail(benchmark::State& state, const char* what) {
  g_failed = true;
  state.SkipWithError(what);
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
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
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
  for (auto _ : state) {
    size_t ours = 0;
    if (!DropAll(files)) return Fail(state, "pages not dropped");
    Clock::time_point start = Clock::now();
    if (node.Backup(&ours, nullptr) != SVC_OK) return Fail(state, "the backup failed");
    const double agent = SecondsOf(start);
    double base[2] = {0, 0};
    for (double& seconds : base) {
      size_t theirs = 0;
      if (!DropAll(files)) return Fail(state, "pages not dropped");
      start = Clock::now();
      if (!Dd(files, &theirs)) return Fail(state, "dd failed");
      seconds = SecondsOf(start);
      if (theirs != size) return Fail(state, "dd read short");
    }
    if (ours < DatabaseBytes()) return Fail(state, "the backup's stream lost bytes");
    Report(state, size, agent, base[0], base[1]);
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
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    if (node.Restore(buffers) != SVC_OK) return Fail(state, "the restore failed");
    const double agent = SecondsOf(start);
    double base[2] = {0, 0};
    for (double& seconds : base) {
      if (!DropAll(files)) return Fail(state, "pages not dropped");
      start = Clock::now();
      if (!CopyAndSync(files, copies)) return Fail(state, "cp failed");
      seconds = SecondsOf(start);
    }
    if (Digest(files) != before) return Fail(state, "the restored database differs");
    Report(state, size, agent, base[0], base[1]);
  }
  std::error_code ignored;
  fs::remove_all(copies, ignored);
}

BENCHMARK(BM_Backup)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
