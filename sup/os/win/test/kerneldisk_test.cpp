// The kernel's disk calls in the Windows build, on a world's disk images: boot sectors through
// drive letters, disks found through the disk interface's device set, partitions listed from
// the layout, and the partition table edited, checked against the MBR's own bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine_world.h"
#include "oswinkdisk.h"
#include "oswinlayout.h"
#include "sup/disk.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
// The constants are 64-bit so that products such as 8 * kGiB (2^33) are formed without wrapping.
constexpr uint64_t kGiB = kMiB << 10;
constexpr uint32_t kBothShared = 12;
constexpr char kDiskInterface[] = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";

// Disk 0: MBR, NTFS at 1 MiB and an extended partition at 16 MiB; disk 1: GPT.
const std::vector<WorldDisk> kDisks = {
    {0, 64 * kMiB, false, {{kMiB, 8 * kMiB, 0x07, TRUE}, {16 * kMiB, 32 * kMiB, 0x0F, FALSE}}},
    {1, 16 * kMiB, true, {{kMiB, kMiB, 0, FALSE}}},
};

// A device of the disk interface; its path as the world's file writes it.
std::string DiskDevice(int instance, const std::string& path) {
  // Each backslash is doubled for the world's file: \\.\PhysicalDrive0 goes in as
  // \\\\.\\PhysicalDrive0. The literals in the returned text carry the same doubling in the id.
  std::string escaped;
  for (const char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return "[" + std::to_string(instance) + "]\nid=DISK\\\\" + std::to_string(instance) +
         "\ninterface=" + kDiskInterface + " " + escaped + "\n";
}

// One classic table entry as the MBR holds it (no CHS addresses).
std::string MbrEntry(bool active, uint8_t type, uint64_t offset, uint64_t length) {
  // The entry starts as 16 zero bytes, so the CHS fields at 1 to 3 and 5 to 7 stay zero; the rest
  // is the active flag at 0, the type at 4, the start sector at 8 and the sector count at 12.
  std::string entry(16, '\0');
  entry[0] = static_cast<char>(active ? 0x80 : 0);
  entry[4] = static_cast<char>(type);
  // Both values must be multiples of 512 whose sector numbers fit 32 bits; a remainder would be
  // dropped. 1 MiB becomes sector 2048.
  const uint32_t words[2] = {static_cast<uint32_t>(offset / 512),
                             static_cast<uint32_t>(length / 512)};
  for (int w = 0; w < 2; ++w) {
    // The words go in low byte first whatever the host's byte order: 2048 (0x800) is stored as 00
    // 08 00 00.
    for (int i = 0; i < 4; ++i) entry[8 + 4 * w + i] = static_cast<char>(words[w] >> (8 * i));
  }
  return entry;
}

// Builds the 66 bytes that MbrTable() returns, so the two compare directly. The position in the
// list is the slot in the table; a free slot between used ones has to be passed as 16 zero bytes.
std::string Table(const std::vector<std::string>& entries) {
  std::string table;
  for (const std::string& entry : entries) table += entry;
  // Missing entries become free ones: two given entries take 32 bytes and the other 32 are zeros.
  // A fifth entry would be cut off.
  table.resize(64, '\0');
  return table + "\x55\xAA";
}

class KernelDiskTest : public MachineWorldFixture {
 protected:
  // Bytes 446 to 511 of the first sector: four entries of 16 bytes and the two signature bytes.
  // They come from the disk image, not from the calls under test.
  std::string MbrTable() const { return Sector(0, 0).substr(446, 66); }
  // Describes a range on disk 0. The number and the boot indicator stay 0, so a test that needs
  // them sets them afterwards.
  SVC_WIN_PARTITION_INFO Description(uint64_t offset, uint64_t length, uint32_t type) const {
    SVC_WIN_PARTITION_INFO info{};
    info.style = SVC_WIN_PARTITION_MBR;
    info.disk = 0;
    info.offset = offset;
    info.length = length;
    info.type = type;
    return info;
  }
  // The kernel's calls take the system-neutral type; this passes the same object under that type
  // without copying it, so the description must outlive the call.
  static const SVC_PARTITION_INFO* Kernel(const SVC_WIN_PARTITION_INFO& info) {
    return reinterpret_cast<const SVC_PARTITION_INFO*>(&info);
  }
  // A create writes the new partition's number back into its description.
  static SVC_PARTITION_INFO* Kernel(SVC_WIN_PARTITION_INFO& info) {
    return reinterpret_cast<SVC_PARTITION_INFO*>(&info);
  }
};

TEST_F(KernelDiskTest, ABootSectorIsReadAndWrittenAtItsDrivesSector) {
  // C: lies at 1 MiB of disk 0 (8 GiB, sparse), so its sector 2^23 sits past 4 GiB.
  Start({{"drives", "[drives]\nC=c\n"},
         {"volumeset",
          "[{a0000000-0000-0000-0000-00000000000a}]\nletter=C\n"
          "extent=0,1048576,6442450944\n"}},
        {{0, 8 * kGiB, false, {{kMiB, 6 * kGiB, 0x07, TRUE}}}});
  const std::string first(512, 'F');
  const std::string far(512, 'H');
  PutSector(0, kMiB, first);
  // Sector 2^23 times 512 is 2^32. An offset computed in 32 bits would wrap to 0 and hand back the
  // 'F' sector, which is why the two sectors hold different bytes.
  PutSector(0, kMiB + (uint64_t{1} << 32), far);
  struct Case {
    uint32_t sector;
    std::string bytes;
  };
  for (const Case& c : {Case{0, first}, Case{1u << 23, far}}) {
    SCOPED_TRACE(c.sector);
    std::string read(512, '\0');
    // Drives count from A: as 1, so 3 is C: and 4 would be D:.
    ASSERT_EQ(OsdBiosReadBootSector(3, c.sector, read.data()), SVC_OK);
    EXPECT_EQ(read, c.bytes);
  }
  std::string kernelRead(512, '\0');
  // The kernel's call takes no sector number and must deliver sector 0.
  ASSERT_EQ(SvcBiosReadBootSector(3, kernelRead.data()), SVC_OK);
  EXPECT_EQ(kernelRead, first);

  const std::string boot(512, '\x5A');
  // Writing sector 1 must land 512 bytes into the volume and leave sector 0 alone, which the two
  // image checks below confirm.
  ASSERT_EQ(OsdBiosWriteBootSector(3, 1, boot.data()), SVC_OK);
  EXPECT_EQ(Sector(0, kMiB + 512), boot);
  EXPECT_EQ(Sector(0, kMiB), first);
}

// On drives of 512- and 4,096-byte sectors a boot-sector call moves the caller's 512 bytes at
// sector number x 512 of the drive: a read hands out those bytes of the device sector holding
// them, a write changes them alone.
class BootSectorTest : public KernelDiskTest, public testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    KernelDiskTest::SetUp();
    // The test parameter ends the disk's description as its sector size. The volume's extent
    // matches the partition: 1048576 is 1 MiB and 8388608 is 8 MiB.
    Start({{"drives", "[drives]\nC=c\n"},
           {"volumeset",
            "[{a0000000-0000-0000-0000-00000000000a}]\nletter=C\n"
            "extent=0,1048576,8388608\n"}},
          {{0, 16 * kMiB, false, {{kMiB, 8 * kMiB, 0x07, TRUE}}, 3, false, GetParam()}});
    // The first 16 pieces of 512 bytes of C:, each of its own byte.
    for (uint32_t piece = 0; piece < kPieces; ++piece) {
      PutSector(0, kMiB + piece * 512, Piece(piece));
    }
  }
  // 16 pieces are 8,192 bytes, so with 4,096-byte sectors they span two device sectors: pieces 0
  // to 7 and 8 to 15. The letters run from 'a' to 'p'.
  static constexpr uint32_t kPieces = 16;
  static std::string Piece(uint32_t piece) {
    return std::string(512, static_cast<char>('a' + piece));
  }
  // Reads the pieces back from the image itself, so a write that spills over into a neighbour
  // shows up even if the call's own read would hide it.
  std::string Pieces() const {
    std::string all;
    for (uint32_t piece = 0; piece < kPieces; ++piece) all += Sector(0, kMiB + piece * 512);
    return all;
  }
};

