// The stand-in's disks: images made with their partition tables, opened whole, by partition
// and through DOS device names, raw sector I/O, the layout and partition controls as Windows
// answers them, table damage, and unplugging.
#include "w32sim/disk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "disk_int.h"
#include "world_fixture.h"

namespace {

// The 64-bit type keeps products and sums of offsets in 64 bits; the narrower Win32 fields are
// filled through explicit casts where they are used.
constexpr uint64_t kMiB = 1 << 20;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kUsb = 7;

// Gives a test an open world and two ways to reach a disk image: through the Win32 calls under
// test, and straight through the file under directory_. Checking one against the other shows that
// a change really reached the image.
class DiskTest : public WorldFixture {
 protected:
  // The base SetUp has to run first, since the world is opened and directory_ is used right after
  // it. Image paths such as "images/d0" are relative to that directory.
  void SetUp() override {
    WorldFixture::SetUp();
    Open({});
    std::filesystem::create_directories(directory_ + "/images");
  }
  // Disk 0: 64 MiB, MBR, partition 1 at 1 MiB of 8 MiB (type 7), partition 2 at 16 MiB of
  // 16 MiB (type 0x0C).
  void MakeMbrDisk(DWORD number = 0) {
    // The fields are offset, length, type and boot flag. The entries cover 1 to 9 MiB and 16 to 32
    // MiB, so there is a gap between them and free space up to 64 MiB. Tests rely on these exact
    // numbers.
    const W32SimPartition partitions[] = {{kMiB, 8 * kMiB, 0x07, FALSE},
                                          {16 * kMiB, 16 * kMiB, 0x0C, FALSE}};
    // A failed ASSERT returns from this helper alone, which works because the helper returns void.
    // The image is named after the disk number, so disk 0 is "d0", the name that Image and
    // PutImage are given later.
    ASSERT_EQ(W32SimCreateDisk(number, ("images/d" + std::to_string(number)).c_str(), 64 * kMiB,
                               FALSE, partitions, 2, kUsb, TRUE),
              ERROR_SUCCESS);
  }
  // On failure the caller gets INVALID_HANDLE_VALUE and can read GetLastError at once, because
  // nothing runs after CreateFileW. Sharing both read and write lets a test hold a disk and one of
  // its partitions open together.
  static HANDLE OpenDevice(const char16_t* name, DWORD access = kReadWrite) {
    return CreateFileW(name, access, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  // Reads the whole file again at each call, so the result shows the image as it is at that moment
  // and can be kept as a snapshot for a later comparison.
  std::string Image(const std::string& name) const { return Read("images/" + name); }
  void PutImage(const std::string& name, uint64_t offset, const std::string& bytes) {
    std::fstream out(directory_ + "/images/" + name,
                     std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Turns the BOOL and last-error pair into one error code, so that a test can compare success and
  // failure the same way. GetLastError is consulted only after a failed call. The count is cleared
  // first, so a stale value from an earlier call cannot pass for a new one.
  static DWORD Control(HANDLE device, DWORD code, void* out, DWORD size, DWORD* returned,
                       const void* in = nullptr, DWORD inSize = 0) {
    *returned = 0;
    // DeviceIoControl takes its input as a non-const pointer, hence the const_cast; callers here
    // pass input for the controls that set something.
    return DeviceIoControl(device, code, const_cast<void*>(in), inSize, out, size, returned,
                           nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
  }
};

// Runs good and bad partition lists against an 8 MiB disk. Accepted images are parsed again from
// their bytes and compared with what was asked for; refused ones must leave no file behind.
TEST_F(DiskTest, CreatedDisksHoldTheirTablesOrAreRefused) {
  struct Case {
    const char* what;
    BOOL gpt;
    std::vector<W32SimPartition> partitions;
    DWORD error;
  };
  // The refusals each break one rule. "overlap" has 1 to 3 MiB meeting an entry at 2 MiB; "past
  // the end" runs to 9 MiB of 8; an MBR has four primary slots, not five; offset 512 is where the
  // GPT header lives. Type 0 marks an unused MBR entry, so it is refused there, while the GPT
  // cases pass 0 and are accepted.
  const Case cases[] = {
      {"mbr", FALSE, {{kMiB, kMiB, 7, TRUE}}, ERROR_SUCCESS},
      {"gpt", TRUE, {{kMiB, kMiB, 0, FALSE}, {4 * kMiB, kMiB, 0, FALSE}}, ERROR_SUCCESS},
      {"raw", FALSE, {}, ERROR_SUCCESS},
      {"overlap",
       FALSE,
       {{kMiB, 2 * kMiB, 7, FALSE}, {2 * kMiB, kMiB, 7, FALSE}},
       ERROR_INVALID_PARAMETER},
      {"past the end", FALSE, {{kMiB, 8 * kMiB, 7, FALSE}}, ERROR_INVALID_PARAMETER},
      {"five entries",
       FALSE,
       {{kMiB, 512, 7, FALSE},
        {2 * kMiB, 512, 7, FALSE},
        {3 * kMiB, 512, 7, FALSE},
        {4 * kMiB, 512, 7, FALSE},
        {5 * kMiB, 512, 7, FALSE}},
       ERROR_INVALID_PARAMETER},
      {"part sector", FALSE, {{kMiB + 1, kMiB, 7, FALSE}}, ERROR_INVALID_PARAMETER},
      {"sector 0", FALSE, {{0, kMiB, 7, FALSE}}, ERROR_INVALID_PARAMETER},
      {"gpt header sectors", TRUE, {{512, kMiB, 0, FALSE}}, ERROR_INVALID_PARAMETER},
      {"no type", FALSE, {{kMiB, kMiB, 0, FALSE}}, ERROR_INVALID_PARAMETER},
  };
  // Advances only after a successful creation, so a refused case leaves its number for the next
  // one and no case can fail merely because the number is taken.
  DWORD number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = std::string("images/") + c.what;
    ASSERT_EQ(W32SimCreateDisk(number, image.c_str(), 8 * kMiB, c.gpt, c.partitions.data(),
                               static_cast<DWORD>(c.partitions.size()), 3, FALSE),
              c.error);
    if (c.error != ERROR_SUCCESS) {
      // A refusal must come without side effects: the image file must not exist afterwards.
      EXPECT_FALSE(std::filesystem::exists(directory_ + "/" + image));
      continue;
    }
    w32sim::DiskLayout layout;
    const std::string bytes = Read(image);
    ASSERT_EQ(bytes.size(), 8 * kMiB);
    // Serves the parser from the copy in memory. The second test subtracts instead of adding
    // offset and size, so a huge offset cannot wrap around and slip through; the first test makes
    // that subtraction valid.
    const auto reader = [&bytes](uint64_t offset, size_t size, std::string* out) {
      if (offset > bytes.size() || size > bytes.size() - offset) return false;
      *out = bytes.substr(offset, size);
      return true;
    };
    ASSERT_TRUE(w32sim::ReadDiskLayout(reader, bytes.size(), 512, &layout));
    // A disk made without partitions has no table at all and reads as RAW, even though it was
    // asked for as MBR.
    EXPECT_EQ(layout.style, c.partitions.empty() ? PARTITION_STYLE_RAW
                            : c.gpt              ? PARTITION_STYLE_GPT
                                                 : PARTITION_STYLE_MBR);
    ASSERT_EQ(layout.partitions.size(), c.partitions.size());
    for (size_t i = 0; i < c.partitions.size(); ++i) {
      // Partition numbers start at 1 and follow table order; 0 stands for the whole disk elsewhere
      // in these tests.
      EXPECT_EQ(layout.partitions[i].number, i + 1);
      EXPECT_EQ(layout.partitions[i].offset, c.partitions[i].offset);
      EXPECT_EQ(layout.partitions[i].length, c.partitions[i].length);
      // The boot flag is compared for MBR alone. It is a BOOL on the request side, so it is
      // reduced to true or false before the comparison.
      if (!c.gpt) {
        EXPECT_EQ(layout.partitions[i].boot, c.partitions[i].boot != 0);
      }
    }
    ++number;
  }
  // Disk 0 exists from the "mbr" case and the image name is new, so the number is what clashes.
  // Numbers 40 and 41 are unused, which leaves the path as the reason for the next two refusals:
  // one climbs out of the world's directory, the other is absolute.
  EXPECT_EQ(W32SimCreateDisk(0, "images/again", 8 * kMiB, FALSE, nullptr, 0, 3, FALSE),
            ERROR_ALREADY_EXISTS);
  EXPECT_EQ(W32SimCreateDisk(40, "../outside", 8 * kMiB, FALSE, nullptr, 0, 3, FALSE),
            ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(W32SimCreateDisk(41, "/outside-the-world", 8 * kMiB, FALSE, nullptr, 0, 3, FALSE),
            ERROR_PATH_NOT_FOUND);
}

// Writes through the whole disk, reads the same sector back through a partition, then checks that
// bad requests fail on either handle and change nothing.
TEST_F(DiskTest, RawIoMovesWholeSectorsWithinTheOpensExtent) {
  MakeMbrDisk();
  const HANDLE disk = OpenDevice(u"\\\\.\\PhysicalDrive0");
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  std::string sector(512, 'x');
  // The handle is opened without overlapped I/O, so this structure merely carries the byte
  // position of the request. Its high half stays zero here, as 20 MiB fits in the low 32 bits.
  OVERLAPPED at{};
  const uint64_t offset = 20 * kMiB;
  at.Offset = static_cast<DWORD>(offset);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(disk, sector.data(), 512, &done, &at));
  EXPECT_EQ(done, 512u);
  EXPECT_EQ(Image("d0").substr(offset, 512), sector);

  // The partition at 16 MiB sees that sector at 4 MiB of its own.
  ASSERT_TRUE(
      DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"krTest02", u"\\Device\\Harddisk0\\Partition2"));
  // Opened for reading alone on purpose: the last case below needs a handle that may not write.
  const HANDLE partition = OpenDevice(u"\\\\.\\krTest02", GENERIC_READ);
  ASSERT_NE(partition, INVALID_HANDLE_VALUE);
  std::string back(512, '\0');
  at.Offset = static_cast<DWORD>(4 * kMiB);
  ASSERT_TRUE(ReadFile(partition, back.data(), 512, &done, &at));
  EXPECT_EQ(back, sector);

  struct Case {
    const char* what;
    HANDLE handle;
    bool write;
    uint64_t offset;
    DWORD count;
    DWORD error;
  };
  // Misaligned offsets or counts give ERROR_INVALID_PARAMETER, and aligned requests outside the
  // extent give ERROR_SECTOR_NOT_FOUND. Offset 16 MiB on the partition is 32 MiB on the disk,
  // which exists, so the partition's own length must be the limit. The request across the end has
  // 512 valid bytes and 512 beyond, and is refused whole rather than shortened.
  const Case cases[] = {
      {"part of a sector", disk, false, 0, 100, ERROR_INVALID_PARAMETER},
      {"offset inside a sector", disk, false, 10, 512, ERROR_INVALID_PARAMETER},
      {"past the disk", disk, false, 64 * kMiB, 512, ERROR_SECTOR_NOT_FOUND},
      {"past the partition", partition, false, 16 * kMiB, 512, ERROR_SECTOR_NOT_FOUND},
      {"across the partition's end", partition, false, 16 * kMiB - 512, 1024,
       ERROR_SECTOR_NOT_FOUND},
      {"write without write access", partition, true, 0, 512, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fill differs from the image's zeros, so a write that got through in spite of its error
    // would show in the check after the loop.
    std::string buffer(c.count, 'y');
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(c.offset);
    where.OffsetHigh = static_cast<DWORD>(c.offset >> 32);
    const BOOL moved = c.write ? WriteFile(c.handle, buffer.data(), c.count, &done, &where)
                               : ReadFile(c.handle, buffer.data(), c.count, &done, &where);
    EXPECT_FALSE(moved);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The refused write was aimed at offset 0 of the partition, which is 16 MiB on the disk; that
  // sector must still be zero.
  EXPECT_EQ(Image("d0").substr(16 * kMiB, 512), std::string(512, '\0'));
  EXPECT_TRUE(CloseHandle(partition));
  EXPECT_TRUE(CloseHandle(disk));
}

// Definitions of one name form a stack: the newest is in force, and removing it uncovers the one
// before. Names are matched without regard to case, as krRaw, KRRAW and krraw all meet here.
TEST_F(DiskTest, DosDeviceNamesAreDefinedStackedAndRemoved) {
  MakeMbrDisk();
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"krRaw", u"\\Device\\Harddisk0\\Partition1"));
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"KRRAW", u"\\Device\\Harddisk0\\Partition2"));
  WCHAR targets[200];
  const DWORD written = QueryDosDeviceW(u"krraw", targets, 200);
  // The reply lists the newest target first, ends each target with a NUL and closes the list with
  // one more. The NULs are appended as separate characters because a string built from a literal
  // pointer stops at the first one. The returned count includes all of them.
  const std::u16string expected = std::u16string(u"\\Device\\Harddisk0\\Partition2") + u'\0' +
                                  u"\\Device\\Harddisk0\\Partition1" + u'\0' + u'\0';
  ASSERT_EQ(written, expected.size());
  EXPECT_EQ(std::u16string(targets, written), expected);
  // Ten characters cannot hold even one target, and the failure is reported as a count of 0.
  EXPECT_EQ(QueryDosDeviceW(u"krraw", targets, 10), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // The latest definition is the one an open follows; a removal takes it and the older shows.
  const auto partitionOf = [](const char16_t* name) {
    // Tells which partition a name leads to by opening it and asking the device. All bits set
    // stands for failure, because 0 is a real answer meaning the whole disk.
    const HANDLE device = OpenDevice(name, GENERIC_READ);
    if (device == INVALID_HANDLE_VALUE) return ~DWORD{0};
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    const DWORD error =
        Control(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, sizeof(number), &returned);
    CloseHandle(device);
    return error == ERROR_SUCCESS ? number.PartitionNumber : ~DWORD{0};
  };
  EXPECT_EQ(partitionOf(u"\\\\.\\krRaw"), 2u);
  // With a null target the removal takes the newest definition. Two were stacked, so the first
  // removal uncovers partition 1, the second leaves nothing to open, and a third has nothing to
  // remove.
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"krRaw", nullptr));
  EXPECT_EQ(partitionOf(u"\\\\.\\krRaw"), 1u);
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"krRaw", nullptr));
  EXPECT_EQ(OpenDevice(u"\\\\.\\krRaw"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"krRaw", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(partitionOf(u"\\\\.\\PhysicalDrive0"), 0u);
  ASSERT_GT(QueryDosDeviceW(u"PhysicalDrive0", targets, 200), 0u);
  // Building the string from the pointer stops at the first NUL, so this compares the first target
  // in the list.
  EXPECT_EQ(std::u16string(targets), u"\\Device\\Harddisk0\\DR0");

  struct Case {
    const char16_t* target;
  };
  // Defining a name does not check its target; the failure appears when the name is opened. The
  // targets are a disk that does not exist, a partition beyond the two in the table, a partition
  // number that is not a number, and a device of another kind.
  const Case unknown[] = {{u"\\Device\\Harddisk1\\Partition1"},
                          {u"\\Device\\Harddisk0\\Partition3"},
                          {u"\\Device\\Harddisk0\\Partitionx"},
                          {u"\\Device\\Other"}};
  for (const Case& c : unknown) {
    ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"krOther", c.target));
    EXPECT_EQ(OpenDevice(u"\\\\.\\krOther"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Removed in each round so that no definition of this name is left stacked under the next.
    ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"krOther", nullptr));
  }
  EXPECT_FALSE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"a\\b", u"\\Device\\Other"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// Checks the answers of the extended and the older layout controls byte count by byte count, first
