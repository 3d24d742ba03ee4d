// Media jobs of the catalog against the same device controller calls made directly, in one
// run: krlinsdr serves the catalog and the device controller from an install tree of the
// program's own, with a virtual library of two drives and 20 slots on a temporary disk folder.
// - a format job of the 20 slots (no drive selected: both drives implied), from its run to its
//   end as the job's object shows it, against two threads that each hold one of the drives
//   (allocated through the loader before the clock starts) and take the slots in turn: move
//   in, lock, format, unlock, move back, as the job does; elements per minute of each.
// The loader is initialised as an operator's control asks, and a first job shows the library
// ready. KR_BIN_DIR names the build's program directory (default: ../bin beside this
// program); KR_BENCH_TRACE the service's trace classes, KR_BENCH_KEEP keeps the trees for a
// look at its log. When the service, the library or a first job fails, the benchmarks it
// bounds are skipped with the reason.
#include <benchmark/benchmark.h>

#include <atomic>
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
#include "dtb/clipboard.h"
#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/status.h"
#include "dtb/view.h"
#include "dtb/walk.h"
#include "loopback.h"
#include "service_tree.h"
#include "sup/bytes.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "vldfiles.h"
#include "vldfmt.h"
#include "vldlib.h"

namespace {

namespace fs = std::filesystem;

constexpr char kLibraryKey[] = "--kr-library=";
constexpr int kStartBoundMs = 60000;
constexpr auto kRegistrationBound = std::chrono::seconds(30);
constexpr auto kRegistrationStep = std::chrono::milliseconds(50);
// The job's object is read this often while it runs: well below a job's length.
constexpr auto kEndPoll = std::chrono::milliseconds(2);
constexpr auto kRetryStep = std::chrono::milliseconds(500);  // set-up only: a library not ready
constexpr auto kJobBound = std::chrono::seconds(600);
constexpr char kLibrary[] = "lib1";
constexpr uint32_t kDrives = 2;
constexpr uint32_t kSlots = 20;
constexpr uint32_t kFirstSlot = 100;
constexpr uint32_t kViewType = 7;  // the enterprise view
constexpr uint32_t kDefaultFormat = 255;
constexpr uint32_t kFormatFlag = 0x2;          // the job's format always sends it
constexpr uint32_t kMediaFolder = 0xFFFF0006;  // the catalog's fixed media folder
constexpr uint32_t kHomeFolder = 0xFFFF0001;
constexpr uint32_t kUserFolder = 0x301;          // jobs stand in a user's folder
constexpr uint32_t kLoaderInitialize = 0x70002;  // control code of an element
constexpr uint32_t kControlVariants = 20;
constexpr uint32_t kFormatJob = 0x350;
constexpr uint32_t kVirtualTape = 0x261;
// The job's format settings and their fields.
constexpr uint32_t kFormatOptions = 0x10212;
constexpr uint32_t kFormatOptionsBytes = 416;
constexpr uint32_t kOptionsLogical = 4;
constexpr uint32_t kOptionsPhysical = 8;
constexpr uint32_t kOptionsFolder = 16;
constexpr uint32_t kOptionsName = 32;
constexpr char kMediaName[] = "Bench";
// The job object's task words.
constexpr uint32_t kInfoState = 0;
constexpr uint32_t kInfoSelected = 4;
constexpr uint32_t kInfoCompleted = 5;
constexpr uint32_t kInfoFailed = 7;
constexpr uint32_t kInfoResult = 13;
constexpr uint32_t kTaskEnded = 4;

struct Rig {
  fs::path self;
  fs::path root;
  loopback::Child service;
  std::string failure;     // why the benchmarks are skipped
  std::string jobFailure;  // why the job's benchmark is skipped
  service_tree::Client client;
  SVC_GUID loader{};
  SVC_GUID drives[kDrives]{};
  uint32_t jobs = 0;
  SVC_GUID jobFolder{};
};

Rig g;

fs::path ProgramDirectory() {
  if (const char* bin = std::getenv("KR_BIN_DIR")) return bin;
  return g.self.parent_path().parent_path() / "bin";
}

bool Fail(const std::string& step, uint32_t status) {
  g.failure = step + " gave " + std::to_string(status);
  return false;
}

// The library's files made before the service starts, so that its loader opens a library of
// the benchmark's geometry rather than the default one: the default configuration's folder,
// reserve and policy words, the drive and slot counts of the benchmark.
bool MakeLibrary(const fs::path& devices) {
  const fs::path folder = devices / kLibrary;
  fs::create_directories(folder);
  VLD_CONFIG config{};
  config.drives = kDrives;
  config.slots = kSlots;
  config.archiveDelay = 15;
  config.flags = 32;
  config.libraryId = VldDefaultLibraryId();
  config.clusters[0] = 100;
  config.minimumFree[0] = 2048;
  config.folders[0] = fs::canonical(folder).string();
  config.defaultMinimumFree = 2048;
  VLD_HOST host;
  host.nextInventoryId = [](uint32_t* id) {
    *id = 1;
    return uint32_t{SVC_OK};
  };
  VldLibrary library(VldNewSystemFiles(), host);
  const uint32_t status = library.Open(fs::canonical(folder).string(), config);
  library.Close();
  if (status != SVC_OK) return Fail("the library's files", status);
  std::ofstream(devices / "krmodules.ini") << "[virtualLoaders]\n" << kLibrary << "=\n";
  return true;
}

// The service's trace classes (its log folder keeps the lines): KR_BENCH_TRACE, none by
// default.
std::string TraceClasses() {
  const char* classes = std::getenv("KR_BENCH_TRACE");
  return classes != nullptr ? classes : "";
}

// The library's files come from a child of this program with a kernel of its own, since the
// client's kernel would serve the node's port before the service does.
bool MakeLibraryInChild(const std::string& loopbackLines) {
  const fs::path maker = g.root / "maker";
  service_tree::MakeTree(maker, ProgramDirectory(), {}, {"krxxxsup.msg", "krxxxerr.msg"},
                         loopbackLines + "\n[debug]\ndebugOutput=\n");
  loopback::Child child;
  const fs::path devices = g.root / "server" / "d2d";
  if (!child.Start({g.self.string(), kLibraryKey + devices.string(), (maker / "config").string()},
                   {}, "ready", kStartBoundMs)) {
    g.failure = "the library's files were not made: " + child.Seen();
    return false;
  }
  if (!child.Stop()) return Fail("the library's maker", SVC_NOT_RUNNING);
  return true;
}

bool StartService() {
  service_tree::Node node;
  node.files = {"krlinsdr",       "libkrlindtb.so", "libkrlindcs.so",
                "libkrlinlf7.so", "libkrlinvld.so", "libkrlinvdd.so"};
  node.catalogs = {"krxxxsup.msg", "krxxxerr.msg", "krxxxdtb.msg", "krxxxdcs.msg",
                   "krxxx7xx.msg", "krxxxvld.msg", "krxxxvdd.msg"};
  node.modules = "sup.catalog=catalog,dtb\nsup.dcs=dcs,dcs\ndcs.1=lf7,lf7\n";
  node.traceClasses = TraceClasses();
  // The service's virtual devices lie below its install folder.
  node.prepare = [] {
    return MakeLibraryInChild("[configuration]\nport=" + std::to_string(loopback::FreePort()) +
                              "\nbindTo=localhost\n")
               ? std::string()
               : g.failure;
  };
  g.failure = service_tree::StartNode(g.root, ProgramDirectory(), node, kStartBoundMs,
                                      "media_bench", kViewType, &g.service, &g.client);
  return g.failure.empty();
}

// The loader and its drives once the device controller registered them and the catalog knows
// the loader's last slot, within the bound.
bool FindLibrary() {
  const auto deadline = std::chrono::steady_clock::now() + kRegistrationBound;
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    _tagDTBDEVICEANCESTRY state{};
    _tagDTBDEVICE device{};
    uint32_t drives = 0;
    bool loader = false;
    seen.clear();
    for (uint32_t status = EntGetFirstDtbDevice(g.client.view, &state, &device); status == SVC_OK;
         status = EntGetNextDtbDevice(g.client.view, &state, &device)) {
      seen += std::string(device.name) + "/" + std::to_string(device.classId) + " ";
      if (device.classId == CNT_VIR_LOADER && std::strcmp(device.name, kLibrary) == 0) {
        g.loader = device.objectId;
        loader = true;
      } else if (device.classId == kVirtualTape && drives < kDrives) {
        g.drives[drives++] = device.objectId;
      }
    }
    SVC_GUID last{};
    const uint32_t found =
        loader ? EntGetElementObjectId(g.client.view, &g.loader, kFirstSlot + kSlots - 1, &last)
               : 0;
    seen += "element " + std::to_string(found);
    if (loader && drives == kDrives && found == SVC_OK) return true;
    std::this_thread::sleep_for(kRegistrationStep);
  }
  return Fail("the library's registration (devices " + seen + ")", SVC_TIMEOUT);
}

