// Tests of the kernel start-up and shut-down: the basic services in order and their exact
// rollback, the manager tables and their reference counts, progress texts and start-up
// events, the program's environment from its arguments, the class layer's place in the
// order, the client SDK's entry points, and a program that starts and stops the kernel many
// times from an install tree of its own.
#include "sup/kernel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "dtb/sdk.h"
#include "fault_points.h"
#include "global_int.h"
#include "handle_fixture.h"
#include "kernel_int.h"
#include "kernel_tree.h"
#include "layers_int.h"
#include "osux_fixture.h"
#include "sup++/kcriticalsectionmanager.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/kmemorytracker.h"
#include "sup++/kqword.h"
#include "sup/event.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "trace_int.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using handle_fixture::TraceLine;
using handle_fixture::TraceLines;

constexpr uint32_t kEmbeddedBasic = SVC_START_EMBEDDED | SVC_START_BASIC_SERVICES;
constexpr uint32_t kClassLayerService = 20;

_tagSVCGLOBALDATA& Global() {
  return *SvcGetGlobalDataEx();
}

std::string Step(const char* what, uint32_t number) {
  return std::string(what) + " " + std::to_string(number);
}

// "start service 1" ... "start service 27".
std::vector<std::string> ServiceStarts(uint32_t from, uint32_t to) {
  std::vector<std::string> steps;
  for (uint32_t number = from; number <= to; ++number)
    steps.push_back(Step("start service", number));
  return steps;
}

// "stop service <from>" down to "stop service <to>".
std::vector<std::string> ServiceStops(uint32_t from, uint32_t to) {
  std::vector<std::string> steps;
  for (uint32_t number = from; number >= to && number > 0; --number) {
    steps.push_back(Step("stop service", number));
  }
  return steps;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// What the kernel did, in order: the seam's steps, the progress texts and the start-up
// events. A step can be made to fail or to run a probe of the test's own.
class Recorder {
 public:
  static uint64_t Hook(void* context, uint64_t step, uint64_t number, uint64_t value) {
    static_cast<Recorder*>(context)->OnStep(static_cast<uint32_t>(step),
                                            static_cast<uint32_t>(number));
    return value;
  }

  static uint32_t Events(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
    static_cast<Recorder*>(user->value.pointer)->OnEvent(eventId, arguments);
    return SVC_NOT_HANDLED;
  }

  // The start of that step fails with the status.
  void FailAt(uint32_t step, uint32_t number, uint32_t status) {
    points_.Clear(kPrvServiceStartFault);
    points_.Clear(kPrvManagerStartFault);
    if (status == SVC_OK) return;
    points_.Fail(step == PRV_STEP_START_SERVICE ? kPrvServiceStartFault : kPrvManagerStartFault,
                 number, status);
  }

  // Runs at every step of the seam, before the recording.
  void Probe(std::function<void(uint32_t step, uint32_t number)> probe) { probe_ = probe; }

  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_;
  }

  // Only the seam's steps of basic services, or everything else.
  std::vector<std::string> Services() { return Filtered(true); }
  std::vector<std::string> Others() { return Filtered(false); }

  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.clear();
  }

 private:
  void OnStep(uint32_t step, uint32_t number) {
    if (probe_) probe_(step, number);
    static const std::map<uint32_t, const char*> kNames = {
        {PRV_STEP_START_SERVICE, "start service"},
        {PRV_STEP_STOP_SERVICE, "stop service"},
        {PRV_STEP_START_MANAGER, "start manager"},
        {PRV_STEP_STOP_MANAGER, "stop manager"}};
    Add(Step(kNames.at(step), number));
  }

  void OnEvent(uint32_t eventId, const SVC_VARIANT* arguments) {
    switch (eventId) {
      case SVC_EVENT_PROGRESS:
        Add(std::string("progress ") + arguments[0].value.text);
        break;
      case SVC_EVENT_STARTUP_COMPLETE:
      case SVC_EVENT_MANAGER_FAILED:
        Add("event " + Hex(eventId) + " " + std::to_string(arguments[0].type) + " " +
            Hex(arguments[0].value.u32));
        break;
      case SVC_EVENT_SYSTEM_SHUTDOWN:
        Add("event " + Hex(eventId));
        break;
      default:
        break;
    }
  }

  void Add(std::string entry) {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.push_back(std::move(entry));
  }

  std::vector<std::string> Filtered(bool services) {
    std::vector<std::string> found;
    for (const std::string& entry : Entries()) {
      if ((entry.find(" service ") != std::string::npos) == services) found.push_back(entry);
    }
    return found;
  }

  std::mutex mutex_;
  std::vector<std::string> entries_;
  std::function<void(uint32_t, uint32_t)> probe_;
  fault_points::Guard points_;
};

