// Tests of the path maps and path texts: the directories derived from the program path, which
// numbers may be set and how, native paths built from a number and a path, the checked form
// for outside paths, and the helpers that cut and join entries.
#include "sup/pathmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "file_fixture.h"
#include "kernel_int.h"
#include "memory_int.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "trace_int.h"

namespace {

namespace fs = std::filesystem;
using file_fixture::FileLayerTest;
using file_fixture::ReadFile;

// Puts result and failure into one text, so a single comparison covers both: a number without a
// directory reads as "status 36", while an empty directory reads as "".
std::string Map(PATH_MAP map) {
  char buffer[SVC_PATH_BYTES];
  uint32_t status = SvcGetPathMap(map, sizeof buffer, buffer);
  return status == SVC_OK ? std::string(buffer) : "status " + std::to_string(status);
}

// The same for a path built by SvcGetPathName. The buffer has the full path size, so the cases
// below are not cut short by it.
std::string Name(PATH_MAP map, const char* path) {
  char buffer[SVC_PATH_BYTES];
  uint32_t status = SvcGetPathName(map, path, sizeof buffer, buffer);
  return status == SVC_OK ? std::string(buffer) : "status " + std::to_string(status);
}

// Each test starts from the program path /a/b/c/prog: program directory /a/b/c, installation /a,
// an empty parent, and /a/log for the log.
class PathMapTest : public FileLayerTest {
 protected:
  void SetUp() override {
    FileLayerTest::SetUp();
    ASSERT_EQ(PrvSetPathMapsFromProgramPath("/a/b/c/prog"), SVC_OK);
  }
  // Runs after tests that never started the log and after one that has already stopped it. The log
  // is stopped before its directory is reset.
  void TearDown() override {
    PrvDeinitLogManager();
    PrvSetLogDirectory(nullptr);
    FileLayerTest::TearDown();
  }
};

// One program path and the directories expected from it; the comments give the map numbers. An
// empty text means that reading succeeds and gives an empty directory.
struct StartCase {
  const char* programPath;
  const char* program;   // 3
  const char* install;   // 2
  const char* parent;    // 1
  const char* resource;  // 4
  const char* log;       // 7
  const char* help;      // 25
  const char* config;    // 6
  const char* scripts;   // 11
};

TEST_F(PathMapTest, StartValuesComeFromTheProgramPath) {
  // The program directory is the path without its last entry, the installation lies two entries
  // higher and its parent one more: /opt/kr/lin/x86_64 gives /opt/kr and then /opt. When too few
  // entries are left the result is empty, and names joined to it get no leading slash, as with
  // "log".
  const StartCase cases[] = {
      {"/a/b/c/prog", "/a/b/c", "/a", "", "/a/resource", "/a/log", "/a/help", "/a/config",
       "/a/scripts"},
      {"/opt/kr/lin/x86_64/krlinsrv", "/opt/kr/lin/x86_64", "/opt/kr", "/opt", "/opt/kr/resource",
       "/opt/kr/log", "/opt/kr/help", "/opt/kr/config", "/opt/kr/scripts"},
      {"prog", "", "", "", "resource", "log", "help", "config", "scripts"},
      {"/prog", "", "", "", "resource", "log", "help", "config", "scripts"},
      {"x/y/prog", "x/y", "", "", "resource", "log", "help", "config", "scripts"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.programPath);
    // Replaces the values from SetUp, so the cases do not depend on their order.
    ASSERT_EQ(PrvSetPathMapsFromProgramPath(c.programPath), SVC_OK);
    EXPECT_EQ(Map(PATH_MAP_PROGRAM), c.program);
    EXPECT_EQ(Map(PATH_MAP_INSTALL), c.install);
    EXPECT_EQ(Map(PATH_MAP_INSTALL_PARENT), c.parent);
    EXPECT_EQ(Map(PATH_MAP_RESOURCE), c.resource);
    EXPECT_EQ(Map(PATH_MAP_LOG), c.log);
    EXPECT_EQ(Map(PATH_MAP_HELP), c.help);
    EXPECT_EQ(Map(PATH_MAP_CONFIG), c.config);
    EXPECT_EQ(Map(PATH_MAP_SCRIPTS), c.scripts);
  }
}

TEST_F(PathMapTest, NullProgramPathChangesNothing) {
  EXPECT_EQ(PrvSetPathMapsFromProgramPath(nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Map(PATH_MAP_PROGRAM), "/a/b/c");
  EXPECT_EQ(Map(PATH_MAP_LOG), "/a/log");
}

TEST_F(PathMapTest, ReadingNumbers) {
  // PATH_MAP_NONE is readable and empty, which is not the same as a number without a directory.
  EXPECT_EQ(Map(PATH_MAP_NONE), "");
  EXPECT_EQ(Map(PATH_MAP_COUNT), "status 36");
  EXPECT_EQ(Map(40), "status 36") << "a table number never set";
  char buffer[8] = "x";
  EXPECT_EQ(SvcGetPathMap(PATH_MAP_LOG, 0, buffer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetPathMap(PATH_MAP_LOG, sizeof buffer, nullptr), SVC_BAD_ARGUMENT);
}

// The directory is "/d", a two-byte character and "x", five bytes in all. With 5 bytes of room
// four fit beside the terminator, ending after the character. With 4 bytes the cut would fall
// inside it, so the whole character is dropped. Both calls still return SVC_OK, so a caller is not
// told about the cut.
TEST_F(PathMapTest, ReadingCutsAtWholeCharacters) {
  ASSERT_EQ(SvcSetPathMap(30, "/d\xC3\xA4x"), SVC_OK);  // "/däx"
  char buffer[5];
  ASSERT_EQ(SvcGetPathMap(30, sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "/d\xC3\xA4");
  char small[4];
  ASSERT_EQ(SvcGetPathMap(30, sizeof small, small), SVC_OK);
  EXPECT_STREQ(small, "/d");
}

TEST_F(PathMapTest, NumbersThatMayNotBeSet) {
  // None of these is stored anywhere: the empty number, the two directories derived from the
  // program path, and two numbers outside the table.
  const PATH_MAP refused[] = {PATH_MAP_NONE, PATH_MAP_INSTALL, PATH_MAP_PROGRAM, PATH_MAP_COUNT,
                              99};
  for (PATH_MAP map : refused) {
    SCOPED_TRACE(map);
    EXPECT_EQ(SvcSetPathMap(map, "/elsewhere"), SVC_BAD_ARGUMENT);
  }
  EXPECT_EQ(Map(PATH_MAP_INSTALL), "/a");
  EXPECT_EQ(Map(PATH_MAP_PROGRAM), "/a/b/c");
  EXPECT_EQ(Map(PATH_MAP_NONE), "");
}

// Setting these two reports success but does not change what is read. A fixed value can be changed
// through PrvSetFixedPathMap, which in turn refuses the log directory and a null text.
TEST_F(PathMapTest, ParentAndResourceKeepTheirStartValues) {
  EXPECT_EQ(SvcSetPathMap(PATH_MAP_RESOURCE, "/elsewhere/resource"), SVC_OK);
  EXPECT_EQ(SvcSetPathMap(PATH_MAP_INSTALL_PARENT, "/elsewhere"), SVC_OK);
  EXPECT_EQ(Map(PATH_MAP_RESOURCE), "/a/resource");
  EXPECT_EQ(Map(PATH_MAP_INSTALL_PARENT), "");
  ASSERT_EQ(PrvSetFixedPathMap(PATH_MAP_RESOURCE, "/a/b/c/resource"), SVC_OK);
  EXPECT_EQ(Map(PATH_MAP_RESOURCE), "/a/b/c/resource");
  EXPECT_EQ(PrvSetFixedPathMap(PATH_MAP_LOG, "/x"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(PrvSetFixedPathMap(PATH_MAP_RESOURCE, nullptr), SVC_BAD_ARGUMENT);
}

// For these three numbers null is an error that keeps the old directory, whereas for table numbers
// null removes the entry.
TEST_F(PathMapTest, FixedDirectoriesNeverBecomeEmptyByNull) {
  for (PATH_MAP map : {PATH_MAP_CONFIG, PATH_MAP_LOG, PATH_MAP_HELP}) {
    SCOPED_TRACE(map);
    std::string before = Map(map);
    EXPECT_EQ(SvcSetPathMap(map, nullptr), SVC_BAD_ARGUMENT);
    EXPECT_EQ(Map(map), before);
  }
  EXPECT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, "/etc/kr"), SVC_OK);
  EXPECT_EQ(Map(PATH_MAP_CONFIG), "/etc/kr");
  EXPECT_EQ(SvcSetPathMap(PATH_MAP_HELP, "/usr/share/kr/help"), SVC_OK);
  EXPECT_EQ(Map(PATH_MAP_HELP), "/usr/share/kr/help");
}

// The log writes its next line in the new directory; setting the same text again moves
// nothing and rotates nothing.
TEST_F(PathMapTest, TheLogFollowsTheLogDirectory) {
  const std::string first = folder_ / "first";
  const std::string second = folder_ / "second";
  // Set before the log starts, so its first line already goes to this folder.
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_LOG, first.c_str()), SVC_OK);
  PrvSetLogStartFlags(0);
  ASSERT_EQ(PrvInitLogManager(), SVC_OK);
  Msg(TRACE_CRITICAL, "in the first");
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_LOG, second.c_str()), SVC_OK);
  EXPECT_EQ(Map(PATH_MAP_LOG), second);
  Msg(TRACE_CRITICAL, "in the second");
  // The same text again: the next line has to go on in the same file, and no krtrace_1.txt may
  // appear.
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_LOG, second.c_str()), SVC_OK);
  Msg(TRACE_CRITICAL, "still there");
  // The log is stopped before its files are read, so nothing writes to them any more.
  PrvDeinitLogManager();
  const std::string firstLog = ReadFile(fs::path(first) / "krtrace.txt");
  const std::string secondLog = ReadFile(fs::path(second) / "krtrace.txt");
  EXPECT_NE(firstLog.find("in the first"), std::string::npos) << firstLog;
  EXPECT_EQ(firstLog.find("in the second"), std::string::npos) << firstLog;
  EXPECT_NE(secondLog.find("in the second"), std::string::npos) << secondLog;
  EXPECT_NE(secondLog.find("still there"), std::string::npos) << secondLog;
  EXPECT_EQ(secondLog.find("in the first"), std::string::npos) << secondLog;
  EXPECT_FALSE(fs::exists(fs::path(second) / "krtrace_1.txt"));
}

