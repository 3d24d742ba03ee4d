// The kernel's service control on the Windows build: installed or not, starts and stops with
// their 250 ms polls on a test clock that the stand-in's pending times share, the state and
// start type codes, the service program's end, and names refused before anything is opened.
#include "sup/svcctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_world.h"
#include "kernel_int.h"
#include "osd_int.h"
#include "service_clock.h"
#include "sup/message.h"
#include "sup/program.h"
#include "sup/status.h"
#include "thread_int.h"
#include "trace_int.h"
#include "w32sim/process.h"
#include "w32sim/service.h"
#include "world_fixture.h"

namespace {

class ServiceControlTest : public ServiceClockFixture {
 protected:
  void OpenWith(const std::string& services) {
    W32SimCloseWorld();
    Open({{"services", services}});
    sleeps_ = 0;
  }
};

TEST_F(ServiceControlTest, AStopWithALimitGivesUpAfterThePollsThatCoverIt) {
  const struct {
    const char* services;
    uint32_t limit;
    uint32_t status;
    uint32_t polls;
    uint32_t state;
  } cases[] = {
      // Already stopped: the stop is refused, which is no error.
      {"[Svc]\nstate=stopped\n", 1000, SVC_OK, 0, 1},
      {"[Svc]\nstate=running\npending=60000\n", 1000, 109, 4, 3},
      {"[Svc]\nstate=running\npending=60000\n", 100, 109, 1, 3},
      {"[Svc]\nstate=running\npending=60000\n", 1001, 109, 5, 3},
      {"[Svc]\nstate=running\npending=600\n", 1000, SVC_OK, 3, 1},
      // No limit: as long as it takes.
      {"[Svc]\nstate=running\npending=10000\n", 0, SVC_OK, 40, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.services) + " limit " + std::to_string(c.limit));
    OpenWith(c.services);
    EXPECT_EQ(OsdStopServiceEx(nullptr, "Svc", c.limit), c.status);
    EXPECT_EQ(sleeps_.load(), c.polls);
    uint32_t state = 0;
    EXPECT_EQ(OsdGetServiceStatus(nullptr, "Svc", &state), SVC_OK);
    EXPECT_EQ(state, c.state);
  }
}

// Only a service that is not running counts as stopped when the stop is refused.
TEST_F(ServiceControlTest, ARefusedStopOfARunningServiceIsAnErrorAndLeavesItRunning) {
  const struct {
    const char* name;
    const char* fault;
    DWORD error;
    uint32_t status;
  } cases[] = {
      {"a dependent still runs", nullptr, 0, 109},
      {"no right to stop it", "ControlService", ERROR_ACCESS_DENIED, 99},
      {"a refusal that names nothing known", "ControlService", ERROR_INVALID_PARAMETER, 109},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenWith("[Svc]\nstate=running\n[Dep]\nstate=running\ndepends=Svc\n");
    if (c.fault != nullptr) W32SimFailCalls(c.fault, 1, c.error);
    EXPECT_EQ(OsdStopServiceEx(nullptr, c.fault != nullptr ? "Dep" : "Svc", 0), c.status);
    EXPECT_EQ(sleeps_.load(), 0u);
    for (const char* name : {"Svc", "Dep"}) {
      uint32_t state = 0;
      EXPECT_EQ(OsdGetServiceStatus(nullptr, name, &state), SVC_OK);
      EXPECT_EQ(state, 4u) << name;
    }
  }
}

TEST_F(ServiceControlTest, AStartWaitsWhilePendingAndFailsUnlessRunning) {
  const struct {
    const char* services;
    uint32_t status;
    uint32_t polls;
  } cases[] = {
      {"[Svc]\nstate=stopped\npending=500\n", SVC_OK, 2},
      {"[Svc]\nstate=stopped\n", SVC_OK, 0},
      // Already running: the start is refused.
      {"[Svc]\nstate=running\n", 112, 0},
      // A service it depends on does not run: refused.
      {"[Svc]\nstate=stopped\ndepends=Base\n[Base]\nstart=4\n", 112, 0},
      {"[Other]\n", 108, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.services);
    OpenWith(c.services);
    EXPECT_EQ(OsdStartService(nullptr, "Svc"), c.status);
    EXPECT_EQ(sleeps_.load(), c.polls);
  }
}

