// The Exchange agent wrapper on the Exchange agents' stand-in world: the version table of the
// setup values, the agent each version starts (as an instance named for the server agent), the
// load by full path from the program directory and Exchange's bin folder added to PATH once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exc55_world.h"
#include "exw_int.h"
#include "frame.h"
#include "sup/instance.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "w32sim/registry.h"
#include "w32sim/win32.h"

namespace {

namespace fs = std::filesystem;
using exc55_world::Exc55WorldTest;

constexpr char kInstanceName[] = "Microsoft Exchange Server Agent";

// The agents' modules as the kernel finds them by short name: each start recorded as
// "<module> <instance name>".
std::vector<std::string>* g_started = nullptr;

template <const char* Name>
uint32_t RecordingEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  if (command == IOCMD_START) {
    SVC_INSTANCE_FACTS facts{};
    if (SvcGetInstanceFacts(instance, &facts) == SVC_OK && g_started != nullptr) {
      g_started->push_back(std::string(Name) + " " + facts.name);
    }
    return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
  }
  return command == IOCMD_STOP ? SvcUpdateLoadState(instance, INSTANCE_STOPPED) : uint32_t{3};
}

constexpr char kExc[] = "exc";
constexpr char kEx2[] = "ex2";

_tagSYSMOD MakeRecorder(const char* name, SVC_IO_ENTRY entry) {
  return {0,
          AGENT_MODULE_KIND,
          AGENT_INSTANCE_DATA_BYTES,
          name,
          MODULE_FLAG_REENTRANT,
          name,
          "",
          "",
          entry,
          nullptr,
          nullptr,
          0,
          nullptr,
          nullptr};
}

class ExwTest : public Exc55WorldTest {
 protected:
  void SetUp() override {
    Exc55WorldTest::SetUp();
    if (HasFatalFailure()) return;
    // The agents stand in as recorders: the wrapper's part ends with the instance's start.
    g_started = &started_;
    for (_tagSYSMOD* module : {&exc_, &ex2_}) {
      ASSERT_EQ(SvcRegisterModule(module), SVC_OK);
      ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    }
    char directory[SVC_PATH_BYTES];
    ASSERT_EQ(SvcGetPathMap(PATH_MAP_PROGRAM, sizeof directory, directory), SVC_OK);
    program_ = directory;
  }

  void TearDown() override {
    SVC_HANDLE started = 0;
    while (SvcFindInstanceEx(kInstanceName, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY,
                             INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, &started) == SVC_OK) {
      if (SvcStopAndReleaseInstance(started) != SVC_OK) break;
    }
    for (_tagSYSMOD* module : {&exc_, &ex2_}) {
      if (module->moduleHandle != 0) SUP_IGNORE_STATUS(SvcDeregisterModule(module));
    }
    g_started = nullptr;
    for (const char* file : {"krwinexc.dll", "krwinex2.dll"}) {
      std::error_code ignored;
      fs::remove(program_ / file, ignored);
    }
    Exc55WorldTest::TearDown();
  }

  // The agent's library installed in the program directory: one that loads, or a file that is
  // no library.
  void Install(const char* file, bool loadable) {
    if (loadable) {
      fs::copy_file(KR_EXW_LOADABLE, program_ / file, fs::copy_options::overwrite_existing);
    } else {
      ex2_world::WriteHost(program_ / file, "not a library");
    }
  }

  static uint32_t Autodetect() { return Exc55WorldTest::Autodetect(PrvExwModule()); }

  static std::u16string Path() {
    char16_t value[8192] = {};
    const DWORD units = GetEnvironmentVariableW(u"PATH", value, 8192);
    return std::u16string(value, units < 8192 ? units : 0);
  }

  std::vector<std::string> started_;
  _tagSYSMOD exc_ = MakeRecorder(kExc, RecordingEntry<kExc>);
  _tagSYSMOD ex2_ = MakeRecorder(kEx2, RecordingEntry<kEx2>);
  fs::path program_;
};

class Exw2003Test : public ExwTest {
 protected:
  uint32_t Version() const override { return 65; }
};

class ExwNoExchangeTest : public ExwTest {
 protected:
  uint32_t Version() const override { return 0; }
};

TEST_F(ExwTest, TheVersionTableOfTheSetupValues) {
  // The 5.5 world's own values: "AdminDest" and a "Services Version" of first byte 55.
  EXPECT_EQ(exw::DetectVersion(), exw::kVersion55);
  const struct {
    std::vector<uint8_t> servicesVersion;  // empty: the value deleted
    uint32_t version;
  } kCases[] = {
      {{59, 0, 0, 0}, exw::kVersion55}, {{60}, exw::kVersion2000}, {{65, 1}, exw::kVersion2000},
      {{0}, exw::kVersion55},           {{}, exw::kVersion55},
  };
  for (const auto& row : kCases) {
    if (row.servicesVersion.empty()) {
      DeleteSetupValue("Services Version");
    } else {
      SetSetupBinary("Services Version", row.servicesVersion);
    }
    EXPECT_EQ(exw::DetectVersion(), row.version)
        << (row.servicesVersion.empty() ? -1 : row.servicesVersion[0]);
  }
  // Without "AdminDest" it is 2000/2003 whatever the services version says.
  SetSetupBinary("Services Version", {55});
  DeleteSetupValue("AdminDest");
  EXPECT_EQ(exw::DetectVersion(), exw::kVersion2000);
}