// A text that is too long is cut and accepted, not refused: of 5000 bytes the first 4095 stay,
// leaving room for the terminator.
TEST_F(PathMapTest, FixedDirectoriesAreCutTo4096Bytes) {
  std::string longText(5000, 'd');
  longText[0] = '/';
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, longText.c_str()), SVC_OK);
  EXPECT_EQ(Map(PATH_MAP_CONFIG), longText.substr(0, SVC_PATH_BYTES - 1));
}

TEST_F(PathMapTest, TableNumbersHoldCopies) {
  std::string text = "/srv/db";
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_DATABASE, text.c_str()), SVC_OK);
  // Changes the caller's own text after the call. If the table kept just the pointer, the next
  // line would read "/Xrv/db".
  text[1] = 'X';
  EXPECT_EQ(Map(PATH_MAP_DATABASE), "/srv/db");
  EXPECT_EQ(SvcSetPathMap(PATH_MAP_DATABASE, "/srv/db"), SVC_OK);
  EXPECT_EQ(SvcSetPathMap(PATH_MAP_DATABASE, "/srv/other"), SVC_OK);
  EXPECT_EQ(Map(PATH_MAP_DATABASE), "/srv/other");
  // Null removes the entry, and the number then reads as one that was never set.
  EXPECT_EQ(SvcSetPathMap(PATH_MAP_DATABASE, nullptr), SVC_OK);
  EXPECT_EQ(Map(PATH_MAP_DATABASE), "status 36");
  EXPECT_EQ(SvcSetPathMap(63, "/last"), SVC_OK);
  EXPECT_EQ(Map(63), "/last");
}

