// The generated directory of 10,000 entries that the whole-node tests back up and restore
// through a file-system agent: every kind of entry, name and attribute a Linux directory may
// hold (the parts a test leaves out are its choice), a manifest of the entries to compare two
// trees by, and what `diff -r --no-dereference` finds between them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "file_tree.h"

namespace large_tree {

namespace fs = std::filesystem;
using file_tree::Extents;
using file_tree::SetTimes;

constexpr size_t kEntries = 10000;
constexpr int kDepth = 24;
constexpr size_t kNameBytes = 255;
constexpr size_t kBulkPerDirectory = 100;
constexpr size_t kMostBulkBytes = 16 * 1024;
constexpr uint64_t kSparseBytes = uint64_t{5} << 30;
constexpr uint64_t kExtentBytes = 64 * 1024;
constexpr int64_t k2100 = 4102444800;

// The extended attributes of an entry, an access list's among them, by name: "name=value; ".
inline std::string Attributes(const fs::path& path) {
  std::vector<char> names(65536);
  const ssize_t length = llistxattr(path.c_str(), names.data(), names.size());
  if (length < 0) return "unlisted";
  std::vector<std::string> sorted;
  for (const char* name = names.data(); name < names.data() + length; name += strlen(name) + 1)
    sorted.emplace_back(name);
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (const std::string& name : sorted) {
    std::vector<char> value(65536);
    const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    text += name + "=" + (size < 0 ? "unread" : std::string(value.data(), size)) + "; ";
  }
  return text;
}

// An access list in the kernel's form (version 2, then tag, permissions and id of each entry)
// with a named user and a named group besides owner, group, mask and others.
inline std::string NamedAccessList() {
  const std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> entries = {
      {0x01, 6, 0xFFFFFFFF}, {0x02, 4, 1000},       {0x04, 4, 0xFFFFFFFF},
      {0x08, 6, 1000},       {0x10, 6, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
  std::string list(4, '\0');
  list[0] = 2;
  for (const auto& [tag, permissions, id] : entries) {
    char entry[8];
    entry[0] = static_cast<char>(tag);
    entry[1] = static_cast<char>(tag >> 8);
    entry[2] = static_cast<char>(permissions);
    entry[3] = 0;
    for (int i = 0; i < 4; ++i) entry[4 + i] = static_cast<char>(id >> (8 * i));
    list.append(entry, sizeof entry);
  }
  return list;
}

// A file of bytes of 1 to 255: a restore leaves a block of zeros unwritten, so a file written
// with zeros comes back with holes where the source has data, which the README says.
inline void RandomFile(const fs::path& path, size_t size, std::mt19937& random) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(1 + random() % 255);
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// Where the second extent of SparseFile starts: past 4 GiB.
constexpr uint64_t kPastFourGiB = (uint64_t{4} << 30) + (1 << 20);

// 5 GiB, nearly all holes: an extent near its start and one past 4 GiB.
inline void SparseFile(const fs::path& path, std::mt19937& random) {
  std::string extent(kExtentBytes, '\0');
  for (char& c : extent) c = static_cast<char>(1 + random() % 255);
  {
    std::ofstream out(path, std::ios::binary);
    out.seekp(1 << 20);
    out << extent;
    out.seekp(static_cast<std::streamoff>(kPastFourGiB));
    out << extent;
    ASSERT_TRUE(out.good());
  }
  fs::resize_file(path, kSparseBytes);
}

// What a manifest holds besides type, mode, owner, size, times, link text and extents.
struct Kept {
  // The link count, and of a file of several names the first of them.
  bool names = true;
  // Extended attributes and access lists.
  bool attributes = true;
  // The unit the times are kept in, in nanoseconds.
  long timeUnit = 1;
};

// A time to the unit, as "seconds.nanoseconds".
inline std::string TimeText(const struct timespec& time, long unit) {
  return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec / unit * unit);
}

// Every entry beneath `top` by its path relative to `top`: its type and mode, owner, link
// count, size, last-write time, and the last-access time of entries that no listing or link
// read moves; a link's text, a device's number and a file's extents; its extended attributes
// and access lists; and of a file of several names the first of them. Files are not read.
inline std::map<std::string, std::string> Manifest(const fs::path& top, const Kept& kept = {}) {
  std::map<std::string, std::string> entries;
  // The first name of each file of several, in the order of the names.
  std::map<ino_t, std::string> firstNames;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    struct stat info {};
    if (lstat(entry.path().c_str(), &info) != 0 || S_ISDIR(info.st_mode) || info.st_nlink < 2)
      continue;
    const std::string name = entry.path().lexically_relative(top).string();
    auto [at, added] = firstNames.try_emplace(info.st_ino, name);
    if (!added && name < at->second) at->second = name;
  }
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    struct stat info {};
    EXPECT_EQ(lstat(entry.path().c_str(), &info), 0) << entry.path();
    std::string text = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                       std::to_string(info.st_gid) + " ";
    if (kept.names) text += std::to_string(info.st_nlink) + " ";
    text += TimeText(info.st_mtim, kept.timeUnit) + " ";
    if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) {
      text += "a" + TimeText(info.st_atim, kept.timeUnit) + " ";
    }
    if (S_ISREG(info.st_mode)) text += std::to_string(info.st_size) + " " + Extents(entry.path());
    if (S_ISLNK(info.st_mode)) text += "-> " + fs::read_symlink(entry.path()).string();
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) text += std::to_string(info.st_rdev);
    if (kept.attributes && !S_ISLNK(info.st_mode)) text += " " + Attributes(entry.path());
    if (kept.names && !S_ISDIR(info.st_mode) && info.st_nlink > 1) {
      text += " = " + firstNames[info.st_ino];
    }
    entries[entry.path().lexically_relative(top).string()] = text;
  }
  return entries;
}

