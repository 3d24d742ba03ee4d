// The kernel's deferred deletion in the Windows build and the removal of a path from the moves
// at the next start: a deletion recorded, carried out by the world's next start, and taken out
// again with the pairs beneath it, others' pairs kept and no failure told to the caller.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "macro_int.h"
#include "sup++/kglobalapi.h"
#include "sup/osddefer.h"
#include "sup/osdwinfile.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "w32sim/file.h"
#include "w32sim/registry.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr char16_t kSessionManager[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class DeferredEntryTest : public WorldClassLayerTest {
 protected:
  void SetUp() override {
    WorldClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(world_ / "c" / "dir" / "sub");
    for (const char* file : {"dir/a", "dir/sub/b", "other"}) std::ofstream(world_ / "c" / file);
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    std::ofstream(world_ / "registry")
        << "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\Session "
           "Manager\n";
    std::ofstream(world_ / "modules")
        << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
      StartTracker(false);
    }
    WorldClassLayerTest::TearDown();
  }
  // The global object, whose section the list's commits and removals take.
  void StartGlobal() {
    StopTracker();
    ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
    started_ = true;
  }
  // The units of the pending list; empty where there is none.
  static std::u16string Pending() {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD size = 0;
    std::u16string units;
    if (RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) ==
        ERROR_SUCCESS) {
      units.resize(size / 2);
      EXPECT_EQ(RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(units.data()), &size),
                ERROR_SUCCESS);
    }
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    return units;
  }
  bool started_ = false;
};

TEST_F(DeferredEntryTest, ADeferredDeletionWaitsForTheNextStart) {
  StartGlobal();
  EXPECT_EQ(OsdDeferredDeleteEntry("C:\\dir\\a"), SVC_OK);
  EXPECT_EQ(OsdDeferredDeleteEntry("C:\\other"), SVC_OK);
  EXPECT_EQ(Pending(), u"\\??\\C:\\dir\\a\0\0\\??\\C:\\other\0\0\0"s);
  EXPECT_TRUE(fs::exists(world_ / "c" / "dir" / "a"));
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(world_ / "c" / "dir" / "a"));
  EXPECT_FALSE(fs::exists(world_ / "c" / "other"));
  EXPECT_EQ(Pending(), u"");
}

TEST_F(DeferredEntryTest, RemovingAPathTakesItsPairsAndThoseBeneathIt) {
  StartGlobal();
  EXPECT_EQ(SvcExtDeferredMoveFile("C:\\other", "C:\\dir\\sub\\b", 1), SVC_OK);
  for (const char* path : {"C:\\dir\\a", "C:\\directory", "C:\\other"}) {
    EXPECT_EQ(OsdDeferredDeleteEntry(path), SVC_OK) << path;
  }
  const std::u16string kept = u"\\??\\C:\\directory\0\0\\??\\C:\\other\0\0\0"s;
  // Letter case and a trailing separator do not matter; a path that is not pending changes
  // nothing, nor does a null one.
  EXPECT_EQ(SvcExtRemoveDefferedDeletePath(0, "c:\\DIR\\"), SVC_OK);
  EXPECT_EQ(Pending(), kept);
  EXPECT_EQ(SvcExtRemoveDefferedDeletePath(0, "C:\\nothing"), SVC_OK);
  EXPECT_EQ(SvcExtRemoveDefferedDeletePath(0, nullptr), SVC_OK);
  EXPECT_EQ(Pending(), kept);
  // What was taken out is not done at the next start.
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_TRUE(fs::exists(world_ / "c" / "dir" / "a"));
  EXPECT_TRUE(fs::exists(world_ / "c" / "dir" / "sub" / "b"));
  EXPECT_FALSE(fs::exists(world_ / "c" / "other"));
}

TEST_F(DeferredEntryTest, APathOfAMapIsTakenOutWithTheMapsDirectory) {
  constexpr auto kMap = static_cast<PATH_MAP>(40);
  StartGlobal();
  ASSERT_EQ(PrvInitMacroManager(), SVC_OK);
  ASSERT_EQ(SvcSetPathMap(kMap, "C:\\dir"), SVC_OK);
  for (const char* path : {"C:\\dir\\sub\\b", "C:\\other"}) {
    EXPECT_EQ(OsdDeferredDeleteEntry(path), SVC_OK) << path;
  }
  EXPECT_EQ(SvcExtRemoveDefferedDeletePath(kMap, "sub/b"), SVC_OK);
  EXPECT_EQ(Pending(), u"\\??\\C:\\other\0\0\0"s);
  SUP_IGNORE_STATUS(SvcSetPathMap(kMap, nullptr));
  PrvDeinitMacroManager();
}

TEST_F(DeferredEntryTest, AListThatCannotChangeIsToldByTheDeletionAlone) {
  // Without the global object the list refuses its commit and its removal (36).
  EXPECT_EQ(OsdDeferredDeleteEntry("C:\\dir\\a"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcExtRemoveDefferedDeletePath(0, "C:\\dir\\a"), SVC_OK);
  EXPECT_EQ(OsdDeferredDeleteEntry(nullptr), SVC_BAD_ARGUMENT);
  StartGlobal();
  ASSERT_EQ(OsdDeferredDeleteEntry("C:\\dir\\a"), SVC_OK);
  // A list the registry refuses to write keeps its pairs.
  W32SimFailCalls("RegSetValueExW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(SvcExtRemoveDefferedDeletePath(0, "C:\\dir\\a"), SVC_OK);
  EXPECT_EQ(Pending(), u"\\??\\C:\\dir\\a\0\0\0"s);
  W32SimFailCalls("RegSetValueExW", 1, ERROR_ACCESS_DENIED);
  EXPECT_NE(OsdDeferredDeleteEntry("C:\\other"), SVC_OK);
  EXPECT_EQ(Pending(), u"\\??\\C:\\dir\\a\0\0\0"s);
}

}  // namespace
