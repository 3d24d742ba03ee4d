// Hives and key security through the Windows layer: saves that keep an earlier file until the
// new one is whole, restores that give the tree back, replaces that keep the old-hive file,
// paths kept beneath their map, and the DACL that opens a key to everyone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "catalog_world.h"
#include "kernel_int.h"
#include "oswin_int.h"
#include "sup/osdwin.h"
#include "sup/pathmap.h"
#include "sup/sysmgr.h"
#include "w32sim/registry.h"

namespace {

constexpr TRACE_MESSAGE kTrace = 9;
constexpr char kTree[] =
    "[key]\npath=HKEY_LOCAL_MACHINE\\\\App\nowner=S-1-5-21-1\nvalue=4\\t05000000\\tn\n"
    "[key]\npath=HKEY_LOCAL_MACHINE\\\\App\\\\Sub\nallow=S-1-1-0\\t0xF003F\n"
    "value=1\\t78000000\\ts\n"
    "[key]\npath=HKEY_LOCAL_MACHINE\\\\App\\\\Sub\\\\Leaf\n";

SVC_HKEY Hklm() {
  return HKEY_LOCAL_MACHINE;
}

class HiveLayerTest : public CatalogWorldFixture {
 protected:
  void SetUp() override {
    CatalogWorldFixture::SetUp();
    std::filesystem::create_directories(directory_ + "/c/hives");
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, "C:\\hives"), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(SvcSetPathMap(PATH_MAP_TEMP, nullptr), 0u);
    CatalogWorldFixture::TearDown();
  }
  void OpenWith(const std::string& registry, const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> files = {
        {"drives", "[drives]\nC=c\n"},
        {"token",
         "[token]\nuser=S-1-5-21-1\nprivilege=SeBackupPrivilege\n"
         "privilege=SeRestorePrivilege\nenabled=SeBackupPrivilege\n"
         "enabled=SeRestorePrivilege\n"},
        {"registry", registry}};
    files.insert(more.begin(), more.end());
    Open(files);
  }
  std::string Hive(const std::string& name) const { return Read("c/hives/" + name); }
  void PutHive(const std::string& name, const std::string& bytes) {
    std::ofstream(directory_ + "/c/hives/" + name, std::ios::binary) << bytes;
  }
  // What the hives folder holds, names and bytes.
  std::map<std::string, std::string> Folder() const {
    std::map<std::string, std::string> files;
    for (const auto& item : std::filesystem::directory_iterator(directory_ + "/c/hives")) {
      files[item.path().filename().string()] = Hive(item.path().filename().string());
    }
    return files;
  }
};

TEST_F(HiveLayerTest, ASavedTreeDeletedAndRestoredComesBackTheSame) {
  OpenWith(kTree);
  const std::string before = Read("registry");
  ASSERT_EQ(SvcExtRegSaveKey(kTrace, Hklm(), "App", "C:\\hives\\app"), 0u);
  ASSERT_EQ(SvcExtRegDeleteKey(kTrace, Hklm(), "App"), 0u);
  SVC_HKEY key = nullptr;
  ASSERT_EQ(SvcExtRegCreateKey(kTrace, Hklm(), "App", 0, 0, nullptr, &key), 0u);
  ASSERT_EQ(SvcExtRegRestoreKey(kTrace, key, PATH_MAP_TEMP, "app", REG_FORCE_RESTORE), 0u);
  EXPECT_EQ(SvcExtRegCloseKey(kTrace, key), 0u);
  EXPECT_EQ(Read("registry"), before);
  EXPECT_EQ(Folder().size(), 1u);
}

