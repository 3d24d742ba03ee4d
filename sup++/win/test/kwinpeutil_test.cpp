// Windows PE mode's restore map: paths unchanged outside the mode, each recorded form mapped in
// it, the longest key at a separator winning, volume GUID paths left alone, and a path no key
// maps failing after the traced second run.
#include "sup++/win/kwinpeutil.h"

#include <gtest/gtest.h>

#include <string>

#include "sup/status.h"
#include "world_class_fixture.h"

namespace {

class WinpeUtilTest : public WorldClassLayerTest {
 protected:
  std::string Mapped(const KB::KWinpeUtil& pe, const char* path) {
    return static_cast<const char*>(pe.MapWinpeRestorePath(path));
  }
};

TEST_F(WinpeUtilTest, OutsideTheModeEveryPathComesBackAsItIs) {
  KB::KWinpeUtil pe;
  EXPECT_FALSE(pe.IsWinpeMode());
  pe.AddWinpeRestoreMap("C:\\", "E:\\");
  for (const char* path : {"C:\\Windows", "", "D:\\unmapped", "\\\\server\\share"}) {
    EXPECT_EQ(Mapped(pe, path), path);
  }
}

TEST_F(WinpeUtilTest, RecordedPathsMapToTheirRestoreVolume) {
  KB::KWinpeUtil pe;
  pe.SetWinpeMode();
  EXPECT_TRUE(pe.IsWinpeMode());
  pe.AddWinpeRestoreMap("C:\\", "E:\\");
  pe.AddWinpeRestoreMap("C:\\Data", "F:\\");
  const std::string volume = "\\\\?\\Volume{6B29FC40-CA47-1067-B31D-00DD010662DA}\\dir";
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Windows\\System32\\config\\SYSTEM", "E:\\Windows\\System32\\config\\SYSTEM"},
      {"c:\\data", "F:\\Data"},
      {"C:", "E:"},
      {"\\\\?\\C:\\boot.ini", "E:\\boot.ini"},
      {"C:\\Data\\x", "F:\\Data\\x"},
      {"C:\\DATA\\x\\y", "F:\\Data\\x\\y"},
      // A key ends at a separator or the end: C:\Data is no beginning of C:\Database.
      {"C:\\Database\\y", "E:\\Database\\y"},
      {volume, volume},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(Mapped(pe, path.c_str()), expected) << path;
  // A key's later entry replaces it.
  pe.AddWinpeRestoreMap("C:\\", "G:\\");
  EXPECT_EQ(Mapped(pe, "C:\\Windows"), "G:\\Windows");
}

TEST_F(WinpeUtilTest, AKeyMatchesAtTheStartOnly) {
  KB::KWinpeUtil pe;
  pe.SetWinpeMode();
  pe.AddWinpeRestoreMap("C:\\", "E:\\");
  ExpectError(Thrown([&] { (void)pe.MapWinpeRestorePath("D:\\copy of C:\\x"); }),
              KB::TRACE_CRITICAL, 126, KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(trace_.Matching("No mapping found for path D:\\copy of C:\\x").size(), 1u);
  EXPECT_EQ(trace_.Matching("Trying without path seperator").size(), 1u);
  EXPECT_EQ(trace_.Matching("Looking for replacement string C:\\").size(), 2u);
}

TEST_F(WinpeUtilTest, TheRestoredHiveAndBootDriveAreSetBeforeTheyAreRead) {
  KB::KWinpeUtil pe;
  ExpectError(Thrown([&] { (void)pe.GetRestoredSystemHive(); }), KB::TRACE_CRITICAL,
              SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
  ExpectError(Thrown([&] { (void)pe.GetRestoredBootDrive(); }), KB::TRACE_CRITICAL,
              SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
  pe.SetRestoredSystemHive("E:\\Windows\\System32\\config\\SYSTEM");
  pe.SetRestoredBootDrive("E:");
  EXPECT_STREQ(pe.GetRestoredSystemHive(), "E:\\Windows\\System32\\config\\SYSTEM");
  EXPECT_STREQ(pe.GetRestoredBootDrive(), "E:");
}

}  // namespace
