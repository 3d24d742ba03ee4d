// The stand-in's clean-boot metric: the safe-boot option of the world's registry read as
// Windows gives it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "w32sim/registry.h"
#include "w32sim/system.h"
#include "world_fixture.h"

namespace {

using MetricsTest = WorldFixture;

// The registry file with the safe-boot option key and its value of the given type and bytes.
std::string Option(const std::string& value) {
  return "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\SafeBoot"
         "\\\\Option\n" +
         value;
}

TEST_F(MetricsTest, CleanBootFollowsTheSafeBootOption) {
  struct Case {
    const char* name;
    std::string registry;  // empty: no key
    int cleanBoot;
  };
  const Case cases[] = {
      {"a normal start", "", 0},
      {"the key without its value", Option(""), 0},
      {"minimal", Option("value=4\\t01000000\\tOptionValue\n"), 1},
      {"with network", Option("value=4\\t02000000\\tOptionValue\n"), 2},
      {"directory-services repair", Option("value=4\\t03000000\\tOptionValue\n"), 1},
      {"an unknown option", Option("value=4\\t07000000\\tOptionValue\n"), 0},
      {"a value of another type", Option("value=3\\t01000000\\tOptionValue\n"), 0},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    W32SimCloseWorld();
    if (one.registry.empty()) {
      std::remove((directory_ + "/registry").c_str());
      ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
    } else {
      Open({{"registry", one.registry}});
    }
    EXPECT_EQ(GetSystemMetrics(SM_CLEANBOOT), one.cleanBoot);
    EXPECT_EQ(GetSystemMetrics(SM_CLEANBOOT + 1), 0);
  }
}

}  // namespace
