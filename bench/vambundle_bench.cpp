// A shadow-copy object's backup and restore through the bundle manager, one stream and three,
// in one process: the kernel, the data stream (for the backup task) and the shadow-copy driver
// over a world of the Win32 stand-in whose C:\set holds KR_VAMBUNDLE_BENCH_BIG files (default
// 4) of KR_VAMBUNDLE_BENCH_MIB MiB (default 512) and KR_VAMBUNDLE_BENCH_FILES files (default
// 20,000) of 4 to 64 KiB in folders of 1,000.
// Backup: the task's snapshot of C: is taken before the timing; each bundle pass queues every
// file of the snapshot, as the object does, into a bundle whose stream drops what it is given
// (its bytes counted, so a pass that missed a file fails), and ends when the streams' errors
// are reported and the bundle closed. Yardstick: one thread's 1 MiB `pread` loop over the
// snapshot's files.
// Restore: the bundles of one and of three streams, written to files once beforehand, are read
// back header by header, as the object's restore loop does, and restored below C:\out, a
// folder removed before each pass; the bundle's file is read through a 4 MiB buffer, as the
// data stream hands its buffers over. Yardstick: each snapshot file copied by one thread in
// 1 MiB `pread`/`pwrite` to a new file, which is `fsync`ed, as the restore flushes each file.
// Every pass starts cold (bench_run.h) over what it reads, after one untimed pass of each side;
// each restored tree is checked after its pass, outside the timing.
// Rows: the figures of each side and the ratios one stream / raw and three streams / one
// stream (backup), three streams / raw (restore).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_run.h"
#include "kbundlestreamentry.h"
#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "kheadermanager.h"
#include "ksysobjctx.h"
#include "kvamio.h"
#include "ods_local.h"
#include "odsxtask_int.h"
#include "sup++/kerror.h"
#include "sup/status.h"
#include "task_catalog.h"
#include "vam_int.h"
#include "vam_world.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr size_t kFilesPerFolder = 1000;
constexpr size_t kSmallFloor = 4 << 10;
constexpr size_t kSmallSpan = 60 << 10;

size_t BigCount() {
  return bench_run::Setting("KR_VAMBUNDLE_BENCH_BIG", 4);
}
uint64_t BigBytes() {
  return bench_run::Setting("KR_VAMBUNDLE_BENCH_MIB", 512) * kMiB;
}
size_t SmallCount() {
  return bench_run::Setting("KR_VAMBUNDLE_BENCH_FILES", 20000);
}

// The file's name below C:\set, with '/' between its parts.
std::string Name(size_t file) {
  char name[48];
  if (file < BigCount()) {
    std::snprintf(name, sizeof name, "big/b%zu.bin", file);
  } else {
    const size_t small = file - BigCount();
    std::snprintf(name, sizeof name, "s%zu/f%zu.dat", small / kFilesPerFolder, small);
  }
  return name;
}

uint64_t SizeOf(size_t file) {
  if (file < BigCount()) return BigBytes();
  return kSmallFloor + (file * 2654435761u) % (kSmallSpan + 1);
}

// The data stream's status at the end of an object's data.
constexpr uint32_t kEndOfObject = 0x70012;

// The bundle's stream: what the header manager writes is counted, and kept in the file where
// one is given; a restore reads the file back in order through a buffer.
class BundleIo : public vam::KVamIo {
 public:
  explicit BundleIo(int fd = -1) : m_fd(fd) {}
  uint64_t bytes = 0;

 protected:
  void WriteObject(uint32_t size, void const* data) override {
    auto const* from = static_cast<char const*>(data);
    for (uint32_t put = 0; m_fd >= 0 && put < size;) {
      const ssize_t wrote = pwrite(m_fd, from + put, size - put, static_cast<off_t>(bytes + put));
      if (wrote <= 0) vam::Raise(vam::kTraceVamExc, SVC_SHORT_WRITE, __LINE__, "bench", "write");
      put += static_cast<uint32_t>(wrote);
    }
    bytes += size;
  }
  void ReadObject(uint32_t size, void* buffer) override {
    auto* to = static_cast<char*>(buffer);
    while (size > 0) {
      if (m_at == m_held.size()) Fill();
      const size_t step = std::min<size_t>(size, m_held.size() - m_at);
      std::memcpy(to, m_held.data() + m_at, step);
      m_at += step;
      to += step;
      size -= static_cast<uint32_t>(step);
    }
  }
  // No data stream object holds the bundle, so there is no attribute record to write.
  uint32_t PutAttributes() override { return SVC_OK; }