std::vector<uint8_t> FormatOptions() {
  std::vector<uint8_t> options(kFormatOptionsBytes);
  bytes::PutU32(options.data() + kOptionsLogical, kDefaultFormat);
  bytes::PutU32(options.data() + kOptionsPhysical, kDefaultFormat);
  const SVC_GUID folder{{0x1002, 0, 0, kMediaFolder}};
  for (uint32_t w = 0; w < 4; ++w)
    bytes::PutU32(options.data() + kOptionsFolder + 4 * w, folder.data[w]);
  std::memcpy(options.data() + kOptionsName, kMediaName, sizeof kMediaName);
  return options;
}

// A format job below the home folder with every slot of the library selected.
uint32_t AddFormatJob(SVC_GUID* job) {
  _tagDTBOBJECT record{};
  record.classId = kFormatJob;
  std::snprintf(record.name, sizeof record.name, "Format %u", ++g.jobs);
  uint32_t status = EntAddObject(g.client.view, &g.jobFolder, 0, &record, job);
  if (status != SVC_OK) return status;
  const std::vector<uint8_t> options = FormatOptions();
  status =
      EntPutProperty(g.client.view, job, kFormatOptions, kFormatOptionsBytes, 0, options.data());
  if (status != SVC_OK) return status;
  SVC_HANDLE selection = 0;
  status = EntOpenObject(g.client.view, job, &selection);
  if (status != SVC_OK) return status;
  for (uint32_t i = 0; i < kSlots && status == SVC_OK; ++i) {
    SVC_GUID slot{};
    status = EntGetElementObjectId(g.client.view, &g.loader, kFirstSlot + i, &slot);
    if (status == SVC_OK) status = EntSelectObject(selection, &slot, 0);
  }
  if (status == SVC_OK) status = EntSaveObject(selection);
  const uint32_t closed = EntCloseObject(g.client.view, selection);
  return status != SVC_OK ? status : closed;
}