// for an MBR disk and then for a GPT disk.
TEST_F(DiskTest, LayoutsAnswerInBothFormsAndGrowTheirBuffer) {
  MakeMbrDisk();
  const HANDLE disk = OpenDevice(u"\\\\.\\PhysicalDrive0", GENERIC_READ);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  // Four entries of 144 bytes behind a 48-byte head: 192 and 384 bytes are short, 768 hold it.
  std::vector<char> buffer(768);
  DWORD returned = 0;
  for (DWORD size : {192u, 384u}) {
    EXPECT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, buffer.data(), size, &returned),
              ERROR_INSUFFICIENT_BUFFER);
  }
  ASSERT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, buffer.data(), 768, &returned),
            ERROR_SUCCESS);
  // The count is what was filled in, 48 + 4 * 144 = 624 bytes, not the 768 that were offered.
  EXPECT_EQ(returned, 48u + 4 * 144);
  const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
  EXPECT_EQ(layout->PartitionStyle, PARTITION_STYLE_MBR);
  // An MBR layout reports all four slots though two are in use. The unused ones are recognised by
  // partition number 0 and type 0, so a caller must not take the count for the number of
  // partitions.
  EXPECT_EQ(layout->PartitionCount, 4u);
  EXPECT_EQ(layout->Mbr.Signature, 0x4B520000u);
  EXPECT_EQ(layout->PartitionEntry[1].StartingOffset.QuadPart, static_cast<LONGLONG>(16 * kMiB));
  EXPECT_EQ(layout->PartitionEntry[1].PartitionNumber, 2u);
  EXPECT_EQ(layout->PartitionEntry[1].Mbr.PartitionType, 0x0C);
  EXPECT_EQ(layout->PartitionEntry[2].PartitionNumber, 0u);
  EXPECT_EQ(layout->PartitionEntry[2].Mbr.PartitionType, 0);

  ASSERT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_LAYOUT, buffer.data(), 768, &returned),
            ERROR_SUCCESS);
  // The older form has an 8-byte head and 32-byte entries, 136 bytes in all for the same four
  // slots.
  EXPECT_EQ(returned, 8u + 4 * 32);
  const auto* old = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION*>(buffer.data());
  // HiddenSectors is the partition's start in sectors: 1 MiB / 512 = 2,048.
  EXPECT_EQ(old->PartitionEntry[0].HiddenSectors, kMiB / 512);
  EXPECT_EQ(old->PartitionEntry[0].PartitionLength.QuadPart, static_cast<LONGLONG>(8 * kMiB));

  DISK_GEOMETRY_EX geometry{};
  ASSERT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, &geometry, sizeof(geometry), &returned),
            ERROR_SUCCESS);
  EXPECT_EQ(returned, 40u);
  EXPECT_EQ(geometry.DiskSize.QuadPart, static_cast<LONGLONG>(64 * kMiB));
  EXPECT_EQ(geometry.Geometry.BytesPerSector, 512u);
  EXPECT_EQ(geometry.Geometry.MediaType, RemovableMedia);
  // DISK_GEOMETRY takes 24 bytes, so 23 is the largest size that must still be refused.
  EXPECT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, &geometry, 23, &returned),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(CloseHandle(disk));

  const W32SimPartition gptPartitions[] = {{kMiB, kMiB, 0, FALSE}, {4 * kMiB, 2 * kMiB, 0, FALSE}};
  ASSERT_EQ(W32SimCreateDisk(1, "images/g", 16 * kMiB, TRUE, gptPartitions, 2, 11, FALSE),
            ERROR_SUCCESS);
  const HANDLE gpt = OpenDevice(u"\\\\.\\PhysicalDrive1", GENERIC_READ);
  ASSERT_NE(gpt, INVALID_HANDLE_VALUE);
  ASSERT_EQ(Control(gpt, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, buffer.data(), 768, &returned),
            ERROR_SUCCESS);
  // Unlike MBR, a GPT layout carries just the entries in use: 48 + 2 * 144 = 336 bytes.
  EXPECT_EQ(returned, 48u + 2 * 144);
  // The pointer taken for the first disk still points into the same buffer, which has not been
  // resized, so it now shows the GPT disk's answer.
  EXPECT_EQ(layout->PartitionStyle, PARTITION_STYLE_GPT);
  EXPECT_EQ(layout->PartitionCount, 2u);
  EXPECT_EQ(layout->PartitionEntry[1].PartitionLength.QuadPart, static_cast<LONGLONG>(2 * kMiB));
  EXPECT_EQ(layout->Gpt.MaxPartitionCount, 128u);
  // The older structure has no way to describe a GPT disk, so the control is refused as a function
  // rather than answered with part of the data.
  EXPECT_EQ(Control(gpt, IOCTL_DISK_GET_DRIVE_LAYOUT, buffer.data(), 768, &returned),
            ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(CloseHandle(gpt));
}

