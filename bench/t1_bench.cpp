// The catalog task runner's device preparation, media change and library scan on one node,
// each against the same device controller calls made directly in the same run: krlinsdr runs
// from a tree that scripts/lay-tree lays out, whose catalog module is a bench-only copy with the
// benchmark's backup runner in the backup runner's place (t1_runner.cpp); the runner times its
// own steps inside the node and hands the figures back in a file.
// - BM_Preparation: a drive of "lib1" prepared through the mount code (connect, mount of the
//   first medium the scan finds, stream buffer, open, tape-format session), against allocate,
//   cleaning check, move in, lock, mount, media parameters, stream buffer, open and begin
//   session called from this process;
// - BM_MediaChange: the end of the medium (signal 49, repeated at once whenever the device's bits
//   move) until the runner answers 1056, against the physical close, dismount, unlock, move
//   back, move of the next cartridge, lock, mount, physical open and continuation header;
// - BM_Scan: "lib2", every cartridge blank but the last, prepared through the mount code: elements
//   per second, and the catalog requests per element that the node's session trace shows it
//   received; against the direct calls to the medium found.
// The media are formatted before, so that neither side formats. Each row reports the runner's
// and the direct milliseconds (means and medians), their ratios and the goal (1.1 x direct +
// 5 ms, on the means). The runner's device controller calls are the node's in-process ones; the
// direct calls go over loopback. The scan's library has 60 slots unless KR_T1_BENCH_FULL=1
// (1,200). KR_BIN_DIR names the build's program directory; KR_T1_BENCH_TRACE adds trace classes
// to the node's (its figures then include the tracing); KR_T1_BENCH_KEEP=1 keeps the node's tree
// and log.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dcs/device.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/view.h"
#include "dtb/walk.h"
#include "laid_tree.h"
#include "loopback.h"
#include "service_tree.h"
#include "sup/bytes.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kViewType = 7;
constexpr int kStartBoundMs = 120000;
constexpr auto kRegistrationBound = std::chrono::seconds(120);
constexpr auto kSetUpStep = std::chrono::milliseconds(50);  // set-up only
constexpr auto kEndStep = std::chrono::milliseconds(2);     // a job's end, outside the figures
constexpr auto kJobBound = std::chrono::seconds(600);
constexpr uint32_t kFirstSlot = 100;
constexpr uint32_t kDriveElement = 0;
constexpr uint32_t kSlots1 = 4;
constexpr uint32_t kScanSlots = 60;
constexpr uint32_t kScanSlotsFull = 1200;
constexpr uint32_t kVirtualTape = 0x261;
constexpr uint32_t kDefaultFormat = 255;
constexpr uint32_t kFormatFlag = 0x2;
constexpr uint32_t kMediaFolder = 0xFFFF0006;
constexpr uint32_t kHomeFolder = 0xFFFF0001;
constexpr uint32_t kUserFolder = 0x301;
constexpr uint32_t kBackupJob = 0x340;
constexpr uint32_t kBackupOptions = 0x10208;
constexpr uint32_t kBackupOptionsBytes = 31;
constexpr uint32_t kBackupSpan = 0x10000;
constexpr uint32_t kLoaderInitialize = 0x70002;
constexpr uint32_t kControlVariants = 20;
constexpr uint32_t kInfoState = 0;
constexpr uint32_t kTaskEnded = 4;
// Overwrite without the open flag: the mode the runner computes for these media.
constexpr uint32_t kOpenMode = 0x80002;
constexpr uint32_t kContinuationSequence = 1;
constexpr uint32_t kChanged = 1056;
constexpr char kMediaName[] = "Bench";
constexpr double kGoalFactor = 1.1;
constexpr double kGoalMs = 5.0;

bool Set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Trace classes of the node beside the session's and the registrar's: KR_T1_BENCH_TRACE.
std::string ExtraTrace() {
  const char* classes = std::getenv("KR_T1_BENCH_TRACE");
  return classes != nullptr && *classes != '\0' ? std::string(",") + classes : "";
}

uint32_t ScanSlots() {
  return Set("KR_T1_BENCH_FULL") ? kScanSlotsFull : kScanSlots;
}

struct Library {
  SVC_GUID loader{};
  SVC_GUID drive{};
  std::vector<SVC_GUID> media;  // formatted before the runs
};

