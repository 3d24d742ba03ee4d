// The Windows file utilities' short names and reparse points on a world with one volume: a short
// name taken from the entry that holds it, read-only files kept so, failures that only trace,
// and reparse records decoded with every field checked against the bytes returned.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kreparsedata.h"
#include "sup++/kerror.h"
#include "sup++/kfileutil.h"
#include "sup/status.h"
#include "w32sim/backup.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

void* const kNoTransaction = INVALID_HANDLE_VALUE;

class ShortReparseTest : public WorldClassLayerTest {
 protected:
  void SetUp() override {
    WorldClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    volume_ = world_ / "c";
    fs::create_directories(volume_ / "mnt");
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    std::ofstream(world_ / "token") << "[token]\nuser=S-1-22-1-0\nprivilege=SeRestorePrivilege\n"
                                       "enabled=SeRestorePrivilege\n";
    std::ofstream(world_ / "modules")
        << "[C:\\Windows\\System32\\kernel32.dll]\nexport=SetFileShortNameW\n";
    std::ofstream(world_ / "junctions") << "[C]\njunction=yes\n";
    std::ofstream(world_ / "volumeset")
        << "[{0A1B2C3D-0000-0000-0000-000000000002}]\nmount=C:\\\\mnt\\\\\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  void Put(const std::string& name, const std::string& bytes = "x") {
    fs::create_directories((volume_ / name).parent_path());
    std::ofstream(volume_ / name) << bytes;
  }
  static KB::KString Text(const char* text) { return KB::KString(text); }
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

  ASSERT_TRUE(SetFileAttributesW(u"C:\\d\\Long Two.txt", FILE_ATTRIBUTE_READONLY));
  KB::KFileUtil::CreateShortFilePath(Text("C:\\d\\Long Two.txt"), Text("LONGON~1.TXT"),
                                     kNoTransaction);
  EXPECT_EQ(Short("C:\\d\\Long Two.txt"), "LONGON~1.TXT");
  const std::string moved = Short("C:\\d\\Long One.txt");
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
  const KB::KError noScope = Thrown([] {
    KB::KFileUtil::CreateShortFilePath(Text("C:\\d\\none"), Text("NONE.TXT"), kNoTransaction);
  });
  ExpectError(noScope, KB::TRACE_SUP_EXC, ERROR_FILE_NOT_FOUND, KB::KErrorBase::WIN32_ERROR);
}

TEST_F(ShortReparseTest, ReparseInformationNamesTargetsInTheirWin32Form) {
  fs::create_directories(volume_ / "t");
  fs::create_symlink("t", volume_ / "relative");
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
  EXPECT_EQ(tag, 0u);
  EXPECT_EQ(target, Text(""));
}

std::string Units(std::u16string_view text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// A record of `tag` whose fixed fields are `names` words and whose path buffer is `buffer`.
std::string Record(uint32_t tag, std::initializer_list<uint16_t> fields, const std::string& buffer,
                   int lengthChange = 0) {
  std::string fixed;
  for (const uint16_t field : fields) fixed += std::string{char(field & 0xFF), char(field >> 8)};
  if (tag == KB::ReparseData::kSymbolicLinkTag) fixed += std::string(4, '\0');
  const size_t length = fixed.size() + buffer.size() + lengthChange;
  std::string record{char(tag), char(tag >> 8), char(tag >> 16), char(tag >> 24),
                     char(length & 0xFF), char(length >> 8), 0, 0};
  return record + fixed + buffer;
}

TEST(ReparseDataTest, EveryFieldIsCheckedAgainstTheBytesReturned) {
  using KB::ReparseData::Outcome;
  constexpr uint32_t kLink = KB::ReparseData::kSymbolicLinkTag;
  constexpr uint32_t kMount = KB::ReparseData::kMountPointTag;
  const std::string doubled = Units(u"C:\\target\\??\\C:\\target");
  const std::string substitute = Units(u"\\??\\C:\\x");
  struct Case {
    const char* what;
    std::string bytes;
    Outcome outcome;
    uint32_t tag;
    std::u16string target;
  };
  const Case cases[] = {
      {"a link's print name cut before its kernel form",
       Record(kLink, {0, 0, 0, static_cast<uint16_t>(doubled.size())}, doubled), Outcome::kDecoded,
       kLink, u"C:\\target"},
      {"a link's print name up to its NUL",
       Record(kLink, {0, 0, 0, 4}, Units(u"ab") + "\0\0"s + Units(u"cd")), Outcome::kDecoded,
       kLink, u"ab"},
      {"a junction without a print name: its substitute name in Win32 form",
       Record(kMount, {0, static_cast<uint16_t>(substitute.size()), 0, 0}, substitute),
       Outcome::kDecoded, kMount, u"\\\\?\\C:\\x"},
      {"a junction's print name",
       Record(kMount, {0, 2, 2, 4}, Units(u"sPQ")), Outcome::kDecoded, kMount, u"PQ"},
      {"a tag not Microsoft's", Record(0x0000000C, {0, 0, 0, 0}, ""), Outcome::kOther, 0, u""},
      {"another Microsoft tag", Record(0x80000013, {0, 0, 0, 0}, ""), Outcome::kOther, 0, u""},
      {"fewer bytes than a header", "\x0C\0\0\xA0\0"s, Outcome::kMalformed, 0, u""},
      {"a data length past the bytes", Record(kMount, {0, 2, 0, 0}, "ab", 4), Outcome::kMalformed,
       0, u""},
      {"a data length short of the fixed fields", Record(kLink, {0, 0, 0, 0}, "", -6),
       Outcome::kMalformed, 0, u""},
      {"a substitute name past the buffer", Record(kMount, {2, 4, 0, 0}, "abcd"),
       Outcome::kMalformed, 0, u""},
      {"a print name past the buffer", Record(kLink, {0, 0, 0x7FFE, 2}, "ab"),
       Outcome::kMalformed, 0, u""},
      {"an odd name length", Record(kMount, {0, 3, 0, 0}, "abcd"), Outcome::kMalformed, 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t tag = 99;
    std::u16string target = u"stale";
    EXPECT_EQ(KB::ReparseData::Decode(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                      c.bytes.size(), &tag, &target),
              c.outcome);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(target, c.target);
  }
}

}  // namespace
