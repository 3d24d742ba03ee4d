// The snapshot set's path translations on a world with a snapped fixed volume C:, a fixed D:
// that is not snapped, a removable R: and a network drive N:: live paths into the snapshot and
// back, the volume look-ups both ways, and the cache of recent mount points with its eviction.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fresh_world.h"
#include "ksnapshotset.h"
#include "obj_fixture.h"
#include "sup++/kerror.h"
#include "sup/status.h"
#include "w32sim/world.h"
#include "winapi.h"

namespace {

const std::string kCVolume = "\\\\?\\Volume{c0000000-0000-0000-0000-00000000000c}\\";
const std::string kDVolume = "\\\\?\\Volume{d0000000-0000-0000-0000-00000000000d}\\";
const std::string kDevice = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3";
const std::string kDDevice = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4";
// The one call the eviction test makes fail, so that an answer given while it fails must come from
// the cache.
constexpr char kMountFault[] = "GetVolumeNameForVolumeMountPointW";

std::string Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

// The status a call ended with; 0 when it answered.
template <typename Call>
uint32_t StatusOf(Call call) {
  // Only a KError is turned into a status. Any other exception leaves the helper and fails the
  // test, so a 0 means that the call really returned.
  try {
    call();
    return 0;
  } catch (KB::KError const& error) {
    return error.GetOriginalCcode();
  }
}

class SnapshotSetTest : public obj_fixture::OdsTest {
 protected:
  void SetUp() override {
    // C:, D: and R: are all directories of the one world; the volumeset section is what tells them
    // apart: D: has a volume of its own, and R: carries a drive type besides its letter. N: stands
    // only in the network section and has no volume there.
    ASSERT_NO_FATAL_FAILURE(fresh_world::Open(
        {{"version", "[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\nproduct=3\n"},
         {"drives", "[drives]\nC=c\nD=c/dvolume\nR=c/removable\n"},
         {"modules",
          "[C:\\Windows\\System32\\kernel32.dll]\nexport=GetVersionExA\nexport=GetProductInfo\n"
          "export=GetVolumeNameForVolumeMountPointW\nexport=GetVolumePathNamesForVolumeNameW\n"
          "[C:\\Windows\\System32\\ntdll.dll]\n"
          "[C:\\Windows\\System32\\fmifs.dll]\n"},
         {"network", "[drives]\nN=\\\\\\\\server\\\\share\n"},
         {"volumeset",
          "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
          "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\n"
          "[{e0000000-0000-0000-0000-00000000000e}]\nletter=R\ndrive=2\n"}},
        {"Data", "dvolume/x", "removable"}));
    OdsTest::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so it is asked for
    // here before the set is made on a kernel that may not run.
    if (HasFatalFailure()) return;
    made_ = std::make_unique<vam::KSnapshotSet>();
    // Only C: is added. D: stays out, so that the tests have a fixed volume the set must refuse.
    made_->Add(KB::KVolume(KB::KString("C:\\")), kDevice.c_str());
  }
  void TearDown() override {
    // The set goes before the base teardown, the reverse of the order in which SetUp made them.
    made_.reset();
    // Taken back here as well, in case a test ends by an exception between setting the fault and
    // clearing it; the next test would otherwise start with it.
    W32SimFailCalls(kMountFault, 0, 0);
    OdsTest::TearDown();
  }

