// Tests of the per-user settings: typed values through temporary profiles of the file in the
// home directory, and the recent-server list. The home directory is reached beneath the OS
// layer's root prefix, so the tests never touch the real one.
#include "sup++/kusersettings.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "global_int.h"
#include "kprofile_fixture.h"
#include "osux_int.h"
#include "replace_int.h"
#include "sup/status.h"

namespace {

using KB::KString;
using KB::KUserSettings;
using kbase_fixture::RaisedBy;
using kprofile_fixture::ReadBytes;
using kprofile_fixture::WriteBytes;

class KUserSettingsTest : public kprofile_fixture::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    if (HasFatalFailure()) return;
    char home[4096];
    ASSERT_EQ(OsdGetUserHomeDirectory(sizeof home, home), SVC_OK);
    ASSERT_EQ(home[0], '/');
    home_ = home;
    kprofile_fixture::fs::create_directories(dir_.string() + home_);
    file_ = dir_.string() + home_ + "/.krsettings.ini";
    ASSERT_EQ(PrvSetOsRootPrefix(dir_.c_str()), SVC_OK);
  }
  void TearDown() override {
    SvcGetGlobalDataEx()->commandLine[0] = 0;
    EXPECT_EQ(PrvSetOsRootPrefix(""), SVC_OK);
    ProfileTest::TearDown();
  }

  std::vector<std::string> Servers(KUserSettings const& settings) {
    std::vector<std::string> names;
    for (KString const& name : settings.GetServerList()) {
      names.emplace_back(static_cast<char const*>(name));
    }
    return names;
  }

  std::string home_;
  std::string file_;
};

TEST_F(KUserSettingsTest, TheDefaultFileLivesInTheHomeDirectory) {
  KUserSettings settings("KUserSettings");
  EXPECT_EQ(std::string(settings.UserProfilePath()), home_ + "/.krsettings.ini");
}

TEST_F(KUserSettingsTest, WithoutAFileGetsGiveDefaultsAndTheFirstServerCreatesIt) {
  KUserSettings settings("KUserSettings");
  EXPECT_EQ(std::string(settings.GetString("ui", "last", "none")), "none");
  EXPECT_TRUE(settings.GetYesNo("ui", "flag", true));
  EXPECT_EQ(settings.GetDword("ui", "n", 7), 7u);
  EXPECT_TRUE(settings.GetServerList().empty());
  EXPECT_FALSE(kprofile_fixture::fs::exists(file_));
  settings.AddServerName("alpha");
  EXPECT_EQ(ReadBytes(file_), "\n[domainList]\nalpha\n");
}

struct ListStep {
  char const* name;
  bool add;
  std::vector<std::string> expected;
};

TEST_F(KUserSettingsTest, ServerListKeepsTheMostRecentFirst) {
  WriteBytes(file_, "[ui]\nlast=x\n[domainList]\nalpha\nbeta\n\ngamma\n[other]\nk=1\n");
  KUserSettings settings("KUserSettings");
  EXPECT_EQ(Servers(settings), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  ListStep const steps[] = {
      {"BETA", true, {"BETA", "alpha", "gamma"}},
      {"epsilon", true, {"epsilon", "BETA", "alpha", "gamma"}},
      {"Epsilon", false, {"BETA", "alpha", "gamma"}},
      {"beta", true, {"BETA", "alpha", "gamma"}},
      {"alpha", false, {"BETA", "gamma"}},
      {"beta", false, {"gamma"}},
      {"delta", false, {"gamma"}},
      {"gamma", false, {}},
  };
  for (ListStep const& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.add) {
      settings.AddServerName(step.name);
    } else {
      settings.RemoveServerName(step.name);
    }
    EXPECT_EQ(Servers(settings), step.expected);
  }
  EXPECT_EQ(ReadBytes(file_), "[ui]\nlast=x\n[domainList]\n\n[other]\nk=1\n");
}