// The entries that differ between two manifests, or stand in only one, each with both texts.
inline std::vector<std::string> Mismatches(const std::map<std::string, std::string>& expected,
                                           const std::map<std::string, std::string>& actual) {
  std::vector<std::string> found;
  for (const auto& [path, text] : expected) {
    const auto other = actual.find(path);
    if (other == actual.end()) {
      found.push_back(path + ": missing");
    } else if (other->second != text) {
      found.push_back(path + ": " + text + " | " + other->second);
    }
  }
  for (const auto& [path, text] : actual) {
    if (expected.count(path) == 0) found.push_back(path + ": not expected");
  }
  return found;
}

// Which parts a generated tree holds beyond those of every tree.
struct Parts {
  // Files of each mode from `firstMode` to `lastMode`.
  uint32_t firstMode = 0;
  uint32_t lastMode = 07777;
  // A socket and, as root, device nodes beside the FIFO.
  bool specials = true;
  // Extended attributes and access lists.
  bool attributes = true;
  // A file of this many bytes of data, none where 0.
  uint64_t denseBytes = 0;
};

// The generated tree: what each part holds is written beside it. Directory times are set once
// their children are in place.
class TreeMaker {
 public:
  TreeMaker(fs::path top, uint32_t seed, Parts parts = {})
      : top_(std::move(top)), random_(seed), parts_(parts) {}

  void Make() {
    fs::create_directories(top_);
    ASSERT_NO_FATAL_FAILURE(Deep());
    ASSERT_NO_FATAL_FAILURE(Names());
    ASSERT_NO_FATAL_FAILURE(Links());
    ASSERT_NO_FATAL_FAILURE(Empty());
    ASSERT_NO_FATAL_FAILURE(Modes());
    ASSERT_NO_FATAL_FAILURE(Times());
    ASSERT_NO_FATAL_FAILURE(Special());
    ASSERT_NO_FATAL_FAILURE(Sparse());
    ASSERT_NO_FATAL_FAILURE(HardLinks());
    if (parts_.attributes) {
      ASSERT_NO_FATAL_FAILURE(ExtendedAttributes());
      ASSERT_NO_FATAL_FAILURE(AccessLists());
    }
    if (parts_.denseBytes != 0) {
      ASSERT_NO_FATAL_FAILURE(Dense());
    }
    ASSERT_NO_FATAL_FAILURE(Bulk());
  }

 private:
  void File(const fs::path& path, size_t size) {
    ASSERT_NO_FATAL_FAILURE(RandomFile(path, size, random_));
  }

  // A chain of directories kDepth deep below "deep", a file at its bottom.
  void Deep() {
    fs::path at = top_ / "deep";
    for (int level = 1; level < kDepth; ++level) at /= "level" + std::to_string(level);
    fs::create_directories(at);
    ASSERT_NO_FATAL_FAILURE(File(at / "bottom", 100));
  }