using TempTree = osux_fixture::TempDir;

std::string PathMap(PATH_MAP map) {
  char text[SVC_PATH_BYTES];
  if (SvcGetPathMap(map, sizeof text, text) != SVC_OK) return "<unset>";
  return text;
}

// An install tree with its system profile and message catalogs.
void MakeInstallTree(const TempTree& tree) {
  fs::create_directories(tree.path() / "lin" / "x86_64" / "resource");
  fs::create_directories(tree.path() / "config");
  // The System Manager loads the support and error catalogs from below the program directory.
  for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
    fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                  tree.path() / "lin" / "x86_64" / "resource" / catalog);
  }
  // A start with the Connection Manager binds the master socket: to loopback on a port of
  // the test's own, never the node's default port.
  std::ofstream profile(tree.path() / "config" / "krconfig.ini");
  profile << kernel_tree::LoopbackProfile(kernel_tree::FreePort());
}

class KernelTest : public ::testing::Test {
 protected:
  // Starts without arguments take the system profile of the test's own tree.
  void SetUp() override {
    MakeInstallTree(tree_);
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, (tree_ / "config").c_str()), SVC_OK);
    PrvSetTraceSink(&TraceLines::Sink, &trace_);
    points_.Probe(kPrvKernelStepPoint, &Recorder::Hook, &recorder_);
    SVC_VARIANT user{};
    user.type = SVC_VT_POINTER;
    user.value.pointer = &recorder_;
    ASSERT_EQ(SvcAllocateEventHandler(&Recorder::Events, "Test: Kernel events", 0, &user, nullptr),
              SVC_OK);
  }

  void TearDown() override {
    recorder_.FailAt(0, 0, SVC_OK);
    recorder_.Probe(nullptr);
    StopEverything();
    points_.Clear(kPrvKernelStepPoint);
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    PrvSetLogDirectory(nullptr);
    PrvSetTraceSink(nullptr, nullptr);
  }

  // Lowers every count to 0, however often the test started.
  static void StopEverything() {
    for (int pass = 0; pass < 8 && AnyCount(); ++pass) SUP_IGNORE_STATUS(SvcDeinitialize(~0u));
    EXPECT_FALSE(AnyCount());
  }

  static bool AnyCount() {
    for (uint32_t count : Global().managerCount) {
      if (count != 0) return true;
    }
    return false;
  }

  static std::map<uint32_t, uint32_t> Counts() {
    std::map<uint32_t, uint32_t> counts;
    for (uint32_t bit = 0; bit < GLOBAL_MANAGER_BITS; ++bit) {
      if (Global().managerCount[bit] != 0) counts[bit] = Global().managerCount[bit];
    }
    return counts;
  }

  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> found;
    for (const TraceLine& line : trace_.Matching(text)) found.push_back(line.text);
    return found;
  }

  TempTree tree_;
  fault_points::Guard points_;
  Recorder recorder_;
  TraceLines trace_;
};

TEST_F(KernelTest, BasicServicesStartInTheirOrderAndStopInReverseWithoutLeaks) {
  ASSERT_EQ(SvcInitialize(kEmbeddedBasic, 0, nullptr), SVC_OK);
  EXPECT_EQ(recorder_.Services(), ServiceStarts(1, PRV_BASIC_SERVICE_COUNT));
  EXPECT_EQ(Counts(), (std::map<uint32_t, uint32_t>{{0, 1}}));
  recorder_.Clear();

  EXPECT_EQ(SvcDeinitialize(kEmbeddedBasic), SVC_OK);
  EXPECT_EQ(recorder_.Services(), ServiceStops(PRV_BASIC_SERVICE_COUNT, 1));
  EXPECT_TRUE(Counts().empty());
  EXPECT_TRUE(Lines("was not released").empty());
  EXPECT_TRUE(Lines("Unreleased object").empty());
}

// A failing basic service returns its status; exactly the services before it are stopped,
// in reverse, and the kernel starts cleanly afterwards.
class BasicServiceFaultTest : public KernelTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BasicServiceFaultTest, FailureReturnsItsStatusAndStopsTheEarlierServicesInReverse) {
  const uint32_t failing = GetParam();
  const uint32_t status = 1000 + failing;
  recorder_.FailAt(PRV_STEP_START_SERVICE, failing, status);
  EXPECT_EQ(SvcInitialize(kEmbeddedBasic, 0, nullptr), status);
  EXPECT_EQ(recorder_.Services(), Join({ServiceStarts(1, failing), ServiceStops(failing - 1, 1)}));
  EXPECT_TRUE(Counts().empty());
  EXPECT_EQ(SvcGetGlobal(), nullptr);
  EXPECT_EQ(Global().globalLock.valid, 0u);

