// A generated directory of 10,000 entries through the Windows-build node: krlinsdr as the
// catalog server with its virtual library, and krwinsdr on a stand-in world whose volumes D: and
// E: are folders of the test, laid out by scripts/lay-win-tree, running the data stream service
// and the Windows file-system agent. krlinjob backs the directory up from D:, verifies it and
// restores it below a folder of E:; the restored tree agrees with the source in
// `diff -r --no-dereference` and in a manifest of every entry's type, mode, owner, size, times
// to 100 ns, link text and holes, but for what the Windows agent does not keep (the FIFO, which
// the backup's job log names, the identity of a file's several names); the source is left as it
// was.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;
using large_tree::Differences;
using large_tree::Kept;
using large_tree::Manifest;
using large_tree::Mismatches;
using large_tree::Parts;
using large_tree::TreeMaker;

// The Windows node's volumes as the catalog shows them below its machine.
constexpr char kVolumes[] = "%Network%/win-node/File System/";
// The walk leaves the FIFO out; the rest of the tree is one object per entry.
constexpr char kFifo[] = "special/fifo";
constexpr uint64_t kDenseBytes = uint64_t{2} << 30;
// Windows keeps times in units of 100 ns.
constexpr long kTimeUnit = 100;

class WindowsTreeTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode());
  }
};

TEST_F(WindowsTreeTest, TenThousandEntriesBackUpVerifyAndRestoreToAnotherVolume) {
  const fs::path source = Volume("d") / "src";
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  // Linux entries the agent cannot take stay out: sockets and devices are skipped as the FIFO
  // is, extended attributes and access lists are not read. Modes are those of an owner who may
  // read.
  Parts parts;
  parts.firstMode = 0400;
  parts.lastMode = 0777;
  parts.specials = false;
  parts.attributes = false;
  parts.denseBytes = kDenseBytes;
  TreeMaker maker(source, seed, parts);
  ASSERT_NO_FATAL_FAILURE(maker.Make());
  // The backup puts each file's last-access time back through the file-time call, in its
  // units: the source is held to itself in them.
  const Kept read{.names = true, .attributes = false, .timeUnit = kTimeUnit};
  const std::map<std::string, std::string> before = Manifest(source, read);
  ASSERT_EQ(before.size(), large_tree::kEntries);
  ASSERT_NE(before.at("sparse.bin").find(" 4296015872-"), std::string::npos)
      << "the file system keeps no holes: " << before.at("sparse.bin");

  // Every entry but the FIFO, and the directory; the machine is selected too and has no data.
  const size_t objects = large_tree::kEntries;
  const std::string whole = "Completion code 0: " + std::to_string(objects) + " selected, " +
                            std::to_string(objects) + " completed, 0 failed, 0 not attempted";
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", "Tree", std::string(kVolumes) + "D:/src"}, &lines), 0)
      << testing::PrintToString(lines);
  EXPECT_EQ(Completion(lines), "Completion code 0: " + std::to_string(objects + 1) + " selected, " +
                                   std::to_string(objects) +
                                   " completed, 0 failed, 1 not attempted");
  // The job log names the FIFO the walk leaves out, and nothing else.
  const std::vector<std::string> errors = win_nodes::JobLogErrors(lines);
  ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
  EXPECT_NE(errors[0].find("status 3027"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(std::string("D:/src/") + kFifo), std::string::npos) << errors[0];
  ASSERT_EQ(Job({"verify", "Tree"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_EQ(Completion(lines), whole);
  const fs::path target = Volume("e") / "dst";
  fs::create_directory(target);
  ASSERT_EQ(Job({"restore", "Tree", "--to", std::string(kVolumes) + "E:/dst"}, &lines), 0)
      << testing::PrintToString(lines);
  EXPECT_EQ(Completion(lines), whole);

  // The manifests first: diff reads every file and moves the access times it would compare.
  EXPECT_EQ(Mismatches(before, Manifest(source, read)), std::vector<std::string>{})
      << "the source changed";
  // Each name of a file of several restores as a file of its own.
  const Kept windows{.names = false, .attributes = false, .timeUnit = kTimeUnit};
  std::map<std::string, std::string> expected = Manifest(source, windows);
  ASSERT_EQ(expected.erase(kFifo), 1u);
  EXPECT_EQ(Mismatches(expected, Manifest(target / "src", windows)), std::vector<std::string>{});
  EXPECT_EQ(Differences(source, target / "src"),
            std::vector<std::string>{"Only in " + (source / "special").string() + ": fifo"});
}

}  // namespace
