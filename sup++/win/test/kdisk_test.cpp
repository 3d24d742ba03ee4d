// The disk model on a machine of the stand-in: an ATA boot disk, a USB disk, a SATA GPT disk
// and a USB disk of 4,096-byte sectors, each a disk interface of the world's devices. The live
// fill, the walk of the disks by bus, records added out of order, the LDM test and the refusals of
// a disk not filled.
#include "sup++/win/kdisk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "w32sim/disk.h"
#include "world_env_fixture.h"

namespace {

namespace fs = std::filesystem;

// The literal is an int and fits one; held as uint64_t, it makes products such as 16 * kMiB
// 64-bit.
constexpr uint64_t kMiB = 1 << 20;
// GUID_DEVINTERFACE_DISK in text form, the interface class under which Windows lists disks.
// DiskDevice puts it before the device path in each section.
constexpr char kDiskInterface[] = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";

// A devices-file section of one disk interface at "\\.\PhysicalDriveN".
std::string DiskDevice(int section, int disk) {
  // Every backslash of the path is doubled in the devices file, hence the fourfold ones here.
  // Section and disk are separate numbers: DiskDevice(2, 7) gives section [2] with an interface at
  // PhysicalDrive7, whether or not a disk 7 was ever made.
  return "[" + std::to_string(section) + "]\nid=DISK\\\\" + std::to_string(disk) +
         "\ninterface=" + kDiskInterface + " \\\\\\\\.\\\\PhysicalDrive" + std::to_string(disk) +
         "\n";
}

// Builds the same four disks for every test. The images are made in a world opened by hand, the
// world is closed so that its text files can be edited, and StartWorld then opens it again for the
// test proper.
class DiskTest : public WorldEnvironmentTest {
 protected:
  void SetUp() override {
    WorldEnvironmentTest::SetUp();
    // A fatal failure in the base's SetUp returns from that function only, so it has to be looked
    // for here before its world is used.
    if (HasFatalFailure()) return;
    fs::create_directories(world_ / "images");
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    // Each entry gives start, length, MBR type and the active flag. This disk has one basic
    // partition, which is why the tests expect it not to be dynamic.
    const W32SimPartition boot[] = {{kMiB, 8 * kMiB, 0x07, TRUE}};
    // The second entry's type 0x42 is the LDM type; it alone makes this disk dynamic in the tests
    // below.
    const W32SimPartition usb[] = {{2 * kMiB, 4 * kMiB, 0x0C, FALSE},
                                   {8 * kMiB, 4 * kMiB, 0x42, FALSE}};
    // The second partition's start and length are both 2 MiB, which the lookup by extent further
    // down relies on.
    const W32SimPartition gpt[] = {{kMiB, kMiB, 0, FALSE}, {2 * kMiB, 2 * kMiB, 0, FALSE}};
    ASSERT_EQ(W32SimCreateDisk(0, "images/boot", 16 * kMiB, FALSE, boot, 1, BusTypeAta, FALSE), 0u);
    ASSERT_EQ(W32SimCreateDisk(1, "images/usb", 16 * kMiB, FALSE, usb, 2, BusTypeUsb, TRUE), 0u);
    ASSERT_EQ(W32SimCreateDisk(2, "images/gpt", 8 * kMiB, TRUE, gpt, 2, BusTypeSata, FALSE), 0u);
    const W32SimPartition large[] = {{kMiB, 4 * kMiB, 0x07, TRUE},
                                     {8 * kMiB, 4 * kMiB, 0x42, FALSE}};
    ASSERT_EQ(W32SimCreateDiskOfSectors(3, "images/large", 16 * kMiB, 4096, FALSE, large, 2,
                                        BusTypeUsb, TRUE),
              0u);
    // Creating the disks has filled the "disks" file with a section for each; the world is closed
    // before that file is read and rewritten.
    W32SimCloseWorld();
    // The descriptors' texts.
    std::string disks = Read("disks");
    // Each header is four characters with its newline, so at + 4 is the start of the line after it
    // and section[1] is the digit. Both hold for one-digit disk numbers only.
    for (const char* section : {"[0]\n", "[1]\n", "[2]\n", "[3]\n"}) {
      const size_t at = disks.find(section);
      ASSERT_NE(at, std::string::npos) << disks;
      const std::string number(1, section[1]);
      disks.insert(at + 4, "vendor=Vendor" + number + "\nproduct=Product" + number + "\nserial=S" +
                               number + "\n");
    }
    Write("disks", disks);
    // Sections 1 to 4 name disks 0 to 3 in order, the order in which the unfiltered list is
    // expected.
    Write("devices", DiskDevice(1, 0) + DiskDevice(2, 1) + DiskDevice(3, 2) + DiskDevice(4, 3));
    StartWorld();
  }
  // Reduces a list to its disk numbers, so that one comparison checks both which disks are there
  // and their order.
  static std::vector<unsigned long> Indexes(const std::vector<KB::KDisk>& disks) {
    std::vector<unsigned long> indexes;
    for (const KB::KDisk& disk : disks) indexes.push_back(disk.GetIndex());
    return indexes;
  }
};

TEST_F(DiskTest, TheDiskListHoldsEveryDiskOrThoseOfOneBus) {
  struct Case {
    STORAGE_BUS_TYPE bus;
    std::vector<unsigned long> indexes;
  };
  // BusTypeUnknown works as "no filter" here. A bus without disks gives an empty list and no
  // error.
  const Case cases[] = {
      {BusTypeUnknown, {0, 1, 2, 3}}, {BusTypeUsb, {1, 3}}, {BusTypeSata, {2}}, {BusTypeScsi, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bus);
    std::vector<KB::KDisk> disks;
    KB::KDisk::BuildDiskList(disks, c.bus);
    EXPECT_EQ(Indexes(disks), c.indexes);
  }
  // The list is appended to, not cleared.
  std::vector<KB::KDisk> disks;
  // The USB disks 1 and 3 come first and the ATA disk 0 after them: the second call adds at the
  // end and does not sort the whole list by number.
  KB::KDisk::BuildDiskList(disks, BusTypeUsb);
  KB::KDisk::BuildDiskList(disks, BusTypeAta);
  EXPECT_EQ(Indexes(disks), (std::vector<unsigned long>{1, 3, 0}));
}

TEST_F(DiskTest, ADiskThatDoesNotOpenEndsTheWalkKeepingTheDisksBeforeIt) {
  // Section 2 now names drive 7, for which SetUp made no disk, between the good disks 0 and 2.
  Write("devices", DiskDevice(1, 0) + DiskDevice(2, 7) + DiskDevice(3, 2));
  StopWorld();
  StartWorld();
  // Opening the missing disk directly gives the reference error, whose original code the walk's
  // error must carry too.
  const KB::KError direct = Thrown([] { KB::KDisk disk{KB::KString("\\\\.\\PhysicalDrive7")}; });
  ASSERT_TRUE(direct.IsErrorSet());
  EXPECT_STREQ(direct.GetFunction(), "KB::KDisk::Open");
  // Declared outside the lambda so that what the walk had added is still there after the throw.
  // Disk 0 was added before the failure; disk 2 comes after it and is never reached.
  std::vector<KB::KDisk> disks;
  ExpectError(Thrown([&] { KB::KDisk::BuildDiskList(disks, BusTypeUnknown); }), KB::TRACE_CRITICAL,
              direct.GetOriginalCcode(), KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(Indexes(disks), (std::vector<unsigned long>{0}));
}

TEST_F(DiskTest, ALiveDiskIsFilledFromItsDevice) {
  // An unsigned long opens the disk by number; the GPT disk further down is opened by its device
  // path instead.
  const KB::KDisk usb{1ul};
  const KB::KDisk::_tagDISK_INFO info = usb.GetDiskInfo();
  EXPECT_EQ(info.index, 1u);
  EXPECT_EQ(info.busType, BusTypeUsb);
  EXPECT_STREQ(static_cast<char const*>(info.vendor), "Vendor1");
  EXPECT_STREQ(static_cast<char const*>(info.product), "Product1");
  EXPECT_STREQ(static_cast<char const*>(info.serial), "S1");
  EXPECT_EQ(info.bytesPerSector, 512u);
  EXPECT_EQ(info.size.GetDword64(), 16 * kMiB);
  // Guards the division below, which would otherwise be by zero if no geometry had been filled.
  ASSERT_NE(info.tracksPerCylinder * info.sectorsPerTrack, 0u);
  // The cylinder count is the size divided by the bytes in a cylinder, rounded down. The ull
  // factor makes the last multiplication 64-bit.
  EXPECT_EQ(info.cylinderCount.GetDword64(),
            16 * kMiB / (info.tracksPerCylinder * info.sectorsPerTrack * 512ull));
  EXPECT_TRUE(usb.IsMbr());
  // The created disk's signature ends in its number, 1 here; the GPT identifier of disk 2 below
  // carries its number in the same way.
  EXPECT_EQ(usb.GetMbrSignature(), 0x4B520001u);
  EXPECT_STREQ(static_cast<char const*>(usb.GetPathString()), "\\\\.\\PhysicalDrive1");
  EXPECT_STREQ(static_cast<char const*>(usb.GetBusTypeString()), "Usb");
  // The size text is taken from the disk itself, so this checks how the line is put together and
  // not how a size is formatted.
  const std::string identification(static_cast<char const*>(usb.GetIdentificationString()));
  EXPECT_EQ(identification, "Vendor1 Product1 (" +
                                std::string(static_cast<char const*>(usb.GetSizeString())) + ")");
  // Four MBR slots, two empty: two partitions; the LDM type makes the disk dynamic.
  ASSERT_EQ(usb.GetPartitionCount(), 2u);
  // GetPartition takes a position from 0, while the index field is the partition number from 1:
  // position 1 holds partition 2.
  const KB::KDisk::_tagPART_INFO second = usb.GetPartition(1);
  EXPECT_EQ(second.index, 2u);
  EXPECT_EQ(second.style, PARTITION_STYLE_MBR);
  EXPECT_EQ(second.offset.GetDword64(), 8 * kMiB);
  EXPECT_EQ(second.length.GetDword64(), 4 * kMiB);
  EXPECT_EQ(second.mbr.type, 0x42);
  // Hidden sectors are the partition's start in sectors: 8 MiB / 512 = 16384.
  EXPECT_EQ(second.mbr.hiddenSectors, 8 * kMiB / 512);
  EXPECT_TRUE(usb.IsDynamic());
  EXPECT_FALSE(KB::KDisk(0ul).IsDynamic());
  // The active flag arrives as 1, not as the 0x80 kept in the partition table.
  EXPECT_EQ(KB::KDisk(0ul).GetPartition(0).mbr.bootIndicator, 1u);

  const KB::KDisk gpt{KB::KString("\\\\.\\PhysicalDrive2")};
  EXPECT_TRUE(gpt.IsGpt());
  EXPECT_STREQ(static_cast<char const*>(gpt.GetGptDiskIdentifier().GetString()),
               "4B520002-0000-0000-0000-000000000001");
  ASSERT_EQ(gpt.GetPartitionCount(), 2u);
  EXPECT_EQ(gpt.GetPartition(1).style, PARTITION_STYLE_GPT);
  EXPECT_EQ(gpt.GetPartition(1).offset.GetDword64(), 2 * kMiB);
  EXPECT_FALSE(gpt.IsDynamic());
  // The extent agrees with the second partition in start and length, and the lookup returns that
  // partition.
  const KB::KVolumePlex::_tagEXTENT_INFO extent{2, 0, 2 * kMiB, 2 * kMiB};
  EXPECT_EQ(gpt.GetPartition(extent).index, 2u);
  // Only the last value differs, 1 MiB for 2 MiB. A partial match is not enough: the lookup throws
  // 64.
  const KB::KVolumePlex::_tagEXTENT_INFO other{2, 0, 2 * kMiB, kMiB};
  ExpectError(Thrown([&] { (void)gpt.GetPartition(other); }), KB::TRACE_CRITICAL, 64,
              KB::KErrorBase::KB_ERROR);
  ExpectError(Thrown([&] { (void)gpt.GetMbrSignature(); }), KB::TRACE_CRITICAL, 36,
              KB::KErrorBase::KB_ERROR);
  ExpectError(Thrown([&] { (void)usb.GetGptDiskIdentifier(); }), KB::TRACE_CRITICAL, 36,
              KB::KErrorBase::KB_ERROR);
  // With two partitions the valid positions are 0 and 1; the count itself is already out of range.
  ExpectError(Thrown([&] { (void)gpt.GetPartition(2); }), KB::TRACE_CRITICAL, 36,
              KB::KErrorBase::KB_ERROR);
}

// A disk of 4,096-byte sectors reports that size, its cylinders in it and its partitions'
// hidden sectors counted in its own sectors; offsets and lengths stay in bytes.
TEST_F(DiskTest, ADiskOfLargeSectorsCountsInItsOwnSectors) {
  const KB::KDisk large{3ul};
  const KB::KDisk::_tagDISK_INFO info = large.GetDiskInfo();
  EXPECT_EQ(info.busType, BusTypeUsb);
  EXPECT_EQ(info.bytesPerSector, 4096u);
  EXPECT_EQ(large.GetSectorSize(), 4096ul);
  EXPECT_EQ(info.size.GetDword64(), 16 * kMiB);
  ASSERT_NE(info.tracksPerCylinder * info.sectorsPerTrack, 0u);
  EXPECT_EQ(info.cylinderCount.GetDword64(),
            16 * kMiB / (info.tracksPerCylinder * info.sectorsPerTrack * 4096ull));
  ASSERT_EQ(large.GetPartitionCount(), 2u);
  struct Expected {
    uint64_t offset;
    uint64_t length;
    unsigned int type;
    unsigned int boot;
  };
  // In sectors of 4,096 bytes the starts are 1 MiB / 4096 = 256 and 8 MiB / 4096 = 2048, which the
  // loop expects as hidden sectors.
  const Expected expected[] = {{kMiB, 4 * kMiB, 0x07, 1}, {8 * kMiB, 4 * kMiB, 0x42, 0}};
  for (unsigned long i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const KB::KDisk::_tagPART_INFO part = large.GetPartition(i);
    EXPECT_EQ(part.index, i + 1);
    EXPECT_EQ(part.offset.GetDword64(), expected[i].offset);
    EXPECT_EQ(part.length.GetDword64(), expected[i].length);
    EXPECT_EQ(part.mbr.type, expected[i].type);
    EXPECT_EQ(part.mbr.bootIndicator, expected[i].boot);
    EXPECT_EQ(part.mbr.hiddenSectors, expected[i].offset / 4096);
  }
  EXPECT_TRUE(large.IsDynamic());
  // The sector size belongs to each disk: a 512-byte disk in the same world still reports 512.
  EXPECT_EQ(KB::KDisk(1ul).GetSectorSize(), 512ul);
}

TEST_F(DiskTest, AFailedGeometryQueryLeavesTheTextsAndNoIndex) {
  // The descriptor's query passes; the geometry's after it fails.
  W32SimFailCallAfter("DeviceIoControl", 1, ERROR_SECTOR_NOT_FOUND);
  // Only a failing descriptor query throws from the constructor. When the geometry query fails,
  // the object is made with the texts and bus type already read.
  const KB::KDisk disk{1ul};
  // The index stays at all ones although disk 1 was asked for. The path text is built from the
  // index, so it shows 4294967295 below and does not name the disk opened.
  EXPECT_EQ(disk.GetIndex(), 0xFFFFFFFFu);
  EXPECT_STREQ(static_cast<char const*>(disk.GetDiskInfo().vendor), "Vendor1");
  EXPECT_EQ(disk.GetBusType(), BusTypeUsb);
  EXPECT_EQ(disk.GetPartitionCount(), 0u);
  EXPECT_STREQ(static_cast<char const*>(disk.GetPathString()), "\\\\.\\PhysicalDrive4294967295");

  // A failing descriptor read throws, and nothing is filled.
  W32SimFailCalls("DeviceIoControl", 1, ERROR_SECTOR_NOT_FOUND);
  const KB::KError error = Thrown([] { KB::KDisk failed{1ul}; });
  ASSERT_TRUE(error.IsErrorSet());
  EXPECT_EQ(error.GetMessageMask(), KB::TRACE_CRITICAL);
}

TEST_F(DiskTest, PartitionsFromRecordsKeepTheirNumbersInOrder) {
  KB::KDisk::_tagDISK_INFO info;
  info.index = 5;
  info.size = 100 * kMiB;
  info.isFixed = true;
  KB::KDisk disk(info);
  // The numbers come unsorted and with 2 twice. Each record is stamped with the count before its
  // own addition, so 3, 1, 2, 2 carry the stamps 0, 1, 2, 3.
  for (const uint32_t number : {3u, 1u, 2u, 2u}) {
    KB::KDisk::_tagPART_INFO part;
    part.index = number;
    part.offset = static_cast<unsigned long long>(number) * kMiB;
    part.mbr.hiddenSectors = disk.GetPartitionCount();  // the order each was added in
    disk.AddPartition(part);
  }
  std::vector<KB::KDisk::_tagPART_INFO> parts;
  disk.GetPartitions(parts);
  ASSERT_EQ(parts.size(), 4u);
  // Sorted by number, the stamps read 1, 2, 3, 0: the two records numbered 2 stay in the order
  // they were added, and the duplicate is not dropped.
  const uint32_t numbers[] = {1, 2, 2, 3};
  const uint32_t added[] = {1, 2, 3, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].index, numbers[i]) << i;
    EXPECT_EQ(parts[i].mbr.hiddenSectors, added[i]) << i;
  }
  EXPECT_TRUE(disk.IsFixed());
  EXPECT_FALSE(disk.IsSuperFloppy());