struct Rig {
  std::string failure;
  fs::path base;
  fs::path tree;
  fs::path plan;
  fs::path out;
  loopback::Child service;
  service_tree::Client client;
  Library lib1;
  Library lib2;
  SVC_GUID job{};
};

Rig* g_rig = nullptr;

// The requests of the catalog service that the node's session trace shows it received.
uint64_t CatalogRequests(const fs::path& logs) {
  uint64_t count = 0;
  for (const auto& [kind, seen] : laid_tree::ReceivedRequests(logs)) {
    if (kind.rfind("dtb_", 0) == 0) count += seen;
  }
  return count;
}

// The tree with two libraries (lib1: one drive, a few slots; lib2: one drive, the scan's slots),
// the session trace on and the bench's catalog module in place of the product's.
std::string LayTree(Rig* rig, const fs::path& built, const fs::path& self, uint32_t port) {
  fs::create_directories(rig->tree / "config");
  fs::create_directories(rig->tree / "d2d");
  {
    std::ofstream profile(rig->tree / "config" / "krconfig.ini");
    profile << "[debug]\ndebugOutput=SESSION,REGISTRAR" << ExtraTrace() << "\n"
            << "[lib1]\nminVLDFreeSpace=64\nvirtualTapeDrives=1\nvirtualStorageSlots=" << kSlots1
            << "\n[lib2]\nminVLDFreeSpace=64\nvirtualTapeDrives=1\nvirtualStorageSlots="
            << ScanSlots() << "\n";
  }
  std::ofstream(rig->tree / "d2d" / "krmodules.ini") << "[virtualLoaders]\nlib1=\nlib2=\n";
  if (!laid_tree::RunTool({KR_LAY_TREE, built.string(), rig->tree.string(), std::to_string(port)}))
    return "scripts/lay-tree failed";
  std::error_code error;
  fs::copy_file(self / "libkrlindtb.so", rig->tree / "lin" / "x86_64" / "libkrlindtb.so",
                fs::copy_options::overwrite_existing, error);
  if (error) return "the bench's catalog module could not be copied: " + error.message();
  service_tree::MakeRoot(rig->tree / "root", rig->base);
  return "";
}

// Both loaders and their drives once registered, with their last slots' objects.
std::string FindLibraries(Rig* rig) {
  const auto deadline = Clock::now() + kRegistrationBound;
  const SVC_HANDLE view = rig->client.view;
  while (Clock::now() < deadline) {
    _tagDTBDEVICEANCESTRY state{};
    _tagDTBDEVICE device{};
    bool found[4] = {};
    for (uint32_t status = EntGetFirstDtbDevice(view, &state, &device); status == SVC_OK;
         status = EntGetNextDtbDevice(view, &state, &device)) {
      const std::string name = device.name;
      if (device.classId == CNT_VIR_LOADER && name == "lib1") {
        rig->lib1.loader = device.objectId;
        found[0] = true;
      } else if (device.classId == CNT_VIR_LOADER && name == "lib2") {
        rig->lib2.loader = device.objectId;
        found[1] = true;
      } else if (device.classId == kVirtualTape && name == "lib1 - Device 1") {
        rig->lib1.drive = device.objectId;
        found[2] = true;
      } else if (device.classId == kVirtualTape && name == "lib2 - Device 1") {
        rig->lib2.drive = device.objectId;
        found[3] = true;
      }
    }
    SVC_GUID last{};
    if (found[0] && found[1] && found[2] && found[3] &&
        EntGetElementObjectId(view, &rig->lib1.loader, kFirstSlot + kSlots1 - 1, &last) == SVC_OK &&
        EntGetElementObjectId(view, &rig->lib2.loader, kFirstSlot + ScanSlots() - 1, &last) ==
            SVC_OK)
      return "";
    std::this_thread::sleep_for(kSetUpStep);
  }
  return "the libraries did not register";
}

std::string InitializeLoaders(Rig* rig) {
  for (const SVC_GUID& loader : {rig->lib1.loader, rig->lib2.loader}) {
    SVC_VARIANT variants[kControlVariants] = {};
    const uint32_t status =
        EntControlObject(rig->client.view, &loader, kLoaderInitialize, variants);
    if (status != SVC_OK) return "a loader's initialisation gave " + std::to_string(status);
  }
  return "";
}

// A failed step's name and status, or empty; the first failure is kept.
struct Steps {
  std::string failure;
  bool operator()(const char* name, uint32_t status) {
    if (status != SVC_OK && failure.empty())
      failure = std::string(name) + " gave " + std::to_string(status);
    return status == SVC_OK;
  }
};

