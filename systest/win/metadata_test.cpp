// What the Windows-build node drops of a Linux entry, each case on one small tree through both
// nodes: extended attributes and access lists are not read (the restored entries carry none),
// each name of a file of several comes back as a file of its own, FIFOs, sockets and devices
// are left out with a job-log line each, a restore makes new change and birth times, and owner
// and group come back only where the node runs as root. What is kept (bytes, modes, times to
// 100 ns) is held to the source alongside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;

constexpr char kVolumes[] = "%Network%/win-node/File System/";
constexpr char kJob[] = "Metadata";
// Windows keeps times in units of 100 ns.
constexpr long kTimeUnit = 100;
constexpr uid_t kOwner = 4321;
constexpr gid_t kGroup = 4322;
// The file system stamps change and birth times from a clock that may lag the one read here by
// up to a tick.
constexpr int64_t kClockTickNs = 20'000'000;

int64_t Ns(const statx_timestamp& time) {
  return time.tv_sec * int64_t{1'000'000'000} + time.tv_nsec;
}

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * int64_t{1'000'000'000} + now.tv_nsec;
}

struct Status {
  bool found = false;
  struct statx info {};
};

Status StatusOf(const fs::path& path) {
  Status status;
  status.found = statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                       &status.info) == 0;
  return status;
}

std::string ContentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class WindowsMetadataTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode());
  }
};

