// The calls that start a program by its argument vector answer 105 in the Windows build and
// change nothing, and no service of the machine is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell_int.h"
#include "sup/shell.h"
#include "sup/status.h"
#include "sup/svcctl.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

using HostCallTest = WorldFixture;

TEST_F(HostCallTest, ProgramsNeverStart) {
  const std::string made = directory_ + "/made";
  const char* const arguments[] = {"/usr/bin/touch", made.c_str(), nullptr};
  uint32_t processId = 77;
  struct Case {
    const char* what;
    uint32_t status;
  };
  const Case cases[] = {
      {"start", OsdStartProcess(arguments, &processId)},
      {"start with options", OsdStartProcessEx(arguments, PRV_SPAWN_SEARCH_PATH, &processId)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, SVC_NOT_SUPPORTED) << c.what;
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(processId, 77u);
}

// The service calls go to the service control manager, where this world has no service.
TEST_F(HostCallTest, AServiceThatIsNotThereIsNotFound) {
  struct Case {
    const char* what;
    uint32_t status;
    uint32_t expected;
  };
  const Case changes[] = {
      {"delete", OsdDeleteService(nullptr, "krtest"), 108},
      {"start", OsdStartService(nullptr, "krtest"), 108},
      {"stop", OsdStopService(nullptr, "krtest"), 108},
      {"stop in time", OsdStopServiceEx(nullptr, "krtest", 1000), 108},
      {"terminate", OsdTerminateService(nullptr), SVC_OK},
      {"start type", OsdSetServiceStartType(nullptr, "krtest", 2), SVC_OK},
      {"installed", OsdIsServiceInstalled(nullptr, "krtest"), 0},
  };
  for (const Case& c : changes) EXPECT_EQ(c.status, c.expected) << c.what;
  uint32_t state = 77;
  EXPECT_EQ(OsdGetServiceStatus(nullptr, "krtest", &state), SVC_OK);
  EXPECT_EQ(state, 77u);  // not written where no service can be asked
  uint32_t startType = 77;
  EXPECT_EQ(OsdGetServiceStartType(nullptr, "krtest", &startType), SVC_OK);
  EXPECT_EQ(startType, 0u);
}

}  // namespace