// Stands in for the system allocator and fails each request, leaving the result pointer alone.
uint32_t RefuseAllocation(uint64_t, uint32_t, void**) {
  return SVC_NO_MEMORY;
}

TEST_F(PathMapTest, TableCopyThatCannotBeMadeKeepsTheOldText) {
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, "/tmp/kr"), SVC_OK);
  // The refusal is in force for this one call. No ASSERT stands between setting and removing it,
  // so a failing test cannot leave it behind for later ones.
  PrvSetOsAllocate(&RefuseAllocation);
  uint32_t status = SvcSetPathMap(PATH_MAP_TEMP, "/var/tmp/kr");
  PrvSetOsAllocate(nullptr);
  EXPECT_EQ(status, SVC_NO_MEMORY);
  // The new copy has to exist before the old text is given up, or a failed allocation would lose
  // the directory.
  EXPECT_EQ(Map(PATH_MAP_TEMP), "/tmp/kr");
}

TEST_F(PathMapTest, StopFreesTheTableTexts) {
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_DATABASE, "/srv/db"), SVC_OK);
  // Reading number 4 does not show this text, yet a copy of it is kept and has to be freed as
  // well.
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_RESOURCE, "/hidden"), SVC_OK);
  PRV_MEMORY_STATISTICS before{};
  PrvGetMemoryStatistics(&before);
  PrvDeinitFileManager();
  PRV_MEMORY_STATISTICS after{};
  PrvGetMemoryStatistics(&after);
  // The copies of 11 (set at start-up), 9 and the hidden one of 4.
  EXPECT_EQ(after.blocksInUse + 3, before.blocksInUse);
  EXPECT_EQ(Map(PATH_MAP_DATABASE), "status 36");
  EXPECT_EQ(Map(PATH_MAP_LOG), "/a/log") << "fixed directories stay";
}

