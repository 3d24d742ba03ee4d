// A generated directory of 10,000 entries through the node's file-system agent: every kind of
// entry, name and attribute a Linux directory may hold, backed up by krlinjob, verified in full
// against the live tree and restored below another folder. The restored tree agrees with the source
// in `diff -r --no-dereference` and in a manifest of every entry's type, size, mode, owner, link
// count and names, times to the nanosecond, link text, holes, extended attributes and access
// lists; the source is left as it was.
#include "large_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "file_tree.h"
#include "node_fixture.h"

namespace {

namespace fs = std::filesystem;
using file_tree::CatalogPath;
using large_tree::Completion;
using large_tree::Differences;
using large_tree::kEntries;
using large_tree::Manifest;
using large_tree::Mismatches;
using large_tree::TreeMaker;
using node_fixture::NodeTest;

constexpr char kDrive[] = "lib1 - Device 1";

class LargeTreeTest : public NodeTest {};

TEST_F(LargeTreeTest, TenThousandEntriesBackUpVerifyAndRestoreWhole) {
  ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kDrive));
  const fs::path source = folder_.path() / "data" / "home";
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  TreeMaker maker(source, seed);
  ASSERT_NO_FATAL_FAILURE(maker.Make());
  const std::map<std::string, std::string> before = Manifest(source);
  ASSERT_EQ(before.size(), kEntries);
  ASSERT_NE(before.at("sparse.bin").find(" 4296015872-"), std::string::npos)
      << "the file system keeps no holes: " << before.at("sparse.bin");

  const fs::path target = folder_.path() / "data" / "restore";
  fs::create_directory(target);
  // The directory and each entry beneath it, each an object of its own.
  const std::string objects = std::to_string(kEntries + 1);
  const std::string whole = "Completion code 0: " + objects + " selected, " + objects +
                            " completed, 0 failed, 0 not attempted";
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", "Tree", CatalogPath(source)}, &lines), 0)
      << testing::PrintToString(lines);
  // The machine the directory stands below is selected too and has no data of its own.
  EXPECT_EQ(Completion(lines), "Completion code 0: " + std::to_string(kEntries + 2) +
                                   " selected, " + objects +
                                   " completed, 0 failed, 1 not attempted");
  ASSERT_EQ(Job({"verify", "Tree"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_EQ(Completion(lines), whole);
  ASSERT_EQ(Job({"restore", "Tree", "--to", CatalogPath(target)}, &lines), 0)
      << testing::PrintToString(lines);
  EXPECT_EQ(Completion(lines), whole);

  // The manifests first: diff reads every file and moves the access times it would compare.
  EXPECT_EQ(Mismatches(before, Manifest(source)), std::vector<std::string>{})
      << "the source changed";
  EXPECT_EQ(Mismatches(before, Manifest(target / "home")), std::vector<std::string>{});
  EXPECT_EQ(Differences(source, target / "home"), std::vector<std::string>{});
}

}  // namespace