  // Equal by number, ordered by size.
  KB::KDisk::_tagDISK_INFO other = info;
  // Both disks have index 5 and differ in size and vendor. Equality looks at the index and
  // ordering at the size, so == and < are both true for this pair; code that sorts or searches
  // disks must not take one to exclude the other.
  other.size = 200 * kMiB;
  other.vendor = "Other";
  const KB::KDisk same(other);
  EXPECT_TRUE(disk == same);
  EXPECT_FALSE(disk != same);
  EXPECT_TRUE(disk < same);
  EXPECT_TRUE(disk <= disk);
  EXPECT_FALSE(same < disk);
  other.index = 6;
  EXPECT_TRUE(disk != KB::KDisk(other));
}

TEST_F(DiskTest, LdmPartitionsMakeADiskDynamic) {
  // The partition type GUIDs that Windows uses for LDM data, LDM metadata and basic data.
  const GUID ldmData = {
      0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};
  const GUID ldmMetadata = {
      0x5808C8AA, 0x7E8F, 0x42E0, {0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3}};
  const GUID basicData = {
      0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
  struct Case {
    const char* what;
    _PARTITION_STYLE style;
    std::vector<uint8_t> mbrTypes;
    std::vector<GUID> gptTypes;
    bool dynamic;
  };
  // On GPT the data type decides: LDM metadata beside a basic data partition leaves the disk
  // basic. A disk without partitions is not dynamic either.
  const Case cases[] = {
      {"mbr ldm", PARTITION_STYLE_MBR, {0x07, 0x42}, {}, true},
      {"mbr basic", PARTITION_STYLE_MBR, {0x07, 0x0C}, {}, false},
      {"mbr none", PARTITION_STYLE_MBR, {}, {}, false},
      {"gpt ldm data", PARTITION_STYLE_GPT, {}, {ldmMetadata, ldmData}, true},
      {"gpt ldm metadata", PARTITION_STYLE_GPT, {}, {ldmMetadata, basicData}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KB::KDisk::_tagDISK_INFO info;
    info.style = c.style;
    KB::KDisk disk(info);
    uint32_t number = 1;
    for (const uint8_t type : c.mbrTypes) {
      // Zeroed, so PartitionStyle is PARTITION_STYLE_MBR, whose value is 0, without being set.
      PARTITION_INFORMATION_EX entry{};
      entry.PartitionNumber = number++;
      entry.Mbr.PartitionType = type;
      disk.AddPartition(entry);
    }
    for (const GUID& type : c.gptTypes) {
      PARTITION_INFORMATION_EX entry{};
      entry.PartitionStyle = PARTITION_STYLE_GPT;
      entry.PartitionNumber = number++;
      entry.Gpt.PartitionType = type;
      // An entry whose PartitionId is zero is not taken as a partition, so some non-zero GUID is
      // needed here; basicData merely fills the place.
      entry.Gpt.PartitionId = basicData;
      disk.AddPartition(entry);
    }
    // Makes sure that no entry was skipped, so that the answer below rests on all the types of the
    // case.
    EXPECT_EQ(disk.GetPartitionCount(), c.mbrTypes.size() + c.gptTypes.size());
    EXPECT_EQ(disk.IsDynamic(), c.dynamic);
  }
}

TEST_F(DiskTest, LayoutEntriesAreTakenInTheDisksStyle) {
  KB::KDisk::_tagDISK_INFO info;
  info.style = PARTITION_STYLE_GPT;
  KB::KDisk disk(info);
  // PartitionStyle is left at 0, the MBR value, yet the partition comes out as GPT: the disk's own
  // style decides how an entry is read.
  PARTITION_INFORMATION_EX named{};
  named.PartitionNumber = 1;
  named.Gpt.PartitionId = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  named.Gpt.Attributes = 0x8000000000000001ull;
  // Fills all 36 units and leaves no terminator. The stored name must end by itself, so 35 units
  // of it are kept.
  for (WCHAR& unit : named.Gpt.Name) unit = u'n';
  disk.AddPartition(named);
  // No partition id: no partition.
  PARTITION_INFORMATION_EX unused{};
  unused.PartitionNumber = 2;
  disk.AddPartition(unused);
  ASSERT_EQ(disk.GetPartitionCount(), 1u);
  const KB::KDisk::_tagPART_INFO part = disk.GetPartition(0);
  EXPECT_EQ(part.style, PARTITION_STYLE_GPT);
  EXPECT_EQ(part.gpt.attributes, 0x8000000000000001ull);
  EXPECT_EQ(std::u16string(part.gpt.name), std::u16string(35, u'n'));

  // An MBR disk skips its empty slots and keeps the boot indicator as 0 or 1.
  KB::KDisk::_tagDISK_INFO mbrInfo;
  KB::KDisk mbr(mbrInfo);
  // A zeroed entry has partition type 0, which marks an unused MBR slot; the count of 1 below
  // shows that it was not added.
  PARTITION_INFORMATION_EX empty{};
  mbr.AddPartition(empty);
  PARTITION_INFORMATION_EX active{};
  active.PartitionNumber = 1;
  active.Mbr.PartitionType = 0x07;
  active.Mbr.BootIndicator = 0x80;
  mbr.AddPartition(active);
  ASSERT_EQ(mbr.GetPartitionCount(), 1u);
  EXPECT_EQ(mbr.GetPartition(0).mbr.bootIndicator, 1u);
}

TEST_F(DiskTest, ADiskNotFilledAnswersOnlyItsPlainFields) {
  const KB::KDisk empty;
  // These three getters answer zero on a disk never filled; the calls in the table below throw 36
  // instead.
  EXPECT_EQ(empty.GetPartitionCount(), 0u);
  EXPECT_EQ(empty.GetIndex(), 0u);
  EXPECT_EQ(empty.GetSize().GetDword64(), 0u);
  std::vector<KB::KDisk::_tagPART_INFO> parts;
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"GetDiskInfo", [&] { (void)empty.GetDiskInfo(); }},
      {"GetPartitions", [&] { empty.GetPartitions(parts); }},
      {"GetSectorSize", [&] { (void)empty.GetSectorSize(); }},
      {"GetPartitionStyle", [&] { (void)empty.GetPartitionStyle(); }},
      {"IsMbr", [&] { (void)empty.IsMbr(); }},
      {"GetMbrSignature", [&] { (void)empty.GetMbrSignature(); }},
      {"GetGptDiskIdentifier", [&] { (void)empty.GetGptDiskIdentifier(); }},
      {"GetBusType", [&] { (void)empty.GetBusType(); }},
      {"GetBusTypeString", [&] { (void)empty.GetBusTypeString(); }},
      {"IsFixed", [&] { (void)empty.IsFixed(); }},
      {"IsSuperFloppy", [&] { (void)empty.IsSuperFloppy(); }},
      {"IsDynamic", [&] { (void)empty.IsDynamic(); }},
      {"GetPathString", [&] { (void)empty.GetPathString(); }},
      {"GetIdentificationString", [&] { (void)empty.GetIdentificationString(); }},
      {"GetMessageLogString", [&] { (void)empty.GetMessageLogString(); }},
      {"GetPartition", [&] { (void)empty.GetPartition(0); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    ExpectError(Thrown(call), KB::TRACE_CRITICAL, 36, KB::KErrorBase::KB_ERROR);
  }
}

TEST_F(DiskTest, BusTypesHaveTheirTexts) {
  // Values beyond the named ones, 14 and 0x7F here, give the same text as 0 and no error.
  const std::pair<uint32_t, const char*> texts[] = {
      {0, "Unknown"}, {1, "Scsi"}, {2, "Atapi"},    {3, "Ata"},       {4, "1394"}, {5, "Ssa"},
      {6, "Fibre"},   {7, "Usb"},  {8, "RAID"},     {9, "iScsi"},     {10, "Sas"}, {11, "Sata"},
      {12, "Sd"},     {13, "Mmc"}, {14, "Unknown"}, {0x7F, "Unknown"}};
  for (const auto& [bus, text] : texts) {
    KB::KDisk::_tagDISK_INFO info;
    info.busType = static_cast<STORAGE_BUS_TYPE>(bus);
    info.vendor = "V";
    info.product = "P";
    info.index = 3;
    const KB::KDisk disk(info);
    EXPECT_STREQ(static_cast<char const*>(disk.GetBusTypeString()), text) << bus;
    // For bus 7 the line is "name: V P (size) index: 3 bus type: Usb size: size", with the disk's
    // size text in both places.
    const std::string line(static_cast<char const*>(disk.GetMessageLogString()));
    EXPECT_EQ(line, "name: V P (" + std::string(static_cast<char const*>(disk.GetSizeString())) +
                        ") index: 3 bus type: " + text +
                        " size: " + static_cast<char const*>(disk.GetSizeString()));
  }
}

}  // namespace
