// The FAT engine: files and directories on the volume, names, cluster chains and the hint,
// descriptors, enumeration, paths outside the volume, and images checked and exchanged with
// the system's own FAT tools (fsck.fat, mtools) for each FAT type.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fat_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace fat_fixture;

std::string Pattern(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return data;
}

TEST_F(FatTest, CreateOnOpenThenFind) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  uint64_t fd = 0;
  ASSERT_EQ(SvcFatOpenFile(fat_, PATH_MAP_NONE, "Z:\\BOOT.INI", SVC_OPEN_CREATE, &fd), SVC_OK);
  ASSERT_EQ(SvcFatCloseFile(fat_, fd), SVC_OK);
  ASSERT_EQ(SvcFatOpenFile(fat_, PATH_MAP_NONE, "Z:\\boot.ini", SVC_OPEN_CREATE, &fd), SVC_OK);
  ASSERT_EQ(SvcFatCloseFile(fat_, fd), SVC_OK);
  EXPECT_EQ(SvcFatOpenFile(fat_, PATH_MAP_NONE, "Z:\\MISSING", SVC_OPEN_CREATE_TRUNCATE, &fd),
            SVC_FAT_NAME_NOT_FOUND);
  EXPECT_EQ(SvcFatDoesFileExist(fat_, PATH_MAP_NONE, "Z:\\NO\\FILE"), SVC_FAT_NO_DIRECTORY);
  EXPECT_EQ(SvcFatCloseFile(fat_, fd), SVC_FAT_DESCRIPTOR);
}

TEST_F(FatTest, LongNamesAreCut) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  ASSERT_EQ(WriteFile("Z:\\LONGFILENAME.TEXT", "x"), SVC_OK);
  EXPECT_EQ(SvcFatDoesFileExist(fat_, PATH_MAP_NONE, "Z:\\LONGFILE.TEX"), SVC_OK);
  EXPECT_EQ(SvcFatDoesFileExist(fat_, PATH_MAP_NONE, "Z:\\LONG*.*"), SVC_OK);
}

TEST_F(FatTest, PartialWriteKeepsTheRest) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  const std::string original = Pattern(1000, 1);
  ASSERT_EQ(WriteFile("Z:\\DATA.BIN", original), SVC_OK);
  uint64_t fd = 0;
  ASSERT_EQ(SvcFatOpenFile(fat_, PATH_MAP_NONE, "Z:\\DATA.BIN", 0, &fd), SVC_OK);
  const std::string patch(100, 'P');
  ASSERT_EQ(SvcFatWriteFile(fat_, fd, 600, 100, patch.data()), SVC_OK);
  uint32_t count = 10;
  char buffer[10];
  ASSERT_EQ(SvcFatReadFileEx(fat_, fd, 1000, &count, buffer), SVC_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(SvcFatCloseFile(fat_, fd), SVC_OK);
  std::string data;
  ASSERT_EQ(ReadFile("Z:\\DATA.BIN", &data), SVC_OK);
  std::string expected = original;
  expected.replace(600, 100, patch);
  EXPECT_EQ(data, expected);
}

TEST_F(FatTest, DescriptorsRunOut) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  ASSERT_EQ(WriteFile("Z:\\ONE", "1"), SVC_OK);
  std::vector<uint64_t> open;
  uint64_t fd = 0;
  for (int i = 0; i < 63; ++i) {
    ASSERT_EQ(SvcFatOpenFile(fat_, PATH_MAP_NONE, "Z:\\ONE", 0, &fd), SVC_OK);
    open.push_back(fd);
  }
  EXPECT_EQ(SvcFatOpenFile(fat_, PATH_MAP_NONE, "Z:\\ONE", 0, &fd), SVC_FAT_DESCRIPTORS);
  for (uint64_t d : open) EXPECT_EQ(SvcFatCloseFile(fat_, d), SVC_OK);
}

