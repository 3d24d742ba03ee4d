// Disks and partitions through the Windows layer: opens through device names of their own,
// geometry, layouts read in growing buffers, partition records, the active partition written
// into sector 0, and whether a partition's volume is mounted, without mounting it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "machine_world.h"
#include "sup/memory.h"
#include "sup/osdwindisk.h"
#include "sup/status.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
// The mode of nearly all opens here; the handle used to write a partition record back is opened
// with 15 instead.
constexpr uint32_t kReadShared = 13;

// Disk 0: MBR with four partitions, the first active; disk 1: GPT with two.
const std::vector<WorldDisk> kDisks = {
    {0,
     64 * kMiB,
     false,
     {{kMiB, 8 * kMiB, 0x07, TRUE},
      {16 * kMiB, 8 * kMiB, 0x0C, FALSE},
      {32 * kMiB, 8 * kMiB, 0x07, FALSE},
      {48 * kMiB, 8 * kMiB, 0x83, FALSE}}},
    {1, 16 * kMiB, true, {{kMiB, kMiB, 0, FALSE}, {4 * kMiB, kMiB, 0, FALSE}}},
};

using WindowsDiskTest = MachineWorldFixture;

// Two rounds show that a closed disk can be opened again under a fresh name, with nothing of the
// first round in the way.
TEST_F(WindowsDiskTest, EachOpenDefinesItsOwnNameAndRemovesItAgain) {
  Start({}, kDisks);
  for (int round = 0; round < 2; ++round) {
    SVC_FILE_HANDLE disk = SVC_INVALID_FILE_HANDLE;
    ASSERT_EQ(SvcExtOpenDisk(0, kReadShared, &disk), SVC_OK);
    uint32_t number = 99;
    EXPECT_EQ(SvcExtGetDiskIndex(disk, &number), SVC_OK);
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(SvcExtCloseFile(disk), SVC_OK);
  }
  // Two rounds, each with one call to define the name and one to remove it.
  EXPECT_EQ(W32SimCallCount("DefineDosDeviceW"), 4u);
  // Nothing stays defined: only the disks' own names are left.
  WCHAR names[256];
  // A null name lists all device names, each ended by a zero and the list by one more. The
  // returned length counts those zeros, which is why the expected text ends in two.
  const DWORD listed = QueryDosDeviceW(nullptr, names, 256);
  EXPECT_EQ(std::u16string(names, listed),
            std::u16string(u"PhysicalDrive0") + u'\0' + u"PhysicalDrive1" + u'\0' + u'\0');

  SVC_FILE_HANDLE partition = SVC_INVALID_FILE_HANDLE;
  ASSERT_EQ(SvcExtOpenPartition(1, 2, kReadShared, &partition), SVC_OK);
  uint32_t index = 0;
  EXPECT_EQ(SvcExtGetDiskIndex(partition, &index), SVC_OK);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(SvcExtCloseFile(partition), SVC_OK);
  // `partition` still holds the value of the handle closed above, so the next check proves that a
  // failed open resets it.
  EXPECT_EQ(SvcExtOpenPartition(1, 3, kReadShared, &partition), SVC_NO_ENTRY);
  EXPECT_EQ(partition, SVC_INVALID_FILE_HANDLE);

  // A name that cannot be defined: 16 for a disk, the mapped error for a partition.
  W32SimFailCalls("DefineDosDeviceW", 2, ERROR_ACCESS_DENIED);
  // Two failures are armed, one for each of these opens.
  EXPECT_EQ(SvcExtOpenDisk(0, kReadShared, &partition), SVC_WIN_NO_DEVICE_NAME);
  EXPECT_EQ(SvcExtOpenPartition(0, 1, kReadShared, &partition), SVC_ACCESS_DENIED);
}