TEST_F(ServiceControlTest, StateAndStartTypeCodes) {
  OpenWith("[Svc]\nstate=running\nstart=3\n[Boot]\nstart=0\n[Auto]\nstart=2\n");
  EXPECT_EQ(OsdIsServiceInstalled(nullptr, "Svc"), 1u);
  EXPECT_EQ(OsdIsServiceInstalled(nullptr, "None"), 0u);
  uint32_t state = 77;
  EXPECT_EQ(OsdGetServiceStatus(nullptr, "Svc", &state), SVC_OK);
  EXPECT_EQ(state, 4u);
  // A service that is not there leaves the state as it was.
  state = 77;
  EXPECT_EQ(OsdGetServiceStatus(nullptr, "None", &state), SVC_OK);
  EXPECT_EQ(state, 77u);

  const struct {
    const char* service;
    uint32_t type;
  } types[] = {{"Svc", 2}, {"Boot", 0}, {"Auto", 1}, {"None", 0}};
  for (const auto& t : types) {
    uint32_t type = 99;
    EXPECT_EQ(OsdGetServiceStartType(nullptr, t.service, &type), SVC_OK) << t.service;
    EXPECT_EQ(type, t.type) << t.service;
  }
  EXPECT_EQ(OsdSetServiceStartType(nullptr, "Svc", 3), SVC_OK);
  EXPECT_EQ(OsdSetServiceStartType(nullptr, "Svc", 4), 113u);
  EXPECT_EQ(OsdSetServiceStartType(nullptr, "Svc", 0), 113u);
  uint32_t type = 0;
  EXPECT_EQ(OsdGetServiceStartType(nullptr, "Svc", &type), SVC_OK);
  EXPECT_EQ(type, 3u);
  W32SimFailCalls("QueryServiceConfigW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(OsdGetServiceStartType(nullptr, "Svc", &type), 113u);
  EXPECT_EQ(type, 0u);
}

TEST_F(ServiceControlTest, NamesWindowsWouldTakeForOthersAre36BeforeAnythingOpens) {
  OpenWith("[Svc]\nstate=running\n");
  for (const char* name : {"", "..\\Svc", "Svc\\", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OsdStartService(nullptr, name), SVC_BAD_ARGUMENT);
    EXPECT_EQ(OsdStopServiceEx(nullptr, name, 0), SVC_BAD_ARGUMENT);
    EXPECT_EQ(OsdSetServiceStartType(nullptr, name, 2), SVC_BAD_ARGUMENT);
    uint32_t type = 9;
    EXPECT_EQ(OsdGetServiceStartType(nullptr, name, &type), SVC_BAD_ARGUMENT);
    EXPECT_EQ(OsdIsServiceInstalled(nullptr, name), 0u);
  }
  EXPECT_EQ(OsdStartService(nullptr, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(W32SimCallCount("OpenSCManagerW"), 0u);
}

TEST_F(ServiceControlTest, ACreatedServiceRunsItsQuotedProgramAndDependsByTheVersion) {
  const struct {
    const char* version;
    const char* depends;
  } cases[] = {
      {"major=5\nminor=0\nproduct=3\n", "depends=wmi\ndepends=winmgmt\n"},
      {"major=5\nminor=2\nproduct=3\n", "depends=winmgmt\n"},
      {"major=6\nminor=0\nproduct=3\n", "depends=winmgmt\n"},
      {"major=6\nminor=1\nproduct=1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    W32SimCloseWorld();
    Open({{"services", ""},
          {"version", std::string("[version]\n") + c.version},
          {"modules", "[C:\\Windows\\System32\\advapi32.dll]\nexport=ChangeServiceConfig2W\n"}});
    ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
    EXPECT_EQ(OsdCreateService(nullptr, "KrSvc", "Backup Service", "Backs \xC3\xA9 up",
                               "C:\\Program Files\\krwinsmg.exe"),
              SVC_OK);
    EXPECT_EQ(Read("services"), std::string("[KrSvc]\ndisplay=Backup Service\ntype=16\nstart=2\n"
                                            "binary=\"C:\\\\Program Files\\\\krwinsmg.exe\"\n") +
                                    c.depends +
                                    "account=LocalSystem\ndescription=Backs \xC3\xA9 up\n");
    EXPECT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
  }
}

TEST_F(ServiceControlTest, ACreationReplacesTheServiceAndWaitsOutItsPendingDeletion) {
  const struct {
    uint32_t refusals;
    uint32_t status;
    uint32_t delays;
  } cases[] = {{0, SVC_OK, 0}, {3, SVC_OK, 3}, {9, SVC_OK, 9}, {10, 107, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusals);
    OpenWith("[KrSvc]\nstate=running\nbinary=old.exe\n");
    W32SimFailCalls("CreateServiceW", c.refusals, ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(OsdCreateService(nullptr, "KrSvc", "New", nullptr, "C:\\new.exe"), c.status);
    EXPECT_EQ(sleeps_.load(), c.delays);
    EXPECT_EQ(W32SimCallCount("CreateServiceW"), std::min(c.refusals + 1, 10u));
    EXPECT_EQ(OsdIsServiceInstalled(nullptr, "KrSvc"), c.status == SVC_OK ? 1u : 0u);
    W32SimFailCalls("CreateServiceW", 0, 0);
  }
  // Another refusal ends the tries at once.
  OpenWith("");
  W32SimFailCalls("CreateServiceW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(OsdCreateService(nullptr, "KrSvc", "New", nullptr, "C:\\new.exe"), 107u);
  EXPECT_EQ(sleeps_.load(), 0u);
}

TEST_F(ServiceControlTest, AProgramPathWithAQuoteIsRefusedBeforeAnythingChanges) {
  OpenWith("[KrSvc]\nstate=running\n");
  EXPECT_EQ(OsdCreateService(nullptr, "KrSvc", "New", nullptr, "C:\\a.exe\" --evil \""),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(OsdCreateService(nullptr, "", "New", nullptr, "C:\\a.exe"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(OsdCreateService(nullptr, "a\\b", "New", nullptr, "C:\\a.exe"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(W32SimCallCount("OpenSCManagerW"), 0u);
  EXPECT_EQ(Read("services"), "[KrSvc]\nstate=running\n");
}

TEST_F(ServiceControlTest, ADeletionStopsTheServiceAndTakesItsEventSourceAlong) {
  W32SimCloseWorld();
  Open({{"services", "[KrSvc]\nstate=running\npending=600\n[Other]\n"},
        {"registry",
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Services\\\\EventLog\\\\"
         "Application\n[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Services"
         "\\\\EventLog\\\\Application\\\\KrSvc\n"}});
  EXPECT_EQ(OsdDeleteService(nullptr, "KrSvc"), SVC_OK);
  // The stop was waited for: three polls of 250 ms cover its 600 ms.
  EXPECT_EQ(sleeps_.load(), 3u);
  EXPECT_EQ(OsdIsServiceInstalled(nullptr, "KrSvc"), 0u);
  EXPECT_EQ(OsdIsServiceInstalled(nullptr, "Other"), 1u);
  EXPECT_EQ(Read("registry").find("Application\\\\KrSvc"), std::string::npos);
  EXPECT_NE(Read("registry").find("Application\n"), std::string::npos);
  EXPECT_EQ(OsdDeleteService(nullptr, "KrSvc"), 108u);
}

// Collects the lines a wait traces while the clock runs on.
class ServiceWaitTraceTest : public ServiceControlTest {
 protected:
  void SetUp() override {
    ServiceControlTest::SetUp();
    PrvSetTraceSink(&Sink, this);
  }
  void TearDown() override {
    PrvSetTraceSink(nullptr, nullptr);
    ServiceControlTest::TearDown();
  }
  static void Sink(uint32_t, const char* line, void* context) {
    auto* self = static_cast<ServiceWaitTraceTest*>(context);
    const std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  size_t Lines(const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  void Forget() {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ServiceWaitTraceTest, AWaitWithoutALimitIsTracedEveryThreeMinutesOfTheClock) {
  const struct {
    bool start;
    uint32_t pendingMs;
    size_t lines;
  } cases[] = {
      {true, 179750, 0},  {true, 180500, 1},  {true, 360500, 2},
      {false, 179750, 0}, {false, 180500, 1}, {false, 360500, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start ? "start " : "deletion ") + std::to_string(c.pendingMs));
    OpenWith(std::string("[Svc]\nstate=") + (c.start ? "stopped" : "running") +
             "\npending=" + std::to_string(c.pendingMs) + "\n");
    Forget();
    const uint64_t began = milliseconds_.load();
    if (c.start) {
      EXPECT_EQ(OsdStartService(nullptr, "Svc"), SVC_OK);
    } else {
      EXPECT_EQ(OsdDeleteService(nullptr, "Svc"), SVC_OK);
    }
    // The polls kept their 250 ms on the clock, and none of them slept for real.
    EXPECT_EQ(sleeps_.load(), (c.pendingMs + 249) / 250);
    EXPECT_GE(milliseconds_.load() - began, c.pendingMs);
    EXPECT_EQ(
        Lines(std::string("Osd: Still waiting for service Svc to ") + (c.start ? "start" : "stop")),
        c.lines);
    EXPECT_EQ(Lines("Still waiting"), c.lines);
  }
}

// The service program's name is a text of the support catalog.
using ServiceProgramTest = CatalogWorldFixture;

TEST_F(ServiceProgramTest, TheServiceProgramEndsByItsExactNameOnly) {
  // A program whose name only begins like the service program's is spared.
  // Ids above the highest one Linux gives a process: never the caller's own.
  Open({{"processes", "[9004242]\nimage=krlinsmgx.exe\n[9004343]\nimage=KRLINSMG.EXE\n"},
        {"modules",
         "[C:\\Windows\\System32\\psapi.dll]\nexport=EnumProcesses\n"
         "export=EnumProcessModules\nexport=GetModuleBaseNameW\n"},
        {"version", "[version]\nmajor=6\nproduct=1\n"}});
  // The processes are listed from Windows 2000 on.
  ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
  ASSERT_STREQ(SvcGetMessagePtr(MSG_PROGRAM_SERVICE_MANAGER), "krlinsmg");
  EXPECT_EQ(OsdTerminateService(nullptr), SVC_OK);
  DWORD ids[8];
  DWORD bytes = 0;
  ASSERT_TRUE(EnumProcesses(ids, sizeof ids, &bytes));
  const std::vector<DWORD> listed(ids, ids + bytes / sizeof(DWORD));
  EXPECT_NE(std::find(listed.begin(), listed.end(), 9004242u), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), 9004343u), listed.end());
  // Nothing of that name: nothing to do.
  EXPECT_EQ(OsdTerminateService(nullptr), SVC_OK);
  EXPECT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
}

}  // namespace
