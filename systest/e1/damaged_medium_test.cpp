// A cartridge of the virtual library with bytes overwritten inside its data: the tape format
// keeps no check values over the data, so a quick verify, which reads the media only, passes
// it; a full verify, which hands every object back to its agent to compare, finds the damaged
// object. The README says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node_fixture.h"

namespace {

namespace fs = std::filesystem;
using node_fixture::NodeTest;

constexpr char kMediumObject[] =
    "%databaseMachine%/Test Data Sets/Medium     Data Objects/Medium     Data Object ";
constexpr char kRegistered[] = "Reg: Successfully registered object lib1 - Device 1";
constexpr int kObjects = 4;
constexpr size_t kDamageBytes = 4096;
// Inside a block, clear of its header: a block of the format starts on a 64 KiB boundary.
constexpr uintmax_t kBlockBytes = 64 * 1024;
constexpr uintmax_t kIntoBlock = 16 * 1024;

class DamagedMediumTest : public NodeTest {
 protected:
  // The largest storage file of the library: the extent that holds the backup's data.
  fs::path LargestExtent() const {
    fs::path largest;
    uintmax_t most = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tree_ / "d2d")) {
      if (!entry.is_regular_file() || entry.path().filename().string().find('-') == std::string::npos)
        continue;
      if (entry.file_size() > most) {
        most = entry.file_size();
        largest = entry.path();
      }
    }
    return largest;
  }
};

TEST_F(DamagedMediumTest, AQuickVerifyPassesBytesOverwrittenInTheDataAndAFullVerifyFindsThem) {
  ASSERT_TRUE(WaitForLog(kRegistered));
  std::vector<std::string> command{"backup", "Daily"};
  for (int i = 0; i < kObjects; ++i) command.push_back(kMediumObject + std::to_string(i));
  std::vector<std::string> lines;
  ASSERT_EQ(Job(command, &lines), 0) << testing::PrintToString(lines);

  const fs::path extent = LargestExtent();
  ASSERT_FALSE(extent.empty());
  const uintmax_t size = fs::file_size(extent);
  const uintmax_t at = (size / 2) / kBlockBytes * kBlockBytes + kIntoBlock;
  ASSERT_LT(at + kDamageBytes, size) << extent;
  {
    std::fstream file(extent, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(at));
    const std::string damage(kDamageBytes, '\x5A');
    file.write(damage.data(), static_cast<std::streamsize>(damage.size()));
    ASSERT_TRUE(file.good()) << extent;
  }
  const std::string all = std::to_string(kObjects);
  ASSERT_EQ(Job({"verify", "Daily", "--quick"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "Completion code 0: " + all + " selected, " + all + " completed, 0 failed"))
      << testing::PrintToString(lines);
  EXPECT_EQ(Job({"verify", "Daily"}, &lines), 1) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "1 of " + all + " objects failed")) << testing::PrintToString(lines);
}

}  // namespace
