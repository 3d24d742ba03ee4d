// The Windows build's file calls on the Win32 stand-in against the system calls beneath them,
// on one volume of a world in a temporary folder, paired rows (paired.h), warm page cache:
//  - ReadMiB: open, one read of 1 MiB at offset 0, close; by CreateFileW and ReadFile, and by
//    SvcExtOpenFile and SvcExtReadFile; yardstick open, pread, close.
//  - WriteMiB: the same for a write of 1 MiB over the file's own blocks, without a flush;
//    yardstick open, pwrite, close.
//  - Walk: every entry of 100 folders of 1,000 files each, by FindFirstFileW and FindNextFileW;
//    yardstick opendir, readdir and fstatat of each entry.
// The counter "share" is the yardstick's time over the product's; "yardstick_us" and
// "yardstick_ms" the yardstick's time of one pass, beside the row's own time.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paired.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "w32sim/file.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMiB = 1u << 20;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

// "d<number>": a folder of the tree.
std::string FolderName(int folder) {
  std::string name(1, 'd');
  name.append(std::to_string(folder));
  return name;
}

// The world and its volume, made once for the whole run and removed at its end.
struct Volume {
  fs::path world;
  fs::path root;  // the volume's directory
  std::vector<char> buffer = std::vector<char>(kMiB, 'x');
  bool treeMade = false;

  Volume() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "winfile-bench-XXXXXX").string();
    world = mkdtemp(pattern.data());
    root = world / "c";
    fs::create_directories(root);
    std::ofstream(world / "drives") << "[drives]\nC=c\n";
    std::ofstream(root / "mib", std::ios::binary).write(buffer.data(), kMiB);
    (void)W32SimOpenWorld(world.c_str());
  }
  ~Volume() {
    W32SimCloseWorld();
    std::error_code error;
    fs::remove_all(world, error);
  }
  void MakeTree() {
    if (treeMade) return;
    for (int folder = 0; folder < kFolders; ++folder) {
      const fs::path directory = root / "tree" / FolderName(folder);
      fs::create_directories(directory);
      for (int file = 0; file < kFilesPerFolder; ++file) {
        std::string name = std::to_string(file);
        name.append(".dat");
        std::ofstream(directory / name) << "x";
      }
    }
    treeMade = true;
  }
};

Volume& TheVolume() {
  static Volume* volume = [] {
    auto* made = new Volume;
    std::atexit([] { delete &TheVolume(); });
    return made;
  }();
  return *volume;
}

std::string PosixTransfer(bool writing) {
  Volume& volume = TheVolume();
  const int descriptor = open((volume.root / "mib").c_str(), writing ? O_WRONLY : O_RDONLY);
  if (descriptor < 0) return "open failed";
  const ssize_t moved = writing ? pwrite(descriptor, volume.buffer.data(), kMiB, 0)
                                : pread(descriptor, volume.buffer.data(), kMiB, 0);
  close(descriptor);
  return moved == kMiB ? "" : "short transfer";
}

std::string StandInTransfer(bool writing) {
  Volume& volume = TheVolume();
  const HANDLE file =
      CreateFileW(u"C:\\mib", writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "CreateFileW failed";
  OVERLAPPED at{};
  DWORD moved = 0;
  const BOOL done = writing ? WriteFile(file, volume.buffer.data(), kMiB, &moved, &at)
                            : ReadFile(file, volume.buffer.data(), kMiB, &moved, &at);
  CloseHandle(file);
  return done && moved == kMiB ? "" : "short transfer";
}

std::string LayerTransfer(bool writing) {
  Volume& volume = TheVolume();
  SVC_FILE_HANDLE file = nullptr;
  if (SvcExtOpenFile("C:\\mib", writing ? SVC_WIN_OPEN_WRITE : SVC_WIN_OPEN_READ, &file) != 0) {
    return "SvcExtOpenFile failed";
  }
  const SVC_QWORD offset{0, 0};
  uint32_t count = kMiB;
  const uint32_t status = writing ? SvcExtWriteFile(file, &offset, &count, volume.buffer.data())
                                  : SvcExtReadFile(file, &offset, &count, volume.buffer.data());
  (void)SvcExtCloseFile(file);
  return status == SVC_OK && count == kMiB ? "" : "short transfer";
}

void Transfer(benchmark::State& state, bool writing, bool layer) {
  paired::Seconds total;
  const auto product = [&](paired::Stopwatch&) {
    return layer ? LayerTransfer(writing) : StandInTransfer(writing);
  };
  const auto yardstick = [&](paired::Stopwatch&) { return PosixTransfer(writing); };
  if (!paired::Run(state, product, yardstick, &total)) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
  state.counters["share"] = total.Share();
  state.counters["yardstick_us"] = total.yardstick / static_cast<double>(state.iterations()) * 1e6;
}

void BM_ReadMiB_CreateFileW(benchmark::State& state) {
  Transfer(state, false, false);
}
void BM_ReadMiB_SvcExtReadFile(benchmark::State& state) {
  Transfer(state, false, true);
}
void BM_WriteMiB_CreateFileW(benchmark::State& state) {
  Transfer(state, true, false);
}
void BM_WriteMiB_SvcExtWriteFile(benchmark::State& state) {
  Transfer(state, true, true);
}

std::string FindWalk(uint64_t* entries) {
  for (int folder = 0; folder < kFolders; ++folder) {
    std::u16string pattern(u"C:\\tree\\");
    pattern.append(fs::path(FolderName(folder)).u16string()).append(u"\\*");
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return "FindFirstFileW failed";
    do {
      *entries += found.nFileSizeLow;
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  return "";
}

std::string DirectoryWalk(uint64_t* entries) {
  const fs::path tree = TheVolume().root / "tree";
  for (int folder = 0; folder < kFolders; ++folder) {
    DIR* stream = opendir((tree / FolderName(folder)).c_str());
    if (stream == nullptr) return "opendir failed";
    while (const dirent* entry = readdir(stream)) {
      struct stat status;
      if (fstatat(dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        *entries += S_ISDIR(status.st_mode) ? 0 : static_cast<uint64_t>(status.st_size);
      }
    }
    closedir(stream);
  }
  return "";
}

void BM_Walk_FindFirstFileW(benchmark::State& state) {
  TheVolume().MakeTree();
  paired::Seconds total;
  uint64_t found = 0;
  uint64_t listed = 0;
  const auto product = [&](paired::Stopwatch&) { return FindWalk(&found); };
  const auto yardstick = [&](paired::Stopwatch&) { return DirectoryWalk(&listed); };
  if (!paired::Run(state, product, yardstick, &total)) return;
  if (found != listed) state.SkipWithError("the walks found different files");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFolders * kFilesPerFolder);
  state.counters["share"] = total.Share();
  state.counters["yardstick_ms"] = total.yardstick / static_cast<double>(state.iterations()) * 1e3;
}

BENCHMARK(BM_ReadMiB_CreateFileW)->UseManualTime();
BENCHMARK(BM_ReadMiB_SvcExtReadFile)->UseManualTime();
BENCHMARK(BM_WriteMiB_CreateFileW)->UseManualTime();
BENCHMARK(BM_WriteMiB_SvcExtWriteFile)->UseManualTime();
BENCHMARK(BM_Walk_FindFirstFileW)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
