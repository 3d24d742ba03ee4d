// A user's own directory through the node's file-system agent: krlinjob backs a generated
// directory up from its place under "File Systems" onto the virtual library, restores it below
// another folder, and the restored tree is held against the source entry by entry: type,
// permission bits, bytes, a file's holes, link text, last-write time to the nanosecond,
// extended attributes and access lists, and which names are names of one file. A full verify
// holds the live tree against the backup and names each entry changed since, and the job log
// names a file that changed while the agent read it.
#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/acl.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file_tree.h"
#include "node_fixture.h"

namespace {

namespace fs = std::filesystem;
using file_tree::CatalogPath;
using file_tree::Extents;
using file_tree::SetTimes;
using node_fixture::NodeTest;

constexpr char kDrive[] = "lib1 - Device 1";

struct stat Status(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The extended attributes of an entry, the access lists among them, as "name=value;".
std::string ExtendedAttributes(const fs::path& path) {
  std::vector<char> names(65536);
  const ssize_t length = llistxattr(path.c_str(), names.data(), names.size());
  EXPECT_GE(length, 0) << path;
  std::vector<std::string> sorted;
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(sorted.back().size()) + 1) {
    sorted.emplace_back(names.data() + at);
  }
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (const std::string& name : sorted) {
    std::string value(65536, '\0');
    const ssize_t got = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    EXPECT_GE(got, 0) << path << " " << name;
    value.resize(got < 0 ? 0 : static_cast<size_t>(got));
    text += name + "=" + value + ";";
  }
  return text;
}

// Every entry beneath `top`: its type, permission bits, last-write time, link count and the
// first name of its file, extended attributes and access lists, and extents and bytes or link
// text, by its path relative to `top`.
std::map<std::string, std::string> Manifest(const fs::path& top) {
  std::map<std::string, std::string> entries;
  std::map<ino_t, std::string> firstNames;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    struct stat info {};
    EXPECT_EQ(lstat(entry.path().c_str(), &info), 0) << entry.path();
    const std::string name = entry.path().lexically_relative(top).string();
    if (info.st_nlink > 1 && !S_ISDIR(info.st_mode)) {
      auto [first, added] = firstNames.emplace(info.st_ino, name);
      if (!added && name < first->second) first->second = name;
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    struct stat info {};
    EXPECT_EQ(lstat(entry.path().c_str(), &info), 0) << entry.path();
    std::string text = std::to_string(info.st_mode) + " " + std::to_string(info.st_mtim.tv_sec) +
                       "." + std::to_string(info.st_mtim.tv_nsec) + " ";
    if (!S_ISDIR(info.st_mode)) text += std::to_string(info.st_nlink) + " ";
    if (firstNames.count(info.st_ino) != 0) text += "of " + firstNames[info.st_ino] + " ";
    text += ExtendedAttributes(entry.path()) + " ";
    if (S_ISLNK(info.st_mode)) text += "-> " + fs::read_symlink(entry.path()).string();
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) text += std::to_string(info.st_rdev);
    if (S_ISREG(info.st_mode)) text += Extents(entry.path()) + Bytes(entry.path());
    entries[entry.path().lexically_relative(top).string()] = text;
  }
  return entries;
}

