// A backup of many small files through the Windows file-system agent read from a shadow copy,
// against the same backup of the live files, in one process: the kernel, the data stream, the
// agent and a started shadow-copy manager over a world of the Win32 stand-in whose C: holds
// KR_VAM_BENCH_FILES files (default 100,000) of 1 to 4 KiB in folders of 1,000.
// The backup task's snapshot of C: is taken before the timing (its context stored with the
// manager, as a backup's begin does), so each file's open asks the path-mapping driver and reads
// the copy; the baseline is the same backup for a task whose job has its shadow copies off,
// whose opens ask the same driver and read the live files.
// The passes alternate, after one untimed pass of each; the faster of each side's two counts.
// One live file is grown after the snapshot, so the bytes each pass backs up tell which files it
// read: the copy's or the live ones.
// A second row walks the same files for a job without shadow copies and backs up what each walk
// lists, while the manager answers the agent's question for every entry from the task's filter,
// filled from a preset "excludePath" list of KR_VAM_BENCH_LISTED other files (default 50,000);
// its baseline is the same walk and backup with the manager's module stopped, so the agent finds
// no one to ask. Both sides list and back up every file; a manager that answered yes for one
// would show as a file missing. A row that cannot run fails the program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_run.h"
#include "global_int.h"
#include "handle_int.h"
#include "ods_local.h"
#include "odsx_int.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup++/kerror.h"
#include "sup/bytes.h"
#include "sup/identity.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "task_catalog.h"
#include "vam_int.h"
#include "vam_world.h"
#include "w32sim/world.h"
#include "wofs_int.h"

namespace {

namespace fs = std::filesystem;
using bench_run::Clock;
using bench_run::Fail;
using bench_run::SecondsOf;

constexpr size_t kFilesPerFolder = 1000;
constexpr uint32_t kJobOptionsWordAt = 24;

size_t FileCount() {
  return bench_run::Setting("KR_VAM_BENCH_FILES", 100000);
}

size_t ListedCount() {
  return bench_run::Setting("KR_VAM_BENCH_LISTED", 50000);
}

// The listed files, empty, in C:\listed\<folder>, apart from the walked ones.
std::string ListedPath(size_t file) {
  char path[64];
  std::snprintf(path, sizeof path, "C:\\listed\\l%zu\\g%zu.dat", file / kFilesPerFolder, file);
  return path;
}

std::string FolderName(size_t file) {
  char name[32];
  std::snprintf(name, sizeof name, "d%zu", file / kFilesPerFolder);
  return name;
}

std::string FileName(size_t file) {
  char name[32];
  std::snprintf(name, sizeof name, "f%zu.dat", file);
  return name;
}

// Two backup jobs: the snapshot's, and the baseline's with its shadow copies off.
constexpr SVC_GUID kSnapshotJob{{0x1004, 6, 6, 6}};
constexpr SVC_GUID kLiveJob{{0x1004, 7, 7, 7}};
constexpr uint32_t kShadowCopiesOff = 0x400;

// The jobs' options: the option word of the baseline's job turns its shadow copies off.
uint32_t JobProperty(SVC_HANDLE view, const SVC_GUID* id, uint32_t property, uint32_t size,
                     void* value) {
  const uint32_t status = task_catalog::CatGetProperty(view, id, property, size, value);
  if (status == SVC_OK && property == ODS_JOB_OPTIONS_PROPERTY && size >= kJobOptionsWordAt + 4) {
    const bool live = std::memcmp(id, &kLiveJob, sizeof kLiveJob) == 0;
    bytes::PutU32(static_cast<uint8_t*>(value) + kJobOptionsWordAt, live ? kShadowCopiesOff : 0);
  }
  return status;
}

ODS_CATALOG_CALLS const& Catalog() {
  static ODS_CATALOG_CALLS* calls = [] {
    auto* made = new ODS_CATALOG_CALLS(task_catalog::kCalls);
    made->getProperty = JobProperty;
    return made;
  }();
  return *calls;
}

// One pass: files opened and read to their end, and the bytes of their data streams.
struct Pass {
  size_t files = 0;
  size_t bytes = 0;
};

struct Node {
  SVC_HANDLE ods = 0;
  SVC_HANDLE ofs = 0;
  SVC_HANDLE v60 = 0;
  SVC_HANDLE connection = 0;
  SVC_HANDLE task = 0;
  SVC_HANDLE liveTask = 0;
  fs::path volume;
  size_t laidBytes = 0;
  std::string failure;