TEST_P(BootSectorTest, OnlyTheCallersBytesOfTheDrivesSectorAreReadAndWritten) {
  // The numbers sit around the edges of 4,096-byte sectors: 0 and 7 are the first and last piece
  // of one, 8 and 15 of the next. Sector 9 starts at byte 4,608, which is 512 bytes into the
  // second device sector.
  for (const uint32_t sector : {0u, 1u, 7u, 8u, 9u, 15u}) {
    SCOPED_TRACE(sector);
    std::string read(512, '\0');
    ASSERT_EQ(OsdBiosReadBootSector(3, sector, read.data()), SVC_OK);
    EXPECT_EQ(read, Piece(sector));
  }
  std::string kernelRead(512, '\0');
  ASSERT_EQ(SvcBiosReadBootSector(3, kernelRead.data()), SVC_OK);
  EXPECT_EQ(kernelRead, Piece(0));

  std::string expected = Pieces();
  // The expected bytes build up over the loop, so a later write must also keep the earlier ones.
  // Sectors 9 and 15 share a 4,096-byte sector: writing 15 has to preserve what 9 just received.
  for (const uint32_t sector : {9u, 0u, 15u}) {
    SCOPED_TRACE(sector);
    // Capitals differ from the lower-case letters laid down in SetUp: sector 9 turns from 'j' to
    // 'J'.
    const std::string boot(512, static_cast<char>('A' + sector));
    ASSERT_EQ(OsdBiosWriteBootSector(3, sector, boot.data()), SVC_OK);
    expected.replace(sector * 512, 512, boot);
    EXPECT_EQ(Pieces(), expected);
    std::string back(512, '\0');
    ASSERT_EQ(OsdBiosReadBootSector(3, sector, back.data()), SVC_OK);
    EXPECT_EQ(back, boot);
  }
}

