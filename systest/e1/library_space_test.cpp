// A virtual library whose folder is a file system of its own (a tmpfs, a loop-mounted ext4) or
// a read-only one: a backup that fits completes, one that cannot be written ends within
// seconds with its reason in words and exit 1, and the node goes on to complete a backup once
// the condition is gone. Mounting needs root; where it is refused the tests are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node_fixture.h"

namespace {

namespace fs = std::filesystem;
using node_fixture::NodeTest;
using program_tree::Process;

constexpr char kMediumObject[] =
    "%databaseMachine%/Test Data Sets/Medium     Data Objects/Medium     Data Object ";
// The folder's file system: large enough for the library's inventory (34 MB), the 64 MiB the
// tree's library keeps free and a backup of 100 MB.
constexpr uint32_t kFileSystemMiB = 400;
// What the tree's library keeps free ("minVLDFreeSpace" of scripts/lay-tree).
constexpr uint64_t kMinimumFreeMiB = 64;
constexpr auto kFailBound = std::chrono::seconds(30);
constexpr char kRegistered[] = "Reg: Successfully registered object lib1 - Device 1";

// A command to its end: its exit status, its output in `seen`.
int Command(const std::vector<std::string>& words, std::vector<std::string>* seen = nullptr) {
  Process process;
  if (!process.Start(fs::path(words[0]), {words.begin() + 1, words.end()})) return -1;
  process.CloseInput();
  std::vector<std::string> lines = process.ReadToEnd();
  if (seen != nullptr) *seen = lines;
  return process.WaitForExit();
}

std::vector<std::string> Objects(int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.push_back(kMediumObject + std::to_string(i));
  return paths;
}

std::string Lines(const std::vector<std::string>& lines) {
  return testing::PrintToString(lines);
}

class LibraryFolderTest : public NodeTest {
 protected:
  // The device controller traces why a library did not start.
  std::string TraceClasses() const override { return "MODULE,REGISTRAR,RESOURCE,DCS"; }

