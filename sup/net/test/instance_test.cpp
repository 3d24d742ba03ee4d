// Tests of driver instances: allocation with its events and refusals, start and stop with the
// driver's load state, release of owned instances, calling a driver, finding instances, the
// registration data, and the instances of a profile and of autodetection.
#include "sup/instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag_int.h"
#include "driver_fixture.h"
#include "fault_points.h"
#include "modules/zqt.h"
#include "register_int.h"
#include "sup/diag.h"
#include "sup/errtext.h"
#include "sup/guid.h"
#include "sup/handle.h"
#include "sup/profile.h"
#include "sup/register.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "thread_int.h"

namespace {

using driver_fixture::DriverTest;
using driver_fixture::kZqtType;
using driver_fixture::V;
using handle_fixture::kTestWait;
using handle_fixture::WaitUntil;

class InstanceTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    StartModules();
    // The tests watch their own instances; the support instance's start is behind them.
    events_.Clear();
  }

  SVC_HANDLE Allocate(const char* module, const char* name, SVC_HANDLE owner = 0) {
    SVC_HANDLE handle = 0;
    EXPECT_EQ(SvcAllocateInstance(owner, INSTANCE_ANY, module, name, &handle), SVC_OK) << name;
    return handle;
  }

  // The record behind a handle, for the checks a driver could make itself.
  template <typename Check>
  void WithRecord(SVC_HANDLE handle, Check check) {
    void* object = nullptr;
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &object), SVC_OK);
    check(static_cast<_tagSYSINS*>(object));
    ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &object), SVC_OK);
  }

  uint32_t StateWord(SVC_HANDLE handle) {
    uint32_t word = 0;
    WithRecord(handle, [&](_tagSYSINS* record) { word = record->stateWord.load(); });
    return word;
  }

  size_t UpdateLines(const std::string& name) {
    return Lines("Reg: Updated instance " + name, TRACE_REGISTRAR).size();
  }

  static uint32_t InstanceHandles() {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_INSTANCE, &count), SVC_OK);
    return count;
  }

  // The instance's diagnostic rows as "name=value", in list order.
  std::vector<std::string> Rows(SVC_HANDLE handle) {
    std::vector<std::string> rows;
    WithRecord(handle, [&](_tagSYSINS* record) {
      for (SVC_LIST_ITEM* item = record->diagnostics.first; item != nullptr; item = item->next) {
        uint8_t kind = 0;
        char name[DIAG_NAME_BYTES];
        char value[DIAG_VALUE_BYTES];
        if (LclFormatDiagnosticElement(reinterpret_cast<_tagSYSDIAG*>(item), sizeof name,
                                       sizeof value, &kind, name, value) == SVC_OK) {
          rows.push_back(std::string(name) + "=" + value);
        }
      }
    });
    return rows;
  }

  bool HasRow(SVC_HANDLE handle, const std::string& row) {
    std::vector<std::string> rows = Rows(handle);
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  }

  SVC_HANDLE OpenConfig(const char* name) {
    SVC_HANDLE profile = 0;
    EXPECT_EQ(SvcOpenProfile(PATH_MAP_CONFIG, name, nullptr, &profile), SVC_OK);
    return profile;
  }
};

TEST_F(InstanceTest, AnInstanceLivesThroughItsEventsAndTextsAndTakesItsModuleAlong) {
  SVC_HANDLE handle = Allocate("zqt", "alpha");
  ASSERT_NE(handle, 0u);
  uint32_t type = 0;
  ASSERT_EQ(SvcGetInstanceTypeByHandle(handle, &type), SVC_OK);
  EXPECT_EQ(type, kZqtType);
  EXPECT_EQ(StateWord(handle), INSTANCE_FLAG_ENABLED);
  WithRecord(handle, [](_tagSYSINS* record) {
    EXPECT_STREQ(record->name, "alpha");
    EXPECT_STREQ(record->secondText, "zqt allocated");  // the module's own allocator made it
    EXPECT_EQ(SvcIsNullGuid(&record->guid), 0u);
    EXPECT_EQ(record->registration[INSTANCE_WORD_OS_TYPE], SvcGetOSType());
    EXPECT_EQ(record->owner, SupportInstance());  // allocated without an owner
  });
  EXPECT_EQ(SvcIsInstanceRunningByHandle(handle), 0u);

  ASSERT_EQ(SvcStartInstance(handle, 0), SVC_OK);
  EXPECT_EQ(SvcIsInstanceRunningByHandle(handle), 1u);
  EXPECT_EQ(SvcStartInstance(handle, 0), SVC_OK);  // running: nothing is sent
  ASSERT_EQ(SvcStopInstance(handle), SVC_OK);
  EXPECT_EQ(SvcIsInstanceRunningByHandle(handle), 0u);
  ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
  EXPECT_EQ(SvcIsInstanceHandleValid(handle), 0u);

  EXPECT_EQ(events_.Names({SVC_EVENT_MODULE_LOADED, SVC_EVENT_MODULE_UNLOADED,
                           SVC_EVENT_INSTANCE_STARTED, SVC_EVENT_INSTANCE_STOPPING,
                           SVC_EVENT_INSTANCE_ALLOCATED, SVC_EVENT_INSTANCE_RELEASED}),
            V({"5:zqt", "9:alpha", "7:alpha", "8:alpha", "10:alpha", "6:zqt"}));
  for (const char* text : {"Ins: Instance alpha of driver zqt has been started",
                           "Ins: Instance alpha of driver zqt has been stopped",
                           "Ins: Instance alpha of driver zqt has been released"}) {
    EXPECT_EQ(Lines(text, TRACE_MODULE).size(), 1u) << text;
  }
}

