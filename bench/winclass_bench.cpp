// The Windows classes against what they wrap, on a world of the Win32 stand-in in a temporary
// folder, paired rows (paired.h):
//  - DwordGetSet: 100 sets and reads of a DWORD value through KRegistry; yardstick the same
//    through the Windows layer's procedural calls on the same key.
//  - MultiStringAppend/n: n appends of a 12-character entry to a KRegistryMultiString;
//    yardstick the same UTF-16 units and zero terminators appended to a std::u16string.
//  - PathMapping: 1,000 paths, each below one of 1,000 recorded folders, through Windows PE's
//    restore map; yardstick a std::map lower_bound on the same keys and the same replacement.
// The counter "share" is the yardstick's time over the product's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "paired.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "win_world.h"

namespace {

namespace fs = std::filesystem;

constexpr int kValueRounds = 100;
constexpr char kEntry[] = "entry-000000";
constexpr ::TRACE_MESSAGE kTrace = 29;

// The kernel's memory and handles for the class layer, and a world of one key, made once for
// the whole run and removed at its end.
struct World : win_world::WorldFolder {
  World() : WorldFolder("winclass-bench") {
    std::ofstream(directory / "registry") << "[key]\npath=HKEY_LOCAL_MACHINE\\\\Bench\n";
    Start(false);
  }
};

World& TheWorld() {
  return win_world::TheWorld<World>();
}

std::string ClassValues(KB::KRegistry& key) {
  try {
    for (int round = 0; round < kValueRounds; ++round) {
      key.SetValueDWORD("Count", static_cast<unsigned long>(round));
      if (key.GetValueDWORD("Count") != static_cast<unsigned long>(round)) return "read back";
    }
  } catch (KB::KError const&) {
    return "KRegistry failed";
  }
  return "";
}

std::string LayerValues(SVC_HKEY key) {
  for (int round = 0; round < kValueRounds; ++round) {
    uint32_t value = 0;
    if (SvcExtRegSetValueDword(kTrace, key, "Count", static_cast<uint32_t>(round)) != SVC_OK ||
        SvcExtRegGetValueDword(kTrace, key, "Count", &value) != SVC_OK) {
      return "procedural call failed";
    }
    if (value != static_cast<uint32_t>(round)) return "read back";
  }
  return "";
}

void BM_DwordGetSet(benchmark::State& state) {
  if (!TheWorld().started) {
    state.SkipWithError("no world");
    return;
  }
  KB::KRegistry key;
  SVC_HKEY handle = nullptr;
  try {
    key.Open(HKEY_LOCAL_MACHINE, "Bench", 0, KEY_ALL_ACCESS);
  } catch (KB::KError const&) {
    state.SkipWithError("KRegistry::Open failed");
    return;
  }
  if (SvcExtRegOpenKey(kTrace, HKEY_LOCAL_MACHINE, "Bench", KEY_ALL_ACCESS, &handle) != SVC_OK) {
    state.SkipWithError("SvcExtRegOpenKey failed");
    return;
  }
  paired::Seconds total;
  const auto product = [&](paired::Stopwatch&) { return ClassValues(key); };
  const auto yardstick = [&](paired::Stopwatch&) { return LayerValues(handle); };
  const bool ran = paired::Run(state, product, yardstick, &total);
  (void)SvcExtRegCloseKey(kTrace, handle);
  if (!ran) return;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValueRounds * 2);
  state.counters["share"] = total.Share();
}

void BM_MultiStringAppend(benchmark::State& state) {
  if (!TheWorld().started) {
    state.SkipWithError("no world");
    return;
  }
  const auto count = static_cast<size_t>(state.range(0));
  const KB::KString entry(kEntry);
  const std::u16string wide(u"entry-000000");
  size_t listBytes = 0;
  size_t textBytes = 0;
  paired::Seconds total;
  const auto product = [&](paired::Stopwatch& watch) {
    watch.Pause();
    KB::KRegistryMultiString list;
    watch.Resume();
    for (size_t i = 0; i < count; ++i) list += entry;
    listBytes = list.GetRawValueLength();
    return std::string();
  };
  const auto yardstick = [&](paired::Stopwatch&) {
    std::u16string text;
    for (size_t i = 0; i < count; ++i) {
      text += wide;
      text.push_back(u'\0');
    }
    text.push_back(u'\0');
    textBytes = text.size() * sizeof(char16_t);
    return std::string();
  };
  if (!paired::Run(state, product, yardstick, &total)) return;
  if (listBytes != textBytes) state.SkipWithError("the lists differ in length");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.counters["share"] = total.Share();
}

constexpr int kMappedFolders = 1000;

std::string Folder(int index) {
  return "C:\\Data\\folder" + std::to_string(index * 7919 % 100000);
}

void BM_PathMapping(benchmark::State& state) {
  if (!TheWorld().started) {
    state.SkipWithError("no world");
    return;
  }
  KB::KWinpeUtil pe;
  pe.SetWinpeMode();
  std::map<std::string, std::string> keys;
  for (int i = 0; i < kMappedFolders; ++i) {
    pe.AddWinpeRestoreMap(Folder(i).c_str(), "E:\\");
    keys[Folder(i)] = "E:\\" + Folder(i).substr(3);
  }
  std::vector<std::string> paths;
  for (int i = 0; i < kMappedFolders; ++i) paths.push_back(Folder(i) + "\\sub\\file.dat");
  size_t productBytes = 0;
  size_t yardstickBytes = 0;
  paired::Seconds total;
  const auto product = [&](paired::Stopwatch&) {
    try {
      for (const std::string& path : paths) {
        productBytes += std::strlen(pe.MapWinpeRestorePath(path.c_str()));
      }
    } catch (KB::KError const&) {
      return std::string("MapWinpeRestorePath failed");
    }
    return std::string();
  };
  const auto yardstick = [&](paired::Stopwatch&) {
    // The folder's part of the path found by lower_bound: the cheapest lookup of its key.
    for (const std::string& path : paths) {
      const std::string folder = path.substr(0, path.find('\\', 8));
      const auto found = keys.lower_bound(folder);
      if (found == keys.end() || found->first != folder) return std::string("no key");
      yardstickBytes += (found->second + path.substr(folder.size())).size();
    }
    return std::string();
  };
  if (!paired::Run(state, product, yardstick, &total)) return;
  if (productBytes != yardstickBytes) state.SkipWithError("the mappings differ");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMappedFolders);
  state.counters["share"] = total.Share();
}

BENCHMARK(BM_DwordGetSet)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathMapping)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiStringAppend)
    ->Arg(100000)
    ->Arg(200000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
