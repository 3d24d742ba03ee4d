// Tests of environment and program control: which of the product's programs count as running
// against a fixture /proc, the order in which the forced closes reach the programs, and the
// environment and memory answers.
#include "sup/program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "kernel_stop.h"
#include "osux_fixture.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

namespace fs = std::filesystem;
using osux_fixture::AddFakeProcess;
using osux_fixture::kFakePidBase;
using osux_fixture::TempDir;
using osux_fixture::TraceCapture;

// The program names of the support catalog.
constexpr char kAdministrator[] = "krlingad";
constexpr char kAdministrator2[] = "krlincad";
constexpr char kTool[] = "krlintst";
constexpr char kInstaller[] = "krlingin";
constexpr char kInstaller2[] = "krlincin";
constexpr char kServiceManager[] = "krlinsmg";
constexpr char kSysTray[] = "krlingqa";

// A kernel with the support catalog, and a fixture /proc that holds the programs a case names.
class ProgramTest : public osux_fixture::OsRootTest {
 protected:
  // The catalogs, the configuration file and the path map are in place before the kernel starts,
  // and the test ends here if either the mapping or the start fails.
  void SetUp() override {
    fs::create_directories(tree_.path() / "lin/x86_64/resource");
    fs::create_directories(tree_.path() / "config");
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                    tree_.path() / "lin/x86_64/resource" / catalog);
    }
    std::ofstream(tree_.path() / "config/krconfig.ini") << "[debug]\ndebugOutput=\n";
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, (tree_ / "config").c_str()), SVC_OK);
    const char* arguments[] = {program_.c_str()};
    ASSERT_EQ(SvcInitialize(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM, 1, arguments), SVC_OK);
  }

  void TearDown() override {
    OsRootTest::TearDown();
    kernel_stop::StopKernelFully();
  }

  // A fresh fixture root with one process per name.
  void Processes(const std::vector<const char*>& names) {
    // Each call adds a new root and keeps the earlier ones until the fixture is destroyed. A list
    // leaves its elements where they are as it grows, so the reference taken here stays valid.
    roots_.emplace_back();
    const fs::path& root = roots_.back().path();
    fs::create_directories(root / "proc");
    // Process ids count up from the base, so three names get the base plus 1, 2 and 3.
    uint32_t pid = kFakePidBase + 1;
    for (const char* name : names) {
      AddFakeProcess(root, {pid++, std::string("/opt/kr/bin/") + name, 1, ""});
    }
    SetRoot(root);
  }

  TempDir tree_;
  // The initializer uses tree_, so tree_ has to be declared first. The path lies beside the
  // resource folder that holds the catalogs; the file itself is not created.
  std::string program_ = tree_ / "lin/x86_64/program_test";
  std::list<TempDir> roots_;
};

TEST_F(ProgramTest, ProgramsCountAsRunningByTheirCatalogNames) {
  // The administrator and the installer each have two names, and either name alone must give 1. In
  // the last but one row "krlingadx" is a full name plus a letter and "krlin" is a shared
  // beginning, so a comparison by prefix in either direction would fail there.
  const struct {
    std::vector<const char*> running;
    uint32_t administrator, installer, sysTray, serviceManager;
  } cases[] = {
      {{}, 0, 0, 0, 0},
      {{kAdministrator}, 1, 0, 0, 0},
      {{kAdministrator2}, 1, 0, 0, 0},
      {{kInstaller2}, 0, 1, 0, 0},
      {{kInstaller}, 0, 1, 0, 0},
      {{kSysTray}, 0, 0, 1, 0},
      {{kServiceManager}, 0, 0, 0, 1},
      {{kTool, "krlingadx", "krlin"}, 0, 0, 0, 0},
      {{kAdministrator, kInstaller2, kSysTray, kServiceManager}, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const char* name : c.running) label += std::string(name) + " ";
    SCOPED_TRACE(label);
    Processes(c.running);
    EXPECT_EQ(SvcIsAdministratorRunning(), c.administrator);
    EXPECT_EQ(SvcIsInstallerRunning(), c.installer);
    EXPECT_EQ(SvcIsSysTrayRunning(), c.sysTray);
    EXPECT_EQ(SvcIsServiceManagerRunning(), c.serviceManager);
  }
}

