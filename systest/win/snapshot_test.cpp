// A backup of the Windows-build node with its shadow-copy agent manager loaded beside the
// file-system agent, and a writer of the world that rewrites and deletes files of D:\src at the
// thaw of a snapshot: the backup reads D:\src from the snapshot, so it holds the files as they
// were before the thaw; its verify reads the media back, its restore to E:\dst gives back that
// state, and no snapshot is left. With the job's shadow copies off no snapshot is made, so no
// thaw runs, and the backup reads the live files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;

constexpr char kVolumes[] = "%Network%/win-node/File System/";
constexpr int kRewritten = 100;
constexpr int kDeleted = 10;
// A writer the manager's table keeps enabled when no object of a task selects it.
constexpr char kWriterId[] = "{cd3f2362-8bef-46c7-9181-d62844cdc062}";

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

// Every regular file below the folder by its relative path, with its contents.
std::map<std::string, std::string> Manifest(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), folder).string()] = ContentOf(entry.path());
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
    for (int i = 0; i < Files(); ++i) {
      std::ofstream(source / Name(i), std::ios::binary) << "original " << i << "\n";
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
    // The system libraries as the layout writes them, kernel32.dll with the volume calls the
    // manager lists the machine's volumes by.
    std::string modules =
        "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n"
        "[C:\\Windows\\System32\\kernel32.dll]\n";
    for (const char* call :
         {"GetVersionExA", "GetProductInfo", "CreateToolhelp32Snapshot", "Module32First",
          "Module32Next", "CreateSymbolicLinkW", "DeleteVolumeMountPointW",
          "GetVolumeNameForVolumeMountPointW", "GetVolumePathNameW", "FindFirstVolumeW",
          "FindNextVolumeW", "FindVolumeClose", "FindFirstVolumeMountPointW",
          "FindNextVolumeMountPointW", "FindVolumeMountPointClose",
          "GetVolumePathNamesForVolumeNameW"}) {
      modules += std::string("export=") + call + "\n";
    }
    std::ofstream(World() / "modules") << modules;
    // The volumes by their unique names, as the volume list and the snapshots name them.
    std::ofstream(World() / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
                                         << "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\n"
                                         << "[{e0000000-0000-0000-0000-00000000000e}]\nletter=E\n";
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode({}, [this] {
      const fs::path bin = WindowsTree() / "bin" / "win";
      fs::copy_file(fs::path(KR_WIN_BIN_DIR) / "krwinv60.dll", bin / "krwinv60.dll",
                    fs::copy_options::overwrite_existing);
      fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxvam.msg",
                    bin / "resource" / "krxxxvam.msg", fs::copy_options::overwrite_existing);
      const fs::path profile = WindowsTree() / "config" / "krconfig.ini";
      std::string text = ContentOf(profile);
      const std::string modules = "ods.1=ofs,ofs\n";
      const size_t at = text.find(modules);
      ASSERT_NE(at, std::string::npos) << text;
      text.insert(at + modules.size(), "ods.2=v60,v60\n");
      std::ofstream(profile) << text;
    }));
  }
  virtual int Files() const { return 10000; }
  size_t Snapshots() const {
    const fs::path shadow = World() / "shadow";
    if (!fs::exists(shadow)) return 0;
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(shadow)) count += entry.is_directory();
    return count;
  }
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
      ADD_FAILURE() << name << " restored as "
                    << (found == restored.end() ? std::string("missing") : found->second);
    }
  }
  EXPECT_EQ(differing, 0u) << "the restore holds the files as they were";
}

// The same with a smaller tree: what is looked at is that nothing is snapped.
class WindowsLiveTest : public WindowsSnapshotTest {
 protected:
  int Files() const override { return 500; }
};

TEST_F(WindowsLiveTest, WithShadowCopiesOffTheLiveFilesAreRead) {
  const std::string path = std::string(kVolumes) + "D:/src";
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", "Live", path, "--option", "enableSnapshot=disabled"}, &lines), 0)
      << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  // No set was taken, so no thaw ran either.
  const fs::path source = World() / "volumes" / "d" / "src";
  EXPECT_EQ(ContentOf(source / Name(0)), "original 0\n");
  EXPECT_EQ(Snapshots(), 0u);
  EXPECT_FALSE(fs::exists(World() / "shadow" / "1"));
  const fs::path target = World() / "volumes" / "e" / "dst";
  fs::create_directories(target);
  ASSERT_EQ(Job({"restore", "Live", "--to", std::string(kVolumes) + "E:/dst"}, &lines), 0)
      << Joined(lines);
  EXPECT_TRUE(Manifest(target / "src") == before_);
}

}  // namespace