TEST_F(PathMapTest, DirectoryWithLeaf) {
  ASSERT_EQ(SvcSetPathMapWithLeaf(PATH_MAP_USER_GUIDES, "/a/doc", "User Guides"), SVC_OK);
  EXPECT_EQ(Map(PATH_MAP_USER_GUIDES), "/a/doc/User Guides");
  // A separator on both sides still gives a single one in the result.
  ASSERT_EQ(SvcSetPathMapWithLeaf(PATH_MAP_DOC, "/a/", "/doc"), SVC_OK);
  EXPECT_EQ(Map(PATH_MAP_DOC), "/a/doc");
  // A null directory removes the entry whatever the leaf is; for the fixed log directory it is
  // refused, as with SvcSetPathMap.
  ASSERT_EQ(SvcSetPathMapWithLeaf(PATH_MAP_DOC, nullptr, "doc"), SVC_OK);
  EXPECT_EQ(Map(PATH_MAP_DOC), "status 36");
  EXPECT_EQ(SvcSetPathMapWithLeaf(PATH_MAP_LOG, nullptr, "log"), SVC_BAD_ARGUMENT);
  // This directory alone fills the path buffer: 4095 bytes and the terminator. Joining a leaf
  // reports the lack of room and does not cut the text.
  std::string full(SVC_PATH_BYTES - 1, 'd');
  EXPECT_EQ(SvcSetPathMapWithLeaf(PATH_MAP_DOC, full.c_str(), "x"), SVC_BUFFER_TOO_SMALL);
}

struct NameCase {
  PATH_MAP map;
  const char* path;
  const char* expected;
};

TEST_F(PathMapTest, NativePaths) {
  // An absolute path wins over the directory. Leading blanks are dropped before that is decided,
  // so "  /etc/x" is absolute too; with PATH_MAP_NONE they are kept. An empty path gives the
  // directory without a trailing separator, and an empty directory leaves the path relative.
  const NameCase cases[] = {
      {PATH_MAP_LOG, "/etc/x", "/etc/x"},
      {PATH_MAP_LOG, "  a", "/a/log/a"},
      {PATH_MAP_LOG, "  /etc/x", "/etc/x"},
      {PATH_MAP_LOG, "", "/a/log"},
      {PATH_MAP_LOG, "sub/file.txt", "/a/log/sub/file.txt"},
      {PATH_MAP_NONE, "  a", "  a"},
      {PATH_MAP_NONE, "rel/x", "rel/x"},
      {PATH_MAP_INSTALL_PARENT, "x", "x"},
      {40, "x", "status 36"},
      {PATH_MAP_COUNT, "x", "status 36"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.map) + " " + c.path);
    EXPECT_EQ(Name(c.map, c.path), c.expected);
  }
}

