// Program groups, their items and the desktop and start-up shortcuts of the Windows layer on a
// world whose shell knows the six special folders: where each link goes, what it holds when it
// is read back, names that would leave their folder, and the shell's failures.
#include "sup/link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog_world.h"
#include "sup/link.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "winapi.h"

namespace {

namespace fs = std::filesystem;

// The special folders as the world's shell places them, below the volume's directory.
struct Place {
  int number;
  const char* windows;
  const char* host;
};
constexpr Place kPlaces[] = {
    {CSIDL_PROGRAMS, "C:\\Users\\op\\Programs", "Users/op/Programs"},
    {CSIDL_STARTUP, "C:\\Users\\op\\Startup", "Users/op/Startup"},
    {CSIDL_DESKTOPDIRECTORY, "C:\\Users\\op\\Desktop", "Users/op/Desktop"},
    {CSIDL_COMMON_PROGRAMS, "C:\\All\\Programs", "All/Programs"},
    {CSIDL_COMMON_STARTUP, "C:\\All\\Startup", "All/Startup"},
    {CSIDL_COMMON_DESKTOPDIRECTORY, "C:\\All\\Desktop", "All/Desktop"},
};

struct Link {
  std::u16string target, description, workingDirectory;
};

class LinkTest : public CatalogWorldFixture {
 protected:
  void SetUp() override {
    CatalogWorldFixture::SetUp();
    volume_ = fs::path(directory_) / "c";
    std::string folders = "[folders]\n";
    for (const Place& place : kPlaces) {
      fs::create_directories(volume_ / place.host);
      std::string escaped;
      for (const char* c = place.windows; *c != '\0'; ++c)
        escaped += *c == '\\' ? "\\\\" : std::string(1, *c);
      folders += std::to_string(place.number) + "=" + escaped + "\n";
    }
    Open({{"drives", "[drives]\nC=c\n"}, {"shell", folders}});
  }
  void TearDown() override {
    EXPECT_EQ(W32SimComObjectCount(), 0u) << "every interface released";
    EXPECT_EQ(W32SimItemListCount(), 0u) << "every item list freed";
    CatalogWorldFixture::TearDown();
  }

