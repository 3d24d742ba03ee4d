// A custom connector's object read as pieces over loopback against the same object read as a
// bundle, through the same node: krlinsdr from a tree scripts/lay-tree lays out (the catalog
// server), krwinsdr beside it on a stand-in world that scripts/lay-win-tree lays out, running
// the data stream service, the file-system agent and the shadow-copy manager krwinv60, whose
// profile defines the connector "conn1" over the folder D:\Source. The folder is written once
// per run, KR_VAMPIECES_BENCH_MIB MiB (default 64) of mixed files of pseudo-random bytes:
// three large files of an eighth each, files of 1 to 16 MiB for three eighths, files of 4 to
// 64 KiB in folders of 500 for a quarter, and a sparse file of an eighth whose first 64 KiB of
// every MiB hold data.
// Each pass is one run of bench_vampeer (vampieces_peer.cpp), a client of its own logged in as
// the administrator: a backup job selecting the object, its host tasks started (the node's
// snapshot of D: taken then, untimed), every page of the snapshot's files read, flushed and
// dropped (bench_run.h's one starting state), and then, timed by the client from the open to
// the close, the object read whole:
// - pieces: KEntOdsVamBackupObject with 4 batches prefetched, GET_PIECES in the meta phase on
//   its second connection and in the data phase on the object's, every hash asked for;
// - bundle (the baseline): the object opened for reading with 4 buffers of 1 MiB, buffer by
//   buffer to the end of the object.
// One untimed pass of each comes first; then each iteration times both, which goes first
// alternating. Counters: each pass's MB/s over the folder's bytes, and pieces_over_bundle, the
// pieces' rate as a share of the bundle's (the goal is at least 0.8).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "laid_nodes.h"

namespace {

namespace fs = std::filesystem;

// A pass of 2 GiB on a busy machine, from the end of the client's input to its exit.
constexpr int kPassBoundMs = 1800000;
constexpr char kNode[] = "%Network%/win-node";
constexpr char kConnector[] = "conn1";
constexpr size_t kKiB = size_t{1} << 10;
constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kSmallPerFolder = 500;
constexpr size_t kSparseRun = 64 * kKiB;

// Bytes no compressor shrinks, made fast: an xorshift generator.
class Bytes {
 public:
  explicit Bytes(uint64_t seed) : state_(seed | 1) {}
  void Fill(std::vector<char>& buffer, size_t count) {
    buffer.resize(count);
    size_t at = 0;
    for (; at + 8 <= count; at += 8) {
      const uint64_t value = Next();
      std::memcpy(buffer.data() + at, &value, 8);
    }
    for (; at < count; ++at) buffer[at] = static_cast<char>(Next());
  }
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_;
};

// The folder's make-up: its bytes, its data bytes (holes left out), files and folders.
struct Source {
  uint64_t bytes = 0;
  uint64_t data = 0;
  uint64_t files = 0;
  uint64_t folders = 0;
};

bool WriteFile(const fs::path& path, size_t size, Bytes& random, Source* source) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> buffer;
  for (size_t left = size; left > 0;) {
    const size_t piece = std::min(left, kMiB);
    random.Fill(buffer, piece);
    out.write(buffer.data(), static_cast<std::streamsize>(piece));
    left -= piece;
  }
  source->bytes += size;
  source->data += size;
  ++source->files;
  return static_cast<bool>(out);
}

// Data in the first 64 KiB of every MiB, holes between.
bool WriteSparse(const fs::path& path, size_t size, Bytes& random, Source* source) {
  const int handle = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (handle < 0) return false;
  std::vector<char> buffer;
  bool written = ftruncate(handle, static_cast<off_t>(size)) == 0;
  for (size_t at = 0; written && at < size; at += kMiB) {
    const size_t run = std::min(kSparseRun, size - at);
    random.Fill(buffer, run);
    written =
        pwrite(handle, buffer.data(), run, static_cast<off_t>(at)) == static_cast<ssize_t>(run);
    source->data += run;
  }
  close(handle);
  source->bytes += size;
  ++source->files;
  return written;
}

// "PREFIXN" (appended: GCC 12 warns of a literal joined to a temporary here).
std::string Numbered(const char* prefix, size_t n) {
  std::string name = prefix;
  name += std::to_string(n);
  return name;
}

