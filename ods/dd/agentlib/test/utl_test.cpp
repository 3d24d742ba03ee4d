// The agent utility library: its error maps, text and path cutting, filter entries, temporary
// names and wide lists, each as a table of cases.
#include "utl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "obj_fixture.h"
#include "sup/memory.h"
#if defined(KR_WIN_BUILD)
#include "w32sim/win32.h"
#include "win_world.h"
#endif

namespace {

namespace fs = std::filesystem;

// The kernel with its memory manager, as an agent module meets it in the data stream.
using UtlTest = obj_fixture::OdsTest;

TEST_F(UtlTest, ErrorsMapByTheirTablesAndUnknownOnesToTheFallback) {
  const struct {
    uint32_t (*map)(uint32_t, uint32_t);
    uint32_t code;
    uint32_t fallback;
    uint32_t status;
  } cases[] = {
      {UtlMapOsError, 0, 0, 122},
      {UtlMapOsError, 9999, 0, 3028},
      {UtlMapOsError, 9999, 98, 98},
      {UtlMapOsError, 2, 0, 16},
      {UtlMapOsError, 3, 0, 126},
      {UtlMapOsError, 5, 0, 3024},
      {UtlMapOsError, 1314, 0, 3024},
      {UtlMapOsError, 183, 7, 3012},
      {UtlMapOsError, 1392, 0, 22},
      {UtlMapOsError, 1058, 0, 155},
      {UtlMapNtStatus, 0, 0, 122},
      {UtlMapNtStatus, 0x8000001A, 0, 2},
      {UtlMapNtStatus, 0xC0000022, 0, 3024},
      {UtlMapNtStatus, 0xC0000099, 0, 3028},
      {UtlMapNtStatus, 0xC0000099, 5, 5},
      {UtlMapHresult, 0x80004001, 0, 3168},
      {UtlMapHresult, 0x80004002, 0, 3168},
      {UtlMapHresult, 0x8000FFFF, 0, 122},
      {UtlMapHresult, 0x80070005, 0, 3024},
      {UtlMapHresult, 0x8007270F, 9, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.map(c.code, c.fallback), c.status) << std::hex << c.code << " " << c.fallback;
  }
}

TEST_F(UtlTest, SeparatorsAreSkippedByCountAndTheSetIsTriedInItsOrder) {
  const char* path = "C:\\a\\b";
  const struct {
    int32_t count;
    uint32_t status;
    const char* rest;
  } cases[] = {{-1, 0, "b"}, {1, 0, "a\\b"}, {2, 0, "b"}, {3, 3020, nullptr}, {0, 0, "C:\\a\\b"}};
  for (const auto& c : cases) {
    const char* out = "untouched";
    EXPECT_EQ(UtlSkipSeparators(&out, path, c.count, nullptr), c.status) << c.count;
    if (c.rest == nullptr) {
      EXPECT_EQ(out, nullptr);
    } else {
      EXPECT_STREQ(out, c.rest) << c.count;
    }
  }
  const char* out = nullptr;
  EXPECT_EQ(UtlSkipSeparators(&out, "", -1, nullptr), UTL_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(UtlSkipSeparators(&out, path, -1, ""), UTL_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(UtlSkipSeparators(nullptr, path, -1, nullptr), UTL_STATUS_BAD_ARGUMENT);

  const char* text = "a/b\\c";
  EXPECT_EQ(UtlFindAnyChar(text, "\\/"), text + 3);  // the backslash, tried first
  EXPECT_EQ(UtlFindAnyChar(text, "/\\"), text + 1);
  EXPECT_EQ(UtlFindAnyChar(text, "xy"), nullptr);

  // The run ends where the set's first occurring character is not at the start: after the
  // backslashes, the slash stands first but the backslash further on is what the set finds.
  char trimmed[] = "\\\\/x\\y";
  EXPECT_EQ(UtlTrimLeadingChars(trimmed, "\\/"), 1u);
  EXPECT_STREQ(trimmed, "/x\\y");
  EXPECT_EQ(UtlTrimLeadingChars(trimmed, "\\/"), 0u);
  char slashes[] = "//x";
  EXPECT_EQ(UtlTrimLeadingChars(slashes, "\\/"), 1u);
  EXPECT_STREQ(slashes, "x");
  char empty[] = "";
  EXPECT_EQ(UtlTrimLeadingChars(empty, "\\"), 0u);
}

TEST_F(UtlTest, PathsSplitIntoTheirParts) {
  const struct {
    const char* path;
    uint32_t named;
    const char* parent;
    const char* name;
  } components[] = {
      {"C:\\dir\\file.txt", 1, "C:\\dir", "file.txt"},
      {"C:\\dir\\", 0, "C:\\dir", ""},
      {"plain", 0, "plain", ""},
  };
  for (const auto& c : components) {
    char parent[64];
    char name[64];
    EXPECT_EQ(UtlSplitLastComponent(c.path, sizeof parent, parent, sizeof name, name), c.named);
    EXPECT_STREQ(parent, c.parent) << c.path;
    EXPECT_STREQ(name, c.name) << c.path;
  }
  char drive[8], dir[64], name[64], ext[16];
  UtlSplitPath("C:\\a\\b\\report.final.txt", sizeof drive, sizeof dir, sizeof name, sizeof ext,
               drive, dir, name, ext);
  EXPECT_STREQ(drive, "C:");
  EXPECT_STREQ(dir, "\\a\\b\\");
  EXPECT_STREQ(name, "report.final");
  EXPECT_STREQ(ext, ".txt");
  UtlSplitPath("noext", 0, sizeof dir, sizeof name, sizeof ext, nullptr, dir, name, ext);
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(name, "noext");
  EXPECT_STREQ(ext, "");
}

// Sets a variable of the environment the build's expansion reads: the process's in the Linux
// build, Windows' in the Windows build.
void SetVariable(const char* name, const char* value) {
#if defined(KR_WIN_BUILD)
  const std::u16string wideName(name, name + std::strlen(name));
  const std::u16string wideValue(value, value + std::strlen(value));
  ASSERT_TRUE(SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str()));
#else
  ASSERT_EQ(setenv(name, value, 1), 0);
#endif
}

TEST_F(UtlTest, FilterEntriesTakeTheirScopeAndAnyDrive) {
  ASSERT_NO_FATAL_FAILURE(SetVariable("KR_UTL_TEST_DIR", "C:\\Data"));
  const struct {
    const char* entry;
    const char* path;
    uint32_t scope;
  } cases[] = {
      {"\\Temp\\* /S", "*\\Temp\\*", 6},
      {"C:\\x\\*.log /s", "C:\\x\\*.log", 6},
      {"\\\\?\\C:\\pagefile.sys", "C:\\pagefile.sys", 1},
      {"%KR_UTL_TEST_DIR%\\db\\*", "C:\\Data\\db\\*", 1},
      {"%KR_UTL_UNSET_NAME%\\x", "%KR_UTL_UNSET_NAME%\\x", 1},
  };
  for (const auto& c : cases) {
    char path[UTL_PATH_BYTES];
    std::snprintf(path, sizeof path, "%s", c.entry);
    uint32_t scope = 0;
    EXPECT_EQ(UtlParseFilterPath(sizeof path, path, &scope), SVC_OK) << c.entry;
    EXPECT_STREQ(path, c.path);
    EXPECT_EQ(scope, c.scope) << c.entry;
  }
  char small[8] = "\\abcdef";
  uint32_t scope = 0;
  EXPECT_EQ(UtlParseFilterPath(sizeof small, small, &scope), UTL_STATUS_NO_MEMORY);
}

TEST_F(UtlTest, RootPathsAreDrivesShareRootsAndVolumeDevices) {
  const struct {
    const char* path;
    uint32_t root;
  } cases[] = {
      {"C:", 1},
      {"C:\\", 1},
      {"z:", 1},
      {"\\\\srv\\share", 1},
      {"\\\\srv\\share\\", 1},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", 1},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\", 1},
      {"C:\\x", 0},
      {"\\\\srv\\share\\x", 0},
      {"\\\\?\\GLOBALROOT\\Device\\Volume1\\dir", 0},
      {"1:", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(UtlIsRootPath(c.path), c.root) << c.path;

  char device[64];
  EXPECT_EQ(UtlVolumeDevicePath("\\\\?\\Volume{1234}\\", sizeof device, device), SVC_OK);
  EXPECT_STREQ(device, "\\\\.\\Volume{1234}");
  EXPECT_EQ(UtlVolumeDevicePath("C:\\", sizeof device, device), SVC_OK);
  EXPECT_STREQ(device, "\\\\.\\C:");

  EXPECT_EQ(UtlIsLongFormOf("\\\\?\\c:\\dir\\", "C:\\DIR"), 1u);
  EXPECT_EQ(UtlIsLongFormOf("\\\\?\\C:\\dir", "C:\\dir"), 0u);
  EXPECT_EQ(UtlIsLongFormOf("", "C:\\dir"), 0u);
  char path[32] = "C:\\dir";
  EXPECT_EQ(UtlAddLongPathPrefix(sizeof path, path), SVC_OK);
#if defined(KR_WIN_BUILD)
  // Of the NT family: the long form.
  EXPECT_STREQ(path, "\\\\?\\C:\\dir\\");
  EXPECT_EQ(UtlAddLongPathPrefix(sizeof path, path), SVC_OK);
  EXPECT_STREQ(path, "\\\\?\\C:\\dir\\");
#else
  // Not of the NT family: only the trailing separator is added.
  EXPECT_STREQ(path, "C:\\dir\\");
#endif
}

// A folder of the test's own: its place on this machine, and its path and separator as the
// build's calls name it (in the Windows build on the world's volume T:).
struct Folder {
  fs::path host;
  std::string path;
  char separator;
};

Folder TestFolder(const std::string& leaf) {
#if defined(KR_WIN_BUILD)
  return {fs::path(win_world::VolumeFolder()) / leaf, "T:\\" + leaf, '\\'};
#else
  const fs::path host = fs::temp_directory_path() / leaf;
  return {host, host.string(), '/'};
#endif
}

TEST_F(UtlTest, ATemporaryNameIsTheFirstCandidateNotInTheDirectory) {
  const Folder dir = TestFolder("utl_temp_" + std::to_string(getpid()));
  fs::create_directories(dir.host);
  std::ofstream(dir.host / "RG$000.Tmp") << "taken";
  UtlSetTempNameCounter(0);
  char name[UTL_PATH_BYTES];
  EXPECT_EQ(UtlMakeTempName(nullptr, dir.path.c_str(), "RG$", nullptr, sizeof name, name), SVC_OK);
  EXPECT_EQ(std::string(name), dir.path + dir.separator + "RG$001.Tmp");
  EXPECT_EQ(UtlMakeTempName(nullptr, dir.path.c_str(), "RG$", "bak", sizeof name, name), SVC_OK);
  EXPECT_EQ(std::string(name), dir.path + dir.separator + "RG$002.bak");
  char tiny[4];
  EXPECT_EQ(UtlMakeTempName(nullptr, dir.path.c_str(), "RG$", nullptr, sizeof tiny, tiny),
            UTL_STATUS_NO_MEMORY);
  fs::remove_all(dir.host);
}

TEST_F(UtlTest, WideListsBecomeUtf8MultiStrings) {
  const uint16_t list[] = {'a', 'b', 0, 0x00E9, 'x', 0, 0};
  char* out = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(UtlWideListToUtf8(1, 7, list, &size, &out), SVC_OK);
  EXPECT_EQ(std::string(out, size), std::string("ab\0\xC3\xA9x\0\0", 8));
  ASSERT_EQ(Rel_SvcReleaseMemory(out), SVC_OK);
  // Not plain: each string's first unit travels as one byte.
  const uint16_t tagged[] = {'C', 'd', 'i', 'r', 0, 0};
  ASSERT_EQ(UtlWideListToUtf8(0, 6, tagged, &size, &out), SVC_OK);
  EXPECT_EQ(std::string(out, size), std::string("Cdir\0\0", 6));
  ASSERT_EQ(Rel_SvcReleaseMemory(out), SVC_OK);
  // A string that runs past the count.
  EXPECT_EQ(UtlWideListToUtf8(1, 2, list, &size, &out), UTL_STATUS_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
