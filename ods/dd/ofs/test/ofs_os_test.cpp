// The agent's OS seam on a folder of the test's own: the mount table's local file systems and
// their names, directories reached only beneath their mount point and never through a link,
// the classes of a listing, a restored file that takes its name only when renamed, with its
// mode and nanosecond times, and a restored sparse file's holes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ofs_int.h"
#include "osux_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(OfsMountsTest, LocalFileSystemsAreListedByTheirEscapedMountPoints) {
  const std::string table =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 28 0:40 / /home/my\\040files rw shared:5 - xfs /dev/vdb rw\n"
      "41 28 0:41 / /srv/share rw - nfs4 server:/share rw\n"
      "42 28 0:42 / /mnt/x rw - cifs //host/x rw\n"
      "43 28 0:43 / /tmp rw - tmpfs tmpfs rw\n"
      "44 28 0:44 / /tmp rw - ext4 /dev/vdc rw\n"
      "45 28 0:45 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "garbage without fields\n";
  const std::vector<ofs::Mount> mounts = ofs::ParseMounts(table);
  std::vector<std::string> points;
  std::vector<std::string> names;
  for (const ofs::Mount& mount : mounts) {
    points.push_back(mount.point);
    names.push_back(mount.name);
  }
  // The later mount of /tmp hides the earlier one and stands where the last mount put it.
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/home/my files", "/tmp"}));
  EXPECT_EQ(names, (std::vector<std::string>{":", ":home:my files", ":tmp"}));
}

TEST(OfsMountsTest, TheMountTableWatchTellsNoChangeAfterItsFirstLook) {
  int32_t watch = -1;
  EXPECT_TRUE(ofs::MountsChanged(&watch));
  ASSERT_GE(watch, 0);
  // The test mounts nothing: looks after the first find the table as it was.
  EXPECT_FALSE(ofs::MountsChanged(&watch));
  EXPECT_FALSE(ofs::MountsChanged(&watch));
  ofs::CloseDescriptor(watch);
}

class OfsSeamTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(top_.path() / "a" / "b");
    fs::create_directories(top_.path() / "outside");
    std::ofstream(top_.path() / "a" / "file") << "data";
    fs::create_directory_symlink(top_.path() / "outside", top_.path() / "a" / "link");
    ASSERT_EQ(mkfifo((top_.path() / "a" / "fifo").c_str(), 0600), 0);
  }

  osux_fixture::TempDir top_;
};

TEST_F(OfsSeamTest, ADirectoryIsReachedOnlyThroughPlainNamesThatAreNoLinks) {
  struct Case {
    std::vector<std::string> names;
    uint32_t status;
  };
  const Case cases[] = {
      {{"a", "b"}, 0},
      {{"a", "link"}, OFS_STATUS_BAD_NAME},
      {{"a", ".."}, OFS_STATUS_BAD_NAME},
      {{"a", "."}, OFS_STATUS_BAD_NAME},
      {{"a/b"}, OFS_STATUS_BAD_NAME},
      {{""}, OFS_STATUS_BAD_NAME},
      {{"a", "file"}, OFS_STATUS_BAD_NAME},
      {{"a", "missing"}, OFS_STATUS_NOT_FOUND},
  };
  for (const Case& c : cases) {
    int32_t directory = -1;
    EXPECT_EQ(ofs::OpenDirectory(top_.path().string(), c.names, &directory), c.status)
        << testing::PrintToString(c.names);
    if (c.status == 0) {
      EXPECT_GE(directory, 0);
      ofs::CloseDescriptor(directory);
    }
  }
}

TEST_F(OfsSeamTest, AListingNamesEachEntryByItsClassWithoutFollowingLinks) {
  int32_t directory = -1;
  ASSERT_EQ(ofs::OpenDirectory(top_.path().string(), {"a"}, &directory), 0u);
  std::vector<ofs::Entry> entries;
  ASSERT_EQ(ofs::ListDirectory(directory, &entries), 0u);
  std::vector<std::string> seen;
  for (const ofs::Entry& entry : entries) {
    seen.push_back(entry.name + ":" + std::to_string(entry.classId) + ":" +
                   std::to_string(entry.size));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"b:1538:0", "fifo:1794:0", "file:1539:4", "link:1795:0"}));
  // A FIFO is never opened for its data, not even when it stands where a file was listed.
  ofs::EntryRecord record;
  ASSERT_EQ(ofs::StatEntry(directory, "file", &record), 0u);
  int32_t file = -1;
  EXPECT_EQ(ofs::OpenFileForBackup(directory, "fifo", record, &file),
            uint32_t{OFS_STATUS_BAD_CLASS});
  std::string text;
  ASSERT_EQ(ofs::ReadLink(directory, "link", &text), 0u);
  EXPECT_EQ(text, (top_.path() / "outside").string());
  ofs::CloseDescriptor(directory);
}

