// The README's user path, run as the README writes it: the commands of its marked block, each
// a process of its own in bash, on a tree of the test's own, and what each prints held against
// the lines the README shows after it. README and node cannot drift apart unnoticed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "node_fixture.h"
#include "transcript.h"

namespace {

namespace fs = std::filesystem;
using node_fixture::NodeTest;
using program_tree::Launch;
using program_tree::Process;
using transcript::ReadSteps;
using transcript::Replaced;
using transcript::Shows;
using transcript::Step;

constexpr char kMarker[] = "<!-- readme-test: user path -->";
// What the README's commands name and the test provides in its place.
constexpr char kReadmeTree[] = "build/release/tree";
// The run command builds in Release and starts the node in the foreground; the test stands in
// for it with the tree the fixture lays out from its own build and the node it starts there.
constexpr char kRunCommand[] = "./scripts/run";
constexpr char kDrive[] = "lib1 - Device 1";

// The rules of the comparison, on a small listing: a run of shown lines must stand together in
// the output, a gap is needed to skip lines, and a page the README shows whole must be the only
// one printed.
TEST(ReadmeTranscript, ShownLinesMatchOnlyWhatWasPrinted) {
  const std::vector<std::string> printed = {"Logged in as admin",
                                            "== Daily",
                                            "  Label  Virtual Media\r",
                                            "  Created  29-Dec-2026 11:35 PM",
                                            "Completion code 0: 101 selected, 100 completed",
                                            "  "};
  struct Case {
    const char* what;
    std::vector<std::string> shown;
    bool matches;
  };
  const Case cases[] = {
      {"everything, in order",
       {"Logged in as admin", "== Daily", "Label  Virtual Media", "Created  ...",
        "Completion code 0: ... selected, 100 completed"},
       true},
      {"gaps at both ends", {"...", "Label  Virtual Media", "..."}, true},
      {"head and tail with a gap", {"Logged in as admin", "...", "Completion code 0: ..."}, true},
      {"a skipped line without a gap",
       {"Logged in as admin", "Label  Virtual Media", "..."},
       false},
      {"the output goes on past the last shown line", {"Logged in as admin", "== Daily"}, false},
      {"the output has lines before the first", {"== Daily", "..."}, false},
      {"lines out of order", {"...", "Created  ...", "...", "== Daily", "..."}, false},
      {"an exact part differs", {"...", "Completion code 1: ...", "..."}, false},
      {"a count differs", {"...", "Completion code 0: 101 selected, 99 completed"}, false},
      {"spacing inside a line counts", {"...", "Label Virtual Media", "..."}, false},
      {"a gap stands for text inside a line", {"...", "Created  ...PM", "..."}, true},
  };
  for (const Case& entry : cases) {
    std::string why;
    EXPECT_EQ(Shows(entry.shown, printed, &why), entry.matches) << entry.what << ": " << why;
  }
  // A page shown whole does not match two pages of the same shape.
  const std::vector<std::string> page = {"== Daily", "Identifier  {...}"};
  std::string why;
  EXPECT_TRUE(Shows(page, {"== Daily", "Identifier  {1}"}, &why)) << why;
  EXPECT_FALSE(Shows(page, {"== Daily", "Identifier  {1}", "Identifier  {2}"}, &why));
  // The runs at both ends take lines of their own, and a command shown with no output prints
  // none.
  EXPECT_FALSE(Shows({"a", "...", "a"}, {"a"}, &why));
  EXPECT_TRUE(Shows({"a", "...", "a"}, {"a", "a"}, &why)) << why;
  EXPECT_TRUE(Shows({}, {"", " "}, &why)) << why;
  EXPECT_FALSE(Shows({}, {"unexpected"}, &why));
}

TEST(ReadmeTranscript, BlockSplitsIntoCommandsAndTheirLines) {
  const std::string text = std::string("intro\n") + kMarker +
                           "\n```\n$ one \\\n    two\nshown 1\n...\n$ three\n```\nafter\n";
  std::vector<Step> steps;
  std::string why;
  ASSERT_TRUE(ReadSteps(text, kMarker, &steps, &why)) << why;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].command, "one \\\n    two");
  EXPECT_EQ(steps[0].shown, (std::vector<std::string>{"shown 1", "..."}));
  EXPECT_EQ(steps[1].command, "three");
  EXPECT_TRUE(steps[1].shown.empty());
  for (const std::string& broken :
       {std::string("no marker\n```\n$ a\n```\n"),
        std::string(kMarker) + "\n```\nout first\n$ a\n```\n",
        std::string(kMarker) + "\n```\n$ a\n", std::string(kMarker) + "\n```\n```\n"}) {
    EXPECT_FALSE(ReadSteps(broken, kMarker, &steps, &why)) << broken;
  }
}

class ReadmeTest : public NodeTest {
 protected:
  // A command of the README with the test's tree in place of the README's, in bash as the
  // README's reader runs it: its exit status and what it printed.
  int RunInBash(const std::string& command, std::vector<std::string>* lines) {
    return transcript::RunInBash(command, kReadmeTree, tree_, folder_.path() / "sources", lines);
  }
};

TEST_F(ReadmeTest, UserPathPrintsWhatTheReadmeShows) {
  std::vector<Step> steps;
  std::string why;
  ASSERT_TRUE(ReadSteps(node_fixture::ReadFile(KR_README), kMarker, &steps, &why)) << why;
  ASSERT_EQ(steps.front().command, kRunCommand) << "the path starts with the node";
  // The path holds every step of a user's first run, in this order.
  size_t step = 0;
  for (const char* words : {"login", "backup Daily", "show media Daily", "show history Daily",
                            "restore Daily --to", "verify Daily", "verify Daily --quick",
                            "show log Daily", "backup Catalog", "restore Catalog"}) {
    while (step < steps.size() && steps[step].command.find(words) == std::string::npos) ++step;
    ASSERT_LT(step, steps.size()) << "no step '" << words << "' in its place";
  }
  // The node is up as the README shows it; its drive registers before a job can take it.
  EXPECT_TRUE(Shows(steps.front().shown, service_->Seen(), &why))
      << why << testing::PrintToString(service_->Seen());
  ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kDrive));
  // The catalog made at the start holds admin's password, which then left the profile; the
  // tree's password file is what the commands read.
  EXPECT_TRUE(WaitForLog("initial administrator password was removed from the system profile"));
  EXPECT_EQ(node_fixture::ReadFile(tree_ / "config" / "krconfig.ini").find("initialAdminPassword"),
            std::string::npos);
  for (size_t index = 1; index < steps.size(); ++index) {
    const Step& step = steps[index];
    ASSERT_NE(step.command, kRunCommand);
    std::vector<std::string> lines;
    ASSERT_EQ(RunInBash(step.command, &lines), 0) << step.command << testing::PrintToString(lines);
    EXPECT_TRUE(Shows(step.shown, lines, &why)) << step.command << "\n"
                                                << why << testing::PrintToString(lines);
  }
}

}  // namespace
