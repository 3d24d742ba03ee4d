// The node's programs as an administrator starts them from an install tree: by their full path,
// as "./program" from their folder, by a path relative to the tree's root and through a link
// elsewhere, each running on the tree's port and stopping cleanly on SIGTERM; a tree they cannot
// start from, told in one line with the status in words and what it concerns; and their
// options.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "kernel_tree.h"
#include "osux_fixture.h"
#include "program_tree.h"
#include "sup/identity.h"

namespace {

namespace fs = std::filesystem;
using program_tree::InstallTree;
using program_tree::Launch;
using program_tree::Process;

constexpr int kExitStopped = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitUsage = 2;
// Long enough that the console program is still running when the test stops it.
constexpr char kConsoleWait[] = "-wait=600";

const std::vector<std::string>& Programs() {
  static const std::vector<std::string> programs = {"krlinsdr", "krlinkrn"};
  return programs;
}

// The line each program writes once the kernel runs.
std::string RunningPrefix(const std::string& program) {
  return program == "krlinsdr" ? "krlinsdr: running" : "Running; Ctrl-C or SIGTERM stops";
}

std::vector<std::string> RunArguments(const std::string& program) {
  if (program == "krlinkrn") return {kConsoleWait};
  return {};
}

// The one line of the program's own name among its output.
std::string ProgramLine(const std::vector<std::string>& lines, const std::string& program) {
  std::string found;
  for (const std::string& line : lines) {
    if (line.rfind(program + ": ", 0) != 0) continue;
    EXPECT_TRUE(found.empty()) << "a second line: " << line;
    found = line;
  }
  return found;
}

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
    tree_ = std::make_unique<InstallTree>(port_, Programs());
  }

  // Starts the program and reads all it writes until it ends; its exit status.
  int RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
               std::vector<std::string>* lines) {
    Process process;
    EXPECT_TRUE(process.Start(tree_->Bin() / program, arguments));
    *lines = process.ReadToEnd();
    return process.WaitForExit();
  }

  uint32_t port_ = 0;
  std::unique_ptr<InstallTree> tree_;
};

// ---- Starting from the install tree ----

enum class Way { kFullPath, kFromItsFolder, kFromTheTreesRoot, kThroughALinkElsewhere };

struct StartCase {
  std::string program;
  Way way;
  const char* name;
};

void PrintTo(const StartCase& c, std::ostream* out) {
  *out << c.program << " " << c.name;
}

class StartWayTest : public ProgramTest, public testing::WithParamInterface<StartCase> {
 protected:
  Launch LaunchFor(const StartCase& c) {
    const std::string& program = c.program;
    switch (c.way) {
      case Way::kFullPath:
        return {tree_->Bin() / program, {}, tree_->Root()};
      case Way::kFromItsFolder:
        return {fs::path(".") / program, tree_->Bin(), tree_->Root()};
      case Way::kFromTheTreesRoot:
        return {fs::path("lin") / "x86_64" / program, tree_->Path(), tree_->Root()};
      case Way::kThroughALinkElsewhere:
        fs::create_symlink(tree_->Bin() / program, elsewhere_.path() / ("my" + program));
        return {fs::path(".") / ("my" + program), elsewhere_.path(), tree_->Root()};
    }
    return {};
  }

  osux_fixture::TempDir elsewhere_;
};

TEST_P(StartWayTest, RunsOnTheTreesPortAndStopsCleanlyOnSigterm) {
  const StartCase& c = GetParam();
  Process process;
  ASSERT_TRUE(process.Start(LaunchFor(c), RunArguments(c.program)));
  const std::string running = process.WaitForLine(RunningPrefix(c.program));
  ASSERT_FALSE(running.empty()) << testing::PrintToString(process.Seen());
  // The port is the tree's own profile's: the kernel found this tree.
  EXPECT_TRUE(kernel_tree::AcceptsConnections(port_));
  EXPECT_TRUE(fs::exists(tree_->Path() / "log")) << "no log folder in the tree";
  process.Terminate();
  process.ReadToEnd();
  EXPECT_EQ(process.WaitForExit(), kExitStopped) << testing::PrintToString(process.Seen());
  EXPECT_FALSE(kernel_tree::AcceptsConnections(port_));
}

std::vector<StartCase> StartCases() {
  const std::pair<Way, const char*> ways[] = {{Way::kFullPath, "FullPath"},
                                              {Way::kFromItsFolder, "FromItsFolder"},
                                              {Way::kFromTheTreesRoot, "FromTheTreesRoot"},
                                              {Way::kThroughALinkElsewhere, "ThroughALink"}};
  std::vector<StartCase> cases;
  for (const std::string& program : Programs()) {
    for (const auto& [way, name] : ways) cases.push_back({program, way, name});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, StartWayTest, testing::ValuesIn(StartCases()),
                         [](const testing::TestParamInfo<StartCase>& info) {
                           return info.param.program + "_" + info.param.name;
                         });

// ---- A tree the kernel cannot start from ----

enum class Damage { kProfileIsADirectory, kNoDetectionProfile, kNoResourceFolder, kPortTaken };

struct FailureCase {
  std::string program;
  Damage damage;
  const char* name;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.program << " " << c.name;
}

class StartFailureTest : public ProgramTest, public testing::WithParamInterface<FailureCase> {
 protected:
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
  }

  // Damages the tree; the start line's expected text after "<program>: ".
  std::string Break(Damage damage) {
    switch (damage) {
      case Damage::kProfileIsADirectory:
        fs::remove(tree_->Profile());
        fs::create_directory(tree_->Profile());
        return "the kernel did not start: Cannot read profile (status 32): " +
               tree_->Profile().string();
      case Damage::kNoDetectionProfile: {
        // The system profile reads; the line names the profile that does not.
        const fs::path detection = tree_->Profile().parent_path() / "krdetect.ini";
        fs::remove(detection);
        return "the kernel did not start: Cannot read profile (status 32): " + detection.string();
      }
      case Damage::kNoResourceFolder:
        fs::remove_all(tree_->Bin() / "resource");
        return "the kernel did not start: Cannot open message catalog (status 29): " +
               (tree_->Bin() / "resource").string();
      case Damage::kPortTaken:
        Listen();
        return "the kernel did not start: Primary active (status 165): port " +
               std::to_string(port_);
    }
    return "";
  }

  // Another process's listener on the tree's port.
  void Listen() {
    listener_ = kernel_tree::ListenOn(port_);
    ASSERT_GE(listener_, 0);
  }

  int listener_ = -1;
};

