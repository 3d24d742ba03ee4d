// Moves and deletions the Windows build asks Windows to carry out at its next start: the pairs
// and flags recorded in the session manager's list, the long-path prefix dropped on Windows 2000
// alone, the statuses of a refusal, and the files moved by the next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "machine_world.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "w32sim/file.h"

namespace {

using namespace std::string_literals;

std::u16string PendingOperations() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return u"";
  }
  char16_t value[512] = {};
  DWORD type = 0;
  DWORD size = sizeof value;
  const LSTATUS status = RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type,
                                          reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_MULTI_SZ) return u"";
  return std::u16string(value, size / 2);
}

using DeferredMoveTest = MachineWorldFixture;

TEST_F(DeferredMoveTest, EachRequestRecordsItsPairForTheNextStart) {
  Start({}, {});
  EXPECT_EQ(SvcExtDeferredMoveFile("C:\\dir\\new.tmp", "C:\\dir\\file", 0), SVC_OK);
  EXPECT_EQ(SvcExtDeferredMoveFile("C:\\dir\\hive.tmp", "C:\\dir\\hive", 1), SVC_OK);
  EXPECT_EQ(SvcExtDeferredDeleteFile("C:\\dir\\old"), SVC_OK);
  // Later versions take the long-path prefix themselves.
  EXPECT_EQ(SvcExtDeferredDeleteFile("\\\\?\\C:\\long"), SVC_OK);
  // Flags 4 for a move, 5 (replacing) for a replacing move and for a deletion.
  EXPECT_EQ(PendingOperations(),
            u"\\??\\C:\\dir\\new.tmp\0\\??\\C:\\dir\\file\0"
            u"\\??\\C:\\dir\\hive.tmp\0!\\??\\C:\\dir\\hive\0"
            u"\\??\\C:\\dir\\old\0\0"
            u"\\??\\C:\\long\0\0\0"s);
}

TEST_F(DeferredMoveTest, TheNextStartPutsTheFilesInPlace) {
  namespace fs = std::filesystem;
  fs::create_directories(directory_ + "/c/dir");
  for (const char* file : {"hive.tmp", "hive", "new.tmp", "old"}) {
    std::ofstream(directory_ + "/c/dir/" + file) << file;
  }
  Start({{"drives", "[drives]\nC=c\n"}}, {});
  EXPECT_EQ(SvcExtDeferredMoveFile("C:\\dir\\hive.tmp", "C:\\dir\\hive", 1), SVC_OK);
  EXPECT_EQ(SvcExtDeferredMoveFile("\\\\?\\C:\\dir\\new.tmp", "C:\\dir\\new", 0), SVC_OK);
  EXPECT_EQ(SvcExtDeferredDeleteFile("C:\\dir\\old"), SVC_OK);
  EXPECT_EQ(Read("c/dir/hive"), "hive");
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_EQ(Read("c/dir/hive"), "hive.tmp");
  EXPECT_EQ(Read("c/dir/new"), "new.tmp");
  for (const char* gone : {"hive.tmp", "new.tmp", "old"}) {
    EXPECT_FALSE(fs::exists(directory_ + "/c/dir/" + gone)) << gone;
  }
  EXPECT_EQ(PendingOperations(), u"");
}

TEST_F(DeferredMoveTest, Windows2000DropsTheLongPathPrefixFromBothPaths) {
  // Windows 2000 itself would keep the prefix, which its session manager cannot use.
  Start({{"version", "[version]\nplatform=2\nmajor=5\nminor=0\n"}}, {});
  EXPECT_EQ(SvcExtDeferredMoveFile("\\\\?\\C:\\a.tmp", "\\\\?\\C:\\a", 0), SVC_OK);
  EXPECT_EQ(PendingOperations(), u"\\??\\C:\\a.tmp\0\\??\\C:\\a\0\0"s);
}

TEST_F(DeferredMoveTest, ARefusalGivesItsStatusAndRecordsNothing) {
  Start({}, {});
  const struct {
    DWORD error;
    uint32_t status;
  } cases[] = {{ERROR_NO_SYSTEM_RESOURCES, SVC_WIN_NO_SYSTEM_RESOURCES},
               {ERROR_ACCESS_DENIED, SvcExtMapOsError(ERROR_ACCESS_DENIED, SVC_WIN_MOVE_FAILED)},
               {ERROR_NOT_READY, SvcExtMapOsError(ERROR_NOT_READY, SVC_WIN_MOVE_FAILED)}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.error);
    W32SimFailCalls("MoveFileExW", 1, row.error);
    EXPECT_EQ(SvcExtDeferredMoveFile("C:\\x.tmp", "C:\\x", 0), row.status);
    EXPECT_NE(row.status, SVC_OK);
  }
  EXPECT_EQ(SvcExtDeferredMoveFile(nullptr, "C:\\x", 0), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcExtDeferredDeleteFile("C:\\\xff"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(PendingOperations(), u"");
}

// The Windows 95 family: lines of the start file's rename section, in the order of the
// requests, at the section's end, the file's other lines kept; a replacing move deletes the
// new name first; the registry's list untouched.
TEST_F(DeferredMoveTest, TheWindows95FamilyAddsRenameLinesToItsStartFile) {
  namespace fs = std::filesystem;
  const std::string added =
      "C:\\dir\\file=C:\\dir\\new.tmp\r\nNUL=C:\\dir\\old\r\nNUL=C:\\dir\\b\r\n"
      "C:\\dir\\b=C:\\dir\\b.tmp\r\n";
  struct Case {
    const char* name;
    const char* before;  // null: no start file yet
    std::string after;
  };
  const Case cases[] = {
      {"no start file", nullptr, "[!rename]\r\n" + added},
      {"a section there", "[!Rename]\r\nNUL=C:\\gone\r\n[other]\r\nx=1\r\n",
       "[!Rename]\r\nNUL=C:\\gone\r\n" + added + "[other]\r\nx=1\r\n"},
      {"other sections only", "[other]\r\nx=1", "[other]\r\nx=1\r\n[!rename]\r\n" + added},
  };
  fs::create_directories(directory_ + "/c/dir");
  fs::create_directories(directory_ + "/c/Windows");
  for (const char* file : {"new.tmp", "file", "old", "b.tmp", "b"}) {
    std::ofstream(directory_ + "/c/dir/" + file) << file;
  }
  Start({{"drives", "[drives]\nC=c\n"}, {"version", "[version]\nplatform=1\nmajor=4\nminor=10\n"}},
        {});
  const std::string startFile = directory_ + "/c/Windows/WININIT.INI";
  for (const Case& c : cases) {
    fs::remove(startFile);
    if (c.before != nullptr) std::ofstream(startFile, std::ios::binary) << c.before;
    EXPECT_EQ(SvcExtDeferredMoveFile("C:\\dir\\new.tmp", "C:\\dir\\file", 0), SVC_OK) << c.name;
    EXPECT_EQ(SvcExtDeferredDeleteFile("C:\\dir\\old"), SVC_OK) << c.name;
    EXPECT_EQ(SvcExtDeferredMoveFile("C:\\dir\\b.tmp", "C:\\dir\\b", 1), SVC_OK) << c.name;
    std::ifstream in(startFile, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, c.after) << c.name;
    EXPECT_FALSE(fs::exists(startFile + ".tmp")) << c.name;
  }
  EXPECT_EQ(PendingOperations(), u"");
  // Nothing moves before the next start.
  EXPECT_TRUE(fs::exists(directory_ + "/c/dir/old"));
}

}  // namespace
