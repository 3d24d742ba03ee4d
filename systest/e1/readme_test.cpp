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

namespace {

namespace fs = std::filesystem;
using node_fixture::NodeTest;
using program_tree::Launch;
using program_tree::Process;

constexpr char kMarker[] = "<!-- readme-test: user path -->";
constexpr char kFence[] = "```";
constexpr char kPrompt[] = "$ ";
constexpr char kGap[] = "...";
// What the README's commands name and the test provides in its place.
constexpr char kReadmeTree[] = "build/release/tree";
// The run command builds in Release and starts the node in the foreground; the test stands in
// for it with the tree the fixture lays out from its own build and the node it starts there.
constexpr char kRunCommand[] = "./scripts/run";
constexpr char kDrive[] = "lib1 - Device 1";

// A command of the block and the lines the README shows it printing.
struct Step {
  std::string command;
  std::vector<std::string> shown;
};

std::string Trim(const std::string& text) {
  const char* blank = " \t\r";
  const size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// The commands of the marked fenced block: a line after the prompt starts one, a line ending in
// a backslash goes on in the next, and the other lines are what it shows.
bool ReadSteps(const std::string& text, std::vector<Step>* steps, std::string* why) {
  steps->clear();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line) && Trim(line) != kMarker) {
  }
  if (!std::getline(in, line) || line.rfind(kFence, 0) != 0) {
    *why = std::string("no fenced block after ") + kMarker;
    return false;
  }
  bool continued = false;
  bool inCommand = false;
  while (std::getline(in, line)) {
    if (line.rfind(kFence, 0) == 0) return !steps->empty() || (*why = "an empty block", false);
    inCommand = continued || line.rfind(kPrompt, 0) == 0;
    if (continued) {
      steps->back().command += "\n" + line;
    } else if (inCommand) {
      steps->push_back(Step{line.substr(std::string(kPrompt).size()), {}});
    } else if (steps->empty()) {
      *why = "output before the first command: " + line;
      return false;
    } else {
      steps->back().shown.push_back(line);
    }
    continued = inCommand && !line.empty() && line.back() == '\\';
  }
  *why = "the block is not closed";
  return false;
}

// A shown line against a printed one: "..." inside it stands for any text, the rest is exact
// once both are trimmed.
bool LineMatches(const std::string& shown, const std::string& printed) {
  const std::string pattern = Trim(shown);
  const std::string line = Trim(printed);
  std::vector<std::string> pieces;
  for (size_t at = 0;;) {
    const size_t gap = pattern.find(kGap, at);
    pieces.push_back(pattern.substr(at, gap == std::string::npos ? gap : gap - at));
    if (gap == std::string::npos) break;
    at = gap + std::string(kGap).size();
  }
  if (pieces.size() == 1) return line == pieces[0];
  if (line.rfind(pieces.front(), 0) != 0) return false;
  size_t at = pieces.front().size();
  for (size_t piece = 1; piece + 1 < pieces.size(); ++piece) {
    const size_t found = line.find(pieces[piece], at);
    if (found == std::string::npos) return false;
    at = found + pieces[piece].size();
  }
  const std::string& last = pieces.back();
  return line.size() >= at + last.size() &&
         line.compare(line.size() - last.size(), last.size(), last) == 0;
}