TEST_F(OfsSeamTest, ARestoredFileTakesItsNameOnlyAtTheRenameWithModeAndTimes) {
  std::ofstream(top_.path() / "a" / "b" / "kept") << "old contents";
  int32_t directory = -1;
  ASSERT_EQ(ofs::OpenDirectory(top_.path().string(), {"a", "b"}, &directory), 0u);
  int32_t file = -1;
  ASSERT_EQ(ofs::CreateTemporaryFile(directory, ".ofs-1", &file), 0u);
  ASSERT_EQ(ofs::WriteFile(file, 0, 3, "new"), 0u);
  ofs::EntryRecord record;
  record.classId = OFS_CLASS_FILE;
  record.mode = 0641;
  record.accessSeconds = 1;
  record.accessNanoseconds = 2;
  record.writeSeconds = 4102444800;
  record.writeNanoseconds = 999999999;
  ASSERT_EQ(ofs::FinishFile(file, record), 0u);
  // Until the rename the good file stands as it was; a second temporary of the name is refused.
  EXPECT_EQ(osux_fixture::ReadFile(top_.path() / "a" / "b" / "kept"), "old contents");
  int32_t again = -1;
  EXPECT_NE(ofs::CreateTemporaryFile(directory, ".ofs-1", &again), 0u);
  ASSERT_EQ(ofs::RenameEntry(directory, ".ofs-1", "kept"), 0u);
  // The times are taken before the test's own read of the file moves its access time.
  struct stat info {};
  ASSERT_EQ(lstat((top_.path() / "a" / "b" / "kept").c_str(), &info), 0);
  EXPECT_EQ(osux_fixture::ReadFile(top_.path() / "a" / "b" / "kept"), "new");
  EXPECT_EQ(info.st_mode & 07777, 0641u);
  EXPECT_EQ(info.st_mtim.tv_sec, 4102444800);
  EXPECT_EQ(info.st_mtim.tv_nsec, 999999999);
  EXPECT_EQ(info.st_atim.tv_sec, 1);
  EXPECT_EQ(info.st_atim.tv_nsec, 2);
  EXPECT_FALSE(fs::exists(top_.path() / "a" / "b" / ".ofs-1"));
  ofs::CloseDescriptor(directory);
}