class FilesTest : public NodeTest {
 protected:
  void MakeSource() {
    source_ = folder_.path() / "data" / "home";
    fs::create_directories(source_ / "sub" / "deeper");
    fs::create_directory(source_ / "empty");
    std::mt19937 random(119);
    std::string large(300000, '\0');
    for (char& c : large) c = static_cast<char>(random());
    std::ofstream(source_ / "sub" / "large.bin", std::ios::binary) << large;
    std::ofstream(source_ / "notes.txt") << "first line\nsecond line\n";
    // Holes before, between and after its two extents.
    {
      std::ofstream sparse(source_ / "sub" / "sparse.bin", std::ios::binary);
      sparse.seekp(1 << 20);
      sparse << large.substr(0, 65536);
      sparse.seekp(3 << 20);
      sparse << large.substr(65536, 65536);
    }
    fs::resize_file(source_ / "sub" / "sparse.bin", 5 << 20);
    std::ofstream(source_ / "sub" / "deeper" / "a b\\c:d");
    // Names are kept as their bytes: bytes outside UTF-8, a newline.
    std::ofstream(source_ / "sub" / "caf\xe9 \xff\xfe") << "latin-1";
    std::ofstream(source_ / "sub" / "two\nlines") << "newline";
    // Names that differ only in case are two files.
    std::ofstream(source_ / "sub" / "pair") << "small letters";
    std::ofstream(source_ / "sub" / "PAIR") << "capitals";
    std::ofstream(source_ / "secret") << "mine only";
    fs::permissions(source_ / "secret", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(source_ / "notes.txt", static_cast<fs::perms>(0754));
    fs::permissions(source_ / "empty", static_cast<fs::perms>(0750));
    fs::create_symlink("sub/large.bin", source_ / "to-large");
    // Special files are made again, never opened; a device node only where the test may make one.
    ASSERT_EQ(mkfifo((source_ / "sub" / "pipe").c_str(), 0640), 0);
    ASSERT_EQ(mknod((source_ / "sub" / "socket").c_str(), S_IFSOCK | 0600, 0), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(mknod((source_ / "sub" / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    fs::create_symlink("../no/such/file", source_ / "sub" / "dangling");
    ASSERT_TRUE(SetTimes(source_ / "notes.txt", 4102444800, 123456789));  // 2100
    ASSERT_TRUE(SetTimes(source_ / "secret", 1, 999999999));              // 1970
    ASSERT_TRUE(SetTimes(source_ / "sub" / "large.bin", 1700000000, 1));
    ASSERT_TRUE(SetTimes(source_ / "sub" / "sparse.bin", 1650000000, 3));
    ASSERT_TRUE(SetTimes(source_ / "to-large", 1600000000, 500));
    ASSERT_TRUE(SetTimes(source_ / "sub" / "deeper", 1500000000, 42));
    ASSERT_TRUE(SetTimes(source_ / "empty", 1400000000, 7));
    // Names of one file: the data goes with the first one backed up, in another directory than
    // the later name.
    std::ofstream(source_ / "a-shared") << "one file of two names";
    fs::create_hard_link(source_ / "a-shared", source_ / "sub" / "deeper" / "shared");
    ASSERT_TRUE(SetTimes(source_ / "a-shared", 1200000000, 13));
    // Extended attributes of the user name space, on a file and a directory.
    ASSERT_EQ(setxattr((source_ / "notes.txt").c_str(), "user.colour", "blue", 4, 0), 0)
        << "the file system keeps no extended attributes";
    const std::string binary("\0\x01\xff value", 9);
    ASSERT_EQ(setxattr((source_ / "sub").c_str(), "user.binary", binary.data(), binary.size(), 0),
              0);
    // An access list for another user, and a directory's default list.
    std::ofstream(source_ / "sub" / "listed") << "read by one more user";
    SetAcl(source_ / "sub" / "listed", ACL_TYPE_ACCESS, "u::rw-,u:1000:r--,g::---,m::r--,o::---");
    SetAcl(source_ / "sub" / "deeper", ACL_TYPE_ACCESS, "u::rwx,g::r-x,g:1001:rwx,m::rwx,o::---");
    SetAcl(source_ / "sub" / "deeper", ACL_TYPE_DEFAULT, "u::rwx,g::r-x,u:1002:r-x,m::r-x,o::---");
    // A directory its owner may not write holds what was in it.
    fs::create_directory(source_ / "readonly");
    std::ofstream(source_ / "readonly" / "kept") << "inside a read-only directory";
    fs::permissions(source_ / "readonly", static_cast<fs::perms>(0555));
    ASSERT_TRUE(SetTimes(source_ / "readonly", 1300000000, 11));
    // The entries made above moved the times of their directories.
    ASSERT_TRUE(SetTimes(source_ / "sub" / "deeper", 1500000000, 42));
    ASSERT_TRUE(SetTimes(source_ / "sub" / "listed", 1100000000, 17));
  }

  static void SetAcl(const fs::path& path, acl_type_t type, const char* text) {
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    EXPECT_EQ(acl_set_file(path.c_str(), type, acl), 0) << path << " " << text;
    acl_free(acl);
  }

  fs::path source_;
};

TEST_F(FilesTest, ADirectoryBacksUpAndRestoresBelowAnotherFolderWhole) {
  ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kDrive));
  ASSERT_NO_FATAL_FAILURE(MakeSource());
  const std::map<std::string, std::string> before = Manifest(source_);
  // Twenty-one entries beneath the source, and the device node as root.
  ASSERT_EQ(before.size(), 21u + (geteuid() == 0 ? 1 : 0)) << testing::PrintToString(before);
  ASSERT_NE(before.at("sub/sparse.bin").find(" 1048576-"), std::string::npos)
      << "the file system keeps no holes";
  ASSERT_NE(before.at("sub/deeper/shared").find(" 2 of a-shared "), std::string::npos);
  ASSERT_NE(before.at("sub/listed").find("system.posix_acl_access="), std::string::npos);

  // The folder restored to is there before the catalog first lists its parent.
  const fs::path target = folder_.path() / "data" / "restore";
  fs::create_directory(target);
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", "Home", CatalogPath(source_)}, &lines), 0)
      << testing::PrintToString(lines);
  // The directory and each entry beneath it, each an object of its own.
  EXPECT_TRUE(Has(lines, "Completion code 0: ")) << testing::PrintToString(lines);
  const std::string objects = std::to_string(before.size() + 1);
  EXPECT_TRUE(Has(lines, " " + objects + " completed, 0 failed")) << testing::PrintToString(lines);

  ASSERT_EQ(Job({"restore", "Home", "--to", CatalogPath(target)}, &lines), 0)
      << testing::PrintToString(lines);
  EXPECT_TRUE(Has(
      lines, "Completion code 0: " + objects + " selected, " + objects + " completed, 0 failed"))
      << testing::PrintToString(lines);

  EXPECT_EQ(Manifest(target / "home"), before);
  // The source is as it was, and no temporary of the restore stayed behind.
  EXPECT_EQ(Manifest(source_), before);
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    EXPECT_NE(entry.path().filename().string().rfind(".ofs-", 0), 0u) << entry.path();
  }

  // Each of the pair whose names differ only in case, typed as a path, names itself.
  const fs::path pairTarget = folder_.path() / "data" / "pair";
  fs::create_directory(pairTarget);
  ASSERT_EQ(Job({"backup", "Pair", CatalogPath(source_ / "sub" / "pair"),
                 CatalogPath(source_ / "sub" / "PAIR")},
                &lines),
            0)
      << testing::PrintToString(lines);
  ASSERT_EQ(Job({"restore", "Pair", "--to", CatalogPath(pairTarget)}, &lines), 0)
      << testing::PrintToString(lines);
  const std::map<std::string, std::string> pair{{"pair", before.at("sub/pair")},
                                                {"PAIR", before.at("sub/PAIR")}};
  EXPECT_EQ(Manifest(pairTarget), pair);
}

}  // namespace

namespace {

// One change to the live tree after its backup, and the entry a full verify must name for it.
struct Change {
  const char* entry;
  std::function<void(const fs::path&)> make;
};

// The job log names a failed object at the end of its line, after its status.
bool Names(const std::vector<std::string>& lines, const std::string& entry) {
  const std::string text = "Verify of " + entry;
  return std::any_of(lines.begin(), lines.end(), [&text](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line.size() >= text.size() &&
           line.compare(line.size() - text.size(), text.size(), text) == 0;
  });
}

TEST_F(FilesTest, AFullVerifyPassesTheUntouchedTreeAndNamesEachEntryChangedSince) {
  ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kDrive));
  ASSERT_NO_FATAL_FAILURE(MakeSource());
  const std::map<std::string, std::string> before = Manifest(source_);
  const std::string objects = std::to_string(before.size() + 1);
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", "Home", CatalogPath(source_)}, &lines), 0)
      << testing::PrintToString(lines);
  // The backup's and the verify's reads leave every time of the source as it was.
  ASSERT_EQ(Job({"verify", "Home"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "Full verify of Home")) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(
      lines, "Completion code 0: " + objects + " selected, " + objects + " completed, 0 failed"))
      << testing::PrintToString(lines);

