// The agent's OS seam on a folder of the test's own: the mount table's local file systems and
// their names, directories reached only beneath their mount point and never through a link,
// the classes of a listing, a restored file that takes its name only when renamed, with its
// mode and nanosecond times, a restored sparse file's holes, the metadata of each kind read
// from an entry and put back on a restored one, and the write a restore that is not root
// lends itself on a read-only directory of its own.
#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ofs_int.h"
#include "osux_fixture.h"
#include "unprivileged.h"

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
  ASSERT_EQ(ofs::FinishFile(file, record, ofs::Metadata{}), 0u);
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
  ASSERT_EQ(ofs::SetAttributes(directory, ".ofs-2", record, nullptr), 0u);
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
    ASSERT_EQ(ofs::FinishFile(file, record, ofs::Metadata{}), 0u);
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

// ---- Metadata: extended attributes, access lists, SELinux contexts and hard links ----

void SetAcl(const fs::path& path, acl_type_t type, const char* text) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  EXPECT_EQ(acl_set_file(path.c_str(), type, acl), 0) << path << " " << text;
  acl_free(acl);
}

std::string AclText(const fs::path& path, acl_type_t type) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (acl == nullptr) return "none";
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  const std::string copy = text != nullptr ? text : "";
  acl_free(text);
  acl_free(acl);
  return copy;
}

class OfsMetadataSeamTest : public OfsSeamTest {
 protected:
  void SetUp() override {
    OfsSeamTest::SetUp();
    ASSERT_EQ(setxattr((top_.path() / "a" / "file").c_str(), "user.colour", "blue", 4, 0), 0)
        << "the file system keeps no extended attributes";
    ASSERT_EQ(setxattr((top_.path() / "a" / "file").c_str(), "user.empty", "", 0, 0), 0);
    SetAcl(top_.path() / "a" / "file", ACL_TYPE_ACCESS, "u::rw-,u:1000:r--,g::r--,m::r--,o::---");
    SetAcl(top_.path() / "a" / "b", ACL_TYPE_ACCESS, "u::rwx,g::r-x,g:1001:rwx,m::rwx,o::r-x");
    SetAcl(top_.path() / "a" / "b", ACL_TYPE_DEFAULT, "u::rwx,g::r-x,u:1002:r--,m::r-x,o::---");
    std::ofstream(top_.path() / "a" / "plain") << "mode only";
    ASSERT_EQ(link((top_.path() / "a" / "plain").c_str(), (top_.path() / "a" / "again").c_str()),
              0);
  }

  ofs::Metadata Read(const std::string& name) {
    int32_t directory = -1;
    EXPECT_EQ(ofs::OpenDirectory(top_.path().string(), {"a"}, &directory), 0u);
    ofs::Metadata metadata;
    EXPECT_EQ(ofs::ReadMetadata(directory, name, -1, &metadata), 0u) << name;
    ofs::CloseDescriptor(directory);
    return metadata;
  }
};

TEST_F(OfsMetadataSeamTest, EachKindIsReadFromTheEntryItselfAndOnlyWhereItSaysMoreThanTheMode) {
  const ofs::Metadata file = Read("file");
  EXPECT_EQ(file.attributes,
            (std::vector<ofs::ExtendedAttribute>{{"user.colour", "blue"}, {"user.empty", ""}}));
  EXPECT_EQ(file.access,
            (std::vector<ofs::AccessEntry>{{ofs::kAclOwner, 6, ofs::kNoQualifier},
                                           {ofs::kAclUser, 4, 1000},
                                           {ofs::kAclOwningGroup, 4, ofs::kNoQualifier},
                                           {ofs::kAclMask, 4, ofs::kNoQualifier},
                                           {ofs::kAclOthers, 0, ofs::kNoQualifier}}));
  EXPECT_TRUE(file.defaults.empty());
  EXPECT_FALSE(file.linked);

  const ofs::Metadata directory = Read("b");
  EXPECT_EQ(directory.access.size(), 5u);
  EXPECT_EQ(directory.defaults.size(), 5u);
  EXPECT_TRUE(directory.attributes.empty());

  // A file of two names is known by its device and inode under either; what the mode says
  // alone is no access list.
  struct stat info {};
  ASSERT_EQ(stat((top_.path() / "a" / "plain").c_str(), &info), 0);
  for (const char* name : {"plain", "again"}) {
    const ofs::Metadata linked = Read(name);
    EXPECT_TRUE(linked.linked) << name;
    EXPECT_EQ(linked.link, (ofs::HardLink{info.st_dev, info.st_ino, ofs::LinkRole::kData})) << name;
    EXPECT_TRUE(linked.access.empty()) << name;
  }
  // A link, a FIFO and a directory of one name have nothing of the kind; the FIFO is not opened,
  // or the read would wait for a writer.
  EXPECT_EQ(Read("link"), ofs::Metadata{});
  EXPECT_EQ(Read("fifo"), ofs::Metadata{});
  // A name that is no plain entry of the directory is never reached.
  int32_t opened = -1;
  ASSERT_EQ(ofs::OpenDirectory(top_.path().string(), {"a"}, &opened), 0u);
  ofs::Metadata outside;
  EXPECT_EQ(ofs::ReadMetadata(opened, "../outside", -1, &outside), uint32_t{OFS_STATUS_BAD_NAME});
  ofs::CloseDescriptor(opened);
}