  recorder_.FailAt(0, 0, SVC_OK);
  recorder_.Clear();
  ASSERT_EQ(SvcInitialize(kEmbeddedBasic, 0, nullptr), SVC_OK);
  EXPECT_EQ(recorder_.Services(), ServiceStarts(1, PRV_BASIC_SERVICE_COUNT));
  EXPECT_NE(SvcGetGlobal(), nullptr);
  EXPECT_EQ(SvcDeinitialize(kEmbeddedBasic), SVC_OK);
  EXPECT_TRUE(Lines("was not released").empty());
}

INSTANTIATE_TEST_SUITE_P(Services, BasicServiceFaultTest,
                         ::testing::Values(1u, 2u, 5u, 6u, 8u, 9u, 11u, 13u, 15u, 18u, 20u, 21u,
                                           23u, 27u));

struct ThrowCase {
  const char* name;
  uint32_t step;
  uint32_t number;
  std::function<void()> raise;
  uint32_t status;
};

TEST_F(KernelTest, AnExceptionFromAStartIsThatStartsFailure) {
  const ThrowCase cases[] = {
      {"out of memory in a basic service", PRV_STEP_START_SERVICE, 9,
       [] { throw std::bad_alloc(); }, SVC_NO_MEMORY},
      {"other exception in a manager", PRV_STEP_START_MANAGER, 18,
       [] { throw std::runtime_error("refused"); }, SVC_BAD_ARGUMENT},
  };
  for (const ThrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    recorder_.Probe([&c](uint32_t step, uint32_t number) {
      if (step == c.step && number == c.number) c.raise();
    });
    EXPECT_EQ(SvcInitialize(kEmbeddedBasic | SVC_START_SECURITY, 0, nullptr), c.status);
    EXPECT_TRUE(Counts().empty());
    std::vector<std::string> services = recorder_.Services();
    ASSERT_FALSE(services.empty());
    EXPECT_EQ(services.back(), "stop service 1");
  }
  EXPECT_EQ(Lines("Sup: A kernel manager ended by an exception").size(), 1u);
}

TEST_F(KernelTest, TheClassLayerStartsAfterShellCommandsAndStopsAfterTheProfileManager) {
  std::map<std::string, bool> globalSeen;
  uint32_t refusedCode = 0;
  recorder_.Probe([&](uint32_t step, uint32_t number) {
    bool present = SvcGetGlobal() != nullptr && SvcGetCriticalSectionManager() != nullptr &&
                   SupMemoryTracker != nullptr;
    if (number == kClassLayerService || number == kClassLayerService + 1) {
      globalSeen[Step(step == PRV_STEP_START_SERVICE ? "start" : "stop", number)] = present;
    }
    if (step == PRV_STEP_START_SERVICE && number == kClassLayerService) {
      try {
        KB::KQword early;
      } catch (const KB::KError& error) {
        refusedCode = error.GetCcode();
      }
    }
  });
  ASSERT_EQ(SvcInitialize(kEmbeddedBasic, 0, nullptr), SVC_OK);
  EXPECT_EQ(refusedCode, SVC_BAD_ARGUMENT);
  EXPECT_EQ(Lines("Sup++: Incorrect init order detected").size(), 1u);
  KB::KQword later(7);
  EXPECT_EQ(later.GetDword64(), 7u);
  EXPECT_EQ(SvcDeinitialize(kEmbeddedBasic), SVC_OK);

  // Start probes run before the service starts, stop probes after it stopped.
  EXPECT_EQ(globalSeen,
            (std::map<std::string, bool>{
                {"start 20", false}, {"start 21", true}, {"stop 21", true}, {"stop 20", false}}));
  EXPECT_EQ(SvcGetGlobal(), nullptr);
  EXPECT_EQ(SvcGetCriticalSectionManager(), nullptr);
  EXPECT_EQ(SupMemoryTracker, nullptr);
}

