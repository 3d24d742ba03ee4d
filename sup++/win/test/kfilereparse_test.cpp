// Reparse records of a world's links, junctions and mounted folders through the file system's
// control, and the record reader over bytes of its own: every name inside the bytes returned,
// every cut refused.
#include "kreparserecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sup++/kfileutil.h"
#include "sup/status.h"
#include "w32sim/backup.h"
#include "world_class_fixture.h"

namespace {

namespace fs = std::filesystem;

class ReparseTest : public WorldClassLayerTest {};

std::string Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

// A record: tag, the two names' places, for a link its flags, then the path buffer.
std::vector<uint8_t> Record(uint32_t tag, const std::u16string& substitute,
                            const std::u16string& print) {
  const bool link = tag == IO_REPARSE_TAG_SYMLINK;
  std::vector<uint8_t> bytes;
  auto put16 = [&bytes](size_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
  };
  const size_t paths = (substitute.size() + print.size() + 2) * 2;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(tag >> (8 * i)));
  put16(8 + (link ? 4 : 0) + paths);
  put16(0);
  put16(0);
  put16(substitute.size() * 2);
  put16((substitute.size() + 1) * 2);
  put16(print.size() * 2);
  if (link) {
    put16(0);
    put16(0);
  }
  for (const char16_t unit : substitute + u'\0' + print + u'\0') put16(unit);
  return bytes;
}

TEST_F(ReparseTest, LinksJunctionsAndMountedFoldersGiveTheirTagAndTarget) {
  fs::create_directories(world_ / "c" / "real");
  fs::create_directories(world_ / "c" / "mnt");
  fs::create_directories(world_ / "d");
  fs::create_directory_symlink("real", world_ / "c" / "relative");
  fs::create_directory_symlink((world_ / "c" / "real").string(), world_ / "c" / "junction");
  std::ofstream(world_ / "c" / "file") << "x";
  std::ofstream(world_ / "drives") << "[drives]\nC=c\nD=d\n";
  std::ofstream(world_ / "junctions") << "[C]\njunction=yes\n";
  std::ofstream(world_ / "volumeset")
      << "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\nmount=C:\\\\mnt\\\\\n";
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  struct Case {
    const char* path;
    unsigned long tag;
    std::string target;
  };
  const Case cases[] = {
      {"C:\\relative", IO_REPARSE_TAG_SYMLINK, "real"},
      {"C:\\junction", IO_REPARSE_TAG_MOUNT_POINT, "C:\\real"},
      {"C:\\mnt", IO_REPARSE_TAG_MOUNT_POINT,
       "\\\\?\\Volume{d0000000-0000-0000-0000-00000000000d}\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    unsigned long tag = 1;
    KB::KString target("stale");
    KB::KFileUtil::GetReparseInfo(KB::KString(c.path), tag, target);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(Text(target), c.target);
  }
  // A plain file has no record: the control's error.
  unsigned long tag = 1;
  KB::KString target("stale");
  ExpectError(Thrown([&] { KB::KFileUtil::GetReparseInfo(KB::KString("C:\\file"), tag, target); }),
              KB::TRACE_CRITICAL, ERROR_NOT_A_REPARSE_POINT, KB::KErrorBase::WIN32_ERROR);
  EXPECT_EQ(tag, 0u);
  EXPECT_EQ(Text(target), "");
  // A control failing without an error is no plain file: status 122.
  W32SimFailCalls("DeviceIoControl", 1, W32SIM_FAIL_WITHOUT_ERROR);
  ExpectError(
      Thrown([&] { KB::KFileUtil::GetReparseInfo(KB::KString("C:\\junction"), tag, target); }),
      KB::TRACE_CRITICAL, SVC_OS_ERROR, KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(tag, 0u);
}

TEST_F(ReparseTest, RecordsAreReadOnlyWithinTheirBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    unsigned long tag;
    std::string target;
  };
  const Case cases[] = {
      {Record(IO_REPARSE_TAG_SYMLINK, u"\\??\\C:\\a\\b", u"C:\\a\\b"), IO_REPARSE_TAG_SYMLINK,
       "C:\\a\\b"},
      // A print name holding an NT form is cut before it; one that is one stays whole.
      {Record(IO_REPARSE_TAG_SYMLINK, u"x", u"C:\\a\\??\\b"), IO_REPARSE_TAG_SYMLINK, "C:\\a"},
      {Record(IO_REPARSE_TAG_SYMLINK, u"x", u"\\??\\C:\\b"), IO_REPARSE_TAG_SYMLINK,
       "\\\\?\\C:\\b"},
      {Record(IO_REPARSE_TAG_MOUNT_POINT, u"\\??\\C:\\j", u"C:\\j"), IO_REPARSE_TAG_MOUNT_POINT,
       "C:\\j"},
      {Record(IO_REPARSE_TAG_MOUNT_POINT, u"\\??\\Volume{1}\\", u""), IO_REPARSE_TAG_MOUNT_POINT,
       "\\\\?\\Volume{1}\\"},
      // Other tags, Microsoft's or not, name nothing.
      {Record(0x80000017, u"a", u"b"), 0, ""},
      {Record(0x00000042, u"a", u"b"), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    unsigned long tag = 1;
    KB::KString target("stale");
    KB::KFileUtil::ParseReparseRecord(c.bytes.data(), c.bytes.size(), tag, target);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(Text(target), c.target);
    // Every cut of a record whose names it reads is refused, none read past the end.
    if (c.tag == 0) continue;
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      const std::vector<uint8_t> shorter(c.bytes.begin(), c.bytes.begin() + cut);
      ExpectError(Thrown([&] {
                    KB::KFileUtil::ParseReparseRecord(shorter.data(), shorter.size(), tag, target);
                  }),
                  KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
    }
  }
  // A name whose offset or odd length leaves the path buffer.
  std::vector<uint8_t> bad = Record(IO_REPARSE_TAG_MOUNT_POINT, u"ab", u"cd");
  bad[12] = 0xF0;
  unsigned long tag = 0;
  KB::KString target;
  ExpectError(
      Thrown([&] { KB::KFileUtil::ParseReparseRecord(bad.data(), bad.size(), tag, target); }),
      KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
  bad = Record(IO_REPARSE_TAG_SYMLINK, u"ab", u"cd");
  bad[14] = 3;
  ExpectError(
      Thrown([&] { KB::KFileUtil::ParseReparseRecord(bad.data(), bad.size(), tag, target); }),
      KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
}

}  // namespace
