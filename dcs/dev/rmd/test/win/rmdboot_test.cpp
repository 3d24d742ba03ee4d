// The removable disk driver's make-bootable preparation in the Windows build, over a stand-in
// machine: a boot disk C:, a USB stick E:, a superfloppy F:, a fixed USB disk whose second
// partition is mounted on a folder and a SATA data disk G:. The device controller's and the
// image client's calls are a table of the test's that records the device actions, the signalled
// results and the image's life.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "boot_media_world.h"
#include "rmdwboot.h"
#include "sup/status.h"
#include "w32sim/disk.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1 << 20;
constexpr SVC_HANDLE kView = 0x1234;
constexpr SVC_HANDLE kImage = 0x77;
constexpr uint32_t kOtherAction = 12;

// What the preparation told the device controller and did with the image.
struct Recorder {
  std::vector<uint32_t> actions;  // the device's action stack
  std::vector<std::pair<uint32_t, uint32_t>> signals;
  uint32_t allocateStatus = SVC_OK;
  uint32_t extractStatus = SVC_OK;
  SVC_HANDLE allocatedView = 0;
  uint32_t allocatedKind = 0;
  std::string extractedTo;
  int opened = 0;
  int released = 0;
};
Recorder* g_recorder = nullptr;

_tagDCSDEV* const kDevice = reinterpret_cast<_tagDCSDEV*>(uintptr_t{0x5000});

const RMD_BOOT_CALLS kCalls = {
    [](_tagDCSDEV* device, uint32_t action) {
      EXPECT_EQ(device, kDevice);
      g_recorder->actions.push_back(action);
      return uint32_t{SVC_OK};
    },
    [](_tagDCSDEV*) {
      if (g_recorder->actions.empty()) return uint32_t{SVC_BAD_ARGUMENT};
      g_recorder->actions.pop_back();
      return uint32_t{SVC_OK};
    },
    [](_tagDCSDEV*, uint32_t result, uint32_t detail) {
      g_recorder->signals.emplace_back(result, detail);
      return uint32_t{SVC_OK};
    },
    [](SVC_HANDLE view, uint32_t flags, uint32_t kind, uint8_t* header, SVC_HANDLE* image) {
      EXPECT_EQ(flags, 0u);
      EXPECT_NE(header, nullptr);
      g_recorder->allocatedView = view;
      g_recorder->allocatedKind = kind;
      if (g_recorder->allocateStatus != SVC_OK) return g_recorder->allocateStatus;
      ++g_recorder->opened;
      *image = kImage;
      return uint32_t{SVC_OK};
    },
    [](SVC_HANDLE image, uint32_t, const char* path) {
      EXPECT_EQ(image, kImage);
      g_recorder->extractedTo = path;
      return g_recorder->extractStatus;
    },
    [](SVC_HANDLE image) {
      EXPECT_EQ(image, kImage);
      ++g_recorder->released;
      return uint32_t{SVC_OK};
    },
};

class RmdBootTest : public BootMediaWorldTest {
 protected:
  void SetUp() override {
    BootMediaWorldTest::SetUp();
    if (HasFatalFailure()) return;
    g_recorder = &recorder_;
    for (const char* folder : {"c/Windows", "c/mnt/usb", "e", "f", "g", "u", "images"})
      fs::create_directories(world_ / folder);
    OpenMachine("[drives]\nC=c\nE=e\nF=f\nG=g\n",
                "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\nextent=0,1048576,8388608\n"
                "[{e0000000-0000-0000-0000-00000000000e}]\nletter=E\nextent=1,2097152,4194304\n"
                "drive=2\n"
                "[{f0000000-0000-0000-0000-00000000000f}]\nletter=F\nextent=2,0,8388608\ndrive=2\n"
                "[{d0000000-0000-0000-0000-00000000000d}]\nmount=C:\\\\mnt\\\\usb\\\\\n"
                "extent=3,4194304,2097152\ndrive=3\n"
                "[{90000000-0000-0000-0000-000000000009}]\nletter=G\nextent=4,1048576,1048576\n"
                "drive=3\n");
    if (HasFatalFailure()) return;
    const W32SimPartition boot[] = {{kMiB, 8 * kMiB, 0x07, TRUE}};
    const W32SimPartition stick[] = {{2 * kMiB, 4 * kMiB, 0x0C, FALSE}};
    const W32SimPartition usb[] = {{kMiB, 2 * kMiB, 0x07, TRUE}, {4 * kMiB, 2 * kMiB, 0x07, FALSE}};
    const W32SimPartition data[] = {{kMiB, kMiB, 0x07, FALSE}};
    ASSERT_EQ(W32SimCreateDisk(0, "images/boot", 16 * kMiB, FALSE, boot, 1, bootBus_, FALSE), 0u);
    ASSERT_EQ(W32SimCreateDisk(1, "images/stick", 16 * kMiB, FALSE, stick, 1, 7, TRUE), 0u);
    ASSERT_EQ(W32SimCreateDisk(2, "images/floppy", 8 * kMiB, FALSE, nullptr, 0, 7, TRUE), 0u);
    ASSERT_EQ(W32SimCreateDisk(3, "images/usb", 16 * kMiB, FALSE, usb, 2, 7, FALSE), 0u);
    ASSERT_EQ(W32SimCreateDisk(4, "images/data", 8 * kMiB, FALSE, data, 1, 11, FALSE), 0u);
    ASSERT_NO_FATAL_FAILURE(StartEnvironment());
    // The disk service answers through the support catalog's device names.
    ASSERT_NO_FATAL_FAILURE(LoadSupportCatalog());
    Put("boot", 0, std::string(440, 'B'));
  }
  void TearDown() override {
    g_recorder = nullptr;
    BootMediaWorldTest::TearDown();
  }

