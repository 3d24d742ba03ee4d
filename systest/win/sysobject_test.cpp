// A system object of the shadow-copy manager through both nodes: the bundle test agent's object
// "World Tree" (tree_object.h) backs up a generated tree of 10,000 entries on the world's
// volume D: (files of several names, empty files and folders, a 5 GiB file of holes with data
// past 4 GiB, read-only and hidden files, a chain of folders 30 deep, names outside ASCII, times
// to the 100 ns) from the task's snapshot into krlinsdr's virtual library, and restores it onto
// volume E:. The two trees agree for `diff -r` and in a manifest of sizes, times to 100 ns, link
// counts and names, extents and the world's attributes. A restore in place over files the node
// holds open leaves their new contents for the restart (result flag 4), refuses a second restore
// before it, and the world's reboot puts the new files in place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "e1/file_tree.h"
#include "e1/large_tree.h"
#include "snapshot_world.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;

constexpr char kObject[] = "%Network%/win-node/Bundle Test/World Tree";
constexpr char kJob[] = "WorldTree";
constexpr char kAgentRegistered[] = "Reg: Successfully registered object zvb";
constexpr size_t kEntries = 10000;
constexpr int kDepth = 30;
constexpr size_t kPerFolder = 100;
constexpr size_t kMostBulkBytes = 16 * 1024;
// Windows keeps times in units of 100 ns.
constexpr long kTimeUnit = 100;
constexpr uint32_t kReadOnly = 0x1;
constexpr uint32_t kHidden = 0x2;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kRestartPending = 5116;
constexpr uint32_t kRestoreAtRestart = 4;

// The generated tree below `top` (the folder Tree of volume D:). Every file's last access lies
// after its last write and within the day, so that reading it moves neither time; folder times
// are set once their entries are in place.
class TreeMaker {
 public:
  TreeMaker(fs::path top, uint32_t seed) : top_(std::move(top)), random_(seed) {}

  void Make() {
    fs::create_directories(top_);
    ASSERT_NO_FATAL_FAILURE(Deep());
    ASSERT_NO_FATAL_FAILURE(Names());
    ASSERT_NO_FATAL_FAILURE(Empty());
    ASSERT_NO_FATAL_FAILURE(ReadOnly());
    ASSERT_NO_FATAL_FAILURE(HardLinks());
    ASSERT_NO_FATAL_FAILURE(Sparse());
    ASSERT_NO_FATAL_FAILURE(Bulk());
    ASSERT_NO_FATAL_FAILURE(Times());
  }

  // The world's attribute rows of the tree's entries ("file=0xA Tree/..."), for volume D:.
  const std::vector<std::pair<std::string, uint32_t>>& Attributes() const { return attributes_; }

 private:
  void File(const fs::path& path, size_t size) {
    ASSERT_NO_FATAL_FAILURE(large_tree::RandomFile(path, size, random_));
  }

  // A folder chain kDepth deep, a file at every level.
  void Deep() {
    fs::path at = top_ / "deep";
    for (int level = 1; level <= kDepth; ++level) {
      at /= "level" + std::to_string(level);
      fs::create_directories(at);
      ASSERT_NO_FATAL_FAILURE(File(at / ("at" + std::to_string(level) + ".txt"), 50 + level));
    }
  }

  void Names() {
    const fs::path names = top_ / "names";
    fs::create_directory(names);
    for (const char* name :
         {"caf\xc3\xa9.txt", "\xce\x95\xce\xbb\xce\xbb\xce\xac\xce\xb4\xce\xb1", "with space.txt",
          "dots.in.the.name", "~tilde", "#hash$dollar", "\xe6\x97\xa5\xe6\x9c\xac.dat"}) {
      ASSERT_NO_FATAL_FAILURE(File(names / name, 33));
    }
    ASSERT_NO_FATAL_FAILURE(File(names / std::string(200, 'n'), 10));
  }

  void Empty() {
    const fs::path empty = top_ / "empty";
    for (int i = 0; i < 10; ++i) fs::create_directories(empty / ("folder" + std::to_string(i)));
    for (int i = 0; i < 100; ++i)
      ASSERT_NO_FATAL_FAILURE(File(empty / ("z" + std::to_string(i)), 0));
  }