// A stop and release that come while a call is inside the driver of a module library wait for
// the call: the driver's stop, the record's release and the module's unload come only once it
// returned, so the call's code and its instance are there until it is out.
TEST_F(InstanceTest, AReleaseDuringASlowCallUnloadsTheModuleOnlyAfterTheCallReturned) {
  SVC_HANDLE handle = Allocate("zqt", "slow");
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(SvcStartInstance(handle, 0), SVC_OK);
  ZQT_GATE gate;
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = &gate;
  auto call = std::async(std::launch::async, [&] {
    return SvcCallDriverByHandle(handle, ZQT_IOCMD_SLOW_CALL, &argument);
  });
  ASSERT_TRUE(WaitUntil([&] { return gate.entered.load() != 0; }));
  auto release = std::async(std::launch::async, [&] { return SvcStopAndReleaseInstance(handle); });
  const auto letGo = [&] {
    gate.release.store(1);
    gate.release.notify_all();
  };
  if (!WaitUntil([&] { return events_.Of(SVC_EVENT_INSTANCE_STOPPING).size() == 1; })) {
    letGo();
    FAIL() << "the stop did not begin";
  }
  EXPECT_EQ(release.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(events_.Of(SVC_EVENT_INSTANCE_RELEASED).empty());
  EXPECT_TRUE(events_.Of(SVC_EVENT_MODULE_UNLOADED).empty());
  letGo();
  EXPECT_EQ(call.get(), SVC_OK);
  EXPECT_EQ(release.get(), SVC_OK);
  EXPECT_EQ(gate.starts.load(), 1u) << "the record was still the instance's";
  EXPECT_EQ(events_.Names({SVC_EVENT_INSTANCE_RELEASED, SVC_EVENT_MODULE_UNLOADED}),
            V({"10:slow", "6:zqt"}));
}

TEST_F(InstanceTest, InstancesOfOneModuleShareOneLoadUntilTheLastIsReleased) {
  SVC_HANDLE first = Allocate("zqt", "one");
  SVC_HANDLE second = Allocate("zqt", "two");
  EXPECT_EQ(events_.Of(SVC_EVENT_MODULE_LOADED).size(), 1u);
  EXPECT_EQ(Lines("Mod: Driver zqt is already loaded, reusing module", TRACE_MODULE).size(), 1u);
  ASSERT_EQ(SvcReleaseInstance(first), SVC_OK);
  EXPECT_TRUE(events_.Of(SVC_EVENT_MODULE_UNLOADED).empty());
  EXPECT_EQ(Lines("Mod: Driver zqt is still in use, remaining loaded", TRACE_MODULE).size(), 1u);
  ASSERT_EQ(SvcReleaseInstance(second), SVC_OK);
  EXPECT_EQ(events_.Of(SVC_EVENT_MODULE_UNLOADED).size(), 1u);
}

TEST_F(InstanceTest, AModuleWithoutLibraryGivesAnInstanceOfTheFallbackThatStartsAndStops) {
  SVC_HANDLE handle = Allocate("zzz", "ghost");
  uint32_t type = 0;
  ASSERT_EQ(SvcGetInstanceTypeByHandle(handle, &type), SVC_OK);
  EXPECT_EQ(type, DRIVER_TYPE_UNKNOWN);
  EXPECT_EQ(Lines("Ins: Driver zzz could not be loaded", TRACE_CRITICAL).size(), 1u);
  EXPECT_EQ(Lines("Ins: Status 40: ", TRACE_CRITICAL).size(), 1u);
  ASSERT_EQ(SvcStartInstance(handle, 0), SVC_OK);
  EXPECT_EQ(SvcIsInstanceRunningByHandle(handle), 1u);
  EXPECT_EQ(SvcCallDriverByHandle(handle, IOCMD_CONFIGURATION, nullptr), SVC_NOT_HANDLED);
  ASSERT_EQ(SvcStopInstance(handle), SVC_OK);
  ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
}

TEST_F(InstanceTest, ANameIsNeededAndUnique) {
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    SVC_HANDLE handle = 99;
    EXPECT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "zqt", name, &handle), SVC_BAD_ARGUMENT);
    EXPECT_EQ(handle, 0u);
  }
  EXPECT_EQ(Lines("Ins: Instance cannot be loaded without a name", TRACE_CRITICAL).size(), 2u);

  SVC_HANDLE first = Allocate("zqt", "unique");
  SVC_HANDLE again = 0;
  EXPECT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "unk", "UNIQUE", &again), SVC_ALREADY_PRESENT);
  EXPECT_EQ(again, first);
  EXPECT_EQ(Lines("Ins: Duplicate instance of UNIQUE found", TRACE_CRITICAL).size(), 1u);
  // The type filter narrows the duplicate test: an instance of another type does not count.
  SVC_HANDLE other = 0;
  ASSERT_EQ(SvcAllocateInstance(0, DRIVER_TYPE_UNKNOWN, "unk", "unique", &other), SVC_OK);
  EXPECT_NE(other, first);
  EXPECT_EQ(events_.Of(SVC_EVENT_INSTANCE_ALLOCATED).size(), 2u);
  ASSERT_EQ(SvcReleaseInstance(other), SVC_OK);
  ASSERT_EQ(SvcReleaseInstance(first), SVC_OK);
}

// The support module is not re-entrant, and the kernel's support instance is its first instance.
TEST_F(InstanceTest, ASecondInstanceOfANonReentrantModuleIsARefusedDuplicate) {
  SVC_HANDLE first = SupportInstance();
  ASSERT_NE(first, 0u);
  SVC_HANDLE second = Allocate("sup", "s2");
  EXPECT_NE(StateWord(first) & INSTANCE_FLAG_ENABLED, 0u);
  EXPECT_EQ(StateWord(second), 0u);
  uint32_t type = 0;
  ASSERT_EQ(SvcGetInstanceTypeByHandle(second, &type), SVC_OK);
  EXPECT_EQ(type, DRIVER_TYPE_UNKNOWN);
  EXPECT_EQ(Lines("Ins: Driver sup for s2 is not reentrant", TRACE_CRITICAL).size(), 1u);
  EXPECT_EQ(Lines("Ins: Instance s2 of driver sup has been loaded", TRACE_MODULE).size(), 1u);
  EXPECT_TRUE(events_.Of(SVC_EVENT_INSTANCE_ALLOCATED).empty());

  EXPECT_EQ(SvcStartInstance(second, 0), SVC_NOT_REENTRANT);
  EXPECT_EQ(Lines("Ins: Instance s2 could not be started", TRACE_CRITICAL).size(), 1u);
  // Commands that reach any state find no I/O entry: not handled, and nothing is called.
  EXPECT_EQ(SvcCallDriverByHandle(second, IOCMD_PRE_REGISTER, nullptr), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcCallDriverByHandle(second, IOCMD_CONFIGURATION, nullptr), SVC_NOT_RUNNING);
  ASSERT_EQ(SvcReleaseInstance(second), SVC_OK);
  EXPECT_TRUE(Lines("Ins: Instance s2 of driver sup has been released").empty());
  EXPECT_EQ(events_.Names({SVC_EVENT_INSTANCE_RELEASED}), V({"10:s2"}));
  EXPECT_EQ(SvcIsInstanceRunningByHandle(first), 1u);  // the refusal left the first alone
}

