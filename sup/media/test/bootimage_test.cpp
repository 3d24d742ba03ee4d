// A bootable recovery CD end to end: a FAT boot image built and filled by the engine, wrapped
// in the CD header as IMAGE.DAT behind the El Torito default entry, then read back by the
// system's tools: xorriso lists the volume and the boot entry and extracts the boot image,
// and mtools reads the extracted image's files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fat_fixture.h"
#include "sup/iso.h"

namespace {

using namespace fat_fixture;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kIsoSector = SVC_ISO_SECTOR_BYTES;
// Header positions the caller patches for its own image.
constexpr uint32_t kSystemType = 15 * kIsoSector + 36;
constexpr uint32_t kVolumeSpace = 16 * kIsoSector + 80;
constexpr uint32_t kFileLength = 21 * kIsoSector + 68 + 10;
constexpr uint32_t kPadSectors = 16;

std::string Pattern(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 167 + seed * 13) % 253);
  return data;
}

class BootImage : public FatToolTest {
 protected:
  // The recovery CD: the header at sector 0, the boot image from sector 22 on.
  Bytes BuildCd(const Bytes& image, uint32_t partitionType) {
    Bytes cd(SVC_ISO_HEADER_BYTES, 0);
    uint32_t size = 0;
    EXPECT_EQ(SvcGetISOHeader(cd.data(), 0, 1, "KRRECOVER", &size), SVC_OK);
    EXPECT_EQ(size, SVC_ISO_HEADER_BYTES);
    // Hard-disk emulation names the boot image's partition type in the default entry.
    cd[kSystemType] = static_cast<uint8_t>(partitionType);
    const auto imageBytes = static_cast<uint32_t>(image.size());
    EXPECT_EQ(SvcSetISO733(&cd[kVolumeSpace], SVC_ISO_HEADER_SECTORS + imageBytes / kIsoSector),
              0u);
    EXPECT_EQ(SvcSetISO733(&cd[kFileLength], imageBytes), 0u);
    cd.insert(cd.end(), image.begin(), image.end());
    // Readers of optical media may not read the last blocks of a track; a pad after the
    // volume keeps the boot image clear of the end.
    cd.resize(cd.size() + kPadSectors * kIsoSector, 0);
    return cd;
  }
};

TEST_F(BootImage, XorrisoAndMtoolsReadTheCdBack) {
  if (Run("command -v xorriso mdir mcopy") != 0) GTEST_SKIP() << "xorriso or mtools missing";
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  const uint32_t partitionType = DpbField(kDpbPartitionType);
  ASSERT_EQ(SvcFatCreateDirectory(fat_, PATH_MAP_NONE, "Z:\\BOOT\\DRIVERS", 1), SVC_OK);
  const std::map<std::string, std::string> files = {
      {"BOOT.INI", "[boot]\r\ndefault=recover\r\n"}, {"EMPTY.TXT", ""},
      {"BOOT/LOADER.BIN", Pattern(512, 1)},          {"BOOT/KERNEL.IMG", Pattern(300000, 2)},
      {"BOOT/DRIVERS/DISK.SYS", Pattern(4097, 3)},
  };
  for (const auto& [name, data] : files) {
    std::string path = "Z:\\" + name;
    for (char& c : path) c = c == '/' ? '\\' : c;
    ASSERT_EQ(WriteFile(path.c_str(), data), SVC_OK) << name;
  }
  ASSERT_EQ(SvcFatDeinit(fat_), SVC_OK);
  // The boot image is the whole emulated disk, not just the sectors written so far.
  std::filesystem::resize_file(ImagePath(), uint64_t{size_} * SVC_FAT_SECTOR_BYTES);
  const Bytes image = ImageBytes();
  ASSERT_EQ(image.size() % kIsoSector, 0u);

  const std::string cdPath = folder_ / "recover.iso";
  {
    const Bytes cd = BuildCd(image, partitionType);
    std::ofstream out(cdPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(cd.data()), static_cast<std::streamsize>(cd.size()));
    ASSERT_TRUE(out.good());
  }
  const std::string extracted = folder_ / "extracted.img";
  const std::string bootDir = folder_ / "boot";
  ASSERT_EQ(Run("xorriso -indev '" + cdPath + "' -pvd_info -report_el_torito plain -lsl / -- " +
                "-osirrox on -extract /IMAGE.DAT '" + extracted + "' -extract_boot_images '" +
                bootDir + "'"),
            0)
      << Log();
  const std::string report = Log();
  const std::string blocks = std::to_string(SVC_ISO_HEADER_SECTORS + image.size() / kIsoSector);
  char bootLine[128];
  std::snprintf(bootLine, sizeof bootLine,
                "El Torito boot img :   1  BIOS  y     hd  0x0000  0x%02x      4          22",
                partitionType);
  for (const std::string& expected :
       {std::string("Volume id    : 'KRRECOVER'"), blocks + " data blocks",
        std::string("El Torito catalog  : 15"), std::string(bootLine),
        std::string("El Torito img path :   1  /IMAGE.DAT"),
        "El Torito hdsiz/512:   1  " + std::to_string(size_), std::to_string(image.size())}) {
    EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
  }
  for (const std::string& path : {extracted, bootDir + "/eltorito_img1_bios.img"}) {
    SCOPED_TRACE(path);
    const std::string back = file_fixture::ReadFile(path);
    EXPECT_TRUE(back == std::string(image.begin(), image.end())) << back.size() << " bytes\n"
                                                                 << report;
  }

  // mtools finds the volume where the extracted image's own partition table says.
  const std::string back = file_fixture::ReadFile(extracted);
  ASSERT_GE(back.size(), SVC_FAT_SECTOR_BYTES);
  const uint64_t offset =
      uint64_t{bytes::GetU32(reinterpret_cast<const uint8_t*>(back.data()) + 446 + 8)} *
      SVC_FAT_SECTOR_BYTES;
  ASSERT_NE(offset, 0u);
  ASSERT_EQ(Run(Tools("mdir -/ -b z:", extracted, offset)), 0) << Log();
  const std::string listing = Log();
  for (const auto& [name, data] : files) {
    EXPECT_NE(listing.find("Z:/" + name), std::string::npos) << name << "\n" << listing;
  }
  for (const auto& [name, data] : files) {
    const std::string out = folder_ / "out.bin";
    ASSERT_EQ(Run(Tools("mcopy -n -o z:/" + name + " '" + out + "'", extracted, offset)), 0)
        << Log();
    EXPECT_EQ(file_fixture::ReadFile(out), data) << name;
  }
}

}  // namespace