TEST_F(WindowsDiskTest, DeviceNamesPartDiskFromPartitionAndNeverRepeat) {
  Start({}, {});
  std::string first;
  std::string second;
  std::string again;
  // Run together without a separator, disk 1 partition 11 and disk 11 partition 1 would both read
  // 111; the underscore keeps them apart.
  ASSERT_EQ(oswin::RawDevicePath(1, 11, &first), SVC_OK);
  ASSERT_EQ(oswin::RawDevicePath(11, 1, &second), SVC_OK);
  ASSERT_EQ(oswin::RawDevicePath(1, 11, &again), SVC_OK);
  const std::string pid = "." + std::to_string(getpid()) + ".";
  EXPECT_EQ(first.rfind("\\\\.\\", 0), 0u);
  EXPECT_NE(first.find("RawPart1_11" + pid), std::string::npos) << first;
  EXPECT_NE(second.find("RawPart11_1" + pid), std::string::npos) << second;
  // Same disk, partition and process, yet another name: the process id alone does not make a name
  // unique, so two opens of one partition do not collide.
  EXPECT_NE(first, again);
  std::string disk;
  // Partition 0 stands for the whole disk and gives the other form of name.
  ASSERT_EQ(oswin::RawDevicePath(12, 0, &disk), SVC_OK);
  EXPECT_NE(disk.find("RawDisk12" + pid), std::string::npos) << disk;
}

TEST_F(WindowsDiskTest, AnMbrLayoutGrowsItsBufferTwiceAndGeometryComesWhole) {
  Start({}, kDisks);
  SVC_FILE_HANDLE disk = SVC_INVALID_FILE_HANDLE;
  ASSERT_EQ(SvcExtOpenDisk(0, kReadShared, &disk), SVC_OK);
  const uint64_t before = W32SimCallCount("DeviceIoControl");
  SVC_WIN_DRIVE_LAYOUT layout{};
  ASSERT_EQ(SvcExtGetDriveLayout(disk, &layout), SVC_OK);
  // 192 and 384 bytes are short of four 144-byte entries; 768 hold them.
  EXPECT_EQ(W32SimCallCount("DeviceIoControl") - before, 3u);
  EXPECT_EQ(layout.form, SVC_WIN_LAYOUT_EXTENDED);
  // The size is that of the layout itself, 48 bytes of head and four entries, 624 in all, not the
  // 768 bytes of the buffer that received it.
  EXPECT_EQ(layout.size, 48u + 4 * 144);
  const auto* read = static_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(layout.data);
  EXPECT_EQ(read->PartitionCount, 4u);
  EXPECT_EQ(read->PartitionEntry[3].Mbr.PartitionType, 0x83);
  // The layout's data belongs to the caller after a successful read and has to be released, here
  // and in the other tests that read one.
  EXPECT_EQ(SvcReleaseMemory(layout.data), SVC_OK);

  SVC_QWORD cylinders{};
  uint32_t tracks = 0;
  uint32_t sectors = 0;
  uint32_t bytes = 0;
  ASSERT_EQ(SvcExtGetDiskGeometry(disk, &cylinders, &tracks, &sectors, &bytes), SVC_OK);
  // 64 MiB is 67108864 bytes and a cylinder 255 * 63 * 512 = 8225280, so 8 whole cylinders; the
  // rest of the disk is not counted.
  EXPECT_EQ(cylinders.low, static_cast<uint32_t>(64 * kMiB / (255 * 63 * 512)));
  EXPECT_EQ(cylinders.high, 0u);
  EXPECT_EQ(tracks, 255u);
  EXPECT_EQ(sectors, 63u);
  EXPECT_EQ(bytes, 512u);

  // A layout Windows would not take is a failed write, whatever the error.
  SVC_WIN_DRIVE_LAYOUT bad{SVC_WIN_LAYOUT_EXTENDED, 8, &bytes};
  EXPECT_EQ(SvcExtSetDriveLayout(disk, &bad), SVC_WIN_LAYOUT_WRITE_FAILED);
  EXPECT_EQ(SvcExtCloseFile(disk), SVC_OK);
}