  // Read-only files, some hidden too, and an empty read-only file.
  void ReadOnly() {
    const fs::path folder = top_ / "readonly";
    fs::create_directory(folder);
    for (int i = 0; i < 40; ++i) {
      const std::string name = "r" + std::to_string(i);
      ASSERT_NO_FATAL_FAILURE(File(folder / name, i == 0 ? 0 : 100 + i));
      attributes_.emplace_back("Tree/readonly/" + name,
                               kArchive | kReadOnly | (i % 5 == 0 ? kHidden : 0));
    }
  }

  // Files of two and three names, in one folder and across folders, an empty one among them.
  // None carries attributes of its own: the world keeps attributes by name, not by file, so a
  // restore that sets them by one name leaves the others as they were made.
  void HardLinks() {
    const fs::path hard = top_ / "hard";
    fs::create_directories(hard / "deeper");
    ASSERT_NO_FATAL_FAILURE(File(hard / "one", 3000));
    fs::create_hard_link(hard / "one", hard / "two");
    fs::create_hard_link(hard / "one", hard / "deeper" / "three");
    ASSERT_NO_FATAL_FAILURE(File(hard / "deeper" / "pair", 70000));
    fs::create_hard_link(hard / "deeper" / "pair", hard / "other");
    ASSERT_NO_FATAL_FAILURE(File(hard / "empty", 0));
    fs::create_hard_link(hard / "empty", hard / "empty too");
  }

  // 5 GiB, nearly all holes: an extent near its start and one past 4 GiB.
  void Sparse() { ASSERT_NO_FATAL_FAILURE(large_tree::SparseFile(top_ / "sparse.bin", random_)); }

  // Small files of 0 to 16 KiB in folders of kPerFolder until the tree holds kEntries; every
  // fiftieth has a second name in the folder "links".
  void Bulk() {
    size_t count = 0;
    for (auto at = fs::recursive_directory_iterator(top_); at != fs::recursive_directory_iterator();
         ++at) {
      ++count;
    }
    const fs::path links = top_ / "links";
    fs::create_directory(links);
    ++count;
    for (size_t folder = 0; count < kEntries; ++folder) {
      const fs::path at = top_ / ("bulk" + std::to_string(folder));
      fs::create_directory(at);
      ++count;
      for (size_t file = 0; file < kPerFolder && count < kEntries; ++file, ++count) {
        const fs::path path = at / ("f" + std::to_string(file) + ".dat");
        ASSERT_NO_FATAL_FAILURE(File(path, random_() % (kMostBulkBytes + 1)));
        if (file % 50 == 7 && count + 1 < kEntries) {
          fs::create_hard_link(
              path, links / ("l" + std::to_string(folder) + "-" + std::to_string(file) + ".dat"));
          ++count;
        }
      }
    }
  }

  // Write times spread over the years, nanoseconds below the 100 ns included (they go); access
  // times two hours ago, each its own.
  void Times() {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::vector<fs::path> folders;
    int64_t index = 0;
    for (const auto& entry : fs::recursive_directory_iterator(top_)) {
      const int64_t i = index++;
      if (entry.is_directory()) {
        folders.push_back(entry.path());
        continue;
      }
      const struct timespec times[2] = {
          {now - 7200 + i % 3000, static_cast<long>((i * 7919) % 1000000000)},
          {1000000000 + i * 86399, static_cast<long>((i * 104729 + 1) % 1000000000)}};
      ASSERT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
          << entry.path();
    }
    // The deepest first, so that no folder's time moves after it was set.
    for (auto at = folders.rbegin(); at != folders.rend(); ++at) {
      const int64_t i = at - folders.rbegin();
      ASSERT_TRUE(file_tree::SetTimes(*at, 1300000000 + i * 3600, static_cast<long>(i * 977)));
    }
  }

  fs::path top_;
  std::mt19937 random_;
  std::vector<std::pair<std::string, uint32_t>> attributes_;
};

class WindowsSystemObjectTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    seed_ = std::random_device{}();
    std::printf("seed %u\n", seed_);
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode({}, [this] { Lay(); }));
    ASSERT_TRUE(win_node::WaitForLog(WindowsTree() / "log", kAgentRegistered, 1))
        << testing::PrintToString(win_node::Matching(WindowsTree() / "log", "Reg: "));
  }

  void Lay() {
    snapshot_world::LayWorld(World());
    // A restore lists the names of each file of several, and queues the moves of files in use
    // under the session manager's key.
    std::ofstream(World() / "modules", std::ios::app)
        << "export=FindFirstFileNameW\nexport=FindNextFileNameW\n";
    std::ofstream(World() / "registry", std::ios::app)
        << "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\Session "
           "Manager\n";
    // The node runs as the host's user, who owns the volumes' files, with the rights a restore
    // over files takes.
    std::ofstream(World() / "token")
        << "[token]\nuser=S-1-22-1-" << getuid() << "\nprivilege=SeBackupPrivilege\n"
        << "privilege=SeRestorePrivilege\nprivilege=SeTakeOwnershipPrivilege\n"
        << "enabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\n"
        << "enabled=SeTakeOwnershipPrivilege\n";
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxvam.msg",
                  WindowsTree() / "bin" / "win" / "resource" / "krxxxvam.msg",
                  fs::copy_options::overwrite_existing);
    ASSERT_NO_FATAL_FAILURE(win_node::AddAgentModule(WindowsTree(), KR_WIN_BUNDLE_AGENT, "zvb"));
    TreeMaker maker(Source(), seed_);
    ASSERT_NO_FATAL_FAILURE(maker.Make());
    std::ofstream table(World() / "attributes", std::ios::app);
    table << "[D]\n";
    for (const auto& [path, value] : maker.Attributes()) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%X", value);
      table << "file=" << hex << " " << path << "\n";
    }
  }

  fs::path Source() const { return Volume("d") / "Tree"; }
  fs::path Target() const { return Volume("e") / "Tree"; }

  // The attributes the world keeps for the tree's entries on a volume, by their path below the
  // tree.
  std::map<std::string, uint32_t> TreeAttributes(char drive) const {
    std::map<std::string, uint32_t> rows;
    for (const auto& [path, value] : StoredAttributes(drive)) {
      if (path.starts_with("Tree/")) rows[path.substr(5)] = value;
    }
    return rows;
  }

  // The manifest of a tree with each entry's attributes from the world's table.
  std::map<std::string, std::string> Manifest(const fs::path& top, char drive) const {
    const large_tree::Kept kept{.names = true, .attributes = false, .timeUnit = kTimeUnit};
    std::map<std::string, std::string> entries = large_tree::Manifest(top, kept);
    // A file without a row is archived only, a folder without one has none.
    const std::map<std::string, uint32_t> stored = TreeAttributes(drive);
    for (auto& [path, text] : entries) {
      const bool folder = fs::is_directory(top / path);
      // A folder's write time moves as the restore puts its entries into it, as Windows moves
      // it: a folder is compared by its kind, link count and attributes.
      if (folder) {
        struct stat info {};
        EXPECT_EQ(lstat((top / path).c_str(), &info), 0) << path;
        text = "folder " + std::to_string(info.st_mode) + " " + std::to_string(info.st_nlink);
      }
      const auto row = stored.find(path);
      const uint32_t value = row != stored.end() ? row->second : folder ? 0 : kArchive;
      char hex[32];
      std::snprintf(hex, sizeof hex, " attributes 0x%X", value);
      text += hex;
    }
    return entries;
  }

  void WriteOrders(const std::vector<std::string>& lines) const {
    fs::create_directories(World() / "tree");
    std::ofstream out(World() / "tree" / "tree-restore.txt", std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
  }
  std::string Result() const {
    std::ifstream in(World() / "tree" / "tree-result.txt");
    std::string line;
    std::getline(in, line);
    return line;
  }

  uint32_t seed_ = 0;
};

