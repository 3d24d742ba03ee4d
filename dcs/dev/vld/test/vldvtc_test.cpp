// The cartridge list and the export and deletion of cartridges, on real files in the test's
// folder: list records, local and foreign cartridges and what degrades them, export all or
// nothing under failing writes, deletion of foreign cartridges only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// Two cartridges that the library's own table does not know. The second word differs, so their
// file names differ too: kForeign reads {00001001-0a0b0c0d-11111111-22222222}. kForeign usually
// gets extent files in the storage folder, while kOther serves as a second cartridge or as one
// that is not listed.
constexpr SVC_GUID kForeign = {{0x1001, 0x0A0B0C0D, 0x11111111, 0x22222222}};
constexpr SVC_GUID kOther = {{0x1001, 0x0F0F0F0F, 0x33333333, 0x44444444}};

// Compares the words as raw bytes, which is enough because a GUID here is a plain array of four
// 32-bit words.
bool Same(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

// A format-7 tape header naming the medium, or one with another signature.
std::vector<uint8_t> TapeHeader(const std::string& name, const char* magic = "F700") {
  // 450 zero bytes with the signature at 0 and the name at 68. The zero fill ends the name, so a
  // name has to stay below 382 bytes. `magic` has to supply at least four characters because four
  // are copied whatever its length; the table cases with an empty magic do not call this.
  std::vector<uint8_t> header(450, 0);
  std::memcpy(header.data(), magic, 4);
  std::memcpy(header.data() + 68, name.data(), name.size());
  return header;
}

// The whole file in one read: the inventory is 34 MB.
std::vector<uint8_t> WholeFile(const fs::path& path) {
  // The buffer is sized from the file first, so a missing file throws here instead of comparing
  // equal as an empty one.
  std::vector<uint8_t> bytes(fs::file_size(path));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// ---- List records ----

TEST(VtcRecords, CartridgeItemHasItsOffsets) {
  VLD_VTC_INFO info{};
  info.name = "Monday";
  // Each field gets a value of its own where it can, so that two swapped fields show up in the
  // byte comparison.
  info.guid = kForeign;
  info.extentCount = 3;
  info.slot = 1201;
  info.foreign = 1;
  info.degraded = 1;
  info.reason = 4426;
  // Only the third folder record is filled. Records are 12 bytes, so it lands at 336 + 2 * 12 =
  // 360, and its neighbours have to come out as zeros.
  info.folders[2] = {3, 1, 2};
  info.firstFolder = 2;
  info.firstCluster = 0xFFFFFFFF;
  // The buffer starts as 0xEE so that a byte the writer skips stays visible. The expected image
  // starts as zeros, which means the first 44 bytes, the tail of the name and the unused folder
  // records must all be written as zero.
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
  // The record is read back and written again instead of being compared field by field, so a field
  // that the reader drops shows up as a difference in the second image.
  ASSERT_EQ(VldGetVtcInfo(out.data(), out.size(), &back), SVC_OK);
  std::vector<uint8_t> again(VLD_VTC_INFO_BYTES);
  VldPutVtcInfo(back, again.data());
  EXPECT_EQ(again, out);
  // Each length short of the full record, 0 included, has to be refused.
  for (size_t n = 0; n < out.size(); ++n) {
    EXPECT_EQ(VldGetVtcInfo(out.data(), n, &back), SVC_BAD_ARGUMENT) << n;
  }
  // Fills the name field to its last byte so that no terminator is left in it.
  std::memset(out.data() + 44, 'x', VLD_VTC_NAME_BYTES);
  EXPECT_EQ(VldGetVtcInfo(out.data(), out.size(), &back), SVC_BAD_ARGUMENT)
      << "a name must end inside its field";
}

// The six words follow each other from offset 44, and the bytes before them must be written as
// zeros over the 0xEE fill.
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
  // Comparing the structs as bytes works because the record is just its six 32-bit words, with no
  // padding between them.
  EXPECT_EQ(std::memcmp(&back, &extent, sizeof back), 0);
  for (size_t n = 0; n < out.size(); ++n) {
    EXPECT_EQ(VldGetVtcExtent(out.data(), n, &back), SVC_BAD_ARGUMENT) << n;
  }
}

// A name is taken when it is the GUID text, a dash and exactly eight more characters. Seven or
// nine characters, another separator or a non-hex digit inside the GUID are refused, and so is the
// name of a control file.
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
    // The parsed GUID is only looked at for names that are taken; for the others nothing is
    // expected of it.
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
    // A fatal assertion in the base set-up only leaves that function, so it has to be asked for
    // here before a library is opened on a half-made fixture.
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
    // The record goes back to its element only after the writes, because both object calls were
    // given `media` by pointer and the stored copy has to match what they left in it. The flag
    // marks the slot as taken, which the search for an empty slot in an import depends on.
    media.state |= VLD_STATE_HOLDS_DATA;
    EXPECT_EQ(library_->WriteMedia(element, media), SVC_OK);
    // Without this the cartridge has no media control file, and the list reports it as degraded
    // with an unreadable name.
    if (named)
      WriteFileBytes(library_->ControlPath(media.guid),
                     TapeHeader("Tape " + std::to_string(element)));
    return media.guid;
  }

  // An extent file as another library left it.
  void MakeExtentFile(const std::string& folder, const SVC_GUID& nameGuid, const SVC_GUID& owner,
                      uint32_t index, uint32_t dataBytes, const std::string& tapeName = "") {
    // Only the header and at most 450 data bytes are really written; the resize below gives the
    // file its length. For 600 data bytes, 962 bytes are written and the file then grows to 1112.
    // A full extent of 1 GiB therefore costs almost no time.
    std::vector<uint8_t> file(VLD_EXTENT_HEADER_BYTES + std::min<uint32_t>(dataBytes, 450), 0);
    // 0x55 is the cluster number left by the other library. It lies outside the clusters used
    // here, so an import that fails to stamp its own number is noticed.
    VldPutExtentHeader({0x55, owner, index}, file.data());
    if (!tapeName.empty() && dataBytes >= 450) {
      const auto header = TapeHeader(tapeName);
      std::memcpy(file.data() + VLD_EXTENT_HEADER_BYTES, header.data(), header.size());
    }
    const fs::path path = fs::path(folder) / VldExtentName(nameGuid, index);
    WriteFileBytes(path, file);
    fs::resize_file(path, uint64_t{VLD_EXTENT_HEADER_BYTES} + dataBytes);  // sparse beyond
  }

  // The status is checked here and the list is returned even after a failure, so a caller can also
  // check that a failed listing hands out nothing.
  std::vector<VLD_VTC_INFO> List(uint32_t expected = SVC_OK) {
    std::vector<VLD_VTC_INFO> list;
    EXPECT_EQ(library_->ListCartridges(&list), expected);
    return list;
  }
  // The result points into `list`, so the list has to outlive it: tests keep it in a variable, or
  // use the pointer within the same expression as a temporary. It stops at the first match, so
  // duplicates are only caught by tests that check the size of the list as well.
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
  // Slot numbers count from element 100, so element 103 is slot 3.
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
  // 512 bytes of header and the one byte that the third write of MakeLocal puts into this extent.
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
  // Each case gets a slot and a cartridge of its own. The earlier cartridges stay in the list,
  // which is why the result is looked up by GUID.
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
    // The GUID text already has braces, and a local cartridge without a readable name gets a
    // second pair. A foreign one without a name is listed with the plain GUID text instead.
    EXPECT_EQ(vtc->name, c.doubleBraces ? "{" + VldGuidText(guid) + "}" : "Named") << c.what;
    ++element;
  }
}