std::vector<std::string> WithoutTrailingBlanks(std::vector<std::string> lines) {
  while (!lines.empty() && Trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

// Whether the printed lines are what the README shows: the shown lines between two lines of
// "..." follow one another in the output, in the README's order; the output starts with the
// first of them unless a gap comes first, and ends with the last unless a gap comes last.
bool Shows(const std::vector<std::string>& shownLines, const std::vector<std::string>& printedLines,
           std::string* why) {
  const std::vector<std::string> shown = WithoutTrailingBlanks(shownLines);
  const std::vector<std::string> printed = WithoutTrailingBlanks(printedLines);
  std::vector<std::vector<std::string>> runs(1);
  for (const std::string& line : shown) {
    if (Trim(line) == kGap) {
      runs.emplace_back();
    } else {
      runs.back().push_back(line);
    }
  }
  auto standsAt = [&](const std::vector<std::string>& run, size_t from) {
    if (from + run.size() > printed.size()) return false;
    for (size_t line = 0; line < run.size(); ++line) {
      if (!LineMatches(run[line], printed[from + line])) return false;
    }
    return true;
  };
  // Each run at the first place it stands after the one before, which leaves the runs after it
  // the most room; the first and the last are held to the output's ends where no gap frees them.
  size_t next = 0;
  for (size_t index = 0; index < runs.size(); ++index) {
    const std::vector<std::string>& run = runs[index];
    const bool heldToStart = index == 0;
    const bool heldToEnd = index + 1 == runs.size();
    if (run.empty() && !(heldToStart && heldToEnd)) continue;
    size_t from = next;
    if (heldToEnd && !heldToStart) {
      from = printed.size() >= next + run.size() ? printed.size() - run.size() : printed.size() + 1;
    } else if (!heldToStart) {
      while (from + run.size() <= printed.size() && !standsAt(run, from)) ++from;
    }
    if (!standsAt(run, from) || (heldToStart && heldToEnd && run.size() != printed.size())) {
      *why = "not printed where the README shows it: ";
      // A run held to an end names its first line that differs, or what goes on past it.
      size_t line = 0;
      while (line < run.size() && from + line < printed.size() &&
             LineMatches(run[line], printed[from + line]))
        ++line;
      if (line < run.size())
        *why += Trim(run[line]);
      else
        *why = "printed past what the README shows: " + Trim(printed[from + line]);
      return false;
    }
    next = from + run.size();
  }
  return true;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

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
  ASSERT_TRUE(ReadSteps(text, &steps, &why)) << why;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].command, "one \\\n    two");
  EXPECT_EQ(steps[0].shown, (std::vector<std::string>{"shown 1", "..."}));
  EXPECT_EQ(steps[1].command, "three");
  EXPECT_TRUE(steps[1].shown.empty());
  for (const std::string& broken :
       {std::string("no marker\n```\n$ a\n```\n"),
        std::string(kMarker) + "\n```\nout first\n$ a\n```\n",
        std::string(kMarker) + "\n```\n$ a\n", std::string(kMarker) + "\n```\n```\n"}) {
    EXPECT_FALSE(ReadSteps(broken, &steps, &why)) << broken;
  }
}

class ReadmeTest : public NodeTest {
 protected:
  // A command of the README with the test's tree in place of the README's, in bash as the
  // README's reader runs it: its exit status and what it printed.
  int RunInBash(const std::string& command, std::vector<std::string>* lines) {
    const std::string line = Replaced(command, kReadmeTree, tree_.string());
    lines->clear();
    // Nothing of the README's may reach the user's own home or a tree outside the test's.
    EXPECT_EQ(line.find('~'), std::string::npos) << line;
    EXPECT_EQ(line.find(kReadmeTree), std::string::npos) << line;
    if (line.find('~') != std::string::npos || line.find(kReadmeTree) != std::string::npos)
      return -1;
    // The folder the README's reader runs its commands from, where its own files go.
    const fs::path sources = folder_.path() / "sources";
    std::error_code error;
    fs::create_directories(sources, error);
    EXPECT_FALSE(error) << sources;
    Process shell;
    if (!shell.Start(Launch{"/bin/bash", sources, tree_ / "root"}, {"-c", line})) return -1;
    shell.CloseInput();
    return Finish(&shell, std::chrono::steady_clock::now() + node_fixture::kJobBound, lines);
  }
};

TEST_F(ReadmeTest, UserPathPrintsWhatTheReadmeShows) {
  std::vector<Step> steps;
  std::string why;
  ASSERT_TRUE(ReadSteps(node_fixture::ReadFile(KR_README), &steps, &why)) << why;
  ASSERT_EQ(steps.front().command, kRunCommand) << "the path starts with the node";
  // The path holds every step of a user's first run, in this order.
  size_t step = 0;
  for (const char* words :
       {"login", "backup Daily", "show media Daily", "show history Daily", "restore Daily --to",
        "verify Daily", "verify Daily --quick", "show log Daily", "backup Catalog",
       "restore Catalog"}) {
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
