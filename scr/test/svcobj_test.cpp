// Tests of the service control and desktop and network classes through compiled scripts, with
// the machine's absolute paths beneath a root of the test's own: services as links in its
// "/etc/init.d", links as desktop-entry files in its home of the user, and the fixed answers
// Linux gives for program groups and network shares.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_script.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/svcctl.h"

namespace {

namespace fs = std::filesystem;

using host_script::ReadAll;

bool IsEntry(const fs::path& path) {
  return fs::exists(fs::symlink_status(path));
}

class MachineClassTest : public host_script::HostScriptTest {
 protected:
  void SetUp() override {
    HostScriptTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* folder :
         {"etc/init.d", "etc/rc0.d", "etc/rc2.d", "etc/rc3.d", "etc/rc5.d", "etc/rc6.d"}) {
      fs::create_directories(Machine() / folder);
    }
    passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    home_ = Machine() / fs::path(entry->pw_dir).relative_path();
    fs::create_directories(home_ / "Desktop");
    // A service counts as installed while its link leads to its program.
    fs::create_directories(Work() / "program");
    std::ofstream(Program()) << "#!/bin/sh\n";
  }

  fs::path Program() const { return Work() / "program/krlinsdr"; }
  std::string Create() const {
    return "s.createService(\"krsvc\", \"Backup\", \"The backup service\", " + Quoted(Program()) +
           ");";
  }

  fs::path Machine() const { return Work() / "machine"; }

  // Runs the body with the machine's absolute paths beneath the test's root.
  std::vector<std::string> RunOnMachine(const std::string& declarations, const std::string& body) {
    EXPECT_EQ(SvcExtSetServiceRoot(Machine().c_str()), SVC_OK);
    std::vector<std::string> kept = Run(declarations + "\n" + body);
    EXPECT_EQ(SvcExtSetServiceRoot(""), SVC_OK);
    return kept;
  }

  fs::path home_;
};

TEST_F(MachineClassTest, ServicesAreInstalledQueriedAndRemovedAsLinksBeneathTheRoot) {
  const std::vector<std::string> kept = RunOnMachine(
      "object s(\"svcObj\") = new(); number n = 9;",
      "keep(s.isServiceInstalled(\"krsvc\"));" + Create() +
          "st(); keep(s.isServiceInstalled(\"krsvc\")); keep(s.isServiceInstalled(\"\", "
          "\"krsvc\"));"
          "keep(s.isServiceInstalled(\"\", \"other\"));\n"
          "s.getServiceStatus(\"krsvc\", n); st(); keep(n); n = 9;"
          "s.getServiceStatus(\"\", \"krsvc\", n); st(); keep(n); keep(\"installed\");\n"
          "s.terminateService(\"krsvc\"); st();"
          "s.deleteService(\"krsvc\"); st(); keep(s.isServiceInstalled(\"krsvc\"));"
          "s.deleteService(\"\", \"krsvc\"); st();");
  EXPECT_EQ(kept, (std::vector<std::string>{"0", "0", "1", "1", "0", "0", "1", "0", "1",
                                            "installed", "0", "0", "0", "0"}));
  EXPECT_FALSE(IsEntry(Machine() / "etc/init.d/krsvc"));
  EXPECT_FALSE(IsEntry(Machine() / "etc/rc2.d/S99krsvc"));
  EXPECT_FALSE(IsEntry(Machine() / "etc/rc0.d/K10krsvc"));
}