// The cartridges of the slots formatted; the others stay blank, which a job without auto-format
// passes over. The allocation retries while the library is still being initialised.
std::string FormatSlots(Rig* rig, Library* library, const std::vector<uint32_t>& slots) {
  const SVC_GUID& drive = library->drive;
  const SVC_GUID folder{{0x1002, 0, 0, kMediaFolder}};
  const SVC_GUID noSet{};
  SVC_HANDLE device = 0;
  const auto deadline = Clock::now() + kRegistrationBound;
  uint32_t status = SVC_NOT_READY;
  while ((status = EntDcsAllocateDevice(rig->client.view, &drive, 0, 0, &device)) != SVC_OK) {
    if (Clock::now() > deadline) return "the drive's allocation gave " + std::to_string(status);
    std::this_thread::sleep_for(kSetUpStep);
  }
  Steps step;
  for (uint32_t slot : slots) {
    if (!step("the move in", EntDcsMoveMedia(device, slot, kDriveElement))) break;
    SVC_GUID media{};
    if (step("the lock", EntDcsLockMedia(device))) {
      step("the format",
           EntDcsFormatMedia(device, kFormatFlag, kDefaultFormat, kDefaultFormat, 0, 0, "", "",
                             &folder, kMediaName, nullptr, &noSet, &media));
    }
    library->media.push_back(media);
    step("the unlock", EntDcsUnlockMedia(device));
    step("the move back", EntDcsMoveMedia(device, kDriveElement, slot));
    if (!step.failure.empty()) break;
  }
  SUP_IGNORE_STATUS(EntDcsReleaseDevice(device));
  return step.failure.empty() ? "" : "formatting: " + step.failure;
}

std::string AddJob(Rig* rig) {
  const SVC_HANDLE view = rig->client.view;
  const SVC_GUID home{{0x1002, 0, 0, kHomeFolder}};
  _tagDTBOBJECT folder{};
  folder.classId = kUserFolder;
  std::snprintf(folder.name, sizeof folder.name, "Bench");
  SVC_GUID folderId{};
  uint32_t status = EntAddObject(view, &home, 0, &folder, &folderId);
  _tagDTBOBJECT record{};
  record.classId = kBackupJob;
  std::snprintf(record.name, sizeof record.name, "Runner");
  if (status == SVC_OK) status = EntAddObject(view, &folderId, 0, &record, &rig->job);
  std::vector<uint8_t> options(kBackupOptionsBytes);
  if (status == SVC_OK)
    status =
        EntGetProperty(view, &rig->job, kBackupOptions, kBackupOptionsBytes, 0, options.data());
  bytes::PutU32(options.data(), bytes::GetU32(options.data()) | kBackupSpan);
  if (status == SVC_OK)
    status =
        EntPutProperty(view, &rig->job, kBackupOptions, kBackupOptionsBytes, 0, options.data());
  return status == SVC_OK ? "" : "the job gave " + std::to_string(status);
}

