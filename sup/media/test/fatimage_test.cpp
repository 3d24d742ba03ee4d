// FAT image creation: partition and file-system sizes of new images, the master boot record,
// boot sector and mount record bytes, FAT32's information and backup sectors, the re-mount of
// an image and the refusal of damaged mount records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fat_fixture.h"

namespace {

using bytes::GetU16;
using bytes::GetU32;
using namespace fat_fixture;

struct ImageCase {
  const char* name;
  uint32_t sectors;
  uint32_t askedType;
  const char* fileSystem;
  uint32_t diskSize;  // what *size becomes
  uint32_t hidden;
  uint32_t partitionSectors;
  uint32_t partitionType;
  uint32_t fatType;
  uint32_t clusterSectors;
  uint32_t tableSectors;
  uint32_t rootCluster;
};

const ImageCase kImages[] = {
    {"Fat12Small", 20000, 0, "FAT", 10 * 2048, 32, 20448, 0x01, 12, 8, 8, 0},
    {"Fat32Asked", 30000, 0x0B, "FAT", 15 * 2048, 32, 30688, 0x0B, 32, 8, 30, 2},
    {"Fat32ByName", 30000, 0x42, "FAT32", 15 * 2048, 32, 30688, 0x42, 32, 8, 30, 2},
    {"Fat12By42WithoutName", 30000, 0x42, "FAT", 15 * 2048, 32, 30688, 0x42, 12, 8, 12, 0},
    {"Fat16Medium", 100000, 0, "FAT", 49 * 2048, 32, 100320, 0x06, 16, 4, 98, 0},
    {"PastCylinder1023", 4194304, 0, "FAT", 1024 * 2048, 32, 4194305, 0x0E, 16, 128, 129, 0},
};

class ImageSizes : public FatTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageSizes, LayoutBootSectorAndPartitionEntry) {
  const ImageCase& c = GetParam();
  ASSERT_EQ(Init(c.sectors, c.askedType, c.fileSystem), SVC_OK);
  EXPECT_EQ(size_, c.diskSize);
  EXPECT_EQ(DpbField(kDpbHidden), c.hidden);
  EXPECT_EQ(DpbField(kDpbPartitionSectors), c.partitionSectors);
  EXPECT_EQ(DpbField(kDpbPartitionType), c.partitionType);
  EXPECT_EQ(DpbField(kDpbFatType), c.fatType);
  EXPECT_EQ(DpbField(kDpbClusterSectors), c.clusterSectors);
  EXPECT_EQ(DpbField(kDpbSecondTable) - DpbField(kDpbFirstTable), c.tableSectors);
  EXPECT_EQ(DpbField(kDpbRootCluster), c.rootCluster);
  // No cluster lies past the end of the partition, and the type can address them all.
  const uint32_t clusters = DpbField(kDpbClusters);
  EXPECT_LE(DpbField(kDpbData) + uint64_t{clusters - 2} * c.clusterSectors, c.partitionSectors);
  const uint32_t typeLimit = c.fatType == 12 ? 4085 : c.fatType == 16 ? 65525 : 0x0FFFFFF6;
  EXPECT_LT(clusters - 2, typeLimit);

  const auto mbr = Sector(0);
  EXPECT_EQ(mbr[446], 0x80);
  EXPECT_EQ(mbr[446 + 4], c.partitionType);
  EXPECT_EQ(GetU32(&mbr[446 + 8]), c.hidden);
  EXPECT_EQ(GetU32(&mbr[446 + 12]), c.partitionSectors);
  EXPECT_EQ(GetU32(&mbr[440]), 0x12345678u);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  const std::string code(mbr.begin(), mbr.begin() + 440);
  for (const char* message :
       {"Invalid partition table", "Error loading operating system", "Missing operating system"}) {
    EXPECT_NE(code.find(message), std::string::npos) << message;
  }
  EXPECT_EQ(GetU16(&mbr[444]), 0u);
  EXPECT_TRUE(std::all_of(mbr.begin() + 462, mbr.begin() + 510, [](uint8_t b) { return b == 0; }))
      << "entries 2 to 4 are empty";

  const auto bs = Sector(c.hidden);
  EXPECT_EQ(bs[0], 0xEB);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bs[3]), 8), "NO NAME ");
  EXPECT_EQ(GetU16(&bs[11]), 512u);
  EXPECT_EQ(bs[13], c.clusterSectors);
  EXPECT_EQ(bs[16], 2);
  EXPECT_EQ(bs[21], 0xF8);
  EXPECT_EQ(GetU16(&bs[24]), 32u);
  EXPECT_EQ(GetU16(&bs[26]), 64u);
  EXPECT_EQ(GetU32(&bs[28]), c.hidden);
  EXPECT_EQ(GetU32(&bs[32]), c.partitionSectors > 0x800000 ? 0x800000 : c.partitionSectors);
  EXPECT_EQ(bs[510], 0x55);
  EXPECT_EQ(bs[511], 0xAA);
  if (c.fatType == 32) {
    EXPECT_EQ(GetU16(&bs[14]), 32u);
    EXPECT_EQ(GetU16(&bs[17]), 0u);
    EXPECT_EQ(GetU16(&bs[22]), 0u);
    EXPECT_EQ(GetU32(&bs[36]), c.tableSectors);
    EXPECT_EQ(GetU32(&bs[44]), 2u);
    EXPECT_EQ(GetU16(&bs[48]), 1u);
    EXPECT_EQ(GetU16(&bs[50]), 6u);
    EXPECT_EQ(bs[64], 0x80);
    EXPECT_EQ(bs[66], 0x29);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bs[82]), 8), "FAT32   ");
    const auto info = Sector(c.hidden + 1);
    EXPECT_EQ(GetU32(&info[0]), 0x41615252u);
    EXPECT_EQ(GetU32(&info[484]), 0x61417272u);
    EXPECT_EQ(GetU32(&info[508]), 0xAA550000u);
    EXPECT_EQ(Sector(c.hidden + 6), bs) << "backup boot sector";
    const auto table = Sector(c.hidden + 32);
    EXPECT_EQ(GetU32(&table[8]), 0x0FFFFFFFu) << "root directory cluster ends its chain";
  } else {
    EXPECT_EQ(GetU16(&bs[14]), 1u);
    EXPECT_EQ(GetU16(&bs[17]), 512u);
    EXPECT_EQ(GetU16(&bs[19]), c.fatType == 12 ? c.partitionSectors : 0u);
    EXPECT_EQ(GetU16(&bs[22]), c.tableSectors);
    EXPECT_EQ(bs[36], 0x80);
    EXPECT_EQ(bs[38], 0x29);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bs[54]), 8),
              c.fatType == 12 ? "FAT12   " : "FAT16   ");
    const auto table = Sector(c.hidden + 1);
    EXPECT_EQ(table[0], 0xF8);
    EXPECT_EQ(table[2], 0xFF);
    EXPECT_EQ(table[3], c.fatType == 16 ? 0xFF : 0x00);
    EXPECT_EQ(Sector(c.hidden + 1 + c.tableSectors), table) << "second table";
  }
  const auto mount = Sector(1);
  EXPECT_EQ(mount[510], '3');
  EXPECT_EQ(mount[511], '4');
  EXPECT_TRUE(std::equal(mount.begin() + 25, mount.begin() + 93, Dpb().begin() + 25));
}