 private:
  void Fill() {
    m_held.resize(4 * kMiB);
    const ssize_t got = m_fd < 0 ? 0 : pread(m_fd, m_held.data(), m_held.size(), m_readAt);
    if (got <= 0) vam::Raise(vam::kTraceVamExc, kEndOfObject, __LINE__, "bench", "read");
    m_held.resize(static_cast<size_t>(got));
    m_readAt += got;
    m_at = 0;
  }

  const int m_fd;
  std::vector<char> m_held;
  size_t m_at = 0;
  off_t m_readAt = 0;
};

// Copies `from` to the new file `to` in 1 MiB steps and flushes it; whether all went well.
bool CopyFlushed(fs::path const& from, fs::path const& to, std::vector<char>* buffer) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool copied = out >= 0;
  off_t at = 0;
  ssize_t got = 0;
  while (copied && (got = pread(in, buffer->data(), buffer->size(), at)) > 0) {
    for (ssize_t put = 0; copied && put < got;) {
      const ssize_t wrote =
          pwrite(out, buffer->data() + put, static_cast<size_t>(got - put), at + put);
      copied = wrote > 0;
      put += wrote;
    }
    at += got;
  }
  copied = copied && got == 0 && fsync(out) == 0;
  if (out >= 0) close(out);
  close(in);
  return copied;
}

struct Node {
  SVC_HANDLE ods = 0;
  SVC_HANDLE task = 0;
  fs::path volume;
  // The snapshot's files as the object names them, and where they lie on the host.
  std::vector<std::string> snapPaths;
  std::vector<fs::path> hostFiles;
  uint64_t laidBytes = 0;
  std::unique_ptr<vam::KClientCtx> client;
  std::unique_ptr<vam::KClientCtx> restoreClient;
  // The bundles of one and three streams; the restores' folders on the host.
  fs::path bundles[2];
  fs::path restoreFolder;
  fs::path copyFolder;
  std::string failure;

  Node() { failure = Start(); }

