// The cartridge list and the export and deletion of cartridges, on real files in the test's
// folder: list records, local and foreign cartridges and what degrades them, export all or
// nothing under failing writes, deletion of foreign cartridges only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sup/bytes.h"
#include "sup/status.h"
#include "vld_fixture.h"
#include "vldfmt.h"
#include "vldlib.h"

namespace {

using vld_fixture::FileBytes;
using vld_fixture::LibraryTest;
using vld_fixture::WriteFileBytes;
namespace fs = std::filesystem;

constexpr SVC_GUID kForeign = {{0x1001, 0x0A0B0C0D, 0x11111111, 0x22222222}};
constexpr SVC_GUID kOther = {{0x1001, 0x0F0F0F0F, 0x33333333, 0x44444444}};

bool Same(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

// A format-7 tape header naming the medium, or one with another signature.
std::vector<uint8_t> TapeHeader(const std::string& name, const char* magic = "F700") {
  std::vector<uint8_t> header(450, 0);
  std::memcpy(header.data(), magic, 4);
  std::memcpy(header.data() + 68, name.data(), name.size());
  return header;
}

// The whole file in one read: the inventory is 34 MB.
std::vector<uint8_t> WholeFile(const fs::path& path) {
  std::vector<uint8_t> bytes(fs::file_size(path));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// ---- List records ----

TEST(VtcRecords, CartridgeItemHasItsOffsets) {
  VLD_VTC_INFO info{};
  info.name = "Monday";
  info.guid = kForeign;
  info.extentCount = 3;
  info.slot = 1201;
  info.foreign = 1;
  info.degraded = 1;
  info.reason = 4426;
  info.folders[2] = {3, 1, 2};
  info.firstFolder = 2;
  info.firstCluster = 0xFFFFFFFF;
  std::vector<uint8_t> out(VLD_VTC_INFO_BYTES, 0xEE);
  VldPutVtcInfo(info, out.data());
  std::vector<uint8_t> golden(VLD_VTC_INFO_BYTES, 0);
  std::memcpy(golden.data() + 44, "Monday", 6);
  for (int i = 0; i < 4; ++i) bytes::PutU32(golden.data() + 300 + 4 * i, kForeign.data[i]);
  bytes::PutU32(golden.data() + 316, 3);
  bytes::PutU32(golden.data() + 320, 1201);
  bytes::PutU32(golden.data() + 324, 1);
  bytes::PutU32(golden.data() + 328, 1);
  bytes::PutU32(golden.data() + 332, 4426);
  bytes::PutU32(golden.data() + 336 + 24, 3);
  bytes::PutU32(golden.data() + 336 + 28, 1);
  bytes::PutU32(golden.data() + 336 + 32, 2);
  bytes::PutU32(golden.data() + 420, 2);
  bytes::PutU32(golden.data() + 424, 0xFFFFFFFF);
  EXPECT_EQ(out, golden);

  VLD_VTC_INFO back{};
  ASSERT_EQ(VldGetVtcInfo(out.data(), out.size(), &back), SVC_OK);
  std::vector<uint8_t> again(VLD_VTC_INFO_BYTES);
  VldPutVtcInfo(back, again.data());
  EXPECT_EQ(again, out);
  for (size_t n = 0; n < out.size(); ++n) {
    EXPECT_EQ(VldGetVtcInfo(out.data(), n, &back), SVC_BAD_ARGUMENT) << n;
  }
  std::memset(out.data() + 44, 'x', VLD_VTC_NAME_BYTES);
  EXPECT_EQ(VldGetVtcInfo(out.data(), out.size(), &back), SVC_BAD_ARGUMENT)
      << "a name must end inside its field";
}

TEST(VtcRecords, ExtentItemHasItsOffsets) {
  const VLD_VTC_EXTENT extent{7, 3, 0x12345, 0x40000200, 1, 4434};
  std::vector<uint8_t> out(VLD_VTC_EXTENT_BYTES, 0xEE);
  VldPutVtcExtent(extent, out.data());
  std::vector<uint8_t> golden(VLD_VTC_EXTENT_BYTES, 0);
  const uint32_t words[] = {7, 3, 0x12345, 0x40000200, 1, 4434};
  for (int i = 0; i < 6; ++i) bytes::PutU32(golden.data() + 44 + 4 * i, words[i]);
  EXPECT_EQ(out, golden);
  VLD_VTC_EXTENT back{};
  ASSERT_EQ(VldGetVtcExtent(out.data(), out.size(), &back), SVC_OK);
  EXPECT_EQ(std::memcmp(&back, &extent, sizeof back), 0);
  for (size_t n = 0; n < out.size(); ++n) {
    EXPECT_EQ(VldGetVtcExtent(out.data(), n, &back), SVC_BAD_ARGUMENT) << n;
  }
}

TEST(VtcRecords, ForeignNamesAreAGuidTextAndADash) {
  const std::string guid = VldGuidText(kForeign);
  struct Case {
    std::string name;
    bool taken;
  } cases[] = {
      {guid + "-00000003", true},
      {guid + "-0000000x", true},  // the digits are not trusted, the header says the index
      {guid + "-0000003", false},
      {guid + "-000000003", false},
      {guid + "_00000003", false},
      {"{0000100g-0a0b0c0d-11111111-22222222}-00000000", false},
      {guid + ".control", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SVC_GUID parsed{};
    EXPECT_EQ(VldParseForeignName(c.name.data(), c.name.size(), &parsed), c.taken) << c.name;
    if (c.taken) {
      EXPECT_TRUE(Same(parsed, kForeign)) << c.name;
    }
  }
}

// ---- The list ----

class VtcTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    if (HasFatalFailure()) return;
    library_ = OpenLibrary(10);
  }
  void TearDown() override { library_.reset(); }

  // The cartridge of `element` gets data in `extents` extents: every one but the last full.
  SVC_GUID MakeLocal(uint32_t element, uint32_t extents, bool named = true) {
    VLD_MEDIA media{};
    EXPECT_EQ(library_->ReadMedia(element, &media), SVC_OK);
    VLD_OBJECT object;
    EXPECT_EQ(library_->OpenObject(this, VLD_NO_CLUSTER, &media, &object), SVC_OK);
    const std::vector<uint8_t> data = {1, 2};
    for (uint32_t e = 0; e < extents; ++e) {
      uint64_t position = e == 0 ? 0 : e * VLD_EXTENT_DATA_BYTES - 1;
      uint32_t count = e == 0 ? 1 : 2;
      uint32_t extent = 0;
      EXPECT_EQ(library_->WriteObject(&media, &object, &position, &count, data.data(), &extent),
                SVC_OK);
    }
    EXPECT_EQ(library_->CloseObject(&object), SVC_OK);
    media.state |= VLD_STATE_HOLDS_DATA;
    EXPECT_EQ(library_->WriteMedia(element, media), SVC_OK);
    if (named)
      WriteFileBytes(library_->ControlPath(media.guid),
                     TapeHeader("Tape " + std::to_string(element)));
    return media.guid;
  }

  // An extent file as another library left it.
  void MakeExtentFile(const std::string& folder, const SVC_GUID& nameGuid, const SVC_GUID& owner,
                      uint32_t index, uint32_t dataBytes, const std::string& tapeName = "") {
    std::vector<uint8_t> file(VLD_EXTENT_HEADER_BYTES + std::min<uint32_t>(dataBytes, 450), 0);
    VldPutExtentHeader({0x55, owner, index}, file.data());
    if (!tapeName.empty() && dataBytes >= 450) {
      const auto header = TapeHeader(tapeName);
      std::memcpy(file.data() + VLD_EXTENT_HEADER_BYTES, header.data(), header.size());
    }
    const fs::path path = fs::path(folder) / VldExtentName(nameGuid, index);
    WriteFileBytes(path, file);
    fs::resize_file(path, uint64_t{VLD_EXTENT_HEADER_BYTES} + dataBytes);  // sparse beyond
  }

  std::vector<VLD_VTC_INFO> List(uint32_t expected = SVC_OK) {
    std::vector<VLD_VTC_INFO> list;
    EXPECT_EQ(library_->ListCartridges(&list), expected);
    return list;
  }
  static const VLD_VTC_INFO* Find(const std::vector<VLD_VTC_INFO>& list, const SVC_GUID& guid) {
    for (const auto& vtc : list) {
      if (Same(vtc.guid, guid)) return &vtc;
    }
    return nullptr;
  }
  fs::path ExtentFile(const SVC_GUID& guid, uint32_t index) const {
    return fs::path(storage_) / VldExtentName(guid, index);
  }

  std::unique_ptr<VldLibrary> library_;
};

TEST_F(VtcTest, LibraryWithoutCartridgeDataListsNothing) {
  EXPECT_TRUE(List().empty());
}

TEST_F(VtcTest, LocalCartridgeIsListedWithItsExtentsNameAndSlot) {
  const SVC_GUID guid = MakeLocal(103, 3);
  const auto list = List();
  ASSERT_EQ(list.size(), 1u);
  const VLD_VTC_INFO& vtc = list[0];
  EXPECT_TRUE(Same(vtc.guid, guid));
  EXPECT_EQ(vtc.name, "Tape 103");
  EXPECT_EQ(vtc.foreign, 0u);
  EXPECT_EQ(vtc.degraded, 0u) << vtc.reason;
  EXPECT_EQ(vtc.slot, 3u);
  EXPECT_EQ(vtc.extentCount, 3u);
  EXPECT_EQ(vtc.folders[0].extents, 3u);
  ASSERT_EQ(vtc.extents.size(), 3u);
  EXPECT_EQ(vtc.firstCluster, vtc.extents[0].cluster);
  for (uint32_t e = 0; e < 3; ++e) {
    EXPECT_EQ(vtc.extents[e].index, e);
    EXPECT_EQ(vtc.extents[e].folder, 0u);
    EXPECT_EQ(vtc.extents[e].degraded, 0u);
  }
  EXPECT_EQ(vtc.extents[0].size, VLD_EXTENT_FILE_BYTES);
  EXPECT_EQ(vtc.extents[1].size, VLD_EXTENT_FILE_BYTES);
  EXPECT_EQ(vtc.extents[2].size, 512u + 1) << "the last extent may be short";
}

TEST_F(VtcTest, NameFromTheMediaControlFile) {
  struct Case {
    const char* what;
    bool write;
    const char* magic;
    bool degraded;
    bool doubleBraces;
  } cases[] = {
      {"format-7 header", true, "F700", false, false},
      {"another signature keeps the GUID name", true, "F600", false, true},
      {"no media control file", false, "", true, true},
  };
  uint32_t element = 100;
  for (const auto& c : cases) {
    const SVC_GUID guid = MakeLocal(element, 1, false);
    if (c.write) WriteFileBytes(library_->ControlPath(guid), TapeHeader("Named", c.magic));
    const auto list = List();
    const VLD_VTC_INFO* vtc = Find(list, guid);
    ASSERT_NE(vtc, nullptr) << c.what;
    EXPECT_EQ(vtc->degraded, c.degraded ? 1u : 0u) << c.what;
    if (c.degraded) {
      EXPECT_EQ(vtc->reason, VLD_STATUS_NAME_UNREADABLE) << c.what;
    }
    EXPECT_EQ(vtc->name, c.doubleBraces ? "{" + VldGuidText(guid) + "}" : "Named") << c.what;
    ++element;
  }
}

TEST_F(VtcTest, DamagedExtentsDegradeTheirCartridge) {
  const SVC_GUID shortMiddle = MakeLocal(100, 3);
  fs::resize_file(ExtentFile(shortMiddle, 1), 4096);
  const SVC_GUID missing = MakeLocal(101, 2);
  fs::remove(ExtentFile(missing, 0));
  const SVC_GUID whole = MakeLocal(102, 2);
  const auto list = List();
  const VLD_VTC_INFO* a = Find(list, shortMiddle);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->degraded, 1u);
  EXPECT_EQ(a->reason, VLD_STATUS_EXTENT_SIZE);
  EXPECT_EQ(a->extents[1].degraded, 1u);
  EXPECT_EQ(a->extents[0].degraded + a->extents[2].degraded, 0u);
  const VLD_VTC_INFO* b = Find(list, missing);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->degraded, 1u);
  EXPECT_EQ(b->extents[0].degraded, 1u);
  EXPECT_NE(b->reason, 0u);
  const VLD_VTC_INFO* c = Find(list, whole);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->degraded, 0u) << c->reason;
}