  // Names of 255 bytes, bytes outside UTF-8, the separators of other systems, a newline, and
  // files and directories whose names differ only in case, each directory with an entry of
  // the same name as the others'.
  void Names() {
    const fs::path names = top_ / "names";
    fs::create_directory(names);
    const std::string longest(kNameBytes, 'n');
    ASSERT_NO_FATAL_FAILURE(File(names / longest, 10));
    fs::create_directory(names / std::string(kNameBytes, 'd'));
    ASSERT_NO_FATAL_FAILURE(File(names / std::string(kNameBytes, 'd') / longest, 10));
    for (const char* name : {"caf\xe9", "\xff\xfe\xfd", "\xc3\x28 bad pair", "back\\slash",
                             "co:lon", "new\nline", "pair", "PAIR", "Mixed", "mIXED", ".hidden",
                             " spaced ", "-dash", "tab\there", "star*?", "quote\"'"}) {
      ASSERT_NO_FATAL_FAILURE(File(names / name, 7));
    }
    size_t size = 11;
    for (const char* name : {"folder", "FOLDER", "Folder"}) {
      fs::create_directory(names / name);
      ASSERT_NO_FATAL_FAILURE(File(names / name / "inner", size++));
    }
  }

  // Links to a file and a directory, relative and absolute, dangling and looping.
  void Links() {
    const fs::path links = top_ / "links";
    fs::create_directories(links / "folder");
    ASSERT_NO_FATAL_FAILURE(File(links / "target", 50));
    const std::pair<const char*, const char*> made[] = {
        {"to-file", "target"},         {"to-folder", "folder"},   {"up", "../names/pair"},
        {"absolute", "/no/such/path"}, {"dangling", "missing"},   {"loop-a", "loop-b"},
        {"loop-b", "loop-a"},          {"self", "self"},          {"into", "folder/../target"},
        {"long", "x/../x/../target"},  {"odd", "caf\xe9/\xff\n"},
    };
    for (const auto& [name, text] : made) fs::create_symlink(text, links / name);
    ASSERT_TRUE(SetTimes(links / "to-file", 1, 1));
    ASSERT_TRUE(SetTimes(links / "absolute", k2100, 999999999));
  }

  void Empty() {
    const fs::path empty = top_ / "empty";
    for (int i = 0; i < 20; ++i) fs::create_directories(empty / ("e" + std::to_string(i)));
    for (int i = 0; i < 100; ++i)
      ASSERT_NO_FATAL_FAILURE(File(empty / ("z" + std::to_string(i)), 0));
  }

  // One file for each mode of the parts (0000 to 07777, set-id and sticky bits with the rest);
  // without root every one keeps its owner's read, so that the backup may read it.
  void Modes() {
    const fs::path modes = top_ / "modes";
    for (uint32_t mode = parts_.firstMode; mode <= parts_.lastMode; ++mode) {
      char name[16];
      std::snprintf(name, sizeof name, "m%04o", mode);
      const fs::path folder = modes / ("g" + std::to_string(mode >> 9));
      fs::create_directories(folder);
      ASSERT_NO_FATAL_FAILURE(File(folder / name, mode % 64));
      const mode_t kept = geteuid() == 0 ? mode : mode | S_IRUSR;
      ASSERT_EQ(chmod((folder / name).c_str(), kept), 0) << name;
    }
  }

  // Times at both ends of what the entry record keeps, to the nanosecond.
  void Times() {
    const fs::path times = top_ / "times";
    fs::create_directory(times);
    const std::pair<int64_t, long> cases[] = {{0, 0},
                                              {0, 1},
                                              {1, 999999999},
                                              {86399, 500000000},
                                              {k2100, 0},
                                              {k2100, 123456789},
                                              {k2100 + 86399, 999999999}};
    int index = 0;
    for (const auto& [seconds, nanoseconds] : cases) {
      const fs::path file = times / ("t" + std::to_string(index++));
      ASSERT_NO_FATAL_FAILURE(File(file, 20));
      ASSERT_TRUE(SetTimes(file, seconds, nanoseconds));
    }
    fs::create_directory(times / "old-folder");
    ASSERT_TRUE(SetTimes(times / "old-folder", 0, 1));
    ASSERT_TRUE(SetTimes(times, k2100, 7));
  }

