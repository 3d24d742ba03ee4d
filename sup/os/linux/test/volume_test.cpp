// Tests of the free-space query: the MiB arithmetic at its edges, a real file system seen
// through a temporary folder, and the statuses of paths that cannot be queried.
#include "sup/volume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sup/status.h"
#include "volume_int.h"

namespace {

TEST(FreeMegabytesTest, WholeMegabytesTruncatedAndTheMostBeyond32Bits) {
  struct Case {
    uint64_t blocks;
    uint64_t blockSize;
    uint32_t expected;
  };
  const Case kCases[] = {
      {393216, 4096, 1536},  // 1.5 GiB available
      {3 * 1024, 512, 1},
      {255, 4096, 0},  // just below 1 MiB
      {256, 4096, 1},
      {(1ull << 32) * 256 - 1, 4096, 0xFFFFFFFFu},  // the largest count that fits
      {(1ull << 32) * 256, 4096, 0xFFFFFFFFu},      // 2^32 MiB no longer fits
      {~0ull, ~0ull, 0xFFFFFFFFu},
      {0, 4096, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PrvFreeMegabytes(c.blocks, c.blockSize), c.expected)
        << c.blocks << " x " << c.blockSize;
  }
}

class DiskFreeSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "krvolXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_F(DiskFreeSpaceTest, ReportsTheSpaceOfTheFolderFileSystem) {
  uint32_t megabytes = 0;
  ASSERT_EQ(SvcGetDiskFreeSpace(0, folder_.c_str(), &megabytes), SVC_OK);
  uint64_t expected = std::filesystem::space(folder_).available >> 20;
  // Other work on the machine moves the figure a little between the two questions.
  EXPECT_NEAR(static_cast<double>(megabytes), static_cast<double>(expected), 1024.0);
}

TEST_F(DiskFreeSpaceTest, AnAbsolutePathStandsWhateverThePathMap) {
  uint32_t megabytes = 0;
  EXPECT_EQ(SvcGetDiskFreeSpace(0, folder_.c_str(), &megabytes), SVC_OK);
  uint32_t again = 0;
  EXPECT_EQ(SvcGetDiskFreeSpace(9, folder_.c_str(), &again), SVC_OK);
  EXPECT_NEAR(static_cast<double>(again), static_cast<double>(megabytes), 1024.0);
}

TEST_F(DiskFreeSpaceTest, PathsThatCannotBeQueriedGiveTheirStatusAndZero) {
  struct Case {
    uint32_t pathMap;
    std::string path;
    uint32_t expected;
  };
  const Case kCases[] = {
      {0, (folder_ / "missing" / "deeper").string(), SVC_BAD_PATH},
      {0, "", SVC_BAD_PATH},
      {0, "/" + std::string(5000, 'a'), SVC_BUFFER_TOO_SMALL},
      {9, "relative/path", SVC_BAD_ARGUMENT},  // a path map that is not set
  };
  for (const Case& c : kCases) {
    uint32_t megabytes = 77;
    EXPECT_EQ(SvcGetDiskFreeSpace(c.pathMap, c.path.c_str(), &megabytes), c.expected)
        << c.path.substr(0, 40);
    EXPECT_EQ(megabytes, 0u);
  }
}

}  // namespace