TEST_F(InstanceTest, DiagnosticRowsShowTheStateAndOnlyTheStandardRowsOutliveAStop) {
  SVC_HANDLE enabled = Allocate("zqt", "shown");
  SVC_HANDLE refused = Allocate("sup", "refused");  // the support instance is the first
  EXPECT_TRUE(HasRow(enabled, "State=Enabled"));
  EXPECT_TRUE(HasRow(enabled, "Load state=Stopped"));
  EXPECT_TRUE(HasRow(refused, "State=Disabled"));
  EXPECT_TRUE(HasRow(refused, "Last status=37 (" + std::string(SvcGetErrorMessage(37)) + ")"));
  SVC_HANDLE driver = Allocate("zqt", "busy");
  ASSERT_EQ(SvcStartInstance(driver, 0), SVC_OK);
  EXPECT_TRUE(HasRow(driver, "Load state=Running"));
  size_t standard = Rows(driver).size();
  static const uint32_t kCounter = 42;
  WithRecord(driver, [](_tagSYSINS* record) {
    EXPECT_EQ(SvcAddDiagnosticDword(record, "Transfers", &kCounter), SVC_OK);
  });
  EXPECT_TRUE(HasRow(driver, "Transfers=42"));
  ASSERT_EQ(SvcStopInstance(driver), SVC_OK);
  EXPECT_FALSE(HasRow(driver, "Transfers=42"));
  EXPECT_EQ(Rows(driver).size(), standard);
  for (SVC_HANDLE handle : {driver, refused, enabled})
    ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
}

TEST_F(InstanceTest, AFailedStartLeavesTheInstanceStoppedWithItsStatus) {
  SVC_HANDLE handle = Allocate("zqt", "failing");
  EXPECT_EQ(SvcStartInstance(handle, 0), SVC_ACCESS_DENIED);
  EXPECT_EQ(StateWord(handle) & INSTANCE_LOAD_STATE_MASK, INSTANCE_STOPPED);
  WithRecord(handle, [](_tagSYSINS* record) { EXPECT_EQ(record->lastStatus, SVC_ACCESS_DENIED); });
  EXPECT_EQ(Lines("Ins: Instance failing could not be started", TRACE_CRITICAL).size(), 1u);
  EXPECT_EQ(Lines("Ins: Status 99: ", TRACE_CRITICAL).size(), 1u);
  EXPECT_TRUE(events_.Of(SVC_EVENT_INSTANCE_STARTED).empty());
  ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
}

TEST_F(InstanceTest, ConcurrentStartsOfOneInstanceSendOneStart) {
  SVC_HANDLE handle = Allocate("zqt", "raced");
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int index = 0; index < kThreads; ++index) {
    threads.emplace_back([&] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      if (SvcStartInstance(handle, 0) != SVC_OK) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(events_.Of(SVC_EVENT_INSTANCE_STARTED).size(), 1u);
  WithRecord(handle, [](_tagSYSINS* record) {
    EXPECT_EQ(reinterpret_cast<const uint32_t*>(record + 1)[0], 1u);  // the driver's count
  });
  ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
}

TEST_F(InstanceTest, AStopThatTheDriverNeverCompletesIsBoundedAndKeepsTheInstance) {
  fault_points::SetValue(kPrvInstanceStopWaitPoint, 200);
  SVC_HANDLE handle = Allocate("zqt", "hanging");
  ASSERT_EQ(SvcStartInstance(handle, 0), SVC_OK);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(SvcStopInstance(handle), SVC_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
  EXPECT_EQ(Lines("Ins: Instance hanging of driver zqt did not stop within 200 ms", TRACE_CRITICAL)
                .size(),
            1u);
  EXPECT_TRUE(Lines("has been stopped").empty());
  EXPECT_EQ(SvcReleaseInstance(handle), SVC_TIMEOUT);
  EXPECT_EQ(SvcIsInstanceHandleValid(handle), 1u);
  WithRecord(handle, [](_tagSYSINS* record) { SvcUpdateLoadState(record, INSTANCE_STOPPED); });
  ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
}

TEST_F(InstanceTest, ARecordNamesItsOwnHandle) {
  SVC_HANDLE handle = Allocate("zqt", "named");
  SVC_HANDLE named = 0;
  WithRecord(handle, [&](_tagSYSINS* record) {
    EXPECT_EQ(SvcGetInstanceHandle(record, &named), SVC_OK);
    EXPECT_EQ(SvcGetInstanceHandle(record, nullptr), SVC_BAD_ARGUMENT);
  });
  EXPECT_EQ(named, handle);
  EXPECT_EQ(SvcGetInstanceHandle(nullptr, &named), SVC_BAD_ARGUMENT);
  ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
}

// The stop's bound runs on the kernel clock, and a load-state change wakes the waiting stop
// at once, whatever is left of the bound.
TEST_F(InstanceTest, TheStopBoundRunsOnTheKernelClock) {
  static std::atomic<uint64_t> clock{1000000};
  PrvSetKernelClock([](void*) { return clock.load(); }, nullptr);
  fault_points::SetValue(kPrvInstanceStopWaitPoint, 60000);
  SVC_HANDLE handle = Allocate("zqt", "hangs-clocked");
  ASSERT_EQ(SvcStartInstance(handle, 0), SVC_OK);
  auto stop = std::async(std::launch::async, [handle] { return SvcStopInstance(handle); });
  ASSERT_TRUE(WaitUntil([&] { return events_.Of(SVC_EVENT_INSTANCE_STOPPING).size() == 1; }));
  // The stop may read its start time after any one step, so the clock moves on and the state
  // changes until the stop gives up; in real time that is far below the bound.
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] {
    clock.fetch_add(60000);
    WithRecord(handle, [](_tagSYSINS* record) {
      SvcUpdateLoadState(record, INSTANCE_RUNNING);
      SvcUpdateLoadState(record, INSTANCE_STOPPING);
    });
    return stop.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
  }));
  EXPECT_EQ(stop.get(), SVC_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  WithRecord(handle, [](_tagSYSINS* record) { SvcUpdateLoadState(record, INSTANCE_STOPPED); });
  PrvSetKernelClock(nullptr, nullptr);
  fault_points::SetValue(kPrvInstanceStopWaitPoint, 0);
  ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
}

TEST_F(InstanceTest, StopsWaitForTheDriverToReportAndASecondStopWaitsWithTheFirst) {
  SVC_HANDLE handle = Allocate("zqt", "hangs-until-told");
  ASSERT_EQ(SvcStartInstance(handle, 0), SVC_OK);
  std::atomic<uint32_t> results[2] = {{1234}, {1234}};
  std::thread first([&] { results[0] = SvcStopInstance(handle); });
  ASSERT_TRUE(WaitUntil([&] { return events_.Of(SVC_EVENT_INSTANCE_STOPPING).size() == 1; }));
  std::thread second([&] { results[1] = SvcStopInstance(handle); });
  EXPECT_EQ(results[0].load(), 1234u);
  WithRecord(handle, [](_tagSYSINS* record) { SvcUpdateLoadState(record, INSTANCE_STOPPED); });
  first.join();
  second.join();
  EXPECT_EQ(results[0].load(), SVC_OK);
  EXPECT_EQ(results[1].load(), SVC_OK);
  EXPECT_EQ(events_.Of(SVC_EVENT_INSTANCE_STOPPING).size(), 1u);
  ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
}