bool MakeSource(const fs::path& folder, size_t mib, Source* source) {
  Bytes random(0x5eed);
  const size_t total = mib * kMiB;
  fs::create_directories(folder / "large");
  fs::create_directories(folder / "medium");
  source->folders = 3;
  for (size_t f = 0; f < 3; ++f) {
    if (!WriteFile(folder / "large" / (Numbered("large", f) + ".bin"), total / 8, random, source))
      return false;
  }
  size_t f = 0;
  for (size_t left = total * 3 / 8; left > 0; ++f) {
    const size_t size = std::min(left, kMiB + random.Next() % (15 * kMiB + 1));
    if (!WriteFile(folder / "medium" / (Numbered("medium", f) + ".bin"), size, random, source))
      return false;
    left -= size;
  }
  f = 0;
  for (size_t left = total / 4; left > 0; ++f) {
    const fs::path small = folder / Numbered("small", f / kSmallPerFolder);
    if (f % kSmallPerFolder == 0) {
      fs::create_directories(small);
      ++source->folders;
    }
    const size_t size = std::min(left, 4 * kKiB + random.Next() % (60 * kKiB + 1));
    if (!WriteFile(small / Numbered("f", f), size, random, source)) return false;
    left -= size;
  }
  return WriteSparse(folder / "sparse.bin", total / 8, random, source);
}

std::vector<fs::path> FilesBelow(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  return files;
}

// What a pass's client wrote: its status, the seconds of its read and what came.
struct Read {
  uint32_t status = ~0u;
  double seconds = 0;
  uint64_t bytes = 0;
  uint64_t records = 0;
  uint64_t files = 0;
};

// Both nodes, laid out and started once for the program, and the connector's folder.
struct Rig : laid_nodes::Nodes {
  fs::path peer;
  Source source;
  int passes = 0;

  // The world's files the shadow-copy manager needs: the volume calls it lists the machine's
  // volumes by, the volumes by their unique names. Laid before the Windows tree, which keeps
  // them.
  std::string AddManager() const {
    std::string modules =
        "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n"
        "[C:\\Windows\\System32\\kernel32.dll]\n";
    for (const char* call :
         {"GetVersionExA", "GetProductInfo", "CreateToolhelp32Snapshot", "Module32First",
          "Module32Next", "CreateSymbolicLinkW", "DeleteVolumeMountPointW",
          "GetVolumeNameForVolumeMountPointW", "GetVolumePathNameW", "FindFirstVolumeW",
          "FindNextVolumeW", "FindVolumeClose", "FindFirstVolumeMountPointW",
          "FindNextVolumeMountPointW", "FindVolumeMountPointClose",
          "GetVolumePathNamesForVolumeNameW"}) {
      modules += std::string("export=") + call + "\n";
    }
    std::ofstream calls(world / "modules");
    calls << modules;
    std::ofstream volumes(world / "volumeset");
    volumes << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
            << "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\n"
            << "[{e0000000-0000-0000-0000-00000000000e}]\nletter=E\n";
    return calls && volumes ? "" : "the world's files could not be written";
  }

  // The manager's module after the file-system agent, and the connector over D:\Source.
  std::string Configure() const {
    const fs::path profile = WindowsTree() / "config" / "krconfig.ini";
    std::ifstream in(profile);
    std::string text(std::istreambuf_iterator<char>(in), {});
    const std::string agent = "ods.1=ofs,ofs\n";
    const size_t at = text.find(agent);
    if (at == std::string::npos) return "the node's profile has no file-system agent";
    text.insert(at + agent.size(), "ods.2=v60,v60\n");
    text += std::string("\n[v60]\ncustomConnectors=") + kConnector + "\n[v60." + kConnector +
            "]\nselectionPoints=D:\\Source\n";
    std::ofstream out(profile);
    out << text;
    return out ? "" : "the node's profile could not be written";
  }

  std::string Start() {
    std::string failed = StartCatalog("kr-vampieces-bench");
    if (!failed.empty()) return failed;
    peer = tree / "lin" / "x86_64" / fs::path(KR_VAMPEER).filename();
    fs::copy_file(KR_VAMPEER, peer);
    fs::create_directories(world);
    failed = AddManager();
    if (failed.empty()) failed = LayWindows();
    if (failed.empty() && !fs::exists(WindowsTree() / "bin" / "win" / "krwinv60.dll"))
      failed = "krwinv60 is not built";
    if (failed.empty()) failed = Configure();
    if (!failed.empty()) return failed;
    if (!MakeSource(Volume("d") / "Source", bench_run::Setting("KR_VAMPIECES_BENCH_MIB", 64),
                    &source))
      return "the connector's folder could not be written";
    return StartWindows();
  }