TEST_P(StartFailureTest, SaysInOneLineWhichStatusAndWhatItConcernsAndExitsWith1) {
  const FailureCase& c = GetParam();
  const std::string expected = c.program + ": " + Break(c.damage);
  std::vector<std::string> lines;
  EXPECT_EQ(RunToEnd(c.program, RunArguments(c.program), &lines), kExitStartFailed);
  const std::string line = ProgramLine(lines, c.program);
  // The service adds why it does not serve as a secondary instead.
  EXPECT_EQ(line.substr(0, expected.size()), expected) << testing::PrintToString(lines);
  if (c.damage != Damage::kPortTaken) {
    EXPECT_EQ(line, expected);
  }
}

// A console program finds the port taken and runs as a secondary, and starts no autodetection;
// only the service refuses.
INSTANTIATE_TEST_SUITE_P(
    Trees, StartFailureTest,
    testing::Values(FailureCase{"krlinsdr", Damage::kProfileIsADirectory, "ProfileIsADirectory"},
                    FailureCase{"krlinkrn", Damage::kProfileIsADirectory, "ProfileIsADirectory"},
                    FailureCase{"krlinsdr", Damage::kNoDetectionProfile, "NoDetectionProfile"},
                    FailureCase{"krlinsdr", Damage::kNoResourceFolder, "NoResourceFolder"},
                    FailureCase{"krlinkrn", Damage::kNoResourceFolder, "NoResourceFolder"},
                    FailureCase{"krlinsdr", Damage::kPortTaken, "PortTaken"}),
    [](const testing::TestParamInfo<FailureCase>& info) {
      return info.param.program + "_" + info.param.name;
    });

// ---- Options ----

struct OptionCase {
  std::string program;
  std::vector<std::string> arguments;
  int exitCode;
  // Texts the output holds, with $ standing for the program's name.
  std::vector<std::string> texts;
  const char* name;
};

void PrintTo(const OptionCase& c, std::ostream* out) {
  *out << c.program << " " << c.name;
}

class OptionTest : public ProgramTest, public testing::WithParamInterface<OptionCase> {};

std::string WithName(std::string text, const std::string& program) {
  for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at)) {
    text.replace(at, 1, program);
  }
  return text;
}

TEST_P(OptionTest, AnswersWithoutStartingTheKernel) {
  const OptionCase& c = GetParam();
  std::vector<std::string> lines;
  EXPECT_EQ(RunToEnd(c.program, c.arguments, &lines), c.exitCode);
  std::string output;
  for (const std::string& line : lines) output += line + "\n";
  for (const std::string& text : c.texts) {
    EXPECT_NE(output.find(WithName(text, c.program)), std::string::npos)
        << WithName(text, c.program) << " in\n"
        << output;
  }
  EXPECT_EQ(output.find("Initializing"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(tree_->Path() / "log")) << "the kernel started";
}

std::vector<OptionCase> OptionCases() {
  const _tagOEMDATA* identity = SvcGetOEMDataEx();
  const std::string version = std::string("$ (") + identity->product + ") " +
                              std::to_string(identity->vermajor) + "." +
                              std::to_string(identity->verminor / 100) + ".";
  std::vector<OptionCase> cases;
  for (const std::string& program : Programs()) {
    cases.push_back({program,
                     {"--help"},
                     kExitStopped,
                     {"usage: $ ", "--version", "lin/x86_64/resource/", "config/krconfig.ini",
                      "Exit status: 0 clean stop, 1 the kernel did not start, 2 usage."},
                     "Help"});
    cases.push_back({program,
                     {"--version"},
                     kExitStopped,
                     {version, "build " + std::to_string(identity->buildnumber)},
                     "Version"});
    cases.push_back({program,
                     {"--verbose"},
                     kExitUsage,
                     {"$: unknown option '--verbose'", "usage: $ ", "Try '$ --help'."},
                     "UnknownOption"});
    cases.push_back({program,
                     {"-port=1", "stray"},
                     kExitUsage,
                     {"$: unknown option 'stray'", "usage: $ "},
                     "StrayArgumentAfterASetting"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, OptionTest, testing::ValuesIn(OptionCases()),
                         [](const testing::TestParamInfo<OptionCase>& info) {
                           return info.param.program + "_" + info.param.name;
                         });

}  // namespace