TEST_F(VtcTest, EveryElementIsSearchedForTheCartridge) {
  // Drive 0 holds the cartridge of slot 4; import/export slot 1 holds another.
  const SVC_GUID inDrive = MakeLocal(104, 1);
  VLD_MEDIA media{};
  ASSERT_EQ(library_->ReadMedia(104, &media), SVC_OK);
  media.home = 104;
  ASSERT_EQ(library_->WriteMedia(0, media), SVC_OK);
  ASSERT_EQ(library_->WriteMedia(104, VLD_MEDIA{}), SVC_OK);
  const SVC_GUID inPort = MakeLocal(105, 1);
  ASSERT_EQ(library_->ReadMedia(105, &media), SVC_OK);
  ASSERT_EQ(library_->WriteMedia(1301, media), SVC_OK);
  ASSERT_EQ(library_->WriteMedia(105, VLD_MEDIA{}), SVC_OK);
  // A cartridge whose record no element holds.
  const SVC_GUID lost = MakeLocal(106, 1);
  ASSERT_EQ(library_->WriteMedia(106, VLD_MEDIA{}), SVC_OK);

  const auto list = List();
  const VLD_VTC_INFO* drive = Find(list, inDrive);
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->slot, 4u);
  EXPECT_EQ(drive->degraded, 0u) << drive->reason;
  const VLD_VTC_INFO* port = Find(list, inPort);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->slot, 1201u);
  EXPECT_EQ(port->degraded, 0u) << port->reason;
  const VLD_VTC_INFO* none = Find(list, lost);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->degraded, 1u);
  EXPECT_EQ(none->reason, VLD_STATUS_NOT_FOUND);
}