  std::string Start() {
    const fs::path program = ods_fuzz_node::PrepareTree("vambundle_bench");
    const fs::path resource = program.parent_path() / "resource";
    std::error_code copied;
    fs::copy_file(ods_fuzz_node::BinDirectory() / "krxxxvam.msg", resource / "krxxxvam.msg",
                  copied);
    if (copied) return "a catalog was not copied";
    const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
    volume = world / "c";
    if (!LayFiles()) return "the files were not laid";
    if (!vam_world::WriteWorldFiles(world, {"FindFirstFileNameW", "FindNextFileNameW"})) {
      return "the world's files were not written";
    }
    // A restore queues the moves of files in use under the session manager's key.
    std::ofstream(world / "registry")
        << "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\Session "
           "Manager\n";
    restoreFolder = volume / "out";
    copyFolder = fs::path(ods_fuzz_node::Folder()) / "copied";
    bundles[0] = fs::path(ods_fuzz_node::Folder()) / "one.bundle";
    bundles[1] = fs::path(ods_fuzz_node::Folder()) / "three.bundle";
    if (W32SimOpenWorld(world.c_str()) != ERROR_SUCCESS) return "no world";
    PrvOdsSetCatalogCalls(&task_catalog::kCalls);
    if (!ods_local::StartOds(program.string(), &ods)) return "no data stream";
    if (vam::LoadDriver() != SVC_OK) return "no shadow-copy driver";
    auto* module = const_cast<_tagSYSMOD*>(vam::Driver()->GetModule());
    if (SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle) != SVC_OK) {
      return "the shadow-copy module is not ready";
    }
    module->flags |= MODULE_FLAG_BUILT_IN;
    return Snapshot(world);
  }

  // C:\set\big\b<n>.bin and C:\set\s<k>\f<i>.dat, each of a pattern of its own.
  bool LayFiles() {
    std::vector<char> block(kMiB);
    for (size_t file = 0; file < BigCount() + SmallCount(); ++file) {
      const fs::path path = volume / "set" / Name(file);
      std::error_code made;
      fs::create_directories(path.parent_path(), made);
      if (made) return false;
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(file * 131 + i * 7);
      std::ofstream out(path, std::ios::binary);
      for (uint64_t left = SizeOf(file); left > 0;) {
        const uint64_t step = std::min<uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(step));
        left -= step;
      }
      if (!out) return false;
      laidBytes += SizeOf(file);
    }
    return true;
  }

  // The backup task and its context's snapshot of C:; the snapshot's files found on the host
  // beside their names in the snapshot.
  std::string Snapshot(fs::path const& world) {
    if (std::string missing = vam_world::EnsureNodeObject(); !missing.empty()) return missing;
    static constexpr SVC_GUID kJob{{0x1004, 6, 6, 6}};
    _tagDTBTKT ticket{};
    if (PrvAllocateOdsTask(0, &kJob, 0x5150, 0x99, 0, 0, &ticket, &task) != SVC_OK) {
      return "no backup task";
    }
    {
      OdsPinnedTask pinned(task);
      if (pinned.status() != SVC_OK) return "the task is not there";
      pinned->jobClass = vam::kJobClassBackup;
    }
    std::string snapRoot;
    try {
      client = std::make_unique<vam::KClientCtx>(nullptr, task);
      client->InitializeForBackup({});
      client->AddSelectedVolume(KB::KVolume(KB::KString("C:\\")));
      client->CreateSnapshot();
      snapRoot = static_cast<char const*>(client->GetSnapPath(KB::KString("C:\\")));
    } catch (KB::KError const& error) {
      char text[48];
      std::snprintf(text, sizeof text, "no snapshot: status %u", error.GetCcode());
      return text;
    }
    if (snapRoot.empty()) return "the snapshot has no path";
    if (snapRoot.back() != '\\') snapRoot += '\\';
    // The stand-in's one snapshot of the run lies in the world's shadow folder.
    fs::path copy;
    std::error_code listed;
    for (fs::directory_entry const& entry : fs::directory_iterator(world / "shadow", listed)) {
      if (entry.is_directory()) copy = entry.path();
    }
    if (listed || copy.empty()) return "the snapshot's folder was not found";
    for (size_t file = 0; file < BigCount() + SmallCount(); ++file) {
      std::string name = snapRoot + "set\\" + Name(file);
      for (char& c : name) {
        if (c == '/') c = '\\';
      }
      snapPaths.push_back(name);
      hostFiles.push_back(copy / "set" / Name(file));
      std::error_code sized;
      if (fs::file_size(hostFiles.back(), sized) != SizeOf(file) || sized) {
        return "the snapshot does not hold the files";
      }
    }
    return {};
  }

  // Every file through a bundle of one or three streams; false where the backup failed or
  // missed bytes.
  bool Bundle(bool severalStreams, int keepIn = -1) {
    _tagODSOBJECT object{};
    auto* io = new BundleIo(keepIn);
    try {
      vam::KFileDescriptor descriptor;
      descriptor.Set(KB::KString("C:\\set"), KB::KString("*"), true);
      vam::KSysObjCtx context(client.get(), nullptr);
      vam::KBundleManager bundle;
      bundle.OpenStream(&context, &object, 0, new vam::KHeaderManager(io, "KHeaderManager"),
                        severalStreams, false);
      bundle.SignalBegin();
      for (size_t file = 0; file < snapPaths.size(); ++file) {
        bundle.AddFile(descriptor, SizeOf(file), KB::KString(snapPaths[file].c_str()));
      }
      bundle.GetStreamManager().ReportStreamErrors();
      const size_t streams = bundle.GetStreamManager().GetStreamCount();
      bundle.Deinitialize();
      const uint64_t read = context.GetSizeTotal(&object);
      return streams == (severalStreams ? 3u : 1u) && read >= laidBytes && io->bytes > read;
    } catch (KB::KError const& error) {
      std::fprintf(stderr, "bundle backup failed: status %u\n", error.GetCcode());
      return false;
    }
  }

  // The bundles the restores read, each backed up once into its file.
  bool WriteBundles() {
    for (int several = 0; several < 2; ++several) {
      const int fd = open(bundles[several].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      const bool written = Bundle(several != 0, fd) && fdatasync(fd) == 0;
      close(fd);
      if (!written) return false;
    }
    return true;
  }

  // The restore loop of an object over the bundle's file: every descriptor and data header
  // queued for its stream below C:\out, the streams' errors at the end; false where the
  // restore failed or made other than the bundle's streams.
  bool Restore(int several) {
    const int fd = open(bundles[several].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = false;
    try {
      if (!restoreClient) {
        restoreClient = std::make_unique<vam::KClientCtx>(nullptr, 0);
        restoreClient->InitializeForRestore_Stage1({});
      }
      vam::KSysObjCtx context(restoreClient.get(), nullptr);
      vam::KBundleManager bundle;
      auto* reader = new vam::KHeaderManager(new BundleIo(fd), "KHeaderManager");
      bundle.OpenStream(&context, nullptr, 0, reader, false, false);
      const KB::KString alternate("C:\\out");
      for (bool ended = false; !ended;) {
        (void)reader->ReadHeader();
        switch (reader->GetCurrentType()) {
          case ODS::VamFormat::FILE_DESCRIPTOR:
            bundle.SubmitFileBegin(0, KB::KBackupFile::OPT_NONE, &alternate,
                                   vam::KBundleRestoreEntry::NoTransaction());
            break;
          case ODS::VamFormat::FILE_DATA:
            bundle.SubmitFileData();
            break;
          case ODS::VamFormat::BUNDLE_END:
            bundle.GetStreamManager().ReportStreamErrors();
            ended = true;
            break;
          default:
            break;
        }
      }
      done = bundle.GetStreamManager().GetStreamCount() == (several != 0 ? 3u : 1u);
      bundle.Deinitialize();
    } catch (KB::KError const& error) {
      std::fprintf(stderr, "bundle restore failed: status %u %s\n", error.GetCcode(),
                   static_cast<char const*>(error.GetSummary()));
      done = false;
    }
    close(fd);
    return done;
  }

  // The restore's yardstick: each snapshot file copied to a new file of its own and flushed.
  bool CopyAll() const {
    std::vector<char> buffer(kMiB);
    for (size_t file = 0; file < hostFiles.size(); ++file) {
      const fs::path to = copyFolder / Name(file);
      std::error_code made;
      fs::create_directories(to.parent_path(), made);
      if (made || !CopyFlushed(hostFiles[file], to, &buffer)) return false;
    }
    return true;
  }

  // Whether every file lies below `root` whole: its size and its first and last bytes.
  bool Holds(fs::path const& root) const {
    for (size_t file = 0; file < hostFiles.size(); ++file) {
      std::error_code sized;
      const fs::path path = root / Name(file);
      if (fs::file_size(path, sized) != SizeOf(file) || sized) return false;
      const char expected[2] = {static_cast<char>(file * 131),
                                static_cast<char>(file * 131 + ((SizeOf(file) - 1) % kMiB) * 7)};
      char got[2] = {0, 0};
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool read = pread(fd, &got[0], 1, 0) == 1 &&
                        pread(fd, &got[1], 1, static_cast<off_t>(SizeOf(file) - 1)) == 1;
      close(fd);
      if (!read || std::memcmp(got, expected, 2) != 0) return false;
    }
    return true;
  }

  // The yardstick: each file read to its end in 1 MiB reads by one thread.
  bool ReadAll() const {
    std::vector<char> buffer(kMiB);
    uint64_t total = 0;
    for (fs::path const& path : hostFiles) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      off_t at = 0;
      ssize_t got = 0;
      while ((got = pread(fd, buffer.data(), buffer.size(), at)) > 0) at += got;
      close(fd);
      if (got < 0) return false;
      total += static_cast<uint64_t>(at);
    }
    return total == laidBytes;
  }
};