std::string StartRig(Rig* rig) {
  const char* bin = std::getenv("KR_BIN_DIR");
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  const fs::path built = bin != nullptr ? fs::path(bin) : self.parent_path() / "bin";
  std::string pattern = (fs::temp_directory_path() / "kr-t1-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return "no bench folder";
  rig->base = fs::canonical(pattern);
  rig->tree = rig->base / "tree";
  rig->plan = rig->base / "plan.txt";
  rig->out = rig->base / "figures.txt";
  const uint32_t port = loopback::FreePort();
  std::string failure = LayTree(rig, built, self, port);
  if (!failure.empty()) return failure;
  const fs::path program = rig->tree / "lin" / "x86_64" / "krlinsdr";
  if (!rig->service.Start(
          {program.string()},
          {"KR_SERVICE_ROOT=" + (rig->tree / "root").string(),
           "KR_T1_BENCH_PLAN=" + rig->plan.string(), "KR_T1_BENCH_OUT=" + rig->out.string()},
          "krlinsdr: running", kStartBoundMs)) {
    return "krlinsdr did not start: " + rig->service.Seen();
  }
  const auto deadline = Clock::now() + kRegistrationBound;
  for (const char* drive : {"lib1 - Device 1", "lib2 - Device 1"}) {
    while (!laid_tree::LogHas(rig->tree / "log",
                              std::string("Reg: Successfully registered object ") + drive)) {
      if (Clock::now() > deadline) return std::string("the node did not register ") + drive;
      std::this_thread::sleep_for(kSetUpStep);
    }
  }
  failure = laid_tree::StartClient(rig->base, built, rig->tree, port, "t1_bench", kViewType,
                                   &rig->client);
  if (failure.empty()) failure = FindLibraries(rig);
  if (failure.empty()) failure = InitializeLoaders(rig);
  std::vector<uint32_t> slots;
  for (uint32_t s = 0; s < kSlots1; ++s) slots.push_back(kFirstSlot + s);
  if (failure.empty()) failure = FormatSlots(rig, &rig->lib1, slots);
  if (failure.empty()) failure = FormatSlots(rig, &rig->lib2, {kFirstSlot + ScanSlots() - 1});
  if (failure.empty()) failure = AddJob(rig);
  return failure;
}

void StopRig(Rig* rig) {
  laid_tree::Stop(&rig->client, &rig->service, rig->base, Set("KR_T1_BENCH_KEEP"));
}

// ---- The runner's side ----

struct RunnerFigures {
  std::string failure;
  uint32_t listStatus = 0;
  uint32_t prepared = 0;
  double prepareMs = 0;
  uint32_t changeAnswer = 0;
  double changeMs = 0;
  uint32_t signals = 0;
  uint32_t released = 0;
  uint32_t otherMedium = 0;
  uint64_t requests = 0;  // the catalog's over the network during the run, the run's own aside
};

// Runs the job on the plan and reads its figures once its task has ended.
RunnerFigures RunJob(Rig* rig, const char* kind, const Library& library) {
  RunnerFigures f;
  {
    std::ofstream plan(rig->plan);
    plan << kind;
    for (uint32_t word : library.drive.data) plan << ' ' << word;
    plan << " 0 " << kMediaName << ' ' << library.media.size();
    for (const SVC_GUID& medium : library.media) {
      for (uint32_t word : medium.data) plan << ' ' << word;
    }
    plan << '\n';
  }
  std::error_code ignored;
  fs::remove(rig->out, ignored);
  const uint64_t before = CatalogRequests(rig->tree / "log");
  uint32_t status = EntRunObject(rig->client.view, &rig->job);
  // Until the runner's figures are there, this process asks the catalog nothing more.
  const auto deadline = Clock::now() + kJobBound;
  while (status == SVC_OK && !fs::exists(rig->out)) {
    if (Clock::now() > deadline) status = SVC_TIMEOUT;
    std::this_thread::sleep_for(kEndStep);
  }
  const uint64_t after = CatalogRequests(rig->tree / "log");
  f.requests = after > before + 1 ? after - before - 1 : 0;
  while (status == SVC_OK) {
    _tagDTBOBJECT object{};
    status = EntGetObject(rig->client.view, &rig->job, 0, &object);
    if (status == SVC_OK && object.otherInfo[kInfoState] == kTaskEnded && fs::exists(rig->out))
      break;
    if (Clock::now() > deadline) status = SVC_TIMEOUT;
    std::this_thread::sleep_for(kEndStep);
  }
  if (status != SVC_OK) {
    f.failure = "the job's run gave " + std::to_string(status);
    return f;
  }
  std::ifstream in(rig->out);
  in >> f.listStatus >> f.prepared >> f.prepareMs >> f.changeAnswer >> f.changeMs >> f.signals >>
      f.released >> f.otherMedium;
  if (!in) f.failure = "the runner's figures could not be read";
  return f;
}

// ---- The direct side ----

struct Direct {
  SVC_HANDLE device = 0;
  Steps step;
};

// Connect to begin session, as the mount code does for a library drive.
void DirectPrepare(Rig* rig, const SVC_GUID& drive, uint32_t slot, Direct* d) {
  Steps& step = d->step;
  if (!step("the allocation", EntDcsAllocateDevice(rig->client.view, &drive, 0, 0, &d->device)))
    return;
  uint32_t needed = 0;
  SVC_GUID media{};
  DCSMED parameters{};
  SVC_GUID expected{};
  uint32_t opened = 0;
  step("the cleaning check", EntDcsDoesDeviceNeedCleaning(d->device, &needed)) &&
      step("the move in", EntDcsMoveMedia(d->device, slot, kDriveElement)) &&
      step("the lock", EntDcsLockMedia(d->device)) &&
      step("the mount", EntDcsMountMedia(d->device, &media)) &&
      step("the parameters", EntDcsGetMediaParameters(d->device, &parameters)) &&
      step("the stream buffer", EntDcsAllocateStreamBuffer(d->device)) &&
      step("the open", EntDcsOpenDeviceEx(d->device, kOpenMode, &expected, &opened)) &&
      step("the session", EntDcsLtfBeginSession(d->device, kBackupSpan));
}

// The release in mode 15, outside the figures.
void DirectRelease(Direct* d, uint32_t slot) {
  if (d->device == 0) return;
  SUP_IGNORE_STATUS(EntDcsLtfEndSession(d->device));
  SUP_IGNORE_STATUS(EntDcsCloseDevice(d->device));
  SUP_IGNORE_STATUS(EntDcsReleaseStreamBuffer(d->device));
  SUP_IGNORE_STATUS(EntDcsDismountMedia(d->device));
  SUP_IGNORE_STATUS(EntDcsUnlockMedia(d->device));
  SUP_IGNORE_STATUS(EntDcsMoveMedia(d->device, kDriveElement, slot));
  SUP_IGNORE_STATUS(EntDcsReleaseDevice(d->device));
  d->device = 0;
}

// The change's device controller steps: the old cartridge out, the next in and opened, the
// continuation header written.
void DirectChange(Direct* d, uint32_t from, uint32_t to) {
  Steps& step = d->step;
  SVC_GUID media{};
  SVC_GUID expected{};
  DCSMED parameters{};
  DCS_POSITION at{};
  step("the physical close", EntDcsPhyCloseDevice(d->device)) &&
      step("the dismount", EntDcsDismountMedia(d->device)) &&
      step("the unlock", EntDcsUnlockMedia(d->device)) &&
      step("the move back", EntDcsMoveMedia(d->device, kDriveElement, from)) &&
      step("the move in", EntDcsMoveMedia(d->device, to, kDriveElement)) &&
      step("the lock", EntDcsLockMedia(d->device)) &&
      step("the mount", EntDcsMountMedia(d->device, &media)) &&
      step("the parameters", EntDcsGetMediaParameters(d->device, &parameters)) &&
      step("the physical open", EntDcsPhyOpenDevice(d->device, kOpenMode, &expected)) &&
      step("the continuation",
           EntDcsLtfWriteContinuationHeader(d->device, kContinuationSequence, &at));
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool Ready(benchmark::State& state) {
  if (g_rig != nullptr && g_rig->failure.empty()) return true;
  state.SkipWithError(("no node: " + (g_rig != nullptr ? g_rig->failure : "")).c_str());
  return false;
}

// The runner's and the direct milliseconds of each iteration.
struct Samples {
  std::vector<double> runner;
  std::vector<double> direct;

  void Add(double runnerMs, double directMs) {
    runner.push_back(runnerMs);
    direct.push_back(directMs);
  }
  static double Mean(const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) sum += value;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
  }
  static double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 != 0 ? values[half] : (values[half - 1] + values[half]) / 2;
  }
};

