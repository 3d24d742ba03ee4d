// Opens the Windows build's agent tests' world before the first test and removes it after the
// last: a server of Windows 6.1 with the system DLLs the kernel binds at its start, and the
// volume T: with its record.
#include "win_world.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "w32sim/world.h"

namespace win_world {

namespace {

namespace fs = std::filesystem;

std::string& Folder() {
  static std::string folder;
  return folder;
}

class WorldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "agtwinXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    world_ = pattern;
    Folder() = (world_ / "volumes" / "t").string();
    fs::create_directories(Folder());
    std::ofstream(world_ / "drives") << "[drives]\nT=volumes/t\n";
    std::ofstream(world_ / "volumeset")
        << "[{7A7A0001-0000-0000-0000-000000000001}]\nletter=T\nserial=7A7A0001\n"
        << "extent=0,1048576,1073741824\nextent=1,0,536870912\ntotal=" << kVolumeBytes
        << "\nfree=" << kVolumeFreeBytes << "\n";
    std::ofstream(world_ / "version")
        << "[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\nproduct=3\n";
    std::ofstream(world_ / "modules")
        << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  void TearDown() override {
    W32SimCloseWorld();
    std::error_code ignored;
    fs::remove_all(world_, ignored);
  }

 private:
  fs::path world_;
};

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

}  // namespace

const std::string& VolumeFolder() {
  return Folder();
}

}  // namespace win_world