TEST_F(FatTest, DeleteLowersTheHintAndFreesClusters) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  const uint32_t cluster = DpbField(kDpbClusterSectors) * 512;
  ASSERT_EQ(WriteFile("Z:\\A", Pattern(3 * cluster, 2)), SVC_OK);
  ASSERT_EQ(WriteFile("Z:\\B", Pattern(cluster, 3)), SVC_OK);
  ASSERT_EQ(SvcFatDeleteFile(fat_, PATH_MAP_NONE, "Z:\\A"), SVC_OK);
  EXPECT_EQ(SvcFatDoesFileExist(fat_, PATH_MAP_NONE, "Z:\\A"), SVC_FAT_NAME_NOT_FOUND);
  // The next file reuses A's clusters, so B stays whole.
  ASSERT_EQ(WriteFile("Z:\\C", Pattern(2 * cluster, 4)), SVC_OK);
  std::string data;
  ASSERT_EQ(ReadFile("Z:\\B", &data), SVC_OK);
  EXPECT_EQ(data, Pattern(cluster, 3));
  ASSERT_EQ(ReadFile("Z:\\C", &data), SVC_OK);
  EXPECT_EQ(data, Pattern(2 * cluster, 4));
}

TEST_F(FatTest, VolumeFullGives139) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  const std::string big = Pattern(11 * 1024 * 1024, 5);
  EXPECT_EQ(WriteFile("Z:\\BIG", big), SVC_FAT_FULL);
}

TEST_F(FatTest, RootFullGives145) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(WriteFile(("Z:\\F" + std::to_string(i)).c_str(), ""), SVC_OK) << i;
  }
  EXPECT_EQ(WriteFile("Z:\\ONEMORE", ""), SVC_FAT_ROOT_FULL);
}

TEST_F(FatTest, AttributesAndReadWrite) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  ASSERT_EQ(WriteFile("Z:\\RO.TXT", "r"), SVC_OK);
  ASSERT_EQ(SvcFatSetEntryAttributes(fat_, PATH_MAP_NONE, "Z:\\RO.TXT", 0x21), SVC_OK);
  uint32_t attributes = 0;
  ASSERT_EQ(SvcFatGetEntryAttributes(fat_, PATH_MAP_NONE, "Z:\\RO.TXT", &attributes), SVC_OK);
  EXPECT_EQ(attributes, 0x21u);
  ASSERT_EQ(SvcFatSetFileReadWrite(fat_, PATH_MAP_NONE, "Z:\\RO.TXT"), SVC_OK);
  ASSERT_EQ(SvcFatGetEntryAttributes(fat_, PATH_MAP_NONE, "Z:\\RO.TXT", &attributes), SVC_OK);
  EXPECT_EQ(attributes, 0x20u);
}

uint32_t Collect(const char* path, uint32_t attributes, void* user) {
  (*static_cast<std::map<std::string, uint32_t>*>(user))[path] = attributes;
  return SVC_OK;
}

uint32_t StopAtFirst(const char*, uint32_t, void*) {
  return 77;
}

TEST_F(FatTest, EnumerationWalksDepthFirst) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  ASSERT_EQ(SvcFatCreateDirectory(fat_, PATH_MAP_NONE, "Z:\\DOS\\SUB", 1), SVC_OK);
  ASSERT_EQ(WriteFile("Z:\\DOS\\SUB\\CMD.COM", "c"), SVC_OK);
  ASSERT_EQ(WriteFile("Z:\\README", "r"), SVC_OK);
  std::map<std::string, uint32_t> seen;
  ASSERT_EQ(SvcFatEnum(fat_, Collect, &seen), SVC_OK);
  const std::map<std::string, uint32_t> expected = {
      {"Z:\\DOS", 0x10}, {"Z:\\DOS\\SUB", 0x10}, {"Z:\\DOS\\SUB\\CMD.COM", 0}, {"Z:\\README", 0}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(SvcFatEnum(fat_, StopAtFirst, nullptr), 77u);
}

TEST_F(FatTest, PathsOutsideTheVolumeGoToTheFileLayer) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  const std::string local = folder_ / "local.txt";
  uint64_t fd = 0;
  ASSERT_EQ(SvcFatOpenFile(fat_, PATH_MAP_NONE, local.c_str(), SVC_OPEN_CREATE, &fd), SVC_OK);
  ASSERT_EQ(SvcFatWriteFile(fat_, fd, 0, 5, "hello"), SVC_OK);
  uint32_t length = 0;
  ASSERT_EQ(SvcFatGetFileLength(fat_, fd, &length), SVC_OK);
  EXPECT_EQ(length, 5u);
  ASSERT_EQ(SvcFatCloseFile(fat_, fd), SVC_OK);
  EXPECT_EQ(file_fixture::ReadFile(local), "hello");
  EXPECT_EQ(SvcFatDoesFileExist(fat_, PATH_MAP_NONE, (folder_ / "none").c_str()), SVC_NO_ENTRY);
}

