// What leaving continuously protected files out costs a backup of many small files: the kernel,
// the data stream, the Windows file-system agent and the filter plug-in in process over a world
// of the Win32 stand-in. A pass is a backup's work for one task: the begin of the backup, the
// agent's walk of a folder of 1-16 KiB files with the task, each listed file read whole through
// the object requests and closed, the end of the backup. With the job option the plug-in is asked
// about every file and asks the filter library (the tests' library, answering from its table at
// once); the yardstick is the same pass without the option, run once before and once after the
// two passes with it, the rates taken over both of each. The library's table leaves one file out,
// so the pass with the option shows that the library was asked. Files from KR_TQZ_BENCH_FILES
// (default 2,000). A row that cannot run fails the program.
#include <benchmark/benchmark.h>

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
#include "odsxtask_int.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "task_catalog.h"
#include "tqz_int.h"
#include "w32sim/world.h"
#include "wofs_int.h"

namespace {

namespace fs = std::filesystem;
using bench_run::Clock;
using bench_run::Fail;
using bench_run::SecondsOf;

// Files a folder, as a tree of many small files keeps them; the agent reads a folder's entries
// at each object's open.
constexpr size_t kPerFolder = 1000;
constexpr char kLeftOut[] = "io\\d0000\\f0000007";

size_t FileCount() {
  return bench_run::Setting("KR_TQZ_BENCH_FILES", 2000);
}

std::string FolderOf(size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "d%04zu", index / kPerFolder);
  return name;
}

std::string NameOf(size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "f%07zu", index);
  return name;
}

using Reply = ods_local::Reply;

struct Node {
  SVC_HANDLE ods = 0;
  SVC_HANDLE ofs = 0;
  SVC_HANDLE tqz = 0;
  SVC_HANDLE connection = 0;
  SVC_HANDLE task = 0;
  fs::path volume;
  bool started = false;

  Node() {
    const fs::path program = ods_fuzz_node::PrepareTree("tqz_bench");
    std::error_code copied;
    for (const char* catalog : {"krxxxofs.msg", "krxxxtqz.msg"}) {
      fs::copy_file(ods_fuzz_node::BinDirectory() / catalog,
                    program.parent_path() / "resource" / catalog, copied);
      if (copied) return;
    }
    // The filter library and its core beside the program, the table leaving one file out.
    const fs::path libraries = KR_TV_DIR;
    const fs::path bin = program.parent_path();
    fs::copy_file(libraries / "full" / tqz::kFilterLibrary, bin / tqz::kFilterLibrary, copied);
    if (copied) return;
    fs::copy_file(libraries / "core" / tqz::kCoreLibrary, bin / tqz::kCoreLibrary, copied);
    if (copied) return;
    std::ofstream(bin / "tvfilter.tab") << "1 \\\\?\\C:\\" << kLeftOut << "\n0 *\n";
    const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
    volume = world / "c";
    fs::create_directories(volume / "io");
    std::ofstream(world / "drives") << "[drives]\nC=c\n";
    std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
    std::ofstream(world / "version") << "[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\n";
    std::ofstream(world / "modules")
        << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
    if (W32SimOpenWorld(world.c_str()) != ERROR_SUCCESS) return;
    if (!ods_local::StartOds(program.string(), &ods)) return;
    ods_fuzz_node::RegisterInProcess(&PrvWofsModule()->descriptor);
    if (SvcAllocateInstance(0, INSTANCE_ANY, "ofs", "ofs1", &ofs) != SVC_OK) return;
    if (SvcStartInstance(ofs, 0) != SVC_OK) return;
    if (tqz::LoadDriver() != SVC_OK) return;
    // The load registered the plug-in's descriptor; the loader would then make it usable.
    auto* module = const_cast<_tagSYSMOD*>(tqz::Driver()->GetModule());
    if (SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle) != SVC_OK) return;
    module->flags |= MODULE_FLAG_BUILT_IN;
    if (SvcAllocateInstance(0, INSTANCE_ANY, "Tqz", "tqz1", &tqz) != SVC_OK) return;
    if (SvcStartInstance(tqz, 0) != SVC_OK) return;
    if (PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) != SVC_OK) return;
    PrvOdsSetCatalogCalls(&task_catalog::kCalls);
    _tagDTBTKT ticket{};
    started = PrvAllocateDummyOdsTask(0, 0x99, &ticket, &task) == SVC_OK;
  }

  template <typename Handler>
  uint32_t Send(uint32_t command, const uint8_t* body, size_t size, Handler handler,
                Reply* reply = nullptr) {
    return ods_local::Send(connection, command, body, size, handler, reply);
  }

  // C:\io\<folder>\<name> opened for backup, read to its end and closed as read whole.
  uint32_t Backup(const std::string& folder, const std::string& name) {
    const _tagDTBPATH path = PathOf(
        {{wofs::kClassDirectory, "io"}, {wofs::kClassDirectory, folder}, {wofs::kClassFile, name}});
    return ods_local::Backup(connection, path, [&](SVC_HANDLE object) {
      return ods_local::ReadToEnd(connection, object,
                                  [](const Reply&) { return uint32_t{SVC_OK}; });
    });
  }

  // The names the agent's walk of C:\io\<folder> lists for the task.
  bool Walk(const std::string& folder, std::vector<std::string>* names) {
    return ods_local::Walk(connection, task,
                           PathOf({{wofs::kClassDirectory, "io"}, {wofs::kClassDirectory, folder}}),
                           names);
  }

  uint32_t Signal(uint32_t command) {
    void* record = nullptr;
    if (SvcGetPointerEx(nullptr, 0, ODS_HANDLE_TASK, task, &record) != SVC_OK) return SVC_NO_MORE;
    SVC_VARIANT arguments[8]{};
    arguments[0].type = SVC_VT_POINTER;
    arguments[0].value.pointer = record;
    const uint32_t status = SvcCallDriverByHandle(tqz, command, arguments);
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, ODS_HANDLE_TASK, task, &record));
    return status;
  }

  void SetOptions(uint32_t options) {
    void* record = nullptr;
    if (SvcGetPointerEx(nullptr, 0, ODS_HANDLE_TASK, task, &record) != SVC_OK) return;
    bytes::PutU32(static_cast<_tagODSTSK*>(record)->jobOptions + tqz::kJobOptionsWordAt, options);
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, ODS_HANDLE_TASK, task, &record));
  }

  // One backup's work over the folders of `count` files; the files read in *files.
  bool Pass(uint32_t options, size_t count, size_t* files) {
    SetOptions(options);
    if (Signal(tqz::kIoBeginBackup) != SVC_OK) return false;
    bool done = true;
    *files = 0;
    for (size_t first = 0; done && first < count; first += kPerFolder) {
      const std::string folder = FolderOf(first);
      std::vector<std::string> names;
      done = Walk(folder, &names);
      for (const std::string& name : names) done = done && Backup(folder, name) == SVC_OK;
      *files += names.size();
    }
    return Signal(tqz::kIoEndBackup) == SVC_OK && done;
  }

  static _tagDTBPATH PathOf(std::vector<std::pair<uint32_t, std::string>> below) {
    std::vector<std::pair<uint32_t, std::string>> components = {
        {wofs::kClassMachine, "host"},
        {wofs::kClassFileSystem, "File System"},
        {wofs::kClassVolume, "C:"}};
    components.insert(components.end(), below.begin(), below.end());
    return ods_local::PathOf(components);
  }
};

