// A tree of the Windows-build node backed up into one file by one host process and restored
// onto another volume by a second: ten thousand entries of several sizes and modes, a sparse
// file, folders, a symbolic link and hard links come back equal by `diff -r` and by a manifest
// of their types, sizes, times, modes, links and holes. A target that can be neither deleted
// nor renamed is written beside itself and leaves one restart-time pair in the world's registry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_tree.h"
#include "win_node.h"

namespace {

namespace fs = std::filesystem;
using program_tree::Process;
using win_node::WindowsNode;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 99;
constexpr off_t kSparseSize = 64 << 20;
constexpr off_t kSparseData = 40 << 20;
constexpr int kBusyFolder = 7;
constexpr int kBusyFile = 11;
// The busy target's own content, there before the restore.
constexpr char kOldContent[] = "in the way";

std::string FilePath(int folder, int file) {
  return "d" + std::to_string(folder) + "/f" + std::to_string(file);
}

// A file's bytes: its length and pattern follow its number, a few large ones among them.
std::string Content(int number) {
  const size_t size = number % 500 == 3 ? 300000 + number : static_cast<size_t>(number * 37 % 3000);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + number) & 0xFF);
  return bytes;
}

constexpr mode_t kModes[] = {0644, 0600, 0755, 0400, 0640, 07777};

// Times of a whole tenth of a microsecond, as the stand-in keeps them; the access time after
// the write time and the change time and within a day, so that reading an entry leaves it.
void SetTimes(const fs::path& path, int number, time_t now) {
  const timespec times[2] = {{now + 3600, 100L * number},
                             {1700000000 + number, 100L * (number + 7)}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The tree beneath `root`; its number of entries.
int MakeTree(const fs::path& root) {
  const time_t now = time(nullptr);
  int number = 0;
  for (int folder = 0; folder < kFolders; ++folder) {
    fs::create_directories(root / ("d" + std::to_string(folder)));
    for (int file = 0; file < kFilesPerFolder; ++file) {
      const fs::path path = root / FilePath(folder, file);
      std::ofstream(path, std::ios::binary) << Content(number);
      EXPECT_EQ(chmod(path.c_str(), kModes[number % std::size(kModes)]), 0);
      ++number;
    }
  }
  // The sparse file: data at its start and far into it, holes between and after.
  const fs::path sparse = root / "sparse";
  const int fd = open(sparse.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, "head", 4, 0), 4);
  EXPECT_EQ(pwrite(fd, "far in", 6, kSparseData), 6);
  EXPECT_EQ(ftruncate(fd, kSparseSize), 0);
  EXPECT_EQ(close(fd), 0);
  // Two more names of one file beside it, and a link to a file.
  EXPECT_EQ(link((root / FilePath(1, 1)).c_str(), (root / "d1/second").c_str()), 0);
  EXPECT_EQ(link((root / FilePath(1, 1)).c_str(), (root / "d1/third").c_str()), 0);
  EXPECT_EQ(symlink("d0/f5", (root / "link").c_str()), 0);
  EXPECT_EQ(chmod((root / "d4").c_str(), 0750), 0);
  int entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_symlink()) SetTimes(entry.path(), entries, now);
    ++entries;
  }
  return entries;
}

// The data runs of a file, as the file system reports them.
std::string Runs(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  std::string runs;
  for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0; at = lseek(fd, at, SEEK_DATA)) {
    const off_t end = lseek(fd, at, SEEK_HOLE);
    runs += " " + std::to_string(at) + "+" + std::to_string(end - at);
    at = end;
  }
  close(fd);
  return runs;
}

// One line for each entry beneath `root`: its type, mode, size, times, link count or target,
// the first name of its inode among the tree's, and a regular file's data runs.
std::map<std::string, std::string> Manifest(const fs::path& root) {
  std::map<std::string, std::string> lines;
  std::map<ino_t, std::string> firstNames;
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    const std::string name = path.lexically_relative(root).string();
    std::ostringstream line;
    line << std::oct << status.st_mode << std::dec << " size " << status.st_size << " links "
         << status.st_nlink;
    if (S_ISLNK(status.st_mode)) {
      line << " to " << fs::read_symlink(path).string();
    } else {
      line << " times " << status.st_atim.tv_sec << "." << status.st_atim.tv_nsec << " "
           << status.st_mtim.tv_sec << "." << status.st_mtim.tv_nsec;
    }
    if (S_ISREG(status.st_mode)) {
      line << " inode of " << firstNames.emplace(status.st_ino, name).first->second << " data"
           << Runs(path);
    }
    lines[name] = line.str();
  }
  return lines;
}

// The world's restart-time renames: the strings of the value, in order.
std::vector<std::string> PendingRenames(const fs::path& registry) {
  std::ifstream in(registry);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("value=")) continue;
    // Fields: type, the bytes in hex, the name, apart by an escaped tab.
    std::vector<std::string> fields;
    const std::string value = line.substr(6);
    for (size_t at = 0;;) {
      const size_t tab = value.find("\\t", at);
      fields.push_back(value.substr(at, tab == std::string::npos ? tab : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 2;
    }
    if (fields.size() != 3 || fields[2] != "PendingFileRenameOperations") continue;
    std::vector<std::string> strings(1);
    for (size_t i = 0; i + 3 < fields[1].size(); i += 4) {
      const auto unit = static_cast<char16_t>(
          std::stoul(fields[1].substr(i + 2, 2) + fields[1].substr(i, 2), nullptr, 16));
      if (unit == 0) {
        strings.emplace_back();
      } else {
        strings.back() += static_cast<char>(unit);
      }
    }
    // The value ends with an empty string after its last.
    while (!strings.empty() && strings.back().empty()) strings.pop_back();
    return strings;
  }
  return {};
}