TEST_F(VtcTest, DamagedExtentsDegradeTheirCartridge) {
  const SVC_GUID shortMiddle = MakeLocal(100, 3);
  // A length of 4096 would be allowed for the last extent. In the middle it is damage, because
  // extent 2 follows.
  fs::resize_file(ExtentFile(shortMiddle, 1), 4096);
  const SVC_GUID missing = MakeLocal(101, 2);
  fs::remove(ExtentFile(missing, 0));
  // An undamaged cartridge beside the two others shows that the damage stays with the cartridge it
  // belongs to.
  const SVC_GUID whole = MakeLocal(102, 2);
  const auto list = List();
  const VLD_VTC_INFO* a = Find(list, shortMiddle);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->degraded, 1u);
  EXPECT_EQ(a->reason, VLD_STATUS_EXTENT_SIZE);
  EXPECT_EQ(a->extents[1].degraded, 1u);
  // Both values are unsigned, so a sum of zero means that neither neighbour is marked.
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
  // The record moves to element 0 with its home slot noted, and the slot is then emptied so that
  // the drive is the only place left to find it. The list has to report the home, 104 - 100 = slot
  // 4, and not the drive.
  media.home = 104;
  ASSERT_EQ(library_->WriteMedia(0, media), SVC_OK);
  ASSERT_EQ(library_->WriteMedia(104, VLD_MEDIA{}), SVC_OK);
  const SVC_GUID inPort = MakeLocal(105, 1);
  ASSERT_EQ(library_->ReadMedia(105, &media), SVC_OK);
  // Import/export elements are numbered like slots in the list: 1301 - 100 gives 1201.
  ASSERT_EQ(library_->WriteMedia(1301, media), SVC_OK);
  ASSERT_EQ(library_->WriteMedia(105, VLD_MEDIA{}), SVC_OK);
  // A cartridge whose record no element holds.
  const SVC_GUID lost = MakeLocal(106, 1);
  // The cluster entries still name this cartridge, so it is listed, but as degraded because no
  // element has its record.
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
  // 'z' is no hex digit, although the name has the right length and shape.
  WriteFileBytes(fs::path(storage_) / "{zzzzzzzz-0a0b0c0d-11111111-22222222}-00000000",
                 std::vector<uint8_t>(600));
  // The zero-filled file and the directory below get GUIDs of their own. If either were taken for
  // an extent, it would add a cartridge and the list would no longer have two entries.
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
  // A foreign cartridge has no cluster in the table; what identifies its extents is the folder and
  // the file name.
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
  // Extent 0 is full, so the missing extent 1 is the only damage and the reason is certain to be
  // the gap and not a size.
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
  // A sound foreign cartridge is added so that the empty list below means something: the damaged
  // entry suppresses this one as well.
  MakeExtentFile(storage_, kForeign, kForeign, 0, 10);
  // Cluster 0 now claims folder 7.
  std::vector<uint8_t> entry = FileBytes(InventoryPath(), VLD_FAT_OFFSET, 32);
  bytes::PutU32(entry.data(), 7);
  // The library is closed before its file is patched, and the inner block closes the stream again,
  // so the library opened afterwards reads the changed entry.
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

  // The three extents give back three clusters, and the loop below makes sure that no entry still
  // names the old owner.
  EXPECT_EQ(library_->Control().inUse[0], inUse - 3);
  for (uint32_t c = 0; c < 10; ++c) {
    VLD_FAT_ENTRY entry{};
    ASSERT_EQ(library_->ReadEntry(c, &entry), SVC_OK);
    EXPECT_FALSE(Same(entry.owner, guid)) << c;
  }
  VLD_MEDIA fresh{};
  ASSERT_EQ(library_->ReadMedia(102, &fresh), SVC_OK);
  EXPECT_FALSE(VldMediaIsEmpty(fresh));
  // The slot is not left empty. It gets a blank cartridge with a new GUID and the old serial,
  // while the old GUID lives on in the extent files.
  EXPECT_FALSE(Same(fresh.guid, guid));
  EXPECT_EQ(fresh.state, 0u);
  EXPECT_EQ(fresh.firstCluster, VLD_NO_CLUSTER);
  EXPECT_EQ(fresh.serial, before.serial);
  // Export changes the inventory only. The extent files and the control file stay where they were,
  // and that is what lets the list find the cartridge again as foreign.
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
  // The same moves as in the element search above: one cartridge ends up in drive 0, and the other
  // in no element at all.
  const SVC_GUID inDrive = MakeLocal(100, 1);
  VLD_MEDIA media{};
  ASSERT_EQ(library_->ReadMedia(100, &media), SVC_OK);
  media.home = 100;
  ASSERT_EQ(library_->WriteMedia(0, media), SVC_OK);
  ASSERT_EQ(library_->WriteMedia(100, VLD_MEDIA{}), SVC_OK);
  const SVC_GUID lost = MakeLocal(101, 1);
  ASSERT_EQ(library_->WriteMedia(101, VLD_MEDIA{}), SVC_OK);
  MakeExtentFile(storage_, kForeign, kForeign, 0, 10);
  // Taken after all the set-up writes, so that any later difference comes from the export calls.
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
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would try to print two images of 34
    // MB when they differ.
    EXPECT_TRUE(WholeFile(InventoryPath()) == inventory) << c.what;
  }
}