  uint32_t Prepare(const std::string& path) {
    recorder_.signals.clear();
    return PrvRmdPrepareMediaForDr(kCalls, kDevice, kView, path);
  }
  // The one result signalled.
  std::pair<uint32_t, uint32_t> Signalled() {
    EXPECT_EQ(recorder_.signals.size(), 1u);
    return recorder_.signals.empty() ? std::pair<uint32_t, uint32_t>{~0u, ~0u}
                                     : recorder_.signals.front();
  }
  // `before` with the boot disk's code and `entry` the one active entry.
  static std::string Bootable(std::string before, int entry) {
    before.replace(0, 440, std::string(440, 'B'));
    for (int i = 0; i < 4; ++i) before[446 + 16 * i] = i == entry ? '\x80' : '\0';
    return before;
  }

  Recorder recorder_;
  DWORD bootBus_ = 3;
};

TEST_F(RmdBootTest, ARemovableDiskGetsTheBootCodeAndTheVolumesEntryActive) {
  struct Case {
    const char* path;
    const char* image;
    int entry;  // the entry that starts at the volume's first extent
  };
  const Case cases[] = {
      {"E:\\", "stick", 0},
      // A fixed USB disk on a folder mount point passes by its bus; its volume lies on
      // partition 2, the layout's entry 1.
      {"C:\\mnt\\usb\\", "usb", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = Sector(c.image);
    const std::string boot = Sector("boot");
    EXPECT_EQ(Prepare(c.path), SVC_OK);
    EXPECT_EQ(Signalled(), (std::pair<uint32_t, uint32_t>{0, 0}));
    EXPECT_EQ(Sector(c.image), Bootable(before, c.entry));
    EXPECT_EQ(Sector("boot"), boot);
    EXPECT_EQ(recorder_.extractedTo, c.path);
    EXPECT_EQ(recorder_.allocatedView, kView);
    EXPECT_EQ(recorder_.allocatedKind, RMD_BOOT_IMAGE_KIND);
    EXPECT_TRUE(recorder_.actions.empty());
  }
  EXPECT_EQ(recorder_.opened, 2);
  EXPECT_EQ(recorder_.released, 2);
}

TEST_F(RmdBootTest, APathThatCannotBecomeABootMediumIsSignalledAndNothingIsWritten) {
  struct Case {
    const char* what;
    const char* path;
    uint32_t result;
    uint32_t detail;  // ~0: the returned status
    bool failure;     // the status is not 0
    std::function<void(Recorder&)> arrange;
  };
  const Case cases[] = {
      {"a volume that is not there", "Q:\\missing", RMD_BOOT_NOT_PREPARED, ~0u, true, nullptr},
      {"a fixed SATA disk", "G:\\", RMD_BOOT_NOT_PREPARED, RMD_BOOT_NOT_REMOVABLE, false, nullptr},
      {"a superfloppy", "F:\\", RMD_BOOT_NOT_PREPARED, RMD_BOOT_SUPERFLOPPY, false, nullptr},
      {"no recovery image", "E:\\", RMD_BOOT_NO_IMAGE, 1054, true,
       [](Recorder& r) { r.allocateStatus = 1054; }},
      {"a failed extraction", "E:\\", RMD_BOOT_NO_IMAGE, 3, true,
       [](Recorder& r) { r.extractStatus = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_ = Recorder();
    if (c.arrange) c.arrange(recorder_);
    // The device already shows an action of its own: it stays.
    recorder_.actions.push_back(kOtherAction);
    std::vector<std::string> before;
    for (const char* image : {"boot", "stick", "floppy", "usb", "data"})
      before.push_back(Sector(image));
    const uint32_t status = Prepare(c.path);
    EXPECT_EQ(status != SVC_OK, c.failure) << status;
    const std::pair<uint32_t, uint32_t> signalled = Signalled();
    EXPECT_EQ(signalled.first, c.result);
    EXPECT_EQ(signalled.second, c.detail == ~0u ? status : c.detail);
    EXPECT_EQ(recorder_.actions, std::vector<uint32_t>{kOtherAction});
    EXPECT_EQ(recorder_.released, recorder_.opened);
    int n = 0;
    for (const char* image : {"boot", "stick", "floppy", "usb", "data"})
      EXPECT_EQ(Sector(image), before[n++]) << image;
  }
}

}  // namespace

namespace {

// Windows booted from a USB disk: its own volume passes the removable check.
class UsbBootDiskTest : public RmdBootTest {
 protected:
  void SetUp() override {
    bootBus_ = 7;
    RmdBootTest::SetUp();
  }
};

TEST_F(UsbBootDiskTest, TheBootDiskIsRefusedAndKeepsItsSector) {
  const std::string boot = Sector("boot");
  EXPECT_EQ(Prepare("C:\\"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Signalled(), (std::pair<uint32_t, uint32_t>{RMD_BOOT_NOT_BOOTABLE, 0}));
  EXPECT_EQ(Sector("boot"), boot);
  EXPECT_TRUE(recorder_.actions.empty());
  EXPECT_EQ(recorder_.released, 1);
}

// Each Windows call that reads or writes a disk fails in turn: every outcome is signalled, and
// the stick's sector 0 is as it was, has only the new boot code, or is wholly bootable; a
// failure after the boot code went in is 5013.
TEST_F(RmdBootTest, ACountdownOverTheDiskCallsLeavesTheSectorOldOrNew) {
  const std::string before = Sector("stick");
  const std::string bootable = Bootable(before, 0);
  std::string codeOnly = before;
  codeOnly.replace(0, 440, std::string(440, 'B'));
  struct Case {
    const char* call;
    bool halfSeen;     // the layout's write fails after the boot code went in
    bool copyRefused;  // the boot code's write fails: 5013 with the sector as it was
  };
  const Case cases[] = {
      {"DeviceIoControl", true, false}, {"WriteFile", false, true}, {"ReadFile", false, true}};
  for (const Case& c : cases) {
    const char* call = c.call;
    SCOPED_TRACE(call);
    bool finished = false;
    bool sawHalf = false;
    bool sawRefused = false;
    for (uint64_t step = 0; step < 400 && !finished; ++step) {
      SCOPED_TRACE(step);
      Put("stick", 0, before);
      recorder_ = Recorder();
      const uint64_t calls = W32SimCallCount(call);
      W32SimFailCallAfter(call, step, ERROR_DISK_FULL);
      const uint32_t status = Prepare("E:\\");
      W32SimFailCalls(call, 0, 0);
      finished = W32SimCallCount(call) - calls <= step;
      const std::string sector = Sector("stick");
      const std::pair<uint32_t, uint32_t> signalled = Signalled();
      EXPECT_TRUE(recorder_.actions.empty());
      EXPECT_EQ(recorder_.released, recorder_.opened);
      if (status == SVC_OK && signalled.first == 0) {
        EXPECT_EQ(sector, bootable);
        continue;
      }
      EXPECT_TRUE(sector == before || sector == codeOnly || sector == bootable);
      if (sector == codeOnly) {
        sawHalf = true;
        EXPECT_EQ(signalled, (std::pair<uint32_t, uint32_t>{RMD_BOOT_NOT_BOOTABLE, 0}));
        EXPECT_NE(status, SVC_OK);
      }
      if (signalled.first == RMD_BOOT_NOT_BOOTABLE) {
        EXPECT_NE(status, SVC_OK);
        if (sector == before) sawRefused = true;
      }
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(sawHalf, c.halfSeen);
    if (c.copyRefused) {
      EXPECT_TRUE(sawRefused);
    }
  }
}

}  // namespace
