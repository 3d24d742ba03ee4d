// Desktop and start-up links: the desktop-entry files written into the user's home (beneath a
// test root), which directories get them, their mode, removal, existence, and refused names.
#include "sup/link.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "osux_fixture.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using osux_fixture::ReadFile;

constexpr char kHead[] =
    "[Desktop Entry]\nEncoding=UTF-8\nVersion=1.0\nType=Application\nTerminal=false\n"
    "Exec=/opt/kr/bin/krlintray -quiet\nIcon=/opt/kr/icons/oem32.png\n"
    "Name=Tray\nComment=Quick access\n";
constexpr char kAutostart[] = "X-GNOME-Autostart-enabled=true\n";

class LinkTest : public osux_fixture::OsRootTest {
 protected:
  void SetUp() override {
    SetRoot(root_.path());
    passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    home_ = root_.path() / fs::path(entry->pw_dir).relative_path();
    fs::create_directories(home_);
  }

  static uint32_t CreateStartup(const char* name = "Tray") {
    return SvcCreateStartupLink("/opt/kr/bin/krlintray -quiet", "/opt/kr/icons", name,
                                "Quick access", 0);
  }
  static uint32_t CreateDesktop(const char* name = "Tray") {
    return SvcCreateDesktopLink("/opt/kr/bin/krlintray -quiet", "/opt/kr/icons", name,
                                "Quick access", 0);
  }
  static unsigned Mode(const fs::path& path) {
    struct stat record {};
    EXPECT_EQ(stat(path.c_str(), &record), 0) << path;
    return record.st_mode & 07777;
  }

  osux_fixture::TempDir root_;
  fs::path home_;
};

TEST_F(LinkTest, DesktopLinkGoesOnlyIntoDesktopDirectoriesThatExist) {
  fs::create_directories(home_ / "Desktop");
  ASSERT_EQ(CreateDesktop(), SVC_OK);
  EXPECT_EQ(ReadFile(home_ / "Desktop/Tray.desktop"), kHead);
  EXPECT_FALSE(fs::exists(home_ / ".gnome-desktop"));
  EXPECT_EQ(Mode(home_ / "Desktop/Tray.desktop"), 0700u);

  fs::create_directories(home_ / ".gnome-desktop");
  ASSERT_EQ(CreateDesktop(), SVC_OK);
  EXPECT_EQ(ReadFile(home_ / ".gnome-desktop/Tray.desktop"), kHead);
  ASSERT_EQ(SvcDeleteDesktopLink("Tray", 0), SVC_OK);
  EXPECT_FALSE(fs::exists(home_ / "Desktop/Tray.desktop"));
  EXPECT_FALSE(fs::exists(home_ / ".gnome-desktop/Tray.desktop"));
  EXPECT_EQ(SvcDeleteDesktopLink("Tray", 0), SVC_OK);  // nothing left to delete
  // Nothing but the links themselves was ever written there: no temporary files remain.
  EXPECT_TRUE(fs::is_empty(home_ / "Desktop"));
}

TEST_F(LinkTest, StartupLinkCreatesBothDirectoriesAndOnlyGnomeGetsTheAutostartLine) {
  const mode_t previous = umask(0777);
  const uint32_t status = CreateStartup();
  umask(previous);
  ASSERT_EQ(status, SVC_OK);
  EXPECT_EQ(ReadFile(home_ / ".kde/Autostart/Tray.desktop"), kHead);
  EXPECT_EQ(ReadFile(home_ / ".config/autostart/Tray.desktop"), std::string(kHead) + kAutostart);
  EXPECT_EQ(Mode(home_ / ".kde/Autostart/Tray.desktop"), 0700u);
  EXPECT_EQ(Mode(home_ / ".config/autostart/Tray.desktop"), 0700u);
  EXPECT_EQ(SvcDoesStartupLinkExist(nullptr, "Tray", 0), SVC_OK);

  // A second write replaces the entry whole.
  ASSERT_EQ(SvcCreateStartupLink("/bin/other", "/icons", "Tray", "Other", 0), SVC_OK);
  EXPECT_EQ(ReadFile(home_ / ".config/autostart/Tray.desktop").find("Exec=/bin/other\n"),
            std::string(kHead).find("Exec="));
}

TEST_F(LinkTest, StartupLinkExistsWhenEitherFileIsThere) {
  EXPECT_EQ(SvcDoesStartupLinkExist(nullptr, "Tray", 0), SVC_NOT_FOUND);
  ASSERT_EQ(CreateStartup(), SVC_OK);
  fs::remove(home_ / ".kde/Autostart/Tray.desktop");
  EXPECT_EQ(SvcDoesStartupLinkExist(nullptr, "Tray", 0), SVC_OK);
  ASSERT_EQ(SvcDeleteStartupLink(nullptr, "Tray", 0), SVC_OK);
  EXPECT_EQ(SvcDoesStartupLinkExist(nullptr, "Tray", 0), SVC_NOT_FOUND);
  EXPECT_TRUE(fs::exists(home_ / ".config/autostart"));
}

TEST_F(LinkTest, StartupLinkReportsTheFailingStepAndStopsThere) {
  // A file where the KDE directory belongs: the KDE step fails, no GNOME link is made.
  osux_fixture::WriteFile(home_ / ".kde", "not a directory");
  EXPECT_NE(CreateStartup(), SVC_OK);
  EXPECT_FALSE(fs::exists(home_ / ".config/autostart/Tray.desktop"));
}

TEST_F(LinkTest, NamesAndTextsThatWouldLeaveTheEntryAreRefused) {
  fs::create_directories(home_ / "Desktop");
  struct Case {
    const char* program;
    const char* name;
    const char* comment;
  } const cases[] = {
      {"/bin/x", "../Tray", "c"},    {"/bin/x", "a/b", "c"},
      {"/bin/x", "..", "c"},         {"/bin/x", "", "c"},
      {"/bin/x", nullptr, "c"},      {"/bin/x\nExec=/bin/y", "T", "c"},
      {"/bin/x", "T", "c\nExec=/y"}, {"/bin/x", "T\rName=Other", "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SvcCreateDesktopLink(c.program, "/icons", c.name, c.comment, 0), SVC_BAD_ARGUMENT)
        << (c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(SvcCreateStartupLink(c.program, "/icons", c.name, c.comment, 0), SVC_BAD_ARGUMENT);
  }
  EXPECT_EQ(SvcDeleteDesktopLink("../x", 0), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcDoesStartupLinkExist(nullptr, "a/b", 0), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(fs::is_empty(home_ / "Desktop"));
  EXPECT_FALSE(fs::exists(home_ / ".kde"));
}

TEST(ProgramGroupTest, ProgramGroupsAnswerTheirFixedStatuses) {
  EXPECT_EQ(SvcCreateProgramGroup("Group", 1), SVC_OK);
  EXPECT_EQ(SvcDeleteProgramGroup("Group", 1, 0), SVC_NOT_SUPPORTED);
  EXPECT_EQ(SvcCreateProgramGroupItem("Group", "/bin/x", "Item", "/", 0), SVC_NOT_SUPPORTED);
  EXPECT_EQ(SvcDeleteProgramGroupItem("Group", "Item", 0), SVC_NOT_SUPPORTED);
}

}  // namespace