TEST_F(PathMapTest, NativePathThatDoesNotFit) {
  char buffer[8];
  // Seven characters and the terminator fill the 8 bytes exactly; one more character is refused.
  // "/a/log/x" has eight characters and fails for the same reason.
  EXPECT_EQ(SvcGetPathName(PATH_MAP_NONE, "1234567", sizeof buffer, buffer), SVC_OK);
  EXPECT_EQ(SvcGetPathName(PATH_MAP_NONE, "12345678", sizeof buffer, buffer), SVC_BUFFER_TOO_SMALL);
  EXPECT_EQ(SvcGetPathName(PATH_MAP_LOG, "x", sizeof buffer, buffer), SVC_BUFFER_TOO_SMALL);
  // The directory alone must not come back cut as if it were whole.
  char tiny[5];
  // SvcGetPathMap would cut "/a/log" here and report success.
  EXPECT_EQ(SvcGetPathName(PATH_MAP_LOG, "", sizeof tiny, tiny), SVC_BUFFER_TOO_SMALL);
}

struct AppendCase {
  const char* path;
  const char* entry;
  const char* expected;
};

TEST(PathTextTest, AppendingEntries) {
  // Exactly one separator stands between the parts, however many they bring along. None is added
  // when the path is empty, so a relative name stays relative, nor when the entry is empty.
  const AppendCase cases[] = {
      {"/a/", "b", "/a/b"},   {"/a/", "/b", "/a/b"}, {"/a", "b", "/a/b"}, {"/a", "/b", "/a/b"},
      {"/a//", "/b", "/a/b"}, {"", "b", "b"},        {"", "/b", "/b"},    {"/a", "", "/a"},
      {"/", "/b", "/b"},      {"/", "b", "/b"},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.entry);
    char buffer[32];
    std::strcpy(buffer, c.path);
    ASSERT_EQ(SvcAppendPathEntry(c.entry, sizeof buffer, buffer), SVC_OK);
    EXPECT_STREQ(buffer, c.expected);
  }
  char buffer[16] = "/a";
  // A null entry is accepted and leaves the path as it is.
  EXPECT_EQ(SvcAppendPathEntry(nullptr, sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "/a");
}