// Reads a layout, edits it and writes it back, then looks at the bytes of sector 0. The code area
// and the 0x55 0xAA signature must survive, and refused layouts must leave the sector alone.
TEST_F(DiskTest, ALayoutWrittenBackRewritesTheTableAndKeepsTheBootCode) {
  MakeMbrDisk();
  const std::string code(440, '\x5A');
  // The boot code ends at byte 440, in front of the disk signature. A recognisable fill there
  // shows whether rewriting the table touches it.
  PutImage("d0", 0, code);
  PutImage("d0", 446, std::string(1, '\x80'));  // partition 1 active before
  const HANDLE disk = OpenDevice(u"\\\\.\\PhysicalDrive0");
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  std::vector<char> buffer(768);
  DWORD returned = 0;
  ASSERT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, buffer.data(), 768, &returned),
            ERROR_SUCCESS);
  auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
  // The active mark moves from the first partition to the second. Entry 0 is not flagged for
  // rewriting, yet its byte on the disk is expected to change as well: the table is written from
  // the whole layout, not just from flagged entries.
  layout->PartitionEntry[0].Mbr.BootIndicator = 0;
  layout->PartitionEntry[1].Mbr.BootIndicator = 1;
  layout->PartitionEntry[1].RewritePartition = 1;
  // The value of returned, 624 from the query, is passed as the input size. It is copied as an
  // argument before Control clears the variable through the pointer, so the same variable can
  // serve both purposes.
  ASSERT_EQ(
      Control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, nullptr, 0, &returned, buffer.data(), returned),
      ERROR_SUCCESS);
  const std::string sector = Image("d0").substr(0, 512);
  EXPECT_EQ(sector.substr(0, 440), code);
  // Entries are 16 bytes each from byte 446, and the first byte of an entry is its active mark:
  // 446, 462, 478 and 494. The value 1 in the layout becomes 0x80 on the disk.
  EXPECT_EQ(static_cast<uint8_t>(sector[446]), 0);
  EXPECT_EQ(static_cast<uint8_t>(sector[462]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(sector[478]), 0);
  EXPECT_EQ(static_cast<uint8_t>(sector[494]), 0);
  EXPECT_EQ(static_cast<uint8_t>(sector[510]), 0x55);
  EXPECT_EQ(static_cast<uint8_t>(sector[511]), 0xAA);

  // A layout whose entries overlap, or that claims more entries than it carries, is refused
  // and the table stays as it was.
  layout->PartitionEntry[1].StartingOffset.QuadPart = static_cast<LONGLONG>(2 * kMiB);
  // Partition 1 covers 1 to 9 MiB, so an entry starting at 2 MiB lies inside it.
  EXPECT_EQ(Control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, nullptr, 0, &returned, buffer.data(),
                    48 + 4 * 144),
            ERROR_INVALID_PARAMETER);
  // Five entries would take 48 + 5 * 144 = 768 bytes, while the call passes 624.
  layout->PartitionCount = 5;
  EXPECT_EQ(Control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, nullptr, 0, &returned, buffer.data(),
                    48 + 4 * 144),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Image("d0").substr(0, 512), sector);

  // The partition's type changes through its own handle.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"krP1", u"\\Device\\Harddisk0\\Partition1"));
  const HANDLE partition = OpenDevice(u"\\\\.\\krP1");
  ASSERT_NE(partition, INVALID_HANDLE_VALUE);
  PARTITION_INFORMATION_EX info{};
  ASSERT_EQ(Control(partition, IOCTL_DISK_GET_PARTITION_INFO_EX, &info, sizeof(info), &returned),
            ERROR_SUCCESS);
  EXPECT_EQ(info.PartitionStyle, PARTITION_STYLE_MBR);
  EXPECT_EQ(info.PartitionNumber, 1u);
  EXPECT_EQ(info.Mbr.PartitionType, 0x07);
  EXPECT_EQ(info.Mbr.HiddenSectors, kMiB / 512);
  // The structure just read is sent back with one field changed, so the other values are the
  // partition's current ones.
  info.Mbr.PartitionType = 0x0B;
  ASSERT_EQ(Control(partition, IOCTL_DISK_SET_PARTITION_INFO_EX, nullptr, 0, &returned, &info,
                    sizeof(info)),
            ERROR_SUCCESS);
  // The type is the fifth byte of an entry, so that of partition 1 is byte 450 of the disk.
  EXPECT_EQ(static_cast<uint8_t>(Image("d0")[446 + 4]), 0x0B);
  EXPECT_TRUE(CloseHandle(partition));
  EXPECT_TRUE(CloseHandle(disk));
}