  Node() { failure = Start(); }

  std::string Start() {
    const fs::path program = ods_fuzz_node::PrepareTree("vam_bench");
    const fs::path resource = program.parent_path() / "resource";
    for (const char* catalog : {"krxxxofs.msg", "krxxxvam.msg"}) {
      std::error_code copied;
      fs::copy_file(ods_fuzz_node::BinDirectory() / catalog, resource / catalog, copied);
      if (copied) return "a catalog was not copied";
    }
    const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
    volume = world / "c";
    if (!LayFiles()) return "the files were not laid";
    if (!vam_world::WriteWorldFiles(world)) return "the world's files were not written";
    if (W32SimOpenWorld(world.c_str()) != ERROR_SUCCESS) return "no world";
    PrvOdsSetCatalogCalls(&Catalog());
    if (!ods_local::StartOds(program.string(), &ods)) return "no data stream";
    ods_fuzz_node::RegisterInProcess(&PrvWofsModule()->descriptor);
    if (SvcAllocateInstance(0, INSTANCE_ANY, "ofs", "ofs1", &ofs) != SVC_OK ||
        SvcStartInstance(ofs, 0) != SVC_OK) {
      return "no file-system agent";
    }
    if (vam::LoadDriver() != SVC_OK) return "no shadow-copy driver";
    auto* module = const_cast<_tagSYSMOD*>(vam::Driver()->GetModule());
    if (SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle) != SVC_OK) {
      return "the shadow-copy module is not ready";
    }
    module->flags |= MODULE_FLAG_BUILT_IN;
    if (SvcAllocateInstance(0, INSTANCE_ANY, vam::kShortName, "v601", &v60) != SVC_OK) {
      return "no shadow-copy manager";
    }
    if (SvcStartInstance(v60, 0) != SVC_OK) return "the shadow-copy manager did not start";
    Manager()->JoinInitialize();
    if (PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) != SVC_OK) return "no connection";
    if (!LayListed()) return "the listed files were not laid";
    return Snapshot();
  }

  // The listed files and the preset list that names them.
  bool LayListed() {
    char directory[SVC_PATH_BYTES] = {};
    if (SvcGetPathMap(PATH_MAP_CONFIG, sizeof directory, directory) != SVC_OK) return false;
    std::ofstream list(fs::path(directory) / "krfilter.ini");
    list << "[filters.vam]\n";
    for (size_t file = 0; file < ListedCount(); ++file) {
      char folderName[32];
      char fileName[32];
      std::snprintf(folderName, sizeof folderName, "l%zu", file / kFilesPerFolder);
      std::snprintf(fileName, sizeof fileName, "g%zu.dat", file);
      const fs::path folder = volume / "listed" / folderName;
      if (file % kFilesPerFolder == 0) fs::create_directories(folder);
      std::ofstream(folder / fileName);
      list << "excludePath=" << ListedPath(file) << "\n";
    }
    return static_cast<bool>(list);
  }

  // The live task's context with its filter loaded from the list, as its snapshot phase leaves
  // it; the manager keeps it while its module is stopped and started.
  std::string ListingFilter() {
    try {
      auto context = std::make_unique<vam::KClientCtx>(Manager(), liveTask);
      context->InitializeForBackup({});
      Manager()->LoadFilters(nullptr, *context->GetFilter());
      if (context->GetFilter()->GetFileCount() != ListedCount()) return "the list was not loaded";
      Manager()->StoreClientCtx(liveTask, std::move(context), nullptr);
    } catch (KB::KError const& error) {
      char text[48];
      std::snprintf(text, sizeof text, "no filter: status %u", error.GetCcode());
      return text;
    }
    return {};
  }

  // Each folder walked for the live task and every file it lists backed up.
  uint32_t WalkAndBackUp(Pass* pass) {
    for (size_t first = 0; first < FileCount(); first += kFilesPerFolder) {
      std::vector<std::string> names;
      if (!ods_local::Walk(connection, liveTask, FolderPath(FolderName(first)), &names)) {
        return SVC_NO_MORE;
      }
      for (std::string const& name : names) {
        size_t bytes = 0;
        const uint32_t status = ods_local::BackupStream(connection, PathOf(FolderName(first), name),
                                                        1, &bytes, nullptr, liveTask);
        if (status != SVC_OK) return status;
        pass->bytes += bytes;
        ++pass->files;
      }
    }
    return SVC_OK;
  }

  // C:\d<n>\f<i>.dat, 1 to 4 KiB each of a pattern of its own.
  bool LayFiles() {
    std::string block(4096, '\0');
    for (size_t file = 0; file < FileCount(); ++file) {
      const fs::path folder = volume / FolderName(file);
      if (file % kFilesPerFolder == 0) fs::create_directories(folder);
      const size_t size = 1024 + (file * 2654435761u) % 3072;
      for (size_t i = 0; i < size; ++i) block[i] = static_cast<char>(file * 131 + i * 7);
      std::ofstream out(folder / FileName(file), std::ios::binary);
      out.write(block.data(), static_cast<std::streamsize>(size));
      if (!out) return false;
      laidBytes += size;
    }
    return true;
  }

  vam::KManager* Manager() {
    void* record = nullptr;
    if (SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, v60, &record) != SVC_OK) return nullptr;
    auto* manager =
        dynamic_cast<vam::KManager*>(KB::KInstance::FromRecord(static_cast<_tagSYSINS*>(record)));
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, v60, &record));
    return manager;
  }

  // The backup task, its context's snapshot of C:, and the live first file grown after it.
  std::string Snapshot() {
    if (std::string missing = vam_world::EnsureNodeObject(); !missing.empty()) return missing;
    _tagDTBTKT ticket{};
    if (PrvAllocateOdsTask(0, &kSnapshotJob, 0x5150, 0x99, 0, 0, &ticket, &task) != SVC_OK ||
        PrvAllocateOdsTask(0, &kLiveJob, 0x5151, 0x99, 0, 0, &ticket, &liveTask) != SVC_OK) {
      return "no backup task";
    }
    try {
      auto context = std::make_unique<vam::KClientCtx>(Manager(), task);
      context->InitializeForBackup({});
      context->AddSelectedVolume(KB::KVolume(KB::KString("C:\\")));
      context->CreateSnapshot();
      Manager()->StoreClientCtx(task, std::move(context), nullptr);
    } catch (KB::KError const& error) {
      char text[48];
      std::snprintf(text, sizeof text, "no snapshot: status %u", error.GetCcode());
      return text;
    }
    std::ofstream(volume / FolderName(0) / FileName(0), std::ios::app) << std::string(512, 'g');
    return {};
  }

  // C:\d<n>\f<i>.dat backed up through the object requests of the task.
  uint32_t Backup(size_t file, SVC_HANDLE forTask, Pass* pass) {
    size_t bytes = 0;
    const uint32_t status = ods_local::BackupStream(
        connection, PathOf(FolderName(file), FileName(file)), 1, &bytes, nullptr, forTask);
    pass->bytes += bytes;
    if (status == SVC_OK) ++pass->files;
    return status;
  }

  uint32_t BackupAll(SVC_HANDLE forTask, Pass* pass) {
    for (size_t file = 0; file < FileCount(); ++file) {
      const uint32_t status = Backup(file, forTask, pass);
      if (status != SVC_OK) return status;
    }
    return SVC_OK;
  }

  static _tagDTBPATH FolderPath(const std::string& folder) {
    return ods_local::PathOf({{wofs::kClassMachine, "host"},
                              {wofs::kClassFileSystem, "File System"},
                              {wofs::kClassVolume, "C:"},
                              {wofs::kClassDirectory, folder}});
  }

  static _tagDTBPATH PathOf(const std::string& folder, const std::string& name) {
    return ods_local::PathOf({{wofs::kClassMachine, "host"},
                              {wofs::kClassFileSystem, "File System"},
                              {wofs::kClassVolume, "C:"},
                              {wofs::kClassDirectory, folder},
                              {wofs::kClassFile, name}});
  }
};