// Images exchanged with the system's FAT tools, run on files inside the test's folder only.
class ToolExchange : public FatTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // mtools reads the volume at the partition's offset in the image.
  std::string Tools(const std::string& command) {
    const std::string rc = folder_ / "mtoolsrc";
    std::ofstream(rc) << "drive z: file=\"" << ImagePath() << "\" offset=" << hidden_ * 512 << "\n";
    return "MTOOLS_SKIP_CHECK=1 MTOOLSRC='" + rc + "' " + command;
  }
  int Run(const std::string& command) {
    return std::system((command + " >'" + (folder_ / "tool.log") + "' 2>&1").c_str());
  }
  std::string Log() { return file_fixture::ReadFile(folder_ / "tool.log"); }
  uint32_t hidden_ = 0;
};

TEST_P(ToolExchange, ToolsAcceptAndExchangeFiles) {
  const uint32_t sectors = GetParam() == 32 ? 600000 : GetParam() == 16 ? 100000 : 20000;
  ASSERT_EQ(Init(sectors, GetParam() == 32 ? 0x0C : 0), SVC_OK);
  ASSERT_EQ(DpbField(kDpbFatType), GetParam());
  ASSERT_EQ(SvcFatCreateDirectory(fat_, PATH_MAP_NONE, "Z:\\DIR\\DEEP", 1), SVC_OK);
  std::map<std::string, std::string> files;
  for (uint32_t i = 0; i < 200; ++i) {
    const std::string name = (i % 2 == 0 ? "DIR\\DEEP\\F" : "DIR\\G") + std::to_string(i) + ".DAT";
    files[name] = Pattern(i * 97 % 5000, i);
    ASSERT_EQ(WriteFile(("Z:\\" + name).c_str(), files[name]), SVC_OK) << name;
  }
  const uint32_t hidden = DpbField(kDpbHidden);
  hidden_ = hidden;
  const uint32_t partition = DpbField(kDpbPartitionSectors);
  ASSERT_EQ(SvcFatDeinit(fat_), SVC_OK);
  fs::resize_file(ImagePath(), (uint64_t{hidden} + partition) * 512);

  // fsck.fat checks the partition alone.
  const std::string part = folder_ / "part.img";
  ASSERT_EQ(Run("dd if='" + ImagePath() + "' of='" + part +
                "' bs=512 skip=" + std::to_string(hidden) + " conv=sparse status=none"),
            0)
      << Log();
  EXPECT_EQ(Run("fsck.fat -n '" + part + "'"), 0) << Log();

  for (const auto& [name, data] : files) {
    if (name.find("F1") == std::string::npos) continue;
    std::string unixName = name;
    for (char& c : unixName) c = c == '\\' ? '/' : c;
    const std::string out = folder_ / "out.bin";
    ASSERT_EQ(Run(Tools("mcopy -n -o z:/" + unixName + " '" + out + "'")), 0) << Log();
    EXPECT_EQ(file_fixture::ReadFile(out), data) << name;
  }
  ASSERT_EQ(Run(Tools("mdir -/ z:")), 0) << Log();
  EXPECT_NE(Log().find("G199"), std::string::npos) << Log();

  const std::string theirs = Pattern(70000, 99);
  const std::string source = folder_ / "theirs.bin";
  std::ofstream(source, std::ios::binary) << theirs;
  ASSERT_EQ(Run(Tools("mcopy '" + source + "' z:/DIR/THEIRS.BIN")), 0) << Log();
  ASSERT_EQ(Init(sectors, 0), SVC_OK);
  std::string data;
  ASSERT_EQ(ReadFile("Z:\\DIR\\THEIRS.BIN", &data), SVC_OK);
  EXPECT_EQ(data, theirs);
  ASSERT_EQ(ReadFile("Z:\\DIR\\G1.DAT", &data), SVC_OK);
  EXPECT_EQ(data, files["DIR\\G1.DAT"]);
}

INSTANTIATE_TEST_SUITE_P(Types, ToolExchange, ::testing::Values(12u, 16u, 32u),
                         [](const auto& info) { return "Fat" + std::to_string(info.param); });

}  // namespace
