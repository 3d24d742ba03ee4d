// The FAT engine: files and directories on the volume, names, cluster chains and the hint,
// descriptors, enumeration, paths outside the volume, and images checked and exchanged with
// the system's own FAT tools (fsck.fat, mtools) for each FAT type.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fat_fixture.h"
#include "fat_int.h"

namespace {

namespace fs = std::filesystem;
using namespace fat_fixture;

// Byte i is (i * 131 + seed * 7) % 251, so seed 1 starts 7, 138, 18. It repeats every 251 bytes,
// which does not divide 512, so a swapped or misplaced sector shows in a comparison. Seeds below
// 251 give different data, which keeps files in one test apart.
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
  // The lower-case name must find the entry created above, since lookup ignores case.
  ASSERT_EQ(SvcFatOpenFile(fat_, PATH_MAP_NONE, "Z:\\boot.ini", SVC_OPEN_CREATE, &fd), SVC_OK);
  ASSERT_EQ(SvcFatCloseFile(fat_, fd), SVC_OK);
  EXPECT_EQ(SvcFatOpenFile(fat_, PATH_MAP_NONE, "Z:\\MISSING", SVC_OPEN_CREATE_TRUNCATE, &fd),
            SVC_FAT_NAME_NOT_FOUND);
  EXPECT_EQ(SvcFatDoesFileExist(fat_, PATH_MAP_NONE, "Z:\\NO\\FILE"), SVC_FAT_NO_DIRECTORY);
  // Both successful opens are closed by now and the third failed, so fd names nothing open and
  // must be refused.
  EXPECT_EQ(SvcFatCloseFile(fat_, fd), SVC_FAT_DESCRIPTOR);
}

// Names are reduced to 8.3 on creation: LONGFILENAME becomes LONGFILE and TEXT becomes TEX. The
// existence check takes wildcards too.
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
  // Bytes 600 to 699 lie inside the second 512-byte sector, so the engine has to keep the data on
  // both sides of the patch. Opening with flags 0 must not truncate.
  ASSERT_EQ(SvcFatWriteFile(fat_, fd, 600, 100, patch.data()), SVC_OK);
  // count goes in as the wanted length and comes back as the length read. Offset 1000 is exactly
  // the end of the file, which counts as success with 0 bytes, not as an error.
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
  // One file may be open many times over, and each open takes its own descriptor. 63 fit, and the
  // next open must fail without harming those already held, which still close below.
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
  // A takes three clusters and B the one after them. Deleting A leaves room for the two of C; a
  // wrongly freed chain would let C overwrite B, and the different seeds would show it.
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
  // The volume has 20000 * 512 = 10240000 bytes and this file 11534336, so it cannot fit whatever
  // the FATs and root directory take.
  const std::string big = Pattern(11 * 1024 * 1024, 5);
  EXPECT_EQ(WriteFile("Z:\\BIG", big), SVC_FAT_FULL);
}

TEST_F(FatTest, RootFullGives145) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  // Each empty file uses up a root entry but next to no space, so the create after the loop fails
  // for want of an entry, not of clusters.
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
  // Only the read-only bit 0x01 is cleared: 0x21 becomes 0x20, and the archive bit stays.
  ASSERT_EQ(SvcFatSetFileReadWrite(fat_, PATH_MAP_NONE, "Z:\\RO.TXT"), SVC_OK);
  ASSERT_EQ(SvcFatGetEntryAttributes(fat_, PATH_MAP_NONE, "Z:\\RO.TXT", &attributes), SVC_OK);
  EXPECT_EQ(attributes, 0x20u);
}

// user must point to the map. Paths become keys, so the comparison covers which entries are
// reported and their attributes, not the order of the visits.
uint32_t Collect(const char* path, uint32_t attributes, void* user) {
  (*static_cast<std::map<std::string, uint32_t>*>(user))[path] = attributes;
  return SVC_OK;
}

// The callback's own status must come back unchanged as the result of SvcFatEnum.
uint32_t StopAtFirst(const char*, uint32_t, void*) {
  return 77;
}

