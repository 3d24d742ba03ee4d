// A backup job of the Windows-build node with the job option noNativeData, which saves a
// file's bytes alone rather than its Windows backup stream: krlinjob makes and first runs the
// job, the option is set on the job's options through the catalog's property request and the
// job run again; its restore into a fresh folder of E: gives back every file's contents and
// times, a sparse file's holes filled with its zeros. Both runs' job logs name the FIFO the
// walk leaves out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "e1/file_tree.h"
#include "e1/large_tree.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;
using win_nodes::FromHex;
using win_nodes::Hex;

constexpr char kVolumes[] = "%Network%/win-node/File System/";
constexpr char kJob[] = "Plain";
// The options of a backup, restore or verify job, and where noNativeData stands in them.
constexpr char kOptionsProperty[] = "10208";
constexpr size_t kOptionsBytes = 31;
constexpr size_t kFormatWordAt = 24;
constexpr uint32_t kNoNativeData = 0x1000;
constexpr char kRunCode[] = "40000";
constexpr uint64_t kSparseBytes = 4 << 20;
constexpr uint64_t kExtentBytes = 64 * 1024;
constexpr int64_t k2100 = 4102444800;
// Windows keeps times in units of 100 ns.
constexpr long kTimeUnit = 100;

std::string Random(size_t size, std::mt19937* random) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(1 + (*random)() % 255);
  return bytes;
}

std::string ContentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a plain restore keeps of an entry: its kind, its size and its times, to the unit.
std::string Kept(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "missing";
  std::string text = S_ISDIR(info.st_mode)   ? "directory "
                     : S_ISREG(info.st_mode) ? "file "
                                             : "other ";
  text += large_tree::TimeText(info.st_mtim, kTimeUnit);
  if (S_ISREG(info.st_mode)) {
    text +=
        " a" + large_tree::TimeText(info.st_atim, kTimeUnit) + " " + std::to_string(info.st_size);
  }
  return text;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Bytes of the file the file system holds blocks for.
uint64_t Allocated(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_blocks) * 512 : 0;
}

class WindowsPlainTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode());
  }
};

TEST_F(WindowsPlainTest, APlainBackupRestoresContentsAndTimesWithHolesFilled) {
  const fs::path source = Volume("d") / "plain";
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  fs::create_directories(source / "folder");
  const std::map<std::string, std::string> files = {{"file", Random(100000, &random)},
                                                    {"empty", ""},
                                                    {"folder/inner", Random(5000, &random)},
                                                    {"old", Random(20, &random)},
                                                    {"late", Random(30, &random)}};
  for (const auto& [name, content] : files) {
    std::ofstream(source / name, std::ios::binary) << content;
  }
  // Holes around two extents, the last one ending the file.
  const std::string extent = Random(kExtentBytes, &random);
  {
    std::ofstream out(source / "sparse.bin", std::ios::binary);
    out.seekp(1 << 20);
    out << extent;
    out.seekp(static_cast<std::streamoff>(kSparseBytes - kExtentBytes));
    out << extent;
    ASSERT_TRUE(out.good());
  }
  ASSERT_LT(Allocated(source / "sparse.bin"), kSparseBytes) << "the file system keeps no holes";
  ASSERT_EQ(mkfifo((source / "fifo").c_str(), 0640), 0);
  ASSERT_TRUE(file_tree::SetTimes(source / "old", 1, 999999999));
  ASSERT_TRUE(file_tree::SetTimes(source / "late", k2100, 123456789));
  ASSERT_TRUE(file_tree::SetTimes(source / "file", 1300000000, 500000000));
  ASSERT_TRUE(file_tree::SetTimes(source / "folder", 1200000000, 0));
  const std::vector<std::string> entries = {"file", "empty", "folder",    "folder/inner",
                                            "old",  "late",  "sparse.bin"};
  std::map<std::string, std::string> before;
  for (const std::string& entry : entries) before[entry] = Kept(source / entry);

  // The first run, in the native format, makes the job.
  const std::string path = std::string(kVolumes) + "D:/plain";
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, path}, &lines), 0) << Joined(lines);
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 9 selected, 8 completed, 0 failed, 1 not attempted")
      << Joined(lines);
  const std::vector<std::string> native = win_nodes::JobLogErrors(lines);
  ASSERT_EQ(native.size(), 1u) << Joined(lines);
  EXPECT_NE(native[0].find("status 3027: Entry left out"), std::string::npos) << native[0];
  EXPECT_NE(native[0].find("D:/plain/fifo"), std::string::npos) << native[0];

  // The option set on the job as stored, the rest of its options kept, and the job run again.
  std::vector<node_fixture::Line> read =
      Catalog(port_, {"detach", "find:home:admin:0", std::string("find:@2:") + kJob + ":0",
                      std::string("getphex:@3:") + kOptionsProperty});
  ASSERT_EQ(read.size(), 5u);
  for (const node_fixture::Line& line : read) ASSERT_EQ(line.status, 0u) << line.step;
  std::string options;
  ASSERT_TRUE(FromHex(read[4].value, &options)) << read[4].value;
  // The reply holds the property in a buffer of the step's own size.
  ASSERT_GE(options.size(), kOptionsBytes);
  options.resize(kOptionsBytes);
  ASSERT_EQ(static_cast<uint8_t>(options[kFormatWordAt + 1]) & (kNoNativeData >> 8), 0u);
  options[kFormatWordAt + 1] = static_cast<char>(options[kFormatWordAt + 1] | (kNoNativeData >> 8));
  const std::vector<node_fixture::Line> run =
      Catalog(port_, {"detach", "find:home:admin:0", std::string("find:@2:") + kJob + ":0",
                      std::string("puthex:@3:") + kOptionsProperty + ":" + Hex(options),
                      std::string("getphex:@3:") + kOptionsProperty,
                      std::string("control:@3:") + kRunCode, "ended:@3"});
  ASSERT_EQ(run.size(), 8u);
  for (const node_fixture::Line& line : run)
    EXPECT_EQ(line.status, 0u) << line.step << " " << line.value;
  EXPECT_EQ(run[5].value.substr(0, 2 * kOptionsBytes), Hex(options)) << "the option as stored";
  // Ended, 9 selected, 8 completed, none failed, 1 not attempted.
  EXPECT_EQ(run[7].value.substr(0, 10), "4/9/8/0/1/") << run[7].value;
  ASSERT_EQ(Job({"show", "log", kJob}, &lines), 0) << Joined(lines);
  EXPECT_EQ(win_nodes::JobLogErrors(lines), native) << Joined(lines);

  const fs::path target = Volume("e") / "dst";
  fs::create_directory(target);
  ASSERT_EQ(Job({"restore", kJob, "--to", std::string(kVolumes) + "E:/dst"}, &lines), 0)
      << Joined(lines);
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 8 selected, 8 completed, 0 failed, 0 not attempted")
      << Joined(lines);

  const fs::path restored = target / "plain";
  for (const std::string& entry : entries) {
    EXPECT_EQ(Kept(restored / entry), before[entry]) << entry;
  }
  for (const auto& [name, content] : files) {
    EXPECT_TRUE(ContentOf(restored / name) == content) << name;
  }
  EXPECT_TRUE(ContentOf(restored / "sparse.bin") == ContentOf(source / "sparse.bin"));
  EXPECT_GE(Allocated(restored / "sparse.bin"), kSparseBytes) << "the holes are filled";
  EXPECT_FALSE(fs::exists(restored / "fifo"));
}

}  // namespace