  // Made once the kernel runs, as every class-layer object is.
  std::unique_ptr<vam::KSnapshotSet> made_;
};

struct LiveCase {
  const char* live;
  std::string snap;  // empty: refused with 64
};

TEST_F(SnapshotSetTest, ALivePathMapsUnderItsSnapshotsDevicePath) {
  // The drive letter matches in either case, while the rest of the path keeps its own: c:\data
  // becomes the device path plus \data. Only the leading C: is replaced, so the second one in
  // C:\Data\C:\again stays as text.
  const std::vector<LiveCase> cases = {
      {"C:\\Data\\a.txt", kDevice + "\\Data\\a.txt"},
      {"c:\\data", kDevice + "\\data"},
      {"C:\\", kDevice + "\\"},
      {"C:\\Data\\C:\\again", kDevice + "\\Data\\C:\\again"},
      {"D:\\x\\y.txt", ""},
  };
  for (LiveCase const& c : cases) {
    KB::KString snap;
    const uint32_t status = StatusOf([&] { snap = made_->GetSnapPath(KB::KString(c.live)); });
    if (c.snap.empty()) {
      EXPECT_EQ(status, SVC_NOT_FOUND) << c.live;
    } else {
      EXPECT_EQ(status, 0u) << c.live;
      EXPECT_EQ(Text(snap), c.snap) << c.live;
    }
  }
}

TEST_F(SnapshotSetTest, VolumesAndDevicePathsAreLookedUpBothWays) {
  // The same volume name without its closing backslash; both forms must find the snapshot, and the
  // answer ends in a backslash either way.
  const std::string cBare = kCVolume.substr(0, kCVolume.size() - 1);
  for (const std::string& volume : {kCVolume, cBare}) {
    EXPECT_EQ(Text(made_->MapVolumeToSnap(volume.c_str())), kDevice + "\\") << volume;
    EXPECT_EQ(Text(made_->GetSnapDevicePath(volume.c_str())), kDevice + "\\") << volume;
  }
  EXPECT_EQ(StatusOf([&] { (void)made_->MapVolumeToSnap(kDVolume.c_str()); }), SVC_NOT_FOUND);
  // The two look-ups report a miss differently: MapVolumeToSnap throws, while GetSnapDevicePath
  // returns an empty string that the caller has to test for.
  EXPECT_TRUE(made_->GetSnapDevicePath(kDVolume.c_str()).IsEmpty());
  for (const std::string& device : {kDevice, kDevice + "\\"}) {
    EXPECT_EQ(Text(made_->MapSnapToVolume(device.c_str()).GetGuidPath()), kCVolume) << device;
  }
  EXPECT_EQ(StatusOf([&] { (void)made_->MapSnapToVolume(kDDevice.c_str()); }), SVC_NOT_FOUND);
  // Paths are compared exactly.
  std::string lower = kCVolume;
  // Index 4 is the V of Volume, after the four characters \\?\. One letter in the other case is
  // enough for a miss, unlike the drive letter of a live path.
  lower[4] = 'v';
  EXPECT_TRUE(made_->GetSnapDevicePath(lower.c_str()).IsEmpty());
}

TEST_F(SnapshotSetTest, ADescriptorsDirectoryMapsIntoTheSnapshotAndBack) {
  vam::KFileDescriptor descriptor;
  descriptor.Set("C:\\Data", "*.txt", false);
  // The answer is the directory alone, closed with a backslash; the *.txt pattern takes no part in
  // it.
  EXPECT_EQ(Text(made_->GetSnapPath(descriptor)), kDevice + "\\Data\\");
  // A text without the device path comes back unchanged, and each device path in a text is
  // replaced, not just the first: the last row holds two and gets C: twice. This differs from the
  // way into the snapshot, where only the leading drive is translated.
  const std::vector<std::pair<std::string, std::string>> back = {
      {kDevice + "\\Data\\a.txt", "C:\\Data\\a.txt"},
      {"C:\\Data\\plain.txt", "C:\\Data\\plain.txt"},
      {kDevice + "\\one " + kDevice + "\\two", "C:\\one C:\\two"},
  };
  for (auto const& [snap, live] : back) {
    EXPECT_EQ(Text(made_->MapSnapPathToLive(descriptor, snap.c_str())), live) << snap;
  }
  vam::KFileDescriptor elsewhere;
  elsewhere.Set("D:\\x", "*", true);
  EXPECT_EQ(StatusOf([&] { (void)made_->GetSnapPath(elsewhere); }), SVC_NOT_FOUND);
  // D:\x holds no device path and would need no change, yet the call is refused: the descriptor's
  // own volume must be in the set, whatever the text is.
  EXPECT_EQ(StatusOf([&] { (void)made_->MapSnapPathToLive(elsewhere, "D:\\x"); }), SVC_NOT_FOUND);
}

TEST_F(SnapshotSetTest, OnlyFixedDrivesMapThroughTheCache) {
  // Three outcomes: a snapped fixed drive gives the device path, a removable or network drive
  // gives back the very text that was passed, long prefix included, and a fixed drive outside the
  // set is refused.
  const std::vector<LiveCase> cases = {
      {"C:\\", kDevice + "\\"},
      {"c:\\", kDevice + "\\"},
      {"R:\\", "R:\\"},
      {"N:\\", "N:\\"},
      {"D:\\", ""},
      // The long form the file-system agent names a drive by.
      {"\\\\?\\C:\\", kDevice + "\\"},
      {"\\\\?\\R:\\", "\\\\?\\R:\\"},
      {"\\\\?\\D:\\", ""},
  };
  for (LiveCase const& c : cases) {
    KB::KString mapped;
    const uint32_t status = StatusOf([&] { mapped = made_->GetCachedVolumeSnapMap(c.live); });
    if (c.snap.empty()) {
      EXPECT_EQ(status, SVC_NOT_FOUND) << c.live;
    } else {
      EXPECT_EQ(status, 0u) << c.live;
      EXPECT_EQ(Text(mapped), c.snap) << c.live;
    }
  }
  // A failed translation was not kept: once D: is snapped it maps.
  made_->Add(KB::KVolume(KB::KString("D:\\")), kDDevice.c_str());
  EXPECT_EQ(Text(made_->GetCachedVolumeSnapMap("D:\\")), kDDevice + "\\");
}

TEST_F(SnapshotSetTest, TheTwentiethPathPushesTheOldestOut) {
  // The first path to enter the cache. With the 18 folders of R: that follow it holds 19, which
  // all still fit.
  EXPECT_EQ(Text(made_->GetCachedVolumeSnapMap("C:\\")), kDevice + "\\");
  const auto removable = [](int i) { return "R:\\folder" + std::to_string(i); };
  for (int i = 0; i < 18; ++i) {
    EXPECT_EQ(Text(made_->GetCachedVolumeSnapMap(removable(i).c_str())), removable(i));
  }
  // With the mount-point query failing, only the cache can answer.
  W32SimFailCalls(kMountFault, 100, ERROR_NOT_READY);
  EXPECT_EQ(Text(made_->GetCachedVolumeSnapMap("c:\\")), kDevice + "\\");
  EXPECT_EQ(Text(made_->GetCachedVolumeSnapMap(removable(18).c_str())), removable(18));
  const uint32_t evicted = StatusOf([&] { (void)made_->GetCachedVolumeSnapMap("C:\\"); });
  EXPECT_NE(evicted, 0u);
  // C: is still in the set, so SVC_NOT_FOUND would be the wrong reason; the status must come from
  // the failed mount-point query.
  EXPECT_NE(evicted, static_cast<uint32_t>(SVC_NOT_FOUND));
  W32SimFailCalls(kMountFault, 0, 0);
  EXPECT_EQ(Text(made_->GetCachedVolumeSnapMap("C:\\")), kDevice + "\\");
}

TEST_F(SnapshotSetTest, ADetachedSetMapsNothingAndItsCopyEverything) {
  EXPECT_EQ(Text(made_->GetCachedVolumeSnapMap("C:\\")), kDevice + "\\");
  vam::KSnapshotSet detached;
  made_->Detach(detached);
  EXPECT_EQ(made_->GetCount(), 0u);
  EXPECT_EQ(detached.GetCount(), 1u);
  EXPECT_EQ(StatusOf([&] { (void)made_->GetSnapPath(KB::KString("C:\\Data")); }), SVC_NOT_FOUND);
  // Were the answer from before the detach still kept, this would return the device path instead
  // of throwing.
  EXPECT_EQ(StatusOf([&] { (void)made_->GetCachedVolumeSnapMap("C:\\"); }), SVC_NOT_FOUND);
  EXPECT_EQ(Text(detached.GetSnapPath(KB::KString("C:\\Data"))), kDevice + "\\Data");
}

}  // namespace
