// The service calls of the Windows build reach the world's service control manager, never a
// service of the machine.
#include <gtest/gtest.h>

#include "sup/status.h"
#include "sup/svcctl.h"
#include "world_fixture.h"

namespace {

using HostCallTest = WorldFixture;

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
