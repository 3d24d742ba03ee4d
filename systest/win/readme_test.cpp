// The README's path of a user through the Windows node, run as the README writes it: the
// commands of its marked block, each a process of its own in bash, on trees of the test's own,
// from mapping a directory of the user's as a volume to a verified restore on another volume,
// and what each prints held against the lines the README shows after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e1/transcript.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using transcript::ReadSteps;
using transcript::Shows;
using transcript::Step;

constexpr char kMarker[] = "<!-- readme-test: windows node -->";
constexpr char kReadmeTree[] = "build/release/tree";
// The run command builds in Release and starts both nodes; the test stands in for it with the
// trees the fixture lays out from its own build, the run command's volumes among them.
constexpr char kRunCommand[] = "./scripts/run";
constexpr char kVolumeOption[] = "-volume=";
constexpr char kSystemStateMarker[] = "<!-- readme-test: system state -->";
constexpr char kShadowCopiesMarker[] = "<!-- readme-test: shadow copies -->";

class WindowsReadmeTest : public win_nodes::WindowsNodesTest {
 protected:
  fs::path Sources() const { return folder_.path() / "sources"; }

  // Runs the step and holds what it printed against what the README shows.
  void RunStep(const Step& step) {
    std::vector<std::string> lines;
    ASSERT_EQ(transcript::RunInBash(step.command, kReadmeTree, tree_, Sources(), &lines), 0)
        << step.command << testing::PrintToString(lines);
    std::string why;
    EXPECT_TRUE(Shows(step.shown, lines, &why)) << step.command << "\n"
                                                << why << testing::PrintToString(lines);
  }
};

TEST_F(WindowsReadmeTest, FromMappingADirectoryToAVerifiedRestorePrintsWhatTheReadmeShows) {
  std::vector<Step> steps;
  std::string why;
  ASSERT_TRUE(ReadSteps(node_fixture::ReadFile(KR_README), kMarker, &steps, &why)) << why;
  size_t run = 0;
  while (run < steps.size() && steps[run].command.rfind(kRunCommand, 0) != 0) ++run;
  ASSERT_LT(run, steps.size()) << "the path starts the nodes";
  // The path maps a directory, backs it up, restores it to another volume, verifies it and
  // compares the two trees, in this order.
  size_t step = run;
  for (const char* words : {kVolumeOption, "backup Photos", "restore Photos", "verify Photos",
                            "diff -r --no-dereference"}) {
    while (step < steps.size() && steps[step].command.find(words) == std::string::npos) ++step;
    ASSERT_LT(step, steps.size()) << "no step '" << words << "' in its place";
  }
  for (size_t index = 0; index < run; ++index) ASSERT_NO_FATAL_FAILURE(RunStep(steps[index]));

  // The run command's volumes, their directories named from where the reader gives it.
  std::istringstream words(steps[run].command.substr(std::string(kRunCommand).size()));
  std::vector<std::string> volumes;
  for (std::string word; words >> word;) {
    ASSERT_EQ(word.rfind(kVolumeOption, 0), 0u) << "an option the test does not stand in for";
    const std::string volume = word.substr(std::string(kVolumeOption).size());
    ASSERT_GT(volume.size(), 2u) << word;
    const fs::path directory = volume.substr(2);
    volumes.push_back(kVolumeOption + volume.substr(0, 2) +
                      (directory.is_absolute() ? directory : Sources() / directory).string());
  }
  ASSERT_FALSE(volumes.empty()) << steps[run].command;
  ASSERT_NO_FATAL_FAILURE(StartWindowsNode(volumes));
  // Both nodes are up as the README shows them.
  std::vector<std::string> printed = service_->Seen();
  printed.insert(printed.end(), windows_->Seen().begin(), windows_->Seen().end());
  EXPECT_TRUE(Shows(steps[run].shown, printed, &why)) << why << testing::PrintToString(printed);

  for (size_t index = run + 1; index < steps.size(); ++index) {
    ASSERT_NE(steps[index].command.rfind(kRunCommand, 0), 0u);
    ASSERT_NO_FATAL_FAILURE(RunStep(steps[index]));
  }
}

// A README's section of a machine's system state: its world laid out by the README's own
// command (a script beside scripts/lay-win-tree), the nodes started on it as the run command
// starts them, the system state backed up and restored on the running machine, and what each
// command printed held against the README; the restore changed no live hive (`config`, the
// hives' folder beneath C:).
struct SystemStateSection {
  const char* marker;
  const char* script;
  const char* config;
};

class WindowsSystemStateReadmeTest : public WindowsReadmeTest,
                                     public testing::WithParamInterface<SystemStateSection> {};

TEST_P(WindowsSystemStateReadmeTest, TheSectionPrintsWhatTheReadmeShows) {
  const SystemStateSection& section = GetParam();
  const std::string worldCommand = std::string("scripts/") + section.script;
  std::vector<Step> steps;
  std::string why;
  ASSERT_TRUE(ReadSteps(node_fixture::ReadFile(KR_README), section.marker, &steps, &why)) << why;
  ASSERT_EQ(steps.size(), 5u) << "the world, the run, the backup, the restore, the files";
  ASSERT_EQ(steps[0].command.rfind(worldCommand, 0), 0u) << steps[0].command;
  ASSERT_EQ(steps[1].command, kRunCommand) << "the run takes no volumes of the user's";
  // The world's command runs from the repository's scripts, as the README gives it.
  Step world = steps[0];
  world.command =
      transcript::Replaced(world.command, worldCommand,
                           (fs::path(KR_LAY_WIN_TREE).parent_path() / section.script).string());
  ASSERT_NO_FATAL_FAILURE(RunStep(world));
  ASSERT_TRUE(fs::exists(World() / "registry"));

  ASSERT_NO_FATAL_FAILURE(StartWindowsNode());
  std::vector<std::string> printed = service_->Seen();
  printed.insert(printed.end(), windows_->Seen().begin(), windows_->Seen().end());
  EXPECT_TRUE(Shows(steps[1].shown, printed, &why)) << why << testing::PrintToString(printed);
  const fs::path config = Volume("c") / section.config;
  const std::string system = node_fixture::ReadFile(config / "SYSTEM");
  for (size_t index = 2; index < steps.size(); ++index) {
    ASSERT_NO_FATAL_FAILURE(RunStep(steps[index]));
  }
  // The restore asked for the restart and changed none of the live hives.
  EXPECT_TRUE(node_fixture::ReadFile(config / "SYSTEM") == system);
}

INSTANTIATE_TEST_SUITE_P(Sections, WindowsSystemStateReadmeTest,
                         testing::Values(SystemStateSection{kSystemStateMarker, "lay-win2000-world",
                                                            "WINNT/System32/CONFIG"},
                                         SystemStateSection{kShadowCopiesMarker,
                                                            "lay-win2008r2-world",
                                                            "Windows/System32/CONFIG"}));

}  // namespace