Node& TheNode() {
  static Node* node = new Node;
  return *node;
}

void BM_BundleBackupAgainstPread(benchmark::State& state) {
  Node& node = TheNode();
  if (!node.failure.empty()) return bench_run::Fail(state, node.failure.c_str());
  auto raw = [&] { return node.ReadAll(); };
  auto one = [&] { return node.Bundle(false); };
  auto three = [&] { return node.Bundle(true); };
  for (auto _ : state) {
    if (!bench_run::WarmUp(node.hostFiles, raw, one, three)) {
      return bench_run::Fail(state, "an untimed pass failed");
    }
    bench_run::Pass passes[3];
    if (!bench_run::ColdPass(node.hostFiles, raw, &passes[0])) {
      return bench_run::Fail(state, "the pread loop failed");
    }
    const uint64_t opens = W32SimCallCount("CreateFileW");
    if (!bench_run::ColdPass(node.hostFiles, one, &passes[1])) {
      return bench_run::Fail(state, "the one-stream backup failed");
    }
    // What the backup asks of the file system for each file shows where its time per file goes.
    state.counters["opens_per_file"] = static_cast<double>(W32SimCallCount("CreateFileW") - opens) /
                                       static_cast<double>(node.hostFiles.size());
    if (!bench_run::ColdPass(node.hostFiles, three, &passes[2])) {
      return bench_run::Fail(state, "the three-stream backup failed");
    }
    const size_t bytes = static_cast<size_t>(node.laidBytes);
    state.SetIterationTime(passes[1].seconds);
    bench_run::ReportPass(state, "pread", passes[0], bytes);
    bench_run::ReportPass(state, "one_stream", passes[1], bytes);
    bench_run::ReportPass(state, "three_streams", passes[2], bytes);
    state.counters["files"] = static_cast<double>(node.hostFiles.size());
    state.counters["one_per_raw"] = passes[0].seconds / passes[1].seconds;
    state.counters["three_per_one"] = passes[1].seconds / passes[2].seconds;
    bench_run::RecordLoad(state);
  }
}