  void SetUp() override {
    // Whether this process may mount at all: a tmpfs on a folder of its own.
    const fs::path probe = folder_.path() / "probe";
    fs::create_directories(probe);
    if (Command({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", probe.string()}) != 0)
      GTEST_SKIP() << "mounting is not possible here";
    ASSERT_EQ(Command({"/usr/bin/umount", probe.string()}), 0);
    NodeTest::SetUp();
  }

  void TearDown() override {
    NodeTest::TearDown();
    // Every mount goes, also after a failure, before the test's folder is removed.
    for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount)
      EXPECT_EQ(Command({"/usr/bin/umount", mount->string()}), 0) << *mount;
    mounts_.clear();
  }

  fs::path Library() const { return tree_ / "d2d"; }

  // The node's library drive has registered since its start, which found `earlier` such lines.
  void WaitForDrive(size_t earlier = 0) {
    ASSERT_TRUE(WaitForLog(kRegistered, earlier)) << "no " << kRegistered;
  }

  // Mounts over the library's folder, keeping what scripts/lay-tree put there.
  void MountOverLibrary(const std::vector<std::string>& mount) {
    const fs::path kept = folder_.path() / "kept";
    fs::copy(Library(), kept, fs::copy_options::recursive);
    std::vector<std::string> seen;
    std::vector<std::string> words = mount;
    words.push_back(Library().string());
    ASSERT_EQ(Command(words, &seen), 0) << Lines(seen);
    mounts_.push_back(Library());
    fs::copy(kept, Library(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove_all(kept);
  }

  // Takes the library's file system down to `leaveMiB` free with a file of its own.
  void Fill(uint64_t leaveMiB) {
    RemoveFiller();
    struct statvfs info {};
    ASSERT_EQ(statvfs(Library().c_str(), &info), 0);
    const uint64_t free = uint64_t{info.f_bavail} * info.f_frsize;
    ASSERT_GT(free, leaveMiB << 20);
    const int file = open(Filler().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const int allocated = posix_fallocate(file, 0, static_cast<off_t>(free - (leaveMiB << 20)));
    close(file);
    ASSERT_EQ(allocated, 0);
  }

  void RemoveFiller() { fs::remove(Filler()); }
  fs::path Filler() const { return Library() / "filler"; }

  // A backup that cannot be written: exit 1 within the bound, the reason in words on standard
  // error and in the job log, and the node still running.
  void ExpectFailedBackup(int objects, const std::string& reason) {
    std::vector<std::string> paths = Objects(objects);
    std::vector<std::string> command{"backup", "Daily"};
    command.insert(command.end(), paths.begin(), paths.end());
    std::vector<std::string> lines;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Job(command, &lines), 1) << Lines(lines);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kFailBound);
    EXPECT_TRUE(Has(lines, "krlinjob: Daily: " + reason)) << Lines(lines);
    EXPECT_TRUE(node_fixture::Alive(service_->Pid()));
  }

  void ExpectBackupCompletes(int objects) {
    std::vector<std::string> paths = Objects(objects);
    std::vector<std::string> command{"backup", "Daily"};
    command.insert(command.end(), paths.begin(), paths.end());
    std::vector<std::string> lines;
    ASSERT_EQ(Job(command, &lines), 0) << Lines(lines);
    EXPECT_TRUE(Has(lines, "Completion code 0: " + std::to_string(objects + 1) + " selected, " +
                               std::to_string(objects) + " completed, 0 failed"))
        << Lines(lines);
  }

  std::vector<fs::path> mounts_;
};

// The file system the library's folder is mounted from.
struct FileSystem {
  const char* name;
  bool loop;
};

class OwnFileSystemTest : public LibraryFolderTest, public testing::WithParamInterface<FileSystem> {
 protected:
  void BeforeStart() override {
    const std::string size = std::to_string(kFileSystemMiB) + "m";
    if (!GetParam().loop) {
      ASSERT_NO_FATAL_FAILURE(
          MountOverLibrary({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs"}));
      return;
    }
    const fs::path image = folder_.path() / "library.img";
    std::ofstream(image).close();
    fs::resize_file(image, uintmax_t{kFileSystemMiB} << 20);
    std::vector<std::string> seen;
    ASSERT_EQ(Command({"/usr/sbin/mkfs.ext4", "-q", "-m", "0", image.string()}, &seen), 0)
        << Lines(seen);
    ASSERT_NO_FATAL_FAILURE(MountOverLibrary({"/usr/bin/mount", "-o", "loop", image.string()}));
  }
};

TEST_P(OwnFileSystemTest, ABackupThatCannotBeWrittenEndsWithItsReasonAndOneThatFitsCompletes) {
  ASSERT_NO_FATAL_FAILURE(WaitForDrive());
  // Below the library's minimum free space no cluster is taken for the first cartridge.
  ASSERT_NO_FATAL_FAILURE(Fill(kMinimumFreeMiB / 2));
  ASSERT_NO_FATAL_FAILURE(ExpectFailedBackup(10, "status 4067: Storage pool full"));
  // A cluster is taken, and the file system fills up in the middle of the backup.
  ASSERT_NO_FATAL_FAILURE(Fill(kMinimumFreeMiB + 16));
  ASSERT_NO_FATAL_FAILURE(ExpectFailedBackup(100, "status 3026: No space left"));
  RemoveFiller();
  ASSERT_NO_FATAL_FAILURE(ExpectBackupCompletes(10));
  StopNodeLeavingNothing();
}

INSTANTIATE_TEST_SUITE_P(Mounts, OwnFileSystemTest,
                         testing::Values(FileSystem{"tmpfs", false}, FileSystem{"loop", true}),
                         [](const testing::TestParamInfo<FileSystem>& info) {
                           return std::string(info.param.name);
                         });

// A library folder that has become read-only: the library cannot start, and a backup ends at
// once for want of a device, told in words; with the folder writable again the backup
// completes.
TEST_F(LibraryFolderTest, AReadOnlyFolderEndsTheBackupAndAWritableOneCompletesIt) {
  StopNode();
  const fs::path source = folder_.path() / "read-only";
  fs::copy(Library(), source, fs::copy_options::recursive);
  std::vector<std::string> seen;
  ASSERT_EQ(
      Command({"/usr/bin/mount", "--bind", "-o", "ro", source.string(), Library().string()}, &seen),
      0)
      << Lines(seen);
  mounts_.push_back(Library());
  ASSERT_NO_FATAL_FAILURE(StartNode());
  std::vector<std::string> lines;
  std::vector<std::string> command{"backup", "Daily"};
  const std::vector<std::string> paths = Objects(10);
  command.insert(command.end(), paths.begin(), paths.end());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Job(command, &lines), 1) << Lines(lines);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kFailBound);
  EXPECT_TRUE(Has(lines, "ended with completion code 1040: No device (status 1040)"))
      << Lines(lines);
  EXPECT_FALSE(Matching("Start of lib1 failed with status 101").empty());
  StopNode();
  ASSERT_EQ(Command({"/usr/bin/umount", Library().string()}), 0);
  mounts_.clear();
  const size_t earlier = Matching(kRegistered).size();
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(WaitForDrive(earlier));
  ASSERT_NO_FATAL_FAILURE(ExpectBackupCompletes(10));
}

}  // namespace
