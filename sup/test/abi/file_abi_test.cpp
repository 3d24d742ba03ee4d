// The path maps, path texts, entries, searches and file handles are reachable by their C names
// from the shared library alone.
#include <gtest/gtest.h>

#include <cstring>

#include "sup/file.h"
#include "sup/pathmap.h"

namespace {

TEST(FileAbiTest, PathTextsAreExported) {
  char path[32] = "/a/";
  EXPECT_EQ(SvcAppendPathEntry("/b", sizeof path, path), 0u);
  EXPECT_STREQ(path, "/a/b");
  char copy[32];
  EXPECT_EQ(SvcCopyAndAppendPathEntry(path, "c", sizeof copy, copy), 0u);
  EXPECT_STREQ(copy, "/a/b/c");
  char part[32];
  EXPECT_EQ(SvcParsePath(copy, sizeof part, part), 0u);
  EXPECT_STREQ(part, "/a/b");
  EXPECT_EQ(SvcParseFileName(copy, sizeof part, part), 0u);
  EXPECT_STREQ(part, "c");
  EXPECT_EQ(SvcParsePathEx("x\\y", "\\", sizeof part, part), 0u);
  EXPECT_STREQ(part, "x");
  EXPECT_EQ(SvcRemovePathEntry(0, copy), 0u);
  EXPECT_STREQ(copy, "/a/b");
  EXPECT_EQ(SvcAddPathSep(sizeof copy, copy), 0u);
  EXPECT_EQ(SvcHasTrailingPathSep(copy, nullptr), 1u);
  EXPECT_EQ(SvcRemovePathSep(copy), 0u);
  EXPECT_EQ(SvcHasLeadingPathSep(copy), 1u);
  EXPECT_EQ(SvcHasPathSeperator("a\\b"), 1u);
  char mixed[] = "a\\b";
  EXPECT_EQ(SvcConvertToNativePathSeperators(mixed), 0u);
  EXPECT_STREQ(mixed, "a/b");
  EXPECT_EQ(SvcConvertToDefinedPathSeperators(mixed, '\\'), 0u);
  EXPECT_STREQ(mixed, "a\\b");
  char relative[] = "./x";
  EXPECT_EQ(SvcRemoveLeadingCwd(relative), 0u);
  EXPECT_STREQ(relative, "x");
}

TEST(FileAbiTest, PathMapsAreExported) {
  char buffer[64] = "x";
  EXPECT_EQ(SvcGetPathMap(PATH_MAP_NONE, sizeof buffer, buffer), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(SvcGetPathMap(64, sizeof buffer, buffer), 36u);
  EXPECT_EQ(SvcSetPathMap(PATH_MAP_PROGRAM, "/x"), 36u);
  EXPECT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, "/etc/kr"), 0u);
  EXPECT_EQ(SvcSetPathMapWithLeaf(PATH_MAP_HELP, "/usr/share/kr", "help"), 0u);
  EXPECT_EQ(SvcGetPathName(PATH_MAP_HELP, "x.hlp", sizeof buffer, buffer), 0u);
  EXPECT_STREQ(buffer, "/usr/share/kr/help/x.hlp");
  EXPECT_EQ(SvcGetCheckedPathName(PATH_MAP_HELP, "../x", sizeof buffer, buffer), 36u);
}

// The handle manager is started by the kernel, not from here: opening a file answers 3, while
// entries by path and searches need no manager.
TEST(FileAbiTest, FilesEntriesAndSearchesAreExported) {
  const char* missing = "/nonexistent/krfile-abi";
  SVC_HANDLE file = 1;
  EXPECT_EQ(SvcOpenFile(PATH_MAP_NONE, missing, 1, &file), 3u);
  EXPECT_EQ(file, 0u);
  EXPECT_EQ(SvcDoesFileExist(PATH_MAP_NONE, missing), 16u);
  EXPECT_EQ(SvcGetEntryAttributes(PATH_MAP_NONE, missing, nullptr), 64u);
  SVC_FIND find;
  EXPECT_EQ(SvcFindFirst(PATH_MAP_NONE, missing, "*", &find), 64u);
  EXPECT_EQ(SvcFindClose(&find), 0u);
}

}  // namespace