struct JobEnd {
  uint32_t status = SVC_OK;
  uint32_t selected = 0;
  uint32_t completed = 0;
  uint32_t failed = 0;
  uint32_t result = 0;
};

// Runs the job and reads its object until its task has ended.
JobEnd RunToEnd(const SVC_GUID& job) {
  JobEnd end;
  end.status = EntRunObject(g.client.view, &job);
  if (end.status != SVC_OK) return end;
  const auto deadline = std::chrono::steady_clock::now() + kJobBound;
  for (;;) {
    _tagDTBOBJECT object{};
    end.status = EntGetObject(g.client.view, &job, 0, &object);
    if (end.status != SVC_OK) return end;
    if (object.otherInfo[kInfoState] == kTaskEnded) {
      end.selected = object.otherInfo[kInfoSelected];
      end.completed = object.otherInfo[kInfoCompleted];
      end.failed = object.otherInfo[kInfoFailed];
      end.result = object.otherInfo[kInfoResult];
      return end;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      end.status = SVC_TIMEOUT;
      return end;
    }
    std::this_thread::sleep_for(kEndPoll);
  }
}

std::string Describe(const JobEnd& end) {
  return "status " + std::to_string(end.status) + ", selected " + std::to_string(end.selected) +
         ", completed " + std::to_string(end.completed) + ", failed " + std::to_string(end.failed) +
         ", result " + std::to_string(end.result);
}

