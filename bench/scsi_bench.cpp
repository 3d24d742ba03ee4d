// SCSI round trips of the command library (ScsExecuteCommand with its sense decoding) to a
// simulated tape drive: through the pass-through controller's execute and the OS layer's
// SG_IO seam into the simulator's world, against the simulator's execute called directly as
// the device's driver. TEST UNIT READY, and READ(6) of 64 KiB and 1 MiB blocks, each with the
// allocations made per command; and WRITE(6) of 1 MiB blocks (a tape write: each medium rewound,
// untimed, every 64 blocks so that it holds no more than 64 MiB; a run of --benchmark_min_time
// long enough writes 1 GiB and more) as paired rows (paired.h): a block through the controller
// and one to the simulator called directly in every iteration, whose allocation of each block
// it keeps makes rows run one after the other differ by more than the controller's share. Both
// paths hand the caller's buffer down to the simulated medium, whose copy into it is the one copy
// of the data; at 1 MiB that copy dominates, so both media take their blocks from the same heap
// (Start).
//
// The controller is called as its execute entry; in the product a command also passes the
// kernel's driver call twice (the drive's instance, then the controller's).
//
// The command library's own cost: TEST UNIT READY through ScsExecuteCommand at trace levels 0
// and 1, against the simulator's execute called directly with the same record, each with the
// allocations it made per command (C++ and kernel heap, counted by this program).
//
// The Windows build's program of the same source (winscsi_bench, KR_WIN_BENCH) takes the
// Windows pass-through controller in place of the SCSI generic one: its execute builds the
// 64-bit pass-through request, which the stand-in's SCSI port carries to the simulated tape
// behind it (port 0, target 1). Its rows "ThroughIoc" against "ThroughSgc" of this program,
// both in one run, compare the two controllers over the same simulated drive.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_kernel.h"
#include "dcs/driver.h"
#include "dcs/scsi.h"
#include "memory_int.h"
#include "paired.h"
#include "scsisim.h"
#include "sup/status.h"
#include "thread_int.h"
#if defined(KR_WIN_BENCH)
#include <fstream>

#include "ioc_int.h"
#include "system_modules.h"
#include "w32port.h"
#include "win_world.h"
#else
#include "sgc_int.h"
#include "world.h"
#endif

namespace {

constinit std::atomic<uint64_t> g_allocations{0};

void* CountedAllocation(std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size != 0 ? size : 1);
}

// Out of line, so the compiler does not pair the inlined malloc with this free as if a
// new-expression were freed.
[[gnu::noinline]] void Release(void* memory) noexcept {
  std::free(memory);
}

}  // namespace

