// The boot-media classes on a machine of the stand-in: a boot disk C:, a USB disk E: with one
// partition, a superfloppy F: and a GPT disk. Volumes from paths, the drive layouts' questions,
// the superfloppy test and the boot code copied onto a removable disk but never onto the disks
// Windows runs from.
#include "sup++/win/kremovablediskutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "boot_media_world.h"
#include "fault_points.h"
#include "kglobal.h"
#include "osd_int.h"
#include "oswin_int.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kdrivelayout.h"
#include "sup++/win/kvdsapi.h"
#include "sup++/win/kvolume.h"
#include "sup++/win/kwinutil.h"
#include "system_modules.h"
#include "w32sim/disk.h"
#include "w32sim/volume.h"

namespace {

namespace fs = std::filesystem;

// Runs the volume, drive-layout, disk and boot-code calls against disk images of a simulated
// Windows, then checks raw sector bytes and the world's text files for their effect. The fixtures
// declare drives and volumes, create the disk images, start the environment and last put a
// recognisable boot code on the boot disk. Tests of a write take a copy of the sector first, so
// that bytes which must stay are checked as strictly as bytes which must change. Tests that
// rewrite the world's own files shut the environment down, reopen the world and start again. Later
// fixtures add a disk of three partitions and disks of 4,096-byte sectors.
constexpr uint64_t kMiB = 1 << 20;
// The part in braces repeats a section name of the volume set in SetUp. The trailing backslash
// belongs to the name Windows returns, so the string comparisons below need it.
const char kC[] = "\\\\?\\Volume{c0000000-0000-0000-0000-00000000000c}\\";
const char kE[] = "\\\\?\\Volume{e0000000-0000-0000-0000-00000000000e}\\";
const char kF[] = "\\\\?\\Volume{f0000000-0000-0000-0000-00000000000f}\\";

// Volume extents and disk partitions are declared separately and have to agree:
// extent=1,2097152,4194304 for E: is the partition at 2 MiB with 4 MiB on disk 1. F: starts at
// offset 0 of disk 2 and covers its whole 8 MiB, which leaves no room for a partition table.
class BootMediaTest : public BootMediaWorldTest {
 protected:
  void SetUp() override {
    BootMediaWorldTest::SetUp();
    // A failed ASSERT returns only from the function it stands in, so each derived SetUp has to
    // ask for itself whether the base got through.
    if (HasFatalFailure()) return;
    for (const char* folder : {"c/Windows", "e/dir", "f", "images"})
      fs::create_directories(world_ / folder);
    // An extent reads disk, offset, length in bytes. C: with 0,1048576,8388608 is thus the 8 MiB
    // partition at 1 MiB that the boot disk gets below.
    OpenMachine(
        "[drives]\nC=c\nE=e\nF=f\n",
        "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\nextent=0,1048576,8388608\n"
        "[{e0000000-0000-0000-0000-00000000000e}]\nletter=E\nextent=1,2097152,4194304\n"
        "drive=2\n"
        "[{f0000000-0000-0000-0000-00000000000f}]\nletter=F\nextent=2,0,8388608\ndrive=2\nlabel="
        "STICK\n");
    if (HasFatalFailure()) return;
    // The fields are offset, length, partition type and the active flag; the type and flag end up
    // in the table entry that later tests read at byte 446.
    const W32SimPartition boot[] = {{kMiB, 8 * kMiB, 0x07, TRUE}};
    const W32SimPartition usb[] = {{2 * kMiB, 4 * kMiB, 0x0C, FALSE}};
    const W32SimPartition gpt[] = {{kMiB, kMiB, 0, FALSE}};
    ASSERT_EQ(W32SimCreateDisk(0, "images/boot", 16 * kMiB, FALSE, boot, 1, 3, FALSE), 0u);
    ASSERT_EQ(W32SimCreateDisk(1, "images/usb", 16 * kMiB, FALSE, usb, 1, 7, TRUE), 0u);
    ASSERT_EQ(W32SimCreateDisk(2, "images/floppy", 8 * kMiB, FALSE, nullptr, 0, 7, TRUE), 0u);
    ASSERT_EQ(W32SimCreateDisk(3, "images/gpt", 8 * kMiB, TRUE, gpt, 1, 11, FALSE), 0u);
    ASSERT_NO_FATAL_FAILURE(StartEnvironment());
    // Puts the boot code into images/boot from byte 0. It ends at byte 439, since the disk
    // signature starts at 440 and the partition table at 446, and both must survive.
    Put("boot", 0, std::string(440, 'B'));
  }
};

TEST_F(BootMediaTest, AVolumeIsNamedByTheVolumeHoldingItsPath) {
  struct Case {
    const char* path;
    const char* guid;
    unsigned long driveType;
  };
  // Three spellings of a path: a folder without a closing backslash, a lower-case drive letter
  // with one, and a bare drive. Each has to resolve to its volume's GUID name.
  const Case cases[] = {{"E:\\dir", kE, DRIVE_REMOVABLE},
                        {"c:\\Windows\\", kC, DRIVE_FIXED},
                        {"F:", kF, DRIVE_REMOVABLE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const KB::KVolume volume{KB::KString(c.path)};
    EXPECT_TRUE(volume.IsInitialized());
    EXPECT_STREQ(static_cast<char const*>(volume.GetGuidPath()), c.guid);
    EXPECT_EQ(volume.GetDriveTypeW(), c.driveType);
    EXPECT_STREQ(static_cast<char const*>(KB::KVolume::GetUniqueVolumeNameForPath(c.path)), c.guid);
  }
  KB::KVolume empty{KB::KString("")};
  EXPECT_FALSE(empty.IsInitialized());
  // Construction did not throw; the error comes with the first question put to the uninitialized
  // volume.
  ExpectError(Thrown([&] { (void)empty.GetDriveTypeW(); }), KB::TRACE_CRITICAL, 36,
              KB::KErrorBase::KB_ERROR);
  // A path on no drive Windows knows throws its Windows error as a class-layer error.
  ExpectError(Thrown([] { (void)KB::KVolume::GetUniqueVolumeNameForPath("Q:\\missing"); }),
              KB::TRACE_CRITICAL, ERROR_FILE_NOT_FOUND, KB::KErrorBase::WIN32_ERROR);
  // The constructor looks its volume up at once and lets the error of the static lookup through
  // unchanged.
  ExpectError(Thrown([] { KB::KVolume volume{KB::KString("Q:\\missing")}; }), KB::TRACE_CRITICAL,
              ERROR_FILE_NOT_FOUND, KB::KErrorBase::WIN32_ERROR);
}

TEST_F(BootMediaTest, LayoutsAnswerByTheirStyle) {
  KB::KDriveLayout layout;
  // A layout that has read no disk refuses even the question of its style, rather than answering
  // false.
  ExpectError(Thrown([&] { (void)layout.IsMbr(); }), KB::TRACE_CRITICAL, 36,
              KB::KErrorBase::KB_ERROR);
  layout.GetDriveLayout(KB::KString("\\\\.\\PhysicalDrive1"));
  EXPECT_TRUE(layout.IsMbr());
  EXPECT_FALSE(layout.IsGpt());
  EXPECT_EQ(layout.GetMbrDiskSignature(), 0x4B520001u);
  // An MBR layout reports all four table slots, used or not, so entries 0 to 3 can be read and 4
  // is the first one refused. KDisk::GetPartitionCount counts differently: for this same disk it
  // gives 1.
  ASSERT_EQ(layout.GetPartitionCount(), 4u);
  EXPECT_EQ(layout.GetPartitionEntry(0).StartingOffset.QuadPart, static_cast<LONGLONG>(2 * kMiB));
  ExpectError(Thrown([&] { (void)layout.GetPartitionEntry(4); }), KB::TRACE_CRITICAL, 36,
              KB::KErrorBase::KB_ERROR);

  // A copy keeps its own layout when the first reads another disk.
  const KB::KDriveLayout copy(layout);
  layout.GetDriveLayout(KB::KString("\\\\.\\PhysicalDrive3"));
  EXPECT_TRUE(layout.IsGpt());
  EXPECT_EQ(layout.GetLayoutStyle(), PARTITION_STYLE_GPT);
  // An MBR question put to a GPT layout fails with the same code as one put to an empty layout, so
  // the code alone does not tell the two apart.
  ExpectError(Thrown([&] { (void)layout.GetMbrDiskSignature(); }), KB::TRACE_CRITICAL, 36,
              KB::KErrorBase::KB_ERROR);
  // The signature read from disk 1 is still there although the source object now holds disk 3, so
  // the copy shares no layout data with it.
  EXPECT_EQ(copy.GetMbrDiskSignature(), 0x4B520001u);

  // Disk 2 was created without partitions. Its layout is neither MBR nor GPT, so a false IsMbr
  // must not be taken to mean GPT.
  layout.GetDriveLayout(KB::KString("\\\\.\\PhysicalDrive2"));
  EXPECT_FALSE(layout.IsMbr());
  EXPECT_FALSE(layout.IsGpt());
  // A read that fails leaves the object empty.
  ExpectError(Thrown([&] { layout.GetDriveLayout(KB::KString("\\\\.\\PhysicalDrive9")); }),
              KB::TRACE_CRITICAL, 16, KB::KErrorBase::KB_ERROR);
  // The object held disk 2's layout before the failed read. Code 36, the answer of an object that
  // was never filled, shows that the old layout is not kept.
  ExpectError(Thrown([&] { (void)layout.GetPartitionCount(); }), KB::TRACE_CRITICAL, 36,
              KB::KErrorBase::KB_ERROR);
}

TEST_F(BootMediaTest, ASuperfloppyHasNoPartitionTable) {
  const KB::KRemovableDiskUtil util;
  // E: and C: lie in partitions, at 2 MiB and 1 MiB of their disks; F: begins at byte 0 of its
  // own.
  EXPECT_FALSE(util.IsSuperfloppy(KB::KVolume(KB::KString("E:\\"))));
  EXPECT_TRUE(util.IsSuperfloppy(KB::KVolume(KB::KString("F:\\"))));
  EXPECT_FALSE(util.IsSuperfloppy(KB::KVolume(KB::KString("C:\\"))));
  // The index is the disk number of the volume's extent: extent=1,2097152,4194304 gives 1.
  EXPECT_EQ(KB::KRemovableDiskUtil::GetVolumeDiskIndex(KB::KVolume(KB::KString("E:\\"))), 1u);
}

TEST_F(BootMediaTest, TheBootCodeGoesOntoTheRemovableDiskAndItsTableStays) {
  const std::string before = Sector("usb");
  const KB::KRemovableDiskUtil util;
  // The folder leads to volume E:, the volume to disk 1, and sector 0 of that whole disk is
  // written, not the first sector of the partition.
  util.CopyBootSector(KB::KVolume(KB::KString("E:\\dir")));
  const std::string after = Sector("usb");
  EXPECT_EQ(after.substr(0, 440), std::string(440, 'B'));
  // From byte 440 on lie the disk signature, the four table entries and the closing 0x55 0xAA.
  // Overwriting them would lose the partition.
  EXPECT_EQ(after.substr(440), before.substr(440));
  // Byte 4 of a table entry is its type, and 0x0C is what SetUp gave the USB partition. This
  // proves that the bytes compared above really held a table.
  EXPECT_EQ(static_cast<uint8_t>(after[446 + 4]), 0x0C);

  // The disks Windows runs from are refused and keep their sector.
  const std::string boot = Sector("boot");
  ExpectError(Thrown([&] { util.CopyBootSector(KB::KVolume(KB::KString("C:\\Windows"))); }),
              KB::TRACE_CRITICAL, 36, KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(Sector("boot"), boot);
}

TEST_F(BootMediaTest, WithoutABootLetterNothingIsCopied) {
  // The setup key now names a device that leads to no drive letter, so the source of the boot code
  // cannot be found.
  Write("registry", SetupValue("SystemPartition", "\\Device\\HarddiskVolume7"));
  // Taken down from the top: the environment manager, then the bound system calls, then the world
  // beneath them. The world is opened again before the manager starts on it, now with the changed
  // registry.
  ASSERT_EQ(OsdDeinitEnvironmentManager(), 0u);
  ASSERT_EQ(oswin::UnbindSystemImports(), 0u);
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
  const std::string before = Sector("usb");
  const KB::KRemovableDiskUtil util;
  // Code 2 keeps a boot disk that was not found apart from a refused target, which gives 36.
  ExpectError(Thrown([&] { util.CopyBootSector(KB::KVolume(KB::KString("E:\\"))); }),
              KB::TRACE_CRITICAL, 2, KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(Sector("usb"), before);
}

}  // namespace

namespace {

// Outside Windows PE the boot volume is the one the setup key's system partition names by its
// kernel device, without or with the global object; its disk gives the id.
TEST_F(BootMediaTest, OutsideWindowsPeTheSystemPartitionIsTheBootVolume) {
  EXPECT_STREQ(static_cast<char const*>(KB::KWinUtil::GetBootVolume()), kC);
  // The module list gains ntdll.dll and fmifs.dll before the world is reopened, so they are in
  // place when the global object is created.
  Write("modules", Modules({}, {}) +
                       "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n");
  ASSERT_EQ(OsdDeinitEnvironmentManager(), 0u);
  ASSERT_EQ(oswin::UnbindSystemImports(), 0u);
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
  // The tracker is stopped before the global object is created and started again only after that
  // object is gone; the two pairs have to stay nested this way.
  StopTracker();
  ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
  EXPECT_STREQ(static_cast<char const*>(KB::KWinUtil::GetBootVolume()), kC);
  KB::KDriveLayout layout;
  // The expected id is read straight from disk 0's table, independently of the boot volume lookup
  // being tested.
  layout.GetDriveLayout(KB::KString("\\\\.\\PhysicalDrive0"));
  unsigned long id = 0;
  // Thrown hands back an error object with nothing set when the call does not throw, so the id
  // leaves the lambda through the captured reference.
  const KB::KError error = Thrown([&id] { id = KB::KWinUtil::GetBootDriveId(); });
  EXPECT_FALSE(error.IsErrorSet()) << error.GetSummary();
  EXPECT_EQ(id, layout.GetMbrDiskSignature());
  EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
  StartTracker(false);
}

// In Windows PE the boot volume is the RAM disk X:, whose disk gives the id, opened as \\.\X:;
// the setup key is not read then. X: on the GPT disk has no id.
TEST_F(BootMediaTest, InWindowsPeTheBootVolumeIsXAndItsDiskGivesTheId) {
  struct Case {
    const char* what;
    const char* extent;  // X:'s place: disk, offset, length
    bool mbr;
  };
  // Both extents match a partition made in SetUp: 8 MiB at 1 MiB on disk 0, and 1 MiB at 1 MiB on
  // the GPT disk 3.
  const Case cases[] = {{"an MBR disk", "0,1048576,8388608", true},
                        {"a GPT disk", "3,1048576,1048576", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("registry", "");
    Write("drives", "[drives]\nC=c\nE=e\nF=f\nX=c\n");
    // The whole volume set is replaced: the volume that was C: now carries the letter X, and E:
    // and F: have no entry.
    Write("volumeset", std::string("[{c0000000-0000-0000-0000-00000000000c}]\nletter=X\nextent=") +
                           c.extent + "\n");
    Write("modules",
          Modules({}, {}) +
              "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n");
    ASSERT_EQ(OsdDeinitEnvironmentManager(), 0u);
    ASSERT_EQ(oswin::UnbindSystemImports(), 0u);
    W32SimCloseWorld();
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
    StopTracker();
    ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
    // The mode is kept in the global object, so it can be set only after SvcInitializeGlobal and
    // has to be set before the boot volume is asked for.
    static_cast<KB::KGlobal*>(SvcGetGlobal())->GetWinpeUtil().SetWinpeMode();
    // The answer here is a drive root, not the GUID name that the same call gives outside Windows
    // PE.
    EXPECT_STREQ(static_cast<char const*>(KB::KWinUtil::GetBootVolume()), "X:\\");
    if (c.mbr) {
      KB::KDriveLayout layout;
      layout.GetDriveLayout(KB::KString("\\\\.\\PhysicalDrive0"));
      unsigned long id = 0;
      const KB::KError error = Thrown([&id] { id = KB::KWinUtil::GetBootDriveId(); });
      EXPECT_FALSE(error.IsErrorSet()) << error.GetSummary();
      EXPECT_EQ(id, layout.GetMbrDiskSignature());
    } else {
      // A GPT disk has no MBR signature to serve as the id, so the call throws instead of
      // returning a made-up number.
      ExpectError(Thrown([] { (void)KB::KWinUtil::GetBootDriveId(); }), KB::TRACE_CRITICAL,
                  SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
    }
    // Each pass takes down its own global object and restarts the tracker, so the next pass and
    // the fixture's teardown find the state they expect.
    EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
    StartTracker(false);
  }
}

// The disk service's preparation of a removable disk: one active NTFS partition, after a clean;
// never on the disks Windows runs from.
TEST_F(BootMediaTest, ARemovableDiskBecomesOneActiveNtfsPartitionButTheSystemsDisksAreRefused) {
  fault_points::Guard points;
  fault_points::SetValue(KB::kVdsFormatPausePoint, 1);
  fault_points::SetValue(KB::kVdsRemovablePausePoint, 1);
  constexpr uint64_t kSize = 64 * kMiB;
  ASSERT_EQ(W32SimCreateDisk(4, "images/stick", kSize, FALSE, nullptr, 0, 7, TRUE), 0u);
  const KB::KVdsApi vds;
  const std::string before = Sector("boot");
  // The refusal has to come before the clean, because a check made after it would already have
  // cost the boot disk its table.
  ExpectError(Thrown([&] { vds.InitializeRemovableDiskDevice(KB::KDisk(0ul), "RESCUE"); }),
              KB::TRACE_CRITICAL, 36, KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(Sector("boot"), before);
  EXPECT_EQ(KB::KDisk(0ul).GetPartitionCount(), 1u);

  vds.InitializeRemovableDiskDevice(KB::KDisk(4ul), "RESCUE");
  // Created after the preparation, so its answers cannot date from the blank disk.
  const KB::KDisk stick(4ul);
  ASSERT_TRUE(stick.IsMbr());
  ASSERT_EQ(stick.GetPartitionCount(), 1u);
  const KB::KDisk::_tagPART_INFO part = stick.GetPartition(0ul);
  EXPECT_EQ(part.mbr.type, 0x07);
  // The record holds the flag as 1, while the table on the disk stores 0x80 for an active entry;
  // both forms are checked.
  EXPECT_EQ(part.mbr.bootIndicator, 1u);
  // The free space after the clean, less one cylinder at the end.
  EXPECT_EQ(part.offset.GetDword64(), 512u);
  // A cylinder is 255 * 63 sectors of 512 bytes, 8,225,280 bytes. Of the 67,108,864 bytes that
  // leaves 58,883,584, and without sector 0 it is 58,883,072.
  EXPECT_EQ(part.length.GetDword64(), kSize - 255 * 63 * 512 - 512);
  EXPECT_EQ(static_cast<uint8_t>(Sector("stick")[446]), 0x80);
  // The world is closed before its files are read, so the text shows its final state. No simulated
  // disk can be used after this point.
  W32SimCloseWorld();
  std::ifstream in(world_ / "volumeset", std::ios::binary);
  const std::string volumes((std::istreambuf_iterator<char>(in)), {});
  // The search text is one unbroken run, so the extent, file system, label and cluster size must
  // all belong to the same volume.
  EXPECT_NE(volumes.find("extent=4,512," + std::to_string(kSize - 255 * 63 * 512 - 512) +
                         "\nfilesystem=NTFS\nlabel=RESCUE\nclustersize=4096\n"),
            std::string::npos)
      << volumes;
  // The device's hot-plug flag was cleared first.
  std::ifstream disks(world_ / "disks", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(disks)), {});
  EXPECT_NE(text.substr(text.find("[4]")).find("devicehotplug=0"), std::string::npos) << text;
}

}  // namespace

namespace {

constexpr char kThreeImage[] = "images/three";

// A disk of three partitions whose first is active, for the active-entry cases, with the
// support catalog that names the disks' devices.
class ActivePartitionTest : public BootMediaTest {
 protected:
  void SetUp() override {
    BootMediaTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(LoadSupportCatalog());
    // Partitions at 1, 2 and 3 MiB fill table entries 0, 1 and 2; entry 3 stays empty.
    const W32SimPartition three[] = {
        {kMiB, kMiB, 0x07, TRUE}, {2 * kMiB, kMiB, 0x0C, FALSE}, {3 * kMiB, kMiB, 0x0B, FALSE}};
    ASSERT_EQ(W32SimCreateDisk(4, kThreeImage, 8 * kMiB, FALSE, three, 3, 7, TRUE), 0u);
  }
};

TEST_F(ActivePartitionTest, TheMarkedEntryIsTheDisksOnlyActiveOneAndNothingElseChanges) {
  const std::string before = Sector("three");
  const KB::KRemovableDiskUtil util;
  // The second argument is a table entry counted from 0, so 2 means the third partition, at 3 MiB.
  const KB::KError error = Thrown([&] { util.MakePartitionActive(4, 2); });
  ASSERT_FALSE(error.IsErrorSet()) << error.GetSummary();
  std::string expected = before;
  // Entries are 16 bytes long and open with their active byte: entry 0 has it at 446, entry 2 at
  // 446 + 32 = 478. Comparing the whole sector shows that no other byte moved.
  expected[446] = 0;
  expected[446 + 32] = static_cast<char>(0x80);
  EXPECT_EQ(Sector("three"), expected);
  EXPECT_EQ(static_cast<uint8_t>(expected[510]), 0x55);
  EXPECT_EQ(static_cast<uint8_t>(expected[511]), 0xAA);

  // The record form finds the entry by offset: partition number 2 sits in entry 1.
  const KB::KDisk disk(4ul);
  const KB::KDisk::_tagPART_INFO second = disk.GetPartition(1ul);
  ASSERT_EQ(second.offset.GetDword64(), 2 * kMiB);
  // Entry 2 is active from the call above, so this call has to clear it as well as set entry 1.
  util.MakePartitionActive(disk, second);
  const std::string after = Sector("three");
  for (int entry = 0; entry < 4; ++entry) {
    SCOPED_TRACE(entry);
    // The active bytes are at 446, 462, 478 and 494. Without the cast, 0x80 would be negative
    // where char is signed and the comparison would fail.
    EXPECT_EQ(static_cast<uint8_t>(after[446 + 16 * entry]), entry == 1 ? 0x80 : 0);
  }
}

TEST_F(ActivePartitionTest, ARefusedMarkThrowsAndLeavesTheTableAsItWas) {
  struct Case {
    const char* what;
    unsigned long disk;
    unsigned long entry;
    const char* image;
    unsigned int code;
    KB::KErrorBase::ERROR_TYPE type;
  };
  // Disk 4 and entry 1 of the last case are valid in themselves, so its error can come only from
  // the injected failure.
  const Case cases[] = {
      // The platform layer's own refusals carry its status: Windows gave no error.
      {"a GPT disk", 3, 0, "gpt", 36, KB::KErrorBase::KB_ERROR},
      {"an entry past the table", 4, 4, "three", 36, KB::KErrorBase::KB_ERROR},
      // A layout read that Windows fails: its error.
      {"a failing layout read", 4, 1, "three", ERROR_ACCESS_DENIED, KB::KErrorBase::WIN32_ERROR},
  };
  const KB::KRemovableDiskUtil util;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Sector(c.image);
    Mark();
    // Only the case that expects a Windows error arms the failing call. It is disarmed right after
    // the attempt, so that it cannot reach the next case or the checks behind the loop.
    if (c.type == KB::KErrorBase::WIN32_ERROR) W32SimFailCalls("DeviceIoControl", 1, c.code);
    ExpectError(Thrown([&] { util.MakePartitionActive(c.disk, c.entry); }), KB::TRACE_CRITICAL,
                c.code, c.type);
    W32SimFailCalls("DeviceIoControl", 0, 0);
    EXPECT_EQ(Sector(c.image), before);
    // Each refusal is logged exactly once, with entry and disk; the second case looks for "Failed
    // to mark partition 4 active on disk 4".
    EXPECT_EQ(Lines("Failed to mark partition " + std::to_string(c.entry) + " active on disk " +
                    std::to_string(c.disk))
                  .size(),
              1u);
  }
  // A record whose offset starts no entry.
  KB::KDisk::_tagPART_INFO none;
  // The index alone would name an existing partition. The offset decides: 5 MiB is none of 1, 2 or
  // 3 MiB, and the call fails with its own code, 64.
  none.index = 1;
  none.offset = KB::KQword(5 * kMiB);
  const std::string before = Sector("three");
  ExpectError(Thrown([&] { util.MakePartitionActive(KB::KDisk(4ul), none); }), KB::TRACE_CRITICAL,
              64, KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(Sector("three"), before);
}

TEST_F(BootMediaTest, BootCodeIsValidWithItsSignatureAndSomeCode) {
  struct Case {
    const char* what;
    std::string code;  // bytes 0 to 439
    std::string signature;
    bool valid;
  };
  // Validity takes the bytes 0x55 at 510 and 0xAA at 511, in that order, and code that is not all
  // zero; a zero first byte does not matter. The missing signature is built with a length because
  // a literal of zero bytes would end at its first one.
  const Case cases[] = {
      {"code and signature", std::string(440, 'B'), "\x55\xAA", true},
      {"code opening with a zero byte", std::string(1, '\0') + std::string(439, 'B'), "\x55\xAA",
       true},
      {"a zero sector before its signature", std::string(440, '\0'), "\x55\xAA", false},
      {"no signature", std::string(440, 'B'), std::string(2, '\0'), false},
      {"the signature's bytes swapped", std::string(440, 'B'), "\xAA\x55", false},
  };
  const KB::KRemovableDiskUtil util;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both ranges are written anew for each case, so nothing carries over. Bytes 440 to 509 stay
    // untouched and with them the partition that E: lies in.
    Put("usb", 0, c.code);
    Put("usb", 510, c.signature);
    EXPECT_EQ(util.HasValidBootCode(KB::KDisk(1ul)), c.valid);
    EXPECT_EQ(util.HasValidBootCode(KB::KVolume(KB::KString("E:\\dir"))), c.valid);
  }
}

TEST_F(BootMediaTest, AFailedBootSectorWriteIsReportedAndTheSectorStays) {
  const std::string before = Sector("usb");
  const KB::KRemovableDiskUtil util;
  // The failure is injected at the write, so everything before it, such as reading the boot disk,
  // runs as usual.
  W32SimFailCalls("WriteFile", 1, ERROR_DISK_FULL);
  const KB::KError error = Thrown([&] { util.CopyBootSector(KB::KDisk(1ul)); });
  W32SimFailCalls("WriteFile", 0, 0);
  ASSERT_TRUE(error.IsErrorSet());
  EXPECT_EQ(Sector("usb"), before);
  // The USB disk never had boot code of its own, so a false answer fits a sector that was left
  // alone.
  EXPECT_FALSE(util.HasValidBootCode(KB::KDisk(1ul)));
}

TEST_F(BootMediaTest, PreparingForBootPartitionsASuperfloppyAndCopiesTheBootCode) {
  fault_points::Guard points;
  fault_points::SetValue(KB::kVdsFormatPausePoint, 1);
  fault_points::SetValue(KB::kVdsRemovablePausePoint, 1);
  const KB::KRemovableDiskUtil util;

  // A partitioned disk only gets the boot code.
  const std::string usb = Sector("usb");
  // E: already lies in a partition, so nothing is cleaned or formatted: the table and the
  // partition count stay as they were.
  util.PrepareForBoot(KB::KVolume(KB::KString("E:\\")));
  EXPECT_EQ(Sector("usb").substr(0, 440), std::string(440, 'B'));
  EXPECT_EQ(Sector("usb").substr(440), usb.substr(440));
  EXPECT_EQ(KB::KDisk(1ul).GetPartitionCount(), 1u);

  // The superfloppy becomes one active NTFS partition with the boot code, keeping its label.
  EXPECT_FALSE(util.HasValidBootCode(KB::KDisk(2ul)));
  const KB::KVolume floppy{KB::KString("F:\\")};
  // The label is read first because the preparation replaces the volume; read afterwards, it would
  // prove nothing about the one that was there. Here it is the STICK of the volume set.
  const KB::KString label = floppy.GetLabel();
  util.PrepareForBoot(floppy);
  const std::string sector = Sector("floppy");
  // The boot code must be written after the partitioning, as both use sector 0: code, active byte
  // and type 0x07 have to stand there together at the end.
  EXPECT_EQ(sector.substr(0, 440), std::string(440, 'B'));
  EXPECT_EQ(static_cast<uint8_t>(sector[446]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(sector[446 + 4]), 0x07);
  EXPECT_TRUE(util.HasValidBootCode(KB::KDisk(2ul)));
  const KB::KDisk disk(2ul);
  ASSERT_TRUE(disk.IsMbr());
  EXPECT_EQ(disk.GetPartitionCount(), 1u);
  W32SimCloseWorld();
  std::ifstream in(world_ / "volumeset", std::ios::binary);
  const std::string volumes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(volumes.find("extent=2,"), std::string::npos) << volumes;
  EXPECT_NE(volumes.find(std::string("label=") + static_cast<char const*>(label) + "\n"),
            std::string::npos)
      << volumes;
}

TEST_F(BootMediaTest, PreparingTheSystemsOwnDiskIsRefusedAndWritesNothing) {
  const std::string before = Sector("boot");
  const KB::KRemovableDiskUtil util;
  // Disk 0 is already partitioned, so it would need only the boot code; it is refused with the
  // same code 36 as a direct CopyBootSector.
  ExpectError(Thrown([&] { util.PrepareForBoot(KB::KVolume(KB::KString("C:\\Windows"))); }),
              KB::TRACE_CRITICAL, 36, KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(Sector("boot"), before);
}

}  // namespace

namespace {

constexpr size_t kLarge = 4096;
const char kG[] = "G:\\";
const char kH[] = "H:\\";

// Disks of 4,096-byte sectors beside the boot disk C: of 512-byte ones: a superfloppy G: on
// disk 1 and a USB disk H: of one partition on disk 2, whose sector 0 holds bytes behind its
// first 512 that a copy of the boot code must keep.
class LargeSectorBootMediaTest : public BootMediaWorldTest {
 protected:
  // With 4,096-byte sectors a cylinder of 255 * 63 sectors takes 65,802,240 bytes, nearly 63 MiB.
  // The disk has to be clearly larger for a partition to remain once one cylinder is left free.
  static constexpr uint64_t kFloppySize = 128 * kMiB;
  void SetUp() override {
    BootMediaWorldTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* folder : {"c/Windows", "g", "h", "images"})
      fs::create_directories(world_ / folder);
    OpenMachine("[drives]\nC=c\nG=g\nH=h\n",
                "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\nextent=0,1048576,8388608\n"
                "[{90000000-0000-0000-0000-000000000009}]\nletter=G\nextent=1,0," +
                    std::to_string(kFloppySize) +
                    "\ndrive=2\nlabel=LARGE\n"
                    "[{a0000000-0000-0000-0000-00000000000a}]\nletter=H\nextent=2,2097152,"
                    "4194304\ndrive=2\n");
    if (HasFatalFailure()) return;
    const W32SimPartition boot[] = {{kMiB, 8 * kMiB, 0x07, TRUE}};
    const W32SimPartition usb[] = {{2 * kMiB, 4 * kMiB, 0x0C, FALSE}};
    ASSERT_EQ(W32SimCreateDisk(0, "images/boot", 16 * kMiB, FALSE, boot, 1, 3, FALSE), 0u);
    ASSERT_EQ(W32SimCreateDiskOfSectors(1, "images/floppy", kFloppySize, kLarge, FALSE, nullptr, 0,
                                        7, TRUE),
              0u);
    ASSERT_EQ(W32SimCreateDiskOfSectors(2, "images/usb", 16 * kMiB, kLarge, FALSE, usb, 1, 7, TRUE),
              0u);
    ASSERT_NO_FATAL_FAILURE(StartEnvironment());
    Put("boot", 0, std::string(440, 'B'));
    // Fills bytes 512 to 4095 only, so the table and signature written with the disk are kept.
    Put("usb", 512, std::string(kLarge - 512, 'T'));
  }
};

// The target's whole sector is written: bytes 0 to 439 from the boot disk, bytes 440 to the
// sector's end as they were read (signature, table and the bytes behind the first 512).
TEST_F(LargeSectorBootMediaTest, TheBootCodeGoesIntoTheWholeSectorOfALargeSectorDisk) {
  const KB::KRemovableDiskUtil util;
  EXPECT_FALSE(util.HasValidBootCode(KB::KDisk(2ul)));
  // Sector has to be given the size here; 512 bytes would leave out the part that this test is
  // about.
  const std::string before = Sector("usb", kLarge);
  util.CopyBootSector(KB::KVolume(KB::KString(kH)));
  const std::string after = Sector("usb", kLarge);
  EXPECT_EQ(after.substr(0, 440), std::string(440, 'B'));
  EXPECT_EQ(after.substr(440), before.substr(440));
  // The comparison with the earlier bytes would also hold for an empty tail; this shows that the
  // marked bytes were there and stayed.
  EXPECT_EQ(after.substr(512), std::string(kLarge - 512, 'T'));
  EXPECT_EQ(static_cast<uint8_t>(after[446 + 4]), 0x0C);
  EXPECT_TRUE(util.HasValidBootCode(KB::KDisk(2ul)));
  EXPECT_TRUE(util.HasValidBootCode(KB::KVolume(KB::KString(kH))));
  const KB::KDisk disk(2ul);
  ASSERT_EQ(disk.GetPartitionCount(), 1u);
  // Table entries count in the disk's own sectors, so 2 MiB is sector 512 here and would be sector
  // 4096 on a disk of 512-byte sectors.
  EXPECT_EQ(disk.GetPartition(0ul).offset.GetDword64(), 2 * kMiB);
}

// A boot disk of 4,096-byte sectors gives its first 440 bytes, and nothing of the rest of its
// sector, to a disk of 512-byte sectors and to one of 4,096-byte sectors.
TEST_F(LargeSectorBootMediaTest, ABootDiskOfLargeSectorsGivesOnlyItsBootCode) {
  ASSERT_EQ(W32SimRemoveDisk(0), 0u);
  // The new boot disk takes the old one's number and partition, so C:'s extent 0,1048576,8388608
  // still fits it.
  const W32SimPartition boot[] = {{kMiB, 8 * kMiB, 0x07, TRUE}};
  ASSERT_EQ(
      W32SimCreateDiskOfSectors(0, "images/boot4k", 16 * kMiB, kLarge, FALSE, boot, 1, 3, FALSE),
      0u);
  const W32SimPartition one[] = {{kMiB, kMiB, 0x0C, FALSE}};
  ASSERT_EQ(W32SimCreateDisk(3, "images/small", 8 * kMiB, FALSE, one, 1, 7, TRUE), 0u);
  Put("boot4k", 0, std::string(440, 'L') + std::string(kLarge - 440 - 512, 'x'));
  Put("boot4k", 1024, std::string(kLarge - 1024, 'x'));
  struct Case {
    unsigned long disk;
    const char* image;
    size_t sector;
  };
  // One target has smaller sectors than the source and one has the same size, so the copy cannot
  // rely on the source's sector size for its write.
  const Case cases[] = {{3, "small", 512}, {2, "usb", kLarge}};
  const KB::KRemovableDiskUtil util;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string before = Sector(c.image, c.sector);
    util.CopyBootSector(KB::KDisk(c.disk));
    const std::string after = Sector(c.image, c.sector);
    EXPECT_EQ(after.substr(0, 440), std::string(440, 'L'));
    // An x in this range would have come from the boot disk's sector and would mean that more than
    // 440 bytes were taken over.
    EXPECT_EQ(after.substr(440), before.substr(440));
    EXPECT_TRUE(util.HasValidBootCode(KB::KDisk(c.disk)));
  }
}

// A superfloppy of 4,096-byte sectors becomes one active NTFS partition from its second sector
// with the volume's label and the boot code.
TEST_F(LargeSectorBootMediaTest, ALargeSectorSuperfloppyIsPreparedForBoot) {
  fault_points::Guard points;
  fault_points::SetValue(KB::kVdsFormatPausePoint, 1);
  fault_points::SetValue(KB::kVdsRemovablePausePoint, 1);
  const KB::KRemovableDiskUtil util;
  // The braces matter: with parentheses in their place the line would declare a function with a
  // parameter named kG.
  const KB::KVolume floppy{KB::KString(kG)};
  ASSERT_TRUE(util.IsSuperfloppy(floppy));
  EXPECT_FALSE(util.IsSuperfloppy(KB::KVolume(KB::KString(kH))));
  const KB::KString label = floppy.GetLabel();
  util.PrepareForBoot(floppy);

  const std::string sector = Sector("floppy", kLarge);
  EXPECT_EQ(sector.substr(0, 440), std::string(440, 'B'));
  EXPECT_EQ(static_cast<uint8_t>(sector[446]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(sector[446 + 4]), 0x07);
  EXPECT_TRUE(util.HasValidBootCode(KB::KDisk(1ul)));
  const KB::KDisk disk(1ul);
  ASSERT_TRUE(disk.IsMbr());
  ASSERT_EQ(disk.GetPartitionCount(), 1u);
  const KB::KDisk::_tagPART_INFO part = disk.GetPartition(0ul);
  // The free space behind sector 0, less a cylinder of 4,096-byte sectors at the end.
  const uint64_t length = kFloppySize - 255 * 63 * kLarge - kLarge;
  EXPECT_EQ(part.offset.GetDword64(), kLarge);
  EXPECT_EQ(part.length.GetDword64(), length);
  // The start counted in sectors: offset 4,096 divided by 4,096 is 1. A count in 512-byte units
  // would give 8.
  EXPECT_EQ(part.mbr.hiddenSectors, 1u);
  W32SimCloseWorld();
  std::ifstream in(world_ / "volumeset", std::ios::binary);
  const std::string volumes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(volumes.find("extent=1,4096," + std::to_string(length) + "\nfilesystem=NTFS\nlabel=" +
                         static_cast<char const*>(label) + "\nclustersize=4096\n"),
            std::string::npos)
      << volumes;
}

}  // namespace