TEST_F(WindowsSystemObjectTest, TenThousandEntriesComeBackOnAnotherVolumeAndOverOpenFiles) {
  const std::map<std::string, std::string> before = Manifest(Source(), 'D');
  ASSERT_EQ(before.size(), kEntries);
  ASSERT_NE(before.at("sparse.bin").find(" " + std::to_string(large_tree::kPastFourGiB) + "-"),
            std::string::npos)
      << "the file system keeps no holes: " << before.at("sparse.bin");

  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, kObject}, &lines), 0) << testing::PrintToString(lines);
  // The object, and its container, which has no data.
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 2 selected, 1 completed, 0 failed, 1 not attempted")
      << testing::PrintToString(lines);
  EXPECT_EQ(snapshot_world::Snapshots(World()), 0u) << "the backup's snapshot was left";

  WriteOrders({"below E:\\"});
  ASSERT_EQ(Job({"restore", kJob}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 1 selected, 1 completed, 0 failed, 0 not attempted")
      << testing::PrintToString(lines);
  EXPECT_EQ(Result(), "status 0 flags 0");
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());

  // The manifests first: diff reads every file.
  const std::vector<std::string> mismatches =
      large_tree::Mismatches(before, Manifest(Target(), 'E'));
  EXPECT_EQ(mismatches.size(), 0u) << testing::PrintToString(std::vector<std::string>(
      mismatches.begin(), mismatches.begin() + std::min<size_t>(mismatches.size(), 30)));
  struct stat sparse {};
  ASSERT_EQ(stat((Target() / "sparse.bin").c_str(), &sparse), 0);
  EXPECT_LT(static_cast<uint64_t>(sparse.st_blocks) * 512, uint64_t{16} << 20)
      << "the restored file lost its holes";
  EXPECT_EQ(large_tree::Differences(Source(), Target()), std::vector<std::string>{});

  // Files the node holds open while a restore in place writes over them: their new contents
  // wait for the restart, the others are in place at once.
  const std::vector<std::string> held = {"bulk3/f10.dat", "readonly/r7", "hard/one"};
  const std::string loose = "bulk4/f20.dat";
  for (const std::string& path : {held[0], held[1], held[2], loose}) {
    std::ofstream(Source() / path, std::ios::binary | std::ios::trunc) << "changed " << path;
  }
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
  ASSERT_TRUE(win_node::WaitForLog(WindowsTree() / "log", kAgentRegistered, 2));
  std::vector<std::string> orders = {"in place"};
  for (const std::string& path : held) {
    std::string windows = "hold D:\\Tree\\" + path;
    for (char& c : windows) c = c == '/' ? '\\' : c;
    orders.push_back(windows);
  }
  WriteOrders(orders);
  ASSERT_EQ(Job({"restore", kJob}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 1 selected, 1 completed, 0 failed, 0 not attempted")
      << testing::PrintToString(lines);
  EXPECT_EQ(Result(), "status 0 flags " + std::to_string(kRestoreAtRestart));
  for (const std::string& path : held) {
    EXPECT_EQ(win_node::ReadBytes(Source() / path), "changed " + path) << path;
  }
  // Before the restart a second restore is refused.
  WriteOrders({"in place"});
  EXPECT_NE(Job({"restore", kJob}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_EQ(Result(), "status " + std::to_string(kRestartPending) + " flags 0");
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());

  // The world's restart puts the new files in place and leaves nothing of the restore behind.
  ASSERT_NO_FATAL_FAILURE(RebootWorld());
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(Source())) {
    names.push_back(entry.path().lexically_relative(Source()).string());
  }
  std::vector<std::string> expected;
  for (const auto& [path, text] : before) expected.push_back(path);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
  // The restore's folder of files for the restart went with it.
  std::vector<std::string> volume;
  for (const auto& entry : fs::directory_iterator(Volume("d"))) {
    if (entry.path().filename() != "diff.out") volume.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(volume, std::vector<std::string>{"Tree"});
  // The whole tree as the backup found it, without reading its 5 GiB once more.
  const std::vector<std::string> after = large_tree::Mismatches(before, Manifest(Source(), 'D'));
  EXPECT_EQ(after.size(), 0u) << testing::PrintToString(
      std::vector<std::string>(after.begin(), after.begin() + std::min<size_t>(after.size(), 30)));
  // Read last: a read moves the access time of a file whose times the restore set.
  for (const std::string& path : held) {
    EXPECT_EQ(win_node::ReadBytes(Source() / path), win_node::ReadBytes(Target() / path)) << path;
  }
  EXPECT_EQ(win_node::ReadBytes(Source() / loose), win_node::ReadBytes(Target() / loose));
  StopNodeLeavingNothing();
}

}  // namespace