TEST_F(FatTest, EnumerationWalksDepthFirst) {
  ASSERT_EQ(Init(20000, 0), SVC_OK);
  // DOS does not exist yet; with 1 as the last argument the missing parent is created too, which
  // is why it appears in the expected map.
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
  // The qualified name reads the file straight from the host, past the engine, unlike the
  // fixture's own ReadFile.
  EXPECT_EQ(file_fixture::ReadFile(local), "hello");
  EXPECT_EQ(SvcFatDoesFileExist(fat_, PATH_MAP_NONE, (folder_ / "none").c_str()), SVC_NO_ENTRY);
}

// BIOS disks: this system has no BIOS sector services, so their status reaches the caller.

std::vector<uint32_t>* g_operations = nullptr;

// It reports success without moving data, so a failing init cannot owe its status to this
// callback. The null check matters once the test has detached its vector.
uint32_t RecordOperation(uint32_t operation, SVC_VARIANT*, SVC_VARIANT*) {
  if (g_operations != nullptr) g_operations->push_back(operation);
  return SVC_OK;
}

TEST_F(FatTest, BiosDiskInitGivesTheBiosStatusAndTransfersNothing) {
  struct Case {
    const char* name;
    bool recordTransfers;
  };
  for (const Case& c : {Case{"default callback", false}, Case{"own callback", true}}) {
    SCOPED_TRACE(c.name);
    SVC_HANDLE fat = 0;
    ASSERT_EQ(SvcFatAllocate(&fat), SVC_OK);
    std::vector<uint32_t> operations;
    g_operations = &operations;
    if (c.recordTransfers) {
      ASSERT_EQ(SvcFatSetIoCallback(fat, RecordOperation, nullptr), SVC_OK);
    }
    uint32_t size = 20000;
    EXPECT_EQ(SvcFatInit(fat, SVC_FAT_DEVICE_BIOS, "Z:\\", 0x80, 0, 0, 1, "FAT", 0, 0, &size),
              SVC_NOT_SUPPORTED);
    g_operations = nullptr;
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(operations.empty()) << "first transfer " << operations.front();
    EXPECT_EQ(size, 20000u) << "the size is written only on success";
    EXPECT_EQ(SvcFatDeinit(fat), SVC_BAD_ARGUMENT) << "a failed init leaves it uninitialised";
    EXPECT_EQ(SvcFatRelease(fat), SVC_OK);
  }
  // The same context kind can still serve an image afterwards.
  ASSERT_EQ(SvcFatAllocate(&fat_), SVC_OK);
  uint32_t size = 20000;
  EXPECT_EQ(SvcFatInit(fat_, 2, "Z:\\", 0x80, 0, 0, 1, "FAT", 0, 0, &size), SVC_BAD_ARGUMENT);
  ASSERT_EQ(Init(20000, 0), SVC_OK);
}

TEST(FatDefaultCallback, BiosOperationsGoToTheBiosServices) {
  // The context is built by hand, without SvcFatAllocate, because the callback is called directly
  // and gets it through the user value.
  auto context = std::make_unique<_tagFATCTX>();
  context->layout.heads = 64;
  context->layout.sectorsPerTrack = 32;
  SVC_VARIANT self{};
  self.type = SVC_VT_POINTER;
  self.value.pointer = context.get();
  SVC_VARIANT number{};
  number.type = SVC_VT_NUMBER;
  struct Case {
    const char* name;
    uint32_t operation;
    uint32_t sector;  // from 1
    SVC_VARIANT* user;
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"read", SVC_FAT_IO_READ_BIOS, 1, &self, SVC_NOT_SUPPORTED},
      {"write", SVC_FAT_IO_WRITE_BIOS, 32, &self, SVC_NOT_SUPPORTED},
      {"sector 0 does not exist", SVC_FAT_IO_READ_BIOS, 0, &self, SVC_BAD_ARGUMENT},
      {"user value is not the context", SVC_FAT_IO_WRITE_BIOS, 1, &number, SVC_BAD_ARGUMENT},
      {"unknown operation", 54, 1, &self, SVC_BAD_ARGUMENT},
      {"below the operations", 49, 1, &self, SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xEE fill reveals any write to the buffer, whichever status is returned.
    std::vector<uint8_t> buffer(SVC_FAT_SECTOR_BYTES, 0xEE);
    const uint32_t values[] = {0x80, 3, 5, c.sector, 1};
    SVC_VARIANT v[6] = {};
    for (uint32_t i = 0; i < 5; ++i) {
      v[i].type = SVC_VT_NUMBER;
      v[i].value.u32 = values[i];
    }
    v[5].type = SVC_VT_PUINT8;
    v[5].value.pu8 = buffer.data();
    EXPECT_EQ(PrvFatDefaultCallback(c.operation, v, c.user), c.status);
    EXPECT_EQ(buffer, std::vector<uint8_t>(SVC_FAT_SECTOR_BYTES, 0xEE));
  }
}