TEST_F(OfsMetadataSeamTest, WhatWasReadComesBackOnARestoredFileAndDirectory) {
  const ofs::Metadata file = Read("file");
  const ofs::Metadata directory = Read("b");
  int32_t restore = -1;
  fs::create_directory(top_.path() / "restore");
  // Entries made in a directory with a default list inherit one; a restored entry keeps only
  // what was recorded for it.
  SetAcl(top_.path() / "restore", ACL_TYPE_DEFAULT, "u::rwx,g::rwx,u:1003:rwx,m::rwx,o::rwx");
  ASSERT_EQ(ofs::OpenDirectory(top_.path().string(), {"restore"}, &restore), 0u);
  ofs::EntryRecord record;
  record.classId = OFS_CLASS_FILE;
  record.mode = 0440;  // the owner may not write it, yet it takes its attributes
  struct Case {
    const char* name;
    ofs::Metadata metadata;
  };
  const Case files[] = {{"file", file}, {"plain", ofs::Metadata{}}};
  for (const Case& c : files) {
    int32_t written = -1;
    ASSERT_EQ(ofs::CreateTemporaryFile(restore, ".ofs-3", &written), 0u);
    ASSERT_EQ(ofs::FinishFile(written, record, c.metadata), 0u) << c.name;
    ASSERT_EQ(ofs::RenameEntry(restore, ".ofs-3", c.name), 0u);
  }
  ASSERT_EQ(ofs::MakeDirectory(restore, "b"), 0u);
  record.classId = OFS_CLASS_DIRECTORY;
  record.mode = 0775;
  ASSERT_EQ(ofs::SetAttributes(restore, "b", record, &directory), 0u);
  // A mount point met in a tree comes back as a directory with its lists.
  ASSERT_EQ(ofs::MakeDirectory(restore, "mounted"), 0u);
  record.classId = OFS_CLASS_MOUNT;
  ASSERT_EQ(ofs::SetAttributes(restore, "mounted", record, &directory), 0u);
  record.classId = OFS_CLASS_DIRECTORY;
  ASSERT_EQ(ofs::MakeDirectory(restore, "bare"), 0u);
  const ofs::Metadata kNone;
  ASSERT_EQ(ofs::SetAttributes(restore, "bare", record, &kNone), 0u);
  ofs::CloseDescriptor(restore);

  const fs::path restored = top_.path() / "restore";
  EXPECT_EQ(AclText(restored / "file", ACL_TYPE_ACCESS),
            AclText(top_.path() / "a" / "file", ACL_TYPE_ACCESS));
  char value[16] = {};
  EXPECT_EQ(getxattr((restored / "file").c_str(), "user.colour", value, sizeof value), 4);
  EXPECT_STREQ(value, "blue");
  EXPECT_EQ(getxattr((restored / "file").c_str(), "user.empty", value, sizeof value), 0);
  EXPECT_EQ(AclText(restored / "plain", ACL_TYPE_ACCESS), "user::r--,group::r--,other::---");
  for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
    EXPECT_EQ(AclText(restored / "b", type), AclText(top_.path() / "a" / "b", type));
    EXPECT_EQ(AclText(restored / "mounted", type), AclText(top_.path() / "a" / "b", type));
  }
  EXPECT_EQ(AclText(restored / "bare", ACL_TYPE_ACCESS), "user::rwx,group::rwx,other::r-x");
  EXPECT_EQ(AclText(restored / "bare", ACL_TYPE_DEFAULT), "");
}

TEST_F(OfsMetadataSeamTest, AListThatDoesNotHoldTogetherFailsTheRestoreOfItsEntry) {
  ofs::Metadata metadata;
  metadata.access = {{ofs::kAclOwner, 6, ofs::kNoQualifier}, {ofs::kAclUser, 4, 1000}};
  int32_t directory = -1;
  ASSERT_EQ(ofs::OpenDirectory(top_.path().string(), {"a"}, &directory), 0u);
  int32_t written = -1;
  ASSERT_EQ(ofs::CreateTemporaryFile(directory, ".ofs-4", &written), 0u);
  ofs::EntryRecord record;
  record.classId = OFS_CLASS_FILE;
  record.mode = 0600;
  EXPECT_EQ(ofs::FinishFile(written, record, metadata), uint32_t{ofs::kStatusBadRecord});
  ofs::RemoveEntry(directory, ".ofs-4");
  ofs::CloseDescriptor(directory);
}

