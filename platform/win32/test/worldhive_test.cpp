// The world's live hives: each hive of the hive list is the file it names, held in use while
// the world runs; a replacement waits for the reboot, which swaps it in and reads every hive
// back from its file; an offline world holds nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "registry_text.h"
#include "w32sim/file.h"
#include "w32sim/registry.h"
#include "w32sim_int.h"
#include "world_fixture.h"

namespace {

using namespace w32sim;
namespace fs = std::filesystem;

constexpr char kSid[] = "S-1-5-21-7-500";

using registry_text::Key;
using registry_text::Text;
using registry_text::WideHex;

class LiveHiveTest : public WorldFixture {
 protected:
  void OpenMachine(bool offline) {
    fs::create_directories(directory_ + "/c/WINNT/system32/config");
    fs::create_directories(directory_ +
                           "/c/Profiles/ann/Local Settings/Application Data/"
                           "Microsoft/Windows");
    const std::u16string config = u"\\Device\\HarddiskVolume1\\WINNT\\system32\\config\\";
    const std::string list = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\hivelist";
    Open(
        {{"drives", "[drives]\nC=c\n"},
         {"volumeset",
          "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
          "device=\\\\Device\\\\HarddiskVolume1\n"},
         {"identity", std::string("[machine]\nname=HOST\n") + (offline ? "offline=yes\n" : "")},
         {"token",
          "[token]\nprivilege=SeBackupPrivilege\nprivilege=SeRestorePrivilege\n"
          "enabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\n"},
         {"registry",
          Key("HKEY_LOCAL_MACHINE\\SYSTEM") + Key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet") +
              Key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control") +
              Key(list, {Text("\\REGISTRY\\MACHINE\\HARDWARE", u""),
                         Text("\\REGISTRY\\MACHINE\\SOFTWARE", config + u"software"),
                         Text("\\REGISTRY\\MACHINE\\SYSTEM", config + u"system"),
                         Text("\\REGISTRY\\USER\\" + std::string(kSid),
                              u"\\Device\\HarddiskVolume1\\Profiles\\ann\\ntuser.dat"),
                         Text("\\REGISTRY\\USER\\" + std::string(kSid) + "_Classes",
                              u"\\Device\\HarddiskVolume1\\Profiles\\ann\\Local Settings\\"
                              u"Application Data\\Microsoft\\Windows\\UsrClass.dat")}) +
              Key("HKEY_LOCAL_MACHINE\\HARDWARE", {Text("v", u"memory")}) +
              Key("HKEY_LOCAL_MACHINE\\SOFTWARE", {Text("v", u"one")}) +
              Key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Sub") +
              Key("HKEY_USERS\\" + std::string(kSid), {Text("u", u"ann")}) +
              Key("HKEY_USERS\\" + std::string(kSid) + "_Classes", {Text("c", u"classes")})}});
  }
  std::string Host(const std::string& relative) const { return directory_ + "/c/" + relative; }
  static std::vector<HiveKey> Decoded(const std::string& bytes) {
    std::vector<HiveKey> keys;
    EXPECT_TRUE(DecodeHive(bytes, &keys));
    return keys;
  }
  std::string FileBytes(const std::string& relative) const { return Read("c/" + relative); }
  static DWORD OpenError(const std::u16string& path) {
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(file);
    return ERROR_SUCCESS;
  }
  static std::u16string Value(HKEY root, const std::u16string& key, const std::u16string& name) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return u"-";
    std::u16string text(64, u'\0');
    DWORD size = static_cast<DWORD>(text.size() * 2);
    const LSTATUS read = RegQueryValueExW(opened, name.c_str(), nullptr, nullptr,
                                          reinterpret_cast<BYTE*>(text.data()), &size);
    RegCloseKey(opened);
    if (read != ERROR_SUCCESS) return u"-";
    text.resize(size / 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
  }
  static void SetValue(HKEY root, const std::u16string& key, const std::u16string& text) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegOpenKeyExW(root, key.c_str(), 0, KEY_ALL_ACCESS, &opened), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(opened, u"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(opened);
  }
};

TEST_F(LiveHiveTest, ARunningWorldHoldsEachListedHiveAsItsFile) {
  OpenMachine(false);
  const struct {
    const char* file;
    const char16_t* path;
    bool hasAlt;
  } hives[] = {
      {"WINNT/system32/config/software", u"C:\\WINNT\\system32\\config\\software", false},
      {"WINNT/system32/config/system", u"C:\\WINNT\\system32\\config\\system", true},
      {"Profiles/ann/ntuser.dat", u"C:\\Profiles\\ann\\ntuser.dat", false},
      {"Profiles/ann/Local Settings/Application Data/Microsoft/Windows/UsrClass.dat",
       u"C:\\Profiles\\ann\\Local Settings\\Application Data\\Microsoft\\Windows\\UsrClass.dat",
       false},
  };
  std::ofstream(Host("Profiles/other")) << "other";
  for (const auto& hive : hives) {
    SCOPED_TRACE(hive.file);
    ASSERT_TRUE(fs::exists(Host(hive.file)));
    EXPECT_FALSE(Decoded(FileBytes(hive.file)).empty());
    EXPECT_EQ(OpenError(hive.path), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(OpenError(std::u16string(hive.path) + u".LOG"),
              static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(fs::exists(Host(std::string(hive.file) + ".ALT")), hive.hasAlt);
    EXPECT_FALSE(DeleteFileW(hive.path));
    EXPECT_FALSE(MoveFileExW(u"C:\\Profiles\\other", hive.path, MOVEFILE_REPLACE_EXISTING));
  }
  EXPECT_TRUE(fs::exists(Host("Profiles/other")));
  // The software hive's file holds its keys; HARDWARE lives in memory alone.
  const std::vector<HiveKey> software = Decoded(FileBytes("WINNT/system32/config/software"));
  ASSERT_EQ(software.size(), 2u);
  EXPECT_EQ(software[1].path, "Sub");
  EXPECT_FALSE(fs::exists(Host("WINNT/system32/config/hardware")));
  // A save writes each hive's change to its file, still held after it.
  SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"saved");
  ASSERT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
  EXPECT_NE(FileBytes("WINNT/system32/config/software").find(WideHex(u"saved")), std::string::npos);
  EXPECT_EQ(OpenError(u"C:\\WINNT\\system32\\config\\software"),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST_F(LiveHiveTest, AnOfflineWorldLoadsNoHiveAndHoldsNoFile) {
  fs::create_directories(directory_ + "/c/WINNT/system32/config");
  std::ofstream(directory_ + "/c/WINNT/system32/config/system") << "copied";
  OpenMachine(true);
  EXPECT_FALSE(fs::exists(Host("WINNT/system32/config/software")));
  EXPECT_EQ(OpenError(u"C:\\WINNT\\system32\\config\\system"), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(FileBytes("WINNT/system32/config/system"), "copied");
  EXPECT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_EQ(FileBytes("WINNT/system32/config/system"), "copied");
}

TEST_F(LiveHiveTest, AReplacementWaitsForTheRebootWhichSwapsItInAndReloads) {
  OpenMachine(false);
  // The new hive: the live one saved with another value.
  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &software), ERROR_SUCCESS);
  SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"two");
  ASSERT_EQ(RegSaveKeyW(software, u"C:\\WINNT\\system32\\config\\software.NEW", nullptr),
            ERROR_SUCCESS);
  RegCloseKey(software);
  SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"one");
  const std::string replacement = FileBytes("WINNT/system32/config/software.NEW");
  ASSERT_EQ(
      RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"C:\\WINNT\\system32\\config\\software.NEW",
                     u"C:\\WINNT\\system32\\config\\software.OLD"),
      ERROR_SUCCESS);
  // A replacement of SYSTEM holds its new file's log until the reboot.
  HKEY system = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, KEY_READ, &system), ERROR_SUCCESS);
  ASSERT_EQ(RegSaveKeyW(system, u"C:\\WINNT\\system32\\config\\system.NEW", nullptr),
            ERROR_SUCCESS);
  RegCloseKey(system);
  ASSERT_EQ(
      RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM", u"C:\\WINNT\\system32\\config\\system.NEW",
                     u"C:\\WINNT\\system32\\config\\system.OLD"),
      ERROR_SUCCESS);
  EXPECT_EQ(OpenError(u"C:\\WINNT\\system32\\config\\system.NEW.LOG"),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"v"), u"one");
  // A change to a hive without a replacement survives the reboot through its file.
  SetValue(HKEY_USERS, u"S-1-5-21-7-500", u"kept");
  const std::string before = FileBytes("WINNT/system32/config/software");

  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_EQ(FileBytes("WINNT/system32/config/software"), replacement);
  EXPECT_FALSE(fs::exists(Host("WINNT/system32/config/software.NEW")));
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"v"), u"two");
  EXPECT_EQ(Value(HKEY_USERS, u"S-1-5-21-7-500", u"v"), u"kept");
  EXPECT_NE(FileBytes("Profiles/ann/ntuser.dat").find(WideHex(u"kept")), std::string::npos);
  // The replacement's log went with the swap: nothing is left beside the new file.
  EXPECT_EQ(OpenError(u"C:\\WINNT\\system32\\config\\system.NEW.LOG"),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fs::exists(Host("WINNT/system32/config/system.NEW")));
  EXPECT_EQ(OpenError(u"C:\\WINNT\\system32\\config\\software"),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The replaced hive's former file stays as ".OLD", its content the registry's before.
  EXPECT_NE(FileBytes("WINNT/system32/config/software.OLD").find(WideHex(u"one")),
            std::string::npos);
  EXPECT_EQ(FileBytes("WINNT/system32/config/software.OLD"), before);
  // A second reboot has nothing to swap.
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"v"), u"two");
}

