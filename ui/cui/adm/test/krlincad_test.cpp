// Tests of the krlincad program as a user starts it from an install tree of its own: its help,
// version and usage exits, and a start that fails, told in words with exit status 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kernel_tree.h"
#include "program_tree.h"

namespace {

namespace fs = std::filesystem;

class KrlincadTest : public testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<program_tree::InstallTree>(kernel_tree::FreePort(),
                                                        std::vector<std::string>{"krlincad"});
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krcuiwin.msg",
                  tree_->Bin() / "resource" / "krcuiwin.msg");
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krcuiadm.msg",
                  tree_->Bin() / "resource" / "krcuiadm.msg");
  }

  int Run(const std::vector<std::string>& arguments, std::string* output) {
    program_tree::Process process;
    EXPECT_TRUE(process.Start(tree_->Bin() / "krlincad", arguments));
    process.CloseInput();
    output->clear();
    for (const std::string& line : process.ReadToEnd()) *output += line + "\n";
    return process.WaitForExit();
  }

  std::unique_ptr<program_tree::InstallTree> tree_;
};

TEST_F(KrlincadTest, HelpVersionAndUsageAnswerWithoutStartingTheKernel) {
  const struct {
    std::vector<std::string> arguments;
    int exit;
    std::vector<std::string> shown;
  } cases[] = {
      {{"--help"}, 0, {"usage: krlincad [-KEY=VALUE ...]", "Ctrl+E", "Exit status: 0"}},
      {{"--version"}, 0, {"krlincad (", ", build "}},
      {{"--bogus"}, 2, {"krlincad: unknown option '--bogus'", "Try 'krlincad --help'."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    std::string output;
    EXPECT_EQ(Run(c.arguments, &output), c.exit);
    for (const std::string& text : c.shown) {
      EXPECT_NE(output.find(text), std::string::npos) << text << " in\n" << output;
    }
    EXPECT_EQ(output.find("Fatal Error"), std::string::npos) << output;
  }
}

TEST_F(KrlincadTest, AFailedStartIsToldInWordsAndExitsOne) {
  fs::remove(tree_->Profile());
  std::string output;
  EXPECT_EQ(Run({}, &output), 1);
  EXPECT_NE(output.find("Fatal Error: Unable to initialize low level manager (32)"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("krlincad: the kernel did not start: Cannot read profile (status 32): " +
                        tree_->Profile().string()),
            std::string::npos)
      << output;
}

}  // namespace