// A disk without a table still answers the partition and layout queries: style RAW, partition
// number 0, the length of the whole disk and no entries.
TEST_F(DiskTest, PartitionInformationOfWholeAndRawDisks) {
  ASSERT_EQ(W32SimCreateDisk(0, "images/raw", 8 * kMiB, FALSE, nullptr, 0, 3, FALSE),
            ERROR_SUCCESS);
  const HANDLE disk = OpenDevice(u"\\\\.\\PhysicalDrive0", GENERIC_READ);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  PARTITION_INFORMATION_EX info{};
  DWORD returned = 0;
  ASSERT_EQ(Control(disk, IOCTL_DISK_GET_PARTITION_INFO_EX, &info, sizeof(info), &returned),
            ERROR_SUCCESS);
  EXPECT_EQ(info.PartitionStyle, PARTITION_STYLE_RAW);
  EXPECT_EQ(info.PartitionNumber, 0u);
  EXPECT_EQ(info.PartitionLength.QuadPart, static_cast<LONGLONG>(8 * kMiB));
  std::vector<char> buffer(256);
  ASSERT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, buffer.data(), 256, &returned),
            ERROR_SUCCESS);
  EXPECT_EQ(reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data())->PartitionStyle,
            PARTITION_STYLE_RAW);
  EXPECT_EQ(reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data())->PartitionCount, 0u);
  // A control code the device does not know fails with ERROR_INVALID_FUNCTION, even with a
  // sufficient buffer.
  EXPECT_EQ(Control(disk, 0x12345, buffer.data(), 256, &returned), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(CloseHandle(disk));
}

