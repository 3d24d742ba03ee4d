// The Windows file utilities' short names and reparse points on a world with one volume: a short
// name taken from the entry that holds it, read-only files kept so, failures that only trace,
// and reparse records decoded with every field checked against the bytes returned.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sup++/kerror.h"
#include "sup++/kfileutil.h"
#include "sup/status.h"
#include "w32sim/backup.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Drives KFileUtil's short-name and reparse calls against a directory that stands in for drive C.
// SetUp writes the world's description files and then opens the world; the tests add files and
// links under volume_ and look at them again through Win32 paths. An entry therefore has two
// spellings: volume_ / "d/plain" on the host is C:\d\plain to the code under test.
void* const kNoTransaction = INVALID_HANDLE_VALUE;

class ShortReparseTest : public WorldClassLayerTest {
 protected:
  void SetUp() override {
    WorldClassLayerTest::SetUp();
    // A fatal assertion in the base SetUp leaves that function alone, so without this check the
    // lines below would run on a half-built world.
    if (HasFatalFailure()) return;
    volume_ = world_ / "c";
    fs::create_directories(volume_ / "mnt");
    // The unnamed stream closes at the end of its statement, so the file is complete on disk
    // before the world opens.
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    // Windows lets a caller set a short name only with SeRestorePrivilege, so the token both holds
    // and enables it.
    std::ofstream(world_ / "token") << "[token]\nuser=S-1-22-1-0\nprivilege=SeRestorePrivilege\n"
                                       "enabled=SeRestorePrivilege\n";
    std::ofstream(world_ / "modules")
        << "[C:\\Windows\\System32\\kernel32.dll]\nexport=SetFileShortNameW\n";
    std::ofstream(world_ / "junctions") << "[C]\njunction=yes\n";
    // The file itself holds doubled backslashes, C:\\mnt\\. This entry makes C:\mnt answer with
    // the volume's GUID name in the reparse test.
    std::ofstream(world_ / "volumeset")
        << "[{0A1B2C3D-0000-0000-0000-000000000002}]\nmount=C:\\\\mnt\\\\\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  // Parents are made first because ofstream creates no directories; the name is relative to the
  // volume.
  void Put(const std::string& name, const std::string& bytes = "x") {
    fs::create_directories((volume_ / name).parent_path());
    std::ofstream(volume_ / name) << bytes;
  }
  static KB::KString Text(const char* text) { return KB::KString(text); }
  // The copy into std::string is made before the temporary KString dies. A KError passes through,
  // which the missing-file check relies on.
  static std::string Short(const char* path) {
    return static_cast<char const*>(KB::KFileUtil::GetShortFilePath(Text(path)));
  }

  fs::path volume_;
};

TEST_F(ShortReparseTest, AShortNameMovesFromItsHolderAndReadOnlyStays) {
  Put("d/Long One.txt");
  Put("d/Long Two.txt");
  KB::KFileUtil::CreateShortFilePath(Text("C:\\d\\Long One.txt"), Text("LONGON~1.TXT"),
                                     kNoTransaction);
  EXPECT_EQ(Short("C:\\d\\Long One.txt"), "LONGON~1.TXT");
  EXPECT_EQ(KB::KFileUtil::GetLongFilePath(Text("C:\\d\\LONGON~1.TXT")),
            Text("C:\\d\\Long One.txt"));

  // Set before the rename, so that the call meets a file that is already read-only.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\d\\Long Two.txt", FILE_ATTRIBUTE_READONLY));
  KB::KFileUtil::CreateShortFilePath(Text("C:\\d\\Long Two.txt"), Text("LONGON~1.TXT"),
                                     kNoTransaction);
  EXPECT_EQ(Short("C:\\d\\Long Two.txt"), "LONGON~1.TXT");
  const std::string moved = Short("C:\\d\\Long One.txt");
  // The file that lost its name gets a replacement: eight upper-case hex digits and .RPL, 12
  // characters, with the dot at index 8 the first non-hex one. The assertion also keeps substr(8)
  // from throwing on a shorter name.
  ASSERT_EQ(moved.size(), 12u);
  EXPECT_EQ(moved.substr(8), ".RPL");
  EXPECT_EQ(moved.find_first_not_of("0123456789ABCDEF"), 8u);
  EXPECT_EQ(GetFileAttributesW(u"C:\\d\\Long Two.txt"), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(fs::exists(volume_ / "d" / "Long One.txt"));

  // An empty name changes nothing but still leaves the read-only bit as it was.
  KB::KFileUtil::CreateShortFilePath(Text("C:\\d\\Long Two.txt"), Text(""), kNoTransaction);
  EXPECT_EQ(Short("C:\\d\\Long Two.txt"), "LONGON~1.TXT");
  EXPECT_EQ(GetFileAttributesW(u"C:\\d\\Long Two.txt"), FILE_ATTRIBUTE_READONLY);
  // A name Windows refuses only traces; the file keeps its name and its bit.
  KB::KFileUtil::CreateShortFilePath(Text("C:\\d\\Long Two.txt"), Text("FAR TOO LONG.NAME"),
                                     kNoTransaction);
  EXPECT_EQ(Short("C:\\d\\Long Two.txt"), "LONGON~1.TXT");
  EXPECT_EQ(GetFileAttributesW(u"C:\\d\\Long Two.txt"), FILE_ATTRIBUTE_READONLY);
  // Entries without a short name have none; a missing entry throws with its mapped path.
  Put("d/plain");
  EXPECT_EQ(Short("C:\\d\\plain"), "");
  const KB::KError missing = Thrown([] { (void)Short("C:\\d\\none"); });
  ExpectError(missing, KB::TRACE_CRITICAL, ERROR_FILE_NOT_FOUND, KB::KErrorBase::WIN32_ERROR);
  // Unlike a refused name, a missing file does make CreateShortFilePath throw, with another trace
  // level than GetShortFilePath's error above.
  const KB::KError noScope = Thrown([] {
    KB::KFileUtil::CreateShortFilePath(Text("C:\\d\\none"), Text("NONE.TXT"), kNoTransaction);
  });
  ExpectError(noScope, KB::TRACE_SUP_EXC, ERROR_FILE_NOT_FOUND, KB::KErrorBase::WIN32_ERROR);
}

TEST_F(ShortReparseTest, ReparseInformationNamesTargetsInTheirWin32Form) {
  fs::create_directories(volume_ / "t");
  fs::create_symlink("t", volume_ / "relative");
  // The link holds an absolute host path, yet the target must come back as C:\t; the relative link
  // keeps its text "t" and has a different tag.
  fs::create_symlink((volume_ / "t").string(), volume_ / "junction");
  Put("plain");
  struct Case {
    const char* path;
    unsigned long tag;
    const char* target;
  };
  const Case cases[] = {
      {"C:\\relative", 0xA000000C, "t"},
      {"C:\\junction", 0xA0000003, "C:\\t"},
      {"C:\\mnt", 0xA0000003, "\\\\?\\Volume{0A1B2C3D-0000-0000-0000-000000000002}\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both outputs start with values no case expects, so a call that leaves one unset fails the
    // comparison.
    unsigned long tag = 7;
    KB::KString target("stale");
    KB::KFileUtil::GetReparseInfo(Text(c.path), tag, target);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(target, Text(c.target));
  }
  unsigned long tag = 7;
  KB::KString target("stale");
  ExpectError(Thrown([&] { KB::KFileUtil::GetReparseInfo(Text("C:\\plain"), tag, target); }),
              KB::TRACE_CRITICAL, ERROR_NOT_A_REPARSE_POINT, KB::KErrorBase::WIN32_ERROR);
  // Even when the call throws, the old 7 and "stale" must be gone, so a caller cannot take them
  // for a result.
  EXPECT_EQ(tag, 0u);
  EXPECT_EQ(target, Text(""));
}

}  // namespace
