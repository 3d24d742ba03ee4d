// The Windows file utilities' path half on a world with one volume: paths made from the root
// outwards, sizes, hard links, parents and file indexes, working directories, and deletion by
// pattern and of whole trees that leaves what links name alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sup++/kerror.h"
#include "sup++/kfileutil.h"
#include "sup/status.h"
#include "w32sim/backup.h"
#include "system_modules.h"
#include "w32sim/world.h"
#include "world_kernel_fixture.h"

namespace {

namespace fs = std::filesystem;

void* const kNoTransaction = INVALID_HANDLE_VALUE;

class FilePathTest : public WorldKernelTest {
 protected:
  void SetUp() override {
    WorldKernelTest::SetUp();
    if (HasFatalFailure()) return;
    volume_ = world_ / "c";
    fs::create_directories(volume_ / "Windows");
    std::string pattern = (fs::temp_directory_path() / "kfilepath-outside-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    outside_ = pattern;
    std::ofstream(outside_ / "kept") << "kept";
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    std::ofstream(world_ / "junctions") << "[C]\ntree/junction=yes\n";
    std::ofstream(world_ / "environment") << "[variables]\nWINDIR=C:\\\\Windows\n";
    std::ofstream(world_ / "volumeset")
        << "[{0A1B2C3D-0000-0000-0000-000000000003}]\nletter=C\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(outside_, ignored);
    WorldKernelTest::TearDown();
  }
  void Put(const std::string& name, const std::string& bytes = "x") {
    fs::create_directories((volume_ / name).parent_path());
    std::ofstream(volume_ / name) << bytes;
  }
  static KB::KString Text(const char* text) { return KB::KString(text); }

  fs::path volume_;
  fs::path outside_;
};

// With the kernel's parts the directory walks run on.
class FileTreeTest : public FilePathTest {
 protected:
  void SetUp() override {
    FilePathTest::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(world_ / "modules") << Modules({}, {});
    StartKernel(WORK);
  }
};

TEST_F(FilePathTest, PathsAreMadeFromTheRootOutwards) {
  struct Case {
    const char* path;
    bool isDirectory;
    std::vector<const char*> directories;  // made, beneath the volume
    const char* notMade;
  };
  const Case cases[] = {
      {"C:\\a\\b\\file.txt", false, {"a", "a/b"}, "a/b/file.txt"},
      {"C:\\d\\e\\file.txt", true, {"d", "d/e", "d/e/file.txt"}, nullptr},
      {"C:\\file.txt", false, {}, "file.txt"},
      {"C:/x/y", true, {"x", "x/y"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    KB::KFileUtil::CreatePath(Text(c.path), 0, c.isDirectory, kNoTransaction);
    for (const char* directory : c.directories) EXPECT_TRUE(fs::is_directory(volume_ / directory));
    if (c.notMade != nullptr) {
      EXPECT_FALSE(fs::exists(volume_ / c.notMade));
    }
  }
  Put("file");
  ExpectError(Thrown([] { KB::KFileUtil::CreatePath(Text("C:\\file\\sub"), 0, true, kNoTransaction); }),
              KB::TRACE_SUP_EXC, ERROR_ALREADY_EXISTS, KB::KErrorBase::WIN32_ERROR);
}

TEST_F(FilePathTest, SizesLinksParentsAndIndexes) {
  Put("f", "12345");
  Put("big");
  fs::resize_file(volume_ / "big", 4294967295ULL);
  EXPECT_EQ(KB::KFileUtil::GetFileSize(Text("C:\\f"), kNoTransaction).GetDword64(), 5u);
  EXPECT_EQ(KB::KFileUtil::GetFileSize(Text("C:\\big"), kNoTransaction).GetDword64(),
            4294967295ULL);
  EXPECT_EQ(KB::KFileUtil::GetFileSize(Text("C:\\none"), kNoTransaction).GetDword64(), 0u);

  KB::KFileUtil::CreateHardlink(Text("C:\\n\\m\\link"), Text("C:\\f"), kNoTransaction);
  struct stat original {};
  struct stat linked {};
  ASSERT_EQ(stat((volume_ / "f").c_str(), &original), 0);
  ASSERT_EQ(stat((volume_ / "n" / "m" / "link").c_str(), &linked), 0);
  EXPECT_EQ(linked.st_ino, original.st_ino);
  ExpectError(Thrown([] {
                KB::KFileUtil::CreateHardlink(Text("C:\\n\\other"), Text("C:\\none"), kNoTransaction);
              }),
              KB::TRACE_CRITICAL, ERROR_FILE_NOT_FOUND, KB::KErrorBase::WIN32_ERROR);

  EXPECT_EQ(KB::KFileUtil::GetParentPath(Text("C:\\n\\m\\")), Text("C:\\n"));
  EXPECT_EQ(KB::KFileUtil::GetParentPath(Text("C:\\n")), Text("C:\\"));
  EXPECT_EQ(KB::KFileUtil::GetParentPath(Text("C:\\gone\\x")), Text(""));
  EXPECT_EQ(KB::KFileUtil::GetParentInode(Text("C:\\gone\\x")).GetDword64(), 0u);
  // A hard link shares its file's index; a symbolic link has its own.
  fs::create_symlink("f", volume_ / "symbolic");
  const unsigned long long index = KB::KFileUtil::GetFileInode(Text("C:\\f")).GetDword64();
  EXPECT_NE(index, 0u);
  EXPECT_EQ(KB::KFileUtil::GetFileInode(Text("C:\\n\\m\\link")).GetDword64(), index);
  EXPECT_NE(KB::KFileUtil::GetFileInode(Text("C:\\symbolic")).GetDword64(), index);
  EXPECT_EQ(KB::KFileUtil::GetParentInode(Text("C:\\n\\m\\link")).GetDword64(),
            KB::KFileUtil::GetFileInode(Text("C:\\n\\m")).GetDword64());
}

TEST_F(FilePathTest, AWorkingDirectoryIsHiddenOnTheWindowsVolume) {
  const KB::KString path = KB::KFileUtil::GetTempFilePath(kNoTransaction);
  const std::string text = static_cast<char const*>(path);
  const std::string prefix = "\\\\?\\Volume{0A1B2C3D-0000-0000-0000-000000000003}\\";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text.back(), '\\');
  const std::string guid = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  EXPECT_EQ(guid.size(), 36u);
  EXPECT_TRUE(fs::is_directory(volume_ / guid));
  const std::u16string name = u"C:\\" + std::u16string(guid.begin(), guid.end());
  EXPECT_EQ(GetFileAttributesW(name.c_str()),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_NE(KB::KFileUtil::GetTempFilePath(kNoTransaction), path);
}

TEST_F(FileTreeTest, DeletionByPatternAndOfTreesLeavesWhatLinksName) {
  Put("p/a.tmp");
  Put("p/b.tmp");
  Put("p/c.txt");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\p\\b.tmp", FILE_ATTRIBUTE_READONLY));
  KB::KFileUtil::DeletePattern(Text("C:\\p"), Text("*.tmp"));
  EXPECT_FALSE(fs::exists(volume_ / "p" / "a.tmp"));
  EXPECT_FALSE(fs::exists(volume_ / "p" / "b.tmp"));
  EXPECT_TRUE(fs::exists(volume_ / "p" / "c.txt"));

  // Without descent: the files and empty folders go, a folder with entries stays, and so does
  // the directory holding it.
  Put("flat/file");
  fs::create_directories(volume_ / "flat" / "empty");
  Put("flat/full/inner");
  KB::KFileUtil::DeleteDirectory(Text("C:\\flat"), false);
  EXPECT_FALSE(fs::exists(volume_ / "flat" / "file"));
  EXPECT_FALSE(fs::exists(volume_ / "flat" / "empty"));
  EXPECT_TRUE(fs::exists(volume_ / "flat" / "full" / "inner"));

  // With descent the whole tree goes, deepest first; links go as themselves.
  Put("tree/a/b/c/deep");
  Put("tree/top");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\tree\\a\\b", FILE_ATTRIBUTE_READONLY));
  fs::create_symlink(outside_, volume_ / "tree" / "junction");
  fs::create_symlink(outside_, volume_ / "tree" / "a" / "link");
  KB::KFileUtil::DeleteDirectory(Text("C:\\tree"), true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(volume_ / "tree")));
  std::ifstream in(outside_ / "kept");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

}  // namespace
