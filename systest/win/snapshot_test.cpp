// A backup of the Windows-build node with its shadow-copy agent manager loaded beside the
// file-system agent, D:\src holding 10,000 files of 1 GiB in all, and a writer of the world that
// rewrites and deletes files of D:\src at the thaw of a snapshot: the backup reads D:\src from
// the snapshot, so it holds the files as they were before the thaw; its verify reads the media
// back, its restore to E:\dst gives back that state, and no snapshot is left. With the job's
// shadow copies off no snapshot is made, so no thaw runs, and the backup reads the live files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "fingerprint.h"
#include "snapshot_world.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;

constexpr char kVolumes[] = "%Network%/win-node/File System/";
constexpr int kRewritten = 100;
constexpr int kDeleted = 10;
using snapshot_world::kWriterId;
constexpr uint64_t kSeed = 20270104;

std::string Name(int index) {
  char name[16];
  std::snprintf(name, sizeof name, "f%05d.txt", index);
  return name;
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

uint64_t SplitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Sizes of `files` files that add up to `bytes` exactly: weights of 1 to 1,024 drawn from the
// seed, one file in 500 or so 64 times heavier, scaled to the total with the remainder on the
// last file; for the row's tree from a few hundred bytes to some MiB.
std::vector<uint64_t> Sizes(int files, uint64_t bytes) {
  uint64_t state = kSeed;
  std::vector<uint64_t> weights(files);
  uint64_t sum = 0;
  for (uint64_t& weight : weights) {
    weight = 1 + SplitMix(&state) % 1024;
    if (SplitMix(&state) % 500 == 0) weight *= 64;
    sum += weight;
  }
  std::vector<uint64_t> sizes(files);
  uint64_t given = 0;
  for (int i = 0; i < files; ++i) {
    sizes[i] = weights[i] * bytes / sum;
    given += sizes[i];
  }
  sizes.back() += bytes - given;
  return sizes;
}

// A file of the tree: its bytes from a generator seeded by its index, so that no two files are
// alike and none compresses.
void LayFile(const fs::path& path, int index, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  uint64_t state = kSeed ^ (static_cast<uint64_t>(index) + 1) * 0xD1B54A32D192ED03ull;
  std::vector<uint64_t> words(8192);
  for (uint64_t left = size; left > 0;) {
    for (uint64_t& word : words) word = SplitMix(&state);
    const uint64_t part = std::min<uint64_t>(left, words.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(part));
    left -= part;
  }
  ASSERT_TRUE(out.flush()) << path;
}

// Every regular file below the folder by its relative path, with its fingerprint.
std::map<std::string, std::string> Manifest(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), folder).string()] = fingerprint::Of(entry.path());
  }
  return files;
}

class WindowsSnapshotTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    const fs::path source = World() / "volumes" / "d" / "src";
    fs::create_directories(source);
    const std::vector<uint64_t> sizes = Sizes(Files(), Bytes());
    for (int i = 0; i < Files(); ++i) {
      ASSERT_NO_FATAL_FAILURE(LayFile(source / Name(i), i, sizes[i]));
    }
    before_ = Manifest(source);
    // The writer's thaw: the first files rewritten, the next ones deleted.
    std::string writer =
        std::string("[writer]\ninstance={11111111-0000-0000-0000-000000000001}\n") +
        "id=" + kWriterId + "\nname=Thawing Writer\n";
    for (int i = 0; i < kRewritten; ++i) {
      writer += "thaw=rewrite\\tD:\\\\src\\\\" + Name(i) + "\\tafter the snapshot\n";
    }
    for (int i = kRewritten; i < kRewritten + kDeleted; ++i) {
      writer += "thaw=delete\\tD:\\\\src\\\\" + Name(i) + "\n";
    }
    std::ofstream(World() / "vss") << writer;
    snapshot_world::LayWorld(World());
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode(
        {}, [this] { ASSERT_NO_FATAL_FAILURE(snapshot_world::AddManager(WindowsTree())); }));
  }
  virtual int Files() const { return 10000; }
  virtual uint64_t Bytes() const { return uint64_t{1} << 30; }
  size_t Snapshots() const { return snapshot_world::Snapshots(World()); }
  std::map<std::string, std::string> before_;
};

TEST_F(WindowsSnapshotTest, AFileChangedAfterTheSnapshotIsBackedUpAsItWas) {
  const std::string path = std::string(kVolumes) + "D:/src";
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", "Snapped", path}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  // The thaw changed the live files; the backup took them from the snapshot.
  const fs::path source = World() / "volumes" / "d" / "src";
  EXPECT_EQ(ContentOf(source / Name(0)), "after the snapshot");
  EXPECT_FALSE(fs::exists(source / Name(kRewritten)));
  EXPECT_EQ(Snapshots(), 0u) << "the backup's end deletes its set";

  // The verify reads the media back; the live files changed since the snapshot on purpose.
  ASSERT_EQ(Job({"verify", "Snapped", "--quick"}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);

  const fs::path target = World() / "volumes" / "e" / "dst";
  fs::create_directories(target);
  ASSERT_EQ(Job({"restore", "Snapped", "--to", std::string(kVolumes) + "E:/dst"}, &lines), 0)
      << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  const std::map<std::string, std::string> restored = Manifest(target / "src");
  EXPECT_EQ(restored.size(), before_.size());
  size_t differing = 0;
  for (const auto& [name, content] : before_) {
    const auto found = restored.find(name);
    if (found != restored.end() && found->second == content) continue;
    if (++differing <= 3) {
      ADD_FAILURE() << name << " " << content << " restored as "
                    << (found == restored.end() ? std::string("missing") : found->second);
    }
  }
  EXPECT_EQ(differing, 0u) << "the restore holds the files as they were";
}

// The same with a smaller tree: what is looked at is that nothing is snapped.
class WindowsLiveTest : public WindowsSnapshotTest {
 protected:
  int Files() const override { return 500; }
  uint64_t Bytes() const override { return 16 << 20; }
};

TEST_F(WindowsLiveTest, WithShadowCopiesOffTheLiveFilesAreRead) {
  const std::string path = std::string(kVolumes) + "D:/src";
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", "Live", path, "--option", "enableSnapshot=disabled"}, &lines), 0)
      << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  // No set was taken, so no thaw ran either.
  const fs::path source = World() / "volumes" / "d" / "src";
  EXPECT_EQ(fingerprint::Of(source / Name(0)), before_.at(Name(0)));
  EXPECT_EQ(Snapshots(), 0u);
  EXPECT_FALSE(fs::exists(World() / "shadow" / "1"));
  const fs::path target = World() / "volumes" / "e" / "dst";
  fs::create_directories(target);
  ASSERT_EQ(Job({"restore", "Live", "--to", std::string(kVolumes) + "E:/dst"}, &lines), 0)
      << Joined(lines);
  EXPECT_TRUE(Manifest(target / "src") == before_);
}

}  // namespace