TEST_F(WindowsMetadataTest, LinuxOnlyMetadataIsDroppedAndSpecialFilesAreLoggedAndLeftOut) {
  const fs::path source = Volume("d") / "meta";
  fs::create_directories(source / "folder");
  fs::create_directories(source / "listed");
  const bool root = geteuid() == 0;
  const std::vector<std::string> files = {"xattr", "acl", "one", "owned"};
  for (const std::string& name : files) std::ofstream(source / name) << "bytes of " << name;
  // Extended attributes of the user name space on a file and a directory.
  for (const char* name : {"xattr", "folder"}) {
    ASSERT_EQ(setxattr((source / name).c_str(), "user.kept", "no", 2, 0), 0) << name;
    ASSERT_EQ(setxattr((source / name).c_str(), "user.empty", "", 0, 0), 0) << name;
  }
  // Access lists: a file's, and a directory's with a default list.
  const std::string list = large_tree::NamedAccessList();
  for (const char* name : {"acl", "listed"}) {
    ASSERT_EQ(
        setxattr((source / name).c_str(), "system.posix_acl_access", list.data(), list.size(), 0),
        0)
        << name << ": " << std::strerror(errno);
  }
  ASSERT_EQ(setxattr((source / "listed").c_str(), "system.posix_acl_default", list.data(),
                     list.size(), 0),
            0);
  fs::create_hard_link(source / "one", source / "two");
  if (root) {
    ASSERT_EQ(chown((source / "owned").c_str(), kOwner, kGroup), 0);
  }
  // Entries the walk never opens; device nodes only where this process may make them.
  std::vector<std::string> specials = {"fifo", "socket"};
  ASSERT_EQ(mkfifo((source / "fifo").c_str(), 0640), 0);
  ASSERT_EQ(mknod((source / "socket").c_str(), S_IFSOCK | 0600, 0), 0);
  if (root) {
    ASSERT_EQ(mknod((source / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((source / "block").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    specials.insert(specials.end(), {"null", "block"});
  }
  const std::vector<std::string> kept = {"folder", "listed", "xattr", "acl", "one", "two", "owned"};
  std::map<std::string, Status> before;
  for (const std::string& name : kept) before[name] = StatusOf(source / name);

  // The top folder and each kept entry; the machine is selected too and has no data.
  const std::string objects = std::to_string(kept.size() + 1);
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, std::string(kVolumes) + "D:/meta"}, &lines), 0) << Joined(lines);
  EXPECT_EQ(Completion(lines), "Completion code 0: " + std::to_string(kept.size() + 2) +
                                   " selected, " + objects +
                                   " completed, 0 failed, 1 not attempted")
      << Joined(lines);
  // Each special entry named once among the job log's errors, with nothing else there.
  std::set<std::string> logged;
  for (const std::string& error : win_nodes::JobLogErrors(lines)) {
    bool named = false;
    for (const std::string& special : specials) {
      if (error.find("status 3027") != std::string::npos &&
          error.find("D:/meta/" + special) != std::string::npos) {
        EXPECT_TRUE(logged.insert(special).second) << error;
        named = true;
      }
    }
    EXPECT_TRUE(named) << error;
  }
  EXPECT_EQ(logged, std::set<std::string>(specials.begin(), specials.end())) << Joined(lines);

  const fs::path target = Volume("e") / "dst";
  fs::create_directory(target);
  const int64_t restoreStart = NowNs();
  ASSERT_EQ(Job({"restore", kJob, "--to", std::string(kVolumes) + "E:/dst"}, &lines), 0)
      << Joined(lines);
  EXPECT_EQ(Completion(lines), "Completion code 0: " + objects + " selected, " + objects +
                                   " completed, 0 failed, 0 not attempted")
      << Joined(lines);

  const fs::path restored = target / "meta";
  for (const std::string& special : specials) {
    EXPECT_FALSE(StatusOf(restored / special).found) << special;
  }
  for (const std::string& name : kept) {
    SCOPED_TRACE(name);
    const Status after = StatusOf(restored / name);
    ASSERT_TRUE(after.found);
    const struct statx& was = before[name].info;
    const struct statx& is = after.info;
    // Kept: kind and permission bits, size and last-write time to the unit.
    EXPECT_EQ(is.stx_mode, was.stx_mode);
    EXPECT_EQ(is.stx_size, was.stx_size);
    EXPECT_EQ(Ns(is.stx_mtime) / kTimeUnit, Ns(was.stx_mtime) / kTimeUnit);
    if (S_ISREG(was.stx_mode)) {
      EXPECT_EQ(ContentOf(restored / name), ContentOf(source / name));
    }
    // Dropped: every extended attribute, access lists among them.
    EXPECT_EQ(large_tree::Attributes(restored / name), "");
    // A new change time, and a new birth time where the file system keeps one.
    EXPECT_GT(Ns(is.stx_ctime), Ns(was.stx_ctime));
    EXPECT_GE(Ns(is.stx_ctime), restoreStart - kClockTickNs);
    if ((is.stx_mask & STATX_BTIME) != 0 && (was.stx_mask & STATX_BTIME) != 0) {
      EXPECT_GT(Ns(is.stx_btime), Ns(was.stx_btime));
      EXPECT_GE(Ns(is.stx_btime), restoreStart - kClockTickNs);
    }
    // The owner kept only by a node that runs as root; else the node's user.
    const bool recorded = root && name == "owned";
    EXPECT_EQ(is.stx_uid, recorded ? kOwner : geteuid());
    EXPECT_EQ(is.stx_gid, recorded ? kGroup : getegid());
  }
  // The source's own attributes are still there: the backup read around them.
  EXPECT_NE(large_tree::Attributes(source / "xattr"), "");
  EXPECT_NE(large_tree::Attributes(source / "acl"), "");
  // The two names of one file come back as two files, each with the data.
  const Status one = StatusOf(restored / "one");
  const Status two = StatusOf(restored / "two");
  ASSERT_TRUE(one.found && two.found);
  EXPECT_EQ(before["one"].info.stx_ino, before["two"].info.stx_ino);
  EXPECT_NE(one.info.stx_ino, two.info.stx_ino);
  EXPECT_EQ(one.info.stx_nlink, 1u);
  EXPECT_EQ(two.info.stx_nlink, 1u);
  EXPECT_EQ(ContentOf(restored / "two"), ContentOf(source / "one"));
}

}  // namespace
