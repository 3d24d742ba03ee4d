// The Windows global object on worlds of the stand-in: the snapshot registry's matching (letter
// case, a name that only begins another device's name, the longest name, deregistration), the
// WOW64 test, and the system DLLs bound for the object's life.
#include "kglobal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sup++/kglobalapi.h"
#include "sup++/win/kwinutil.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

namespace fs = std::filesystem;

// Tests the Windows KGlobal both built directly and made by SvcInitializeGlobal. Snapshot names
// registered under a provider's address are looked up by ParseSnapshotVolume, and also through
// KWinUtil when it splits a path into volume and rest. OpenWith has to come before a KGlobal is
// built, because the constructor needs ntdll.dll and fmifs.dll from the world and throws if either
// is absent. Tests that use the exported start stop the fixture's tracker first, and start it
// again after SvcDeinitializeGlobal.
constexpr char kDlls[] =
    "[C:\\Windows\\System32\\ntdll.dll]\n"
    "[C:\\Windows\\System32\\fmifs.dll]\n";
// Ends before the device number. The tests append digits, so that one name can be the beginning of
// another, as with 1 and 12.
constexpr char kShadow[] = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";

class WindowsGlobalTest : public WorldClassLayerTest {
 protected:
  // An empty identity writes no file, but it does not remove one left by an earlier call in the
  // same test.
  void OpenWith(const std::string& modules, const std::string& identity = "") {
    fs::create_directories(world_ / "c");
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    std::ofstream(world_ / "modules") << modules;
    if (!identity.empty()) std::ofstream(world_ / "identity") << identity;
    // The streams above are temporaries and already closed, so the world is opened on complete
    // files.
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
};

TEST_F(WindowsGlobalTest, ASnapshotNameMatchesWholeAndTheLongestWins) {
  OpenWith(kDlls);
  KB::KGlobal global;
  // The two KBase objects serve only as provider keys; registration and removal go by their
  // addresses.
  const KB::KBase first("first provider", true);
  const KB::KBase second("second provider", true);
  const KB::KVolume original;
  // The shorter name comes first in map order, and under the provider of the lower address.
  const KB::KBase* low = &first < &second ? &first : &second;
  const KB::KBase* high = low == &first ? &second : &first;
  global.RegisterVolumeSnapshot(low, KB::KString((std::string(kShadow) + "1").c_str()), original);
  global.RegisterVolumeSnapshot(low, KB::KString((std::string(kShadow) + "3").c_str()), original);
  // Path ...12\dir also begins with ...1, which is registered under low. A search that stopped at
  // the first name the path begins with would answer ...1 instead of ...12.
  global.RegisterVolumeSnapshot(high, KB::KString((std::string(kShadow) + "12").c_str()), original);
  struct Case {
    std::string path;
    std::string name;  // empty: no match
  };
  // A name matches only if the path ends there or a backslash follows. In ...13\x the name ...1 is
  // followed by 3, so nothing matches. The first row is all lower case, yet expects the name as
  // registered.
  const Case cases[] = {
      {"\\\\?\\globalroot\\device\\harddiskvolumeshadowcopy3\\dir\\file",
       std::string(kShadow) + "3"},
      {std::string(kShadow) + "12\\dir", std::string(kShadow) + "12"},
      {std::string(kShadow) + "12", std::string(kShadow) + "12"},
      {std::string(kShadow) + "1", std::string(kShadow) + "1"},
      {std::string(kShadow) + "1\\x", std::string(kShadow) + "1"},
      {std::string(kShadow) + "13\\x", ""},
      {std::string(kShadow), ""},
      {"C:\\dir", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The starting text shows that the output string is left alone when nothing matches.
    KB::KString snapshot("untouched");
    const bool found = global.ParseSnapshotVolume(KB::KString(c.path.c_str()), snapshot);
    EXPECT_EQ(found, !c.name.empty());
    EXPECT_STREQ(static_cast<const char*>(snapshot), c.name.empty() ? "untouched" : c.name.c_str());
  }

  // Removes ...12 only. The path ...12\dir must then find nothing rather than fall back to ...1,
  // while low's ...3 is still found until low goes too.
  global.DeRegisterSnapshotProvider(high);
  global.DeRegisterSnapshotProvider(&original);  // no entries: nothing happens
  KB::KString snapshot;
  EXPECT_FALSE(global.ParseSnapshotVolume(KB::KString((std::string(kShadow) + "12\\dir").c_str()),
                                          snapshot));
  EXPECT_TRUE(
      global.ParseSnapshotVolume(KB::KString((std::string(kShadow) + "3\\dir").c_str()), snapshot));
  global.DeRegisterSnapshotProvider(low);
  EXPECT_FALSE(
      global.ParseSnapshotVolume(KB::KString((std::string(kShadow) + "3\\dir").c_str()), snapshot));
}

TEST_F(WindowsGlobalTest, OnlyAProcessUnderWow64IsNotNative) {
  struct Case {
    const char* what;
    std::string kernel32;
    std::string identity;
    bool native;
  };
  // Whether kernel32 exports IsWow64Process is varied apart from the process identity. The last
  // row has a WOW64 identity but no function to ask, and the answer is then native.
  const std::string withTest = "[C:\\Windows\\System32\\kernel32.dll]\nexport=IsWow64Process\n";
  const Case cases[] = {
      {"under WOW64", withTest, "[process]\nwow64=yes\n", false},
      {"a native process", withTest, "[process]\nwow64=no\n", true},
      {"no such function", "[C:\\Windows\\System32\\kernel32.dll]\n", "[process]\nwow64=yes\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous round's KGlobal was destroyed at the end of its loop body, so no object still
    // holds DLLs of the world closed here.
    W32SimCloseWorld();
    OpenWith(c.kernel32 + kDlls, c.identity);
    const KB::KGlobal global;
    EXPECT_EQ(global.IsNativeProcess(), c.native);
  }
}

TEST_F(WindowsGlobalTest, TheSystemDllsAreBoundForTheObjectsLife) {
  OpenWith(kDlls);
  const uint32_t before = W32SimLoadedModuleCount();
  // Held by pointer so that the test can end the object's life at a chosen point and count the
  // modules after it.
  auto global = std::make_unique<KB::KGlobal>();
  // At least two, for ntdll.dll and fmifs.dll; the constructor may load others. After the reset
  // the count has to match exactly, so whatever was loaded is released.
  EXPECT_GE(W32SimLoadedModuleCount(), before + 2);
  global.reset();
  EXPECT_EQ(W32SimLoadedModuleCount(), before);
}

TEST_F(WindowsGlobalTest, AWorldWithoutADllFailsTheConstructionAndKeepsNothingLoaded) {
  // Each row lacks a different DLL, so whichever of them is loaded first, one row fails with the
  // other already loaded.
  const std::pair<const char*, std::string> cases[] = {
      {"no fmifs.dll", "[C:\\Windows\\System32\\ntdll.dll]\n"},
      {"no ntdll.dll", "[C:\\Windows\\System32\\fmifs.dll]\n"},
  };
  for (const auto& [what, modules] : cases) {
    SCOPED_TRACE(what);
    W32SimCloseWorld();
    OpenWith(modules);
    const uint32_t before = W32SimLoadedModuleCount();
    // A constructor that throws gets no destructor call for its object, so a DLL loaded before the
    // failure has to be released while the construction is unwound. The count below checks that.
    const KB::KError error = Thrown([] { const KB::KGlobal global; });
    ExpectError(error, KB::TRACE_CRITICAL, ERROR_MOD_NOT_FOUND, KB::KErrorBase::WIN32_ERROR);
    EXPECT_EQ(W32SimLoadedModuleCount(), before);
  }
}

// The class layer's start makes the Windows form: its WOW64 test answers, where the common
// part's always says native.
TEST_F(WindowsGlobalTest, TheClassLayersStartMakesTheWindowsForm) {
  OpenWith(std::string("[C:\\Windows\\System32\\kernel32.dll]\nexport=IsWow64Process\n") + kDlls,
           "[process]\nwow64=yes\n");
  // The tracker stays stopped for as long as the object made by SvcInitializeGlobal exists, and is
  // started again only after SvcDeinitializeGlobal.
  StopTracker();
  ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
  ASSERT_NE(SvcGetGlobal(), nullptr);
  EXPECT_STREQ(SvcGetGlobal()->GetDerivedName(), "KGlobal");
  EXPECT_FALSE(SvcGetGlobal()->IsNativeProcess());
  EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
  StartTracker(false);
}

// The volume names of paths see the global object's snapshots: a registered device is a
// volume of its own, as registered, whatever the letter case of the path.
TEST_F(WindowsGlobalTest, VolumeNamesKnowTheRegisteredSnapshots) {
  OpenWith(kDlls);
  StopTracker();
  ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
  // The cast holds because the class layer's start makes the Windows KGlobal, as the test above
  // checks by its derived name.
  auto* global = static_cast<KB::KGlobal*>(SvcGetGlobal());
  const KB::KBase provider("provider", true);
  const std::string registered = std::string(kShadow) + "3";
  global->RegisterVolumeSnapshot(&provider, KB::KString(registered.c_str()), KB::KVolume());
  struct Case {
    std::string path;
    std::string volume;
    std::string rest;
    bool snapshot;
  };
  // A registered snapshot gives the registered spelling; other devices keep the spelling of the
  // path, as HarddiskVolume7 shows. Number 31 is not taken for the registered 3 and is split as an
  // ordinary device. The rest has no leading backslash, and is empty when the path is the volume
  // alone.
  const Case cases[] = {
      {"\\\\?\\globalroot\\device\\harddiskvolumeshadowcopy3\\dir\\file", registered, "dir\\file",
       true},
      {registered, registered, "", true},
      {std::string(kShadow) + "31\\dir", std::string(kShadow) + "31", "dir", false},
      {"\\\\?\\GlobalRoot\\Device\\HarddiskVolume7\\dir",
       "\\\\?\\GlobalRoot\\Device\\HarddiskVolume7", "dir", false},
      {"C:\\dir", "C:", "dir", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts as the opposite of the expected value, so a call that never sets the flag fails the
    // check.
    bool snapshot = !c.snapshot;
    const KB::KString path(c.path.c_str());
    EXPECT_STREQ(static_cast<const char*>(KB::KWinUtil::GetVolumeFromPath(path, &snapshot)),
                 c.volume.c_str());
    EXPECT_EQ(snapshot, c.snapshot);
    EXPECT_STREQ(static_cast<const char*>(KB::KWinUtil::RemoveVolumeFromPath(path)),
                 c.rest.c_str());
  }
  global->DeRegisterSnapshotProvider(&provider);
  bool snapshot = true;
  // Without the registration the path still splits at the same place, now as an ordinary device;
  // only the flag changes.
  EXPECT_STREQ(static_cast<const char*>(KB::KWinUtil::GetVolumeFromPath(
                   KB::KString((registered + "\\dir").c_str()), &snapshot)),
               registered.c_str());
  EXPECT_FALSE(snapshot);
  EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
  StartTracker(false);
}

// Procedural code asks the global object's Windows PE state.
TEST_F(WindowsGlobalTest, TheWindowsPeModeOfTheGlobalObjectIsExported) {
  OpenWith(kDlls);
  // The export has to answer 0 when there is no global object to ask, not only when the mode is
  // off.
  EXPECT_EQ(SvcExtIsWinpeMode(), 0u);  // no global object yet
  StopTracker();
  ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
  EXPECT_EQ(SvcExtIsWinpeMode(), 0u);
  // Sets the mode on the object itself, so the 1 below shows that the export reads its current
  // state.
  static_cast<KB::KGlobal*>(SvcGetGlobal())->GetWinpeUtil().SetWinpeMode();
  EXPECT_EQ(SvcExtIsWinpeMode(), 1u);
  EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
  StartTracker(false);
}

}  // namespace