TEST_F(KUserSettingsTest, AddingTheFirstNameAgainWritesNothing) {
  WriteBytes(file_, "[domainList]\nalpha\n");
  struct stat before {};
  ASSERT_EQ(stat(file_.c_str(), &before), 0);
  KUserSettings settings("KUserSettings");
  settings.AddServerName("ALPHA");
  struct stat after {};
  ASSERT_EQ(stat(file_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(KUserSettingsTest, NamesThatCannotBeKeysAreRefusedAndTheListStays) {
  WriteBytes(file_, "[domainList]\nalpha\n");
  KUserSettings settings("KUserSettings");
  for (char const* name : {"a=b", "[x", "", "a\nb"}) {
    EXPECT_EQ(RaisedBy([&] { settings.AddServerName(name); }).code, SVC_BAD_ARGUMENT) << name;
  }
  EXPECT_EQ(Servers(settings), (std::vector<std::string>{"alpha"}));
}

TEST_F(KUserSettingsTest, ValuesAreWrittenAtOnceAndReadWithTheirRules) {
  KUserSettings settings("KUserSettings");
  settings.PutDword("ui", "count", 4000000000u);
  settings.PutYesNo("ui", "flag", false);
  settings.PutString("ui", "text", "a;b");
  EXPECT_EQ(ReadBytes(file_), "\n[ui]\ntext=a\\;b\nflag=No\ncount=4000000000\n");
  EXPECT_EQ(settings.GetDword("ui", "count", 1), 4000000000u);
  EXPECT_FALSE(settings.GetYesNo("ui", "flag", true));
  EXPECT_EQ(std::string(settings.GetString("ui", "text", "d")), "a;b");

  WriteBytes(file_, "[ui]\nhex=0x10\nword=abc\n");
  EXPECT_EQ(settings.GetDword("ui", "hex", 1), 16u);
  EXPECT_EQ(settings.GetDword("ui", "word", 1), 1u);

  std::strcpy(SvcGetGlobalDataEx()->commandLine, "prog -ui.hex=override");
  EXPECT_EQ(std::string(settings.GetString("ui", "hex", "d")), "override");
}

TEST_F(KUserSettingsTest, FailedWritesReachTheCaller) {
  WriteBytes(file_, "[ui]\nk=old\n");
  KUserSettings settings("KUserSettings");
  faults_.FailFrom(syscall_faults::Call::kRename, 1, EIO);
  EXPECT_EQ(RaisedBy([&] { settings.PutString("ui", "k", "new"); }).code, SVC_PROFILE_UNWRITABLE);
  EXPECT_EQ(RaisedBy([&] { settings.AddServerName("alpha"); }).code, SVC_PROFILE_UNWRITABLE);
  EXPECT_EQ(faults_.Count(syscall_faults::Call::kRename), 2u);
  faults_.Reset();
  EXPECT_EQ(ReadBytes(file_), "[ui]\nk=old\n");
}

TEST_F(KUserSettingsTest, AnotherLocationIsUsedButRemovalAlwaysMeansTheHomeFile) {
  WriteBytes(file_, "[ui]\nk=home\n");
  KUserSettings settings("KUserSettings");
  settings.SetLocation("/$prefix$other.ini");
  settings.PutString("ui", "k", "other");
  EXPECT_EQ(ReadBytes(dir_ / "krother.ini"), "\n[ui]\nk=other\n");
  EXPECT_EQ(std::string(settings.GetString("ui", "k", "d")), "other");
  settings.RemoveUserSettings();
  EXPECT_FALSE(kprofile_fixture::fs::exists(file_));
  EXPECT_TRUE(kprofile_fixture::fs::exists(dir_ / "krother.ini"));
  settings.RemoveUserSettings();

  settings.SetLocation("");
  EXPECT_EQ(std::string(settings.GetString("ui", "k", "d")), "d");
  EXPECT_TRUE(settings.GetServerList().empty());
}

}  // namespace
