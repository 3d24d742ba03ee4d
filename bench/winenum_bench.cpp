// The threaded enumerator over a world folder of the Win32 stand-in against the C library's own
// walk of the same directory, paired rows (paired.h):
//  - TreeWalk: KBackupFileEnum over 20 folders of 1,000 files each, every entry (folders too)
//    counted; yardstick nftw with FTW_PHYS (an lstat per entry) over the same directory.
// The counter "share" is the yardstick's time over the product's.
#include <benchmark/benchmark.h>
#include <ftw.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "paired.h"
#include "sup++/win/kbackupfileenum.h"
#include "sup/status.h"
#include "win_world.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 1000;
constexpr int kEntries = kFolders * (kFilesPerFolder + 1);

// The kernel's memory, handles, threads and work pool for the class layer, and a world whose
// C: holds the tree, made once for the whole run and removed at its end.
struct World : win_world::WorldFolder {
  fs::path tree;

  World() : WorldFolder("winenum-bench") {
    tree = directory / "c" / "T";
    for (int f = 0; f < kFolders; ++f) {
      const fs::path folder = tree / ("folder" + std::to_string(f));
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i)
        std::ofstream(folder / ("file" + std::to_string(i)));
    }
    std::ofstream(directory / "drives") << "[drives]\nC=c\n";
    Start(true);
  }
};

World& TheWorld() {
  return win_world::TheWorld<World>();
}

int g_counted = 0;

int CountEntry(const char*, const struct stat*, int, FTW* at) {
  if (at->level > 0) ++g_counted;
  return 0;
}

void TreeWalk(benchmark::State& state) {
  World& world = TheWorld();
  if (!world.started) {
    state.SkipWithError("no world");
    return;
  }
  const paired::Pass product = [](paired::Stopwatch&) -> std::string {
    int count = 0;
    try {
      KB::KBackupFileEnum walk("C:\\T", "*", true, true);
      while (walk.Enum()) ++count;
    } catch (KB::KError const&) {
      return "the walk failed";
    }
    return count == kEntries ? "" : "the walk missed entries";
  };
  const paired::Pass yardstick = [&world](paired::Stopwatch&) -> std::string {
    g_counted = 0;
    if (nftw(world.tree.c_str(), CountEntry, 64, FTW_PHYS) != 0) return "nftw failed";
    return g_counted == kEntries ? "" : "nftw missed entries";
  };
  paired::Seconds total;
  if (!paired::Run(state, product, yardstick, &total)) return;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
  state.counters["share"] = total.Share();
}

}  // namespace

BENCHMARK(TreeWalk)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
