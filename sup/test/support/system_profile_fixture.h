// Test fixture for code that reads or writes the system profile: the profile functions with
// the system profile's directory (path map 6) in the test's own folder, and macro expansion
// for the values read.
#pragma once

#include <string>

#include "kprofile_fixture.h"
#include "macro_int.h"
#include "sup/identity.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace system_profile_fixture {

class SystemProfileTest : public kprofile_fixture::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, dir_.c_str()), SVC_OK);
    ASSERT_EQ(PrvInitMacroManager(), SVC_OK);
  }
  void TearDown() override {
    PrvDeinitMacroManager();
    ProfileTest::TearDown();
  }

  kprofile_fixture::fs::path SystemProfilePath() const { return dir_ / SvcGetOEMDataEx()->inifile; }
  void SystemProfile(const char* bytes) {
    kprofile_fixture::WriteBytes(SystemProfilePath(), bytes);
  }
  std::string SystemProfileBytes() const {
    return kprofile_fixture::ReadBytes(SystemProfilePath());
  }
};

}  // namespace system_profile_fixture
