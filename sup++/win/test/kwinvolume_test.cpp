// Volume names of paths by their text: each form's volume and rest, letter case, a volume at
// the start only, and the paths that name no volume.
#include <gtest/gtest.h>

#include <string>

#include "sup++/win/kwinutil.h"
#include "world_class_fixture.h"

namespace {

namespace KWinUtil = KB::KWinUtil;

class VolumeNameTest : public WorldClassLayerTest {};

constexpr char kGuid[] = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";

TEST_F(VolumeNameTest, EachFormGivesItsVolumeAndTheRest) {
  const std::string volume = std::string("\\\\?\\Volume") + kGuid;
  const std::string lower = std::string("\\\\?\\volume") + kGuid;
  struct Case {
    std::string path;
    std::string volume;
    std::string rest;
    bool isVolume;
  };
  const Case cases[] = {
      {"C:", "C:", "", true},
      {"C:\\", "C:", "", true},
      {"C:\\dir\\file", "C:", "dir\\file", false},
      {"c:\\Dir", "c:", "Dir", false},
      {"\\\\?\\C:\\dir", "\\\\?\\C:", "dir", false},
      {"\\\\?\\C:", "\\\\?\\C:", "", true},
      {volume + "\\dir", volume, "dir", false},
      {lower + "\\dir", lower, "dir", false},
      {volume + "\\", volume, "", true},
      {"\\\\?\\Volume", "\\\\?\\Volume}", "\\\\?\\Volume", false},
      {"\\\\?\\GlobalRoot\\Device\\HarddiskVolume7\\dir",
       "\\\\?\\GlobalRoot\\Device\\HarddiskVolume7", "dir", false},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7",
       "", true},
      // The volume goes at the start only, also where its text comes again further on.
      {"C:dir\\C:\\x", "C:", "C:dir\\C:\\x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    bool snapshot = true;
    EXPECT_EQ(std::string(
                  static_cast<const char*>(KWinUtil::GetVolumeFromPath(c.path.c_str(), &snapshot))),
              c.volume);
    EXPECT_FALSE(snapshot);
    EXPECT_EQ(std::string(static_cast<const char*>(KWinUtil::RemoveVolumeFromPath(c.path.c_str()))),
              c.rest);
    EXPECT_EQ(KWinUtil::IsPathVolume(c.path.c_str()), c.isVolume);
  }
}

TEST_F(VolumeNameTest, BytesThatAreNoUtf8MakeNoBareVolume) {
  // The volume comes from the text Windows gets; the rest stays the path as given.
  const char* path = "\\\\?\\Volumer\xC0\xC0";
  EXPECT_FALSE(KWinUtil::IsPathVolume(path));
  EXPECT_STREQ(KWinUtil::RemoveVolumeFromPath(path), path);
}

TEST_F(VolumeNameTest, PathsNamingNoVolumeThrow205) {
  for (const char* path :
       {"\\\\server\\share\\dir", "dir\\file", "", "\\\\?\\UNC\\server\\x", "C"}) {
    SCOPED_TRACE(path);
    ExpectError(Thrown([&] { (void)KWinUtil::GetVolumeFromPath(path, nullptr); }),
                KB::TRACE_CRITICAL, 205, KB::KErrorBase::KB_ERROR);
    EXPECT_EQ(Thrown([&] { (void)KWinUtil::IsPathVolume(path); }).GetOriginalCcode(), 205u);
  }
}

}  // namespace