Node& TheNode() {
  static Node* node = new Node;
  return *node;
}

// The faster of two alternated passes of each side, after an untimed pass of each.
void BM_SmallFilesFromShadowCopy(benchmark::State& state) {
  Node& node = TheNode();
  if (!node.failure.empty()) return Fail(state, node.failure.c_str());
  const size_t files = FileCount();
  for (auto _ : state) {
    double best[2] = {0, 0};
    size_t bytes[2] = {0, 0};
    for (int round = 0; round < 3; ++round) {
      for (int side = 0; side < 2; ++side) {
        Pass pass;
        const Clock::time_point start = Clock::now();
        if (node.BackupAll(side == 0 ? node.liveTask : node.task, &pass) != SVC_OK) {
          return Fail(state, side == 0 ? "the live backup failed" : "the copy's backup failed");
        }
        const double seconds = SecondsOf(start);
        if (pass.files != files || pass.bytes < node.laidBytes) {
          return Fail(state, "a backup missed files or bytes");
        }
        bytes[side] = pass.bytes;
        if (round == 0) continue;
        if (best[side] == 0 || seconds < best[side]) best[side] = seconds;
      }
      // The same files' streams but for the live first file's 512 bytes grown after the copy.
      if (bytes[0] != bytes[1] + 512) {
        return Fail(state, "the passes did not read the live files and the copy");
      }
    }
    const double count = static_cast<double>(files);
    state.SetIterationTime(best[1]);
    state.counters["files"] = count;
    state.counters["copy_files_per_s"] = count / best[1];
    state.counters["live_files_per_s"] = count / best[0];
    state.counters["ratio"] = best[0] / best[1];
    bench_run::RecordLoad(state);
  }
}