// The folder below home that the benchmark's jobs stand in.
bool AddJobFolder() {
  _tagDTBOBJECT record{};
  record.classId = kUserFolder;
  std::snprintf(record.name, sizeof record.name, "Bench");
  const SVC_GUID home{{0x1002, 0, 0, kHomeFolder}};
  const uint32_t status = EntAddObject(g.client.view, &home, 0, &record, &g.jobFolder);
  return status == SVC_OK || Fail("the jobs' folder", status);
}

// The loader's inventory is read as an operator's initialise asks for it.
bool InitializeLoader() {
  SVC_VARIANT variants[kControlVariants] = {};
  const uint32_t status = EntControlObject(g.client.view, &g.loader, kLoaderInitialize, variants);
  if (status == SVC_OK) return true;
  g.jobFailure = "the loader's initialisation gave " + std::to_string(status);
  return false;
}

// A first job shows that the library is ready: its loader's inventory is read once it has
// registered, and until then its slots are left out of element lists.
bool WarmUp() {
  const auto deadline = std::chrono::steady_clock::now() + kRegistrationBound;
  JobEnd end;
  while (std::chrono::steady_clock::now() < deadline) {
    SVC_GUID job{};
    const uint32_t added = AddFormatJob(&job);
    if (added != SVC_OK) {
      g.jobFailure = "the first format job gave " + std::to_string(added);
      return false;
    }
    end = RunToEnd(job);
    if (end.status == SVC_OK && end.completed == kSlots) return true;
    std::this_thread::sleep_for(kRetryStep);
  }
  g.jobFailure = "the first format job ended with " + Describe(end);
  return false;
}

void StartAll() {
  g.root = fs::temp_directory_path() / ("kr_media_bench_" + std::to_string(getpid()));
  fs::create_directories(g.root);
  try {
    if (StartService() && FindLibrary() && AddJobFolder() && InitializeLoader()) WarmUp();
  } catch (const fs::filesystem_error& error) {
    g.failure = std::string("the install tree: ") + error.what();
  }
}

void StopAll() {
  if (g.client.view != 0) SUP_IGNORE_STATUS(EntReleaseView(g.client.view));
  if (g.client.context != 0) SUP_IGNORE_STATUS(EntReleaseContext(g.client.context));
  if (g.client.kernel) SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  g.service.Terminate();
  if (!g.service.Stop()) std::fprintf(stderr, "krlinsdr did not stop cleanly\n");
  std::error_code ignored;
  if (std::getenv("KR_BENCH_KEEP") == nullptr) fs::remove_all(g.root, ignored);
}

bool Ready(benchmark::State& state) {
  if (g.failure.empty()) return true;
  state.SkipWithError(("no library over loopback: " + g.failure).c_str());
  return false;
}

void PerMinute(benchmark::State& state, double seconds) {
  state.counters["elements_per_min"] =
      static_cast<double>(kSlots) * static_cast<double>(state.iterations()) * 60.0 / seconds;
}