TEST_F(VtcTest, ForeignCartridgesComeFromTheStorageFolders) {
  // Extents 0 and 1 of one foreign cartridge, extent 0 naming the tape; a file whose name
  // carries another GUID than its header counts under its name, with its header's index.
  MakeExtentFile(storage_, kForeign, kForeign, 0, 0x40000000, "Away");
  MakeExtentFile(storage_, kForeign, kForeign, 1, 10);
  MakeExtentFile(storage_, kOther, kForeign, 0, 600);
  // Not extents: short name, not a GUID, no "VCLS", a directory.
  WriteFileBytes(fs::path(storage_) / (VldGuidText(kForeign) + "-1"), std::vector<uint8_t>(600));
  WriteFileBytes(fs::path(storage_) / "{zzzzzzzz-0a0b0c0d-11111111-22222222}-00000000",
                 std::vector<uint8_t>(600));
  SVC_GUID third = kOther;
  third.data[3] = 9;
  WriteFileBytes(fs::path(storage_) / VldExtentName(third, 0), std::vector<uint8_t>(600));
  SVC_GUID fourth = kOther;
  fourth.data[3] = 10;
  fs::create_directories(fs::path(storage_) / VldExtentName(fourth, 0));

  const auto list = List();
  ASSERT_EQ(list.size(), 2u);
  const VLD_VTC_INFO* vtc = Find(list, kForeign);
  ASSERT_NE(vtc, nullptr);
  EXPECT_EQ(vtc->foreign, 1u);
  EXPECT_EQ(vtc->name, "Away");
  EXPECT_EQ(vtc->degraded, 0u) << vtc->reason;
  EXPECT_EQ(vtc->extentCount, 2u);
  EXPECT_EQ(vtc->folders[0].extents, 2u);
  EXPECT_EQ(vtc->firstFolder, 0u);
  EXPECT_EQ(vtc->firstCluster, VLD_NO_CLUSTER);
  ASSERT_EQ(vtc->extents.size(), 2u);
  EXPECT_EQ(vtc->extents[0].size, VLD_EXTENT_FILE_BYTES);
  EXPECT_EQ(vtc->extents[1].size, 512u + 10);
  const VLD_VTC_INFO* other = Find(list, kOther);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->name, VldGuidText(kOther));
  EXPECT_EQ(other->extentCount, 1u);
}