  const std::vector<Change> changes = {
      // The same size, one byte other.
      {"notes.txt",
       [](const fs::path& top) {
         std::fstream file(top / "notes.txt", std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(3);
         file << '5';
       }},
      {"secret", [](const fs::path& top) { fs::permissions(top / "secret", fs::perms(0640)); }},
      {"large.bin",
       [](const fs::path& top) {
         ASSERT_TRUE(SetTimes(top / "sub" / "large.bin", 1700000000, 2));
       }},
      {"pipe", [](const fs::path& top) { fs::permissions(top / "sub" / "pipe", fs::perms(0600)); }},
      {"empty", [](const fs::path& top) { ASSERT_TRUE(SetTimes(top / "empty", 1400000000, 8)); }},
      // A link of the same length that leads elsewhere.
      {"to-large",
       [](const fs::path& top) {
         fs::remove(top / "to-large");
         fs::create_symlink("sub/LARGE.bin", top / "to-large");
         ASSERT_TRUE(SetTimes(top / "to-large", 1600000000, 500));
       }},
      {"pair", [](const fs::path& top) { fs::remove(top / "sub" / "pair"); }},
      {"listed",
       [](const fs::path& top) {
         ASSERT_EQ(setxattr((top / "sub" / "listed").c_str(), "user.added", "1", 1, 0), 0);
       }},
      {"PAIR",
       [](const fs::path& top) {
         if (geteuid() == 0) {
           ASSERT_EQ(lchown((top / "sub" / "PAIR").c_str(), 1, 1), 0);
         } else {
           fs::permissions(top / "sub" / "PAIR", fs::perms(0604));
         }
       }},
  };
  // Entries taken away and made again change their directories' times: those are put back, so
  // that only the changed entries differ.
  const struct stat home = Status(source_);
  const struct stat sub = Status(source_ / "sub");
  for (const Change& change : changes) ASSERT_NO_FATAL_FAILURE(change.make(source_));
  for (const auto& [path, info] : {std::pair{source_, home}, std::pair{source_ / "sub", sub}}) {
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  EXPECT_EQ(Job({"verify", "Home"}, &lines), 1) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, std::to_string(changes.size()) + " of " + objects + " objects failed"))
      << testing::PrintToString(lines);
  for (const Change& change : changes) {
    EXPECT_TRUE(Names(lines, change.entry)) << change.entry << "\n"
                                            << testing::PrintToString(lines);
  }
  for (const char* untouched : {"sparse.bin", "dangling", "deeper", "sub", "home"}) {
    EXPECT_FALSE(Names(lines, untouched)) << untouched << "\n" << testing::PrintToString(lines);
  }
}

}  // namespace