void BM_FormatJob(benchmark::State& state) {
  if (!Ready(state)) return;
  if (!g.jobFailure.empty()) {
    state.SkipWithError(("no job over loopback: " + g.jobFailure).c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    SVC_GUID job{};
    const uint32_t added = AddFormatJob(&job);
    if (added != SVC_OK) {
      state.SkipWithError(("the job's set-up gave " + std::to_string(added)).c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const JobEnd end = RunToEnd(job);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (end.status != SVC_OK || end.completed != kSlots || end.failed != 0) {
      state.SkipWithError(("the job ended with " + Describe(end)).c_str());
      return;
    }
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  PerMinute(state, seconds);
}
BENCHMARK(BM_FormatJob)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One drive's share of the direct form: the next slot not yet taken, until none is left; the
// first failure ends it and is told by its step.
std::string FormatThread(SVC_HANDLE device, uint32_t driveElement, std::atomic<uint32_t>* next) {
  const SVC_GUID folder{{0x1002, 0, 0, kMediaFolder}};
  const SVC_GUID noSet{};
  std::string failure;
  const auto step = [&](const char* name, uint32_t result) {
    if (result != SVC_OK && failure.empty())
      failure = std::string(name) + " gave " + std::to_string(result);
    return result == SVC_OK;
  };
  for (uint32_t slot = next->fetch_add(1); slot < kSlots && failure.empty();
       slot = next->fetch_add(1)) {
    const uint32_t element = kFirstSlot + slot;
    if (!step("the move in", EntDcsMoveMedia(device, element, driveElement))) break;
    SVC_GUID media{};
    if (step("the lock", EntDcsLockMedia(device))) {
      step("the format",
           EntDcsFormatMedia(device, kFormatFlag, kDefaultFormat, kDefaultFormat, 0, 0, "", "",
                             &folder, kMediaName, nullptr, &noSet, &media));
    }
    step("the unlock", EntDcsUnlockMedia(device));
    step("the move back", EntDcsMoveMedia(device, driveElement, element));
  }
  return failure;
}

// The library's drives allocated through its loader, which gives the first free drive element
// each time: element 0, then 1.
std::string AllocateDrives(SVC_HANDLE (&devices)[kDrives]) {
  for (uint32_t d = 0; d < kDrives; ++d) {
    const uint32_t status = EntDcsAllocateDevice(g.client.view, &g.loader, 0, 0, &devices[d]);
    if (status != SVC_OK) return "allocation gave " + std::to_string(status);
  }
  return "";
}

void ReleaseDrives(SVC_HANDLE (&devices)[kDrives]) {
  for (SVC_HANDLE& device : devices) {
    if (device != 0) SUP_IGNORE_STATUS(EntDcsReleaseDevice(device));
    device = 0;
  }
}

void BM_FormatDirect(benchmark::State& state) {
  if (!Ready(state)) return;
  SVC_HANDLE devices[kDrives] = {};
  const std::string allocated = AllocateDrives(devices);
  if (!allocated.empty()) {
    ReleaseDrives(devices);
    state.SkipWithError(("the drives' " + allocated).c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<uint32_t> next{0};
    std::string failures[kDrives];
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (uint32_t d = 0; d < kDrives; ++d)
      threads.emplace_back([&, d] { failures[d] = FormatThread(devices[d], d, &next); });
    for (std::thread& thread : threads) thread.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const std::string& failure : failures) {
      if (!failure.empty()) {
        ReleaseDrives(devices);
        state.SkipWithError(("a drive's " + failure).c_str());
        return;
      }
    }
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  ReleaseDrives(devices);
  PerMinute(state, seconds);
}
BENCHMARK(BM_FormatDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The child's part: its own kernel from the profile folder given, the library's files, "ready".
int MakeLibraryMain(const char* devices, const char* config) {
  if (SvcSetPathMap(PATH_MAP_CONFIG, config) != SVC_OK) return 1;
  const std::string program =
      (fs::path(config).parent_path() / "lin" / "x86_64" / "media_bench").string();
  const char* arguments[] = {program.c_str()};
  if (SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, arguments) != SVC_OK) return 1;
  const bool made = MakeLibrary(devices);
  if (!made) std::printf("%s\n", g.failure.c_str());
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  if (!made) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strncmp(argv[1], kLibraryKey, sizeof kLibraryKey - 1) == 0)
    return MakeLibraryMain(argv[1] + sizeof kLibraryKey - 1, argv[2]);
  signal(SIGPIPE, SIG_IGN);
  g.self = fs::read_symlink("/proc/self/exe");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  StartAll();
  if (!g.failure.empty()) std::fprintf(stderr, "no library over loopback: %s\n", g.failure.c_str());
  if (!g.jobFailure.empty())
    std::fprintf(stderr, "no job over loopback: %s\n", g.jobFailure.c_str());
  benchmark::RunSpecifiedBenchmarks();
  StopAll();
  benchmark::Shutdown();
  return 0;
}
