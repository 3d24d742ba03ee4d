// The Windows kernel's start on its start-up thread: the result comes back once the thread has
// ended, and a fault of any stand-in call the start makes gives that step's status and leaves
// no thread, event, key, service handle, COM object, block or library behind, so the next
// start is clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "free_port.h"
#include "kernel_start.h"
#include "message_int.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "w32sim/com.h"
#include "w32sim/loader.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"
#include "w32sim/sync.h"
#include "w32sim/system.h"
#include "w32sim/thread.h"
#include "w32sim/window.h"
#include "w32sim/winsockworld.h"
#include "world_fixture.h"

namespace {

using kernel_start::Kernel;
namespace fs = std::filesystem;

// Every call of the stand-in that can be made to fail, and the sweep takes those the start
// makes; not CloseHandle, whose failure leaves the handle open whatever its caller does.
const char* const kFailableCalls[] = {"AdjustTokenPrivileges",
                                      "CoCreateGuid",
                                      "CoCreateInstance",
                                      "CoInitializeEx",
                                      "CoInitializeSecurity",
                                      "CoSetProxyBlanket",
                                      "CreateDirectoryW",
                                      "CreateEventW",
                                      "CreateFileA",
                                      "CreateFileW",
                                      "CreateThread",
                                      "CreateWindowExW",
                                      "DeleteFileW",
                                      "ExpandEnvironmentStringsA",
                                      "ExpandEnvironmentStringsW",
                                      "FindClose",
                                      "FindFirstFileW",
                                      "FindNextFileW",
                                      "FlushFileBuffers",
                                      "GetDriveTypeW",
                                      "GetFileAttributesW",
                                      "GetFileSize",
                                      "GetSystemDirectoryA",
                                      "GetSystemDirectoryW",
                                      "GetTempPathA",
                                      "GetTempPathW",
                                      "GetVolumePathNameW",
                                      "GetWindowsDirectoryA",
                                      "GetWindowsDirectoryW",
                                      "IsWow64Process",
                                      "MoveFileExW",
                                      "MoveFileW",
                                      "OpenProcessToken",
                                      "OpenSCManagerW",
                                      "OpenServiceW",
                                      "RegCloseKey",
                                      "RegEnumKeyExW",
                                      "RegEnumValueW",
                                      "RegOpenKeyExW",
                                      "RegQueryValueExW",
                                      "RegisterClassW",
                                      "RegisterDeviceNotificationW",
                                      "RegisterWindowMessageW",
                                      "RemoveDirectoryW",
                                      "SetEndOfFile",
                                      "SetFileAttributesW",
                                      "SetFilePointer",
                                      "SetFilePointerEx",
                                      "VirtualAlloc",
                                      "WSAAsyncSelect",
                                      "WSAIoctl",
                                      "WSASocketW",
                                      "WSAStartup"};

constexpr DWORD kComOutOfMemory = 0x8007000E;

// The steps whose failure the start names itself; any other failing call either fails the
// start with some status or is passed over.
struct Step {
  const char* call;
  uint32_t status;
};
const Step kSteps[] = {
    {"CreateEventW", SVC_NO_MEMORY},      // the start-up thread's event
    {"CreateThread", SVC_NO_MEMORY},      // the start-up thread itself
    {"CoInitializeEx", SVC_NOT_HANDLED},  // the start-up thread's apartment
    {"CoInitializeSecurity", SVC_OK},     // traced, not fatal
    {"WSAStartup", SVC_NOT_HANDLED},      // the socket library
    // The OS event watcher's sources: traced, each leaves the kernel without its events.
    {"RegisterWindowMessageW", SVC_OK},
    {"RegisterClassW", SVC_OK},
    {"CreateWindowExW", SVC_OK},
    {"WSASocketW", SVC_OK},
    {"WSAAsyncSelect", SVC_OK},
    {"WSAIoctl", SVC_OK},
    {"RegisterDeviceNotificationW", SVC_OK},
};

// The process's open descriptors: its sockets and files of this machine.
uint32_t Descriptors() {
  uint32_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

struct Leftovers {
  uint32_t threads, events, keys, services, comObjects, blocks, modules, descriptors;
  uint32_t windows, windowClasses, deviceNotifications, sockets, winsockStarts;
  bool operator==(const Leftovers&) const = default;
};

Leftovers Count() {
  return {W32SimThreadCount(),
          W32SimSyncObjectCount(),
          W32SimOpenKeyCount(),
          W32SimOpenServiceHandleCount(),
          W32SimComObjectCount(),
          W32SimVirtualBlockCount(),
          W32SimLoadedModuleCount(),
          Descriptors(),
          W32SimWindowCount(),
          W32SimWindowClassCount(),
          W32SimDeviceNotificationCount(),
          W32SimSocketCount(),
          W32SimWinsockStarts()};
}

std::ostream& operator<<(std::ostream& out, const Leftovers& counts) {
  return out << "threads " << counts.threads << " events " << counts.events << " keys "
             << counts.keys << " services " << counts.services << " com " << counts.comObjects
             << " blocks " << counts.blocks << " modules " << counts.modules << " descriptors "
             << counts.descriptors << " windows " << counts.windows << " classes "
             << counts.windowClasses << " notifications " << counts.deviceNotifications
             << " sockets " << counts.sockets << " winsock " << counts.winsockStarts;
}

class StartupTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({{"version", "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\nproduct=3\n"},
          {"modules", "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n"}});
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
  }
  fs::path Root() const { return fs::path(directory_) / "tree"; }
  uint32_t port_ = 0;
};

