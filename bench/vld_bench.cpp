// The disk-based media on one file system, each against its yardstick in the same run:
// - 2 GiB of 1 MiB records through the version 7 formatter, the device controller's stream and
//   pump and the virtual drive of a library started as the device controller starts it, into
//   the cartridge's 1 GiB extents; the same through the formatter and the stream to a
//   removable disk's folder; the formatter's close and the fdatasync of what the session wrote
//   timed, against a pwrite loop of 1 MiB (and 4 KiB) blocks of the same size (goal: at least
//   90 % of the 1 MiB loop); beside them the same bytes written to the drive's tape and the
//   removable medium directly, without formatter or stream;
// - a cluster taken and linked behind a cartridge's last one, and released, in a library of
//   1,048,576 clusters with 999,000 in use, against raw pwrites of the table sectors, the
//   control record and the extent file such a step writes, in the same folders and rounds taken
//   in turn with the library's (goal: at least 80 %);
// - listing 1,200 cartridges (goal: under 1 s), and the longest a media-record read waits for
//   the library meanwhile.
// The device controller, its formatter, loader, drive and removable disk run in this process on
// the unit tests' stream fixture, in an install tree of the fixture's own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_stage.h"
#include "catalog_fixture.h"
#include "cpu_meter.h"
#include "dcs/iopb.h"
#include "dcs/record.h"
#include "dcsxltf_int.h"
#include "dcsxstrm_int.h"
#include "formatter_rig.h"
#include "lf7mod.h"
#include "ltfstream.h"
#include "paired.h"
#include "rmd_int.h"
#include "rmdmedia.h"
#include "stream_fixture.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "vdd_int.h"
#include "vddtape.h"
#include "vld_int.h"
#include "vldcmd.h"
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
  cpu_meter::CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path folder = FreshFolder("pwrite");
    const int fd = ::open((folder / "loop.dat").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    state.ResumeTiming();
    cpu.Begin();
    for (uint64_t at = 0; at < kSessionBytes; at += block) {
      if (::pwrite(fd, record.data(), block, static_cast<off_t>(at)) != block) {
        state.SkipWithError("pwrite failed");
        break;
      }
    }
    ::fdatasync(fd);
    cpu.End();
    state.PauseTiming();
    ::close(fd);
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSessionBytes));
  cpu.Report(state, state.iterations() * kSessionBytes);
}
BENCHMARK(BM_PwriteLoop)
    ->Arg(kRecordBytes)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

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
      if (medium->Write(VDD_BLOCK_BYTES, kRecordBytes / VDD_BLOCK_BYTES, record.data(), &written) !=
          SVC_OK) {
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

// ---- Through the formatter and the device controller's stream ----

constexpr char kLibrary[] = "lib1";
constexpr char kLibraryDrive[] = "lib1 - Device 1";
constexpr char kDisk[] = "Rmd Bench";
constexpr uint32_t kFirstSlot = 100;
constexpr uint32_t kDriveElement = 0;
// The data header of a record in its packet, as LTF_WRITE carries it.
constexpr uint32_t kAtDevice = 20;
constexpr uint32_t kAtTag = 60;
constexpr uint32_t kAtCmpSize = 76;
constexpr uint32_t kAtUncSize = 80;

using NameTest = bool (*)(const std::string& name);

// The bytes of the files below the folder whose names pass the test.
uint64_t FileBytesBelow(const fs::path& folder, NameTest holdsData) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && holdsData(entry.path().filename().string())) {
      total += entry.file_size();
    }
  }
  return total;
}

bool IsExtent(const std::string& name) {
  SVC_GUID guid{};
  uint32_t extent = 0;
  return VldParseExtentName(name.c_str(), name.size(), &guid, &extent);
}