BENCHMARK(BM_SmallFilesFromShadowCopy)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The faster of two alternated passes of each side, after an untimed pass of each: side 0 with
// the manager answering from its filter, side 1 with its module stopped.
void BM_WalkWhileTheManagerAnswers(benchmark::State& state) {
  Node& node = TheNode();
  if (!node.failure.empty()) return Fail(state, node.failure.c_str());
  const std::string filter = node.ListingFilter();
  if (!filter.empty()) return Fail(state, filter.c_str());
  const size_t files = FileCount();
  for (auto _ : state) {
    double best[2] = {0, 0};
    for (int round = 0; round < 3; ++round) {
      uint64_t opens[2] = {0, 0};
      for (int side = 0; side < 2; ++side) {
        if (side == 0 && round != 0 && SvcStartInstance(node.v60, 0) != SVC_OK) {
          return Fail(state, "the manager did not start again");
        }
        if (side == 1 && SvcStopInstance(node.v60) != SVC_OK) {
          return Fail(state, "the manager did not stop");
        }
        Pass pass;
        const uint64_t opened = W32SimCallCount("CreateFileW");
        const Clock::time_point start = Clock::now();
        if (node.WalkAndBackUp(&pass) != SVC_OK) return Fail(state, "a walk's backup failed");
        const double seconds = SecondsOf(start);
        opens[side] = W32SimCallCount("CreateFileW") - opened;
        if (pass.files != files || pass.bytes < node.laidBytes) {
          return Fail(state, "a walk's backup missed files or bytes");
        }
        if (round == 0) continue;
        if (best[side] == 0 || seconds < best[side]) best[side] = seconds;
      }
      // The manager opens each file it is asked about, so the answered side opens every file
      // once more: proof that it asked.
      if (opens[0] < opens[1] + files) return Fail(state, "the manager was not asked");
    }
    if (SvcStartInstance(node.v60, 0) != SVC_OK) return Fail(state, "the manager did not restart");
    const double count = static_cast<double>(files);
    state.SetIterationTime(best[0]);
    state.counters["files"] = count;
    state.counters["listed"] = static_cast<double>(ListedCount());
    state.counters["answered_files_per_s"] = count / best[0];
    state.counters["without_files_per_s"] = count / best[1];
    state.counters["ratio"] = best[1] / best[0];
    bench_run::RecordLoad(state);
  }
}

BENCHMARK(BM_WalkWhileTheManagerAnswers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return bench_run::Main(argc, argv);
}
