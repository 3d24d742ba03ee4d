// The tests' installer front end as a program started from an install tree: the installation
// script runs through the engine's runner with the "ins" module registered, loads the
// installation texts itself, reaches the kit's builtins and the front end's, hears the module
// events once, and ends the program with its result; and it upgrades an earlier product that
// it finds beneath the tree's root into a new tree it lays there.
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
#include "osux_fixture.h"
#include "program_tree.h"

namespace {

namespace fs = std::filesystem;
using osux_fixture::ReadFile;
using osux_fixture::WriteFile;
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

// The earlier product beneath the root: its programs, its service, a volume file in its folder
// and two backup-to-disk volumes of its profile, one of each record version. It was no catalog
// server, so nothing is converted.
constexpr char kUpgradeScript[] = R"(number main() {
  string folder = "";
  number kind = 0;
  error status = 0;
  object f("filObj") = new();
  object p("prof") = new();
  status = insUpgradeGetDefaultPath(folder);
  echonl("found $1 $2", status, folder);
  status = insGetUpgradeType(folder, kind);
  echonl("kind $1 $2", status, kind);
  status = insUpgradeBegin(folder);
  echonl("begin $1", status);
  status = insUpgradePhase1();
  echonl("phase1 $1", status);
  f.setPathMap(17, "/opt/korrin");
  f.createDirectory(17, "config");
  f.createFile(17, "config/krconfig.ini");
  p.openProfile(17, "config/krconfig.ini");
  p.putProfileString("configuration", "port", "1");
  status = insUpgradePhase2(p.handle(), "/opt/korrin/database");
  echonl("phase2 $1", status);
  p.closeProfile();
  status = insUpgradeEnd();
  echonl("end $1", status);
  return 0;
}
)";

TEST_F(FrontEndProgramTest, AnEarlierProductBeneathTheRootIsUpgradedIntoTheNewTree) {
  const fs::path root = tree_->Root();
  const fs::path old = root / "usr/local/reelkeep";
  WriteFile(old / "reelkeep.ini",
            "[configuration]\ncreateZone=no\n"
            "[modules]\ndevice=b2d1\n[b2d1]\nmodule=DSK.lan\nvolumePath=/var/b2d\n"
            "[VirtualDiskDevices]\nvdd.1=vol2\n[vol2]\nvolumePath=/srv/vol2\n"
            "[document.log]\n1=grp:\"Reelkeep\"\n");
  WriteFile(old / "rktapdev.ini", "");
  WriteFile(old / "rkldrdev.ini", "");
  WriteFile(old / "kr$dsk01.dat", "volume one");
  WriteFile(old / "bin/rkserver", "program");
  WriteFile(old / "bin/lib/rkdev.so", "module");
  WriteFile(root / "var/b2d/kr$dsk02.dat", "volume two");
  WriteFile(root / "srv/vol2/kr$dsk03.dat", "volume three");
  fs::create_directories(root / "etc/init.d");
  fs::create_symlink("../../usr/local/reelkeep/bin/rkserver", root / "etc/init.d/Reelkeep");
  std::ofstream(tree_->Path() / "scripts" / "install.scr") << kUpgradeScript;

  std::vector<std::string> lines;
  EXPECT_EQ(Run(&lines), 0);
  const std::vector<std::string> expected = {
      "found 0 /usr/local/reelkeep\r",
      "kind 0 1\r",
      "begin 0\r",
      "phase1 0\r",
      "phase2 0\r",
      "end 0\r",
      "event 1",
      "event 2",
  };
  EXPECT_EQ(lines, expected);

  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(old)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"kr$dsk01.dat"});
  EXPECT_EQ(ReadFile(old / "kr$dsk01.dat"), "volume one");
  EXPECT_EQ(ReadFile(root / "var/b2d/kr$dsk02.dat"), "volume two");
  EXPECT_EQ(ReadFile(root / "srv/vol2/kr$dsk03.dat"), "volume three");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "etc/init.d/Reelkeep")));
  // The profile layer starts a new file with a blank line and puts a key new to its section at
  // the section's start.
  EXPECT_EQ(ReadFile(root / "opt/korrin/config/krconfig.ini"),
            "\n[configuration]\nport=1\n\n[b2d1]\nvolumePath=/var/b2d\n\n[modules]\n"
            "dcs.2=vol2,dsk\ndcs.1=b2d1,dsk\n\n[vol2]\nvolumePath=/srv/vol2\n");
}

}  // namespace