bool IsRmdData(const std::string& name) {
  const std::string tail = "$rmd.dat";
  return name.size() > tail.size() &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// The unit tests' stream fixture, set up once for the program: the device controller with the
// version 7 formatter, a virtual library started as the controller starts its loaders (its
// first cartridge moved into its drive) and a removable disk on a volume folder of its own.
class Rig : public formatter_rig::FormatterRig {
 public:
  bool Up() {
    if (!FormatterUp({"krxxx7xx.msg", "krxxxvld.msg", "krxxxvdd.msg", "krxxxrmd.msg"}))
      return false;
    const bool up = LibraryUp() && DiskUp();
    // The fixture's trace capture formats every line, also those of classes not enabled; a
    // service runs without one.
    PrvSetTraceSink(nullptr, nullptr);
    return up;
  }

  void Down() {
    for (_tagDCSDEV** device : {&vdd_, &rmd_}) {
      if (*device == nullptr) continue;
      if ((*device)->streamMode != DCS_STREAM_NONE) {
        Use(*device);
        SUP_IGNORE_STATUS(Close());
      }
      SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(device));
    }
    Use(file_);
    if (disk_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(disk_));
    if (loader_ != 0) {
      SVC_VARIANT v[1] = {};
      SUP_IGNORE_STATUS(SvcCallDriverByHandle(loader_, DCS_IOCMD_PHY_STOP, v));
      SUP_IGNORE_STATUS(SvcReleaseInstance(loader_));
    }
    if (spare_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(spare_));
    FormatterDown();
    for (DRV_MODULE* m : {PrvVldModule(), PrvVddModule(), PrvRmdModule()}) {
      if (m->descriptor.moduleHandle != 0) SUP_IGNORE_STATUS(SvcDeregisterModule(&m->descriptor));
    }
    TearDown();
  }

  _tagDCSDEV* vdd() const { return vdd_; }
  _tagDCSDEV* rmd() const { return rmd_; }
  SVC_HANDLE drive() const { return drive_; }
  SVC_HANDLE disk() const { return disk_; }
  fs::path LibraryFolder() const { return devices_ / kLibrary; }
  fs::path Volume() const { return volume_; }

  // A device command of one argument word to an instance, as the device class sends it.
  static uint32_t Command(SVC_HANDLE instance, uint32_t code, uint32_t word0 = 0) {
    DCS_IOPB iopb;
    if (DcsClsSetupIopb(&iopb, code) != SVC_OK) return SVC_BAD_ARGUMENT;
    DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, word0);
    return Send(instance, &iopb);
  }

  // One session of records: the stream opened with the formatter as the device controller's
  // open does (the tape-format lock, the stream, the formatter's open), the session begun, the
  // records, its end and the formatter's flush and close, the stream's close.
  bool Session(_tagDCSDEV* device, _tagSYSIO* record, uint64_t records, const char** failed) {
    device->formatter = formatter_;
    if (SvcAllocateResourceLock("Dcs: Ltf Lock", &device->ltfLock) != SVC_OK) {
      *failed = "no tape-format lock";
      return false;
    }
    Use(device);
    if (Open(DCS_STREAM_WRITE) != SVC_OK) {
      ReleaseLtfLock(device);
      *failed = "open failed";
      return false;
    }
    uint32_t result = 0;
    bool ok = DcsClsLtfOpen(device, DCS_OPEN_OVERWRITE, &result) == SVC_OK;
    *failed = "formatter open failed";
    if (ok) {
      ok = DcsClsLtfBeginSession(device, 1700000000) == SVC_OK;
      *failed = "session begin failed";
    }
    for (uint64_t n = 0; ok && n < records; ++n) {
      ok = DcsClsLtfWrite(device, record) == SVC_OK;
      if (!ok) *failed = "record write failed";
    }
    if (ok) {
      ok = DcsClsLtfEndSession(device) == SVC_OK && DcsClsLtfFlush(device) == SVC_OK;
      if (!ok) *failed = "session end failed";
    }
    const uint32_t closed = DcsClsLtfClose(device, DCS_OPEN_OVERWRITE);
    const uint32_t streamClosed = Close();
    ReleaseLtfLock(device);
    if (ok && (closed != SVC_OK || streamClosed != SVC_OK)) {
      *failed = "close failed";
      ok = false;
    }
    return ok;
  }

 private:
  static uint32_t Send(SVC_HANDLE instance, DCS_IOPB* iopb) {
    SVC_VARIANT v[1] = {};
    v[0].type = SVC_VT_POINTER;
    v[0].value.pointer = iopb;
    return SvcCallDriverByHandle(instance, DcsIopbCode(iopb), v);
  }

  static void ReleaseLtfLock(_tagDCSDEV* device) {
    SUP_IGNORE_STATUS(SvcReleaseResourceLock(device->ltfLock));
    device->ltfLock = 0;
    device->formatter = 0;
  }

  void Use(_tagDCSDEV* device) { device_ = device; }

  bool LibraryUp() {
    devices_ = fs::path(g_folder) / "vdev";
    fs::create_directories(devices_);
    devices_ = fs::canonical(devices_);
    if (SvcSetPathMap(PATH_MAP_VIRTUAL_DEVICES, devices_.c_str()) != SVC_OK) return false;
    for (DRV_MODULE* m : {PrvVldModule(), PrvVddModule()}) {
      if (memdrive::RegisterInProcess(&m->descriptor) != SVC_OK) return false;
    }
    // An instance never started keeps the drive module of this process registered while the
    // loader releases and makes its drives.
    if (SvcAllocateInstance(0, INSTANCE_ANY, "vdd", "spare", &spare_) != SVC_OK) return false;
    SVC_HANDLE profile = 0;
    if (SvcOpenSystemProfile(&profile) != SVC_OK) return false;
    const uint32_t started =
        SvcAllocateAndStartInstance(profile, dcs_, DCS_CLASS_VIR_LOADER, "vld", kLibrary, &loader_);
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
    if (started != SVC_OK ||
        SvcFindInstanceEx(kLibraryDrive, "vdd", nullptr, nullptr, nullptr, INSTANCE_ANY,
                          INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, &drive_) != SVC_OK) {
      return false;
    }
    DCS_IOPB move;
    if (DcsClsSetupIopb(&move, VLD_IOCMD_MOVE_MEDIA) != SVC_OK) return false;
    DcsIopbPut32(&move, DCS_IOPB_PARAMETERS + 8, kFirstSlot);
    DcsIopbPut32(&move, DCS_IOPB_PARAMETERS + 12, kDriveElement);
    return Send(loader_, &move) == SVC_OK && Command(drive_, DCS_IOCMD_PHY_READY) == SVC_OK &&
           Rel_DcsClsGetDEV(drive_, &vdd_) == SVC_OK;
  }

  bool DiskUp() {
    volume_ = fs::path(g_folder) / "volume";
    fs::create_directories(volume_);
    SVC_HANDLE profile = 0;
    if (SvcOpenSystemProfile(&profile) != SVC_OK) return false;
    const uint32_t put = SvcPutProfileString(profile, kDisk, "volumePath", volume_.c_str());
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
    return put == SVC_OK && memdrive::RegisterInProcess(&PrvRmdModule()->descriptor) == SVC_OK &&
           SvcAllocateInstance(dcs_, INSTANCE_ANY, "rmd", kDisk, &disk_) == SVC_OK &&
           SvcStartInstance(disk_, 0) == SVC_OK && Rel_DcsClsGetDEV(disk_, &rmd_) == SVC_OK;
  }

  _tagDCSDEV* vdd_ = nullptr;
  _tagDCSDEV* rmd_ = nullptr;
  fs::path devices_;
  fs::path volume_;
  SVC_HANDLE loader_ = 0;
  SVC_HANDLE spare_ = 0;
  SVC_HANDLE drive_ = 0;
  SVC_HANDLE disk_ = 0;
};