TEST_F(VtcTest, FailedExportChangesNothing) {
  const SVC_GUID guid = MakeLocal(102, 3);
  const auto inventory = WholeFile(InventoryPath());
  bool done = false;
  // Fails the first write, then the second and so on. Once `n` is greater than the number of
  // writes an export makes, nothing fails and the export succeeds, which ends the sweep. `done`
  // tells that end apart from running into the limit of 39.
  for (uint32_t n = 1; n < 40 && !done; ++n) {
    faults_ = {};
    faults_.failWrite = n;
    const uint32_t status = library_->ExportCartridge(guid);
    // The fault is taken back at once, so that the reopen and the listing below cannot run into
    // it.
    faults_.failWrite = 0;
    if (status == SVC_OK) {
      done = true;
      break;
    }
    EXPECT_TRUE(WholeFile(InventoryPath()) == inventory) << "write " << n;
    // A reopen finds the cartridge as it was.
    library_.reset();
    // The check is made on a newly opened library, so it sees what the file says and not what the
    // failed call left in memory.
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

// ---- Import ----

// What an import reads and writes besides the inventory: the extent files' headers and the
// media control file.
class ImportTest : public VtcTest {
 protected:
  // A cartridge of three extents made here and exported, its first block a named tape header.
  SVC_GUID Exported() {
    // Made without a control file, so each test decides whether the import finds one. The name is
    // put into extent 0 instead, where a foreign cartridge takes it from.
    const SVC_GUID guid = MakeLocal(102, 3, false);
    EXPECT_EQ(library_->ExportCartridge(guid), SVC_OK);
    PutFirstBlock(guid, "Exported tape");
    return guid;
  }
  void PutFirstBlock(const SVC_GUID& guid, const std::string& name) {
    // Opening for both input and output keeps the contents. Output alone would truncate the extent
    // and lose its header and length.
    std::fstream file(ExtentFile(guid, 0), std::ios::binary | std::ios::in | std::ios::out);
    const auto header = TapeHeader(name);
    // The tape's first block starts right behind the 512-byte extent header.
    file.seekp(VLD_EXTENT_HEADER_BYTES);
    file.write(reinterpret_cast<const char*>(header.data()),
               static_cast<std::streamsize>(header.size()));
  }
  // A control file whose first block starts with `header` and whose first page holds `page`.
  void PutControlFile(const SVC_GUID& guid, const std::vector<uint8_t>& header,
                      const std::vector<VLD_DESCRIPTOR>& page) {
    // One 4096-byte block for the tape header and one 32768-byte page of 16-byte descriptors,
    // 36864 bytes together. Descriptors that are not given stay zero.
    std::vector<uint8_t> file(4096 + 32768, 0);
    std::memcpy(file.data(), header.data(), header.size());
    for (size_t i = 0; i < page.size(); ++i) VldPutDescriptor(page[i], file.data() + 4096 + 16 * i);
    WriteFileBytes(library_->ControlPath(guid), file);
  }
  std::vector<VLD_DESCRIPTOR> ControlPage(const SVC_GUID& guid, size_t count) {
    const auto bytes = FileBytes(library_->ControlPath(guid), 4096, 16 * count);
    std::vector<VLD_DESCRIPTOR> page(count);
    for (size_t i = 0; i < count; ++i) {
      // The reader is told how many bytes are left from this descriptor on, not the length of the
      // whole buffer.
      EXPECT_EQ(VldGetDescriptor(bytes.data() + 16 * i, bytes.size() - 16 * i, &page[i]), SVC_OK);
    }
    return page;
  }
  VLD_EXTENT_HEADER ExtentHeader(const SVC_GUID& guid, uint32_t index) {
    VLD_EXTENT_HEADER header{};
    const auto bytes = FileBytes(ExtentFile(guid, index), 0, VLD_EXTENT_HEADER_BYTES);
    EXPECT_EQ(VldGetExtentHeader(bytes.data(), bytes.size(), &header), SVC_OK);
    return header;
  }
  void HoldData(uint32_t element) {
    VLD_MEDIA media{};
    ASSERT_EQ(library_->ReadMedia(element, &media), SVC_OK);
    // Only the flag is set. The slot counts as taken although no cluster is used, so hundreds of
    // slots can be filled without writing any extent.
    media.state |= VLD_STATE_HOLDS_DATA;
    ASSERT_EQ(library_->WriteMedia(element, media), SVC_OK);
  }
};

// A descriptor starts with either a block size or the code of a mark, followed by a count: {4096,
// 5, 0} is five blocks of 4096 bytes, and this is one beginning of tape.
const VLD_DESCRIPTOR kBot = {VLD_DESC_BOT, 1, 0};
const VLD_DESCRIPTOR kEod = {VLD_DESC_EOD, 1, 0};

TEST_F(ImportTest, ExportedCartridgeComesBackChainedIntoTheFirstEmptySlot) {
  MakeLocal(100, 1);
  const SVC_GUID guid = Exported();
  // Contains a setmark and two block sizes, which could not be worked out again from the extent
  // files. If the import replaced the control file, the comparison further down would fail.
  const std::vector<VLD_DESCRIPTOR> history = {
      kBot, {4096, 5, 0}, {VLD_DESC_SETMARK, 1, 0}, {65536, 2, 0}, kEod};
  PutControlFile(guid, TapeHeader("Exported tape"), history);
  const auto control = WholeFile(library_->ControlPath(guid));
  const uint32_t inUse = library_->Control().inUse[0];

  ASSERT_EQ(library_->ImportCartridge(guid), SVC_OK);

  EXPECT_EQ(library_->Control().inUse[0], inUse + 3);
  VLD_MEDIA media{};
  ASSERT_EQ(library_->ReadMedia(101, &media), SVC_OK) << "slot 0 holds data, slot 1 is empty";
  EXPECT_TRUE(Same(media.guid, guid));
  EXPECT_NE(media.state & VLD_STATE_HOLDS_DATA, 0u);
  // Follows the chain from the media record through the table. The bound is checked before each
  // read, so a chain that ends early fails there instead of being used as a cluster number.
  uint32_t cluster = media.firstCluster;
  for (uint32_t e = 0; e < 3; ++e) {
    ASSERT_LT(cluster, 10u) << e;
    VLD_FAT_ENTRY entry{};
    ASSERT_EQ(library_->ReadEntry(cluster, &entry), SVC_OK);
    EXPECT_TRUE(Same(entry.owner, guid)) << e;
    EXPECT_EQ(entry.extent, e);
    EXPECT_EQ(entry.folder, 0u);
    EXPECT_EQ(entry.size, fs::file_size(ExtentFile(guid, e))) << e;
    const VLD_EXTENT_HEADER header = ExtentHeader(guid, e);
    // The header has to carry the cluster just assigned, not the number from before the export.
    EXPECT_EQ(header.cluster, cluster) << "stamped " << e;
    EXPECT_TRUE(Same(header.guid, guid));
    EXPECT_EQ(header.extent, e);
    cluster = entry.chain;
  }
  // After extent 2 the chain has to end; another value would mean a fourth extent or a dangling
  // link.
  EXPECT_EQ(cluster, VLD_CHAIN_LAST);
  EXPECT_TRUE(WholeFile(library_->ControlPath(guid)) == control) << "its own control file is kept";
  // Slot 1 lies within the configured count, so there is no change to announce.
  EXPECT_EQ(reinitialisations_, 0u);

  const auto list = List();
  const VLD_VTC_INFO* vtc = Find(list, guid);
  ASSERT_NE(vtc, nullptr);
  EXPECT_EQ(vtc->foreign, 0u);
  EXPECT_EQ(vtc->slot, 1u);
  EXPECT_EQ(vtc->extentCount, 3u);
  EXPECT_EQ(vtc->degraded, 0u) << vtc->reason;
  EXPECT_EQ(vtc->name, "Exported tape");
  // A second import of the now local cartridge changes nothing.
  const auto inventory = WholeFile(InventoryPath());
  EXPECT_EQ(library_->ImportCartridge(guid), SVC_OK);
  EXPECT_TRUE(WholeFile(InventoryPath()) == inventory);
}

TEST_F(ImportTest, ControlFileIsMadeAnewUnlessItIsTheTapesOwn) {
  // Two extents of 0x40000200 and 0x100200 bytes: 262,400 blocks of 4 KiB.
  const std::vector<VLD_DESCRIPTOR> marks = {kBot, {4096, 7, 0}, {VLD_DESC_FILEMARK, 1, 0}, kEod};
  // (0x40000000 + 0x100000) / 4096 = 262144 + 256 = 262400; the 512-byte extent headers are not
  // tape data. The two empty descriptors at the end check that nothing follows the end of data.
  const std::vector<VLD_DESCRIPTOR> made = {kBot, {4096, 262400, 0}, kEod, {}, {}};
  struct Case {
    const char* what;
    bool present;
    const char* name;
    const char* magic;
    std::vector<VLD_DESCRIPTOR> page;
    bool kept;
  } cases[] = {
      {"absent", false, "", "", {}, false},
      {"the tape's own", true, "Foreign tape", "F700", marks, true},
      {"another tape's", true, "Other tape", "F700", marks, false},
      {"not a tape header", true, "Foreign tape", "XXXX", marks, false},
      {"a first page that begins no tape", true, "Foreign tape", "F700", {kEod}, false},
  };
  for (const auto& c : cases) {
    // The library is closed before its folders are removed, and each case starts from an empty
    // library. Otherwise the second case would find the cartridge already local and import
    // nothing.
    library_.reset();
    fs::remove_all(libraryDir_);
    fs::remove_all(storage_);
    fs::create_directories(storage_);
    library_ = OpenLibrary(10);
    MakeExtentFile(storage_, kForeign, kForeign, 0, 1u << 30, "Foreign tape");
    MakeExtentFile(storage_, kForeign, kForeign, 1, 0x100000);
    if (c.present) PutControlFile(kForeign, TapeHeader(c.name, c.magic), c.page);
    ASSERT_EQ(library_->ImportCartridge(kForeign), SVC_OK) << c.what;
    const fs::path path = library_->ControlPath(kForeign);
    EXPECT_EQ(fs::file_size(path), 36864u) << c.what;
    // A control file is kept only if its signature, its tape name and the start of its first page
    // all fit. The three rejected files each break exactly one of these.
    EXPECT_EQ(ControlPage(kForeign, c.kept ? marks.size() : made.size()), c.kept ? marks : made)
        << c.what;
    // Holds for a kept file as well, because its block and the one in extent 0 were made from the
    // same header followed by zeros.
    EXPECT_EQ(FileBytes(path, 0, 4096), FileBytes(ExtentFile(kForeign, 0), 512, 4096))
        << c.what << ": the tape's first block";
    EXPECT_FALSE(fs::exists(path.string() + ".new")) << c.what;
    const auto list = List();
    const VLD_VTC_INFO* vtc = Find(list, kForeign);
    ASSERT_NE(vtc, nullptr) << c.what;
    EXPECT_EQ(vtc->foreign, 0u) << c.what;
    EXPECT_EQ(vtc->extentCount, 2u) << c.what;
  }
}

TEST_F(ImportTest, RefusalsChangeNeitherTheInventoryNorTheFiles) {
  const SVC_GUID local = MakeLocal(100, 1);
  MakeExtentFile(storage_, kForeign, kForeign, 0, 450, "Gap");
  MakeExtentFile(storage_, kForeign, kForeign, 2, 10);  // extent 1 missing: degraded
  const SVC_GUID stranger = {{0x1001, 0x12345678, 0x55555555, 0x66666666}};
  // The list goes by the file name and shows this cartridge as whole, so it is the import that has
  // to notice the header naming another one.
  MakeExtentFile(storage_, stranger, kOther, 0, 450, "Stranger");  // names another cartridge
  const auto inventory = WholeFile(InventoryPath());
  struct Case {
    const char* what;
    SVC_GUID guid;
    uint32_t status;
  } cases[] = {
      {"local", local, SVC_OK},
      {"degraded", kForeign, VLD_STATUS_IMPORT_DEGRADED},
      {"not listed", kOther, VLD_STATUS_NOT_LISTED},
      {"header of another cartridge", stranger, VLD_STATUS_BAD_HEADER},
  };
  for (const auto& c : cases) {
    const auto extent = FileBytes(ExtentFile(c.guid, 0));
    EXPECT_EQ(library_->ImportCartridge(c.guid), c.status) << c.what;
    EXPECT_TRUE(WholeFile(InventoryPath()) == inventory) << c.what;
    EXPECT_EQ(FileBytes(ExtentFile(c.guid, 0)), extent) << c.what;
    // The local cartridge is left out because MakeLocal gave it a control file. For the others a
    // refused import must not have made one.
    if (!Same(c.guid, local)) {
      EXPECT_FALSE(fs::exists(library_->ControlPath(c.guid))) << c.what;
    }
  }
}

TEST_F(ImportTest, SlotsBeyondTheConfiguredCountAreTakenAndAnnounced) {
  // Slots 0 to 9 are filled, so the first free one is slot 10, element 110, just past the
  // configured count. The count grows to 11, and the change is announced once.
  for (uint32_t s = 0; s < 10; ++s) HoldData(100 + s);
  MakeExtentFile(storage_, kForeign, kForeign, 0, 450, "Eleventh");
  ASSERT_EQ(library_->ImportCartridge(kForeign), SVC_OK);
  VLD_MEDIA media{};
  ASSERT_EQ(library_->ReadMedia(110, &media), SVC_OK);
  EXPECT_TRUE(Same(media.guid, kForeign));
  EXPECT_EQ(library_->Control().slots, 11u);
  EXPECT_EQ(reinitialisations_, 1u);
  library_.reset();
  library_ = OpenLibrary(10);
  EXPECT_EQ(library_->Control().slots, 11u) << "the grown count reached the file";

  // Starts at 11 because slot 10 now holds the imported cartridge. With every slot up to the
  // maximum taken, the import has nowhere to go.
  for (uint32_t s = 11; s < VLD_MAX_SLOTS; ++s) HoldData(100 + s);
  MakeExtentFile(storage_, kOther, kOther, 0, 450, "No room");
  const auto inventory = WholeFile(InventoryPath());
  EXPECT_EQ(library_->ImportCartridge(kOther), VLD_STATUS_NO_FREE_SLOT);
  EXPECT_TRUE(WholeFile(InventoryPath()) == inventory);
}

// Every write, flush and rename of an import fails in turn: the inventory stays byte for
// byte, no temporary file stays, a reopened library lists the cartridge foreign and whole.
TEST_F(ImportTest, FailedImportLeavesTheCartridgeForeignAndTheInventoryUnchanged) {
  struct Sweep {
    const char* what;
    // A pointer to the counter to be set, so that one loop can serve all three kinds of failure.
    uint32_t vld_fixture::Faults::*fail;
  } sweeps[] = {
      {"write", &vld_fixture::Faults::failWrite},
      {"flush", &vld_fixture::Faults::failFlush},
      {"rename", &vld_fixture::Faults::failRename},
  };
  const SVC_GUID guid = Exported();
  for (const auto& sweep : sweeps) {
    // Read anew for each sweep, because the import and export of the previous one have changed the
    // inventory.
    const auto inventory = WholeFile(InventoryPath());
    const uint32_t inUse = library_->Control().inUse[0];
    bool done = false;
    for (uint32_t n = 1; n < 64 && !done; ++n) {
      // A failed attempt may leave a finished control file behind, and the next one could then
      // keep it. Removing it makes each attempt go through the same steps, so that `n` counts the
      // same operations.
      fs::remove(library_->ControlPath(guid));
      faults_ = {};
      faults_.*sweep.fail = n;
      const uint32_t status = library_->ImportCartridge(guid);
      faults_ = {};
      if (status == SVC_OK) {
        done = true;
        break;
      }
      EXPECT_TRUE(WholeFile(InventoryPath()) == inventory) << sweep.what << " " << n;
      EXPECT_FALSE(fs::exists(library_->ControlPath(guid) + ".new")) << sweep.what << " " << n;
      // A control file may remain after a failure, but only at its full length of 36864 bytes.
      if (fs::exists(library_->ControlPath(guid))) {
        EXPECT_EQ(fs::file_size(library_->ControlPath(guid)), 36864u) << sweep.what << " " << n;
      }
      library_.reset();
      library_ = OpenLibrary(10);
      EXPECT_EQ(library_->Control().inUse[0], inUse) << sweep.what << " " << n;
      const auto list = List();
      const VLD_VTC_INFO* vtc = Find(list, guid);
      ASSERT_NE(vtc, nullptr) << sweep.what << " " << n;
      EXPECT_EQ(vtc->foreign, 1u) << sweep.what << " " << n;
      EXPECT_EQ(vtc->degraded, 0u) << sweep.what << " " << n;
      EXPECT_EQ(vtc->extentCount, 3u) << sweep.what << " " << n;
    }
    EXPECT_TRUE(done) << sweep.what;
    const auto list = List();
    const VLD_VTC_INFO* vtc = Find(list, guid);
    ASSERT_NE(vtc, nullptr) << sweep.what;
    EXPECT_EQ(vtc->foreign, 0u) << sweep.what;
    EXPECT_EQ(library_->Control().inUse[0], inUse + 3) << sweep.what;
    // Back out for the next sweep.
    ASSERT_EQ(library_->ExportCartridge(guid), SVC_OK) << sweep.what;
  }
}

// ---- Repair ----

class RepairTest : public ImportTest {
 public:
  // What the cases' set-ups use.
  using ImportTest::ExtentFile;
  using ImportTest::MakeLocal;
  using ImportTest::storage_;
  void Fresh() {
    // Closed first so that no library is open on the folders being removed. Only the storage
    // folder is made again here, since the tests put extent files into it directly.
    library_.reset();
    fs::remove_all(libraryDir_);
    fs::remove_all(storage_);
    fs::create_directories(storage_);
    library_ = OpenLibrary(10);
  }
  void Foreign(uint32_t index, uint32_t dataBytes) {
    // Only extent 0 carries the tape's first block, so only it is given a name.
    MakeExtentFile(storage_, kForeign, kForeign, index, dataBytes, index == 0 ? "Repaired" : "");
  }
  // Size and first bytes of every extent file of the cartridge present.
  std::map<uint32_t, std::pair<uint64_t, std::vector<uint8_t>>> Files(const SVC_GUID& guid) {
    std::map<uint32_t, std::pair<uint64_t, std::vector<uint8_t>>> files;
    for (uint32_t e = 0; e < 8; ++e) {
      if (fs::exists(ExtentFile(guid, e))) {
        // The first 1024 bytes cover the extent header and 512 bytes of data, which is enough to
        // notice a rewritten file without reading 1 GiB for each extent.
        files[e] = {fs::file_size(ExtentFile(guid, e)), FileBytes(ExtentFile(guid, e), 0, 1024)};
      }
    }
    return files;
  }
};

constexpr uint32_t kFull = 1u << 30;

TEST_F(RepairTest, ExtentsAreRebuiltWhereTheyLieAndNeverRenamed) {
  struct Case {
    const char* what;
    // The set-ups reach the helpers through a RepairTest pointer. Protected members inherited from
    // a base could not be used that way from the test's own class, hence the public declarations
    // in RepairTest.
    std::function<SVC_GUID(RepairTest*)> make;
    uint32_t status;
    std::vector<uint32_t> made;      // extents made anew
    std::vector<uint32_t> extended;  // extents zero-extended to full length
  } cases[] = {
      {"middle missing",
       [](RepairTest* t) {
         t->Foreign(0, kFull);
         t->Foreign(2, kFull);
         t->Foreign(3, 10);
         return kForeign;
       },
       SVC_OK,
       {1},
       {}},
      {"short",
       [](RepairTest* t) {
         t->Foreign(0, 1000);
         t->Foreign(1, 10);
         return kForeign;
       },
       SVC_OK,
       {},
       {0}},
      {"first missing",
       [](RepairTest* t) {
         t->Foreign(1, kFull);
         t->Foreign(2, 10);
         return kForeign;
       },
       SVC_OK,
       {0},
       {}},
      {"local, middle missing",
       [](RepairTest* t) {
         const SVC_GUID guid = t->MakeLocal(102, 3);
         fs::remove(t->ExtentFile(guid, 1));
         return guid;
       },
       SVC_OK,
       {1},
       {}},
      {"local, folder lost",
       [](RepairTest* t) {
         const SVC_GUID guid = t->MakeLocal(102, 2);
         fs::remove_all(t->storage_);
         return guid;
       },
       VLD_STATUS_CREATE_EXTENT,
       {},
       {}},
      {"not degraded",
       [](RepairTest* t) {
         t->Foreign(0, kFull);
         t->Foreign(1, 10);
         return kForeign;
       },
       SVC_OK,
       {},
       {}},
      {"not listed", [](RepairTest*) { return kOther; }, VLD_STATUS_NOT_LISTED, {}, {}},
  };
  for (const auto& c : cases) {
    Fresh();
    const SVC_GUID guid = c.make(this);
    const auto before = Files(guid);
    // Asked before the repair, since the cartridge must stay what it was. The null check comes
    // first for the case that is not listed.
    const bool local = Find(List(), guid) != nullptr && Find(List(), guid)->foreign == 0;
    EXPECT_EQ(library_->RepairCartridge(guid), c.status) << c.what;
    const auto after = Files(guid);
    for (const auto& [index, file] : before) {
      ASSERT_TRUE(after.count(index)) << c.what << " " << index;
      const bool extended = std::count(c.extended.begin(), c.extended.end(), index) != 0;
      // An extent short of its full length is only lengthened when another follows it. In the case
      // "short", extent 0 with 1000 bytes grows to full size, and extent 1 with its 10 bytes stays
      // as it is.
      EXPECT_EQ(after.at(index).first, extended ? VLD_EXTENT_FILE_BYTES : file.first)
          << c.what << " " << index;
      // Compares as many bytes as were read before the repair, because a lengthened file may
      // return more afterwards.
      const size_t kept = std::min<size_t>(file.second.size(), 1024);
      EXPECT_TRUE(std::equal(file.second.begin(), file.second.begin() + kept,
                             after.at(index).second.begin()))
          << c.what << ": extent " << index << " keeps its bytes";
    }
    // All earlier files have been found above, so a matching total means that no extent was made
    // beyond the expected ones.
    EXPECT_EQ(after.size(), before.size() + c.made.size()) << c.what;
    for (uint32_t index : c.made) {
      ASSERT_TRUE(after.count(index)) << c.what << " " << index;
      EXPECT_EQ(after.at(index).first, VLD_EXTENT_FILE_BYTES) << c.what;
      const VLD_EXTENT_HEADER header = ExtentHeader(guid, index);
      EXPECT_TRUE(Same(header.guid, guid)) << c.what;
      EXPECT_EQ(header.extent, index) << c.what;
      EXPECT_EQ(after.at(index).second,
                [&] {
                  std::vector<uint8_t> zeros(1024, 0);
                  // The header is copied from the file itself, so this comparison only tests the
                  // 512 bytes behind it. The header has been checked by its fields above.
                  std::copy_n(after.at(index).second.begin(), 512, zeros.begin());
                  return zeros;
                }())
          << c.what << ": zeros behind the header";
      // A local cartridge already has a cluster for the missing extent. The new header has to name
      // that one, and looking the entry up by the header's number proves it.
      if (local) {
        VLD_FAT_ENTRY entry{};
        ASSERT_EQ(library_->ReadEntry(header.cluster, &entry), SVC_OK) << c.what;
        EXPECT_TRUE(Same(entry.owner, guid)) << c.what << ": the table's own cluster";
        EXPECT_EQ(entry.extent, index) << c.what;
      }
    }
    if (c.status == SVC_OK && c.what != std::string("not listed")) {
      const auto list = List();
      const VLD_VTC_INFO* vtc = Find(list, guid);
      ASSERT_NE(vtc, nullptr) << c.what;
      EXPECT_EQ(vtc->degraded, 0u) << c.what << " " << vtc->reason;
      EXPECT_EQ(vtc->foreign, local ? 0u : 1u) << c.what;
    }
    if (c.status != SVC_OK) {
      // Either the folder is still gone or it is empty; the repair must not have left a file in
      // it.
      EXPECT_FALSE(fs::exists(storage_) && !fs::is_empty(storage_)) << c.what << ": nothing made";
    }
  }
}

// Every write, flush and rename of a repair fails in turn: the missing extent is either not
// there (the cartridge stays degraded) or whole; no temporary file stays.
TEST_F(RepairTest, FailedRepairLeavesNoHalfFile) {
  struct Sweep {
    const char* what;
    uint32_t vld_fixture::Faults::*fail;
  } sweeps[] = {
      {"write", &vld_fixture::Faults::failWrite},
      {"flush", &vld_fixture::Faults::failFlush},
      {"rename", &vld_fixture::Faults::failRename},
  };
  for (const auto& sweep : sweeps) {
    Fresh();
    // Extent 0 is full and extent 2 is the last, so extent 1 is the only thing to make and a
    // success leaves nothing degraded.
    Foreign(0, kFull);
    Foreign(2, 10);
    bool done = false;
    for (uint32_t n = 1; n < 16 && !done; ++n) {
      faults_ = {};
      faults_.*sweep.fail = n;
      const uint32_t status = library_->RepairCartridge(kForeign);
      faults_ = {};
      const fs::path made = ExtentFile(kForeign, 1);
      // Checked before the status, so it covers the attempt that succeeds as well as those that
      // fail.
      EXPECT_FALSE(fs::exists(made.string() + ".new")) << sweep.what << " " << n;
      if (status == SVC_OK) {
        done = true;
        break;
      }
      EXPECT_FALSE(fs::exists(made)) << sweep.what << " " << n;
      const auto list = List();
      ASSERT_NE(Find(list, kForeign), nullptr);
      EXPECT_NE(Find(list, kForeign)->degraded, 0u) << sweep.what << " " << n;
    }
    EXPECT_TRUE(done) << sweep.what;
    EXPECT_EQ(fs::file_size(ExtentFile(kForeign, 1)), VLD_EXTENT_FILE_BYTES) << sweep.what;
    // The temporary list lives until the end of the full expression, so the pointer from Find is
    // still valid here.
    EXPECT_EQ(Find(List(), kForeign)->degraded, 0u) << sweep.what;
  }
}

// ---- Delete ----

TEST_F(VtcTest, OnlyForeignCartridgesAreDeleted) {
  const SVC_GUID local = MakeLocal(100, 2);
  // Refused by status, and the two checks below make sure that no file was removed before the
  // refusal.
  EXPECT_EQ(library_->DeleteCartridge(local, false), VLD_STATUS_DELETE_LOCAL);
  EXPECT_TRUE(fs::exists(ExtentFile(local, 0)));
  EXPECT_TRUE(fs::exists(ExtentFile(local, 1)));

  MakeExtentFile(storage_, kForeign, kForeign, 0, 10);
  MakeExtentFile(storage_, kForeign, kForeign, 1, 10);
  // Both ways of deleting must have the same visible result: no extent files and no entry in the
  // list. The files are made again at the end of each round so that the second one has something
  // to delete.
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