namespace {

// Holds the first read of a file by another process until `change` has changed the file: a
// permission mark of the kernel's file notification on the file, whose events a thread of the
// test answers. The reader's read waits for the answer, so the change falls between the size
// the reader took before and the end of its read, whatever the reader's pace.
class ChangeOnFirstRead {
 public:
  ChangeOnFirstRead() = default;
  ChangeOnFirstRead(const ChangeOnFirstRead&) = delete;
  ChangeOnFirstRead& operator=(const ChangeOnFirstRead&) = delete;

  ~ChangeOnFirstRead() {
    if (answering_.joinable()) {
      const uint64_t one = 1;
      EXPECT_EQ(write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
      answering_.join();
    }
    if (notify_ >= 0) close(notify_);
    if (stop_ >= 0) close(stop_);
  }

  // False, with the reason, where this process may not hold reads (it is not root, or the
  // kernel has no permission events).
  bool Watch(const fs::path& file, std::function<void()> change, std::string* reason) {
    notify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (notify_ < 0 ||
        fanotify_mark(notify_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
      *reason = std::string("no permission events of file notification: ") + strerror(errno);
      return false;
    }
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
      *reason = std::string("no event descriptor: ") + strerror(errno);
      return false;
    }
    answering_ = std::thread([this, change = std::move(change)] { Answer(change); });
    return true;
  }

  // The process whose read the change was made for; 0 while none came.
  pid_t Reader() const { return reader_.load(); }

 private:
  // Every read is let go; the first of another process only once the file has changed. The
  // answers end at the stop or at the job's bound.
  void Answer(const std::function<void()>& change) {
    const auto deadline = std::chrono::steady_clock::now() + node_fixture::kJobBound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd waits[2] = {{notify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      const int ready = poll(waits, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (waits[1].revents & POLLIN) != 0) return;
      alignas(fanotify_event_metadata) char events[4096];
      const ssize_t length = read(notify_, events, sizeof events);
      if (length <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(events);
      for (ssize_t rest = length; FAN_EVENT_OK(event, rest); event = FAN_EVENT_NEXT(event, rest)) {
        if (event->fd < 0) continue;
        if ((event->mask & FAN_ACCESS_PERM) != 0 && reader_.load() == 0 && event->pid != getpid()) {
          change();
          reader_.store(event->pid);
        }
        const fanotify_response response{event->fd, FAN_ALLOW};
        EXPECT_EQ(write(notify_, &response, sizeof response),
                  static_cast<ssize_t>(sizeof response));
        close(event->fd);
      }
    }
  }

  int notify_ = -1;
  int stop_ = -1;
  std::atomic<pid_t> reader_{0};
  std::thread answering_;
};

TEST_F(FilesTest, TheJobLogNamesAFileThatChangedWhileTheAgentReadItAndTheOthersComplete) {
  ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kDrive));
  source_ = folder_.path() / "data" / "home";
  fs::create_directories(source_);
  std::mt19937 random(3013);
  std::string bytes(300000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  std::ofstream(source_ / "growing", std::ios::binary) << bytes;
  std::ofstream(source_ / "steady", std::ios::binary) << bytes;
  ChangeOnFirstRead gate;
  std::string reason;
  const fs::path growing = source_ / "growing";
  if (!gate.Watch(
          growing, [&growing] { std::ofstream(growing, std::ios::app) << "more"; }, &reason)) {
    GTEST_SKIP() << reason;
  }
  std::vector<std::string> lines;
  EXPECT_EQ(Job({"backup", "Home", CatalogPath(source_)}, &lines), 1)
      << testing::PrintToString(lines);
  EXPECT_EQ(gate.Reader(), service_->Pid()) << "the node's agent did not read the file";
  // The directory and the steady file complete; the file that grew fails with its status.
  EXPECT_TRUE(Has(lines, " 2 completed, 1 failed")) << testing::PrintToString(lines);
  const auto named = [&lines](const std::string& entry) {
    return std::any_of(lines.begin(), lines.end(), [&entry](const std::string& line) {
      return line.find("status 3013") != std::string::npos &&
             line.find("Backup of " + entry) != std::string::npos;
    });
  };
  EXPECT_TRUE(named("growing")) << testing::PrintToString(lines);
  EXPECT_FALSE(named("steady")) << testing::PrintToString(lines);
}

}  // namespace