TEST_F(InstanceTest, ReleasingAnOwnerReleasesWhatItOwnsFirst) {
  uint32_t before = InstanceHandles();
  SVC_HANDLE parent = Allocate("zqt", "parent");
  SVC_HANDLE child = Allocate("zqt", "child", parent);
  Allocate("unk", "grandchild", child);
  Allocate("zqt", "sibling", parent);
  ASSERT_EQ(SvcReleaseInstance(parent), SVC_OK);
  EXPECT_EQ(events_.Names({SVC_EVENT_INSTANCE_RELEASED}),
            V({"10:grandchild", "10:child", "10:sibling", "10:parent"}));
  EXPECT_EQ(InstanceHandles(), before);
}

TEST_F(InstanceTest, CommandsReachAStoppedInstanceOnlyWithTheirFlag) {
  SVC_HANDLE handle = Allocate("zqt", "caller");
  const struct {
    uint32_t command;
    uint32_t stopped;
    uint32_t running;
  } cases[] = {
      {IOCMD_PRE_REGISTER, SVC_OK, SVC_OK},
      {IOCMD_CONFIGURATION, SVC_NOT_RUNNING, SVC_OK},
      {0x3020010, SVC_NOT_RUNNING, SVC_NOT_HANDLED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SvcCallDriverByHandle(handle, c.command, nullptr), c.stopped) << c.command;
  }
  ASSERT_EQ(SvcStartInstance(handle, 0), SVC_OK);
  for (const auto& c : cases) {
    EXPECT_EQ(SvcCallDriverByHandle(handle, c.command, nullptr), c.running) << c.command;
  }
  ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
  EXPECT_EQ(SvcCallDriverByHandle(handle, IOCMD_PRE_REGISTER, nullptr), SVC_INVALID_HANDLE);
}

uint32_t VirtualRoutine(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command != IOCMD_START) return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
  EXPECT_EQ(arguments[0].type, SVC_VT_HANDLE);
  EXPECT_EQ(arguments[0].value.handle, 0x1234u);
  return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
}

TEST_F(InstanceTest, AVirtualInstanceHasTheCallersRoutineAndTypeOnTheFallbackModule) {
  SVC_HANDLE handle = 0;
  ASSERT_EQ(SvcAllocateVirtualInstance(0, "virtual", 0x7777, 4096, &VirtualRoutine, &handle),
            SVC_OK);
  WithRecord(handle, [](_tagSYSINS* record) {
    EXPECT_EQ(record->instanceType, 0x7777u);
    EXPECT_EQ(record->dataSize, 4096u);
    EXPECT_STREQ(record->descriptor->shortName, "unk");
  });
  ASSERT_EQ(SvcStartInstance(handle, 0x1234), SVC_OK);
  EXPECT_EQ(SvcIsInstanceRunningByHandle(handle), 1u);
  ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
}

