// Moves at the next start in the stand-in: a long-path prefix gives way to the kernel form on
// the versions that convert it, and stays as it was given on Windows 2000 and older; a start of
// the world carries the pairs out in their order and empties the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "w32sim/file.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"
#include "w32sim/system.h"
#include "world_fixture.h"

namespace {

using namespace std::string_literals;

using PendingMoveTest = WorldFixture;

TEST_F(PendingMoveTest, TheLongPathPrefixIsConvertedAfterWindows2000Alone) {
  const struct {
    const char* version;
    std::u16string recorded;
  } cases[] = {
      {"[version]\nplatform=2\nmajor=5\nminor=0\n", u"\\??\\\\\\?\\C:\\a\0\0\0"s},
      {"[version]\nplatform=2\nmajor=5\nminor=1\n", u"\\??\\C:\\a\0\0\0"s},
      {"[version]\nplatform=2\nmajor=6\nminor=1\n", u"\\??\\C:\\a\0\0\0"s},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.version);
    Open({{"version", row.version}});
    ASSERT_TRUE(MoveFileExW(u"\\\\?\\C:\\a", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE, &key),
        ERROR_SUCCESS);
    char16_t value[64] = {};
    DWORD type = 0;
    DWORD size = sizeof value;
    ASSERT_EQ(RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type,
                               reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(std::u16string(value, size / 2), row.recorded);
    W32SimCloseWorld();
    std::remove((directory_ + "/registry").c_str());
  }
}

constexpr char16_t kSessionManager[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// The world's drive C over the folder "c", known by its unique name too, with these files, each
// holding its own name.
class WorldRebootTest : public WorldFixture {
 protected:
  void OpenWith(const std::vector<std::string>& files) {
    std::filesystem::create_directories(directory_ + "/c/dir");
    for (const std::string& file : files) Write("c/" + file, file);
    Open({{"drives", "[drives]\nC=c\n"},
          {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}});
  }
  bool Exists(const std::string& file) const {
    return std::filesystem::exists(directory_ + "/c/" + file);
  }
  // Whether the Session Manager still holds the value.
  static bool Holds(const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
      return false;
    }
    DWORD size = 0;
    const bool held =
        RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return held;
  }
  static void SetValue(const char16_t* name, DWORD type, const std::u16string& units) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(units.data()),
                             static_cast<DWORD>(units.size() * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(WorldRebootTest, TheRestartCarriesOutEachPairInItsOrder) {
  OpenWith({"moved", "replacing", "replaced", "kept", "blocked", "deleted", "first", "unique",
            "unique-gone"});
  std::filesystem::create_directory(directory_ + "/c/empty");
  const struct {
    const char16_t* from;
    const char16_t* to;  // null: a deletion
    DWORD flags;
  } moves[] = {
      {u"C:\\moved", u"C:\\dir\\moved", MOVEFILE_DELAY_UNTIL_REBOOT},
      {u"C:\\replacing", u"C:\\replaced", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING},
      // Without the replace flag an existing target stops the move, and its source stays.
      {u"C:\\blocked", u"C:\\kept", MOVEFILE_DELAY_UNTIL_REBOOT},
      {u"C:\\deleted", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING},
      {u"C:\\empty", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING},
      // Order holds: the second move takes what the first put in place.
      {u"C:\\first", u"C:\\second", MOVEFILE_DELAY_UNTIL_REBOOT},
      {u"\\\\?\\C:\\second", u"C:\\dir\\third", MOVEFILE_DELAY_UNTIL_REBOOT},
      // A path by the volume's unique name, as a restore's temporary files are named.
      {u"\\\\?\\Volume{c0000000-0000-0000-0000-00000000000c}\\unique", u"C:\\dir\\unique",
       MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING},
      {u"\\\\?\\Volume{c0000000-0000-0000-0000-00000000000c}\\unique-gone", nullptr,
       MOVEFILE_DELAY_UNTIL_REBOOT},
  };
  for (const auto& move : moves) ASSERT_TRUE(MoveFileExW(move.from, move.to, move.flags));
  // Nothing moves before the start.
  EXPECT_TRUE(Exists("moved"));
  EXPECT_TRUE(Exists("deleted"));
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_EQ(Read("c/dir/moved"), "moved");
  EXPECT_EQ(Read("c/replaced"), "replacing");
  EXPECT_EQ(Read("c/kept"), "kept");
  EXPECT_EQ(Read("c/blocked"), "blocked");
  EXPECT_EQ(Read("c/dir/third"), "first");
  EXPECT_EQ(Read("c/dir/unique"), "unique");
  for (const char* gone :
       {"moved", "replacing", "deleted", "empty", "first", "second", "unique", "unique-gone"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_FALSE(Holds(u"PendingFileRenameOperations"));
  // A second start finds nothing left to do.
  EXPECT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_EQ(Read("c/dir/moved"), "moved");
}

TEST_F(WorldRebootTest, TheSecondValueFollowsAndOddValuesGoUndone) {
  OpenWith({"a", "b", "c"});
  using namespace std::string_literals;
  const struct {
    const char* what;
    const char16_t* name;
    DWORD type;
    std::u16string units;
    const char* movedTo;  // where "a", "b" or "c" went; null: it stays
  } cases[] = {
      {"second value", u"PendingFileRenameOperations2", REG_MULTI_SZ,
       u"\\??\\C:\\a\0\\??\\C:\\dir\\a\0\0"s, "dir/a"},
      {"a value of another type", u"PendingFileRenameOperations", REG_SZ, u"\\??\\C:\\b\0"s,
       nullptr},
      {"a source without its target", u"PendingFileRenameOperations", REG_MULTI_SZ,
       u"\\??\\C:\\c\0\0"s, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetValue(c.name, c.type, c.units);
    ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
    EXPECT_FALSE(Holds(c.name));
    if (c.movedTo != nullptr) {
      EXPECT_TRUE(Exists(c.movedTo));
    }
  }
  EXPECT_FALSE(Exists("a"));
  EXPECT_TRUE(Exists("b"));
  EXPECT_TRUE(Exists("c"));
}

TEST_F(WorldRebootTest, AWorldWithoutTheKeyStartsClean) {
  OpenWith({"a"});
  EXPECT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_TRUE(Exists("a"));
}

// The tick count on the test's clock: from the world's opening, from each start anew, and from
// a change of the clock.
class TickCountTest : public WorldFixture {
 protected:
  void TearDown() override {
    W32SimSetClock(nullptr, nullptr);
    WorldFixture::TearDown();
  }
  static uint64_t Now(void*) { return milliseconds_; }
  static inline uint64_t milliseconds_ = 0;
};

TEST_F(TickCountTest, TheTickCountRunsFromTheWorldsLastStart) {
  milliseconds_ = 7000;
  W32SimSetClock(Now, nullptr);
  Open({{"drives", "[drives]\nC=c\n"}});
  EXPECT_EQ(GetTickCount64(), 0u);
  milliseconds_ += 2500;
  EXPECT_EQ(GetTickCount64(), 2500u);
  ASSERT_EQ(W32SimRebootWorld(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(GetTickCount64(), 0u);
  milliseconds_ += 1000;
  EXPECT_EQ(GetTickCount64(), 1000u);
  // Another clock starts the count again rather than mixing two clocks' readings.
  milliseconds_ = 100;
  W32SimSetClock(Now, nullptr);
  EXPECT_EQ(GetTickCount64(), 0u);
}

}  // namespace