TEST_F(KernelTest, ASecondStartOfARunningManagerOnlyCountsIt) {
  ASSERT_EQ(SvcInitialize(kEmbeddedBasic | SVC_START_CONNECTION, 0, nullptr), SVC_OK);
  EXPECT_EQ(Counts(), (std::map<uint32_t, uint32_t>{{0, 1}, {2, 1}}));
  recorder_.Clear();

  ASSERT_EQ(SvcInitialize(SVC_START_CONNECTION, 0, nullptr), SVC_OK);
  EXPECT_EQ(Counts(), (std::map<uint32_t, uint32_t>{{0, 1}, {2, 2}}));
  EXPECT_EQ(recorder_.Entries(), (std::vector<std::string>{"event 0x10011 5 0x4"}));
  recorder_.Clear();

  EXPECT_EQ(SvcDeinitialize(SVC_START_CONNECTION), SVC_OK);
  EXPECT_EQ(Counts(), (std::map<uint32_t, uint32_t>{{0, 1}, {2, 1}}));
  EXPECT_TRUE(recorder_.Entries().empty());

  EXPECT_EQ(SvcDeinitialize(kEmbeddedBasic | SVC_START_CONNECTION), SVC_OK);
  EXPECT_TRUE(Counts().empty());
  EXPECT_EQ(recorder_.Others(), (std::vector<std::string>{
                                    "progress Deinitializing Connection Manager", "stop manager 2",
                                    "progress Deinitializing Basic Services", "stop manager 0"}));
}

// Managers added from inside a running kernel count as a second start does, but the kernel's
// start flags stay those of its program's start: mode bits in the request select nothing, and
// a failed start undoes only what it counted.
TEST_F(KernelTest, ManagersAddedByBitLeaveTheStartFlags) {
  const uint32_t start = kEmbeddedBasic | SVC_START_DR_MODE | SVC_START_CONNECTION;
  EXPECT_EQ(PrvStartManagerBits(SVC_START_CONNECTION), SVC_OK) << "no kernel runs";
  EXPECT_TRUE(Counts().empty());
  ASSERT_EQ(SvcInitialize(start, 0, nullptr), SVC_OK);

  ASSERT_EQ(PrvStartManagerBits(SVC_START_CONNECTION | SVC_START_SECURITY | 0x80000000u), SVC_OK);
  EXPECT_EQ(Counts(), (std::map<uint32_t, uint32_t>{{0, 1}, {2, 2}, {18, 1}}));
  EXPECT_EQ(Global().startFlags.load(), start);
  EXPECT_EQ(SvcIsDrMode(), 1u);
  EXPECT_EQ(PrvStopManagerBits(SVC_START_CONNECTION | SVC_START_SECURITY | 0x80000000u), SVC_OK);
  EXPECT_EQ(Counts(), (std::map<uint32_t, uint32_t>{{0, 1}, {2, 1}}));
  EXPECT_EQ(Global().startFlags.load(), start);

  recorder_.FailAt(PRV_STEP_START_MANAGER, 1, 77);
  EXPECT_EQ(PrvStartManagerBits(SVC_START_SECURITY | SVC_START_CONNECTION | SVC_START_SYSTEM), 77u);
  EXPECT_EQ(Counts(), (std::map<uint32_t, uint32_t>{{0, 1}, {2, 1}}));
  EXPECT_EQ(Global().startFlags.load(), start);

  EXPECT_EQ(SvcDeinitialize(start), SVC_OK);
  EXPECT_TRUE(Counts().empty());
}

TEST_F(KernelTest, AManagerAddedToARunningKernelStartsWithItsMessages) {
  ASSERT_EQ(SvcInitialize(kEmbeddedBasic, 0, nullptr), SVC_OK);
  recorder_.Clear();
  ASSERT_EQ(SvcInitialize(SVC_START_CONNECTION, 0, nullptr), SVC_OK);
  EXPECT_EQ(recorder_.Entries(),
            (std::vector<std::string>{"progress Initializing Connection Manager", "start manager 2",
                                      "event 0x10011 5 0x4"}));
  EXPECT_EQ(Lines("Sup: Starting to initialize: Connection Manager").size(), 1u);
  EXPECT_EQ(Counts(), (std::map<uint32_t, uint32_t>{{0, 1}, {2, 1}}));
}

TEST_F(KernelTest, CallsOnAStoppedKernelWithoutBitZeroChangeNothing) {
  EXPECT_EQ(SvcInitialize(SVC_START_CONNECTION | SVC_START_SECURITY, 0, nullptr), SVC_OK);
  EXPECT_EQ(SvcDeinitialize(SVC_START_CONNECTION | SVC_START_REGISTRATION), SVC_OK);
  EXPECT_TRUE(recorder_.Entries().empty());
  EXPECT_TRUE(Counts().empty());
}

struct ManagerFaultCase {
  const char* name;
  uint32_t earlier;  // flags of a successful call before, or 0
  uint32_t flags;
  uint32_t failingBit;
  std::vector<std::string> steps;  // what the failing call does, services aside
  bool rollsBackServices;
  std::map<uint32_t, uint32_t> countsAfter;
};