// A user's hive file replaced at the restart (a file restored over it while in use) is loaded
// from its new file: the session manager's renames come before the hives other than SYSTEM are
// read, and the list they came from is gone after them.
TEST_F(LiveHiveTest, AHiveFileReplacedAtTheRestartIsLoadedFromItsNewFile) {
  OpenMachine(false);
  HKEY user = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"S-1-5-21-7-500", 0, KEY_READ, &user), ERROR_SUCCESS);
  SetValue(HKEY_USERS, u"S-1-5-21-7-500", u"restored");
  ASSERT_EQ(RegSaveKeyW(user, u"C:\\Profiles\\ann\\restored.tmp", nullptr), ERROR_SUCCESS);
  RegCloseKey(user);
  SetValue(HKEY_USERS, u"S-1-5-21-7-500", u"changed");
  const std::string restored = FileBytes("Profiles/ann/restored.tmp");
  ASSERT_TRUE(MoveFileExW(u"C:\\Profiles\\ann\\restored.tmp", u"C:\\Profiles\\ann\\ntuser.dat",
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  // Whether the session manager's list of renames is there, whatever its length.
  const auto pending = [] {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    DWORD size = 0;
    const LSTATUS read =
        RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, nullptr, nullptr, &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS;
  };
  ASSERT_TRUE(pending());

  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(Host("Profiles/ann/restored.tmp")));
  EXPECT_EQ(FileBytes("Profiles/ann/ntuser.dat"), restored);
  EXPECT_EQ(Value(HKEY_USERS, u"S-1-5-21-7-500", u"v"), u"restored");
  EXPECT_FALSE(pending());
  // The hives are held again and a save keeps the new contents.
  EXPECT_EQ(OpenError(u"C:\\Profiles\\ann\\ntuser.dat"),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ASSERT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
  EXPECT_NE(FileBytes("Profiles/ann/ntuser.dat").find(WideHex(u"restored")), std::string::npos);
  // A second reboot has no renames left to carry out.
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_EQ(Value(HKEY_USERS, u"S-1-5-21-7-500", u"v"), u"restored");
}

// A pending replacement belongs to the machine, not to the process that asked for it: a world
// opened again (a node that restarts, or another program on the machine) keeps it waiting for
// the reboot, SYSTEM's new log held again, and the reboot then swaps it in.
TEST_F(LiveHiveTest, AReplacementStillWaitsWhenTheWorldIsOpenedAgain) {
  OpenMachine(false);
  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &software), ERROR_SUCCESS);
  SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"two");
  ASSERT_EQ(RegSaveKeyW(software, u"C:\\WINNT\\system32\\config\\software.NEW", nullptr),
            ERROR_SUCCESS);
  RegCloseKey(software);
  SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"one");
  const std::string replacement = FileBytes("WINNT/system32/config/software.NEW");
  ASSERT_EQ(
      RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"C:\\WINNT\\system32\\config\\software.NEW",
                     u"C:\\WINNT\\system32\\config\\software.OLD"),
      ERROR_SUCCESS);
  HKEY system = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, KEY_READ, &system), ERROR_SUCCESS);
  ASSERT_EQ(RegSaveKeyW(system, u"C:\\WINNT\\system32\\config\\system.NEW", nullptr),
            ERROR_SUCCESS);
  RegCloseKey(system);
  ASSERT_EQ(
      RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM", u"C:\\WINNT\\system32\\config\\system.NEW",
                     u"C:\\WINNT\\system32\\config\\system.OLD"),
      ERROR_SUCCESS);

  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"v"), u"one") << "nothing swapped yet";
  EXPECT_EQ(OpenError(u"C:\\WINNT\\system32\\config\\system.NEW.LOG"),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_EQ(FileBytes("WINNT/system32/config/software"), replacement);
  EXPECT_FALSE(fs::exists(Host("WINNT/system32/config/software.NEW")));
  EXPECT_FALSE(fs::exists(Host("WINNT/system32/config/system.NEW")));
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"v"), u"two");
}