INSTANTIATE_TEST_SUITE_P(Images, ImageSizes, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FatTest, TooSmallPartitionWritesNothing) {
  EXPECT_EQ(Init(2047, 0), SVC_PARTITION_SMALL);
  EXPECT_TRUE(ImageBytes().empty());
}

TEST_F(FatTest, SecondInitMountsWithoutWriting) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  ASSERT_EQ(WriteFile("Z:\\KEEP.TXT", "kept"), SVC_OK);
  const auto dpb = Dpb();
  ASSERT_EQ(SvcFatDeinit(fat_), SVC_OK);
  const auto before = ImageBytes();
  ASSERT_EQ(Init(50000, 0x0B), SVC_OK);
  EXPECT_EQ(ImageBytes(), before);
  auto again = Dpb();
  EXPECT_TRUE(std::equal(dpb.begin() + 25, dpb.end(), again.begin() + 25));
  std::string data;
  ASSERT_EQ(ReadFile("Z:\\KEEP.TXT", &data), SVC_OK);
  EXPECT_EQ(data, "kept");
}

// A mount record whose fields do not describe a volume inside the image is refused, and the
// image is left as it was.
struct DamageCase {
  const char* name;
  uint32_t at;
  uint32_t value;
};

const DamageCase kDamage[] = {
    {"FatType", 49, 13},
    {"ClusterSectorsZero", 65, 0},
    {"ClusterSectorsOdd", 65, 3},
    {"ClustersPastPartition", 57, 100000},
    {"TablesOutOfOrder", 81, 0},
    {"DataBeforeRoot", 89, 2},
    {"TablesPastImage", 73, 0x7FFFFFFF},
    {"HeadsZero", 33, 0},
};

class DamagedMountRecord : public FatTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedMountRecord, IsRefused) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  ASSERT_EQ(SvcFatDeinit(fat_), SVC_OK);
  {
    std::fstream io(ImagePath(), std::ios::binary | std::ios::in | std::ios::out);
    uint8_t field[4];
    bytes::PutU32(field, GetParam().value);
    io.seekp(512 + GetParam().at);
    io.write(reinterpret_cast<const char*>(field), 4);
  }
  const auto before = ImageBytes();
  EXPECT_EQ(Init(20000, 0), SVC_DAMAGED);
  EXPECT_EQ(ImageBytes(), before);
}

INSTANTIATE_TEST_SUITE_P(Fields, DamagedMountRecord, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FatTest, ImageInsideALargerFileAtA64BitOffset) {
  const uint64_t offset = 0x100000000ull + 4096;
  ASSERT_EQ(Init(20000, 0, "FAT", offset), SVC_OK);
  ASSERT_EQ(WriteFile("Z:\\FAR.TXT", "far away"), SVC_OK);
  EXPECT_GT(std::filesystem::file_size(ImagePath()), offset + 1024);
  std::ifstream in(ImagePath(), std::ios::binary);
  char tails[2][2] = {};
  in.seekg(static_cast<std::streamoff>(offset + 510));
  in.read(tails[0], 2);
  in.seekg(static_cast<std::streamoff>(offset + 512 + 510));
  in.read(tails[1], 2);
  EXPECT_EQ(static_cast<uint8_t>(tails[0][0]), 0x55);
  EXPECT_EQ(tails[1][0], '3');
  ASSERT_EQ(SvcFatDeinit(fat_), SVC_OK);
  ASSERT_EQ(Init(20000, 0, "FAT", offset), SVC_OK);
  std::string data;
  ASSERT_EQ(ReadFile("Z:\\FAR.TXT", &data), SVC_OK);
  EXPECT_EQ(data, "far away");
}

TEST_F(FatTest, InitTwiceAndDeinitTwice) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  uint32_t size = 20000;
  EXPECT_EQ(SvcFatInit(fat_, 0, "", 0, 0, 0, 0, "FAT", 0, 0, &size), SVC_BAD_ARGUMENT);
  ASSERT_EQ(SvcFatDeinit(fat_), SVC_OK);
  EXPECT_EQ(SvcFatDeinit(fat_), SVC_BAD_ARGUMENT);
}

}  // namespace