Node& TheNode() {
  static Node* node = new Node;
  return *node;
}

// The files, 1 to 16 KiB each, their bytes varied so that no layer can shortcut them.
bool MakeFiles(const fs::path& folder, size_t count) {
  std::vector<char> block(16 * 1024);
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (size_t i = 0; i < count; ++i) {
    fs::create_directories(folder / FolderOf(i));
    const fs::path file = folder / FolderOf(i) / NameOf(i);
    const size_t size = 1024 + (i * 7919) % (15 * 1024 + 1);
    if (fs::exists(file) && fs::file_size(file) == size) continue;
    for (size_t at = 0; at < size; ++at) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      block[at] = static_cast<char>(state >> 56);
    }
    std::ofstream out(file, std::ios::binary);
    out.write(block.data(), static_cast<std::streamsize>(size));
    if (!out) return false;
  }
  return true;
}

void BM_SmallFilesWithFilter(benchmark::State& state) {
  Node& node = TheNode();
  const size_t count = FileCount();
  if (!node.started || !MakeFiles(node.volume / "io", count)) {
    return Fail(state, "no node or no files");
  }
  // One pass unmeasured, so that every measured one finds the files cached alike.
  size_t files = 0;
  if (!node.Pass(0, count, &files) || files != count) {
    return Fail(state, "the first pass failed");
  }
  for (auto _ : state) {
    // Off, on, on, off: consecutive passes of this node differ by themselves (every other one
    // is slower), so each side takes one pass of each kind.
    double base[2] = {0, 0};
    double ours[2] = {0, 0};
    for (int pass = 0; pass < 4; ++pass) {
      const bool filtered = pass == 1 || pass == 2;
      const Clock::time_point start = Clock::now();
      if (!node.Pass(filtered ? uint32_t{tqz::kJobExcludeProtected} : 0u, count, &files)) {
        return Fail(state, "a pass failed");
      }
      const double seconds = SecondsOf(start);
      if (files != (filtered ? count - 1 : count)) {
        return Fail(state, filtered ? "the filter library was not asked" : "files went missing");
      }
      (filtered ? ours[pass - 1] : base[pass / 3]) = seconds;
    }
    const double filteredRate = static_cast<double>(2 * (count - 1)) / (ours[0] + ours[1]);
    const double plainRate = static_cast<double>(2 * count) / (base[0] + base[1]);
    state.SetIterationTime((ours[0] + ours[1]) / 2);
    state.counters["filter_files_per_s"] = filteredRate;
    state.counters["plain_files_per_s"] = plainRate;
    state.counters["filter1_s"] = ours[0];
    state.counters["filter2_s"] = ours[1];
    state.counters["plain1_s"] = base[0];
    state.counters["plain2_s"] = base[1];
    state.counters["ratio"] = filteredRate / plainRate;
    bench_run::RecordLoad(state);
  }
}

BENCHMARK(BM_SmallFilesWithFilter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return bench_run::Main(argc, argv);
}