  // Made again at restore, never opened: a FIFO, a socket and, as root, device nodes.
  void Special() {
    const fs::path special = top_ / "special";
    fs::create_directory(special);
    ASSERT_EQ(mkfifo((special / "fifo").c_str(), 0640), 0);
    if (!parts_.specials) return;
    ASSERT_EQ(mknod((special / "socket").c_str(), S_IFSOCK | 0600, 0), 0);
    if (geteuid() != 0) return;
    ASSERT_EQ(mknod((special / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((special / "block").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
  }

  void Sparse() { ASSERT_NO_FATAL_FAILURE(SparseFile(top_ / "sparse.bin", random_)); }

  // A large file of data throughout, written in blocks of one random megabyte, each block's
  // first bytes its number so that no two blocks are alike.
  void Dense() {
    std::string block(1 << 20, '\0');
    for (char& c : block) c = static_cast<char>(1 + random_() % 255);
    std::ofstream out(top_ / "dense.bin", std::ios::binary);
    for (uint64_t at = 0; at < parts_.denseBytes; at += block.size()) {
      const uint64_t number = at / block.size();
      std::memcpy(block.data(), &number, sizeof number);
      out.write(block.data(), static_cast<std::streamsize>(
                                  std::min<uint64_t>(block.size(), parts_.denseBytes - at)));
    }
    ASSERT_TRUE(out.good());
  }

  // Files of several names, in one directory and across two.
  void HardLinks() {
    const fs::path hard = top_ / "hard";
    fs::create_directories(hard / "deeper");
    ASSERT_NO_FATAL_FAILURE(File(hard / "one", 3000));
    fs::create_hard_link(hard / "one", hard / "two");
    fs::create_hard_link(hard / "one", hard / "deeper" / "three");
    ASSERT_NO_FATAL_FAILURE(File(hard / "deeper" / "pair", 10));
    fs::create_hard_link(hard / "deeper" / "pair", hard / "other");
    ASSERT_NO_FATAL_FAILURE(File(hard / "empty", 0));
    fs::create_hard_link(hard / "empty", hard / "empty too");
  }

  // Attributes of the user name space on files and a directory: several, an empty value, a
  // long one.
  void ExtendedAttributes() {
    const fs::path attributes = top_ / "xattr";
    fs::create_directories(attributes / "folder");
    const std::string longValue(3000, 'v');
    const std::pair<const char*, std::string> set[] = {{"user.one", "1"},
                                                       {"user.empty", ""},
                                                       {"user.long", longValue},
                                                       {"user.bytes", "a\nb\xff"}};
    ASSERT_NO_FATAL_FAILURE(File(attributes / "several", 5));
    for (const auto& [name, value] : set) {
      ASSERT_EQ(setxattr((attributes / "several").c_str(), name, value.data(), value.size(), 0), 0)
          << name;
    }
    ASSERT_NO_FATAL_FAILURE(File(attributes / "single", 5));
    ASSERT_EQ(setxattr((attributes / "single").c_str(), "user.only", "x", 1, 0), 0);
    ASSERT_EQ(setxattr((attributes / "folder").c_str(), "user.folder", "yes", 3, 0), 0);
  }

  // Access lists: a file's with a named user and group, a directory's with a default list too.
  void AccessLists() {
    const fs::path lists = top_ / "acl";
    fs::create_directories(lists / "folder");
    ASSERT_NO_FATAL_FAILURE(File(lists / "file", 8));
    const std::string list = NamedAccessList();
    for (const fs::path& path : {lists / "file", lists / "folder"}) {
      ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0), 0)
          << path;
    }
    ASSERT_EQ(setxattr((lists / "folder").c_str(), "system.posix_acl_default", list.data(),
                       list.size(), 0),
              0);
  }

  // Small files of 0 to 16 KiB until the tree holds kEntries entries.
  void Bulk() {
    size_t count = 0;
    for (auto at = fs::recursive_directory_iterator(top_); at != fs::recursive_directory_iterator();
         ++at)
      ++count;
    const fs::path bulk = top_ / "bulk";
    ASSERT_LT(count + 1, kEntries);
    fs::create_directory(bulk);
    ++count;
    for (size_t folder = 0; count < kEntries; ++folder) {
      const fs::path at = bulk / ("b" + std::to_string(folder));
      fs::create_directory(at);
      ++count;
      for (size_t file = 0; file < kBulkPerDirectory && count < kEntries; ++file, ++count) {
        ASSERT_NO_FATAL_FAILURE(
            File(at / ("f" + std::to_string(file)), random_() % (kMostBulkBytes + 1)));
      }
    }
  }

  fs::path top_;
  std::mt19937 random_;
  Parts parts_;
};

// What `diff -r --no-dereference` writes of the two trees, but for its lines on special files
// of the same kind on both sides, which it cannot compare and which the manifest holds.
inline std::vector<std::string> Differences(const fs::path& left, const fs::path& right) {
  const fs::path out = left.parent_path() / "diff.out";
  const std::string command = "diff -r --no-dereference '" + left.string() + "' '" +
                              right.string() + "' > '" + out.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::vector<std::string> lines;
  static const std::regex kSpecial(
      "File .* is a (fifo|socket|character special file|block "
      "special file) while file .* is a \\1");
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, kSpecial)) lines.push_back(line);
  }
  if (status != 0 && lines.empty() && !WIFEXITED(status)) lines.push_back("diff did not run");
  return lines;
}

// The line that ends a job's lines: its completion code and counts.
inline std::string Completion(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.rfind("Completion code", 0) == 0) return line;
  }
  return "no completion line";
}

}  // namespace large_tree