TEST_F(StartupTest, TheStartReturnsOnceItsThreadHasEndedAndRunsOnIt) {
  const Leftovers before = Count();
  const uint64_t threads = W32SimCallCount("CreateThread");
  const uint64_t apartments = W32SimCallCount("CoInitializeEx");
  const uint64_t events = W32SimCallCount("CreateEventW");
  {
    Kernel kernel(Root(), port_);
    ASSERT_EQ(kernel.Start(), SVC_OK);
    // Every thread the start made runs on but the start-up thread, which was joined before
    // SvcInitialize returned; its one event went with it, as the event the OS event watcher's
    // window thread reports its window through (the stop's count below).
    const uint64_t made = W32SimCallCount("CreateThread") - threads;
    EXPECT_GT(made, 1u);
    EXPECT_EQ(W32SimThreadCount(), before.threads + made - 1);
    EXPECT_EQ(W32SimCallCount("CreateEventW") - events, 2u);
    // Each of them joined the multithreaded apartment; the caller's thread joined none.
    EXPECT_GE(W32SimCallCount("CoInitializeEx") - apartments, made);
    EXPECT_EQ(W32SimApartmentDepth(nullptr), 0u);
  }
  EXPECT_EQ(Count(), before);
}

std::atomic<int> gEntered{0};

uint32_t CountEntry(uint32_t, SVC_VARIANT*) {
  gEntered.fetch_add(1);
  return SVC_OK;
}

TEST_F(StartupTest, AKernelThreadWhoseApartmentFailsIsReportedAndNeverRuns) {
  gEntered = 0;
  {
    Kernel kernel(Root(), port_);
    ASSERT_EQ(kernel.Start(), SVC_OK);
    // Every apartment fails while armed: a thread the started kernel makes meanwhile could
    // otherwise take a single armed failure, and the test's thread would get its apartment.
    W32SimFailCalls("CoInitializeEx", 1000, kComOutOfMemory);
    EXPECT_EQ(SvcAllocateThread(CountEntry, "Test: no apartment", 0, 0, nullptr), SVC_NOT_HANDLED);
    W32SimFailCalls("CoInitializeEx", 0, 0);
    EXPECT_EQ(SvcAllocateThread(CountEntry, "Test: apartment", 0, 0, nullptr), SVC_OK);
  }
  // The stop joined both threads: only the second ran its entry.
  EXPECT_EQ(gEntered.load(), 1);
  EXPECT_EQ(W32SimThreadCount(), 0u);
}

TEST_F(StartupTest, AFaultAtEachCallOfTheStartGivesItsStatusAndLeavesNothing) {
  const Leftovers before = Count();
  // The calls the start itself makes: the work pool takes on its worker when another kernel
  // thread first hands it work, so the worker may enter its apartment before or after the start
  // returns; the fewest calls of three starts are the start's.
  std::vector<uint64_t> fewest(std::size(kFailableCalls), UINT64_MAX);
  for (int round = 0; round < 3; ++round) {
    Kernel kernel(Root(), port_);
    std::vector<uint64_t> counts;
    for (const char* call : kFailableCalls) counts.push_back(W32SimCallCount(call));
    ASSERT_EQ(kernel.Start(), SVC_OK);
    for (size_t index = 0; index < std::size(kFailableCalls); ++index) {
      const uint64_t calls = W32SimCallCount(kFailableCalls[index]) - counts[index];
      fewest[index] = std::min(fewest[index], calls);
    }
  }
  std::vector<std::pair<std::string, uint64_t>> made;
  for (size_t index = 0; index < std::size(kFailableCalls); ++index) {
    if (fewest[index] != 0) made.emplace_back(kFailableCalls[index], fewest[index]);
  }
  ASSERT_EQ(Count(), before);
  // Each step of the start is in the sweep.
  for (const Step& step : kSteps) {
    EXPECT_TRUE(std::any_of(made.begin(), made.end(), [&step](const auto& entry) {
      return entry.first == step.call;
    })) << step.call;
  }

  for (const auto& [call, calls] : made) {
    // Each call the start makes, failed at its first and at its last use.
    const std::vector<uint64_t> uses =
        calls == 1 ? std::vector<uint64_t>{1} : std::vector<uint64_t>{1, calls};
    for (const uint64_t use : uses) {
      SCOPED_TRACE(call + " use " + std::to_string(use));
      {
        Kernel kernel(Root(), port_);
        const uint64_t madeBefore = W32SimCallCount(call.c_str());
        // COM answers its faults as failing results.
        const DWORD error = call.starts_with("Co") ? kComOutOfMemory : ERROR_NOT_ENOUGH_MEMORY;
        W32SimFailCallAfter(call.c_str(), use - 1, error);
        const uint32_t status = kernel.Start();
        W32SimFailCalls(call.c_str(), 0, 0);
        // The pool's worker may still come after the start returned: a fault at a use this
        // start never reached must leave it whole.
        if (W32SimCallCount(call.c_str()) - madeBefore < use) {
          EXPECT_EQ(status, SVC_OK);
        }
        for (const Step& step : kSteps) {
          if (use == 1 && call == step.call) {
            EXPECT_EQ(status, step.status);
          }
        }
      }
      EXPECT_EQ(Count(), before);
      Kernel again(Root(), port_);
      EXPECT_EQ(again.Start(), SVC_OK);
    }
  }
}

}  // namespace