TEST_F(InstanceTest, FindingMatchesEveryKeyGiven) {
  SVC_HANDLE owner = Allocate("zqt", "finder");
  SVC_HANDLE plain = Allocate("unk", "plain", owner);
  SVC_HANDLE refused = Allocate("sup", "support-one");  // after the kernel's support instance
  SVC_HANDLE refusedToo = Allocate("sup", "support-two");
  ASSERT_EQ(SvcStartInstance(owner, 0), SVC_OK);
  SVC_GUID guid{};
  WithRecord(plain, [&](_tagSYSINS* record) { guid = record->guid; });
  struct Case {
    const char* what;
    const char* name;
    const char* module;
    const char* second;
    const SVC_GUID* guid;
    uint32_t mask;
    uint32_t type;
    uint32_t command;
    SVC_HANDLE owner;
    SVC_HANDLE expected;
  } cases[] = {
      {"name", "PLAIN", nullptr, nullptr, nullptr, INSTANCE_ANY, INSTANCE_ANY, INSTANCE_ANY, 0,
       plain},
      {"module", nullptr, "UNK", nullptr, nullptr, INSTANCE_ANY, INSTANCE_ANY, INSTANCE_ANY, 0,
       plain},
      {"module, the first in enumeration order", nullptr, "SUP", nullptr, nullptr, INSTANCE_ANY,
       INSTANCE_ANY, INSTANCE_ANY, 0, SupportInstance()},
      {"second text", nullptr, nullptr, "ZQT ALLOCATED", nullptr, INSTANCE_ANY, INSTANCE_ANY,
       INSTANCE_ANY, 0, owner},
      {"guid", nullptr, nullptr, nullptr, &guid, INSTANCE_ANY, INSTANCE_ANY, INSTANCE_ANY, 0,
       plain},
      {"type", nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY, kZqtType, INSTANCE_ANY, 0, owner},
      {"command answered 0", nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY, INSTANCE_ANY,
       IOCMD_CONFIGURATION, 0, owner},
      {"mask", "support-two", nullptr, nullptr, nullptr, INSTANCE_FLAG_ENABLED, INSTANCE_ANY,
       INSTANCE_ANY, 0, 0},
      {"owner", nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY, INSTANCE_ANY, INSTANCE_ANY, owner,
       plain},
      {"two keys that no instance has together", "plain", "zqt", nullptr, nullptr, INSTANCE_ANY,
       INSTANCE_ANY, INSTANCE_ANY, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SVC_HANDLE found = 99;
    uint32_t status = SvcFindInstanceEx(c.name, c.module, c.second, nullptr, c.guid, c.mask, c.type,
                                        c.command, nullptr, c.owner, &found);
    EXPECT_EQ(status, c.expected != 0 ? SVC_OK : SVC_NOT_FOUND);
    EXPECT_EQ(found, c.expected);
  }
  for (SVC_HANDLE handle : {refusedToo, refused, owner}) {
    ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
  }
}

TEST_F(InstanceTest, RegistrationDataMarksAnUpdateOnlyWhenItChanges) {
  SVC_HANDLE handle = Allocate("unk", "registered");
  WithRecord(handle, [this](_tagSYSINS* record) {
    uint32_t value = 0;
    EXPECT_EQ(SvcUpdateRegistrationInfo(record, 4, 7), SVC_NOT_HANDLED);
    EXPECT_EQ(SvcGetRegistrationInfo(record, 4, &value), SVC_NOT_HANDLED);
    EXPECT_EQ(SvcUpdateRegistrationInfo(record, 24, 7), SVC_BAD_ARGUMENT);
    EXPECT_EQ(UpdateLines("registered"), 0u);
    EXPECT_EQ(record->stateWord.load() & INSTANCE_FLAG_UPDATE_PENDING, 0u);

    EXPECT_EQ(SvcUpdateRegistrationInfo(record, 23, 7), SVC_OK);
    EXPECT_EQ(SvcGetRegistrationInfo(record, 23, &value), SVC_OK);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(UpdateLines("registered"), 1u);
    EXPECT_NE(record->stateWord.load() & INSTANCE_FLAG_UPDATE_PENDING, 0u);
    EXPECT_EQ(SvcUpdateRegistrationInfo(record, 23, 7), SVC_OK);
    EXPECT_EQ(UpdateLines("registered"), 1u);

    const uint32_t menu[] = {1, 2, 3};
    EXPECT_EQ(SvcUpdateContextMenu(record, 3, menu), SVC_OK);
    EXPECT_EQ(UpdateLines("registered"), 2u);
    EXPECT_EQ(SvcUpdateContextMenu(record, 3, menu), SVC_OK);
    EXPECT_EQ(UpdateLines("registered"), 2u);
    EXPECT_EQ(SvcUpdateContextMenu(record, 2, menu), SVC_OK);
    EXPECT_EQ(UpdateLines("registered"), 3u);
    EXPECT_EQ(record->contextMenu[2], 0u);
    EXPECT_EQ(SvcUpdateContextMenu(record, INSTANCE_CONTEXT_MENU_ENTRIES + 1, menu),
              SVC_BAD_ARGUMENT);

    EXPECT_EQ(SvcUpdateConfigPage(record, 0, 0x2001022F, 136), SVC_OK);
    EXPECT_EQ(SvcUpdateConfigPage(record, 0, 0x2001022F, 136), SVC_OK);
    EXPECT_EQ(UpdateLines("registered"), 4u);
    EXPECT_EQ(record->registration[2], 0x2001022Fu);
    EXPECT_EQ(record->registration[3], 136u);
  });
  ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
}

TEST_F(InstanceTest, ARemovedDriverGetsItsSuffixOnceAndALongNameIsCut) {
  const std::string longName(INSTANCE_NAME_BYTES - 3, 'n');
  for (const std::string& name : {std::string("removable"), longName}) {
    SCOPED_TRACE(name.size());
    SVC_HANDLE handle = Allocate("unk", name.c_str());
    WithRecord(handle, [&](_tagSYSINS* record) {
      EXPECT_EQ(SvcSetDriverRemoved(record), SVC_OK);
      EXPECT_EQ(SvcSetDriverRemoved(record), SVC_OK);
      std::string expected = (name + " (removed)").substr(0, INSTANCE_NAME_BYTES - 1);
      EXPECT_EQ(std::string(record->name), expected);
      EXPECT_NE(record->stateWord.load() & INSTANCE_FLAG_REMOVED, 0u);
    });
    ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
  }
}

// Each change the catalog must hear of asks the registration manager for a run within its
// default delay; a step that changes nothing leaves an earlier refresh as it was.
struct RegistrationAskCase {
  const char* what;
  const char* instance;
  void (*prepare)(_tagSYSINS* record);
  uint32_t (*act)(SVC_HANDLE handle, _tagSYSINS* record);
  size_t asks;  // update requests the act writes
};

const RegistrationAskCase kRegistrationAskCases[] = {
    // The driver's own change of the load state asks once more.
    {"successful start", "asker", nullptr,
     [](SVC_HANDLE handle, _tagSYSINS*) { return SvcStartInstance(handle, 0); }, 2},
    // Only the load state going back to stopped asks.
    {"failed start", "failing asker", nullptr,
     [](SVC_HANDLE handle, _tagSYSINS*) -> uint32_t {
       return SvcStartInstance(handle, 0) == SVC_ACCESS_DENIED ? SVC_OK : SVC_BAD_ARGUMENT;
     },
     1},
    {"driver removed", "removed asker", nullptr,
     [](SVC_HANDLE, _tagSYSINS* record) { return SvcSetDriverRemoved(record); }, 1},
    {"driver removed again", "removed twice",
     [](_tagSYSINS* record) { SUP_IGNORE_STATUS(SvcSetDriverRemoved(record)); },
     [](SVC_HANDLE, _tagSYSINS* record) { return SvcSetDriverRemoved(record); }, 0},
    {"registration word changed", "worded", nullptr,
     [](SVC_HANDLE, _tagSYSINS* record) { return SvcUpdateRegistrationInfo(record, 10, 1); }, 1},
    {"registration word unchanged", "worded twice",
     [](_tagSYSINS* record) { SUP_IGNORE_STATUS(SvcUpdateRegistrationInfo(record, 10, 1)); },
     [](SVC_HANDLE, _tagSYSINS* record) { return SvcUpdateRegistrationInfo(record, 10, 1); }, 0},
};

TEST_F(InstanceTest, ChangesForTheCatalogAskTheRegistrationManager) {
  const PRV_REGISTRATION_STATE before = PrvGetRegistrationState();
  for (const RegistrationAskCase& c : kRegistrationAskCases) {
    SCOPED_TRACE(c.what);
    SVC_HANDLE handle = Allocate("zqt", c.instance);
    _tagSYSINS* record = nullptr;
    WithRecord(handle, [&](_tagSYSINS* pinned) { record = pinned; });
    if (c.prepare != nullptr) c.prepare(record);
    PrvSetRegistrationState({SVC_REGISTRATION_REFRESH, 0, SVC_REGISTRATION_REFRESH_DELAY});
    const size_t asked =
        Lines("Reg: Request to update registration information", TRACE_REGISTRAR).size();
    EXPECT_EQ(c.act(handle, record), SVC_OK);
    EXPECT_EQ(Lines("Reg: Request to update registration information", TRACE_REGISTRAR).size(),
              asked + c.asks);
    const PRV_REGISTRATION_STATE after = PrvGetRegistrationState();
    EXPECT_EQ(after.needToRegister, c.asks != 0 ? 1u : 0u);
    EXPECT_EQ(after.delay, c.asks != 0 ? uint32_t{SVC_REGISTRATION_DEFAULT_DELAY}
                                       : uint32_t{SVC_REGISTRATION_REFRESH_DELAY});
    if (SvcIsInstanceRunningByHandle(handle) != 0) {
      ASSERT_EQ(SvcStopInstance(handle), SVC_OK);
    }
    ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
  }
  PrvSetRegistrationState(before);
}

TEST_F(InstanceTest, AProfileStartsTheEntriesOfItsOwner) {
  WriteConfig("profile.ini",
              "[modules]\n"
              "sup.a=first,zqt\n"
              "SUP=second, zqt\n"
              "sup.c=third\n"
              "other.d=foreign,zqt\n"
              "supper=nearly,zqt\n"
              "sup.e=,zqt\n"
              "sup.f=nomodule\n"
              "[third]\nmoduleName=zqt\n");
  SVC_HANDLE profile = OpenConfig("profile.ini");
  EXPECT_EQ(SvcLoadProfileInstances(0, profile, "sup"), SVC_OK);
  EXPECT_EQ(events_.Names({SVC_EVENT_INSTANCE_STARTED}), V({"7:first", "7:second", "7:third"}));
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  SVC_HANDLE handle = 0;
  for (const char* name : {"first", "second", "third"}) {
    ASSERT_EQ(SvcFindInstanceEx(name, "zqt", nullptr, nullptr, nullptr, INSTANCE_ANY, INSTANCE_ANY,
                                INSTANCE_ANY, nullptr, 0, &handle),
              SVC_OK)
        << name;
    ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
  }
}

TEST_F(InstanceTest, AutodetectionProbesTheCandidatesThatNoExclusionNames) {
  _tagOSSYMBOLS symbols{};
  ASSERT_EQ(SvcGetOSSymbols(&symbols), SVC_OK);
  ASSERT_GT(symbols.count, 0u);
  std::string symbol = symbols.symbols[0];
  WriteConfig("krdetect.ini",
              "[generic]\nsup.1=generic1,zqt\nsup.5=everywhere,zqt\n"
              "sup.6=nobody,unk\nother=foreign,zqt\n"
              "[generic.primary]\nsup=role,zqt\n"
              "[generic.secondary]\nsup=wrongrole,zqt\n"
              "[" +
                  symbol +
                  "]\nsup.3=bysymbol,zqt\nsup.4=excluded,zqt\n"
                  "[" +
                  symbol +
                  ".server]\nsup=server,zqt\n"
                  "[exclude." +
                  symbol +
                  "]\nsup=EXCLUDED,ZQT\n"
                  "[exclude.all]\nsup=everywhere,zqt\n");
  SVC_HANDLE profile = OpenConfig("krconfig.ini");
  EXPECT_EQ(SvcAutodetectProfileInstances(0, profile, "sup"), SVC_OK);
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  EXPECT_EQ(events_.Names({SVC_EVENT_INSTANCE_STARTED}),
            V({"7:generic1", "7:role", "7:bysymbol", "7:server"}));
  // Excluded candidates are not even asked; the fallback module is asked and says no.
  EXPECT_EQ(Lines("Ins: Driver zqt is autodectecting", TRACE_MODULE).size(), 4u);
  EXPECT_EQ(Lines("Ins: Driver unk is autodectecting", TRACE_MODULE).size(), 1u);
  for (const char* name : {"generic1", "role", "bysymbol", "server"}) {
    SVC_HANDLE handle = 0;
    ASSERT_EQ(SvcFindInstanceEx(name, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY,
                                INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, &handle),
              SVC_OK);
    ASSERT_EQ(SvcReleaseInstance(handle), SVC_OK);
  }
}

TEST_F(InstanceTest, AMissingAutodetectionProfileIsAFailure) {
  SVC_HANDLE profile = OpenConfig("krconfig.ini");
  EXPECT_EQ(SvcAutodetectProfileInstances(0, profile, "sup"), SVC_PROFILE_UNREADABLE);
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  EXPECT_EQ(Lines("Ins: Autodetection profile could not be opened", TRACE_CRITICAL).size(), 1u);
}

// A driver whose start opens a device and then waits at a gate the test opens; its stop
// closes the device. The start reads the device after the gate, so a stop that ran in
// between would have freed it under the start.
struct GatedDevice {
  uint32_t reads = 0;
};

// The commands a test driver was sent, in order, and the condition its waits sleep on.
struct NotedDriver {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;

  void Note(const std::string& call) {
    std::lock_guard<std::mutex> hold(mutex);
    calls.push_back(call);
    changed.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(mutex);
    return calls;
  }
};

struct GatedDriver : NotedDriver {
  bool open = false;
  bool inStart = false;
  uint32_t startResult = SVC_OK;
  bool stopsItself = false;  // the start stops its own instance
  SVC_HANDLE handle = 0;
  GatedDevice* device = nullptr;

  bool WaitInStart() {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, kTestWait, [this] { return inStart; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mutex);
    open = true;
    changed.notify_all();
  }
};

GatedDriver* g_gated = nullptr;

uint32_t GatedRoutine(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  GatedDriver& driver = *g_gated;
  if (command == IOCMD_STOP) {
    driver.Note("stop");
    delete driver.device;
    driver.device = nullptr;
    return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
  }
  if (command != IOCMD_START) return SVC_NOT_HANDLED;
  driver.Note("start");
  driver.device = new GatedDevice;
  GatedDevice* device = driver.device;
  if (driver.stopsItself) {
    EXPECT_EQ(SvcStopInstance(driver.handle), SVC_OK);
    driver.Note("start returns");
    return SVC_NOT_READY;
  }
  {
    std::unique_lock<std::mutex> hold(driver.mutex);
    driver.inStart = true;
    driver.changed.notify_all();
    EXPECT_TRUE(driver.changed.wait_for(hold, kTestWait, [&] { return driver.open; }));
  }
  ++device->reads;
  driver.Note("start returns");
  if (driver.startResult != SVC_OK) {
    delete driver.device;
    driver.device = nullptr;
    return driver.startResult;
  }
  return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
}

class GatedStartTest : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (HasFatalFailure()) return;
    g_gated = &driver_;
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "gated", 0x7778, 0, &GatedRoutine, &driver_.handle),
              SVC_OK);
  }
  void TearDown() override {
    if (driver_.handle != 0) {
      EXPECT_EQ(SvcReleaseInstance(driver_.handle), SVC_OK);
    }
    delete driver_.device;
    g_gated = nullptr;
    InstanceTest::TearDown();
  }

  GatedDriver driver_;
};