TEST_F(OfsMetadataSeamTest, NameSpacesBeyondTheUsersAreCarriedOnlyAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the trusted name space needs root";
  ASSERT_EQ(setxattr((top_.path() / "a" / "file").c_str(), "trusted.mark", "t", 1, 0), 0);
  fs::permissions(top_.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  fs::permissions(top_.path() / "a", fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  const ofs::Metadata root = Read("file");
  EXPECT_EQ(root.attributes.size(), 3u);
  EXPECT_EQ(root.attributes.back(), (ofs::ExtendedAttribute{"user.empty", ""}));
  EXPECT_EQ(root.attributes.front(), (ofs::ExtendedAttribute{"trusted.mark", "t"}));
  {
    Unprivileged user;
    EXPECT_EQ(Read("file").attributes.size(), 2u);
  }
  // A link's own attributes are read and put back on the link, never on what it leads to.
  ASSERT_EQ(lsetxattr((top_.path() / "a" / "link").c_str(), "trusted.own", "l", 1, 0), 0);
  const ofs::Metadata link = Read("link");
  EXPECT_EQ(link.attributes, (std::vector<ofs::ExtendedAttribute>{{"trusted.own", "l"}}));
  int32_t folder = -1;
  ASSERT_EQ(ofs::OpenDirectory(top_.path().string(), {"a"}, &folder), 0u);
  ofs::EntryRecord linked;
  linked.classId = OFS_CLASS_SYMLINK;
  ASSERT_EQ(ofs::MakeSpecial(folder, ".ofs-5", linked, "../outside"), 0u);
  ASSERT_EQ(ofs::SetAttributes(folder, ".ofs-5", linked, &link), 0u);
  EXPECT_EQ(Read(".ofs-5").attributes, link.attributes);
  EXPECT_EQ(getxattr((top_.path() / "outside").c_str(), "trusted.own", nullptr, 0), -1);
  ofs::RemoveEntry(folder, ".ofs-5");
  ofs::CloseDescriptor(folder);
  // Where SELinux is off its library reads no context and a recorded one is left aside.
  if (access("/sys/fs/selinux/enforce", F_OK) == 0) return;
  ofs::LoadSecurityLabels();
  EXPECT_EQ(Read("file").label, "");
  ofs::Metadata labelled;
  labelled.label = "system_u:object_r:user_home_t:s0";
  int32_t directory = -1;
  ASSERT_EQ(ofs::OpenDirectory(top_.path().string(), {"a"}, &directory), 0u);
  ofs::EntryRecord record;
  record.classId = OFS_CLASS_DIRECTORY;
  record.mode = 0755;
  EXPECT_EQ(ofs::SetAttributes(directory, "b", record, &labelled), 0u);
  EXPECT_EQ(getxattr((top_.path() / "a" / "b").c_str(), "security.selinux", nullptr, 0), -1);
  ofs::CloseDescriptor(directory);
  ofs::UnloadSecurityLabels();
}

TEST_F(OfsSeamTest, ARestoreThatIsNotRootLendsItselfWriteOnlyOnADirectoryOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "the directories are given to another user";
  fs::permissions(top_.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool lent;
  };
  const Case cases[] = {
      {"mine-read-only", 65534, 0555, true},
      {"mine-no-search", 65534, 0604, true},
      {"mine-writable", 65534, 0755, false},
      {"someone-elses", 0, 0555, false},
  };
  for (const Case& c : cases) {
    fs::create_directory(top_.path() / c.name);
    ASSERT_EQ(chown((top_.path() / c.name).c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod((top_.path() / c.name).c_str(), c.mode), 0);
  }
  for (const Case& c : cases) {
    int32_t directory = -1;
    ASSERT_EQ(ofs::OpenDirectory(top_.path().string(), {c.name}, &directory), 0u) << c.name;
    uint32_t mode = 0;
    {
      Unprivileged user;
      ASSERT_EQ(ofs::LendWrite(directory, &mode), 0u) << c.name;
      EXPECT_EQ(mode != ofs::kNotLent, c.lent) << c.name;
      if (c.lent) {
        EXPECT_EQ(ofs::MakeDirectory(directory, "child"), 0u) << c.name;
      }
      EXPECT_EQ(ofs::TakeBackWrite(directory, mode), 0u) << c.name;
    }
    struct stat info {};
    ASSERT_EQ(stat((top_.path() / c.name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name;
    ofs::CloseDescriptor(directory);
  }
  // Root needs nothing lent.
  int32_t directory = -1;
  ASSERT_EQ(ofs::OpenDirectory(top_.path().string(), {"mine-read-only"}, &directory), 0u);
  uint32_t mode = 0;
  ASSERT_EQ(ofs::LendWrite(directory, &mode), 0u);
  EXPECT_EQ(mode, ofs::kNotLent);
  ofs::CloseDescriptor(directory);
}
