// Moves at the next start in the stand-in: a long-path prefix gives way to the kernel form on
// the versions that convert it, and stays as it was given on Windows 2000 and older.
#include <gtest/gtest.h>

#include <string>

#include "w32sim/file.h"
#include "w32sim/registry.h"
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

}  // namespace