  void Stop() { Nodes::Stop("KR_VAMPIECES_BENCH_KEEP"); }

  // One pass of the client; an empty text, or what went wrong.
  std::string Pass(const std::string& kind, Read* read) {
    const fs::path password = base / "password";
    if (!fs::exists(password)) {
      std::ifstream in(tree / "admin.password");
      std::string text;
      std::getline(in, text);
      std::ofstream(password) << text << "\n";
      fs::permissions(password, fs::perms::owner_read | fs::perms::owner_write);
    }
    const std::string job = kind + std::to_string(++passes);
    const fs::path result = base / (job + ".txt");
    loopback::Child client;
    if (!client.Start({peer.string(), result.string(), "admin", password.string(), kNode,
                       kConnector, job, kind},
                      {"KR_SERVICE_ROOT=" + (tree / "root").string()}, "started",
                      laid_nodes::kStartBoundMs))
      return kind + ": the job did not start: " + client.Seen();
    // The snapshot the read takes its files from is there once the tasks have started.
    const std::vector<fs::path> snapshot = FilesBelow(world / "shadow");
    if (snapshot.size() < source.files) return kind + ": no snapshot of the folder before the read";
    if (!bench_run::StartCold(snapshot)) return kind + ": the snapshot's pages stayed cached";
    const bool clean = client.Stop(kPassBoundMs);
    std::ifstream in(result);
    in >> read->status >> read->seconds >> read->bytes >> read->records >> read->files;
    if (!clean || !in || read->status != 0)
      return kind + ": the read failed with " + std::to_string(read->status);
    // A read that stopped short shows in what came: every data byte of the folder at least.
    if (read->bytes < source.data)
      return kind + ": " + std::to_string(read->bytes) + " bytes came of " +
             std::to_string(source.data);
    if (kind == "pieces" && read->files < source.files + source.folders)
      return kind + ": " + std::to_string(read->files) + " files' metadata came of " +
             std::to_string(source.files + source.folders);
    return "";
  }
};

Rig* g_rig = nullptr;

void BM_PiecesAgainstBundle(benchmark::State& state) {
  if (g_rig == nullptr) {
    g_rig = new Rig;
    const std::string failed = g_rig->Start();
    if (!failed.empty()) {
      bench_run::Fail(state, failed.c_str());
      return;
    }
  }
  Rig& rig = *g_rig;
  Read ignored;
  for (const char* kind : {"pieces", "bundle"}) {
    const std::string failed = rig.Pass(kind, &ignored);
    if (!failed.empty()) {
      bench_run::Fail(state, failed.c_str());
      return;
    }
  }
  double pieces = 0;
  double bundle = 0;
  Read last[2];
  bool piecesFirst = true;
  for (auto _ : state) {
    for (const bool isPieces : {piecesFirst, !piecesFirst}) {
      Read& read = last[isPieces ? 0 : 1];
      const std::string failed = rig.Pass(isPieces ? "pieces" : "bundle", &read);
      if (!failed.empty()) {
        bench_run::Fail(state, failed.c_str());
        return;
      }
      (isPieces ? pieces : bundle) += read.seconds;
      if (isPieces) state.SetIterationTime(read.seconds);
    }
    piecesFirst = !piecesFirst;
  }
  const double mb =
      static_cast<double>(rig.source.bytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["pieces_MBps"] = mb / pieces;
  state.counters["bundle_MBps"] = mb / bundle;
  state.counters["pieces_over_bundle"] = bundle / pieces;
  state.counters["source_MB"] = static_cast<double>(rig.source.bytes) / 1e6;
  state.counters["files"] = static_cast<double>(rig.source.files);
  state.counters["pieces"] = static_cast<double>(last[0].records);
  state.counters["pieces_data_MB"] = static_cast<double>(last[0].bytes) / 1e6;
  state.counters["bundle_MB"] = static_cast<double>(last[1].bytes) / 1e6;
  bench_run::RecordLoad(state);
}
BENCHMARK(BM_PiecesAgainstBundle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const int status = bench_run::Main(argc, argv);
  if (g_rig != nullptr) g_rig->Stop();
  return status;
}