// A stop that comes while the driver's start still runs waits for that start: after a
// start that succeeded it stops the instance, after one that failed nothing is left to stop.
// The stop's bound is short so that its report shows it waiting before the gate opens.
TEST_F(GatedStartTest, AStopWaitsForARunningStartOfItsInstance) {
  struct Case {
    const char* what;
    uint32_t startResult;
    std::vector<std::string> calls;
    std::vector<std::string> events;
  } cases[] = {
      {"start succeeds", SVC_OK, V({"start", "start returns", "stop"}), V({"7:gated", "8:gated"})},
      {"start fails", SVC_NOT_READY, V({"start", "start returns"}), V({})},
  };
  fault_points::SetValue(kPrvInstanceStopWaitPoint, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver_.calls.clear();
    driver_.open = false;
    driver_.inStart = false;
    driver_.startResult = c.startResult;
    events_.Clear();
    size_t reports = Lines("Ins: Instance gated of driver unk is still starting after").size();
    auto start =
        std::async(std::launch::async, [this] { return SvcStartInstance(driver_.handle, 0); });
    ASSERT_TRUE(driver_.WaitInStart());
    auto stop = std::async(std::launch::async, [this] { return SvcStopInstance(driver_.handle); });
    // Either the stop reports that it waits, or it has reached the driver at once.
    ASSERT_TRUE(WaitUntil([&] {
      return Lines("Ins: Instance gated of driver unk is still starting after").size() > reports ||
             driver_.Calls().size() > 1;
    }));
    EXPECT_EQ(driver_.Calls(), V({"start"}));
    driver_.Open();
    EXPECT_EQ(start.get(), c.startResult);
    EXPECT_EQ(stop.get(), SVC_OK);
    EXPECT_EQ(driver_.Calls(), c.calls);
    EXPECT_EQ(events_.Names({SVC_EVENT_INSTANCE_STARTED, SVC_EVENT_INSTANCE_STOPPING}), c.events);
    EXPECT_EQ(StateWord(driver_.handle) & INSTANCE_LOAD_STATE_MASK, INSTANCE_STOPPED);
    EXPECT_EQ(driver_.device, nullptr);
  }
}