// The registry's restore as Windows carries it out: a replaced hive's file goes to the old file
// its replace named and nothing stays beside the new file; a volatile key never reaches a hive
// file, so the reboot drops it, and the system hive's "CurrentControlSet" comes back as the
// volatile link to the control set "Select" names.
class RestartHiveTest : public LiveHiveTest {
 protected:
  // A link's target as REG_LINK holds it: without a terminator.
  static std::string LinkHex(const std::u16string& target) {
    std::string hex = WideHex(target);
    hex.resize(hex.size() - 4);
    return hex;
  }
  void OpenWithControlSets() {
    fs::create_directories(directory_ + "/c/WINNT/system32/config");
    fs::create_directories(directory_ + "/c/stage");
    const std::u16string config = u"\\Device\\HarddiskVolume1\\WINNT\\system32\\config\\";
    const std::string system = "HKEY_LOCAL_MACHINE\\SYSTEM";
    const std::vector<registry_text::Value> hives = {
        Text("\\REGISTRY\\MACHINE\\SOFTWARE", config + u"software"),
        Text("\\REGISTRY\\MACHINE\\SYSTEM", config + u"system")};
    Open({{"drives", "[drives]\nC=c\n"},
          {"volumeset",
           "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
           "device=\\\\Device\\\\HarddiskVolume1\n"},
          {"identity", "[machine]\nname=HOST\n"},
          {"token",
           "[token]\nprivilege=SeBackupPrivilege\nprivilege=SeRestorePrivilege\n"
           "enabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\n"},
          {"registry",
           Key(system) + Key(system + "\\Select", {registry_text::Number("Current", 2)}) +
               Key(system + "\\ControlSet001") + Key(system + "\\ControlSet001\\Control") +
               Key(system + "\\ControlSet001\\Control\\hivelist", hives) +
               Key(system + "\\ControlSet002", {Text("v", u"two")}) +
               Key(system + "\\ControlSet002\\Control") +
               Key(system + "\\ControlSet002\\Control\\hivelist", hives) +
               // As Windows makes it at its start: a volatile link.
               Key(system + "\\CurrentControlSet",
                   {{"SymbolicLinkValue", REG_LINK,
                     LinkHex(u"\\Registry\\Machine\\SYSTEM\\ControlSet002")}}) +
               "link=1\nvolatile=1\n" + Key("HKEY_LOCAL_MACHINE\\SOFTWARE", {Text("v", u"one")})}});
  }
};