BENCHMARK(BM_BundleBackupAgainstPread)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Each restore pass starts with its folder removed and the files it reads cold.
void BM_BundleRestoreAgainstPwrite(benchmark::State& state) {
  Node& node = TheNode();
  if (!node.failure.empty()) return bench_run::Fail(state, node.failure.c_str());
  if (!node.WriteBundles()) return bench_run::Fail(state, "the bundles were not written");
  struct Side {
    const char* name;
    std::function<bool()> step;
    std::vector<fs::path> reads;
    fs::path folder;
  };
  const Side sides[3] = {
      {"pwrite_fsync", [&] { return node.CopyAll(); }, node.hostFiles, node.copyFolder},
      {"one_stream",
       [&] { return node.Restore(0); },
       {node.bundles[0]},
       node.restoreFolder / "set"},
      {"three_streams",
       [&] { return node.Restore(1); },
       {node.bundles[1]},
       node.restoreFolder / "set"},
  };
  const auto clear = [&] {
    std::error_code removed;
    fs::remove_all(node.restoreFolder, removed);
    fs::remove_all(node.copyFolder, removed);
    return !removed;
  };
  for (auto _ : state) {
    bench_run::Pass passes[3];
    for (int round = 0; round < 2; ++round) {
      for (int side = 0; side < 3; ++side) {
        if (!clear()) return bench_run::Fail(state, "a restored folder was not removed");
        if (!bench_run::ColdPass(sides[side].reads, sides[side].step, &passes[side])) {
          return bench_run::Fail(state, round == 0 ? "an untimed pass failed" : sides[side].name);
        }
        if (!node.Holds(sides[side].folder)) {
          return bench_run::Fail(state, "a restored file is missing or not whole");
        }
      }
    }
    if (!clear()) return bench_run::Fail(state, "a restored folder was not removed");
    const size_t bytes = static_cast<size_t>(node.laidBytes);
    state.SetIterationTime(passes[2].seconds);
    for (int side = 0; side < 3; ++side)
      bench_run::ReportPass(state, sides[side].name, passes[side], bytes);
    state.counters["files"] = static_cast<double>(node.hostFiles.size());
    state.counters["three_per_raw"] = passes[0].seconds / passes[2].seconds;
    state.counters["one_per_raw"] = passes[0].seconds / passes[1].seconds;
    bench_run::RecordLoad(state);
  }
  std::error_code removed;
  for (fs::path const& bundle : node.bundles) fs::remove(bundle, removed);
}

BENCHMARK(BM_BundleRestoreAgainstPwrite)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return bench_run::Main(argc, argv);
}
