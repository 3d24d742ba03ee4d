// A shadow-copy backup of D:\src on the Windows-build node while the preset and the
// administrators' lists exclude some of its files: those the "excludePath" lists name are backed
// up by nobody (the file-system agent asks the manager, which answers from the task's filter),
// those the "excludeSnap" lists name are left out of the snapshot the agent reads. Neither kind
// reaches a medium or counts as failed, and a restore gives back every other file as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e1/large_tree.h"
#include "snapshot_world.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;
using node_fixture::ReadFile;

constexpr char kVolumes[] = "%Network%/win-node/File System/";
constexpr char kJob[] = "Listed";
constexpr int kFiles = 10000;

// The lists' entries by file index: the preset and the administrators' "excludePath" lists
// share five of theirs, fifty files in all; the "excludeSnap" lists name five more.
constexpr int kPresetFirst = 1000, kPresetEnd = 1030;
constexpr int kUserFirst = 1025, kUserEnd = 1050;
constexpr int kPresetSnapFirst = 2000, kPresetSnapEnd = 2002;
constexpr int kUserSnapFirst = 2002, kUserSnapEnd = 2005;

std::string Name(int index) {
  char name[16];
  std::snprintf(name, sizeof name, "f%05d.txt", index);
  return name;
}

// What a file holds: its own name first, so a medium holding its bytes shows it.
std::string Content(int index) {
  return "bytes of " + Name(index) + " " + std::to_string(index * 7919) + "\n";
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::map<std::string, std::string> Manifest(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), folder).string()] = ReadFile(entry.path());
  }
  return files;
}

// A list's lines of the key for the files of the index range.
std::string Entries(const char* key, int first, int end) {
  std::string text;
  for (int i = first; i < end; ++i) text += std::string(key) + "=D:\\src\\" + Name(i) + "\n";
  return text;
}

// The text as the names of an archive may hold it: UTF-16LE.
std::string Wide(const std::string& text) {
  std::string wide;
  for (const char c : text) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  return wide;
}

class WindowsFilterListTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    const fs::path source = World() / "volumes" / "d" / "src";
    fs::create_directories(source);
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(source / Name(i), std::ios::binary) << Content(i);
    }
    before_ = Manifest(source);
    std::ofstream(World() / "vss")
        << "[writer]\ninstance={11111111-0000-0000-0000-000000000001}\n"
        << "id=" << snapshot_world::kWriterId << "\nname=Listing Writer\n";
    snapshot_world::LayWorld(World());
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode({}, [this] {
      ASSERT_NO_FATAL_FAILURE(snapshot_world::AddManager(WindowsTree()));
      const fs::path config = WindowsTree() / "config";
      std::ofstream(config / "krfilter.ini")
          << "[filters.vam]\n"
          << Entries("excludePath", kPresetFirst, kPresetEnd)
          << Entries("excludeSnap", kPresetSnapFirst, kPresetSnapEnd);
      std::ofstream(config / "krconfig.ini", std::ios::app)
          << "\n[filters.vam]\n"
          << Entries("excludePath", kUserFirst, kUserEnd) << "\n[snap.exclude.vam]\n"
          << Entries("excludeSnap", kUserSnapFirst, kUserSnapEnd);
    }));
  }
  static std::set<int> Excluded() {
    std::set<int> excluded;
    for (const auto& [first, end] : {std::pair{kPresetFirst, kPresetEnd},
                                     {kUserFirst, kUserEnd},
                                     {kPresetSnapFirst, kPresetSnapEnd},
                                     {kUserSnapFirst, kUserSnapEnd}}) {
      for (int i = first; i < end; ++i) excluded.insert(i);
    }
    return excluded;
  }
  // The bytes of every medium of the node's virtual library.
  std::vector<std::string> Media() const {
    std::vector<std::string> media;
    for (const auto& entry : fs::recursive_directory_iterator(tree_ / "d2d")) {
      if (entry.is_regular_file()) media.push_back(ReadFile(entry.path()));
    }
    return media;
  }
  std::map<std::string, std::string> before_;
};

TEST_F(WindowsFilterListTest, ListedFilesReachNoMediumAndEverythingElseIsRestored) {
  const std::set<int> excluded = Excluded();
  ASSERT_EQ(excluded.size(), 55u) << "fifty by path, five from the snapshot";
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, std::string(kVolumes) + "D:/src"}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  EXPECT_EQ(snapshot_world::Snapshots(World()), 0u) << "the backup's end deletes its set";
  // The snapshot left the files out, the volume keeps them.
  const fs::path source = World() / "volumes" / "d" / "src";
  for (int i = kPresetSnapFirst; i < kUserSnapEnd; ++i) {
    EXPECT_EQ(ReadFile(source / Name(i)), Content(i)) << Name(i);
  }

  ASSERT_EQ(Job({"show", "log", kJob}, &lines), 0) << Joined(lines);
  for (const std::string& error : win_nodes::JobLogErrors(lines)) {
    for (const int i : excluded) {
      EXPECT_EQ(error.find(Name(i)), std::string::npos) << error;
    }
  }

  // No medium holds a listed file's bytes or its name; the others' bytes are there to be seen.
  const std::vector<std::string> media = Media();
  ASSERT_FALSE(media.empty());
  auto onMedia = [&media](const std::string& text) {
    for (const std::string& medium : media) {
      if (medium.find(text) != std::string::npos || medium.find(Wide(text)) != std::string::npos)
        return true;
    }
    return false;
  };
  for (const int kept : {0, kPresetFirst - 1, kUserEnd, kUserSnapEnd, kFiles - 1}) {
    EXPECT_TRUE(onMedia(Content(kept))) << Name(kept) << " backed up";
  }
  for (const int i : excluded) {
    EXPECT_FALSE(onMedia(Content(i))) << Name(i) << "'s bytes";
    EXPECT_FALSE(onMedia(Name(i))) << Name(i) << "'s name";
  }

  ASSERT_EQ(Job({"verify", kJob, "--quick"}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);

  const fs::path target = World() / "volumes" / "e" / "dst";
  fs::create_directories(target);
  ASSERT_EQ(Job({"restore", kJob, "--to", std::string(kVolumes) + "E:/dst"}, &lines), 0)
      << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  std::map<std::string, std::string> expected = before_;
  for (const int i : excluded) expected.erase(Name(i));
  const std::map<std::string, std::string> restored = Manifest(target / "src");
  EXPECT_EQ(restored.size(), expected.size());
  size_t differing = 0;
  for (const auto& [name, content] : restored) {
    const auto found = expected.find(name);
    if (found != expected.end() && found->second == content) continue;
    if (++differing <= 3) {
      ADD_FAILURE() << name << " restored as " << content
                    << (found == expected.end() ? " though listed" : "");
    }
  }
  EXPECT_EQ(differing, 0u);
}

}  // namespace