TEST_F(RestartHiveTest, AVolatileKeyAndAllBeneathItStayOutOfAHiveFile) {
  OpenWithControlSets();
  HKEY made = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Run", 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &made, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(made);
  for (const char16_t* path :
       {u"SOFTWARE\\Run\\Below", u"SOFTWARE\\Run Kept", u"SOFTWARE\\Runner"}) {
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &made, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(made);
  }
  // While the world runs the volatile key is there like any other.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Run\\Below", 0, KEY_READ, &made),
            ERROR_SUCCESS);
  RegCloseKey(made);
  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &software), ERROR_SUCCESS);
  ASSERT_EQ(RegSaveKeyW(software, u"C:\\stage\\software", nullptr), ERROR_SUCCESS);
  RegCloseKey(software);
  std::vector<std::string> paths;
  for (const HiveKey& key : Decoded(FileBytes("stage/software"))) paths.push_back(key.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"", "Run Kept", "Runner"}));
  // The reboot reads the hive back from its file: the volatile key is gone.
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Run", 0, KEY_READ, &made),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Run Kept", 0, KEY_READ, &made),
            ERROR_SUCCESS);
  RegCloseKey(made);
}

TEST_F(RestartHiveTest, ARebootSwapsTheHiveKeepsTheOldFileAndLinksTheSelectedControlSet) {
  OpenWithControlSets();
  // The system hive's file holds no control set link: it is volatile.
  std::vector<std::string> paths;
  for (const HiveKey& key : Decoded(FileBytes("WINNT/system32/config/system"))) {
    paths.push_back(key.path);
  }
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "CurrentControlSet"), 0);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", u"v"), u"two");
  // A new system hive staged in a folder of its own, selecting the first control set.
  HKEY system = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, KEY_READ, &system), ERROR_SUCCESS);
  ASSERT_EQ(RegSaveKeyW(system, u"C:\\stage\\SYSTEM", nullptr), ERROR_SUCCESS);
  RegCloseKey(system);
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"staged", u"C:\\stage\\SYSTEM"), ERROR_SUCCESS);
  HKEY select = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"staged\\Select", 0, KEY_ALL_ACCESS, &select),
            ERROR_SUCCESS);
  const DWORD first = 1;
  ASSERT_EQ(RegSetValueExW(select, u"Current", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&first),
                           sizeof first),
            ERROR_SUCCESS);
  RegCloseKey(select);
  SetValue(HKEY_LOCAL_MACHINE, u"staged\\ControlSet001", u"one");
  ASSERT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"staged"), ERROR_SUCCESS);
  const std::string before = FileBytes("WINNT/system32/config/system");
  ASSERT_EQ(RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM", u"C:\\stage\\SYSTEM",
                           u"C:\\WINNT\\system32\\config\\old_SYSTEM"),
            ERROR_SUCCESS);

  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  // The staged folder is empty: no ".OLD", no log beside the new file.
  EXPECT_TRUE(fs::is_empty(Host("stage")));
  EXPECT_EQ(FileBytes("WINNT/system32/config/old_SYSTEM"), before);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", u"v"), u"one");
  HKEY link = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", REG_OPTION_OPEN_LINK,
                          KEY_READ, &link),
            ERROR_SUCCESS);
  std::u16string target(64, u'\0');
  DWORD size = static_cast<DWORD>(target.size() * 2);
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExW(link, u"SymbolicLinkValue", nullptr, &type,
                             reinterpret_cast<BYTE*>(target.data()), &size),
            ERROR_SUCCESS);
  RegCloseKey(link);
  target.resize(size / 2);
  EXPECT_EQ(type, REG_LINK);
  EXPECT_EQ(target, u"\\Registry\\Machine\\SYSTEM\\ControlSet001");
  // The world's hive list is found through the new link: the hives are held again.
  EXPECT_EQ(OpenError(u"C:\\WINNT\\system32\\config\\system"),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

}  // namespace
