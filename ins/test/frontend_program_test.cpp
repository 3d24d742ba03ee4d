// The tests' installer front end as a program started from an install tree: the installation
// script runs through the engine's runner with the "ins" module registered, loads the
// installation texts itself, reaches the kit's builtins and the front end's, hears the module
// events once, and ends the program with its result.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "ins/module.h"
#include "kernel_tree.h"
#include "program_tree.h"

namespace {

namespace fs = std::filesystem;
using program_tree::InstallTree;
using program_tree::Process;

constexpr char kScript[] = R"(number main() {
  number outcome = 7;
  string folder = "none";
  error compared = 0;
  error found = 0;
  if (loadMessage(0x2B, "xxxkit") != 0) return 3;
  insInitUI();
  echonl("marker $1", message(0x2B0001));
  compared = insCompareProductVersions("8.10.0.0", "8.9.9.9", outcome);
  echonl("compare $1 $2", compared, outcome);
  found = insUpgradeGetDefaultPath(folder);
  echonl("default $1 $2", found, folder);
  insPopup(message(IDR_WARN_UPGRADE_GENERIC_TITLE), message(IDR_WARN_ADMIN_RUNNING),
           INS_BUTTON_OKCANCEL);
  insDeinitUI();
  return 7;
}
)";

class FrontEndProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    const uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    tree_ = std::make_unique<InstallTree>(port, std::vector<std::string>{"krsysins"});
    const std::string catalog = std::string("kr") + kInsMessageCatalog + ".msg";
    fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                  tree_->Bin() / "resource" / catalog);
    fs::create_directories(tree_->Path() / "scripts");
    std::ofstream(tree_->Path() / "scripts" / "install.scr") << kScript;
  }

  int Run(std::vector<std::string>* lines) {
    Process process;
    EXPECT_TRUE(process.Start(tree_->Bin() / "krsysins", {}));
    *lines = process.ReadToEnd();
    return process.WaitForExit();
  }

  std::unique_ptr<InstallTree> tree_;
};

// Beneath the tree's own root no earlier installation is found, so the default path stays as
// the script set it.
TEST_F(FrontEndProgramTest, TheInstallationScriptRunsOverTheKitAndTheFrontEnd) {
  std::vector<std::string> lines;
  EXPECT_EQ(Run(&lines), 7);
  const std::vector<std::string> expected = {
      // The console ends the script's lines as a terminal takes them.
      "marker krrelease.dat\r",
      "compare 1 0\r",
      "default 64 none\r",
      "event 1",
      "event 2",
      "call insInitUI()",
      "call insPopup(\"Upgrade\", \"The administrator is running. Close it before you go on.\", 1)",
      "call insDeinitUI()",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(FrontEndProgramTest, AScriptThatCannotCompileEndsTheProgramWithTheCompileStatus) {
  std::ofstream(tree_->Path() / "scripts" / "install.scr")
      << "number main() {\n  insPopup(\"title\");\n  return 0;\n}\n";
  std::vector<std::string> lines;
  EXPECT_EQ(Run(&lines), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("(2): error C2513"), std::string::npos) << lines[0];
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "event 1") == lines.end());
}

}  // namespace