Rig* g_rig = nullptr;

// A DATU record of 1 MiB as LTF_WRITE hands it to the formatter, in a buffer of the program's.
class Record1MiB {
 public:
  explicit Record1MiB(SVC_HANDLE instance) {
    const uint32_t size = DCS_LTF_DATA_AT + kRecordBytes;
    if (SvcAllocateIOBuffer(size, &record_) != SVC_OK) return;
    auto* packet = reinterpret_cast<uint8_t*>(record_ + 1);
    std::memset(packet, 0, DCS_LTF_DATA_AT);
    bytes::PutU64(packet + kAtDevice, instance);
    bytes::PutU32(packet + kAtTag, LtfTag("DATU"));
    bytes::PutU32(packet + kAtCmpSize, kRecordBytes);
    bytes::PutU32(packet + kAtUncSize, kRecordBytes);
    const std::vector<uint8_t> data = Record();
    std::memcpy(packet + DCS_LTF_DATA_AT, data.data(), data.size());
  }
  ~Record1MiB() {
    if (record_ != nullptr) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(record_));
  }
  Record1MiB(const Record1MiB&) = delete;
  Record1MiB& operator=(const Record1MiB&) = delete;
  _tagSYSIO* get() const { return record_; }

 private:
  _tagSYSIO* record_ = nullptr;
};