TEST_F(KernelTest, AFailingManagerUndoesExactlyWhatItsCallCounted) {
  constexpr uint32_t kStatus = 4321;
  const ManagerFaultCase cases[] = {
      {"first call: everything it started stops",
       0,
       kEmbeddedBasic | SVC_START_SECURITY | SVC_START_CONNECTION,
       2,
       {"progress Initializing Basic Services", "start manager 0",
        "progress Initializing Security Manager", "start manager 18",
        "progress Initializing Connection Manager", "start manager 2",
        "progress Deinitializing Security Manager", "stop manager 18",
        "progress Deinitializing Basic Services", "stop manager 0"},
       true,
       {}},
      {"basic services of an earlier call keep running",
       kEmbeddedBasic,
       SVC_START_SECURITY | SVC_START_CONNECTION,
       2,
       {"progress Initializing Security Manager", "start manager 18",
        "progress Initializing Connection Manager", "start manager 2",
        "progress Deinitializing Security Manager", "stop manager 18"},
       false,
       {{0, 1}}},
      {"a running manager only gives back this call's count",
       kEmbeddedBasic | SVC_START_SECURITY,
       SVC_START_SECURITY | SVC_START_SYSTEM,
       1,
       {"progress Initializing System Manager", "start manager 1"},
       false,
       {{0, 1}, {18, 1}}},
      {"a running manager after the failing one keeps its count",
       kEmbeddedBasic | SVC_START_DRIVER,
       SVC_START_EMBEDDED | SVC_START_SYSTEM | SVC_START_CONNECTION | SVC_START_DRIVER,
       2,
       {"progress Initializing System Manager", "start manager 1",
        "progress Initializing Connection Manager", "start manager 2", "event 0x10016 13 0x10E1",
        "progress Deinitializing System Manager", "stop manager 1"},
       false,
       {{0, 1}, {17, 1}}},
      {"with the System Manager up the failure is announced",
       0,
       kEmbeddedBasic | SVC_START_SYSTEM | SVC_START_CONNECTION,
       2,
       {"progress Initializing Basic Services", "start manager 0",
        "progress Initializing System Manager", "start manager 1",
        "progress Initializing Connection Manager", "start manager 2", "event 0x10016 13 0x10E1",
        "progress Deinitializing System Manager", "stop manager 1",
        "progress Deinitializing Basic Services", "stop manager 0"},
       true,
       {}},
  };
  for (const ManagerFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.FailAt(0, 0, SVC_OK);
    if (c.earlier != 0) {
      ASSERT_EQ(SvcInitialize(c.earlier, 0, nullptr), SVC_OK);
    }
    recorder_.Clear();
    recorder_.FailAt(PRV_STEP_START_MANAGER, c.failingBit, kStatus);
    EXPECT_EQ(SvcInitialize(c.flags, 0, nullptr), kStatus);
    EXPECT_EQ(recorder_.Others(), c.steps);
    std::vector<std::string> services = recorder_.Services();
    EXPECT_EQ(!services.empty() && services.back() == "stop service 1", c.rollsBackServices);
    EXPECT_EQ(Counts(), c.countsAfter);
    recorder_.FailAt(0, 0, SVC_OK);
    StopEverything();
  }
}

TEST_F(KernelTest, StartUpAnnouncesItsProgressAndItsEnd) {
  constexpr uint32_t kFlags = kEmbeddedBasic | SVC_START_SECURITY;
  ASSERT_EQ(SvcInitialize(kFlags, 0, nullptr), SVC_OK);
  EXPECT_EQ(recorder_.Others(),
            (std::vector<std::string>{"progress Initializing Basic Services", "start manager 0",
                                      "progress Initializing Security Manager", "start manager 18",
                                      "event 0x10011 5 0x80040001"}));
  std::vector<TraceLine> init;
  for (const TraceLine& line : trace_.Matching("Sup: ")) {
    if (line.traceClass == TRACE_INIT) init.push_back(line);
  }
  ASSERT_EQ(init.size(), 4u);
  EXPECT_EQ(init[0].text, "Sup: Starting to initialize: Basic Services");
  EXPECT_EQ(init[1].text, "Sup: Completed initialization of: Basic Services");
  EXPECT_EQ(init[2].text, "Sup: Starting to initialize: Security Manager");
  EXPECT_EQ(init[3].text, "Sup: Completed initialization of: Security Manager");
  recorder_.Clear();

  EXPECT_EQ(SvcDeinitialize(kFlags), SVC_OK);
  EXPECT_EQ(recorder_.Others(),
            (std::vector<std::string>{"progress Deinitializing Security Manager", "stop manager 18",
                                      "progress Deinitializing Basic Services", "stop manager 0"}));
}

