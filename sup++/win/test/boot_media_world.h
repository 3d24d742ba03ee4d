// A machine of the stand-in for the boot-media tests: the world's files written by the test, the
// Windows layer's environment started on it, the support catalog (which names the disk devices)
// loaded on request, and the disk images' sector 0 read and patched directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "catalog_fixture.h"
#include "message_int.h"
#include "osd_int.h"
#include "oswin_int.h"
#include "system_modules.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

class BootMediaWorldTest : public WorldClassLayerTest {
 protected:
  // A string value of HKLM's "SYSTEM\Setup" in the world's registry format.
  static std::string SetupValue(const std::string& name, const std::string& text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (const char c : text + '\0') hex += {kDigits[(c >> 4) & 15], kDigits[c & 15], '0', '0'};
    return "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\Setup\nvalue=1\\t" + hex + "\\t" + name +
           "\n";
  }

  // Windows 7 whose system partition is the first volume, the drive folders and the volumes
  // given; the disks are created after it.
  void OpenMachine(const std::string& drives, const std::string& volumes) {
    Write("drives", drives);
    Write("version", "[version]\nplatform=2\nmajor=6\nminor=1\n");
    Write("modules", Modules({}, {}));
    Write("registry", SetupValue("SystemPartition", "\\Device\\HarddiskVolume1"));
    Write("volumeset", volumes);
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  void StartEnvironment() {
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
    started_ = true;
  }
  void LoadSupportCatalog() {
    PrvSetResourceDirectory(catalog_fixture::ProgramDirectory().c_str());
    ASSERT_EQ(PrvSupLoadMessage(), 0u);
    catalog_ = true;
  }
  void TearDown() override {
    if (catalog_) {
      EXPECT_EQ(PrvSupUnloadMessage(), 0u);
      PrvSetResourceDirectory(nullptr);
    }
    if (started_) {
      EXPECT_EQ(OsdDeinitEnvironmentManager(), 0u);
      EXPECT_EQ(oswin::UnbindSystemImports(), 0u);
    }
    WorldClassLayerTest::TearDown();
  }

  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(world_ / name, std::ios::binary) << bytes;
  }
  // The image's first `size` bytes: sector 0 of a disk of that sector size.
  std::string Sector(const std::string& image, size_t size = 512) const {
    std::ifstream in(world_ / "images" / image, std::ios::binary);
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
  }
  void Put(const std::string& image, uint64_t offset, const std::string& bytes) {
    std::fstream out(world_ / "images" / image, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  bool started_ = false;
  bool catalog_ = false;
};