TEST_F(MachineClassTest, AServiceLinksToItsProgramFromTheInitDirectoryAndItsRunLevels) {
  EXPECT_EQ(RunOnMachine("object s(\"svcObj\") = new();", Create() + " st();"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(fs::read_symlink(Machine() / "etc/init.d/krsvc"), Program());
  EXPECT_EQ(fs::read_symlink(Machine() / "etc/rc3.d/S99krsvc"), "/etc/init.d/krsvc");
  EXPECT_EQ(fs::read_symlink(Machine() / "etc/rc6.d/K10krsvc"), "/etc/init.d/krsvc");
}

// A service name becomes a file name in the system's service folder: one plain entry or 36,
// before the layer is asked anything.
TEST_F(MachineClassTest, ServiceNamesThatAreNoPlainEntryAreRefused) {
  std::string body;
  const std::vector<std::string> calls = {
      "s.createService(\"../x\", \"d\", \"d\", \"/bin/true\")",
      "s.createService(\"\", \"a/b\", \"d\", \"d\", \"/bin/true\")",
      "s.deleteService(\"..\")",
      "s.deleteService(\"\", \".\")",
      "s.startService(\"a\\\\b\")",
      "s.stopService(\"\")",
      "s.terminateService(\"../krsvc\")",
      "s.getServiceStatus(\"../krsvc\", n)",
      "s.isServiceInstalled(\"../etc\")",
  };
  for (const std::string& call : calls) body += call + "; st();\n";
  const std::vector<std::string> kept =
      RunOnMachine("object s(\"svcObj\") = new(); number n = 9;", body + "keep(n);");
  ASSERT_EQ(kept.size(), calls.size() + 1);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(kept[i], "36") << calls[i];
  EXPECT_EQ(kept.back(), "9") << "a refused query writes nothing";
  EXPECT_FALSE(IsEntry(Machine() / "etc/x"));
  EXPECT_TRUE(fs::is_empty(Machine() / "etc/init.d"));
}

TEST_F(MachineClassTest, DesktopAndStartupLinksAreFilesInTheHomeAndGroupsHaveLinuxsAnswers) {
  const std::vector<std::string> kept = RunOnMachine(
      "object d(\"dskObj\") = new();",
      "d.createGroup(\"Backup\"); st(); d.createGroup(\"Backup\", 0); st();"
      "d.deleteGroup(\"Backup\", 1); st(); d.deleteGroup(\"Backup\", 1, 1); st();"
      "d.createGroupItem(\"Backup\", \"/opt/kr/bin/krlincad\", \"Admin\", \"/opt/kr\"); st();"
      "d.deleteGroupItem(\"Backup\", \"Admin\"); st();\n"
      "d.createDesktopLink(\"/opt/kr/bin/krlincad\", \"/opt/kr/icons\", \"Admin\","
      " \"Administer the node\"); st();"
      "d.createStartupLink(\"/opt/kr/bin/krlintray\", \"/opt/kr/icons\", \"Tray\", \"Tray\", 0);"
      "st(); keep(\"made\");\n"
      "d.deleteDesktopLink(\"Admin\"); st(); d.deleteStartupLink(\"Backup\", \"Tray\"); st();"
      "d.createDesktopLink(\"/x\", \"/y\", \"../Admin\", \"c\"); st();");
  EXPECT_EQ(kept, (std::vector<std::string>{"0", "0", "105", "105", "105", "105", "0", "0", "made",
                                            "0", "0", "36"}));
  EXPECT_FALSE(IsEntry(home_ / "Desktop/Admin.desktop"));
  EXPECT_FALSE(IsEntry(home_ / ".kde/Autostart/Tray.desktop"));
  EXPECT_FALSE(IsEntry(home_ / ".config/autostart/Tray.desktop"));
  EXPECT_FALSE(IsEntry(Machine() / "Admin.desktop"));
}

TEST_F(MachineClassTest, LinkFilesNameTheProgramItsIconAndItsDescription) {
  std::vector<std::string> files;
  keep_->OnKeep([&](const std::string& value) {
    if (value != "made") return;
    files.push_back(ReadAll(home_ / "Desktop/Admin.desktop"));
    files.push_back(ReadAll(home_ / ".config/autostart/Tray.desktop"));
  });
  RunOnMachine("object d(\"dskObj\") = new();",
               "d.createDesktopLink(\"/opt/kr/bin/krlincad\", \"/opt/kr/icons\", \"Admin\","
               " \"Administer the node\");"
               "d.createStartupLink(\"/opt/kr/bin/krlintray\", \"/opt/kr/icons\", \"Tray\","
               " \"Quick access\"); keep(\"made\");");
  const std::string head =
      "[Desktop Entry]\nEncoding=UTF-8\nVersion=1.0\nType=Application\nTerminal=false\n";
  EXPECT_EQ(files,
            (std::vector<std::string>{
                head + "Exec=/opt/kr/bin/krlincad\nIcon=/opt/kr/icons/oem32.png\n"
                       "Name=Admin\nComment=Administer the node\n",
                head + "Exec=/opt/kr/bin/krlintray\nIcon=/opt/kr/icons/oem32.png\n"
                       "Name=Tray\nComment=Quick access\nX-GNOME-Autostart-enabled=true\n"}));
}

TEST_F(MachineClassTest, TheDefaultInstallDirectoryIsItsMessageExpanded) {
  char expected[SVC_PATH_BYTES] = {};
  const char* text = SvcGetMessagePtr(0x280018);
  ASSERT_NE(text, nullptr);
  ASSERT_NE(text[0], '*') << "the support catalog is loaded";
  std::snprintf(expected, sizeof expected, "%s", text);
  ASSERT_EQ(SvcExpandString(sizeof expected, expected), SVC_OK);
  ASSERT_EQ(std::string(expected).find('$'), std::string::npos);
  EXPECT_EQ(Run("object d(\"dskObj\") = new(); keep(d.getDefaultInstallDir()); st();"),
            (std::vector<std::string>{expected, "0"}));
}

TEST_F(MachineClassTest, NetworkServersAndSharesAreNotServedOnLinux) {
  EXPECT_EQ(Run("object n(\"netObj\") = new(); string s;"
                "keep(n.findClose()); s = n.findFirst(1); st(); keep(s); s = n.findNext(); st();"
                "keep(n.findClose()); n.addShare(\"m\", \"share\", \"/srv\"); st();"
                "n.removeShare(\"m\", \"share\"); st();"),
            (std::vector<std::string>{"0", "3", "", "36", "0", "3", "3"}));
}

}  // namespace