TEST(PathTextTest, AppendingNeedsRoomForSeparatorAndTerminator) {
  char buffer[8] = "/a";
  // "/a/bcd" has six characters and needs 7 bytes. The size passed is smaller than the real
  // buffer, so the limit can be tested from both sides.
  EXPECT_EQ(SvcAppendPathEntry("bcd", 6, buffer), SVC_BUFFER_TOO_SMALL);
  EXPECT_STREQ(buffer, "/a") << "unchanged when it does not fit";
  EXPECT_EQ(SvcAppendPathEntry("bcd", 7, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "/a/bcd");
}

TEST(PathTextTest, CopyingAndAppending) {
  char buffer[8];
  EXPECT_EQ(SvcCopyAndAppendPathEntry("/abcdefg", "x", sizeof buffer, buffer),
            SVC_BUFFER_TOO_SMALL);
  // "/abc/de" takes all 8 bytes with its terminator. The call above already fails on the copy, the
  // one below on the append.
  EXPECT_EQ(SvcCopyAndAppendPathEntry("/abc", "de", sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "/abc/de");
  EXPECT_EQ(SvcCopyAndAppendPathEntry("/abc", "def", sizeof buffer, buffer), SVC_BUFFER_TOO_SMALL);
}

struct CutCase {
  const char* path;
  const char* withoutEntry;  // SvcRemovePathEntry
  const char* directory;     // SvcParsePath
  const char* fileName;      // SvcParseFileName
};

TEST(PathTextTest, CuttingEntries) {
  // Without a separator the whole text is the file name and the directory is empty. "/a" gives an
  // empty directory as well, not "/". A trailing slash means an empty file name. The backslash is
  // an ordinary character for these three functions.
  const CutCase cases[] = {
      {"/a/b/c", "/a/b", "/a/b", "c"},
      {"/a/b", "/a", "/a", "b"},
      {"c", "", "", "c"},
      {"/a", "", "", "a"},
      {"/a/b/", "/a/b", "/a/b", ""},
      {"", "", "", ""},
      {"a\\b", "", "", "a\\b"},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.path);
    char buffer[32];
    std::strcpy(buffer, c.path);
    EXPECT_EQ(SvcRemovePathEntry(0, buffer), SVC_OK);
    EXPECT_STREQ(buffer, c.withoutEntry);
    ASSERT_EQ(SvcParsePath(c.path, sizeof buffer, buffer), SVC_OK);
    EXPECT_STREQ(buffer, c.directory);
    ASSERT_EQ(SvcParseFileName(c.path, sizeof buffer, buffer), SVC_OK);
    EXPECT_STREQ(buffer, c.fileName);
  }
}

// Three bytes leave room for two. The directory of the second path is "/" and a two-byte
// character, so the character is dropped whole; of two such characters in the file name exactly
// one fits.
TEST(PathTextTest, PartsAreCutAtWholeCharacters) {
  char buffer[3];
  ASSERT_EQ(SvcParsePath("/abc/def", sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "/a");
  ASSERT_EQ(SvcParsePath("/\xC3\xA4/x", sizeof buffer, buffer), SVC_OK);  // "/ä/x"
  EXPECT_STREQ(buffer, "/");
  ASSERT_EQ(SvcParseFileName("/x/\xC3\xA4\xC3\xA4", sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "\xC3\xA4");
}

TEST(PathTextTest, DirectoryPartWithOwnSeparators) {
  char buffer[32];
  // Each character of the second text counts as a separator, and the cut is made at the last one
  // found. The separators before it stay as they are.
  ASSERT_EQ(SvcParsePathEx("c:\\a/b\\file", "\\/", sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "c:\\a/b");
  ASSERT_EQ(SvcParsePathEx("c:file", ":", sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "c");
  ASSERT_EQ(SvcParsePathEx("file", "\\/", sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "");
  // Only the first 4095 bytes count: a separator beyond them is not seen.
  std::string path(SVC_PATH_BYTES - 1, 'x');
  path[2] = '/';
  path += "/tail";
  std::vector<char> big(SVC_PATH_BYTES);
  ASSERT_EQ(SvcParsePathEx(path.c_str(), "/", big.size(), big.data()), SVC_OK);
  EXPECT_STREQ(big.data(), "xx");
}

TEST(PathTextTest, SeparatorTests) {
  // An address that is never read; it shows that the call without a match really writes null and
  // does not just leave the variable alone.
  char* at = reinterpret_cast<char*>(1);
  char text[] = "/a/";
  EXPECT_EQ(SvcHasTrailingPathSep(text, &at), 1u);
  EXPECT_EQ(at, text + 2);
  EXPECT_EQ(SvcHasTrailingPathSep("/a", &at), 0u);
  EXPECT_EQ(at, nullptr);
  EXPECT_EQ(SvcHasTrailingPathSep("", nullptr), 0u);
  EXPECT_EQ(SvcHasTrailingPathSep("a\\", nullptr), 0u) << "only the defined separator";
  EXPECT_EQ(SvcHasLeadingPathSep("/a"), 1u);
  EXPECT_EQ(SvcHasLeadingPathSep("a/"), 0u);
  EXPECT_EQ(SvcHasLeadingPathSep("\\a"), 0u);
  // This test accepts slash and backslash alike, unlike the leading and trailing tests above,
  // which know just the slash.
  EXPECT_EQ(SvcHasPathSeperator("a\\b"), 1u);
  EXPECT_EQ(SvcHasPathSeperator("a/b"), 1u);
  EXPECT_EQ(SvcHasPathSeperator("ab"), 0u);
  EXPECT_EQ(SvcHasPathSeperator(nullptr), 0u);
}

TEST(PathTextTest, RemovingAndAddingTrailingSeparators) {
  char path[8] = "/a//";
  // All trailing separators go in one call; a second call finds none and says so.
  EXPECT_EQ(SvcRemovePathSep(path), SVC_OK);
  EXPECT_STREQ(path, "/a");
  EXPECT_EQ(SvcRemovePathSep(path), SVC_NOT_FOUND);
  EXPECT_STREQ(path, "/a");

  EXPECT_EQ(SvcAddPathSep(sizeof path, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcAddPathSep(0, path), SVC_BAD_ARGUMENT);
  // "/a/" needs 4 bytes with its terminator, so 3 are too few and the text stays unchanged.
  EXPECT_EQ(SvcAddPathSep(3, path), SVC_BUFFER_TOO_SMALL);
  EXPECT_STREQ(path, "/a");
  EXPECT_EQ(SvcAddPathSep(4, path), SVC_OK);
  EXPECT_STREQ(path, "/a/");
  EXPECT_EQ(SvcAddPathSep(sizeof path, path), SVC_ALREADY_PRESENT);
  char empty[2] = "";
  // An empty path becomes "/", which turns a relative path into the root. Callers that build
  // relative paths have to watch for this.
  EXPECT_EQ(SvcAddPathSep(sizeof empty, empty), SVC_OK);
  EXPECT_STREQ(empty, "/");
}

TEST(PathTextTest, ConvertingSeparators) {
  char text[] = "a/b\\c/";
  // Both kinds of separator are turned into the wanted one, in place, and the length stays the
  // same.
  EXPECT_EQ(SvcConvertToDefinedPathSeperators(text, '\\'), SVC_OK);
  EXPECT_STREQ(text, "a\\b\\c\\");
  EXPECT_EQ(SvcConvertToNativePathSeperators(text), SVC_OK);
  EXPECT_STREQ(text, "a/b/c/");
}

TEST(PathTextTest, LeadingCurrentDirectory) {
  // Just a "./" at the very start is removed. A lone "." has no separator and stays, and so do
  // "a/./b" and "../a".
  const std::pair<const char*, const char*> cases[] = {
      {"./a", "a"}, {"./", ""}, {".", "."}, {"a/./b", "a/./b"}, {"../a", "../a"}};
  for (const auto& [path, expected] : cases) {
    char buffer[16];
    std::strcpy(buffer, path);
    EXPECT_EQ(SvcRemoveLeadingCwd(buffer), SVC_OK);
    EXPECT_STREQ(buffer, expected) << path;
  }
  EXPECT_EQ(SvcRemoveLeadingCwd(nullptr), SVC_OK);
}

// The checked form, over a real tree with links inside and leading out.
class CheckedPathTest : public PathMapTest {
 protected:
  void SetUp() override {
    PathMapTest::SetUp();
    base_ = fs::path(folder_ / "base");
    fs::create_directories(base_ / "inside" / "deeper");
    fs::create_directories(folder_.path() / "outside");
    fs::create_symlink(base_ / "inside", base_ / "link_in");
    // A relative link target counts from the folder that holds the link, here base_, so this one
    // stays inside. The link "up" below leads by the same rule to the parent of base_.
    fs::create_symlink("inside/deeper", base_ / "relative_in");
    fs::create_symlink(base_, base_ / "self");
    fs::create_symlink(folder_.path() / "outside", base_ / "link_out");
    fs::create_symlink("..", base_ / "up");
    // The target does not exist, but a file created through this link would lie outside.
    fs::create_symlink(folder_.path() / "outside" / "missing", base_ / "dangling");
    fs::create_symlink(folder_.path() / "outside", base_ / "inside" / "nested_out");
    ASSERT_EQ(SvcSetPathMap(kMap, base_.c_str()), SVC_OK);
  }

  static constexpr PATH_MAP kMap = 40;
  fs::path base_;
};

struct CheckedCase {
  const char* path;
  uint32_t status;
};

TEST_F(CheckedPathTest, OutsidePathsStayBeneathTheirDirectory) {
  // Three groups. Paths that stay inside pass even if nothing exists there yet, and dots within a
  // name do no harm. Any entry that is exactly ".." is refused, even in "inside/..", which would
  // end in the directory itself; backslashes separate entries here, and blanks do not hide an
  // absolute path. Links are judged by where they lead, at any depth.
  const CheckedCase cases[] = {
      {"inside/file", SVC_OK},
      {"inside/deeper", SVC_OK},
      {"missing/deeper/file", SVC_OK},
      {"", SVC_OK},
      {"..name", SVC_OK},
      {"name..", SVC_OK},
      {"link_in/file", SVC_OK},
      {"relative_in", SVC_OK},
      {"self/inside", SVC_OK},
      {"../outside/x", SVC_BAD_ARGUMENT},
      {"inside/../../outside", SVC_BAD_ARGUMENT},
      {"inside/..", SVC_BAD_ARGUMENT},
      {"..", SVC_BAD_ARGUMENT},
      {"inside\\..\\..\\outside", SVC_BAD_ARGUMENT},
      {"/etc/passwd", SVC_BAD_ARGUMENT},
      {"  /etc/passwd", SVC_BAD_ARGUMENT},
      {"\\etc", SVC_BAD_ARGUMENT},
      {"link_out", SVC_BAD_ARGUMENT},
      {"link_out/new_file", SVC_BAD_ARGUMENT},
      {"up/outside", SVC_BAD_ARGUMENT},
      {"dangling", SVC_BAD_ARGUMENT},
      {"inside/nested_out/x", SVC_BAD_ARGUMENT},
      {"link_in/nested_out", SVC_BAD_ARGUMENT},
  };
  for (const CheckedCase& c : cases) {
    SCOPED_TRACE(c.path);
    char buffer[SVC_PATH_BYTES] = "untouched";
    EXPECT_EQ(SvcGetCheckedPathName(kMap, c.path, sizeof buffer, buffer), c.status);
    if (c.status == SVC_OK) {
      // The result is the same text the unchecked form gives: links are examined but not replaced
      // by their targets.
      EXPECT_EQ(std::string(buffer), Name(kMap, c.path));
    }
  }
}

TEST_F(CheckedPathTest, NumbersWithoutADirectoryAreRefused) {
  char buffer[SVC_PATH_BYTES];
  // The unchecked form accepts this number and returns the path as it is. Here there is no
  // directory to stay beneath, so it is refused.
  EXPECT_EQ(SvcGetCheckedPathName(PATH_MAP_NONE, "x", sizeof buffer, buffer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetCheckedPathName(41, "x", sizeof buffer, buffer), SVC_BAD_ARGUMENT);
  // Number 1 is empty after a start from /a/b/c/prog: a path under it would be relative.
  EXPECT_EQ(SvcGetCheckedPathName(PATH_MAP_INSTALL_PARENT, "x", sizeof buffer, buffer),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetCheckedPathName(kMap, nullptr, sizeof buffer, buffer), SVC_BAD_ARGUMENT);
  char tiny[8];
  // Lack of room has a status of its own, so a caller can tell it from a refused path.
  EXPECT_EQ(SvcGetCheckedPathName(kMap, "x", sizeof tiny, tiny), SVC_BUFFER_TOO_SMALL);
}

// The directory of the map itself may be missing too; the check does not need it on disk and does
// not ask for it to be created first.
TEST_F(CheckedPathTest, DirectoryThatDoesNotExistYet) {
  ASSERT_EQ(SvcSetPathMap(41, (folder_ / "not_there").c_str()), SVC_OK);
  char buffer[SVC_PATH_BYTES];
  EXPECT_EQ(SvcGetCheckedPathName(41, "a/b", sizeof buffer, buffer), SVC_OK);
  EXPECT_EQ(std::string(buffer), folder_ / "not_there/a/b");
}

}  // namespace