// Embedded programs get an empty profile in place of a missing one; others cannot start:
// the language manager, a basic service, already needs the system profile, so the basic
// services undo themselves and no manager is left counted.
TEST_F(KernelTest, ASystemProfileThatCannotBeOpenedFailsTheStart) {
  fs::remove(tree_.path() / "config" / "krconfig.ini");
  const std::string program = tree_ / "lin/x86_64/kernel_test";
  const char* arguments[] = {program.c_str()};
  EXPECT_EQ(SvcInitialize(SVC_START_BASIC_SERVICES | SVC_START_SECURITY, 1, arguments), 32u);
  EXPECT_EQ(recorder_.Others(),
            (std::vector<std::string>{"progress Initializing Basic Services", "start manager 0"}));
  EXPECT_EQ(recorder_.Services().back(), "stop service 1");
  EXPECT_TRUE(Counts().empty());
}

TEST_F(KernelTest, TheShutdownEventPrecedesOnlyTheRegistrationManagersLastStop) {
  constexpr uint32_t kFlags = kEmbeddedBasic | SVC_START_REGISTRATION;
  ASSERT_EQ(SvcInitialize(kFlags, 0, nullptr), SVC_OK);
  ASSERT_EQ(SvcInitialize(SVC_START_REGISTRATION, 0, nullptr), SVC_OK);
  recorder_.Clear();
  EXPECT_EQ(SvcDeinitialize(SVC_START_REGISTRATION), SVC_OK);
  EXPECT_TRUE(recorder_.Entries().empty());

  EXPECT_EQ(SvcDeinitialize(kFlags), SVC_OK);
  std::vector<std::string> others = recorder_.Others();
  ASSERT_GE(others.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(others.begin(), others.begin() + 3),
            (std::vector<std::string>{"progress Deinitializing Registration Manager",
                                      "event 0x10013", "stop manager 19"}));
}

TEST_F(KernelTest, ProgressTextIsCutTo511Bytes) {
  const std::string longText(600, 'x');
  EXPECT_EQ(SvcInitDeinitMessage("%s", longText.c_str()), SVC_OK);
  EXPECT_EQ(recorder_.Entries(), (std::vector<std::string>{"progress " + std::string(511, 'x')}));
}

TEST_F(KernelTest, StartFlagsFollowTheLatestCallAndTheFatalErrorIsCleared) {
  Global().fatalError.store(41);
  ASSERT_EQ(SvcInitialize(kEmbeddedBasic | SVC_START_DR_MODE, 0, nullptr), SVC_OK);
  EXPECT_EQ(Global().fatalError.load(), SVC_OK);
  EXPECT_EQ(SvcIsDrMode(), 1u);

  Global().fatalError.store(41);
  EXPECT_EQ(SvcDeinitialize(kEmbeddedBasic), SVC_OK);
  EXPECT_EQ(Global().fatalError.load(), SVC_OK);
  EXPECT_EQ(Global().startFlags.load(), kEmbeddedBasic);
  EXPECT_EQ(SvcIsDrMode(), 0u);

  // A failed start leaves the flags of its rollback: the bits it had counted.
  recorder_.FailAt(PRV_STEP_START_MANAGER, 2, 77);
  EXPECT_EQ(
      SvcInitialize(kEmbeddedBasic | SVC_START_DR_MODE | SVC_START_SECURITY | SVC_START_CONNECTION,
                    0, nullptr),
      77u);
  EXPECT_EQ(Global().startFlags.load(), kEmbeddedBasic | SVC_START_SECURITY);
  EXPECT_EQ(SvcIsDrMode(), 0u);
}

TEST_F(KernelTest, TheGlobalDataLockLivesWithTheBasicServices) {
  EXPECT_EQ(Global().globalLock.valid, 0u);
  ASSERT_EQ(SvcInitialize(kEmbeddedBasic, 0, nullptr), SVC_OK);
  EXPECT_NE(Global().globalLock.valid, 0u);
  EXPECT_EQ(SvcLockGlobalData(), SVC_OK);
  EXPECT_EQ(SvcUnlockGlobalData(), SVC_OK);
  EXPECT_EQ(SvcDeinitialize(kEmbeddedBasic), SVC_OK);
  EXPECT_EQ(Global().globalLock.valid, 0u);
}