// Means, medians (a shared disk's stalls fall on single iterations), the ratio and the goal.
void Report(benchmark::State& state, const Samples& samples) {
  const double runner = Samples::Mean(samples.runner);
  const double direct = Samples::Mean(samples.direct);
  const double runnerMedian = Samples::Median(samples.runner);
  const double directMedian = Samples::Median(samples.direct);
  state.counters["runner_ms"] = runner;
  state.counters["direct_ms"] = direct;
  state.counters["runner_median_ms"] = runnerMedian;
  state.counters["direct_median_ms"] = directMedian;
  state.counters["ratio"] = direct > 0 ? runner / direct : 0;
  state.counters["median_ratio"] = directMedian > 0 ? runnerMedian / directMedian : 0;
  state.counters["goal_ms"] = kGoalFactor * direct + kGoalMs;
  state.counters["within_goal"] = runner <= kGoalFactor * direct + kGoalMs ? 1 : 0;
}

bool RunnerFailed(benchmark::State& state, const RunnerFigures& f) {
  std::string failure = f.failure;
  if (failure.empty() && (f.listStatus != SVC_OK || f.prepared != SVC_OK))
    failure = "the runner's lists gave " + std::to_string(f.listStatus) + ", its preparation " +
              std::to_string(f.prepared);
  if (failure.empty() && f.released != SVC_OK)
    failure = "the runner's release gave " + std::to_string(f.released);
  if (failure.empty()) return false;
  state.SkipWithError(failure.c_str());
  return true;
}