TEST_P(BootSectorTest, AFailedTransferChangesNothing) {
  const std::string before = Pieces();
  const std::string boot(512, 'Z');
  std::string buffer(512, '\0');
  // One failing WriteFile must come back as the boot-sector write status, not as the Windows
  // error, with the image unchanged.
  W32SimFailCalls("WriteFile", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(OsdBiosWriteBootSector(3, 9, boot.data()), oswin::kBootSectorWrite);
  EXPECT_EQ(Pieces(), before);
  W32SimFailCalls("ReadFile", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(OsdBiosReadBootSector(3, 9, buffer.data()), oswin::kBootSectorRead);
  // A write that keeps the rest of a larger device sector reads it first; that read failing
  // writes nothing.
  if (GetParam() > 512) {
    W32SimFailCalls("ReadFile", 1, ERROR_ACCESS_DENIED);
    // The status names the operation that was asked for: although a ReadFile failed, the caller
    // sees the write status.
    EXPECT_EQ(OsdBiosWriteBootSector(3, 9, boot.data()), oswin::kBootSectorWrite);
    EXPECT_EQ(Pieces(), before);
  }
  // The drive's sector size not known: the call's own 512 bytes, which a drive of larger
  // sectors refuses.
  W32SimFailCalls("DeviceIoControl", 1, ERROR_INVALID_FUNCTION);
  // Sector 9 starts at byte 4,608, which is not a multiple of 4,096, so the plain 512-byte read
  // works on the 512-byte drive and fails on the other.
  const uint32_t read = OsdBiosReadBootSector(3, 9, buffer.data());
  EXPECT_EQ(read, GetParam() == 512 ? uint32_t{SVC_OK} : uint32_t{oswin::kBootSectorRead});
}

// At 512 bytes one call matches one device sector; at 4,096 a device sector holds eight of the
// caller's, so a write has seven others to keep.
INSTANTIATE_TEST_SUITE_P(SectorSizes, BootSectorTest, testing::Values(512u, 4096u));

TEST_F(KernelDiskTest, ADriveOutsideTheAlphabetOrWithoutAVolumeFailsWithItsOwnStatus) {
  Start({{"drives", "[drives]\nC=c\n"},
         {"volumeset",
          "[{a0000000-0000-0000-0000-00000000000a}]\nletter=C\n"
          "extent=0,1048576,8388608\n"}},
        kDisks);
  std::string buffer(512, '\0');
  // The count is taken after Start, so that opens made while the world was set up do not disturb
  // the comparison below.
  const uint64_t opens = W32SimCallCount("CreateFileW");
  // Valid drives run from 1 to 26. 0 and 27 lie just outside, and 0xFFFFFFFF would wrap if the
  // range check added to the number.
  for (const uint32_t drive : {0u, 27u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(drive);
    EXPECT_EQ(OsdBiosReadBootSector(drive, 0, buffer.data()), oswin::kBootSectorRead);
    EXPECT_EQ(OsdBiosWriteBootSector(drive, 0, buffer.data()), oswin::kBootSectorWrite);
  }
  // The refusal comes from the number alone: no CreateFileW was made for any of the three.
  EXPECT_EQ(W32SimCallCount("CreateFileW"), opens);
  // D: has no volume; C: refuses the read.
  EXPECT_EQ(OsdBiosReadBootSector(4, 0, buffer.data()), oswin::kBootSectorRead);
  EXPECT_EQ(OsdBiosWriteBootSector(4, 0, buffer.data()), oswin::kBootSectorWrite);
  W32SimFailCalls("ReadFile", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(OsdBiosReadBootSector(3, 0, buffer.data()), oswin::kBootSectorRead);

  // Sectors other than boot sectors are not served through the BIOS.
  const SVC_QWORD sector{0, 0};
  uint32_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors = 0;
  EXPECT_EQ(SvcBiosRead(3, &sector, 1, buffer.data()), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcBiosWrite(3, &sector, 1, buffer.data()), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcBiosGetDiskGeometry(3, &cylinders, &heads, &sectors), SVC_NOT_HANDLED);
}

TEST_F(KernelDiskTest, DisksAreListedFromTheDeviceSetWithTheirStyleAndSignature) {
  Start(
      {{"devices", DiskDevice(1, "\\\\.\\PhysicalDrive0") + DiskDevice(2, "\\\\.\\PhysicalDrive7") +
                       DiskDevice(3, "\\\\.\\PhysicalDrive1")}},
      kDisks);
  const std::string mbr = Sector(0, 0);
  uint32_t signature = 0;
  std::memcpy(&signature, mbr.data() + 440, 4);
  // A zero signature in the image would make the comparison below pass for a signature that was
  // never read, and the GPT disk's 0 would prove nothing.
  ASSERT_NE(signature, 0u);

  SVC_DISK_FIND find{};
  ASSERT_EQ(SvcFindFirstDisk(0x1234, &find), SVC_OK);
  EXPECT_EQ(find.context, 0x1234u);
  // This points into the find structure itself, so after each SvcFindNextDisk the same pointer
  // shows the next disk.
  const auto* disk = oswin::SystemPart<oswin::DiskFind>(find.system);
  EXPECT_EQ(disk->disk, 0u);
  EXPECT_EQ(disk->style, SVC_WIN_PARTITION_MBR);
  EXPECT_EQ(disk->signature, signature);
  // Whole cylinders only: 67,108,864 bytes divided by 8,225,280 per cylinder gives 8, the
  // remainder being dropped.
  EXPECT_EQ(disk->cylinders, 64 * kMiB / (255 * 63 * 512));
  EXPECT_EQ(disk->tracksPerCylinder, 255u);
  EXPECT_EQ(disk->sectorsPerTrack, 63u);
  EXPECT_EQ(disk->bytesPerSector, 512u);
  // The interface that opens nothing is passed over; the GPT disk shows no signature.
  ASSERT_EQ(SvcFindNextDisk(&find), SVC_OK);
  EXPECT_EQ(disk->disk, 1u);
  EXPECT_EQ(disk->style, SVC_WIN_PARTITION_GPT);
  EXPECT_EQ(disk->signature, 0u);
  EXPECT_EQ(disk->bytesPerSector, 512u);
  EXPECT_EQ(SvcFindNextDisk(&find), SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindDiskClose(&find), SVC_OK);
  // Closing also clears the device set kept in the structure.
  EXPECT_EQ(disk->devices, nullptr);
}

// A Windows 98 world has no device sets: disk numbers are tried in turn.
TEST_F(KernelDiskTest, BeforeWindows2000DisksAreTriedByNumber) {
  // Disks 0 and 3 exist, 1 and 2 do not, so the search has to go on past missing numbers instead
  // of ending at the first gap.
  Start({{"version", "[version]\nplatform=1\nmajor=4\nminor=10\n"}},
        {{0, 64 * kMiB, false, {{kMiB, 8 * kMiB, 0x07, TRUE}}},
         {3, 64 * kMiB, false, {{kMiB, 8 * kMiB, 0x0C, FALSE}}}});
  uint32_t signature = 0;
  std::memcpy(&signature, Sector(3, 0).data() + 440, 4);
  SVC_DISK_FIND find{};
  ASSERT_EQ(SvcFindFirstDisk(0, &find), SVC_OK);
  const auto* disk = oswin::SystemPart<oswin::DiskFind>(find.system);
  // No device set is opened on this path, so the field stays null while the search is running.
  EXPECT_EQ(disk->devices, nullptr);
  EXPECT_EQ(disk->disk, 0u);
  ASSERT_EQ(SvcFindNextDisk(&find), SVC_OK);
  EXPECT_EQ(disk->disk, 3u);
  EXPECT_EQ(disk->style, SVC_WIN_PARTITION_MBR);
  EXPECT_EQ(disk->signature, signature);
  EXPECT_EQ(SvcFindNextDisk(&find), SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindDiskClose(&find), SVC_OK);
}

TEST_F(KernelDiskTest, ADiskWhoseLayoutCannotBeReadIsPassedOver) {
  Start({{"devices",
          DiskDevice(1, "\\\\.\\PhysicalDrive0") + DiskDevice(2, "\\\\.\\PhysicalDrive1")}},
        kDisks);
  // The first disk's number and geometry pass, its layout control fails.
  W32SimFailCallAfter("DeviceIoControl", 2, ERROR_ACCESS_DENIED);
  SVC_DISK_FIND find{};
  // The failure does not surface as a status: the first find already succeeds with disk 1, and
  // nothing is left after it.
  ASSERT_EQ(SvcFindFirstDisk(0, &find), SVC_OK);
  EXPECT_EQ(oswin::SystemPart<oswin::DiskFind>(find.system)->disk, 1u);
  EXPECT_EQ(SvcFindNextDisk(&find), SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindDiskClose(&find), SVC_OK);
}

TEST_F(KernelDiskTest, PartitionsAreListedFromTheLayoutAndGptDisksAreRefused) {
  Start({{"drives", "[drives]\nZ=z\n"},
         {"volumeset",
          "[{a0000000-0000-0000-0000-00000000000a}]\nletter=Z\n"
          "extent=0,1048576,8388608\n"}},
        kDisks);
  SVC_PARTITION_FIND find{};
  // The first argument is the caller's context and the second the disk number.
  ASSERT_EQ(SvcFindFirstPartition(0, 0, &find), SVC_OK);
  const auto* found = oswin::SystemPart<oswin::PartitionFind>(find.system);
  EXPECT_EQ(found->info.number, 1u);
  EXPECT_EQ(found->info.offset, kMiB);
  EXPECT_EQ(found->info.length, 8 * kMiB);
  EXPECT_EQ(found->info.type, 0x07u);
  EXPECT_EQ(found->info.bootIndicator, 1u);
  // Z:'s extent starts at 1048576 on disk 0, the offset of partition 1, which is what makes it
  // count as mounted.
  EXPECT_EQ(found->info.mounted, 1u);
  EXPECT_STREQ(found->info.typeName, "Ntfs/IFS/Advanced Unix");
  ASSERT_EQ(SvcFindNextPartition(&find), SVC_OK);
  EXPECT_EQ(found->info.number, 2u);
  EXPECT_EQ(found->info.offset, 16 * kMiB);
  EXPECT_EQ(found->info.mounted, 0u);
  EXPECT_STREQ(found->info.typeName, "Extended");
  // The table's two free entries are passed over.
  EXPECT_EQ(SvcFindNextPartition(&find), SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindPartitionClose(&find), SVC_OK);
  // The find holds the layout's bytes from the first call until the close, which must release them
  // and clear the pointer.
  EXPECT_EQ(found->layout.data, nullptr);

  // With the flag, the partition that carries Z: is passed over.
  SVC_PARTITION_FIND unmounted{};
  unmounted.disk = 0;
  auto* own = oswin::SystemPart<oswin::PartitionFind>(unmounted.system);
  // SvcFindFirstPartition has no parameter for flags, so this goes to the lower call, with the
  // disk and the flags filled in beforehand.
  own->flags = oswin::kSkipMounted;
  ASSERT_EQ(OsdFindFirstPartition(&unmounted), SVC_OK);
  EXPECT_EQ(own->info.number, 2u);
  EXPECT_EQ(OsdFindPartitionClose(&unmounted), SVC_OK);

  SVC_PARTITION_FIND gpt{};
  EXPECT_EQ(SvcFindFirstPartition(0, 1, &gpt), SVC_NOT_SUPPORTED);
  // A refused first find keeps no layout, so this one needs no close.
  EXPECT_EQ(oswin::SystemPart<oswin::PartitionFind>(gpt.system)->layout.data, nullptr);
  SVC_HANDLE handle = 0;
  // Opening a partition of the GPT disk works; the refusal comes when its table entry is asked
  // for.
  ASSERT_EQ(SvcOpenPartition(1, 1, kBothShared, &handle), SVC_OK);
  SVC_PARTITION_INFO info{};
  EXPECT_EQ(SvcGetPartitionInfo(handle, &info), SVC_NOT_SUPPORTED);
  EXPECT_EQ(SvcClosePartition(handle), SVC_OK);
  // The description claims the MBR style for a disk that is GPT, so the refusals below must come
  // from the disk's own layout and not from the style passed in.
  SVC_WIN_PARTITION_INFO onGpt{SVC_WIN_PARTITION_MBR, 0, 1, 1, kMiB, kMiB, 0, 0, 0, 7, {}};
  EXPECT_EQ(SvcCreatePartition(Kernel(onGpt)), SVC_NOT_SUPPORTED);
  EXPECT_EQ(SvcDeletePartition(Kernel(onGpt)), SVC_NOT_SUPPORTED);
}

TEST_F(KernelDiskTest, APartitionHandleReadsTheDiskAndKnowsItsEntry) {
  Start({}, kDisks);
  const std::string marker(512, 'M');
  PutSector(0, 16 * kMiB, marker);
  SVC_HANDLE handle = 0;
  ASSERT_EQ(SvcOpenPartition(0, 2, kBothShared, &handle), SVC_OK);
  // The offset counts from the start of the disk, not of the partition: partition 2 begins at 16
  // MiB, and that is where the marker is read.
  SVC_QWORD offset{static_cast<uint32_t>(16 * kMiB), 0};
  std::string read(512, '\0');
  ASSERT_EQ(SvcReadPartition(handle, &offset, 512, read.data()), SVC_OK);
  EXPECT_EQ(read, marker);
  // A read moves the caller's offset on by the bytes read, ready for the next one.
  EXPECT_EQ(offset.low, 16 * kMiB + 512);
  SVC_PARTITION_INFO info{};
  ASSERT_EQ(SvcGetPartitionInfo(handle, &info), SVC_OK);
  const auto& got = reinterpret_cast<const SVC_WIN_PARTITION_INFO&>(info);
  EXPECT_EQ(got.number, 2u);
  EXPECT_EQ(got.offset, 16 * kMiB);
  EXPECT_EQ(got.type, 0x0Fu);
  EXPECT_EQ(SvcClosePartition(handle), SVC_OK);

  // Number 3 has no entry, yet the open succeeds; the number is looked up when the information is
  // requested.
  ASSERT_EQ(SvcOpenPartition(0, 3, kBothShared, &handle), SVC_OK);
  EXPECT_EQ(SvcGetPartitionInfo(handle, &info), SVC_NOT_FOUND);
  EXPECT_EQ(SvcClosePartition(handle), SVC_OK);

  SVC_HANDLE disk = 0;
  ASSERT_EQ(SvcOpenDisk(0, kBothShared, &disk), SVC_OK);
  SVC_QWORD at{0, 0};
  std::string sector(512, '\0');
  ASSERT_EQ(SvcReadDisk(disk, &at, 512, sector.data()), SVC_OK);
  EXPECT_EQ(sector, Sector(0, 0));
  SVC_DISK_INFO diskInfo{};
  ASSERT_EQ(SvcGetDiskInfo(disk, &diskInfo), SVC_OK);
  EXPECT_EQ(reinterpret_cast<const oswin::DiskFind*>(diskInfo.system)->bytesPerSector, 512u);
  EXPECT_EQ(SvcCloseDisk(disk), SVC_OK);
}

TEST_F(KernelDiskTest, CreateChangeAndDeleteWriteTheClassicTable) {
  Start({}, kDisks);
  const std::string ntfs = MbrEntry(true, 0x07, kMiB, 8 * kMiB);
  const std::string extended = MbrEntry(false, 0x0F, 16 * kMiB, 32 * kMiB);
  // Checks the test's own encoding against the image before any edit, since the later comparisons
  // rest on it.
  ASSERT_EQ(MbrTable(), Table({ntfs, extended}));

  // 52 to 60 MiB is free: the extended partition ends at 48 MiB and the disk at 64 MiB. The new
  // number is 3, one above the highest in use.
  SVC_WIN_PARTITION_INFO created = Description(52 * kMiB, 8 * kMiB, 0x0C);
  ASSERT_EQ(SvcCreatePartition(Kernel(created)), SVC_OK);
  EXPECT_EQ(created.number, 3u);
  const std::string fat = MbrEntry(false, 0x0C, 52 * kMiB, 8 * kMiB);
  EXPECT_EQ(MbrTable(), Table({ntfs, extended, fat}));

  // The NTFS partition shrinks to 4 MiB and turns FAT32; growing it into the extended one is
  // refused and leaves the table as it was.
  SVC_HANDLE handle = 0;
  ASSERT_EQ(SvcOpenPartition(0, 1, kBothShared, &handle), SVC_OK);
  SVC_WIN_PARTITION_INFO change = Description(kMiB, 4 * kMiB, 0x0B);
  // Without this the change would carry a boot indicator of 0, while the expected entry keeps the
  // active flag.
  change.bootIndicator = 1;
  ASSERT_EQ(SvcSetPartitionInfo(handle, Kernel(change)), SVC_OK);
  const std::string shrunk = MbrEntry(true, 0x0B, kMiB, 4 * kMiB);
  EXPECT_EQ(MbrTable(), Table({shrunk, extended, fat}));
  // The first two fail by range: 1 + 20 MiB reaches past 16 MiB, and 1 + 64 MiB past the 64 MiB
  // disk. The others keep the current range and fail by type alone.
  const SVC_WIN_PARTITION_INFO refusedChanges[] = {
      Description(kMiB, 20 * kMiB, 0x0B),  // into the extended partition
      Description(kMiB, 64 * kMiB, 0x0B),  // past the disk
      Description(kMiB, 4 * kMiB, 0),      // free type
      Description(kMiB, 4 * kMiB, 0x42),   // LDM
      Description(kMiB, 4 * kMiB, 0x87),   // fault-tolerance member
  };
  for (const SVC_WIN_PARTITION_INFO& refused : refusedChanges) {
    SCOPED_TRACE(refused.type);
    EXPECT_EQ(SvcSetPartitionInfo(handle, Kernel(refused)), SVC_BAD_ARGUMENT);
  }
  EXPECT_EQ(MbrTable(), Table({shrunk, extended, fat}));
  EXPECT_EQ(SvcClosePartition(handle), SVC_OK);

  // Deletion goes by disk and number; offset, length and type are left at 0 and still partition 2
  // is found.
  SVC_WIN_PARTITION_INFO gone = Description(0, 0, 0);
  gone.number = 2;
  ASSERT_EQ(SvcDeletePartition(Kernel(gone)), SVC_OK);
  // The freed slot is zeroed where it stands. The FAT32 entry stays in the third slot and is not
  // moved up.
  const std::string afterDelete = Table({shrunk, std::string(16, '\0'), fat});
  EXPECT_EQ(MbrTable(), afterDelete);
  gone.number = 7;
  EXPECT_EQ(SvcDeletePartition(Kernel(gone)), SVC_NOT_FOUND);
  EXPECT_EQ(MbrTable(), afterDelete);
}

TEST_F(KernelDiskTest, ACreationOverlappingAPartitionOrLeavingTheDiskIsRefusedUnwritten) {
  Start({}, kDisks);
  const std::string before = MbrTable();
  struct Case {
    const char* what;
    uint64_t offset;
    uint64_t length;
    uint32_t type;
  };
  // The extended partition covers 16 to 48 MiB, so 44 to 52 MiB lies neither wholly inside nor
  // outside it. The range from 512 with 1 MiB overlaps NTFS by just 512 bytes. The last two cases
  // start at 56 MiB, which is free, so the length or type alone is at fault.
  const Case cases[] = {
      {"starts inside NTFS", 2 * kMiB, kMiB, 0x07},
      {"overlaps NTFS from below", 512, kMiB, 0x07},
      {"equal start", kMiB, kMiB, 0x07},
      {"covers NTFS", 512, 10 * kMiB, 0x07},
      {"ends past the extended one", 44 * kMiB, 8 * kMiB, 0x07},
      {"extended inside extended", 20 * kMiB, 4 * kMiB, 0x05},
      {"past the disk", 56 * kMiB, 16 * kMiB, 0x07},
      {"no length", 56 * kMiB, 0, 0x07},
      {"free type", 56 * kMiB, kMiB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SVC_WIN_PARTITION_INFO info = Description(c.offset, c.length, c.type);
    EXPECT_EQ(SvcCreatePartition(Kernel(info)), oswin::kPartitionOverlap);
    // A refused create must not write a number back.
    EXPECT_EQ(info.number, 0u);
    EXPECT_EQ(MbrTable(), before);
  }
  // The range is free and the type usable, so the GPT style is the one reason left to refuse.
  SVC_WIN_PARTITION_INFO gpt = Description(56 * kMiB, kMiB, 0x07);
  gpt.style = SVC_WIN_PARTITION_GPT;
  EXPECT_EQ(SvcCreatePartition(Kernel(gpt)), SVC_NOT_SUPPORTED);
}

// Hand-made extended layouts for the walker's rules.
class Layout {
 public:
  explicit Layout(const std::vector<oswin::LayoutEntry>& entries)
      : bytes_(48 + 144 * entries.size(), '\0') {
    const auto count = static_cast<uint32_t>(entries.size());
    std::memcpy(bytes_.data() + 4, &count, 4);
    // EXPECT_TRUE rather than ASSERT_TRUE, because GoogleTest's fatal assertions return from the
    // function and cannot be used in a constructor.
    for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(oswin::PutLayoutEntry(Get(), i, entries[i]));
  }
  // The result is a view into bytes_ and owns nothing; it is valid only while this Layout lives.
  SVC_WIN_DRIVE_LAYOUT Get() {
    return {SVC_WIN_LAYOUT_EXTENDED, static_cast<uint32_t>(bytes_.size()), bytes_.data()};
  }

 private:
  std::string bytes_;
};

TEST(DriveLayoutWalkerTest, NewNumbersFollowTheHighestUsedOne) {
  struct Case {
    std::vector<uint32_t> numbers;  // a 0 is a free entry numbered 9
    uint32_t next;
  };
  // {0, 3} gives 4 because the free entry's 9 is ignored, {4, 1} gives 5 because the highest
  // number counts and not the last, and an empty layout starts at 1.
  const Case cases[] = {{{1, 2, 5}, 6}, {{}, 1}, {{0, 3}, 4}, {{4, 1}, 5}};
  for (const Case& c : cases) {
    std::vector<oswin::LayoutEntry> entries;
    uint64_t at = kMiB;
    for (const uint32_t number : c.numbers) {
      entries.push_back({at, kMiB, number == 0 ? 9 : number, number == 0 ? 0u : 7u, 0, 0});
      // Each entry is 1 MiB long and the step is 2 MiB, so the entries never overlap.
      at += 2 * kMiB;
    }
    Layout layout(entries);
    EXPECT_EQ(oswin::NextPartitionNumber(layout.Get()), c.next) << c.numbers.size();
  }
}

TEST(DriveLayoutWalkerTest, ARangeIsFreeOnlyOutsideUsedEntriesOrWhollyInsideAnExtendedOne) {
  Layout layout({{kMiB, 8 * kMiB, 1, 0x07, 0, 0},
                 {16 * kMiB, 32 * kMiB, 2, 0x05, 0, 0},
                 {20 * kMiB, 4 * kMiB, 5, 0x07, 0, 0},
                 {50 * kMiB, kMiB, 9, 0, 0, 0}});
  struct Case {
    const char* what;
    uint64_t offset, length;
    uint32_t type, skip;
    bool free;
  };
  // The skip value is an entry's index: 4 is past the four entries and skips none, 0 leaves out
  // NTFS so that it can grow over itself. Ends are exclusive: 9 to 16 MiB touches both neighbours
  // and is free. With the wrapping length, offset plus length would come to one byte below 60 MiB
  // and seem to fit the disk.
  const Case cases[] = {
      {"logical at the extended one's end", 40 * kMiB, 8 * kMiB, 0x07, 4, true},
      {"over a free entry", 50 * kMiB, kMiB, 0x07, 4, true},
      {"beside NTFS", 9 * kMiB, 7 * kMiB, 0x07, 4, true},
      {"the disk's last byte", 63 * kMiB, kMiB, 0x07, 4, true},
      {"over a logical one", 22 * kMiB, 4 * kMiB, 0x07, 4, false},
      {"at the extended one's start", 16 * kMiB, kMiB, 0x07, 4, false},
      {"extended inside extended", 30 * kMiB, kMiB, 0x0F, 4, false},
      {"one byte past the disk", 63 * kMiB, kMiB + 1, 0x07, 4, false},
      {"offset past the disk", 65 * kMiB, kMiB, 0x07, 4, false},
      {"wrapping length", 60 * kMiB, UINT64_MAX, 0x07, 4, false},
      {"NTFS grown over itself", kMiB, 9 * kMiB, 0x07, 0, true},
      {"NTFS grown into the extended one", kMiB, 16 * kMiB, 0x07, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oswin::RangeFree(layout.Get(), 64 * kMiB, c.offset, c.length, c.type, c.skip), c.free)
        << c.what;
  }
}

TEST(DriveLayoutWalkerTest, ACountPastTheBytesYieldsNoEntries) {
  Layout layout({{kMiB, kMiB, 1, 7, 0, 0}, {4 * kMiB, kMiB, 2, 7, 0, 0}});
  SVC_WIN_DRIVE_LAYOUT whole = layout.Get();
  EXPECT_EQ(oswin::LayoutCount(whole), 2u);
  // The full layout takes 48 + 2 * 144 = 336 bytes. Even at 335, where the first entry is still
  // complete, the count must be 0 and not 1.
  for (uint32_t cut = 0; cut < whole.size; ++cut) {
    SVC_WIN_DRIVE_LAYOUT shorter = whole;
    shorter.size = cut;
    oswin::LayoutEntry entry;
    EXPECT_EQ(oswin::LayoutCount(shorter), 0u) << cut;
    EXPECT_FALSE(oswin::GetLayoutEntry(shorter, 0, &entry)) << cut;
  }
  // The older form reads the same fields at its own offsets.
  std::string old(8 + 32, '\0');
  old[0] = 1;
  old[8 + 24] = 0x06;
  old[8 + 20] = 3;
  // Byte 2 of the little-endian start offset: 0x10 << 16 is 0x100000, or 1 MiB.
  old[8 + 2] = 0x10;  // start 0x100000
  SVC_WIN_DRIVE_LAYOUT older{SVC_WIN_LAYOUT_OLD, static_cast<uint32_t>(old.size()), old.data()};
  oswin::LayoutEntry entry;
  ASSERT_TRUE(oswin::GetLayoutEntry(older, 0, &entry));
  EXPECT_EQ(entry.type, 0x06u);
  EXPECT_EQ(entry.number, 3u);
  EXPECT_EQ(entry.offset, kMiB);
  // The older form holds no style of its own and is reported as MBR.
  EXPECT_EQ(oswin::LayoutStyle(older), SVC_WIN_PARTITION_MBR);
}

}  // namespace