TEST_F(HiveLayerTest, ASaveReplacesAReadOnlyFileAndLeavesItNormal) {
  OpenWith(kTree);
  PutHive("app", "earlier");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\hives\\app", FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(SvcExtRegSaveKeyToLocation(kTrace, Hklm(), "App", PATH_MAP_TEMP, "app"), 0u);
  EXPECT_TRUE(Hive("app").starts_with("w32shive"));
  EXPECT_EQ(GetFileAttributesW(u"C:\\hives\\app"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(Folder().size(), 1u);
}

TEST_F(HiveLayerTest, ASaveOrReplaceThatFailsAtAnyStepKeepsTheEarlierFileAndNoTemporary) {
  OpenWith(kTree);
  const char* const steps[] = {
      "RegCreateKeyExW",    "RegSaveKeyW", "CreateFileW", "WriteFile",          "FlushFileBuffers",
      "SetFileAttributesW", "MoveFileExW", "DeleteFileW", "GetFileAttributesW", "MoveFileW",
      "RegReplaceKeyW",     "ReadFile",    "RegLoadKeyW", "save.rename"};
  ASSERT_EQ(SvcExtRegSaveKey(kTrace, Hklm(), "App", "C:\\hives\\new"), 0u);
  ASSERT_EQ(SvcExtRegLoadHive(kTrace, Hklm(), "Loaded", PATH_MAP_TEMP, "new"), 0u);
  for (const char* step : steps) {
    PutHive("app", "earlier save");
    PutHive("old", "earlier old hive");
    const std::map<std::string, std::string> before = Folder();
    W32SimFailCalls(step, 1, ERROR_DISK_FULL);
    const uint32_t saved = SvcExtRegSaveKey(kTrace, Hklm(), "App", "C:\\hives\\app");
    W32SimFailCalls(step, 0, 0);
    std::map<std::string, std::string> after = Folder();
    if (saved == 0) {
      EXPECT_TRUE(after["app"].starts_with("w32shive")) << step;
      after["app"] = before.at("app");
    } else {
      EXPECT_EQ(saved, 85u) << step;
    }
    EXPECT_EQ(after, before) << step;

    PutHive("app", "earlier save");
    W32SimFailCalls(step, 1, ERROR_DISK_FULL);
    const uint32_t replaced =
        SvcExtRegReplaceKey(kTrace, Hklm(), "Loaded", "C:\\hives\\new", "C:\\hives\\old");
    W32SimFailCalls(step, 0, 0);
    after = Folder();
    if (replaced == 0) {
      EXPECT_TRUE(after["old"].starts_with("w32shive")) << step;
      after["old"] = before.at("old");
    } else {
      EXPECT_EQ(replaced, 85u) << step;
    }
    EXPECT_EQ(after, before) << step;
  }
}

TEST_F(HiveLayerTest, MappedHivePathsStayBeneathTheirMap) {
  OpenWith(kTree);
  SVC_HKEY key = nullptr;
  ASSERT_EQ(SvcExtRegOpenKey(kTrace, Hklm(), "App", 0, &key), 0u);
  for (const char* path : {"..\\x", "../x", "a\\..\\..\\x"}) {
    EXPECT_EQ(SvcExtRegSaveKeyToLocation(kTrace, Hklm(), "App", PATH_MAP_TEMP, path), 36u) << path;
    EXPECT_EQ(SvcExtRegLoadHive(kTrace, Hklm(), "L", PATH_MAP_TEMP, path), 36u) << path;
    EXPECT_EQ(SvcExtRegRestoreKey(kTrace, key, PATH_MAP_TEMP, path, 0), 36u) << path;
  }
  EXPECT_EQ(SvcExtRegCloseKey(kTrace, key), 0u);
  EXPECT_TRUE(Folder().empty());
}

TEST_F(HiveLayerTest, ALoadedHiveSavesAsItsOwnRootAndOnlyAHiveUnloads) {
  OpenWith(kTree);
  ASSERT_EQ(SvcExtRegSaveKey(kTrace, Hklm(), "App", "C:\\hives\\app"), 0u);
  ASSERT_EQ(SvcExtRegLoadHive(kTrace, Hklm(), "Loaded", PATH_MAP_TEMP, "app"), 0u);
  SVC_HKEY loaded = nullptr;
  ASSERT_EQ(SvcExtRegOpenKey(kTrace, Hklm(), "Loaded", 0, &loaded), 0u);
  ASSERT_EQ(SvcExtRegSaveKey(kTrace, loaded, nullptr, "C:\\hives\\again"), 0u);
  EXPECT_EQ(SvcExtRegCloseKey(kTrace, loaded), 0u);
  EXPECT_EQ(Hive("again"), Hive("app"));
  EXPECT_EQ(SvcExtRegUnloadHive(kTrace, Hklm(), "App"), 85u);
  EXPECT_EQ(SvcExtRegUnloadHive(kTrace, Hklm(), "Loaded"), 0u);
  EXPECT_EQ(SvcExtRegUnloadHive(kTrace, Hklm(), "Loaded"), 85u);
}

TEST_F(HiveLayerTest, TheLatestFormatIsAskedOnlyAfterWindows2000WhereTheSystemOffersIt) {
  const struct {
    const char* version;
    uint64_t extended;
  } cases[] = {
      {"[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n", 0},
      {"[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\n", 1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(directory_ + "/c/hives/app");
    OpenWith(kTree, {{"version", c.version},
                     {"modules", "[C:\\Windows\\System32\\Advapi32.dll]\nexport=RegSaveKeyExW\n"}});
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
    EXPECT_EQ(SvcExtRegSaveKeyExHive(kTrace, Hklm(), "App", "C:\\hives\\app"), 0u);
    EXPECT_EQ(W32SimCallCount("RegSaveKeyExW"), c.extended) << c.version;
    EXPECT_EQ(W32SimCallCount("RegSaveKeyW"), 1 - c.extended) << c.version;
    ASSERT_EQ(OsdDeinitEnvironmentManager(), 0u);
    W32SimCloseWorld();
  }
}

// "e" with an acute accent is in code page 1252, omega is not: a name with it is refused whole.
TEST_F(HiveLayerTest, TheWindows95FamilyNamesHivesAndTheirFilesInItsCodePage) {
  OpenWith(kTree, {{"version", "[version]\nmajor=4\nminor=10\nplatform=1\n"}});
  ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
  ASSERT_EQ(SvcExtRegSaveKeyExHive(kTrace, Hklm(), "App", "C:\\hives\\Caf\xC3\xA9"), 0u);
  ASSERT_EQ(SvcExtRegLoadHive(kTrace, Hklm(), "Loaded-\xC3\xA9", PATH_MAP_TEMP, "Caf\xC3\xA9"),
            0u);
  SVC_HKEY loaded = nullptr;
  ASSERT_EQ(SvcExtRegOpenKey(kTrace, Hklm(), "Loaded-\xC3\xA9\\Sub", 0, &loaded), 0u);
  EXPECT_EQ(SvcExtRegCloseKey(kTrace, loaded), 0u);
  ASSERT_EQ(SvcExtRegReplaceKey(kTrace, Hklm(), "Loaded-\xC3\xA9", "C:\\hives\\Caf\xC3\xA9",
                                "C:\\hives\\old-\xC3\xA9"),
            0u);
  EXPECT_EQ(SvcExtRegSaveKey(kTrace, Hklm(), "App", "C:\\hives\\\xCE\xA9"), 85u);
  const std::map<std::string, std::string> folder = Folder();
  ASSERT_EQ(folder.size(), 2u) << testing::PrintToString(folder);
  EXPECT_EQ(folder.at("old-\xC3\xA9"), folder.at("Caf\xC3\xA9"));
  for (const char* call : {"RegSaveKeyA", "RegLoadKeyA", "RegReplaceKeyA"}) {
    EXPECT_EQ(W32SimCallCount(call), call == std::string("RegSaveKeyA") ? 2u : 1u) << call;
  }
  for (const char* call : {"RegSaveKeyW", "RegSaveKeyExW", "RegLoadKeyW", "RegReplaceKeyW"}) {
    EXPECT_EQ(W32SimCallCount(call), 0u) << call;
  }
  EXPECT_EQ(SvcExtRegUnloadHive(kTrace, Hklm(), "Loaded-\xC3\xA9"), 0u);
  ASSERT_EQ(OsdDeinitEnvironmentManager(), 0u);
}

TEST_F(HiveLayerTest, EveryoneAccessPutsTheUsersFullAccessFirstAndNoNullDacl) {
  OpenWith("[key]\npath=HKEY_LOCAL_MACHINE\\\\Open\nowner=S-1-5-21-1\ndeny=S-1-1-0\\t0x1\n");
  ASSERT_EQ(SvcExtRegEnableEveryoneAccess(kTrace, Hklm(), "Open"), 0u);
  EXPECT_EQ(Read("registry"),
            "[key]\npath=HKEY_LOCAL_MACHINE\\\\Open\nowner=S-1-5-21-1\n"
            "allow=S-1-5-21-1\\t0xF003F\nallow=S-1-1-0\\t0xF003F\n");
  EXPECT_EQ(SvcExtRegEnableEveryoneAccess(kTrace, Hklm(), "Missing"), 85u);
  EXPECT_EQ(W32SimOpenKeyCount(), 0u);
}

}  // namespace