bool DirectFailed(benchmark::State& state, const Direct& d) {
  if (d.step.failure.empty()) return false;
  state.SkipWithError(("the direct calls: " + d.step.failure).c_str());
  return true;
}

void BM_Preparation(benchmark::State& state) {
  if (!Ready(state)) return;
  Rig* rig = g_rig;
  Samples samples;
  for (auto _ : state) {
    const RunnerFigures f = RunJob(rig, "prepare", rig->lib1);
    if (RunnerFailed(state, f)) return;
    Direct d;
    const auto start = Clock::now();
    DirectPrepare(rig, rig->lib1.drive, kFirstSlot, &d);
    const double direct = MsSince(start);
    DirectRelease(&d, kFirstSlot);
    if (DirectFailed(state, d)) return;
    state.SetIterationTime(f.prepareMs / 1000.0);
    samples.Add(f.prepareMs, direct);
  }
  Report(state, samples);
}
BENCHMARK(BM_Preparation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_MediaChange(benchmark::State& state) {
  if (!Ready(state)) return;
  Rig* rig = g_rig;
  Samples samples;
  double signals = 0;
  for (auto _ : state) {
    const RunnerFigures f = RunJob(rig, "change", rig->lib1);
    if (RunnerFailed(state, f)) return;
    if (f.changeAnswer != kChanged || f.otherMedium != 1) {
      state.SkipWithError(("the change answered " + std::to_string(f.changeAnswer) +
                           (f.otherMedium != 1 ? " on the medium that ended" : ""))
                              .c_str());
      return;
    }
    Direct d;
    DirectPrepare(rig, rig->lib1.drive, kFirstSlot, &d);
    // Outside the time, as a stream at the end of its medium has written all it could: a
    // physical close leaves queued frames to the next medium mounted (the end of a medium
    // carries its rest over so), where they would land before the continuation header.
    if (d.step.failure.empty()) d.step("the flush", EntDcsFlushWrite(d.device));
    double direct = 0;
    if (d.step.failure.empty()) {
      const auto start = Clock::now();
      DirectChange(&d, kFirstSlot, kFirstSlot + 1);
      direct = MsSince(start);
    }
    DirectRelease(&d, kFirstSlot + 1);
    if (DirectFailed(state, d)) return;
    state.SetIterationTime(f.changeMs / 1000.0);
    samples.Add(f.changeMs, direct);
    signals += f.signals;
  }
  Report(state, samples);
  state.counters["signals_per_change"] = signals / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MediaChange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Scan(benchmark::State& state) {
  if (!Ready(state)) return;
  Rig* rig = g_rig;
  const uint32_t slots = ScanSlots();
  const uint32_t last = kFirstSlot + slots - 1;
  Samples samples;
  uint64_t requests = 0;
  for (auto _ : state) {
    const RunnerFigures f = RunJob(rig, "prepare", rig->lib2);
    requests += f.requests;
    if (RunnerFailed(state, f)) return;
    Direct d;
    const auto start = Clock::now();
    DirectPrepare(rig, rig->lib2.drive, last, &d);
    const double direct = MsSince(start);
    DirectRelease(&d, last);
    if (DirectFailed(state, d)) return;
    state.SetIterationTime(f.prepareMs / 1000.0);
    samples.Add(f.prepareMs, direct);
  }
  Report(state, samples);
  const double n = static_cast<double>(state.iterations());
  state.counters["slots"] = slots;
  const double runner = Samples::Median(samples.runner);
  state.counters["elements_per_s"] = runner > 0 ? slots * 1000.0 / runner : 0;
  state.counters["catalog_requests_per_element"] = static_cast<double>(requests) / (slots * n);
}
BENCHMARK(BM_Scan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Rig rig;
  g_rig = &rig;
  try {
    rig.failure = StartRig(&rig);
  } catch (const fs::filesystem_error& error) {
    rig.failure = std::string("the install tree: ") + error.what();
  }
  if (!rig.failure.empty()) std::fprintf(stderr, "no node: %s\n", rig.failure.c_str());
  benchmark::RunSpecifiedBenchmarks();
  StopRig(&rig);
  g_rig = nullptr;
  benchmark::Shutdown();
  return 0;
}
