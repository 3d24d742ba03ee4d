// A machine for the Windows layer's disk, volume and process functions: the support catalog loaded,
// the environment started on the world's version with the system functions bound, and the world's
// disks made from their tables before the environment starts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "catalog_world.h"
#include "osd_int.h"
#include "oswin_int.h"
#include "system_modules.h"
#include "w32sim/disk.h"
#include "w32sim/volume.h"

// A key of the world's registry beneath HKEY_LOCAL_MACHINE with one string value; `path` as
// the world's file writes it (each backslash doubled).
inline std::string RegistryString(const std::string& path, const std::string& name,
                                  const std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : text + '\0') hex += {kDigits[(c >> 4) & 15], kDigits[c & 15], '0', '0'};
  return "[key]\npath=HKEY_LOCAL_MACHINE\\\\" + path + "\nvalue=1\\t" + hex + "\\t" + name + "\n";
}

struct WorldDisk {
  uint32_t number;
  uint64_t size;
  bool gpt;
  std::vector<W32SimPartition> partitions;
  uint32_t bus = 3;
  bool removable = false;
  uint32_t sectorSize = 512;
};

class MachineWorldFixture : public CatalogWorldFixture {
 protected:
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(OsdDeinitEnvironmentManager(), 0u);
      EXPECT_EQ(oswin::UnbindSystemImports(), 0u);
    }
    CatalogWorldFixture::TearDown();
  }
  // Opens the world with `files` (an NT-family Windows 7 unless they give a version, and every
  // system function bound unless they give the modules), makes its disks and starts the
  // environment.
  void Start(std::map<std::string, std::string> files, const std::vector<WorldDisk>& disks) {
    files.emplace("version", "[version]\nplatform=2\nmajor=6\nminor=1\n");
    files.emplace("modules", Modules({}, {}));
    std::filesystem::create_directories(directory_ + "/images");
    Open(files);
    for (const WorldDisk& disk : disks) {
      ASSERT_EQ(W32SimCreateDiskOfSectors(disk.number, Image(disk.number).c_str(), disk.size,
                                          disk.sectorSize, disk.gpt, disk.partitions.data(),
                                          static_cast<DWORD>(disk.partitions.size()), disk.bus,
                                          disk.removable),
                0u);
    }
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
    started_ = true;
  }
  static std::string Image(uint32_t number) { return "images/disk" + std::to_string(number); }
  std::string Sector(uint32_t disk, uint64_t offset) const {
    std::ifstream in(directory_ + "/" + Image(disk), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(512, '\0');
    in.read(bytes.data(), 512);
    return bytes;
  }
  void PutSector(uint32_t disk, uint64_t offset, const std::string& bytes) {
    std::fstream out(directory_ + "/" + Image(disk),
                     std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  bool started_ = false;
};