TEST_F(KernelTest, TheClientSdkStartsWithItsFlagsAndNeedsAProgramPathOnLinux) {
  EXPECT_EQ(KbSdkInitialize(nullptr), SVC_NOT_FOUND);
  EXPECT_TRUE(recorder_.Entries().empty());
  EXPECT_TRUE(Counts().empty());

  ASSERT_EQ(KbSdkInitialize("/opt/sdk/lin/x86_64/client"), SVC_OK);
  EXPECT_EQ(Global().startFlags.load(), SVC_START_CLIENT_SDK);
  EXPECT_EQ(Counts(), (std::map<uint32_t, uint32_t>{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(KbSdkDeInitialize(), SVC_OK);
  EXPECT_TRUE(Counts().empty());
}

// The environment is set up before the first service starts, so a start made to fail at
// once shows it without touching any file.
struct EnvironmentCase {
  const char* name;
  std::vector<std::string> arguments;
  std::map<PATH_MAP, std::string> maps;
  std::string programName;
  std::string commandLine;
};

class EnvironmentTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    recorder_.FailAt(PRV_STEP_START_SERVICE, 1, 99);
  }

  static uint32_t StartWith(uint32_t flags, const std::vector<std::string>& arguments) {
    std::vector<const char*> vector;
    for (const std::string& argument : arguments) vector.push_back(argument.c_str());
    return SvcInitialize(flags, static_cast<uint32_t>(vector.size()),
                         vector.empty() ? nullptr : vector.data());
  }

  static void ExpectMaps(const std::map<PATH_MAP, std::string>& maps) {
    for (const auto& [map, text] : maps) EXPECT_EQ(PathMap(map), text) << "path map " << map;
  }
};

TEST_F(EnvironmentTest, TheProgramPathGivesThePathMapsNameAndCommandLine) {
  const std::string longName(300, 'p');
  const std::string arg200(200, 'a');
  const std::string arg300(300, 'b');
  const EnvironmentCase cases[] = {
      {"three levels below the root",
       {"/a/b/c/prog", "-x", "y"},
       {{3, "/a/b/c"},
        {2, "/a"},
        {4, "/a/resource"},
        {1, ""},
        {7, "/a/log"},
        {25, "/a/help"},
        {6, "/a/config"}},
       "prog",
       "/a/b/c/prog -x y"},
      {"no directory",
       {"prog"},
       {{3, ""}, {2, ""}, {1, ""}, {7, "log"}, {6, "config"}},
       "prog",
       "prog"},
      {"deeper tree",
       {"/srv/kr/lin/x86_64/krlinkrn"},
       {{3, "/srv/kr/lin/x86_64"}, {2, "/srv/kr"}, {1, "/srv"}, {4, "/srv/kr/resource"}},
       "krlinkrn",
       "/srv/kr/lin/x86_64/krlinkrn"},
      {"long program name",
       {"/t/" + longName},
       {{3, "/t"}},
       std::string(255, 'p'),
       "/t/" + longName},
      {"the argument that reaches the limit ends the line",
       {arg200, arg300, std::string(9, 'c'), "d"},
       {},
       arg200,
       arg200 + " " + arg300},
      {"an argument that just fits is kept",
       {arg200, arg300, std::string(8, 'c')},
       {},
       arg200,
       arg200 + " " + arg300 + " " + std::string(8, 'c')},
  };
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StartWith(SVC_START_BASIC_SERVICES, c.arguments), 99u);
    ExpectMaps(c.maps);
    EXPECT_EQ(std::string(Global().programName), c.programName);
    EXPECT_EQ(std::string(Global().commandLine), c.commandLine);
    EXPECT_LE(std::string(Global().commandLine).size(), 511u);
    EXPECT_EQ(Global().environmentReady, 1u);
  }
}