TEST_F(VtcTest, ForeignCartridgeWithAGapIsDegraded) {
  MakeExtentFile(storage_, kForeign, kForeign, 0, 0x40000000);
  MakeExtentFile(storage_, kForeign, kForeign, 2, 10);
  const auto list = List();
  const VLD_VTC_INFO* vtc = Find(list, kForeign);
  ASSERT_NE(vtc, nullptr);
  EXPECT_EQ(vtc->degraded, 1u);
  EXPECT_EQ(vtc->reason, VLD_STATUS_EXTENT_MISSING);
}

TEST_F(VtcTest, ExtentFileOfALocalCartridgeIsNotForeign) {
  const SVC_GUID guid = MakeLocal(100, 1);
  // A stray copy of extent 5 of the same cartridge.
  MakeExtentFile(storage_, guid, guid, 5, 10);
  const auto list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].foreign, 0u);
  EXPECT_EQ(list[0].extentCount, 1u);
}

TEST_F(VtcTest, CorruptEntryInUseFailsTheWholeList) {
  MakeLocal(100, 1);
  MakeExtentFile(storage_, kForeign, kForeign, 0, 10);
  // Cluster 0 now claims folder 7.
  std::vector<uint8_t> entry = FileBytes(InventoryPath(), VLD_FAT_OFFSET, 32);
  bytes::PutU32(entry.data(), 7);
  library_.reset();
  {
    std::fstream f(InventoryPath(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(VLD_FAT_OFFSET));
    f.write(reinterpret_cast<const char*>(entry.data()), 32);
  }
  library_ = OpenLibrary(10);
  EXPECT_TRUE(List(VLD_STATUS_INCONSISTENT).empty());
}

// ---- Export ----

TEST_F(VtcTest, ExportFreesClustersAndLeavesAForeignCartridge) {
  const SVC_GUID guid = MakeLocal(102, 3);
  const uint32_t inUse = library_->Control().inUse[0];
  VLD_MEDIA before{};
  ASSERT_EQ(library_->ReadMedia(102, &before), SVC_OK);
  ASSERT_EQ(library_->ExportCartridge(guid), SVC_OK);

  EXPECT_EQ(library_->Control().inUse[0], inUse - 3);
  for (uint32_t c = 0; c < 10; ++c) {
    VLD_FAT_ENTRY entry{};
    ASSERT_EQ(library_->ReadEntry(c, &entry), SVC_OK);
    EXPECT_FALSE(Same(entry.owner, guid)) << c;
  }
  VLD_MEDIA fresh{};
  ASSERT_EQ(library_->ReadMedia(102, &fresh), SVC_OK);
  EXPECT_FALSE(VldMediaIsEmpty(fresh));
  EXPECT_FALSE(Same(fresh.guid, guid));
  EXPECT_EQ(fresh.state, 0u);
  EXPECT_EQ(fresh.firstCluster, VLD_NO_CLUSTER);
  EXPECT_EQ(fresh.serial, before.serial);
  for (uint32_t e = 0; e < 3; ++e) EXPECT_TRUE(fs::exists(ExtentFile(guid, e))) << e;
  EXPECT_TRUE(fs::exists(library_->ControlPath(guid)));

  const auto list = List();
  const VLD_VTC_INFO* vtc = Find(list, guid);
  ASSERT_NE(vtc, nullptr);
  EXPECT_EQ(vtc->foreign, 1u);
  EXPECT_EQ(vtc->extentCount, 3u);
  EXPECT_EQ(vtc->degraded, 0u) << vtc->reason;
  // The freed clusters serve the next writer.
  MakeLocal(103, 3);
  EXPECT_EQ(library_->Control().inUse[0], inUse);
}

TEST_F(VtcTest, ExportIsRefusedBeforeAnythingChanges) {
  const SVC_GUID inDrive = MakeLocal(100, 1);
  VLD_MEDIA media{};
  ASSERT_EQ(library_->ReadMedia(100, &media), SVC_OK);
  media.home = 100;
  ASSERT_EQ(library_->WriteMedia(0, media), SVC_OK);
  ASSERT_EQ(library_->WriteMedia(100, VLD_MEDIA{}), SVC_OK);
  const SVC_GUID lost = MakeLocal(101, 1);
  ASSERT_EQ(library_->WriteMedia(101, VLD_MEDIA{}), SVC_OK);
  MakeExtentFile(storage_, kForeign, kForeign, 0, 10);
  const auto inventory = WholeFile(InventoryPath());

  struct Case {
    const char* what;
    SVC_GUID guid;
    uint32_t status;
  } cases[] = {
      {"in a drive", inDrive, VLD_STATUS_IN_USE},
      {"in no element", lost, VLD_STATUS_NOT_FOUND},
      {"not listed", kOther, VLD_STATUS_NOT_LISTED},
      {"already foreign", kForeign, SVC_OK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(library_->ExportCartridge(c.guid), c.status) << c.what;
    EXPECT_TRUE(WholeFile(InventoryPath()) == inventory) << c.what;
  }
}

TEST_F(VtcTest, FailedExportChangesNothing) {
  const SVC_GUID guid = MakeLocal(102, 3);
  const auto inventory = WholeFile(InventoryPath());
  bool done = false;
  for (uint32_t n = 1; n < 40 && !done; ++n) {
    faults_ = {};
    faults_.failWrite = n;
    const uint32_t status = library_->ExportCartridge(guid);
    faults_.failWrite = 0;
    if (status == SVC_OK) {
      done = true;
      break;
    }
    EXPECT_TRUE(WholeFile(InventoryPath()) == inventory) << "write " << n;
    // A reopen finds the cartridge as it was.
    library_.reset();
    library_ = OpenLibrary(10);
    const auto list = List();
    const VLD_VTC_INFO* vtc = Find(list, guid);
    ASSERT_NE(vtc, nullptr) << n;
    EXPECT_EQ(vtc->foreign, 0u) << n;
    EXPECT_EQ(vtc->extentCount, 3u) << n;
  }
  EXPECT_TRUE(done);
  const auto list = List();
  const VLD_VTC_INFO* vtc = Find(list, guid);
  ASSERT_NE(vtc, nullptr);
  EXPECT_EQ(vtc->foreign, 1u);
}

// ---- Delete ----

TEST_F(VtcTest, OnlyForeignCartridgesAreDeleted) {
  const SVC_GUID local = MakeLocal(100, 2);
  EXPECT_EQ(library_->DeleteCartridge(local, false), VLD_STATUS_DELETE_LOCAL);
  EXPECT_TRUE(fs::exists(ExtentFile(local, 0)));
  EXPECT_TRUE(fs::exists(ExtentFile(local, 1)));

  MakeExtentFile(storage_, kForeign, kForeign, 0, 10);
  MakeExtentFile(storage_, kForeign, kForeign, 1, 10);
  for (const bool secure : {false, true}) {
    EXPECT_EQ(library_->DeleteCartridge(kForeign, secure), SVC_OK) << secure;
    EXPECT_FALSE(fs::exists(ExtentFile(kForeign, 0))) << secure;
    EXPECT_FALSE(fs::exists(ExtentFile(kForeign, 1))) << secure;
    EXPECT_EQ(Find(List(), kForeign), nullptr) << secure;
    MakeExtentFile(storage_, kForeign, kForeign, 0, 10);
    MakeExtentFile(storage_, kForeign, kForeign, 1, 10);
  }
  EXPECT_EQ(library_->DeleteCartridge(kOther, false), VLD_STATUS_NOT_LISTED);
}

}  // namespace