// Every C++ allocation of the program is counted.
void* operator new(std::size_t size) {
  void* memory = CountedAllocation(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](std::size_t size) {
  void* memory = CountedAllocation(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocation(size);
}
void operator delete(void* memory) noexcept {
  Release(memory);
}
void operator delete[](void* memory) noexcept {
  Release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  Release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  Release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  Release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  Release(memory);
}

namespace {

// And every block the kernel's heap takes from the system.
uint32_t CountedKernelAllocation(uint64_t size, uint32_t kind, void** pointer) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return OsdAllocateMemory(size, kind, pointer);
}

namespace fs = std::filesystem;

constexpr uint32_t kReadBlocks = 64;  // blocks on the medium; a rewind after each round

#if defined(KR_WIN_BENCH)
using Controller = IOC_CONTROLLER;
constexpr char kTapePath[] = "\\\\.\\SCSI0:";  // the port the tape sits behind
#else
using Controller = SGC_CONTROLLER;
#endif

struct Bench {
#if defined(KR_WIN_BENCH)
  std::unique_ptr<win_world::WorldFolder> folder;
  scsisim::W32Ports ports;
  std::unique_ptr<scsisim::Tape> owned;  // behind the port
#else
  fs::path root;
  std::unique_ptr<scsisim::World> world;
#endif
  scsisim::Tape* tape = nullptr;  // the controller's
  std::unique_ptr<scsisim::Tape> direct;
  std::unique_ptr<Controller> controller;
};

Bench* g_bench = nullptr;

void NoWait(uint32_t, void*) {}

uint32_t ThroughController(void* context, uint32_t command, SVC_VARIANT* arguments) {
  auto* device = static_cast<SCS_DEVICE*>(context);
  if (command == DCS_IOCMD_DECODE_SENSE) {
    return PrvDecodeSense(device, static_cast<DCS_IOPB*>(arguments[0].value.pointer));
  }
  if (command != DCS_IOCMD_EXECUTE_SCSI) return SVC_NOT_HANDLED;
#if defined(KR_WIN_BENCH)
  return PrvIocExecute(g_bench->controller.get(), arguments);
#else
  return PrvSgcExecute(g_bench->controller.get(), arguments);
#endif
}

// A loaded medium of `blocks` blocks of `size` bytes, the insertion's attention taken.
bool Prepare(SCS_DEVICE* device, scsisim::Tape* tape, uint32_t size) {
  tape->Insert({uint64_t{1} << 34});
  if (ScsTestUnitReadyEx(device, 0) != SCS_ST_UNIT_ATTENTION) return false;
  if (ScsSetBlockSize(device, size) != SVC_OK) return false;
  std::vector<uint8_t> block(size, 0x5A);
  for (uint32_t i = 0; i < kReadBlocks; ++i) {
    if (ScsWriteBlock6(device, i, 1, size, block.data()) != SVC_OK) return false;
  }
  return ScsRewind(device) == SVC_OK;
}

// The device as the drive's SCSI part, on the controller (true) or on the simulator itself.
std::unique_ptr<SCS_DEVICE> MakeDevice(bool controller) {
  auto device = std::make_unique<SCS_DEVICE>();
  ScsInitDevice(device.get(), DCS_CLASS_PHY_TAPE, "Bench Tape");
  if (controller) {
    device->driver = &ThroughController;
    device->driverContext = device.get();
    device->accessToken.type = SVC_VT_NUMBER;
    device->accessToken.value.u32 = 1;
  } else {
    g_bench->direct->Attach(device.get());
  }
  return device;
}

// The allocations of the timed loop, per command.
class AllocationCount {
 public:
  explicit AllocationCount(benchmark::State& state)
      : state_(state), start_(g_allocations.load(std::memory_order_relaxed)) {}
  ~AllocationCount() {
    const uint64_t made = g_allocations.load(std::memory_order_relaxed) - start_;
    state_.counters["allocs_per_cmd"] =
        benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
  }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

 private:
  benchmark::State& state_;
  uint64_t start_;
};

void TestUnitReady(benchmark::State& state, bool controller) {
  auto device = MakeDevice(controller);
  scsisim::Tape* tape = controller ? g_bench->tape : g_bench->direct.get();
  if (!Prepare(device.get(), tape, 512)) {
    state.SkipWithError("the medium could not be prepared");
    return;
  }
  {
    const AllocationCount counted(state);
    for (auto _ : state) {
      if (ScsTestUnitReady(device.get()) != SVC_OK) {
        state.SkipWithError("TEST UNIT READY failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Read(benchmark::State& state, bool controller) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  auto device = MakeDevice(controller);
  scsisim::Tape* tape = controller ? g_bench->tape : g_bench->direct.get();
  if (!Prepare(device.get(), tape, size)) {
    state.SkipWithError("the medium could not be prepared");
    return;
  }
  std::vector<uint8_t> buffer(size);
  uint32_t at = 0;
  {
    // The rewinds between rounds count too; they are one command in 64.
    const AllocationCount counted(state);
    for (auto _ : state) {
      if (at == kReadBlocks) {
        state.PauseTiming();
        at = ScsRewind(device.get()) == SVC_OK ? 0 : kReadBlocks;
        state.ResumeTiming();
      }
      if (ScsReadBlock6(device.get(), at++, 1, size, buffer.data()) != SVC_OK) {
        state.SkipWithError("READ failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// One drive's side of the paired write: a block of `size` bytes at a time, the medium rewound
// (untimed) every 64 blocks.
class Writer {
 public:
  Writer(bool controller, uint32_t size)
      : device_(MakeDevice(controller)), block_(size, 0xA5), size_(size) {
    ready_ = Prepare(device_.get(), controller ? g_bench->tape : g_bench->direct.get(), size);
  }
  bool ready() const { return ready_; }
  std::string Pass(paired::Stopwatch& watch) {
    if (at_ == kReadBlocks) {
      watch.Pause();
      at_ = ScsRewind(device_.get()) == SVC_OK ? 0 : kReadBlocks;
      watch.Resume();
    }
    if (ScsWriteBlock6(device_.get(), at_++, 1, size_, block_.data()) != SVC_OK) {
      return "WRITE failed";
    }
    return "";
  }

 private:
  std::unique_ptr<SCS_DEVICE> device_;
  std::vector<uint8_t> block_;
  uint32_t size_;
  uint32_t at_ = 0;
  bool ready_ = false;
};

// The tape write through the controller paired with the same write to the simulator called
// directly: "share" is the controller's rate against the direct one's.
void BM_Write6Paired(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  Writer controller(true, size);
  Writer direct(false, size);
  if (!controller.ready() || !direct.ready()) {
    state.SkipWithError("the media could not be prepared");
    return;
  }
  paired::Seconds total;
  const bool ran = paired::Run(
      state, [&controller](paired::Stopwatch& watch) { return controller.Pass(watch); },
      [&direct](paired::Stopwatch& watch) { return direct.Pass(watch); }, &total);
  if (!ran) return;
  state.counters["share"] = total.Share();
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void BM_TestUnitReadyDirect(benchmark::State& state) {
  TestUnitReady(state, false);
}
void BM_Read6Direct(benchmark::State& state) {
  Read(state, false);
}
#if defined(KR_WIN_BENCH)
void BM_TestUnitReadyThroughIoc(benchmark::State& state) {
  TestUnitReady(state, true);
}
void BM_Read6ThroughIoc(benchmark::State& state) {
  Read(state, true);
}
#else
void BM_TestUnitReadyThroughSgc(benchmark::State& state) {
  TestUnitReady(state, true);
}
void BM_Read6ThroughSgc(benchmark::State& state) {
  Read(state, true);
}
#endif

// TEST UNIT READY through the command library at the trace level of the argument; the
// simulator's execute is the device's driver, as a controller's would be.
void BM_ExecuteCommand(benchmark::State& state) {
  auto device = MakeDevice(false);
  if (!Prepare(device.get(), g_bench->direct.get(), 512)) {
    state.SkipWithError("the medium could not be prepared");
    return;
  }
  device->scsiTrace = static_cast<uint32_t>(state.range(0));
  {
    const AllocationCount counted(state);
    for (auto _ : state) {
      if (ScsSetupNoDataCommand(device.get(), 1, 0x00, SCS_TIMEOUT_COMMAND) != SVC_OK ||
          ScsExecuteCommand(device.get()) != SVC_OK) {
        state.SkipWithError("TEST UNIT READY failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The same record handed to the simulator's execute directly, set up once.
void BM_ExecuteDirect(benchmark::State& state) {
  auto device = MakeDevice(false);
  if (!Prepare(device.get(), g_bench->direct.get(), 512) ||
      ScsSetupNoDataCommand(device.get(), 1, 0x00, SCS_TIMEOUT_COMMAND) != SVC_OK) {
    state.SkipWithError("the medium could not be prepared");
    return;
  }
  DCS_IOPB* record = &device->command;
  {
    const AllocationCount counted(state);
    for (auto _ : state) {
      if (g_bench->direct->Execute(record) != SVC_OK ||
          record->bytes[SCS_CMD_STATUS] != SCS_STATUS_GOOD) {
        state.SkipWithError("TEST UNIT READY failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ExecuteCommand)->ArgName("trace")->Arg(0)->Arg(1);
BENCHMARK(BM_ExecuteDirect);
BENCHMARK(BM_TestUnitReadyDirect);
BENCHMARK(BM_Read6Direct)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Write6Paired)->Arg(1 << 20)->UseManualTime();
#if defined(KR_WIN_BENCH)
BENCHMARK(BM_TestUnitReadyThroughIoc);
BENCHMARK(BM_Read6ThroughIoc)->Arg(64 << 10)->Arg(1 << 20);
#else
BENCHMARK(BM_TestUnitReadyThroughSgc);
BENCHMARK(BM_Read6ThroughSgc)->Arg(64 << 10)->Arg(1 << 20);
#endif

// The kernel's allocations counted, its sleeps not taken.
void CountAndNeverSleep() {
  PrvSetOsAllocate(CountedKernelAllocation);
  PrvSetKernelSleep(NoWait, nullptr);
}

#if defined(KR_WIN_BENCH)
// A world whose port 0 holds the tape, the environment started on it, and the controller's
// slot 1 open on the port and reserved.
bool StartController() {
  g_bench->folder = std::make_unique<win_world::WorldFolder>("krwinscsibench");
  const fs::path world = g_bench->folder->directory;
  std::ofstream(world / "version") << "[version]\nplatform=2\nmajor=6\nminor=1\n";
  std::ofstream(world / "modules") << Modules({}, {});
  std::ofstream(world / "scsi") << "[0.0.1.0]\n";
  if (!g_bench->folder->Start(true)) return false;
  CountAndNeverSleep();
  g_bench->owned = std::make_unique<scsisim::Tape>("ACME", "T100", "B1234");
  g_bench->tape = g_bench->owned.get();
  g_bench->ports.Add(0, 0, 1, 0, g_bench->tape);
  g_bench->ports.Attach();
  g_bench->controller = std::make_unique<IOC_CONTROLLER>();
  IOC_CONTROLLER* controller = g_bench->controller.get();
  PrvIocInitSlots(controller);
  controller->maxAllowedTransfer = 1 << 20;
  IOC_DEVICE_ENTRY& slot = controller->slots[1];
  slot.inUse = 1;
  slot.reserved = 1;
  slot.address[2] = 1;
  slot.deviceType = IOC_DEVICE_TYPE_TAPE;
  std::snprintf(slot.path, sizeof slot.path, "%s", kTapePath);
  const std::lock_guard<std::mutex> hold(controller->lock);
  return PrvIocOpenSlot(controller, &slot) == SVC_OK;
}

void StopController() {
  {
    std::unique_lock<std::mutex> hold(g_bench->controller->lock);
    PrvIocCloseDevice(g_bench->controller.get(), hold, &g_bench->controller->slots[1]);
  }
  g_bench->ports.Detach();
  g_bench->folder.reset();
}
#else
bool StartController() {
  if (!bench_kernel::Start(bench_kernel::Managers::kHandles)) return false;
  CountAndNeverSleep();
  g_bench->root = fs::temp_directory_path() / ("krscsibench-" + std::to_string(getpid()));
  fs::create_directories(g_bench->root);
  g_bench->world = std::make_unique<scsisim::World>(g_bench->root.string());
  if (!g_bench->world->Add(0, {0, 0, 1, 0},
                           std::make_unique<scsisim::Tape>("ACME", "T100", "B1234"))) {
    return false;
  }
  g_bench->tape = static_cast<scsisim::Tape*>(g_bench->world->At(0));
  g_bench->world->Attach();
  g_bench->controller = std::make_unique<SGC_CONTROLLER>();
  SGC_SLOT& slot = g_bench->controller->slots[1];
  slot.number = 1;
  slot.inUse = 1;
  slot.reserved = 1;
  slot.node = 0;
  slot.handle = -1;
  return PrvSgcOpenNode(&slot, SGC_DEFAULT_MAX_TRANSFER) == SVC_OK;
}

void StopController() {
  {
    std::unique_lock<std::mutex> hold(g_bench->controller->lock);
    PrvSgcCloseNode(g_bench->controller.get(), hold, &g_bench->controller->slots[1]);
  }
  g_bench->world.reset();
  std::error_code ignored;
  fs::remove_all(g_bench->root, ignored);
}
#endif

bool Start() {
  // Both media's blocks from the same heap: left to itself, the allocator maps the first
  // media's 1 MiB blocks one by one and takes later ones from its heap once it has raised its
  // threshold, and copies out of the two differ by tens of microseconds for that alone.
  if (mallopt(M_MMAP_THRESHOLD, 32 << 20) == 0) return false;
  g_bench = new Bench;
  g_bench->direct = std::make_unique<scsisim::Tape>("ACME", "T100", "B5678");
  return StartController();
}

void Stop() {
  if (g_bench != nullptr) {
    StopController();
    delete g_bench;
    g_bench = nullptr;
  }
  PrvSetKernelSleep(nullptr, nullptr);
  PrvSetOsAllocate(nullptr);
#if !defined(KR_WIN_BENCH)
  bench_kernel::Stop(bench_kernel::Managers::kHandles);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  return bench_kernel::Run(argc, argv, Start, Stop);
}