// Damages a table directly in the image and expects the layout query to report ERROR_INVALID_DATA.
// Opening the disk must still succeed, because the damage shows when the table is read.
TEST_F(DiskTest, DamagedTablesAreRefused) {
  MakeMbrDisk(0);
  const W32SimPartition one[] = {{kMiB, kMiB, 0, FALSE}};
  ASSERT_EQ(W32SimCreateDisk(1, "images/g", 8 * kMiB, TRUE, one, 1, 3, FALSE), ERROR_SUCCESS);
  struct Case {
    const char* what;
    const char* image;
    const char16_t* device;
    uint64_t offset;
    std::string bytes;
  };
  // Little-endian bytes FF FF 01 00 make 0x0001FFFF, a length of 131,071 sectors. The second
  // partition starts at sector 32,768 of a disk of 131,072, so its end falls far beyond the disk.
  std::string pastEnd(4, '\0');
  pastEnd[0] = static_cast<char>(0xFF);
  pastEnd[1] = static_cast<char>(0xFF);
  pastEnd[2] = static_cast<char>(0x01);
  // The first offset is the sector count of the second MBR entry. The others hit the GPT header's
  // own checksum, 16 bytes into sector 1, and a byte of the first entry, which the header covers
  // with a second checksum. A GPT disk also has a copy at its end, but the expected answer is the
  // error, not the copy.
  const Case cases[] = {
      {"an MBR entry past the disk", "d0", u"\\\\.\\PhysicalDrive0", 446 + 16 + 12, pastEnd},
      {"a GPT header's checksum", "g", u"\\\\.\\PhysicalDrive1", 512 + 16, std::string(4, '\x01')},
      {"a GPT entry's bytes", "g", u"\\\\.\\PhysicalDrive1", 1024 + 40, std::string(1, '\x7F')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two cases damage the same image, so it is put back after each; otherwise the entry case
    // would fail on the header damage left by the one before.
    const std::string before = Image(c.image);
    PutImage(c.image, c.offset, c.bytes);
    const HANDLE disk = OpenDevice(c.device, GENERIC_READ);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    std::vector<char> buffer(1024);
    DWORD returned = 0;
    EXPECT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, buffer.data(), 1024, &returned),
              ERROR_INVALID_DATA);
    EXPECT_TRUE(CloseHandle(disk));
    // The first 64 sectors are 32,768 bytes. That covers the MBR, the GPT header and its 16,384
    // bytes of entries, which end at byte 17,408.
    PutImage(c.image, 0, before.substr(0, 64 * 512));
  }
}

// The table read is kept between calls; a change made after it, beside the stand-in or through
// it, is what the next read sees. A read is kept only once the file clock has passed the image's
// last change (a change within the same time stamp would not show), so each case waits for that.
TEST_F(DiskTest, ATableChangedAfterItWasReadIsReadAgain) {
  MakeMbrDisk(0);
  const std::string image = directory_ + "/images/d0";
  const auto settle = [&image] {
    // File times and system time may count from different epochs, so the file's time is converted
    // before the two are compared.
    const auto changed = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(image));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      timespec now{};
      // The coarse clock advances in ticks, the way the kernel stamps file changes. A finer clock
      // could already read later while a new change still got the same stamp.
      ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
      const auto coarse = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
      // Strictly later is required: at an equal time another change could still carry the stamp
      // already seen.
      if (coarse > changed) return;
      // The deadline uses the steady clock, so a change of the system time cannot stretch it, and
      // a clock that never gets past the stamp fails the test instead of hanging it.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<uint8_t> types;
  };
  const Case cases[] = {
      {"the second entry's type written into the image",
       [this] { PutImage("d0", 446 + 16 + 4, std::string(1, '\x07')); },
       {0x07, 0x07}},
      {"the second partition removed through the stand-in",
       [] {
         ASSERT_EQ(w32sim::EditDiskLayout(0,
                                          [](w32sim::DiskLayout* layout, uint64_t, uint32_t) {
                                            // The callback changes the layout in place and returns
                                            // success, after which the edit must be visible to the
                                            // next read.
                                            layout->partitions.pop_back();
                                            return DWORD{ERROR_SUCCESS};
                                          }),
                   ERROR_SUCCESS);
       },
       {0x07}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this wait the read below might not be kept, and the test would pass without showing
    // that a kept table is dropped.
    settle();
    w32sim::DiskState before;
    // The result is not compared. This read is there to have a table kept before the change is
    // made.
    ASSERT_EQ(w32sim::ReadDiskState(0, &before), ERROR_SUCCESS);
    c.change();
    w32sim::DiskState after;
    ASSERT_EQ(w32sim::ReadDiskState(0, &after), ERROR_SUCCESS);
    std::vector<uint8_t> types;
    for (const auto& one : after.layout.partitions) types.push_back(one.type);
    EXPECT_EQ(types, c.types);
  }
}

