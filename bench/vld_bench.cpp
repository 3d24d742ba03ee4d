// The disk-based media on one file system, each against its yardstick in the same run:
// - 2 GiB of 1 MiB records through the virtual drive's tape into a cartridge's extents, and to
//   a removable disk's data files, the final fdatasync timed, against a pwrite loop of 1 MiB
//   (and 4 KiB) blocks of the same size (goal: at least 90 % of the 1 MiB loop);
// - a cluster taken and linked behind a cartridge's last one, and released, in a library of
//   1,048,576 clusters with 999,000 in use, against raw pwrites of the table sectors and the
//   control record such a step writes (goal: at least 80 %);
// - listing 1,200 cartridges (goal: under 1 s), and the longest a media-record read waits for
//   the library meanwhile.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_kernel.h"
#include "rmdmedia.h"
#include "sup/status.h"
#include "vddtape.h"
#include "vldfiles.h"
#include "vldfmt.h"
#include "vldlib.h"

namespace {

namespace fs = std::filesystem;

std::string g_folder;
constexpr uint64_t kSessionBytes = uint64_t{2} << 30;
constexpr uint32_t kRecordBytes = 0x100000;
constexpr uint32_t kFullPoolInUse = 999000;
constexpr uint32_t kListedCartridges = 1200;

bool StartKernel() {
  return bench_kernel::StartRecordFiles("krvldbenchXXXXXX", &g_folder);
}

void StopKernel() {
  bench_kernel::StopRecordFiles(g_folder);
}

std::vector<uint8_t> Record() {
  std::vector<uint8_t> data(kRecordBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  return data;
}

// fdatasync of every file below the folder: what the run wrote reaches the disk.
void SyncFolder(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::close(fd);
  }
}

fs::path FreshFolder(const char* name) {
  const fs::path folder = fs::path(g_folder) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return fs::canonical(folder);
}

VLD_CONFIG Config(const std::string& storage, uint32_t clusters, uint32_t slots = 10) {
  VLD_CONFIG c{};
  c.drives = 1;
  c.slots = slots;
  c.ports = 0;
  c.archiveDelay = 15;
  c.libraryId = VldDefaultLibraryId();
  c.clusters[0] = clusters;
  c.folders[0] = storage;
  return c;
}

std::unique_ptr<VldLibrary> OpenLibrary(const fs::path& root, uint32_t clusters,
                                        uint32_t slots = 10) {
  const fs::path storage = root / "store0";
  fs::create_directories(storage);
  VLD_HOST host;
  host.nextInventoryId = [](uint32_t* id) {
    *id = 7;
    return uint32_t{SVC_OK};
  };
  host.truncated = [](const VLD_MEDIA&) { return uint32_t{SVC_OK}; };
  host.reinitialise = [] { return uint32_t{SVC_OK}; };
  auto library = std::make_unique<VldLibrary>(VldNewSystemFiles(), host);
  if (library->Open((root / "lib").string(), Config(storage.string(), clusters, slots)) != SVC_OK)
    return nullptr;
  library->SetMinimumFreeSpace(0);
  return library;
}

// The yardstick: the session's bytes as pwrites of `block` bytes, then fdatasync.
void BM_PwriteLoop(benchmark::State& state) {
  const auto block = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> record = Record();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path folder = FreshFolder("pwrite");
    const int fd = ::open((folder / "loop.dat").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    state.ResumeTiming();
    for (uint64_t at = 0; at < kSessionBytes; at += block) {
      if (::pwrite(fd, record.data(), block, static_cast<off_t>(at)) != block) {
        state.SkipWithError("pwrite failed");
        break;
      }
    }
    ::fdatasync(fd);
    state.PauseTiming();
    ::close(fd);
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSessionBytes));
}
BENCHMARK(BM_PwriteLoop)->Arg(kRecordBytes)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The session through the virtual drive: a cartridge of the library loaded, 1 MiB transfers of
// 4 KiB blocks, the tape closed and the cartridge's files synced.
void BM_VirtualDriveSession(benchmark::State& state) {
  const std::vector<uint8_t> record = Record();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = FreshFolder("vdd");
    auto library = OpenLibrary(root, 4);
    VLD_MEDIA media{};
    if (!library || library->ReadMedia(100, &media) != SVC_OK) {
      state.SkipWithError("library not made");
      break;
    }
    VddLibraryObjects objects(*library, 0);
    objects.archive = [](const VLD_MEDIA&, uint32_t, uint32_t) { return uint32_t{SVC_OK}; };
    VddTape tape(library->Files(), objects);
    if (tape.Load(library->ControlPath(media.guid), media) != SVC_OK) {
      state.SkipWithError("load failed");
      break;
    }
    SUP_IGNORE_STATUS(tape.TestReady());
    if (tape.Open(3) != SVC_OK) {
      state.SkipWithError("open failed");
      break;
    }
    state.ResumeTiming();
    for (uint64_t at = 0; at < kSessionBytes; at += kRecordBytes) {
      uint32_t written = 0;
      if (tape.Write(VDD_BLOCK_BYTES, kRecordBytes / VDD_BLOCK_BYTES, record.data(), &written) !=
          SVC_OK) {
        state.SkipWithError("write failed");
        break;
      }
    }
    SUP_IGNORE_STATUS(tape.Close());
    SyncFolder(root);
    state.PauseTiming();
    VLD_MEDIA back{};
    SUP_IGNORE_STATUS(tape.Unload(&back));
    library.reset();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSessionBytes));
}
BENCHMARK(BM_VirtualDriveSession)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same session to a removable disk's folder.
void BM_RemovableDiskSession(benchmark::State& state) {
  const std::vector<uint8_t> record = Record();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path folder = FreshFolder("rmd");
    std::unique_ptr<VldFiles> files = VldNewSystemFiles();
    auto medium = std::make_unique<RmdMedium>(*files, folder.string(), RMD_DEFAULT_COMMIT_INTERVAL);
    if (medium->Open(RMD_OPEN_OVERWRITE) != SVC_OK) {
      state.SkipWithError("open failed");
      break;
    }
    state.ResumeTiming();
    for (uint64_t at = 0; at < kSessionBytes; at += kRecordBytes) {
      uint32_t written = 0;
      if (medium->Write(VDD_BLOCK_BYTES, kRecordBytes / VDD_BLOCK_BYTES, record.data(),
                        &written) != SVC_OK) {
        state.SkipWithError("write failed");
        break;
      }
    }
    SUP_IGNORE_STATUS(medium->Close());
    SyncFolder(folder);
    state.PauseTiming();
    medium.reset();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSessionBytes));
}
BENCHMARK(BM_RemovableDiskSession)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A library of every cluster, 999,000 of them in use by another cartridge (clusters 0 to
// 998,999): made once, its table written directly.
struct FullPool {
  fs::path root;
  std::unique_ptr<VldLibrary> library;
  VLD_MEDIA media{};
  VLD_OBJECT object;
};

FullPool* Pool() {
  static FullPool* pool = [] {
    auto* made = new FullPool;
    made->root = FreshFolder("pool");
    made->library = OpenLibrary(made->root, VLD_CLUSTERS);
    if (!made->library) return made;
    made->library.reset();
    const fs::path inventory = made->root / "lib" / VLD_INVENTORY_NAME;
    const int fd = ::open(inventory.c_str(), O_RDWR);
    std::vector<uint8_t> control(VLD_CONTROL_BYTES);
    VLD_CONTROL c{};
    if (fd < 0 || ::pread(fd, control.data(), control.size(), 0) != VLD_CONTROL_BYTES ||
        VldGetControl(control.data(), control.size(), &c) != SVC_OK) {
      if (fd >= 0) ::close(fd);
      return made;
    }
    c.inUse[0] = kFullPoolInUse;
    VldPutControl(c, control.data());
    std::vector<uint8_t> table(uint64_t{VLD_FAT_SECTORS} * VLD_FAT_SECTOR_BYTES);
    ::pread(fd, table.data(), table.size(), static_cast<off_t>(VLD_FAT_OFFSET));
    const SVC_GUID other{{0xAB, 0xCD, 0xEF, 0x12}};
    for (uint32_t cluster = 0; cluster < kFullPoolInUse; ++cluster) {
      VldPutFatEntry({0, 0, VLD_CHAIN_LAST, 0, other},
                     table.data() + uint64_t{cluster} * VLD_FAT_ENTRY_BYTES);
    }
    ::pwrite(fd, control.data(), control.size(), 0);
    ::pwrite(fd, table.data(), table.size(), static_cast<off_t>(VLD_FAT_OFFSET));
    ::close(fd);
    made->library = OpenLibrary(made->root, VLD_CLUSTERS);
    if (made->library && made->library->ReadMedia(100, &made->media) == SVC_OK &&
        made->library->OpenObject(made, VLD_NO_CLUSTER, &made->media, &made->object) == SVC_OK) {
      return made;
    }
    made->library.reset();
    return made;
  }();
  return pool;
}

// Per iteration: two clusters taken (the second linked behind the first, each write at an
// extent's first byte making its file) and both released again.
void BM_ClusterTakeLinkRelease(benchmark::State& state) {
  FullPool* pool = Pool();
  if (!pool->library) {
    state.SkipWithError("pool not made");
    return;
  }
  const uint8_t byte = 1;
  for (auto _ : state) {
    for (const uint64_t at : {uint64_t{0}, VLD_EXTENT_DATA_BYTES}) {
      uint64_t position = at;
      uint32_t count = 1;
      uint32_t extent = 0;
      if (pool->library->WriteObject(&pool->media, &pool->object, &position, &count, &byte,
                                     &extent) != SVC_OK) {
        state.SkipWithError("take failed");
        return;
      }
    }
    if (pool->library->TruncateObject(&pool->media, &pool->object, false) != SVC_OK) {
      state.SkipWithError("release failed");
      return;
    }
  }
  state.counters["clusters/s"] =
      benchmark::Counter(2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClusterTakeLinkRelease)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();

// The yardstick of a take-link-release round: per cluster taken its entry's sector, the
// previous cluster's sector for the link, the control record and the extent file's header;
// per cluster released its sector and the control record.
void BM_ClusterRawPwrites(benchmark::State& state) {
  const fs::path folder = FreshFolder("raw");
  const int fd = ::open((folder / "inventory").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  const std::vector<uint8_t> sector(VLD_FAT_SECTOR_BYTES, 0x5A);
  const std::vector<uint8_t> control(VLD_CONTROL_BYTES, 0x5A);
  const std::vector<uint8_t> header(VLD_EXTENT_HEADER_BYTES, 0x5A);
  const auto sectorAt = [](uint32_t cluster) {
    return static_cast<off_t>(VldSectorOffset(cluster / VLD_FAT_ENTRIES_PER_SECTOR));
  };
  for (auto _ : state) {
    bool ok = true;
    for (uint32_t cluster : {kFullPoolInUse, kFullPoolInUse + 1}) {
      ok &= ::pwrite(fd, sector.data(), sector.size(), sectorAt(cluster)) > 0;
      if (cluster != kFullPoolInUse)
        ok &= ::pwrite(fd, sector.data(), sector.size(), sectorAt(cluster - 1)) > 0;
      ok &= ::pwrite(fd, control.data(), control.size(), 0) > 0;
      const int extent = ::open((folder / "extent").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ok &= extent >= 0 && ::pwrite(extent, header.data(), header.size(), 0) > 0;
      if (extent >= 0) ::close(extent);
    }
    for (uint32_t cluster : {kFullPoolInUse, kFullPoolInUse + 1}) {
      ok &= ::pwrite(fd, sector.data(), sector.size(), sectorAt(cluster)) > 0;
      ok &= ::pwrite(fd, control.data(), control.size(), 0) > 0;
      ::unlink((folder / "extent").c_str());
    }
    if (!ok) {
      state.SkipWithError("pwrite failed");
      break;
    }
  }
  ::close(fd);
  fs::remove_all(folder);
  state.counters["clusters/s"] =
      benchmark::Counter(2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClusterRawPwrites)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();

// 1,200 cartridges listed; meanwhile another thread reads media records, and the longest of
// those reads is the longest the listing kept the library from it.
void BM_ListTwelveHundredCartridges(benchmark::State& state) {
  const fs::path root = FreshFolder("list");
  auto library = OpenLibrary(root, kListedCartridges, kListedCartridges);
  if (!library) {
    state.SkipWithError("library not made");
    return;
  }
  // A cartridge is listed once it holds storage: a byte in each slot's cartridge.
  for (uint32_t element = 100; element < 100 + kListedCartridges; ++element) {
    VLD_MEDIA media{};
    VLD_OBJECT object;
    uint64_t position = 0;
    uint32_t count = 1;
    uint32_t extent = 0;
    const uint8_t byte = 1;
    if (library->ReadMedia(element, &media) != SVC_OK ||
        library->OpenObject(&object, VLD_NO_CLUSTER, &media, &object) != SVC_OK ||
        library->WriteObject(&media, &object, &position, &count, &byte, &extent) != SVC_OK ||
        library->CloseObject(&object) != SVC_OK || library->WriteMedia(element, media) != SVC_OK) {
      state.SkipWithError("cartridge not written");
      return;
    }
  }
  std::atomic<bool> listing{false};
  std::atomic<bool> done{false};
  std::atomic<int64_t> longestWait{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (!listing.load()) {
        std::this_thread::yield();
        continue;
      }
      VLD_MEDIA media{};
      const auto start = std::chrono::steady_clock::now();
      SUP_IGNORE_STATUS(library->ReadMedia(100, &media));
      const int64_t waited = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
      int64_t seen = longestWait.load();
      while (waited > seen && !longestWait.compare_exchange_weak(seen, waited)) {
      }
    }
  });
  size_t listed = 0;
  for (auto _ : state) {
    std::vector<VLD_VTC_INFO> list;
    listing.store(true);
    const uint32_t status = library->ListCartridges(&list);
    listing.store(false);
    if (status != SVC_OK) {
      state.SkipWithError("listing failed");
      break;
    }
    listed = list.size();
  }
  done.store(true);
  reader.join();
  if (listed != kListedCartridges) state.SkipWithError("not every cartridge listed");
  state.counters["cartridges"] = static_cast<double>(listed);
  state.counters["longest_wait_us"] = static_cast<double>(longestWait.load());
  library.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_ListTwelveHundredCartridges)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_kernel::Run(argc, argv, StartKernel, StopKernel);
}