TEST_F(EnvironmentTest, WithoutArgumentsOrInEmbeddedModeTheEnvironmentStaysAsItWas) {
  ASSERT_EQ(StartWith(SVC_START_BASIC_SERVICES, {"/a/b/c/prog", "-x"}), 99u);
  const std::map<PATH_MAP, std::string> before = {{3, "/a/b/c"}, {2, "/a"}, {7, "/a/log"}};
  const struct {
    const char* name;
    uint32_t flags;
    std::vector<std::string> arguments;
  } cases[] = {
      {"null vector", SVC_START_BASIC_SERVICES, {}},
      {"embedded", kEmbeddedBasic, {"/x/y/z/other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StartWith(c.flags, c.arguments), 99u);
    ExpectMaps(before);
    EXPECT_EQ(std::string(Global().programName), "prog");
    EXPECT_EQ(std::string(Global().commandLine), "/a/b/c/prog -x");
  }
}

// A real start from an install tree: the log goes to its log directory, the maps that need
// the memory and file managers are there once the kernel runs, and a second start while it
// runs does not set the environment up again.
TEST_F(KernelTest, ARunningKernelFromAnInstallTreeHasAllItsPathMaps) {
  TempTree tree;
  MakeInstallTree(tree);
  const std::string program = tree / "lin/x86_64/kernel_test";
  const char* first[] = {program.c_str()};
  ASSERT_EQ(SvcInitialize(SVC_START_BASIC_SERVICES, 1, first), SVC_OK);
  EXPECT_EQ(PathMap(PATH_MAP_SCRIPTS), tree / "scripts");
  EXPECT_EQ(PathMap(PATH_MAP_FILE_SYSTEM_ROOT), "/");
  EXPECT_EQ(PathMap(PATH_MAP_CONFIG), tree / "config");
  EXPECT_EQ(std::string(Global().mfgDir), "marlov");
  EXPECT_EQ(std::string(Global().productDir), "korrinserverbackup");

  const std::string other = tree / "elsewhere/lin/x86_64/other";
  const char* second[] = {other.c_str()};
  ASSERT_EQ(SvcInitialize(SVC_START_BASIC_SERVICES, 1, second), SVC_OK);
  EXPECT_EQ(PathMap(PATH_MAP_PROGRAM), tree / "lin/x86_64");
  EXPECT_EQ(std::string(Global().programName), "kernel_test");
  EXPECT_EQ(SvcDeinitialize(SVC_START_BASIC_SERVICES), SVC_OK);
  EXPECT_EQ(SvcDeinitialize(SVC_START_BASIC_SERVICES), SVC_OK);
  EXPECT_TRUE(Counts().empty());

  // A restart without arguments keeps the program's directories; the file-system root,
  // which the stop freed, is there again.
  ASSERT_EQ(SvcInitialize(SVC_START_BASIC_SERVICES, 0, nullptr), SVC_OK);
  EXPECT_EQ(PathMap(PATH_MAP_FILE_SYSTEM_ROOT), "/");
  EXPECT_EQ(PathMap(PATH_MAP_PROGRAM), tree / "lin/x86_64");
  EXPECT_EQ(PathMap(PATH_MAP_CONFIG), tree / "config");
  EXPECT_EQ(SvcDeinitialize(SVC_START_BASIC_SERVICES), SVC_OK);

  bool logWritten = false;
  for (const auto& entry : fs::directory_iterator(tree.path() / "log")) {
    logWritten = logWritten || fs::file_size(entry.path()) > 0;
  }
  EXPECT_TRUE(logWritten);
  EXPECT_FALSE(fs::exists(tree.path() / "lin/x86_64/log"));
}

// ---- A program linked to the shared library, started from an install tree ----

// Collects the child's standard output until it ends; every wait is bounded.
class ChildRun {
 public:
  ~ChildRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }

  bool Start(const std::string& program, const std::vector<std::string>& arguments) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> vector;
    for (std::string& text : texts) vector.push_back(text.data());
    vector.push_back(nullptr);
    int result = posix_spawn(&pid_, program.c_str(), &actions, nullptr, vector.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    output_ = ends[0];
    if (result != 0) pid_ = -1;
    return result == 0;
  }

  // The whole output, or what came before the bound ran out.
  std::string ReadAll() {
    std::string text;
    char chunk[4096];
    for (;;) {
      pollfd watch{output_, POLLIN, 0};
      if (poll(&watch, 1, kWaitMs) != 1) break;
      ssize_t count = read(output_, chunk, sizeof chunk);
      if (count <= 0) break;
      text.append(chunk, static_cast<size_t>(count));
    }
    return text;
  }

  // The exit status, or -1 when the child did not end in time.
  int WaitForExit() {
    int handle = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (handle < 0) return -1;
    pollfd watch{handle, POLLIN, 0};
    int ready = poll(&watch, 1, kWaitMs);
    close(handle);
    int status = 0;
    if (ready != 1 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static constexpr int kWaitMs = 120000;
  pid_t pid_ = -1;
  int output_ = -1;
};

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(KernelProgramTest, HundredStartsAndStopsFromAnInstallTreeLeakNothing) {
  TempTree tree;
  MakeInstallTree(tree);
  const fs::path bin = tree.path() / "lin" / "x86_64";
  const fs::path program = bin / "kernel_child";
  fs::copy_file(KR_KERNEL_CHILD, program);
  fs::copy_file(KR_SHARED_LIBRARY, bin / fs::path(KR_SHARED_LIBRARY).filename());

  ChildRun child;
  ASSERT_TRUE(child.Start(program.string(), {"100"}));
  std::vector<std::string> lines = LinesOf(child.ReadAll());
  EXPECT_EQ(child.WaitForExit(), 0);

  const std::string root = tree.path().string();
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "map 1 " + tree.path().parent_path().string(), "map 2 " + root, "map 3 " + bin.string(),
          "map 4 " + root + "/resource", "map 6 " + root + "/config", "map 7 " + root + "/log",
          "map 11 " + root + "/scripts", "map 12 /", "map 25 " + root + "/help", "cycles 100"}));
}

}  // namespace