// Removing a disk does not close handles to it. They fail with ERROR_DEV_NOT_EXIST when used but
// can still be closed, while the name is gone for new opens.
TEST_F(DiskTest, AnUnpluggedDiskFailsItsOpenHandles) {
  MakeMbrDisk();
  const HANDLE disk = OpenDevice(u"\\\\.\\PhysicalDrive0");
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  ASSERT_EQ(W32SimRemoveDisk(0), ERROR_SUCCESS);
  std::string sector(512, '\0');
  OVERLAPPED at{};
  DWORD done = 0;
  // The request itself is valid, one whole sector at offset 0, so the removal is the sole reason
  // for it to fail.
  EXPECT_FALSE(ReadFile(disk, sector.data(), 512, &done, &at));
  EXPECT_EQ(GetLastError(), ERROR_DEV_NOT_EXIST);
  DWORD returned = 0;
  STORAGE_DEVICE_NUMBER number{};
  EXPECT_EQ(Control(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, sizeof(number), &returned),
            ERROR_DEV_NOT_EXIST);
  EXPECT_TRUE(CloseHandle(disk));
  EXPECT_EQ(OpenDevice(u"\\\\.\\PhysicalDrive0"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(W32SimRemoveDisk(0), ERROR_FILE_NOT_FOUND);
}

// Reads a little-endian number of up to 8 bytes, starting at the highest byte and shifting it up.
// Bytes 00 08 00 00 give 0x800, or 2,048. The cast to uint8_t stops bytes from 0x80 up from being
// sign-extended into the result. The range from at to at + width must lie inside the string.
uint64_t Le(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// Disks of 512- and 4,096-byte sectors: the tables count the disk's own sectors (MBR entries,
// the GPT header at LBA 1 and its entries, the usable range), the geometry reports the size,
// and raw I/O is refused where it is not whole sectors of that size.
TEST_F(DiskTest, TablesGeometryAndRawIoCountTheDisksOwnSectors) {
  constexpr uint64_t kSize = 32 * kMiB;
  // Each round makes two disks, so the numbers run from 0 to 3. They must stay single digits,
  // because the device path below is built from one character.
  DWORD number = 0;
  for (const DWORD sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    const std::string mbrName = "m" + std::to_string(sectorSize);
    const std::string gptName = "g" + std::to_string(sectorSize);
    const W32SimPartition mbrParts[] = {{kMiB, 8 * kMiB, 0x07, TRUE},
                                        {16 * kMiB, 8 * kMiB, 0x0C, FALSE}};
    const W32SimPartition gptParts[] = {{kMiB, kMiB, 0, FALSE}, {4 * kMiB, 2 * kMiB, 0, FALSE}};
    const DWORD mbr = number++;
    const DWORD gpt = number++;
    ASSERT_EQ(W32SimCreateDiskOfSectors(mbr, ("images/" + mbrName).c_str(), kSize, sectorSize,
                                        FALSE, mbrParts, 2, 11, FALSE),
              ERROR_SUCCESS);
    ASSERT_EQ(W32SimCreateDiskOfSectors(gpt, ("images/" + gptName).c_str(), kSize, sectorSize, TRUE,
                                        gptParts, 2, 11, FALSE),
              ERROR_SUCCESS);
    // Only a size other than the default is written, so worlds of 512-byte disks stay as they
    // were.
    EXPECT_EQ(Read("disks").find("sectorsize") != std::string::npos, sectorSize != 512);

    const std::string m = Image(mbrName);
    // In an MBR entry the first sector is at byte 8 and the sector count at byte 12. For a start
    // of 1 MiB that is sector 2,048 with 512-byte sectors and 256 with 4,096-byte ones.
    EXPECT_EQ(Le(m, 446 + 8, 4), kMiB / sectorSize);
    EXPECT_EQ(Le(m, 446 + 12, 4), 8 * kMiB / sectorSize);
    EXPECT_EQ(Le(m, 462 + 8, 4), 16 * kMiB / sectorSize);
    const std::string g = Image(gptName);
    // The GPT entry array holds 128 entries of 128 bytes, 16,384 in all: 32 sectors of 512 bytes
    // or 4 of 4,096.
    const uint64_t entrySectors = 16384 / sectorSize;
    EXPECT_EQ(g.substr(sectorSize, 8), "EFI PART");
    // Header fields by offset: 24 its own sector, 32 the other header's, 40 and 48 the first and
    // last usable ones, 72 the start of the entries. With 512-byte sectors the usable range runs
    // from 34 to 65,502 of 65,536; with 4,096-byte sectors from 6 to 8,186 of 8,192.
    EXPECT_EQ(Le(g, sectorSize + 24, 8), 1u);
    EXPECT_EQ(Le(g, sectorSize + 32, 8), kSize / sectorSize - 1);
    EXPECT_EQ(Le(g, sectorSize + 40, 8), 2 + entrySectors);
    EXPECT_EQ(Le(g, sectorSize + 48, 8), kSize / sectorSize - 2 - entrySectors);
    EXPECT_EQ(Le(g, sectorSize + 72, 8), 2u);
    // Entries start at sector 2, and the second is 128 bytes in. Its first sector is at byte 32
    // and its last at byte 40. The last is inclusive, hence the minus one: a partition from 4 to 6
    // MiB ends at sector 12,287 of 512 bytes.
    EXPECT_EQ(Le(g, 2 * sectorSize + 128 + 32, 8), 4 * kMiB / sectorSize);
    EXPECT_EQ(Le(g, 2 * sectorSize + 128 + 40, 8), 6 * kMiB / sectorSize - 1);
    // The second header is in the disk's last sector with its own copy of the entries directly in
    // front, so that copy starts at 65,536 - 1 - 32 = 65,503 for 512-byte sectors.
    EXPECT_EQ(g.substr(kSize - sectorSize, 8), "EFI PART");
    EXPECT_EQ(Le(g, kSize - sectorSize + 72, 8), kSize / sectorSize - 1 - entrySectors);

    const std::u16string path = u"\\\\.\\PhysicalDrive" + std::u16string(1, u'0' + mbr);
    const HANDLE disk = OpenDevice(path.c_str());
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    DISK_GEOMETRY_EX geometry{};
    ASSERT_EQ(
        Control(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, &geometry, sizeof(geometry), &returned),
        ERROR_SUCCESS);
    EXPECT_EQ(geometry.Geometry.BytesPerSector, sectorSize);
    // A cylinder is 255 heads of 63 sectors, rounded down over the disk. With 512-byte sectors
    // that is 8,225,280 bytes, giving 4 cylinders for 32 MiB; with 4,096-byte sectors one cylinder
    // is larger than the disk, giving 0.
    EXPECT_EQ(geometry.Geometry.Cylinders.QuadPart,
              static_cast<LONGLONG>(kSize / (255 * 63 * uint64_t{sectorSize})));
    DISK_GEOMETRY plain{};
    ASSERT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, &plain, sizeof(plain), &returned),
              ERROR_SUCCESS);
    EXPECT_EQ(plain.BytesPerSector, sectorSize);
    std::vector<char> buffer(768);
    ASSERT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_LAYOUT, buffer.data(), 768, &returned),
              ERROR_SUCCESS);
    const auto* old = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION*>(buffer.data());
    EXPECT_EQ(old->PartitionEntry[1].HiddenSectors, 16 * kMiB / sectorSize);
    EXPECT_EQ(old->PartitionEntry[1].StartingOffset.QuadPart, static_cast<LONGLONG>(16 * kMiB));

    struct Io {
      const char* what;
      uint64_t offset;
      DWORD count;
      bool whole;  // whole sectors of this disk
    };
    // The second and third rows are whole sectors on the 512-byte disk alone: one tests the count,
    // the other the offset. Every range ends below 1 MiB, so the writes stay in front of the first
    // partition.
    const Io ios[] = {
        {"one sector", 10 * uint64_t{sectorSize}, sectorSize, true},
        {"512 bytes", 12 * uint64_t{sectorSize}, 512, sectorSize == 512},
        {"a sector at 512", 512, sectorSize, sectorSize == 512},
        {"two sectors", 20 * uint64_t{sectorSize}, 2 * sectorSize, true},
        {"a sector and a half", 0, sectorSize + sectorSize / 2, false},
    };
    for (const Io& io : ios) {
      SCOPED_TRACE(io.what);
      // Writing comes first, and the read starts from a zeroed buffer, so any 'w' it returns must
      // have come from the disk.
      for (const bool write : {true, false}) {
        std::string bytes(io.count, write ? 'w' : '\0');
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(io.offset);
        DWORD done = 0;
        const BOOL moved = write ? WriteFile(disk, bytes.data(), io.count, &done, &at)
                                 : ReadFile(disk, bytes.data(), io.count, &done, &at);
        EXPECT_EQ(moved != FALSE, io.whole);
        if (io.whole) {
          EXPECT_EQ(done, io.count);
          EXPECT_EQ(bytes, std::string(io.count, 'w'));
        } else {
          EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
      }
      // A refused write must leave no trace. This works because no earlier accepted write covers
      // the whole range of a refused one: on the 512-byte disk the last row overlaps the sector
      // written at 512, but its first 512 bytes are untouched.
      EXPECT_EQ(Image(mbrName).substr(io.offset, io.count) == std::string(io.count, 'w'), io.whole);
    }
    EXPECT_TRUE(CloseHandle(disk));
  }
}