TEST_F(GatedStartTest, AStopOfAnInstanceNeverStartedCallsNothing) {
  EXPECT_EQ(SvcStopInstance(driver_.handle), SVC_OK);
  EXPECT_TRUE(driver_.Calls().empty());
  EXPECT_TRUE(events_.Of(SVC_EVENT_INSTANCE_STOPPING).empty());
  EXPECT_TRUE(Lines("has been stopped").empty());
}

// A driver that stops its own instance inside its start is not kept waiting for itself.
TEST_F(GatedStartTest, AStartThatStopsItsOwnInstanceIsNotKeptWaiting) {
  driver_.stopsItself = true;
  std::promise<uint32_t> result;
  std::future<uint32_t> started = result.get_future();
  std::thread starter([&] { result.set_value(SvcStartInstance(driver_.handle, 0)); });
  if (started.wait_for(kTestWait) != std::future_status::ready) {
    ADD_FAILURE() << "the start waits for its own stop";
    std::abort();  // the starting thread cannot be joined
  }
  starter.join();
  EXPECT_EQ(started.get(), SVC_NOT_READY);
  EXPECT_EQ(driver_.Calls(), V({"start", "stop", "start returns"}));
  EXPECT_EQ(StateWord(driver_.handle) & INSTANCE_LOAD_STATE_MASK, INSTANCE_STOPPED);
}

// A driver with commands that block inside the driver until the test releases them: a plain
// one and one that reaches any state. Its stop frees the device that a released call reads, so
// a stop that did not wait for the call would free it under the call.
constexpr uint32_t kBlockingCommand = 0x3020010;
constexpr uint32_t kBlockingAnyState = 0x3040010;
constexpr uint32_t kQuickCommand = 0x3020011;     // noted and answered at once
constexpr uint32_t kUnnotedAnyState = 0x3040011;  // reaches any state, not handled, not noted

struct CalledDriver : NotedDriver {
  bool released = false;
  uint32_t blocked = 0;
  uint32_t stopCommand = 0;    // the stop sends it to its own instance when not 0
  bool stopsFromCall = false;  // a blocking command calls its own instance and stops it instead
  bool stopReleases = false;   // the stop releases the blocked calls before it frees the device
  uint32_t selfStatus = 1234;  // of the stop's or the call's own call
  uint32_t stopStatus = 1234;  // of the stop made inside the call
  SVC_HANDLE handle = 0;
  GatedDevice* device = nullptr;

  bool WaitBlocked() {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, kTestWait, [this] { return blocked != 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex);
    released = true;
    changed.notify_all();
  }
};

CalledDriver* g_called = nullptr;

uint32_t CalledRoutine(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  CalledDriver& driver = *g_called;
  switch (command) {
    case IOCMD_START:
      driver.Note("start");
      driver.device = new GatedDevice;
      return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    case IOCMD_STOP:
      driver.Note("stop");
      if (driver.stopReleases) driver.Release();
      if (driver.stopCommand != 0) {
        driver.selfStatus = SvcCallDriver(instance, driver.stopCommand, nullptr);
      }
      delete driver.device;
      driver.device = nullptr;
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case kQuickCommand:
      driver.Note("quick");
      return SVC_OK;
    case kBlockingCommand:
    case kBlockingAnyState:
    case SVC_IOCMD_SERVICE_REQUEST:
      break;
    default:
      return SVC_NOT_HANDLED;
  }
  driver.Note("call");
  if (driver.stopsFromCall) {
    driver.selfStatus = SvcCallDriver(instance, kQuickCommand, nullptr);
    driver.stopStatus = SvcStopInstance(driver.handle);
    driver.Note("call returns");
    return SVC_OK;
  }
  GatedDevice* device = driver.device;
  {
    std::unique_lock<std::mutex> hold(driver.mutex);
    ++driver.blocked;
    driver.changed.notify_all();
    EXPECT_TRUE(driver.changed.wait_for(hold, kTestWait, [&] { return driver.released; }));
    --driver.blocked;
  }
  // A service's requests end before its stop frees what they use: the stop drains them.
  if (command != SVC_IOCMD_SERVICE_REQUEST) ++device->reads;
  driver.Note("call returns");
  return SVC_OK;
}

class DriverCallTest : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (HasFatalFailure()) return;
    g_called = &driver_;
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "called", 0x7779, 0, &CalledRoutine, &driver_.handle),
              SVC_OK);
  }
  void TearDown() override {
    PrvSetKernelClock(nullptr, nullptr);
    if (driver_.handle != 0) {
      EXPECT_EQ(SvcReleaseInstance(driver_.handle), SVC_OK);
    }
    delete driver_.device;
    g_called = nullptr;
    InstanceTest::TearDown();
  }

  uint32_t Call(uint32_t command) {
    return SvcCallDriverByHandle(driver_.handle, command, nullptr);
  }

  size_t WaitReports() {
    return Lines("Ins: Instance called of driver unk still has ", TRACE_CRITICAL).size();
  }

  CalledDriver driver_;
};

