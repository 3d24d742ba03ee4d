// Test fixture for the file, pack and digest classes: the class layer over the kernel's
// memory and handle managers, a fresh folder of the test's own, and the check at the end that
// no kernel memory or handle of the given types was left behind.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "memory_int.h"
#include "sup/handle.h"

namespace kfile_fixture {

namespace fs = std::filesystem;

inline void WriteBytes(fs::path const& path, std::string const& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadBytes(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KFileTest : public kbase_fixture::ClassLayerTest {
 protected:
  // The handle types whose count must be 0 when the test ends.
  explicit KFileTest(std::initializer_list<uint32_t> types) : types_(types) {}

  void SetUp() override {
    ClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    // No "." in the folder's name, so that patterns see only the entries' own dots.
    std::string pattern = (fs::temp_directory_path() / "krkfileXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // A type's handle table is made on first use and kept: it is no leak of the test's.
    for (uint32_t type : types_) {
      SVC_HANDLE handle = 0;
      void* object = nullptr;
      ASSERT_EQ(SvcAllocateHandle(type, 8, "kfile test", &handle, &object), SVC_OK);
      ASSERT_EQ(SvcReleaseHandle(type, handle), SVC_OK);
    }
    PRV_MEMORY_STATISTICS statistics{};
    PrvGetMemoryStatistics(&statistics);
    blocksAtStart_ = statistics.blocksInUse;
  }

  void TearDown() override {
    for (uint32_t type : types_) {
      uint32_t count = 0;
      EXPECT_EQ(SvcGetHandleCountOfType(type, &count), SVC_OK);
      EXPECT_EQ(count, 0u) << "handles of type " << std::hex << type << " left";
    }
    PRV_MEMORY_STATISTICS statistics{};
    PrvGetMemoryStatistics(&statistics);
    EXPECT_EQ(statistics.blocksInUse, blocksAtStart_) << "kernel memory left allocated";
    std::error_code ignored;
    for (auto const& entry : fs::recursive_directory_iterator(dir_, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(dir_, ignored);
    ClassLayerTest::TearDown();
  }

  // A path of the test's folder.
  std::string Path(std::string const& relative) const { return (dir_ / relative).string(); }

  fs::path dir_;

 private:
  std::vector<uint32_t> types_;
  uint32_t blocksAtStart_ = 0;
};

}  // namespace kfile_fixture
