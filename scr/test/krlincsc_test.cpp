// The script host as a user starts it from an install tree, over pipes and from a terminal: it
// runs a script and ends with its result, shows each compile error and the runner's lines,
// tells a result too large for an exit status in words, and compiles a script to a file that a
// later start runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel_tree.h"
#include "program_tree.h"
#include "terminal.h"

namespace {

using program_tree::InstallTree;
using program_tree::Process;

bool Holds(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& each : lines) {
    if (each == line) return true;
  }
  return false;
}

class ScriptHostTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
    tree_ = std::make_unique<InstallTree>(port_, std::vector<std::string>{"krlincsc"});
    std::filesystem::create_directories(Scripts());
  }

  std::filesystem::path Scripts() const { return tree_->Path() / "scripts"; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Scripts() / name) << text;
  }
  int Run(const std::vector<std::string>& arguments, std::vector<std::string>* lines) {
    Process process;
    EXPECT_TRUE(process.Start(tree_->Bin() / "krlincsc", arguments));
    *lines = process.ReadToEnd();
    return process.WaitForExit();
  }

  uint32_t port_ = 0;
  std::unique_ptr<InstallTree> tree_;
};

TEST_F(ScriptHostTest, RunsAScriptAndEndsWithItsResult) {
  Write("hello.scr", "number main() {\n  return 7;\n}\n");
  std::vector<std::string> lines;
  EXPECT_EQ(Run({"-script=hello", "-verbose=yes"}, &lines), 7);
  EXPECT_TRUE(Holds(lines, "hello compilation complete"));
  EXPECT_TRUE(Holds(lines, "   Code size       : 8 (128 bytes)"));
  EXPECT_TRUE(Holds(lines, "hello execution complete, returning code (7)"));
}

TEST_F(ScriptHostTest, ShowsEveryCompileErrorAndTellsALargeResultInWords) {
  Write("bad.scr", "number main() {\n  a;\n  b;\n  return 0;\n}\n");
  std::vector<std::string> lines;
  EXPECT_EQ(Run({"-script.script=bad"}, &lines), 1);
  const std::string source = (Scripts() / "bad.scr").string();
  EXPECT_TRUE(Holds(lines, source + "(2): error C2534: Script module member not found : 'a'"));
  EXPECT_TRUE(Holds(lines, source + "(3): error C2534: Script module member not found : 'b'"));
  EXPECT_TRUE(Holds(lines, "Could not compile script bad"));
  EXPECT_TRUE(Holds(lines, "krlincsc: the script ended with 2507: Script has no code"));
}

TEST_F(ScriptHostTest, CompilesToAFileThatALaterStartRuns) {
  Write("x.scr", "number twice(number n) { return n * 2; }\nnumber main() { return twice(21); }\n");
  std::vector<std::string> lines;
  EXPECT_EQ(Run({"-compile=x"}, &lines), 0);
  EXPECT_TRUE(std::filesystem::exists(Scripts() / "x.cmp"));
  std::filesystem::remove(Scripts() / "x.scr");
  EXPECT_EQ(Run({"-run=x.cmp"}, &lines), 42);
  // The file layer's status for a missing file does not fit an exit status.
  EXPECT_EQ(Run({"-run=missing.cmp"}, &lines), 1);
  EXPECT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("Could not load compiled script missing.cmp (", 0), 0u)
      << lines.front();
}

// The run budget from the command line ends an endless loop with 52 and its six lines.
TEST_F(ScriptHostTest, TheCommandLineBoundsTheRun) {
  Write("loop.scr", "number main() {\n  while (1) ;\n  return 0;\n}\n");
  std::vector<std::string> lines;
  EXPECT_EQ(Run({"-script=loop", "-script.instructionLimit=1000"}, &lines), 52);
  const std::string source = (Scripts() / "loop.scr").string();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind(source + "(2): error R52: ", 0), 0u) << lines.front();
  EXPECT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
}

// Without settings the host compiles and runs its default script.
TEST_F(ScriptHostTest, WithoutSettingsRunsTheDefaultScript) {
  Write("help.scr", "number main() { return 3; }\n");
  std::vector<std::string> lines;
  EXPECT_EQ(Run({}, &lines), 3);
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

// A user types the starts into a shell of the tree's program directory and reads, in the
// terminal, the lines each shows and its exit status.
struct TypedStart {
  std::string arguments;
  std::vector<testing::Matcher<const std::string&>> shown;  // every line, not the exit status
  int status;
};

TEST_F(ScriptHostTest, FromATerminalShowsTheLinesAndTheExitStatus) {
  Write("hello.scr", "number main() {\n  return 7;\n}\n");
  Write("bad.scr", "number main() {\n  a;\n  b;\n  return 0;\n}\n");
  Write("x.scr", "number twice(number n) { return n * 2; }\nnumber main() { return twice(21); }\n");
  const std::string bad = (Scripts() / "bad.scr").string();
  // The data segment holds the source's name, whose length is the temporary tree's.
  using testing::StartsWith;
  const std::vector<TypedStart> starts = {
      {"-script=hello -verbose=yes",
       {"hello compilation complete", "   Code size       : 8 (128 bytes)",
        "   Variable size   : 9 (180 bytes)", StartsWith("   Data size       : "),
        StartsWith("   Total size      : "), "", "   Stack size      : 1024 (20480 bytes)", "",
        "hello execution complete, returning code (7)"},
       7},
      {"-script=bad",
       {bad + "(2): error C2534: Script module member not found : 'a'",
        bad + "(3): error C2534: Script module member not found : 'b'",
        "Could not compile script bad", "krlincsc: the script ended with 2507: Script has no code"},
       1},
      {"-compile=x", {}, 0},
      {"-run=x.cmp", {}, 42},
  };
  terminal::Terminal terminal(tree_->Path() / "tmux", tree_->Bin(), tree_->Root());
  ASSERT_TRUE(terminal.Started());
  for (const TypedStart& start : starts) {
    // What runs the compiled file is the file alone.
    if (start.arguments == "-run=x.cmp") {
      ASSERT_TRUE(std::filesystem::exists(Scripts() / "x.cmp"));
      std::filesystem::remove(Scripts() / "x.scr");
    }
    std::vector<std::string> shown;
    ASSERT_TRUE(terminal.Type("./krlincsc " + start.arguments + "; echo \"exit $?\"", &shown))
        << start.arguments << testing::PrintToString(terminal.Lines());
    auto expected = start.shown;
    expected.push_back("exit " + std::to_string(start.status));
    EXPECT_THAT(shown, testing::ElementsAreArray(expected)) << start.arguments;
  }
}

}  // namespace
