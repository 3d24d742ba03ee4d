// Test fixture for the FAT engine: a context over a fresh image file in the test's own folder,
// and raw access to the image's bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bytes_int.h"
#include "file_fixture.h"
#include "sup/fat.h"
#include "sup/file.h"
#include "sup/status.h"

namespace fat_fixture {

// Layout record offsets the tests read.
constexpr uint32_t kDpbFatType = 49, kDpbPartitionType = 53, kDpbClusters = 57,
                   kDpbPartitionSectors = 61, kDpbClusterSectors = 65, kDpbRootCluster = 69,
                   kDpbHidden = 73, kDpbFirstTable = 77, kDpbSecondTable = 81, kDpbData = 89;

class FatTest : public file_fixture::FileLayerTest {
 protected:
  void TearDown() override {
    if (fat_ != 0) {
      EXPECT_EQ(SvcFatRelease(fat_), SVC_OK);
    }
    fat_ = 0;
    FileLayerTest::TearDown();
  }

  std::string ImagePath() const { return folder_ / "disk.img"; }

  // Opens (creating) the image file and initialises a context on it; the context owns the
  // file handle from then on.
  uint32_t Init(uint32_t sectors, uint32_t type, const char* fileSystem = "FAT",
                uint64_t imageOffset = 0, uint32_t partitionOffset = 0) {
    if (fat_ == 0 && SvcFatAllocate(&fat_) != SVC_OK) return SVC_NO_MEMORY;
    SVC_HANDLE file = 0;
    uint32_t status = SvcOpenFile(PATH_MAP_NONE, ImagePath().c_str(), SVC_OPEN_CREATE, &file);
    if (status != SVC_OK) return status;
    size_ = sectors;
    status = SvcFatInit(fat_, SVC_FAT_DEVICE_IMAGE, "Z:\\", static_cast<uint32_t>(file),
                        static_cast<uint32_t>(file >> 32), imageOffset, 0x12345678, fileSystem,
                        type, partitionOffset, &size_);
    if (status != SVC_OK) SUP_IGNORE_STATUS(SvcCloseFile(file));
    return status;
  }

  std::vector<uint8_t> Dpb() {
    std::vector<uint8_t> dpb(SVC_FAT_DPB_BYTES);
    EXPECT_EQ(SvcFatGetDPB(fat_, dpb.data()), SVC_OK);
    return dpb;
  }
  uint32_t DpbField(uint32_t at) { return bytes::GetU32(Dpb().data() + at); }

  std::vector<uint8_t> ImageBytes() const {
    std::ifstream in(ImagePath(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::vector<uint8_t> Sector(uint64_t physical) const {
    std::vector<uint8_t> image = ImageBytes();
    std::vector<uint8_t> sector(SVC_FAT_SECTOR_BYTES, 0);
    const uint64_t at = physical * SVC_FAT_SECTOR_BYTES;
    for (uint32_t i = 0; i < SVC_FAT_SECTOR_BYTES && at + i < image.size(); ++i) {
      sector[i] = image[at + i];
    }
    return sector;
  }

  uint32_t WriteFile(const char* path, const std::string& data) {
    uint64_t fd = 0;
    uint32_t status =
        SvcFatOpenFile(fat_, PATH_MAP_NONE, path, SVC_OPEN_CREATE_TRUNCATE | SVC_OPEN_CREATE, &fd);
    if (status != SVC_OK) return status;
    status = SvcFatWriteFile(fat_, fd, 0, static_cast<uint32_t>(data.size()), data.data());
    const uint32_t closed = SvcFatCloseFile(fat_, fd);
    return status != SVC_OK ? status : closed;
  }

  uint32_t ReadFile(const char* path, std::string* data) {
    uint64_t fd = 0;
    uint32_t status = SvcFatOpenFile(fat_, PATH_MAP_NONE, path, 0, &fd);
    if (status != SVC_OK) return status;
    uint32_t length = 0;
    status = SvcFatGetFileLength(fat_, fd, &length);
    data->assign(length, '\0');
    if (status == SVC_OK && length != 0) status = SvcFatReadFile(fat_, fd, 0, length, data->data());
    const uint32_t closed = SvcFatCloseFile(fat_, fd);
    return status != SVC_OK ? status : closed;
  }

  SVC_HANDLE fat_ = 0;
  uint32_t size_ = 0;
};

// The system's FAT tools, run on files inside the test's folder only.
class FatToolTest : public FatTest {
 protected:
  // An mtools command on drive z:, the volume at that byte offset of the image.
  std::string Tools(const std::string& command, const std::string& image, uint64_t offset) {
    const std::string rc = folder_ / "mtoolsrc";
    std::ofstream(rc) << "drive z: file=\"" << image << "\" offset=" << offset << "\n";
    return "MTOOLS_SKIP_CHECK=1 MTOOLSRC='" + rc + "' " + command;
  }
  int Run(const std::string& command) {
    return std::system((command + " >'" + (folder_ / "tool.log") + "' 2>&1").c_str());
  }
  std::string Log() { return file_fixture::ReadFile(folder_ / "tool.log"); }
};

}  // namespace fat_fixture