// A host file of a path on the world's volume D:, by its letter or its unique name.
fs::path OnD(const WindowsNode& node, const std::string& windows) {
  std::string relative;
  for (const std::string prefix :
       {"\\??\\D:\\", "\\??\\Volume{d0000000-0000-0000-0000-00000000000d}\\"}) {
    if (windows.starts_with(prefix)) relative = windows.substr(prefix.size());
  }
  EXPECT_FALSE(relative.empty()) << windows;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return node.World() / "volumes" / "d" / relative;
}

// Temporary folders go into memory, where the machine offers it, while this lives: a restore
// flushes each file it writes, which on a disk costs far more than the restore itself.
class TemporariesInMemory {
 public:
  TemporariesInMemory() {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    if (fs::is_directory("/dev/shm") && access("/dev/shm", W_OK) == 0) {
      setenv("TMPDIR", "/dev/shm", 1);
    }
  }
  ~TemporariesInMemory() {
    if (had_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  TemporariesInMemory(const TemporariesInMemory&) = delete;
  TemporariesInMemory& operator=(const TemporariesInMemory&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

TEST(WindowsArchiveTest, ATreeBackedUpByOneHostIsRestoredByAnotherOntoAnotherVolume) {
  const TemporariesInMemory memory;
  WindowsNode node(kernel_tree::FreePort(), "");
  const fs::path source = node.World() / "volumes" / "c" / "T";
  const fs::path target = node.World() / "volumes" / "d" / "T";
  const int entries = MakeTree(source);
  ASSERT_FALSE(testing::Test::HasFailure());
  std::ofstream(node.World() / "drives") << "[drives]\nC=volumes/c\nD=volumes/d\n";
  std::ofstream(node.World() / "volumeset")
      << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
      << "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\n";
  // The calls that list a file's other names come from version 6 on.
  std::ofstream(node.World() / "modules")
      << win_node::kModules << "[C:\\Windows\\System32\\kernel32.dll]\nexport=FindFirstFileNameW\n"
      << "export=FindNextFileNameW\nexport=SetFileShortNameW\nexport=GetVersionExA\n"
      << "export=GetProductInfo\n";
  std::ofstream(node.World() / "token") << "[token]\nuser=S-1-22-1-" << getuid() << "\n";
  std::ofstream(node.World() / "registry")
      << "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\Session "
         "Manager\n";
  // On a volume: the world's own folder holds only the stand-in's files.
  const fs::path archive = node.World() / "volumes" / "c" / "tree.archive";
  const std::map<std::string, std::string> before = Manifest(source);
  ASSERT_EQ(before.size(), static_cast<size_t>(entries));
  {
    Process host;
    ASSERT_NO_FATAL_FAILURE(node.Start(&host));
    // The second and third names of the linked file travel with its first.
    EXPECT_EQ(WindowsNode::Command(&host, "backup C:\\T " + archive.string()),
              "backup " + std::to_string(entries - 2));
    node.Stop(&host);
  }
  // The busy target: one file already there, which the stand-in can neither delete nor rename.
  const fs::path busy = target / FilePath(kBusyFolder, kBusyFile);
  fs::create_directories(busy.parent_path());
  std::ofstream(busy) << kOldContent;
  {
    Process host;
    ASSERT_NO_FATAL_FAILURE(node.Start(&host));
    EXPECT_EQ(WindowsNode::Command(&host, "fail DeleteFileW 1000000 5"), "fail 0");
    EXPECT_EQ(WindowsNode::Command(&host, "fail MoveFileW 1000000 5"), "fail 0");
    EXPECT_EQ(WindowsNode::Command(&host, "restore " + archive.string() + " D:\\T"),
              "restore " + std::to_string(entries - 2) + " 1");
    node.Stop(&host);
  }
  // One pair: the restored file written beside the target, to replace it at restart.
  EXPECT_EQ(win_node::ReadBytes(busy), kOldContent);
  const std::vector<std::string> pending = PendingRenames(node.World() / "registry");
  ASSERT_EQ(pending.size(), 2u) << win_node::ReadBytes(node.World() / "registry");
  EXPECT_EQ(pending[1], "!\\??\\D:\\T\\d7\\f11");
  // What the restart does: then the trees are equal.
  ASSERT_EQ(rename(OnD(node, pending[0]).c_str(), busy.c_str()), 0) << pending[0];
  // The move changes its folder's times, which the restore had set as the source's.
  struct stat folder {};
  ASSERT_EQ(stat((source / FilePath(kBusyFolder, kBusyFile)).parent_path().c_str(), &folder), 0);
  const timespec folderTimes[2] = {folder.st_atim, folder.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, busy.parent_path().c_str(), folderTimes, 0), 0);
  EXPECT_EQ(Manifest(target), before);
  const std::string diff = "diff -r " + source.string() + " " + target.string() + " >&2";
  EXPECT_EQ(std::system(diff.c_str()), 0);
}

}  // namespace