std::atomic<uint64_t> g_callClock{5000000};
constexpr uint64_t kReportPeriodMs = 180000;

// The milliseconds a wait report gives after "after ".
long ReportedMs(const std::string& line) {
  size_t at = line.find(" after ");
  return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + 7, nullptr, 10);
}

// A stop that comes while a call is inside the driver refuses new calls, as on a stopped
// instance, lets those that reach any state through, reports its wait on the kernel clock
// once per 180 s and sends the driver's stop only after the call returned. The next start
// takes the refusal away.
TEST_F(DriverCallTest, AStopWaitsForTheCallsInFlightAndRefusesNewOnes) {
  PrvSetKernelClock([](void*) { return g_callClock.load(); }, nullptr);
  const struct {
    const char* what;
    uint32_t command;
  } cases[] = {
      {"a plain command", kBlockingCommand},
      {"a command that reaches any state", kBlockingAnyState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver_.calls.clear();
    driver_.released = false;
    events_.Clear();
    ASSERT_EQ(SvcStartInstance(driver_.handle, 0), SVC_OK);
    auto call = std::async(std::launch::async, [this, &c] { return Call(c.command); });
    ASSERT_TRUE(driver_.WaitBlocked());
    size_t reports = WaitReports();
    auto stop = std::async(std::launch::async, [this] { return SvcStopInstance(driver_.handle); });
    // The refusal comes before the stop's event.
    ASSERT_TRUE(WaitUntil([&] { return events_.Of(SVC_EVENT_INSTANCE_STOPPING).size() == 1; }));
    EXPECT_EQ(Call(kQuickCommand), SVC_NOT_RUNNING);
    EXPECT_EQ(Call(kUnnotedAnyState), SVC_NOT_HANDLED);
    // Either the stop reports that it still waits, or it has reached the driver's stop.
    ASSERT_TRUE(WaitUntil([&] {
      g_callClock.fetch_add(kReportPeriodMs);
      EXPECT_EQ(Call(kUnnotedAnyState), SVC_NOT_HANDLED);  // its end wakes the stop
      return WaitReports() > reports || driver_.Calls().size() > 2 ||
             stop.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    }));
    EXPECT_EQ(driver_.Calls(), V({"start", "call"}));
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    std::vector<std::string> lines =
        Lines("Ins: Instance called of driver unk still has ", TRACE_CRITICAL);
    ASSERT_GT(lines.size(), reports);
    EXPECT_NE(lines[reports].find("driver calls in flight after"), std::string::npos);
    EXPECT_GE(ReportedMs(lines[reports]), static_cast<long>(kReportPeriodMs));
    driver_.Release();
    EXPECT_EQ(call.get(), SVC_OK);
    EXPECT_EQ(stop.get(), SVC_OK);
    EXPECT_EQ(driver_.Calls(), V({"start", "call", "call returns", "stop"}));
    EXPECT_EQ(StateWord(driver_.handle) & INSTANCE_LOAD_STATE_MASK, INSTANCE_STOPPED);
    EXPECT_EQ(Call(kQuickCommand), SVC_NOT_RUNNING);
    EXPECT_EQ(Call(kUnnotedAnyState), SVC_NOT_HANDLED);
    // A new start admits calls again.
    ASSERT_EQ(SvcStartInstance(driver_.handle, 0), SVC_OK);
    EXPECT_EQ(Call(kQuickCommand), SVC_OK);
    ASSERT_EQ(SvcStopInstance(driver_.handle), SVC_OK);
  }
}

// A driver that calls its own instance from inside its stop, or from inside a call that then
// stops its own instance, is served as before and not kept waiting for itself.
TEST_F(DriverCallTest, ADriverCallingItsOwnInstanceFromItsCommandsIsNotKeptWaiting) {
  const struct {
    const char* what;
    uint32_t stopCommand;
    bool stopsFromCall;
    std::vector<std::string> calls;
  } cases[] = {
      {"from its stop", kQuickCommand, false, V({"start", "stop", "quick"})},
      {"from a call that stops it", 0, true, V({"start", "call", "quick", "stop", "call returns"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver_.calls.clear();
    driver_.stopCommand = c.stopCommand;
    driver_.stopsFromCall = c.stopsFromCall;
    driver_.selfStatus = 1234;
    driver_.stopStatus = 1234;
    ASSERT_EQ(SvcStartInstance(driver_.handle, 0), SVC_OK);
    std::promise<uint32_t> result;
    std::future<uint32_t> done = result.get_future();
    std::thread caller([&] {
      result.set_value(c.stopsFromCall ? Call(kBlockingCommand) : SvcStopInstance(driver_.handle));
    });
    if (done.wait_for(kTestWait) != std::future_status::ready) {
      ADD_FAILURE() << "the driver waits for its own call";
      std::abort();  // the calling thread cannot be joined
    }
    caller.join();
    EXPECT_EQ(done.get(), SVC_OK);
    EXPECT_EQ(driver_.selfStatus, SVC_OK);
    EXPECT_EQ(driver_.stopStatus, c.stopsFromCall ? SVC_OK : 1234u);
    EXPECT_EQ(driver_.Calls(), c.calls);
    EXPECT_EQ(StateWord(driver_.handle) & INSTANCE_LOAD_STATE_MASK, INSTANCE_STOPPED);
  }
}

// A service request is not held against the stop: the driver's stop drains its requests itself
// (here by releasing the one it waits on), so a stop that waited for it first would never end.
TEST_F(DriverCallTest, AStopLeavesTheServiceRequestsInFlightToTheDriversStop) {
  driver_.stopReleases = true;
  ASSERT_EQ(SvcStartInstance(driver_.handle, 0), SVC_OK);
  auto request = std::async(std::launch::async, [this] { return Call(SVC_IOCMD_SERVICE_REQUEST); });
  ASSERT_TRUE(driver_.WaitBlocked());
  auto stop = std::async(std::launch::async, [this] { return SvcStopInstance(driver_.handle); });
  if (stop.wait_for(kTestWait) != std::future_status::ready) {
    ADD_FAILURE() << "the stop waits for a request that only the driver's stop ends";
    driver_.Release();
  }
  EXPECT_EQ(stop.get(), SVC_OK);
  EXPECT_EQ(request.get(), SVC_OK);
  std::vector<std::string> calls = driver_.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[2], "stop");
  EXPECT_EQ(StateWord(driver_.handle) & INSTANCE_LOAD_STATE_MASK, INSTANCE_STOPPED);
  // A new request finds the instance stopped.
  EXPECT_EQ(Call(SVC_IOCMD_SERVICE_REQUEST), SVC_NOT_RUNNING);
}

}  // namespace