// A layout written back on a 4,096-byte-sector disk: MBR and GPT come back as written, the
// bytes of sector 0 behind its first 512 are kept, and entries off the disk's sectors are
// refused with the table left as it was.
TEST_F(DiskTest, LayoutsRoundTripOnADiskOfLargeSectors) {
  constexpr DWORD kSector = 4096;
  constexpr uint64_t kSize = 64 * kMiB;
  const W32SimPartition one[] = {{kMiB, 8 * kMiB, 0x07, FALSE}};
  ASSERT_EQ(W32SimCreateDiskOfSectors(0, "images/m", kSize, kSector, FALSE, one, 1, 7, TRUE),
            ERROR_SUCCESS);
  ASSERT_EQ(W32SimCreateDiskOfSectors(1, "images/g", kSize, kSector, TRUE, one, 1, 11, FALSE),
            ERROR_SUCCESS);
  // The table uses the first 512 bytes of sector 0, so 3,584 bytes remain behind it. Filling them
  // shows whether writing a table, which must cover a whole 4,096-byte sector, preserves the rest.
  const std::string tail(kSector - 512, 'T');
  PutImage("m", 512, tail);
  PutImage("g", 512, tail);

  struct Case {
    const char* what;
    const char16_t* device;
    const char* image;
    DWORD style;
  };
  const Case cases[] = {
      {"mbr", u"\\\\.\\PhysicalDrive0", "m", PARTITION_STYLE_MBR},
      {"gpt", u"\\\\.\\PhysicalDrive1", "g", PARTITION_STYLE_GPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HANDLE disk = OpenDevice(c.device);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    std::vector<char> buffer(48 + 4 * 144);
    DWORD returned = 0;
    ASSERT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, buffer.data(),
                      static_cast<DWORD>(buffer.size()), &returned),
              ERROR_SUCCESS);
    auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
    ASSERT_EQ(layout->PartitionStyle, c.style);
    if (c.style == PARTITION_STYLE_GPT) {
      // Six sectors are reserved at the front: sector 0, the header and four of entries. At the
      // back it is five, four of entries and the second header.
      EXPECT_EQ(layout->Gpt.StartingUsableOffset.QuadPart, static_cast<LONGLONG>(6 * kSector));
      EXPECT_EQ(layout->Gpt.UsableLength.QuadPart,
                static_cast<LONGLONG>(kSize - 6 * kSector - 5 * kSector));
      layout->PartitionCount = 2;
      // The new entry starts as a copy of the first, so its partition number is still that of
      // entry 0; the later check for 2 shows that numbers come from the position in the table. The
      // id is changed because each GPT partition needs its own.
      layout->PartitionEntry[1] = layout->PartitionEntry[0];
      layout->PartitionEntry[1].Gpt.PartitionId.Data1 ^= 0xFF;
      std::memcpy(layout->PartitionEntry[1].Gpt.Name, u"second", 12);
    } else {
      // The count stays as it is, since an MBR layout already carries four slots and this fills
      // the second one.
      layout->PartitionEntry[1] = layout->PartitionEntry[0];
      layout->PartitionEntry[1].Mbr.PartitionType = 0x0C;
      layout->PartitionEntry[1].Mbr.BootIndicator = 1;
    }
    layout->PartitionEntry[1].StartingOffset.QuadPart = static_cast<LONGLONG>(20 * kMiB);
    layout->PartitionEntry[1].PartitionLength.QuadPart = static_cast<LONGLONG>(12 * kMiB);
    layout->PartitionEntry[1].RewritePartition = 1;
    // A copy is needed because the buffer is cleared and refilled by the query that reads the
    // layout back.
    const std::vector<char> wanted = buffer;
    ASSERT_EQ(Control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, nullptr, 0, &returned, buffer.data(),
                      static_cast<DWORD>(buffer.size())),
              ERROR_SUCCESS);
    const std::string written = Image(c.image);
    EXPECT_EQ(written.substr(512, tail.size()), tail);
    EXPECT_EQ(static_cast<uint8_t>(written[510]), 0x55);

    // What was written reads back: offsets, lengths, numbers and each style's fields.
    std::fill(buffer.begin(), buffer.end(), '\0');
    ASSERT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, buffer.data(),
                      static_cast<DWORD>(buffer.size()), &returned),
              ERROR_SUCCESS);
    const auto* before = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(wanted.data());
    // Both layout and this reference point into the buffer's storage, which is refilled but not
    // resized, so they show the layout that was read back.
    const auto& second = layout->PartitionEntry[1];
    EXPECT_EQ(second.StartingOffset.QuadPart, static_cast<LONGLONG>(20 * kMiB));
    EXPECT_EQ(second.PartitionLength.QuadPart, static_cast<LONGLONG>(12 * kMiB));
    EXPECT_EQ(second.PartitionNumber, 2u);
    if (c.style == PARTITION_STYLE_GPT) {
      EXPECT_EQ(layout->PartitionCount, 2u);
      // Compares the whole GPT part of the entry at once, covering type, id, attributes and name.
      EXPECT_EQ(std::memcmp(&second.Gpt, &before->PartitionEntry[1].Gpt, sizeof(second.Gpt)), 0);
      EXPECT_EQ(Le(written, 2 * kSector + 128 + 32, 8), 20 * kMiB / kSector);
    } else {
      EXPECT_EQ(second.Mbr.PartitionType, 0x0C);
      EXPECT_EQ(second.Mbr.BootIndicator, 1);
      EXPECT_EQ(second.Mbr.HiddenSectors, 20 * kMiB / kSector);
      // The second MBR entry starts at byte 462. In sectors of 4,096 bytes, 20 MiB is 5,120 and 12
      // MiB is 3,072.
      EXPECT_EQ(Le(written, 462 + 8, 4), 20 * kMiB / kSector);
      EXPECT_EQ(Le(written, 462 + 12, 4), 12 * kMiB / kSector);
    }

    // Entries inside a sector of this disk, though whole 512-byte sectors, are refused.
    for (const uint64_t offset : {20 * kMiB + 512, 20 * kMiB}) {
      // The first round has a start 512 bytes into a sector with a whole length; the second has a
      // whole start with a length 512 bytes short. Start and length are thus tested separately.
      const uint64_t length = offset == 20 * kMiB ? 12 * kMiB - 512 : 12 * kMiB;
      layout->PartitionEntry[1].StartingOffset.QuadPart = static_cast<LONGLONG>(offset);
      layout->PartitionEntry[1].PartitionLength.QuadPart = static_cast<LONGLONG>(length);
      EXPECT_EQ(Control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, nullptr, 0, &returned, buffer.data(),
                        static_cast<DWORD>(buffer.size())),
                ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(Image(c.image), written);
    EXPECT_TRUE(CloseHandle(disk));
  }
}