// The first partition starts out active, so the call has to clear its indicator as well as set the
// second one's. The filled boot code shows that the rest of the sector survives the write.
TEST_F(WindowsDiskTest, MarkingAPartitionActiveWritesOneBootIndicator) {
  Start({}, kDisks);
  const std::string code(440, '\x33');
  PutSector(0, 0, code);
  ASSERT_EQ(SvcExtMarkPartitionActive(0, 1), SVC_OK);
  const std::string sector = Sector(0, 0);
  EXPECT_EQ(sector.substr(0, 440), code);
  // The four 16-byte entries start at 446, 462, 478 and 494, each with its boot indicator first;
  // 0x80 means active. Index 1 is therefore the entry at 462: the index counts from 0, unlike the
  // partition numbers of SvcExtOpenPartition.
  EXPECT_EQ(static_cast<uint8_t>(sector[446]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>(sector[462]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(sector[478]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>(sector[494]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>(sector[510]), 0x55);
  EXPECT_EQ(static_cast<uint8_t>(sector[511]), 0xAA);
  // The types and extents stay as they were.
  EXPECT_EQ(static_cast<uint8_t>(sector[462 + 4]), 0x0C);

  struct Case {
    uint32_t disk;
    uint32_t index;
    uint32_t status;
  };
  // An MBR has entries 0 to 3, so 4 is out of range; disk 1 is GPT and has no boot indicator to
  // set; disk 5 does not exist.
  const Case refused[] = {{0, 4, SVC_BAD_ARGUMENT}, {1, 0, SVC_BAD_ARGUMENT}, {5, 0, SVC_NO_ENTRY}};
  const std::string mbr = Sector(0, 0);
  // The first three sectors of a GPT disk hold the protective MBR, the header and the first
  // entries, so a stray write to any of these would show.
  const std::string gpt = Sector(1, 0) + Sector(1, 512) + Sector(1, 1024);
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << c.disk << "/" << c.index);
    EXPECT_EQ(SvcExtMarkPartitionActive(c.disk, c.index), c.status);
  }
  EXPECT_EQ(Sector(0, 0), mbr);
  EXPECT_EQ(Sector(1, 0) + Sector(1, 512) + Sector(1, 1024), gpt);
}

// Version 5.0 is Windows 2000. The call is refused and sector 0 stays as it was, while reads fall
// back to the older, smaller records.
TEST_F(WindowsDiskTest, BeforeXpNoPartitionIsMarked) {
  Start({{"version", "[version]\nplatform=2\nmajor=5\nminor=0\n"}}, kDisks);
  const std::string before = Sector(0, 0);
  EXPECT_EQ(SvcExtMarkPartitionActive(0, 1), SVC_NOT_SUPPORTED);
  EXPECT_EQ(Sector(0, 0), before);
  // The older records serve the other calls.
  SVC_FILE_HANDLE disk = SVC_INVALID_FILE_HANDLE;
  ASSERT_EQ(SvcExtOpenPartition(0, 2, kReadShared, &disk), SVC_OK);
  SVC_WIN_PARTITION_INFO info{};
  ASSERT_EQ(SvcExtGetPartitionInfo(disk, &info), SVC_OK);
  EXPECT_EQ(info.offset, 16 * kMiB);
  EXPECT_EQ(info.type, 0x0Cu);
  SVC_WIN_DRIVE_LAYOUT layout{};
  ASSERT_EQ(SvcExtGetDriveLayout(disk, &layout), SVC_OK);
  EXPECT_EQ(layout.form, SVC_WIN_LAYOUT_OLD);
  // The older form has an 8-byte head and 32-byte entries: 136 bytes for four partitions, against
  // 624 in the extended form.
  EXPECT_EQ(layout.size, 8u + 4 * 32);
  EXPECT_EQ(SvcReleaseMemory(layout.data), SVC_OK);
  EXPECT_EQ(SvcExtCloseFile(disk), SVC_OK);
}

TEST_F(WindowsDiskTest, PartitionRecordsByStyle) {
  std::vector<WorldDisk> disks = kDisks;
  // An unpartitioned disk, added to a copy so that the shared list stays as the other tests expect
  // it.
  disks.push_back({2, 8 * kMiB, false, {}});
  Start({}, disks);
  struct Case {
    const char* what;
    uint32_t disk;
    uint32_t partition;
    uint32_t status;
    uint32_t style;  // as left in the record
    uint32_t number;
    uint64_t offset;
    uint32_t type;
    uint32_t boot;
  };
  // Equals four of the 0xEE bytes the record is filled with before the call, so a field with this
  // value was not written.
  constexpr uint32_t kUntouched = 0xEEEEEEEE;
  // The GPT row fails, yet its number and offset are filled in; callers may use these two despite
  // the status. The raw disk succeeds but leaves style, type and boot indicator unwritten, so
  // success alone does not make those fields valid.
  const Case cases[] = {
      {"mbr", 0, 1, SVC_OK, SVC_WIN_PARTITION_MBR, 1, kMiB, 0x07, 1},
      {"gpt", 1, 2, SVC_NOT_SUPPORTED, kUntouched, 2, 4 * kMiB, kUntouched, kUntouched},
      {"raw", 2, 0, SVC_OK, kUntouched, 0, 0, kUntouched, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
    ASSERT_EQ(c.partition == 0 ? SvcExtOpenDisk(c.disk, kReadShared, &handle)
                               : SvcExtOpenPartition(c.disk, c.partition, kReadShared, &handle),
              SVC_OK);
    SVC_WIN_PARTITION_INFO info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(SvcExtGetPartitionInfo(handle, &info), c.status);
    EXPECT_EQ(info.style, c.style);
    EXPECT_EQ(info.number, c.number);
    EXPECT_EQ(info.offset, c.offset);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.bootIndicator, c.boot);
    if (c.type == 0x07) {
      EXPECT_STRNE(info.typeName, "");
      // Hidden sectors are those before the partition: 1 MiB / 512 = 2048.
      EXPECT_EQ(info.hiddenSectors, kMiB / 512);
    } else {
      EXPECT_EQ(static_cast<uint8_t>(info.typeName[0]), 0xEE);
    }
    EXPECT_EQ(SvcExtCloseFile(handle), SVC_OK);
  }

  // A record written back changes the partition's type; a GPT record is refused.
  SVC_FILE_HANDLE partition = SVC_INVALID_FILE_HANDLE;
  ASSERT_EQ(SvcExtOpenPartition(0, 3, 15, &partition), SVC_OK);
  SVC_WIN_PARTITION_INFO info{};
  ASSERT_EQ(SvcExtGetPartitionInfo(partition, &info), SVC_OK);
  info.type = 0x0B;
  ASSERT_EQ(SvcExtSetPartitionInfo(partition, &info), SVC_OK);
  // Partition 3 is the third entry, two entries of 16 bytes after 446, and its type is at byte 4
  // of the entry: byte 482 of the sector.
  EXPECT_EQ(static_cast<uint8_t>(Sector(0, 0)[446 + 32 + 4]), 0x0B);
  uint32_t number = 0;
  EXPECT_EQ(SvcExtGetPartitionIndex(partition, &number), SVC_OK);
  EXPECT_EQ(number, 3u);
  // The style alone is changed in a record that was accepted a moment ago, so the refusal comes
  // from the style.
  info.style = SVC_WIN_PARTITION_GPT;
  EXPECT_EQ(SvcExtSetPartitionInfo(partition, &info), SVC_NOT_SUPPORTED);
  EXPECT_EQ(SvcExtCloseFile(partition), SVC_OK);
}

TEST_F(WindowsDiskTest, AMountedPartitionIsFoundWithoutMountingAnything) {
  // An extent gives disk, offset and length in bytes. The three match partitions 1 to 3 at 1, 16
  // and 32 MiB, each 8 MiB long; partition 4 at 48 MiB is left without a volume.
  Start({{"drives", "[drives]\nZ=z\n"},
         {"volumeset",
          "[{a0000000-0000-0000-0000-00000000000a}]\nletter=Z\nextent=0,1048576,8388608\n"
          "[{b0000000-0000-0000-0000-00000000000b}]\nmount=Z:\\\\mnt\\\\b\\\\\n"
          "extent=0,16777216,8388608\n"
          "[{c0000000-0000-0000-0000-00000000000c}]\nextent=0,33554432,8388608\n"}},
        kDisks);
  struct Case {
    uint32_t partition;
    uint32_t status;
    uint32_t mounted;
  };
  const Case cases[] = {
      {1, SVC_OK, 1},         // Z: by the letter scan
      {2, SVC_OK, 1},         // by the volumes, mounted at a folder
      {3, SVC_OK, 0},         // a volume with no path
      {4, SVC_NOT_FOUND, 0},  // no volume lies on it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partition);
    // Starts at neither 0 nor 1, so the check below shows that the call writes its answer even
    // when it returns SVC_NOT_FOUND.
    uint32_t mounted = 7;
    EXPECT_EQ(SvcExtIsPartitionMounted(0, c.partition, &mounted), c.status);
    EXPECT_EQ(mounted, c.mounted);
  }
  for (const char* guid :
       {"{a0000000-0000-0000-0000-00000000000a}", "{b0000000-0000-0000-0000-00000000000b}",
        "{c0000000-0000-0000-0000-00000000000c}"}) {
    // All bits are set beforehand, so a state that was never filled in would fail the check as
    // mounted.
    DWORD state = ~DWORD{0};
    ASSERT_EQ(W32SimVolumeState(guid, &state), 0u);
    EXPECT_EQ(state & W32SIM_VOLUME_MOUNTED, 0u) << guid;
  }
  uint32_t disk = 9;
  EXPECT_EQ(SvcExtGetDiskIndexByPath("\\\\.\\Z:", &disk), SVC_OK);
  EXPECT_EQ(disk, 0u);
}

}  // namespace

namespace {

// A device of the world's "devices" file whose controls answer fixed bytes, as a driver that
// miscounts would.
std::string Answer(uint32_t code, const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string value;
  for (const char c : bytes) {
    value += {'\\', 'x', kDigits[(c >> 4) & 15], kDigits[c & 15]};
  }
  char key[32];
  std::snprintf(key, sizeof key, "control.0x%X=", code);
  return key + value + "\n";
}

// The count sits at byte 4 of a drive layout but at byte 0 of a volume's extents, hence `countAt`.
// `size` is the length of the answer and need not agree with the count.
std::string Counted(uint32_t countAt, uint32_t count, size_t size) {
  std::string bytes(size, '\0');
  std::memcpy(bytes.data() + countAt, &count, sizeof count);
  return bytes;
}

TEST_F(WindowsDiskTest, AnswersWhoseCountsReachPastThemAreRefused) {
  struct Case {
    const char* what;
    std::string device;
    uint32_t status;
  };
  // With a 48-byte head and 144-byte entries, 192 bytes hold exactly one entry, while five would
  // need 768. The 40-byte answer is refused although it claims no entries, since the head itself
  // is incomplete.
  const Case cases[] = {
      {"five entries in the room of one", Answer(0x70050, Counted(4, 5, 192)), SVC_BAD_ARGUMENT},
      {"a head cut short", Answer(0x70050, Counted(4, 0, 40)), SVC_BAD_ARGUMENT},
      {"as many entries as there are", Answer(0x70050, Counted(4, 1, 192)), SVC_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start({{"devices", "[\\\\.\\BadDisk]\n" + c.device}}, {});
    SVC_FILE_HANDLE disk = SVC_INVALID_FILE_HANDLE;
    ASSERT_EQ(SvcExtOpenFile("\\\\.\\BadDisk", kReadShared, &disk), SVC_OK);
    SVC_WIN_DRIVE_LAYOUT layout{7, 7, nullptr};
    EXPECT_EQ(SvcExtGetDriveLayout(disk, &layout), c.status);
    if (c.status == SVC_OK) {
      EXPECT_EQ(layout.size, 192u);
      EXPECT_EQ(SvcReleaseMemory(layout.data), SVC_OK);
    } else {
      // A refused answer leaves the caller no memory to release.
      EXPECT_EQ(layout.data, nullptr);
    }
    EXPECT_EQ(SvcExtCloseFile(disk), SVC_OK);
    // Each case has its own devices file, so the world is taken down here in the same order as in
    // the device tests before the next Start.
    EXPECT_EQ(OsdDeinitEnvironmentManager(), 0u);
    EXPECT_EQ(oswin::UnbindSystemImports(), 0u);
    started_ = false;
    W32SimCloseWorld();
  }
}

TEST_F(WindowsDiskTest, ExtentCountsReachingPastTheAnswerAreRefused) {
  // The extents follow an 8-byte head and take 24 bytes each, so 32 bytes hold one; a count of 3
  // would need 80.
  Start({{"devices", "[\\\\.\\BadVolume]\n" + Answer(0x560000, Counted(0, 3, 32)) +
                         "[\\\\.\\GoodVolume]\n" + Answer(0x560000, Counted(0, 1, 32))}},
        {});
  SVC_WIN_DISK_EXTENT extents[2] = {};
  uint32_t count = 9;
  EXPECT_EQ(SvcExtGetVolumeDiskExtents("\\\\.\\BadVolume", &count, 2, extents), SVC_BAD_ARGUMENT);
  // The count keeps its earlier value on a refusal, so callers must look at the status before
  // using it.
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(SvcExtGetVolumeDiskExtents("\\\\.\\GoodVolume", &count, 2, extents), SVC_OK);
  EXPECT_EQ(count, 1u);
}

}  // namespace