// Images exchanged with the system's FAT tools.
class ToolExchange : public FatToolTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The tools need the partition's start in bytes. hidden_ must be set first, or the offset is 0;
  // widening before the multiplication avoids 32-bit overflow.
  std::string Tools(const std::string& command) {
    return FatToolTest::Tools(command, ImagePath(), uint64_t{hidden_} * 512);
  }
  uint32_t hidden_ = 0;
};

TEST_P(ToolExchange, ToolsAcceptAndExchangeFiles) {
  // The sector count decides the FAT type, and the check of kDpbFatType below confirms that the
  // wanted one was chosen.
  const uint32_t sectors = GetParam() == 32 ? 600000 : GetParam() == 16 ? 100000 : 20000;
  ASSERT_EQ(Init(sectors, GetParam() == 32 ? 0x0C : 0), SVC_OK);
  ASSERT_EQ(DpbField(kDpbFatType), GetParam());
  ASSERT_EQ(SvcFatCreateDirectory(fat_, PATH_MAP_NONE, "Z:\\DIR\\DEEP", 1), SVC_OK);
  std::map<std::string, std::string> files;
  for (uint32_t i = 0; i < 200; ++i) {
    const std::string name = (i % 2 == 0 ? "DIR\\DEEP\\F" : "DIR\\G") + std::to_string(i) + ".DAT";
    // Sizes run from 0 to below 5000 and rarely end on a sector boundary: i = 0 gives an empty
    // file, 51 gives 4947 and 52 wraps to 44.
    files[name] = Pattern(i * 97 % 5000, i);
    ASSERT_EQ(WriteFile(("Z:\\" + name).c_str(), files[name]), SVC_OK) << name;
  }
  const uint32_t hidden = DpbField(kDpbHidden);
  // The layout is read while the volume is still mounted, as the tools run only after
  // SvcFatDeinit.
  hidden_ = hidden;
  const uint32_t partition = DpbField(kDpbPartitionSectors);
  ASSERT_EQ(SvcFatDeinit(fat_), SVC_OK);
  // The image must span the whole partition, or the tools would meet the end of the file before
  // the end of the volume.
  fs::resize_file(ImagePath(), (uint64_t{hidden} + partition) * 512);

  // fsck.fat checks the partition alone.
  const std::string part = folder_ / "part.img";
  ASSERT_EQ(Run("dd if='" + ImagePath() + "' of='" + part +
                "' bs=512 skip=" + std::to_string(hidden) + " conv=sparse status=none"),
            0)
      << Log();
  // With -n nothing is repaired, and exit status 0 means that no errors were found.
  EXPECT_EQ(Run("fsck.fat -n '" + part + "'"), 0) << Log();

  for (const auto& [name, data] : files) {
    // This keeps the 55 files in DEEP whose number starts with 1, such as F10 and F198, to limit
    // the number of mcopy runs.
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
  // The temporary stream closes at the end of this statement, so the data is on disk before mcopy
  // reads it.
  std::ofstream(source, std::ios::binary) << theirs;
  ASSERT_EQ(Run(Tools("mcopy '" + source + "' z:/DIR/THEIRS.BIN")), 0) << Log();
  // This Init has to pick up the existing volume, not format it anew: both the tool's file and
  // G1.DAT from the first session are read back.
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