TEST_F(ProgramTest, IsProcessRunningTakesTheExactName) {
  Processes({"worker"});
  EXPECT_EQ(SvcIsProcessRunning("worker", 0), 1u);
  // "work" is only the beginning of the running "worker", and a null name is answered with 0.
  EXPECT_EQ(SvcIsProcessRunning("work", 0), 0u);
  EXPECT_EQ(SvcIsProcessRunning(nullptr, 0), 0u);
}

// Closing reaches every program of the list in order, also when none of them runs. Each
// close ends with a kill round of its own, so these cases take some seconds.
TEST_F(ProgramTest, ForcedClosesReachTheirProgramsInOrder) {
  // The list for "all" is not the single lists joined: it takes the two installers in the opposite
  // order from the installer's own close.
  const struct {
    const char* what;
    uint32_t (*close)();
    std::vector<std::string> programs;
  } cases[] = {
      {"installer", SvcForceCloseOfInstaller, {kInstaller2, kInstaller}},
      {"administrator", SvcForceCloseOfAdministrator, {kAdministrator2, kAdministrator}},
      {"tray", SvcForceCloseOfSysTray, {kSysTray}},
      {"all",
       SvcForceCloseOfAllKbApps,
       {kAdministrator2, kAdministrator, kSysTray, kInstaller, kInstaller2, kTool}},
  };
  // With no process in the fixture there is nothing to signal, so the order shows only in the
  // trace texts.
  Processes({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> reached;
    {
      // A new capture for each case keeps the texts of one close out of the next one's list.
      TraceCapture trace;
      EXPECT_EQ(c.close(), SVC_OK);
      const std::string prefix = "Sup: Sending SIGTERM to process ";
      for (const std::string& text : trace.Texts(TRACE_SOFTBUS)) {
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix. What follows the prefix must be exactly the program name.
        if (text.rfind(prefix, 0) == 0) reached.push_back(text.substr(prefix.size()));
      }
    }
    EXPECT_EQ(reached, c.programs);
  }
}

TEST_F(ProgramTest, EnvironmentStringsAreCutAtWholeCharacters) {
  const std::string variable =
      "KR_PROGRAM_TEST_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  // Unset first, so that the first query finds no variable whatever environment the test was
  // started with.
  ASSERT_EQ(unsetenv(variable.c_str()), 0);
  char buffer[8];
  // The filling leaves no terminator in the buffer, so a string comparison succeeds only if the
  // call wrote one itself, here even though the variable is missing.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(SvcGetEnvironmentString(variable.c_str(), sizeof buffer, buffer), SVC_NO_MORE);
  EXPECT_STREQ(buffer, "");
  // The size counts the terminator: with 8, the seven letters of "exactly" fit and longer text is
  // cut to seven bytes. With 7 there is room for six, which would split the two-byte character
  // after "abcde", so the cut moves back to five. A cut value still returns SVC_OK.
  const struct {
    const char* value;
    uint32_t size;
    const char* expected;
  } cases[] = {
      {"short", 8, "short"},
      {"exactly", 8, "exactly"},
      {"too long by far", 8, "too lon"},
      {"abcde\xC3\xA4z", 7, "abcde"},  // the two-byte character does not fit whole
      {"abcde\xC3\xA4z", 8, "abcde\xC3\xA4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(setenv(variable.c_str(), c.value, 1), 0);
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(SvcGetEnvironmentString(variable.c_str(), c.size, buffer), SVC_OK);
    EXPECT_STREQ(buffer, c.expected);
  }
  ASSERT_EQ(unsetenv(variable.c_str()), 0);
}

TEST_F(ProgramTest, SystemResourcesFillWhatIsAsked) {
  SVC_QWORD total{};
  SVC_QWORD available{};
  ASSERT_EQ(SvcGetSystemResources(&total, &available), SVC_OK);
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // High 1 and low 0 give 4294967296.
  const uint64_t totalBytes = uint64_t{total.high} << 32 | total.low;
  const uint64_t availableBytes = uint64_t{available.high} << 32 | available.low;
  EXPECT_GT(totalBytes, 0u);
  EXPECT_LE(availableBytes, totalBytes);
  SVC_QWORD only{};
  // Either result may be left out. Only the total is compared between the two calls, since
  // available memory can change from one to the next.
  EXPECT_EQ(SvcGetSystemResources(&only, nullptr), SVC_OK);
  EXPECT_EQ(uint64_t{only.high} << 32 | only.low, totalBytes);
  EXPECT_EQ(SvcGetSystemResources(nullptr, nullptr), SVC_OK);
}

}  // namespace