TEST_F(OfsSeamTest, ALinksAttributesAreItsOwnAndItsTargetIsLeftAlone) {
  int32_t directory = -1;
  ASSERT_EQ(ofs::OpenDirectory(top_.path().string(), {"a"}, &directory), 0u);
  ofs::EntryRecord record;
  record.classId = OFS_CLASS_SYMLINK;
  record.mode = 0777;
  record.writeSeconds = 1000;
  record.writeNanoseconds = 5;
  ASSERT_EQ(ofs::MakeSpecial(directory, ".ofs-2", record, "file"), 0u);
  ASSERT_EQ(ofs::SetAttributes(directory, ".ofs-2", record), 0u);
  ASSERT_EQ(ofs::RenameEntry(directory, ".ofs-2", "made"), 0u);
  struct stat link {};
  ASSERT_EQ(lstat((top_.path() / "a" / "made").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(link.st_mtim.tv_sec, 1000);
  EXPECT_EQ(link.st_mtim.tv_nsec, 5);
  EXPECT_EQ(fs::read_symlink(top_.path() / "a" / "made"), "file");
  struct stat target {};
  ASSERT_EQ(stat((top_.path() / "a" / "file").c_str(), &target), 0);
  EXPECT_NE(target.st_mtim.tv_sec, 1000);
  // An existing entry of another kind is not a directory to restore into.
  EXPECT_EQ(ofs::MakeDirectory(directory, "file"), uint32_t{OFS_STATUS_BAD_CLASS});
  EXPECT_EQ(ofs::MakeDirectory(directory, "b"), 0u);
  ofs::CloseDescriptor(directory);
}

// The data extents of a file as the file system reports them, [begin, end) each.
std::vector<std::pair<off_t, off_t>> DataExtents(const fs::path& path) {
  std::vector<std::pair<off_t, off_t>> extents;
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(file, 0) << path;
  if (file < 0) return extents;
  for (off_t at = lseek(file, 0, SEEK_DATA); at >= 0; at = lseek(file, at, SEEK_DATA)) {
    const off_t end = lseek(file, at, SEEK_HOLE);
    extents.emplace_back(at, end);
    at = end;
  }
  close(file);
  return extents;
}

// A restore writes a file in the pieces it gets; blocks of zeros are left to be holes, the rest
// is written, and the size set at the end keeps a hole that ends the file. A block that is
// partly zero is data; a zero block inside a piece splits its writes.
TEST_F(OfsSeamTest, ARestoredFileKeepsItsBlocksOfZerosAsHoles) {
  constexpr uint32_t kPiece = 65536;
  constexpr uint64_t kBeyond4GiB = (uint64_t{1} << 32) + kPiece;
  struct Piece {
    uint64_t offset;
    std::vector<std::pair<uint32_t, uint32_t>> bytes;  // (from, to) of 'x' within the piece
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    uint64_t size;
    std::vector<std::pair<off_t, off_t>> extents;
  };
  const Case cases[] = {
      {"hole, data, hole",
       {{0, {}}, {kPiece, {{0, kPiece}}}, {2 * kPiece, {}}},
       3 * kPiece,
       {{kPiece, 2 * kPiece}}},
      {"a zero block between data",
       {{0, {{0, ofs::kHoleBytes}, {2 * ofs::kHoleBytes, kPiece}}}},
       kPiece,
       {{0, ofs::kHoleBytes}, {2 * ofs::kHoleBytes, kPiece}}},
      {"one byte keeps its block",
       {{0, {{ofs::kHoleBytes + 7, ofs::kHoleBytes + 8}}}},
       kPiece,
       {{ofs::kHoleBytes, 2 * ofs::kHoleBytes}}},
      {"only zeros", {{0, {}}}, kPiece, {}},
      {"data beyond 4 GiB",
       {{kBeyond4GiB, {{0, kPiece}}}},
       kBeyond4GiB + 2 * kPiece,
       {{static_cast<off_t>(kBeyond4GiB), static_cast<off_t>(kBeyond4GiB + kPiece)}}},
  };
  {
    // Holes are the file system's to keep: one that keeps none has no case to hold this to.
    const fs::path probe = top_.path() / "probe";
    const int file = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(pwrite(file, "x", 1, 4 * kPiece), 1);
    ASSERT_EQ(close(file), 0);
    if (DataExtents(probe).front().first == 0) GTEST_SKIP() << "no holes in " << top_.path();
  }
  int32_t directory = -1;
  ASSERT_EQ(ofs::OpenDirectory(top_.path().string(), {"a", "b"}, &directory), 0u);
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = ".ofs-sparse-" + std::to_string(++serial);
    int32_t file = -1;
    ASSERT_EQ(ofs::CreateTemporaryFile(directory, name, &file), 0u);
    for (const Piece& piece : c.pieces) {
      std::vector<uint8_t> data(kPiece, 0);
      for (const auto& [from, to] : piece.bytes) std::fill(&data[from], &data[to], 'x');
      EXPECT_EQ(ofs::WriteLeavingHoles(file, piece.offset, kPiece, data.data()), 0u);
    }
    EXPECT_EQ(ofs::SetFileSize(file, c.size), 0u);
    ofs::EntryRecord record;
    record.classId = OFS_CLASS_FILE;
    record.mode = 0600;
    ASSERT_EQ(ofs::FinishFile(file, record), 0u);
    const fs::path path = top_.path() / "a" / "b" / name;
    EXPECT_EQ(fs::file_size(path), c.size);
    EXPECT_EQ(DataExtents(path), c.extents);
    // The bytes read back are those given, zeros where nothing was written.
    if (c.size <= 4 * kPiece) {
      std::string bytes(c.size, '\0');
      for (const Piece& piece : c.pieces)
        for (const auto& [from, to] : piece.bytes)
          std::fill(&bytes[piece.offset + from], &bytes[piece.offset + to], 'x');
      EXPECT_TRUE(osux_fixture::ReadFile(path) == bytes);
    }
    fs::remove(path);
  }
  ofs::CloseDescriptor(directory);
}

}  // namespace