// The timed passes of a session: `clear` empties the medium before each, `synced` is the folder
// its files are in and `holdsData` tells the files that hold its data.
void Transfer(benchmark::State& state, _tagDCSDEV* device, _tagSYSIO* record,
              const std::function<bool()>& clear, const fs::path& synced, NameTest holdsData) {
  cpu_meter::CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    const bool cleared = clear();
    state.ResumeTiming();
    if (!cleared) {
      state.SkipWithError("medium not emptied");
      return;
    }
    cpu.Begin();
    const char* failed = nullptr;
    const bool ok = g_rig->Session(device, record, kSessionBytes / kRecordBytes, &failed);
    if (ok) SyncFolder(synced);
    cpu.End();
    if (!ok) {
      state.SkipWithError(failed);
      return;
    }
    state.PauseTiming();
    const uint64_t held = FileBytesBelow(synced, holdsData);
    state.ResumeTiming();
    if (held < kSessionBytes) {
      state.SkipWithError("the medium holds less than the session");
      return;
    }
  }
  const uint64_t bytes = state.iterations() * kSessionBytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  cpu.Report(state, bytes);
}

// The session's 2 GiB as 1 MiB records through the formatter and the stream to a device of the
// rig.
void FormatterSession(benchmark::State& state, _tagDCSDEV* device, SVC_HANDLE instance,
                      const std::function<bool()>& clear, const fs::path& synced,
                      NameTest holdsData) {
  Record1MiB record(instance);
  if (record.get() == nullptr) {
    state.SkipWithError("no record buffer");
    return;
  }
  // The argument, when not 0, is the largest transfer in KiB for the row, set as the drive's
  // "maximumTransferSize" sets it; the drive's own is put back afterwards.
  const uint32_t own = device->maximumTransferSize;
  const auto kib = static_cast<uint32_t>(state.range(0));
  if (kib != 0 && Rig::Command(instance, DCS_IOCMD_MAXIMUM_TRANSFER, kib * 1024) != SVC_OK) {
    state.SkipWithError("transfer size not set");
    return;
  }
  Transfer(state, device, record.get(), clear, synced, holdsData);
  state.counters["transfer_KiB"] = device->maximumTransferSize / 1024.0;
  SUP_IGNORE_STATUS(Rig::Command(instance, DCS_IOCMD_MAXIMUM_TRANSFER, own));
}

// Into the cartridge's extents: the cartridge erased before each pass, so that each pass takes
// its clusters and makes its extent files as the first session on a fresh cartridge does.
void BM_FormatterVirtualDrive(benchmark::State& state) {
  Rig& rig = *g_rig;
  FormatterSession(
      state, rig.vdd(), rig.drive(),
      [&rig] { return Rig::Command(rig.drive(), DCS_IOCMD_ERASE, 0) == SVC_OK; },
      rig.LibraryFolder(), IsExtent);
}
// Its own largest transfer (1 MiB), and 128 KiB.
BENCHMARK(BM_FormatterVirtualDrive)
    ->Arg(0)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// To the removable disk's folder: its media folder removed before each pass, as on a fresh
// volume.
void BM_FormatterRemovableDisk(benchmark::State& state) {
  Rig& rig = *g_rig;
  FormatterSession(
      state, rig.rmd(), rig.disk(),
      [&rig] {
        std::error_code error;
        fs::remove_all(rig.Volume() / RMD_FOLDER_NAME, error);
        return !error;
      },
      rig.Volume(), IsRmdData);
}
// Its own largest transfer (1 MiB), and 128 KiB.
BENCHMARK(BM_FormatterRemovableDisk)
    ->Arg(0)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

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
    // What making the pool wrote goes to the disk now, not in the rounds' time.
    ::sync();
    if (made->library && made->library->ReadMedia(100, &made->media) == SVC_OK &&
        made->library->OpenObject(made, VLD_NO_CLUSTER, &made->media, &made->object) == SVC_OK) {
      return made;
    }
    made->library.reset();
    return made;
  }();
  return pool;
}

// A take-link-release round of the library: two clusters taken (the second linked behind the
// first, each write at an extent's first byte making its file) and both released again.
bool LibraryRound(FullPool* pool) {
  const uint8_t byte = 1;
  for (const uint64_t at : {uint64_t{0}, VLD_EXTENT_DATA_BYTES}) {
    uint64_t position = at;
    uint32_t count = 1;
    uint32_t extent = 0;
    if (pool->library->WriteObject(&pool->media, &pool->object, &position, &count, &byte,
                                   &extent) != SVC_OK) {
      return false;
    }
  }
  return pool->library->TruncateObject(&pool->media, &pool->object, false) == SVC_OK;
}

