// Test fixture for the file layer and the path maps: the memory and handle managers for each
// test, a fresh folder of the test's own, and the check that nothing was left allocated.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "file_int.h"
#include "handle_fixture.h"
#include "memory_int.h"
#include "osux_fixture.h"
#include "osux_int.h"
#include "sup/handle.h"

namespace file_fixture {

namespace fs = std::filesystem;

// A folder made by mkdtemp, removed with everything inside at the end. Its name holds no ".",
// so that patterns matched against full paths below it see only the entries' own dots.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "krfileXXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool made() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& leaf) const { return (path_ / leaf).string(); }

 private:
  fs::path path_;
};

// The small file writer and reader of the OS layer's tests.
using osux_fixture::ReadFile;
using osux_fixture::WriteFile;

class FileLayerTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    ASSERT_TRUE(folder_.made());
  }

  void TearDown() override {
    PrvSetRemoteFileCalls(nullptr);
    PrvSetNoCreateDirectories(0);
    EXPECT_EQ(PrvSetOsRootPrefix(""), SVC_OK);
    PrvDeinitFileManager();
    StopHandleManager();
    PRV_MEMORY_STATISTICS statistics{};
    PrvGetMemoryStatistics(&statistics);
    EXPECT_EQ(statistics.blocksInUse, 0u) << "memory left allocated";
    HandleManagerTest::TearDown();
  }

  uint32_t FileHandleCount() {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_FILE, &count), SVC_OK);
    return count;
  }

  TempFolder folder_;
};

}  // namespace file_fixture