// A world's sector size other than a power of two from 512 to 4,096 leaves the disk out; the
// world call refuses to make one, and an image that is not whole sectors.
TEST_F(DiskTest, SectorSizesNoDiskHasAreRefused) {
  // 0 and 256 are below the range, 8,192 is above it, and 1,000 lies inside but is not a power of
  // two.
  for (const DWORD size : {0u, 256u, 1000u, 8192u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(W32SimCreateDiskOfSectors(0, "images/x", 8 * kMiB, size, FALSE, nullptr, 0, 3, FALSE),
              ERROR_INVALID_PARAMETER);
  }
  // The size is a whole number of 512-byte sectors but not of 4,096-byte ones, so it is the disk's
  // own sector size that decides.
  EXPECT_EQ(
      W32SimCreateDiskOfSectors(0, "images/x", 8 * kMiB + 512, 4096, FALSE, nullptr, 0, 3, FALSE),
      ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/images/x"));
  // Made with 4,096 so that the number appears in the world's "disks" file, where the loop below
  // replaces it.
  ASSERT_EQ(W32SimCreateDiskOfSectors(0, "images/x", 8 * kMiB, 4096, FALSE, nullptr, 0, 3, FALSE),
            ERROR_SUCCESS);
  W32SimCloseWorld();
  std::string disks = Read("disks");
  const size_t at = disks.find("4096");
  ASSERT_NE(at, std::string::npos);
  // The first value puts back the original text and must still give a working disk. That shows the
  // other two lose theirs because of the value, not because the file was rewritten.
  for (const char* declared : {"4096", "1000", "x"}) {
    SCOPED_TRACE(declared);
    // The world is closed before its file is edited, so the following open has to read the new
    // text. The open itself succeeds in each case; a bad sector size costs the disk, not the
    // world.
    W32SimCloseWorld();
    Write("disks", disks.substr(0, at) + declared + disks.substr(at + 4));
    ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
    const HANDLE disk = OpenDevice(u"\\\\.\\PhysicalDrive0", GENERIC_READ);
    EXPECT_EQ(disk != INVALID_HANDLE_VALUE, std::string(declared) == "4096");
    if (disk != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(disk));
    }
  }
}

}  // namespace

namespace {

// An MBR entry counts its first sector and its length in 32 bits of the disk's sectors: a
// partition that starts beyond them is refused rather than written at a wrapped sector, while
// larger sectors reach it.
TEST_F(DiskTest, AnMbrEntryBeyondItsThirtyTwoBitSectorsIsRefused) {
  constexpr uint64_t kTiB = uint64_t{1} << 40;
  constexpr uint64_t kSize = 3 * kTiB;
  // The start is 2.5 TiB. In 512-byte sectors that is 5,368,709,120, above the 32-bit limit of
  // 4,294,967,295, and wrapped it would land at 512 GiB. In 4,096-byte sectors it is 671,088,640,
  // which fits.
  const W32SimPartition far[] = {{5 * kTiB / 2, kMiB, 0x07, FALSE}};
  struct Case {
    DWORD sectorSize;
    DWORD error;
  };
  const Case cases[] = {{512, ERROR_INVALID_PARAMETER}, {4096, ERROR_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectorSize);
    const std::string image = "images/far" + std::to_string(c.sectorSize);
    // Both cases use disk number 0. The refused one comes first and leaves the number free, so the
    // state read after the loop belongs to the disk of 4,096-byte sectors.
    ASSERT_EQ(
        W32SimCreateDiskOfSectors(0, image.c_str(), kSize, c.sectorSize, FALSE, far, 1, 3, FALSE),
        c.error);
    EXPECT_EQ(std::filesystem::exists(directory_ + "/" + image), c.error == ERROR_SUCCESS);
  }
  w32sim::DiskState state;
  ASSERT_EQ(w32sim::ReadDiskState(0, &state), ERROR_SUCCESS);
  EXPECT_EQ(state.sectorSize, 4096u);
  ASSERT_EQ(state.layout.partitions.size(), 1u);
  EXPECT_EQ(state.layout.partitions[0].offset, far[0].offset);

  // The same entry through the layout control of a disk of 512-byte sectors.
  ASSERT_EQ(W32SimCreateDisk(1, "images/near", kSize, FALSE, nullptr, 0, 3, FALSE), ERROR_SUCCESS);
  const HANDLE disk = OpenDevice(u"\\\\.\\PhysicalDrive1");
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  // Room for the head and exactly one entry, zero-filled, so the fields not set below are zero.
  std::vector<char> buffer(48 + 144);
  auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
  layout->PartitionStyle = PARTITION_STYLE_MBR;
  layout->PartitionCount = 1;
  layout->PartitionEntry[0].StartingOffset.QuadPart = static_cast<LONGLONG>(far[0].offset);
  layout->PartitionEntry[0].PartitionLength.QuadPart = static_cast<LONGLONG>(far[0].length);
  layout->PartitionEntry[0].Mbr.PartitionType = 0x07;
  DWORD returned = 0;
  EXPECT_EQ(Control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, nullptr, 0, &returned, buffer.data(),
                    static_cast<DWORD>(buffer.size())),
            ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(disk));
  // Reads just the first sector, since Image would load the whole 3 TiB file into memory. The
  // buffer starts as non-zero bytes, so a read that failed could not pass for an untouched, empty
  // sector.
  std::ifstream in(directory_ + "/images/near", std::ios::binary);
  std::string sector(512, '\x01');
  in.read(sector.data(), 512);
  EXPECT_EQ(sector, std::string(512, '\0'));
}

}  // namespace
