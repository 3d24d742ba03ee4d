// The kernel's service control on the Windows build: installed or not, starts and stops with
// their 250 ms polls on a test clock that the stand-in's pending times share, the state and
// start type codes, the service program's end, and names refused before anything is opened.
#include "sup/svcctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "catalog_world.h"
#include "kernel_int.h"
#include "osd_int.h"
#include "service_clock.h"
#include "sup/message.h"
#include "sup/program.h"
#include "sup/status.h"
#include "thread_int.h"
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

// The service program's name is a text of the support catalog.
using ServiceProgramTest = CatalogWorldFixture;

TEST_F(ServiceProgramTest, TheServiceProgramEndsByItsExactNameOnly) {
  // A program whose name only begins like the service program's is spared.
  Open({{"processes", "[4242]\nimage=krlinsmgx.exe\n[4343]\nimage=KRLINSMG.EXE\n"},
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
  EXPECT_NE(std::find(listed.begin(), listed.end(), 4242u), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), 4343u), listed.end());
  // Nothing of that name: nothing to do.
  EXPECT_EQ(OsdTerminateService(nullptr), SVC_OK);
  EXPECT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
}

}  // namespace