// The yardstick of a take-link-release round: per cluster taken its entry's sector, the
// previous cluster's sector for the link, the control record and its own extent file made with
// its header and the data byte whose write took the cluster; per cluster released its sector,
// the control record and its file removed. Each cluster has a file of its own, as in the
// library: one name made twice would truncate a file holding unwritten data, which the file
// system writes back at its close.
class RawRound {
 public:
  explicit RawRound(const FullPool& pool)
      : folder_(pool.root / "store0"),
        inventory_(pool.root / "lib" / "raw-inventory"),
        fd_(::open(inventory_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)) {}
  ~RawRound() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    fs::remove(inventory_, ignored);
  }
  RawRound(const RawRound&) = delete;
  RawRound& operator=(const RawRound&) = delete;

  bool Run() {
    bool ok = fd_ >= 0;
    for (uint32_t cluster : {kFullPoolInUse, kFullPoolInUse + 1}) {
      ok &= ::pwrite(fd_, sector_.data(), sector_.size(), SectorAt(cluster)) > 0;
      if (cluster != kFullPoolInUse)
        ok &= ::pwrite(fd_, sector_.data(), sector_.size(), SectorAt(cluster - 1)) > 0;
      ok &= ::pwrite(fd_, control_.data(), control_.size(), 0) > 0;
      const int extent = ::open(ExtentOf(cluster).c_str(), O_RDWR | O_CREAT, 0600);
      ok &= extent >= 0 && ::pwrite(extent, header_.data(), header_.size(), 0) > 0;
      ok &= extent >= 0 && ::pwrite(extent, &kByte, 1, static_cast<off_t>(header_.size())) > 0;
      if (extent >= 0) ::close(extent);
    }
    for (uint32_t cluster : {kFullPoolInUse, kFullPoolInUse + 1}) {
      ok &= ::pwrite(fd_, sector_.data(), sector_.size(), SectorAt(cluster)) > 0;
      ok &= ::pwrite(fd_, control_.data(), control_.size(), 0) > 0;
      ok &= ::unlink(ExtentOf(cluster).c_str()) == 0;
    }
    return ok;
  }

 private:
  static constexpr uint8_t kByte = 1;
  static off_t SectorAt(uint32_t cluster) {
    return static_cast<off_t>(VldSectorOffset(cluster / VLD_FAT_ENTRIES_PER_SECTOR));
  }
  fs::path ExtentOf(uint32_t cluster) const {
    return folder_ / ("raw-extent" + std::to_string(cluster - kFullPoolInUse));
  }
  const fs::path folder_;
  const fs::path inventory_;
  const int fd_;
  const std::vector<uint8_t> sector_ = std::vector<uint8_t>(VLD_FAT_SECTOR_BYTES, 0x5A);
  const std::vector<uint8_t> control_ = std::vector<uint8_t>(VLD_CONTROL_BYTES, 0x5A);
  const std::vector<uint8_t> header_ = std::vector<uint8_t>(VLD_EXTENT_HEADER_BYTES, 0x5A);
};

// A pair (bench/paired.h) of a library round and a raw round, in the same folders: what making
// and removing a file costs depends on the state of its folder's part of the file system (ext4
// passes over the inodes of files removed lately, and writes back what was written before),
// which rounds run apart, in two folders or one after the other, see differently by up to
// twice in either direction. The row's time is the library's round; its counters give both
// rounds and the raw round's time as a share of the library's.
void BM_ClusterTakeLinkRelease(benchmark::State& state) {
  FullPool* pool = Pool();
  if (!pool->library) {
    state.SkipWithError("pool not made");
    return;
  }
  RawRound raw(*pool);
  const paired::Pass library = [pool](paired::Stopwatch&) -> std::string {
    return LibraryRound(pool) ? "" : "a library round failed";
  };
  const paired::Pass rawRound = [&raw](paired::Stopwatch&) -> std::string {
    return raw.Run() ? "" : "a raw round failed";
  };
  paired::Seconds seconds;
  if (!paired::Run(state, library, rawRound, &seconds)) return;
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["library_round_us"] = seconds.product / rounds * 1e6;
  state.counters["raw_round_us"] = seconds.yardstick / rounds * 1e6;
  state.counters["raw_share"] = seconds.Share();
  state.counters["clusters/s"] = paired::Rate(state, 2, seconds.product, 1);
}
BENCHMARK(BM_ClusterTakeLinkRelease)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseManualTime();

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
  return bench_stage::RunOnRig(argc, argv, "krvldbench", &g_folder, &g_rig);
}
