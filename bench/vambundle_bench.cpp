// A shadow-copy object's backup through the bundle manager, one stream and three, against a
// one-thread 1 MiB `pread` loop over the same files, in one process: the kernel, the data
// stream (for the backup task) and the shadow-copy driver over a world of the Win32 stand-in
// whose C:\set holds KR_VAMBUNDLE_BENCH_BIG files (default 4) of KR_VAMBUNDLE_BENCH_MIB MiB
// (default 512) and KR_VAMBUNDLE_BENCH_FILES files (default 20,000) of 4 to 64 KiB in folders
// of 1,000.
// The task's snapshot of C: is taken before the timing; every pass reads the snapshot's files,
// the yardstick their host files straight. Each bundle pass queues every file, as the object
// does, into a bundle whose stream discards what it is given (the bundle's bytes are counted,
// so a pass that missed a file fails), and ends when the streams' errors are reported and the
// bundle closed. Every pass starts cold (bench_run.h), after one untimed pass of each side.
// Rows: the three figures and the ratios one stream / raw and three streams / one stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_run.h"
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

// The bundle's stream: what the header manager writes is counted and dropped.
class DiscardIo : public vam::KVamIo {
 public:
  uint64_t bytes = 0;

 protected:
  void WriteObject(uint32_t size, void const*) override { bytes += size; }
  void ReadObject(uint32_t, void*) override {
    vam::Raise(vam::kTraceVamExc, SVC_BAD_ARGUMENT, __LINE__, "bench", "KVamIo::ReadObject");
  }
  // No data stream object holds the bundle, so there is no attribute record to write.
  uint32_t PutAttributes() override { return SVC_OK; }
};

struct Node {
  SVC_HANDLE ods = 0;
  SVC_HANDLE task = 0;
  fs::path volume;
  // The snapshot's files as the object names them, and where they lie on the host.
  std::vector<std::string> snapPaths;
  std::vector<fs::path> hostFiles;
  uint64_t laidBytes = 0;
  std::unique_ptr<vam::KClientCtx> client;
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
  bool Bundle(bool severalStreams) {
    _tagODSOBJECT object{};
    auto* io = new DiscardIo;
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
    if (!bench_run::ColdPass(node.hostFiles, one, &passes[1])) {
      return bench_run::Fail(state, "the one-stream backup failed");
    }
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

}  // namespace

int main(int argc, char** argv) {
  return bench_run::Main(argc, argv);
}