TEST_F(ExwNoExchangeTest, WithoutTheSetupKeyNothingStartsAndTheAnswerIsThree) {
  Install("krwinexc.dll", true);
  Install("krwinex2.dll", true);
  EXPECT_EQ(exw::DetectVersion(), exw::kVersionNone);
  EXPECT_EQ(Autodetect(), 3u);
  EXPECT_TRUE(started_.empty());
}

TEST_F(ExwTest, Exchange55StartsTheFiveFiveAgentFromTheProgramDirectory) {
  const std::u16string path = Path();
  Install("krwinexc.dll", true);
  EXPECT_EQ(Autodetect(), 3u);
  EXPECT_EQ(started_, std::vector<std::string>{std::string("exc ") + kInstanceName});
  EXPECT_EQ(Path(), path);
}

TEST_F(ExwTest, Exchange55WithoutALoadableAgentAnswersFortyAndStartsNothing) {
  for (bool present : {false, true}) {
    if (present) Install("krwinexc.dll", false);
    // The 2000/2003 agent beside it is never the fallback.
    Install("krwinex2.dll", true);
    EXPECT_EQ(Autodetect(), 40u) << present;
    EXPECT_TRUE(started_.empty()) << present;
  }
}

TEST_F(ExwTest, TheLibraryIsTakenByItsFullPathNotFromTheSearchPath) {
  // A library of the agent's name on the world's search path is not what loads.
  const fs::path elsewhere = C("elsewhere");
  fs::create_directories(elsewhere);
  fs::copy_file(KR_EXW_LOADABLE, elsewhere / "krwinexc.dll");
  ASSERT_TRUE(SetEnvironmentVariableW(u"PATH", u"C:\\elsewhere"));
  EXPECT_EQ(Autodetect(), 40u);
  EXPECT_TRUE(started_.empty());
}

TEST_F(Exw2003Test, ALibraryThatLoadsAtOnceLeavesPathAndStartsTheAgent) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"PATH", u"C:\\WINDOWS\\system32"));
  Install("krwinex2.dll", true);
  EXPECT_EQ(Autodetect(), 3u);
  EXPECT_EQ(started_, std::vector<std::string>{std::string("ex2 ") + kInstanceName});
  EXPECT_EQ(Path(), u"C:\\WINDOWS\\system32");
}

TEST_F(Exw2003Test, AFailedLoadAddsTheBinFolderOnceAndTriesAgain) {
  const std::u16string bin = u"C:\\Program Files\\Exchsrvr\\bin";
  const struct {
    std::u16string before;
    std::u16string after;
  } kCases[] = {
      {u"C:\\WINDOWS\\system32", u"C:\\WINDOWS\\system32;" + bin},
      {u"C:\\WINDOWS\\system32;", u"C:\\WINDOWS\\system32;" + bin},
      {u"C:\\WINDOWS;" + bin, u"C:\\WINDOWS;" + bin},
      {bin + u"\\;C:\\WINDOWS", bin + u"\\;C:\\WINDOWS"},
      {u"c:\\program files\\exchsrvr\\BIN", u"c:\\program files\\exchsrvr\\BIN"},
  };
  for (const auto& row : kCases) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"PATH", row.before.c_str()));
    EXPECT_EQ(Autodetect(), 40u);
    EXPECT_EQ(Path(), row.after);
    // A second detection adds nothing more.
    EXPECT_EQ(Autodetect(), 40u);
    EXPECT_EQ(Path(), row.after);
  }
  EXPECT_TRUE(started_.empty());
}

TEST_F(Exw2003Test, WithoutTheServicesValueThePathStaysAndTheErrorIsReturned) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"PATH", u"C:\\WINDOWS"));
  DeleteSetupValue("Services");
  EXPECT_EQ(Autodetect(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Path(), u"C:\\WINDOWS");
  EXPECT_TRUE(started_.empty());
}

TEST(ExwPathTest, PathWithAppendsOneSeparatorAndNeverTwice) {
  const std::u16string bin = u"D:\\Exch\\bin";
  const struct {
    std::u16string path;
    std::u16string expected;
  } kCases[] = {
      {u"", bin},
      {u"A", u"A;" + bin},
      {u"A;", u"A;" + bin},
      {u"A;;", u"A;;" + bin},
      {u"D:\\EXCH\\BIN", u"D:\\EXCH\\BIN"},
      {u"A;D:\\Exch\\bin\\;B", u"A;D:\\Exch\\bin\\;B"},
      {u"D:\\Exch\\binx", u"D:\\Exch\\binx;" + bin},
      {u"D:\\Exch", u"D:\\Exch;" + bin},
  };
  for (const auto& row : kCases) EXPECT_EQ(exw::PathWith(row.path, bin), row.expected);
}

}  // namespace