  // Every file and directory on the volume, relative to it.
  std::vector<std::string> Entries() const {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(volume_)) {
      entries.push_back(fs::relative(entry.path(), volume_).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  static std::string Notifications() {
    char lines[4096] = {};
    EXPECT_LT(W32SimShellNotifications(lines, sizeof lines), sizeof lines);
    return lines;
  }
  // The link saved at the Windows path, read back through the shell's link object.
  static Link ReadLink(const std::u16string& path) {
    Link link;
    IShellLinkW* shell = nullptr;
    IPersistFile* file = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                               reinterpret_cast<void**>(&shell)),
              S_OK);
    if (shell == nullptr) return link;
    EXPECT_EQ(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
    if (file != nullptr && file->Load(path.c_str(), 0) == S_OK) {
      WCHAR text[MAX_PATH];
      EXPECT_EQ(shell->GetPath(text, MAX_PATH, nullptr, 0), S_OK);
      link.target = text;
      EXPECT_EQ(shell->GetDescription(text, MAX_PATH), S_OK);
      link.description = text;
      EXPECT_EQ(shell->GetWorkingDirectory(text, MAX_PATH), S_OK);
      link.workingDirectory = text;
    } else {
      ADD_FAILURE() << "no link to load";
    }
    if (file != nullptr) file->Release();
    shell->Release();
    return link;
  }

  fs::path volume_;
};

TEST_F(LinkTest, EachShortcutGoesToTheFolderOfItsKindAndUsers) {
  struct Case {
    const char* what;
    uint32_t (*create)(uint32_t common);
    uint32_t common;
    const char* file;
  };
  const Case cases[] = {
      {"desktop",
       [](uint32_t c) { return OsdCreateDesktopLink("C:\\P\\a.exe", "C:\\P", "Adm", "Admin", c); },
       0, "Users/op/Desktop/Adm.lnk"},
      {"common desktop",
       [](uint32_t c) { return OsdCreateDesktopLink("C:\\P\\a.exe", "C:\\P", "Adm", "Admin", c); },
       1, "All/Desktop/Adm.lnk"},
      {"start-up",
       [](uint32_t c) { return OsdCreateStartupLink("C:\\P\\t.exe", "C:\\P", "Tray", "Tray", c); },
       0, "Users/op/Startup/Tray.lnk"},
      {"common start-up",
       [](uint32_t c) { return OsdCreateStartupLink("C:\\P\\t.exe", "C:\\P", "Tray", "Tray", c); },
       1, "All/Startup/Tray.lnk"},
      {"group", [](uint32_t c) { return OsdCreateProgramGroup("Backup", c); }, 0,
       "Users/op/Programs/Backup"},
      {"common group", [](uint32_t c) { return OsdCreateProgramGroup("Backup", c); }, 1,
       "All/Programs/Backup"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> before = Entries();
    ASSERT_EQ(c.create(c.common), SVC_OK) << c.what;
    std::vector<std::string> added;
    for (const std::string& entry : Entries()) {
      if (std::find(before.begin(), before.end(), entry) == before.end()) added.push_back(entry);
    }
    EXPECT_EQ(added, std::vector<std::string>{c.file}) << c.what;
  }
}

TEST_F(LinkTest, ALinkReadsBackWithItsTargetDescriptionAndWorkingDirectory) {
  ASSERT_EQ(SvcCreateDesktopLink("C:\\Program Files\\KR\\krwincad.exe", "C:\\Program Files\\KR",
                                 "Admin", "The administrator", 0),
            SVC_OK);
  const Link desktop = ReadLink(u"C:\\Users\\op\\Desktop\\Admin.lnk");
  EXPECT_EQ(desktop.target, u"C:\\Program Files\\KR\\krwincad.exe");
  EXPECT_EQ(desktop.description, u"The administrator");
  EXPECT_EQ(desktop.workingDirectory, u"C:\\Program Files\\KR");

  ASSERT_EQ(SvcCreateProgramGroup("KR\\Tools", 1), SVC_OK);
  EXPECT_TRUE(fs::is_directory(volume_ / "All/Programs/KR/Tools")) << "A\\B nests";
  ASSERT_EQ(SvcCreateProgramGroupItem("KR\\Tools", "C:\\KR\\krwinjob.exe", "Jobs", "C:\\KR", 1),
            SVC_OK);
  const Link item = ReadLink(u"C:\\All\\Programs\\KR\\Tools\\Jobs.lnk");
  EXPECT_EQ(item.target, u"C:\\KR\\krwinjob.exe");
  EXPECT_EQ(item.description, u"") << "an item has no description";
  EXPECT_EQ(item.workingDirectory, u"C:\\KR");
  ASSERT_EQ(SvcCreateDesktopLink("C:\\Other.exe", "C:\\", "Admin", "Again", 0), SVC_OK);
  EXPECT_EQ(ReadLink(u"C:\\Users\\op\\Desktop\\Admin.lnk").target, u"C:\\Other.exe")
      << "a second create writes over the link";

  EXPECT_EQ(SvcDeleteProgramGroupItem("KR\\Tools", "Jobs", 1), SVC_OK);
  EXPECT_FALSE(fs::exists(volume_ / "All/Programs/KR/Tools/Jobs.lnk"));
  EXPECT_EQ(SvcDeleteProgramGroupItem("KR\\Tools", "Jobs", 1), SVC_NO_ENTRY);
}

TEST_F(LinkTest, TheShellHearsOfEachGroupFolderMadeOrRemoved) {
  ASSERT_EQ(OsdCreateProgramGroup("KR\\Tools", 0), SVC_OK);
  ASSERT_EQ(OsdCreateProgramGroupItem("KR\\Tools", "C:\\KR\\a.exe", "A", "C:\\KR", 0), SVC_OK);
  EXPECT_EQ(OsdDeleteProgramGroup("KR\\Tools", 0, 0), SvcExtMapOsError(ERROR_DIR_NOT_EMPTY, 122))
      << "a group with an item goes only with its contents";
  EXPECT_TRUE(fs::exists(volume_ / "Users/op/Programs/KR/Tools/A.lnk"));
  ASSERT_EQ(OsdDeleteProgramGroup("KR", 0, 1), SVC_OK);
  EXPECT_FALSE(fs::exists(volume_ / "Users/op/Programs/KR"));
  EXPECT_TRUE(fs::is_directory(volume_ / "Users/op/Programs")) << "the folder itself stays";
  EXPECT_EQ(Notifications(),
            "mkdir C:\\Users\\op\\Programs\\KR\\Tools\nrmdir C:\\Users\\op\\Programs\\KR\n");
}

TEST_F(LinkTest, ANameThatWouldLeaveItsFolderIsRefusedAndTouchesNothing) {
  fs::create_directories(volume_ / "Users/op/x");
  const std::vector<std::string> before = Entries();
  for (const char* name :
       {"..\\x", "C:\\x", "\\x", "/x", "", "a\\..\\..\\x", "a\\\\b", "a\\.\\b", "a\\", "x:y"}) {
    EXPECT_EQ(OsdCreateProgramGroup(name, 0), SVC_BAD_ARGUMENT) << name;
    EXPECT_EQ(OsdDeleteProgramGroup(name, 0, 1), SVC_BAD_ARGUMENT) << name;
    EXPECT_EQ(OsdCreateProgramGroupItem("G", "C:\\a.exe", name, "C:\\", 0), SVC_BAD_ARGUMENT)
        << name;
    EXPECT_EQ(OsdCreateProgramGroupItem(name, "C:\\a.exe", "i", "C:\\", 0), SVC_BAD_ARGUMENT)
        << name;
    EXPECT_EQ(OsdDeleteProgramGroupItem(name, "i", 0), SVC_BAD_ARGUMENT) << name;
    EXPECT_EQ(OsdCreateDesktopLink("C:\\a.exe", "C:\\", name, "d", 0), SVC_BAD_ARGUMENT) << name;
    EXPECT_EQ(OsdDeleteDesktopLink(name, 0), SVC_BAD_ARGUMENT) << name;
    EXPECT_EQ(OsdCreateStartupLink("C:\\a.exe", "C:\\", name, "d", 1), SVC_BAD_ARGUMENT) << name;
    EXPECT_EQ(OsdDeleteStartupLink("p", name, 1), SVC_BAD_ARGUMENT) << name;
  }
  EXPECT_EQ(OsdCreateProgramGroup(nullptr, 0), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Entries(), before);
  EXPECT_EQ(Notifications(), "");
}

TEST_F(LinkTest, AStartupLinkThatIsNotThereIsDeletedAtOnce) {
  EXPECT_EQ(OsdDoesStartupLinkExist("ignored", "Tray", 0), SVC_NO_ENTRY);
  EXPECT_EQ(OsdDeleteStartupLink("ignored", "Tray", 0), SVC_OK);
  EXPECT_EQ(OsdDeleteDesktopLink("Tray", 1), SVC_OK);
  ASSERT_EQ(OsdCreateStartupLink("C:\\KR\\tray.exe", "C:\\KR", "Tray", "Tray", 0), SVC_OK);
  EXPECT_EQ(OsdDoesStartupLinkExist("ignored", "Tray", 0), SVC_OK);
  EXPECT_EQ(OsdDoesStartupLinkExist("ignored", "Tray", 1), SVC_NO_ENTRY) << "not all users'";
  EXPECT_EQ(OsdDeleteStartupLink("ignored", "Tray", 0), SVC_OK);
  EXPECT_FALSE(fs::exists(volume_ / "Users/op/Startup/Tray.lnk"));
}

TEST_F(LinkTest, TheShellsFailuresAreReportedAndNoLinkCountsAsMadeThatWasNot) {
  constexpr HRESULT kDenied = static_cast<HRESULT>(0x80070005);
  struct Case {
    const char* call;
    DWORD error;
    uint32_t status;
  };
  const Case cases[] = {
      {"SHGetSpecialFolderLocation", static_cast<DWORD>(E_INVALIDARG), SVC_WIN_NO_SPECIAL_FOLDER},
      {"SHGetPathFromIDListW", ERROR_INVALID_PARAMETER, SVC_WIN_FOLDER_WITHOUT_PATH},
      {"CoCreateInstance", static_cast<DWORD>(REGDB_E_CLASSNOTREG), SVC_WIN_NO_LINK_OBJECT},
      {"IShellLinkW::QueryInterface", static_cast<DWORD>(E_NOINTERFACE), SVC_WIN_NO_LINK_OBJECT},
      {"IShellLinkW::SetPath", static_cast<DWORD>(kDenied), SVC_ACCESS_DENIED},
      {"IShellLinkW::SetWorkingDirectory", static_cast<DWORD>(E_FAIL), SVC_OS_ERROR},
      {"IPersistFile::Save", static_cast<DWORD>(kDenied), SVC_ACCESS_DENIED},
      {"IPersistFile::Save", static_cast<DWORD>(E_FAIL), SVC_OS_ERROR},
  };
  for (const Case& c : cases) {
    W32SimFailCalls(c.call, 1, c.error);
    EXPECT_EQ(OsdCreateDesktopLink("C:\\a.exe", "C:\\", "Adm", "d", 0), c.status) << c.call;
    W32SimFailCalls(c.call, 0, 0);
    EXPECT_FALSE(fs::exists(volume_ / "Users/op/Desktop/Adm.lnk")) << c.call;
  }
  W32SimFailCalls("SHGetSpecialFolderLocation", 1, static_cast<DWORD>(E_INVALIDARG));
  EXPECT_EQ(OsdCreateProgramGroup("G", 1), SVC_WIN_NO_SPECIAL_FOLDER);
  EXPECT_EQ(Notifications(), "");
}

TEST_F(LinkTest, AFolderTheShellDoesNotKnowOrThatHasNoPathIsReported) {
  W32SimCloseWorld();
  Open({{"shell", "[folders]\n2=\n"}});
  EXPECT_EQ(OsdCreateProgramGroup("G", 0), SVC_WIN_FOLDER_WITHOUT_PATH);
  EXPECT_EQ(OsdCreateProgramGroup("G", 1), SVC_WIN_NO_SPECIAL_FOLDER);
  EXPECT_EQ(OsdDoesStartupLinkExist("p", "Tray", 0), SVC_WIN_NO_SPECIAL_FOLDER);
}

}  // namespace
