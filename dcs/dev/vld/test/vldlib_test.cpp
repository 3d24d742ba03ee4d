// The library core on real files in the test's folder: creating and reopening an inventory,
// storage folders and their clusters, objects across extents, allocation, reclaim and
// release, and what a failing write, flush or rename leaves behind.
#include "vldlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "sup/bytes.h"
#include "sup/status.h"
#include "vld_fixture.h"
#include "vldfmt.h"

namespace {

using vld_fixture::FileBytes;
using vld_fixture::LibraryTest;
namespace fs = std::filesystem;

// Since 13 is odd, the bytes run through 256 different values before they repeat, so data shifted
// by a few bytes does not compare equal. The seed tells one write from another: Pattern(10, 3)
// begins 3, 16, 29.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 13 + seed);
  return data;
}

// Reads the table entry from the inventory file itself, 32 bytes per cluster, and not through the
// library. Tests use it to see what has reached the file, where ReadEntry gives the library's own
// answer.
VLD_FAT_ENTRY RawEntry(const fs::path& inventory, uint32_t cluster) {
  const auto bytes = FileBytes(inventory, VLD_FAT_OFFSET + uint64_t{cluster} * 32, 32);
  VLD_FAT_ENTRY entry{};
  // EXPECT is needed here, as gtest's ASSERT macros return without a value and so do not compile
  // in a function that returns one.
  EXPECT_EQ(VldGetFatEntry(bytes.data(), bytes.size(), &entry), SVC_OK);
  return entry;
}

// ---- Creating and opening ----

TEST_F(LibraryTest, NewInventoryHasItsLayout) {
  auto library = OpenLibrary();
  ASSERT_TRUE(library->IsOpen());
  // The size is the sum of three parts: 10,336 bytes of control record, 1,048,576 table entries of
  // 32 bytes (33,554,432), and 1,500 media records of 340 bytes (510,000).
  EXPECT_EQ(fs::file_size(InventoryPath()), 34074768u);
  // A creation builds the inventory under this name and renames it into place, so the name must be
  // gone once it succeeds.
  EXPECT_FALSE(fs::exists(InventoryPath().string() + ".new"));
  EXPECT_EQ(inventoryCalls_, 1u);

  const auto control = FileBytes(InventoryPath(), 0, VLD_CONTROL_BYTES);
  VLD_CONTROL c{};
  ASSERT_EQ(VldGetControl(control.data(), control.size(), &c), SVC_OK);
  EXPECT_EQ(c.drives, 2u);
  EXPECT_EQ(c.slots, 10u);
  EXPECT_EQ(c.ports, 2u);
  EXPECT_EQ(c.capabilities, 0x1E1u);
  EXPECT_EQ(c.archiveDelay, 15u);
  EXPECT_EQ(c.flags, 0x20u);
  EXPECT_EQ(c.libraryFolder, libraryDir_);
  EXPECT_EQ(c.folders[0], storage_);
  EXPECT_EQ(c.assigned[0], 100u);
  EXPECT_EQ(c.inUse[0], 0u);

  // Clusters 0-99 went to folder 0; the rest stays unavailable. 127 and 128 are in two sectors.
  const struct {
    uint32_t cluster;
    uint32_t folder;
    uint32_t chain;
  } entries[] = {{0, 0, VLD_CHAIN_AVAILABLE},
                 {99, 0, VLD_CHAIN_AVAILABLE},
                 {100, VLD_NO_FOLDER, VLD_CHAIN_UNAVAILABLE},
                 {127, VLD_NO_FOLDER, VLD_CHAIN_UNAVAILABLE},
                 {128, VLD_NO_FOLDER, VLD_CHAIN_UNAVAILABLE},
                 {VLD_CLUSTERS - 1, VLD_NO_FOLDER, VLD_CHAIN_UNAVAILABLE}};
  // Compares the file and the library's answer for the same cluster. The picks are the two sides
  // of the assigned range, the two sides of a table sector (128 entries of 32 bytes) and the very
  // last cluster.
  for (const auto& e : entries) {
    const VLD_FAT_ENTRY raw = RawEntry(InventoryPath(), e.cluster);
    EXPECT_EQ(raw.folder, e.folder) << e.cluster;
    EXPECT_EQ(raw.chain, e.chain) << e.cluster;
    VLD_FAT_ENTRY read{};
    ASSERT_EQ(library->ReadEntry(e.cluster, &read), SVC_OK);
    EXPECT_EQ(read, raw) << e.cluster;
  }

  // Drives empty; slots and ports carry identities with serials from inventoryId x 10,000 + 1.
  VLD_MEDIA media{};
  // Element 0 is a drive; the elements that carry identities start at 100 and run to 1499.
  ASSERT_EQ(library->ReadMedia(0, &media), SVC_OK);
  EXPECT_TRUE(VldMediaIsEmpty(media));
  ASSERT_EQ(library->ReadMedia(100, &media), SVC_OK);
  EXPECT_FALSE(VldMediaIsEmpty(media));
  EXPECT_EQ(media.serial, 70001u);
  EXPECT_EQ(media.firstCluster, VLD_NO_CLUSTER);
  ASSERT_EQ(library->ReadMedia(1499, &media), SVC_OK);
  // Serials count up by one from element 100, so element 1499 has 70001 + 1399 = 71400. That is
  // well below 80001, where the next inventory begins.
  EXPECT_EQ(media.serial, 70001u + 1399);
  const auto last = FileBytes(InventoryPath(), VldMediaOffset(1499), VLD_MEDIA_BYTES);
  EXPECT_EQ(bytes::GetU32(last.data() + 336), 70001u + 1399);
  // The last media record ends exactly at the file's end, so nothing follows the media records.
  EXPECT_EQ(VldMediaOffset(1499) + VLD_MEDIA_BYTES, 34074768u);
}

TEST_F(LibraryTest, ReopenKeepsTheLibrary) {
  SVC_GUID first{};
  {
    // The library lives in this inner block so that it is destroyed, and its file closed, before a
    // second one opens the same folder.
    auto library = OpenLibrary();
    VLD_MEDIA media{};
    ASSERT_EQ(library->ReadMedia(105, &media), SVC_OK);
    first = media.guid;
  }
  auto again = NewLibrary();
  // Asks for 7 clusters although the library was created with 100; the count checked at the end
  // shows that the stored one wins.
  ASSERT_EQ(again->Open(libraryDir_, vld_fixture::Defaults(storage_, 7)), SVC_OK);
  EXPECT_EQ(inventoryCalls_, 1u) << "no second creation";
  VLD_MEDIA media{};
  ASSERT_EQ(again->ReadMedia(105, &media), SVC_OK);
  // A second creation would give out new identities, so an unchanged GUID proves the old inventory
  // was read.
  EXPECT_EQ(std::memcmp(&media.guid, &first, sizeof first), 0);
  EXPECT_EQ(again->Control().assigned[0], 100u) << "defaults apply to a new library only";
}

TEST_F(LibraryTest, TwoLibrariesGetDistinctInventoryIds) {
  auto one = OpenLibrary();
  const std::string other = (root_ / "vdev" / "lib2").string();
  auto two = NewLibrary();
  // Passes 0 clusters for the shared storage folder, since this test needs only the identities the
  // second inventory hands out.
  ASSERT_EQ(two->Open(other, vld_fixture::Defaults(storage_, 0)), SVC_OK);
  VLD_MEDIA a{}, b{};
  ASSERT_EQ(one->ReadMedia(100, &a), SVC_OK);
  ASSERT_EQ(two->ReadMedia(100, &b), SVC_OK);
  EXPECT_EQ(a.serial, 70001u);
  // The two serial ranges start 10,000 apart, more than the 1,400 identities an inventory holds,
  // so they cannot overlap.
  EXPECT_EQ(b.serial, 80001u);
}

TEST_F(LibraryTest, DamagedInventoryIsRefusedAndKept) {
  fs::create_directories(libraryDir_);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Has the full record length, so this case gets past a length check and fails on its contents.
  std::vector<uint8_t> wrongSignature(VLD_CONTROL_BYTES, 0);
  std::memcpy(wrongSignature.data(), "XCTL", 4);
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short", std::vector<uint8_t>(100, 1)},
      {"wrong signature", wrongSignature},
  };
  for (const Case& c : cases) {
    vld_fixture::WriteFileBytes(InventoryPath(), c.bytes);
    auto library = NewLibrary();
    // An inventory that exists but cannot be read must stop the open. Taking it for a missing one,
    // even when it is empty, would put a new library over whatever could still be recovered from
    // the old.
    EXPECT_EQ(library->Open(libraryDir_, vld_fixture::Defaults(storage_)), 4429u) << c.what;
    EXPECT_FALSE(library->IsOpen());
    EXPECT_EQ(FileBytes(InventoryPath()), c.bytes) << c.what << ": file changed";
  }
  EXPECT_EQ(inventoryCalls_, 0u);
}

// Every write, the flush and the rename of a creation fail in turn: no inventory is left in
// place, and the next open creates a whole one.
TEST_F(LibraryTest, FailedCreationLeavesNoHalfInventory) {
  using vld_fixture::Faults;
  // A pointer to member lets one loop set whichever fault a step names. The count is the number of
  // the call that fails, starting from 1.
  struct Step {
    uint32_t Faults::*field;
    uint32_t count;
  };
  const std::vector<Step> steps = {{&Faults::failWrite, 1},  {&Faults::failWrite, 2},
                                   {&Faults::failWrite, 20}, {&Faults::failWrite, 34},
                                   {&Faults::failFlush, 1},  {&Faults::failRename, 1}};
  for (const Step& step : steps) {
    // Resetting the whole structure clears the call counters as well, so the count in each step is
    // measured from the start of its own Open.
    faults_ = {};
    faults_.*step.field = step.count;
    auto library = NewLibrary();
    // A failed creation reports 4430, apart from the 4429 of a damaged inventory.
    EXPECT_EQ(library->Open(libraryDir_, vld_fixture::Defaults(storage_)), 4430u) << step.count;
    EXPECT_FALSE(fs::exists(InventoryPath())) << step.count;
    // The temporary file has to go too, also when the rename is what failed and the file was
    // already complete.
    EXPECT_FALSE(fs::exists(InventoryPath().string() + ".new")) << step.count;
  }
  faults_ = {};
  auto library = OpenLibrary();
  EXPECT_EQ(fs::file_size(InventoryPath()), 34074768u);
}

// ---- Storage folders ----

TEST_F(LibraryTest, FolderPathsMustBeAbsoluteExistingAndCanonical) {
  auto library = OpenLibrary();
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  // Some of these do lead to a real directory, such as real/../real and the symbolic link. They
  // are refused because the path is not the directory's own canonical one, not because nothing is
  // there.
  const std::vector<std::string> refused = {
      "relative/folder",
      (root_ / "real" / ".." / "real").string(),
      (root_ / "missing").string(),
      (root_ / "link").string(),
      (root_ / "real" / ".").string(),
  };
  const VLD_CONTROL before = library->Control();
  for (const std::string& path : refused) {
    VLD_CONFIG config = vld_fixture::Defaults(storage_);
    config.folders[1] = path;
    // Asks for ten clusters, so a path accepted by mistake would assign cluster 100 onwards. That
    // is why entry 100 is read from the file after the loop.
    config.clusters[1] = 10;
    EXPECT_EQ(library->SyncPaths(config), SVC_BAD_ARGUMENT) << path;
    // The refusal must come before any change, so folder 0, which was correct in the same request,
    // keeps its count as well.
    const VLD_CONTROL after = library->Control();
    EXPECT_EQ(after.folders[1], before.folders[1]) << path;
    EXPECT_EQ(after.assigned[0], before.assigned[0]) << path;
  }
  EXPECT_EQ(RawEntry(InventoryPath(), 100).chain, VLD_CHAIN_UNAVAILABLE);
}

TEST_F(LibraryTest, SameDirectoryUnderAnotherPathIsUpdatedNotReadded) {
  auto library = OpenLibrary();
  // The alias makes the second path name the same directory as the storage folder, as a second
  // mount would.
  faults_.alias = (root_ / "mounted").string();
  faults_.target = storage_;
  VLD_CONFIG config = vld_fixture::Defaults(faults_.alias, 120);
  ASSERT_EQ(library->SyncPaths(config), SVC_OK);
  const VLD_CONTROL c = library->Control();
  // The new path replaces the old one in slot 0. Taking it as a second folder would count the same
  // disk space twice.
  EXPECT_EQ(c.folders[0], faults_.alias);
  EXPECT_TRUE(c.folders[1].empty());
  EXPECT_EQ(c.assigned[0], 120u);
  // Growing from 100 to 120 hands folder 0 the clusters up to 119, the highest of which is read
  // back here.
  EXPECT_EQ(RawEntry(InventoryPath(), 119).folder, 0u);
}

TEST_F(LibraryTest, ClusterCountsGrowShrinkAndNeverTakeClustersInUse) {
  auto library = OpenLibrary();
  VLD_MEDIA media{};
  ASSERT_EQ(library->ReadMedia(100, &media), SVC_OK);
  VLD_OBJECT object;
  ASSERT_EQ(library->OpenObject(this, VLD_NO_CLUSTER, &media, &object), SVC_OK);
  // 70 clusters in use: one byte at the start of each of 70 extents.
  for (uint64_t e = 0; e < 70; ++e) {
    // An extent holds 1 << 30 bytes of data, so this is the first byte of extent e. Position and
    // count are set again on each pass because WriteObject changes them.
    uint64_t position = e << 30;
    uint32_t count = 1;
    uint32_t extent = 0;
    const uint8_t byte = static_cast<uint8_t>(e);
    ASSERT_EQ(library->WriteObject(&media, &object, &position, &count, &byte, &extent), SVC_OK);
  }
  ASSERT_EQ(library->CloseObject(&object), SVC_OK);
  EXPECT_EQ(library->Control().inUse[0], 70u);

  VLD_CONFIG config = vld_fixture::Defaults(storage_, 40);
  ASSERT_EQ(library->SyncPaths(config), SVC_OK);
  VLD_CONTROL c = library->Control();
  // The request was 40, but 70 clusters hold data. The folder gives back the 30 free ones of its
  // 100 and stops there.
  EXPECT_EQ(c.assigned[0], 70u);
  uint32_t available = 0;
  for (uint32_t cluster = 0; cluster < 200; ++cluster) {
    if (RawEntry(InventoryPath(), cluster).chain == VLD_CHAIN_AVAILABLE) ++available;
  }
  // Only clusters in use or unavailable may remain, so no later write can take one beyond the
  // reduced count.
  EXPECT_EQ(available, 0u);

  config.clusters[0] = 150;
  ASSERT_EQ(library->SyncPaths(config), SVC_OK);
  EXPECT_EQ(library->Control().assigned[0], 150u);
  // Growing to 150 makes clusters 70 to 149 available. These two checks pin the upper edge: 149 is
  // in and 150 is out.
  EXPECT_EQ(RawEntry(InventoryPath(), 149).chain, VLD_CHAIN_AVAILABLE);
  EXPECT_EQ(RawEntry(InventoryPath(), 150).chain, VLD_CHAIN_UNAVAILABLE);
}

TEST_F(LibraryTest, RemovedFolderGoesOnlyOnceItsClustersAreFree) {
  auto library = OpenLibrary();
  const std::string second = (root_ / "store1").string();
  fs::create_directories(second);
  VLD_CONFIG config = vld_fixture::Defaults(storage_);
  config.folders[1] = second;
  config.clusters[1] = 5;
  ASSERT_EQ(library->SyncPaths(config), SVC_OK);
  EXPECT_EQ(library->Control().folders[1], second);
  // Folder 0 has clusters 0 to 99, so the five of folder 1 are 100 to 104, and this is the last of
  // them.
  EXPECT_EQ(RawEntry(InventoryPath(), 104).folder, 1u);
  // An empty path in the request asks for the folder's removal. Nothing was written to it, so its
  // five clusters can be withdrawn at once and the slot cleared.
  config.folders[1].clear();
  ASSERT_EQ(library->SyncPaths(config), SVC_OK);
  const VLD_CONTROL c = library->Control();
  EXPECT_TRUE(c.folders[1].empty());
  EXPECT_EQ(c.assigned[1], 0u);
  EXPECT_EQ(RawEntry(InventoryPath(), 104).chain, VLD_CHAIN_UNAVAILABLE);
}

// ---- Objects ----

class ObjectTest : public LibraryTest {
 protected:
  // Gives each test a pool of ten clusters and an open object for the cartridge at element 100,
  // with no drive element attached.
  void SetUp() override {
    LibraryTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // library would be opened on a folder that was not prepared.
    if (HasFatalFailure()) return;
    library_ = OpenLibrary(10);
    ASSERT_EQ(library_->ReadMedia(100, &media_), SVC_OK);
    ASSERT_EQ(library_->OpenObject(this, VLD_NO_CLUSTER, &media_, &object_), SVC_OK);
  }
  void TearDown() override {
    // The pointer is null if SetUp stopped early. The object is closed first because closing it
    // needs the library.
    if (library_) SUP_IGNORE_STATUS(library_->CloseObject(&object_));
    library_.reset();
  }
  // Wraps WriteObject, which takes position and count as in-out values. The position is a copy, so
  // the caller's own is left alone; the bytes taken and the position reached come back through
  // count and end.
  uint32_t Write(uint64_t position, const std::vector<uint8_t>& data, uint32_t* count = nullptr,
                 uint64_t* end = nullptr) {
    uint32_t n = static_cast<uint32_t>(data.size());
    uint32_t extent = 0;
    const uint32_t status =
        library_->WriteObject(&media_, &object_, &position, &n, data.data(), &extent);
    if (count) *count = n;
    if (end) *end = position;
    return status;
  }
  // The size of the buffer is the number of bytes asked for. After a failure, count tells how many
  // of them were delivered.
  uint32_t Read(uint64_t position, std::vector<uint8_t>* data, uint32_t* count = nullptr) {
    uint32_t n = static_cast<uint32_t>(data->size());
    uint32_t extent = 0;
    const uint32_t status =
        library_->ReadObject(&media_, &object_, &position, &n, data->data(), &extent);
    if (count) *count = n;
    return status;
  }
  // Holds for tests with a single storage folder, as it looks for each extent of the cartridge in
  // that one.
  fs::path ExtentPath(uint32_t extent) const {
    return fs::path(storage_) / VldExtentName(media_.guid, extent);
  }
  std::unique_ptr<VldLibrary> library_;
  // The library updates this record in place: a write into an empty cartridge sets firstCluster,
  // and a truncation clears it. Tests that need the stored copy read it back with ReadMedia.
  VLD_MEDIA media_{};
  // The stream's state: turbo maps an extent to its cluster, extentFile is the file open now, and
  // left is the extent written to and moved away from but not yet flushed.
  VLD_OBJECT object_;
};

TEST_F(ObjectTest, WriteAcrossAnExtentBoundarySplits) {
  // Makes the file of extent 0. Without this byte at its start, the write near its end would find
  // a cluster with no file.
  ASSERT_EQ(Write(0, {0x11}), SVC_OK);
  const auto data = Pattern(10, 3);
  uint32_t count = 0;
  uint64_t end = 0;
  // Starts 4 bytes before the boundary, so of the 10 bytes 4 end extent 0 and 6 begin extent 1.
  // The caller sees one write of 10 that ends at the boundary + 6.
  ASSERT_EQ(Write(VLD_EXTENT_DATA_BYTES - 4, data, &count, &end), SVC_OK);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(end, VLD_EXTENT_DATA_BYTES + 6);
  EXPECT_EQ(fs::file_size(ExtentPath(0)), VLD_EXTENT_FILE_BYTES);
  EXPECT_EQ(FileBytes(ExtentPath(0), VLD_EXTENT_FILE_BYTES - 4, 4),
            std::vector<uint8_t>(data.begin(), data.begin() + 4));
  // The file is as long as what it holds: the 512-byte header and 6 bytes of data, 518 in all.
  EXPECT_EQ(fs::file_size(ExtentPath(1)), 512u + 6);
  EXPECT_EQ(FileBytes(ExtentPath(1), 512), std::vector<uint8_t>(data.begin() + 4, data.end()));
  const auto header = FileBytes(ExtentPath(1), 0, 512);
  VLD_EXTENT_HEADER h{};
  ASSERT_EQ(VldGetExtentHeader(header.data(), header.size(), &h), SVC_OK);
  EXPECT_EQ(h.extent, 1u);
  // The pool was empty, so the second cluster taken is the one right after the first, and the
  // extent's header must name it.
  EXPECT_EQ(h.cluster, media_.firstCluster + 1);
  std::vector<uint8_t> back(10);
  ASSERT_EQ(Read(VLD_EXTENT_DATA_BYTES - 4, &back), SVC_OK);
  EXPECT_EQ(back, data);
}

// An extent the stream leaves with writes stays open until the next flush, which takes it to
// the disk with the open one; leaving a second extent written to flushes it first, so that a
// stream holds at most one behind. An extent only read is closed as the stream leaves it.
TEST_F(ObjectTest, AnExtentWrittenToIsFlushedWithTheNextFlushOrBeforeTheStreamLeavesAnother) {
  // Makes the files of three extents up front, so the steps below open existing files and the
  // events hold no creation.
  ASSERT_EQ(Write(0, Pattern(10, 1)), SVC_OK);
  ASSERT_EQ(Write(VLD_EXTENT_DATA_BYTES, Pattern(10, 2)), SVC_OK);
  ASSERT_EQ(Write(2 * VLD_EXTENT_DATA_BYTES, Pattern(10, 2)), SVC_OK);
  const std::string extent0 = ExtentPath(0).string();
  const std::vector<std::string> flushedAndClosed = {"flush " + extent0, "close " + extent0};
  // One move of the stream: 10 bytes written or read at the given position.
  struct Step {
    uint64_t at;
    bool write;  // else a read
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;            // from a fresh open; the events of the last...
    std::vector<std::string> moving;    // ...that concern extent 0
    std::vector<std::string> flushing;  // and those of the flush that follows
  } cases[] = {
      {"a write moves on to the next extent",
       {{0, true}, {VLD_EXTENT_DATA_BYTES, true}},
       {},
       flushedAndClosed},
      {"a read moves on from a written extent",
       {{0, true}, {VLD_EXTENT_DATA_BYTES, false}},
       {},
       flushedAndClosed},
      {"one write crosses into the next extent",
       {{0, true}, {VLD_EXTENT_DATA_BYTES - 4, true}},
       {},
       flushedAndClosed},
      {"a write leaves a second extent written to",
       {{0, true}, {VLD_EXTENT_DATA_BYTES, true}, {2 * VLD_EXTENT_DATA_BYTES, true}},
       flushedAndClosed,
       {}},
      {"a read leaves an extent only read, the written one stays behind",
       {{0, true}, {VLD_EXTENT_DATA_BYTES, false}, {2 * VLD_EXTENT_DATA_BYTES, false}},
       {},
       flushedAndClosed},
      {"a read moves on from an extent only read",
       {{0, false}, {VLD_EXTENT_DATA_BYTES, false}},
       {"close " + extent0},
       {}},
  };
  for (const auto& c : cases) {
    // Flushing before closing leaves no unflushed extent over from the case before; the new open
    // then starts with nothing behind.
    ASSERT_EQ(library_->FlushObject(&object_), SVC_OK) << c.what;
    ASSERT_EQ(library_->CloseObject(&object_), SVC_OK) << c.what;
    ASSERT_EQ(library_->OpenObject(this, VLD_NO_CLUSTER, &media_, &object_), SVC_OK);
    // Returns the events that concern extent 0 and drops the whole list, so each call sees only
    // what happened since the last one.
    const auto ofExtent0 = [&] {
      std::vector<std::string> events;
      for (const std::string& event : faults_.events) {
        if (event.ends_with(extent0)) events.push_back(event);
      }
      faults_.events.clear();
      return events;
    };
    for (const Step& step : c.steps) {
      // Called for its clearing alone. It runs before each step, so after the loop the list holds
      // the events of the last step.
      ofExtent0();
      std::vector<uint8_t> back(10);
      ASSERT_EQ(step.write ? Write(step.at, Pattern(10, 3)) : Read(step.at, &back), SVC_OK)
          << c.what;
    }
    // Separates what the move itself caused from what the following flush causes. An extent
    // flushed too early, or not at all, then appears in the wrong one of the two lists.
    EXPECT_EQ(ofExtent0(), c.moving) << c.what;
    ASSERT_EQ(library_->FlushObject(&object_), SVC_OK) << c.what;
    EXPECT_EQ(ofExtent0(), c.flushing) << c.what;
    EXPECT_EQ(object_.left.file, 0u) << c.what << ": nothing stays behind a flush";
  }
}

// Releasing the cartridge's storage discards what the stream holds open: no extent stays
// open, none is flushed afterwards.
TEST_F(ObjectTest, TruncateClosesTheExtentsTheStreamHolds) {
  ASSERT_EQ(Write(0, Pattern(10, 1)), SVC_OK);
  ASSERT_EQ(Write(VLD_EXTENT_DATA_BYTES, Pattern(10, 2)), SVC_OK);
  faults_.events.clear();
  ASSERT_EQ(library_->TruncateObject(&media_, &object_, false), SVC_OK);
  // The extent left behind is closed before the open one. No flush appears, as the files are about
  // to be removed and their data is of no more use.
  EXPECT_EQ(faults_.events, (std::vector<std::string>{"close " + ExtentPath(0).string(),
                                                      "close " + ExtentPath(1).string()}));
  EXPECT_EQ(object_.extentFile, 0u);
  EXPECT_EQ(object_.left.file, 0u);
  faults_.events.clear();
  // Writes to the same two extents again. A handle kept from before the truncation would add a
  // flush of a deleted file to the list below.
  ASSERT_EQ(Write(0, Pattern(10, 3)), SVC_OK);
  ASSERT_EQ(Write(VLD_EXTENT_DATA_BYTES, Pattern(10, 4)), SVC_OK);
  ASSERT_EQ(library_->FlushObject(&object_), SVC_OK);
  EXPECT_EQ(vld_fixture::Flushes(faults_.events),
            (std::vector<std::string>{"flush " + ExtentPath(0).string(),
                                      "flush " + ExtentPath(1).string()}))
      << "only the files of the new chain";
}

// A flush reaches the open extent only while it holds writes not yet flushed; a failed one
// leaves them unflushed, so that the next flush tries again.
TEST_F(ObjectTest, FlushObjectFlushesOnlyWritesNotYetFlushed) {
  const std::vector<std::string> flushed = {"flush " + ExtentPath(0).string()};
  faults_.events.clear();
  EXPECT_EQ(library_->FlushObject(&object_), SVC_OK);
  EXPECT_TRUE(faults_.events.empty()) << "nothing written, nothing open";
  ASSERT_EQ(Write(0, Pattern(10, 1)), SVC_OK);
  faults_.events.clear();
  EXPECT_EQ(library_->FlushObject(&object_), SVC_OK);
  // The data goes first and the folder second, and the flush reports success after both.
  EXPECT_EQ(faults_.events,
            (std::vector<std::string>{flushed[0], "flushdir " + fs::path(storage_).string()}))
      << "the new file's folder with it";
  faults_.events.clear();
  EXPECT_EQ(library_->FlushObject(&object_), SVC_OK);
  EXPECT_TRUE(faults_.events.empty()) << "flushed already";
  std::vector<uint8_t> back(10);
  ASSERT_EQ(Read(0, &back), SVC_OK);
  EXPECT_EQ(library_->FlushObject(&object_), SVC_OK);
  EXPECT_TRUE(faults_.events.empty()) << "a read writes nothing";

  ASSERT_EQ(Write(10, Pattern(10, 2)), SVC_OK);
  // flushes counts the calls so far, so adding 1 makes exactly the next flush fail.
  faults_.failFlush = faults_.flushes + 1;
  faults_.events.clear();
  // 122 is the status of the injected failure, handed through unchanged.
  EXPECT_EQ(library_->FlushObject(&object_), 122u);
  EXPECT_EQ(library_->FlushObject(&object_), SVC_OK);
  // The failed attempt is listed as well as the one that worked. No folder flush follows, since
  // the file's name went to the disk with the first flush.
  EXPECT_EQ(faults_.events, (std::vector<std::string>{flushed[0], flushed[0]}));

  // An object that was never opened has nothing to flush and succeeds, while a null pointer is
  // refused as a bad argument.
  VLD_OBJECT closed;
  EXPECT_EQ(library_->FlushObject(&closed), SVC_OK);
  EXPECT_EQ(library_->FlushObject(nullptr), SVC_BAD_ARGUMENT);
}

// A failed flush of the extent left behind fails the flush, or the write that leaves a second
// extent before anything of the next one is taken; the extent stays behind with its writes,
// and the next flush takes it to the disk.
TEST_F(ObjectTest, FailedFlushOfTheExtentLeftBehindFailsWhatFlushesIt) {
  const std::vector<std::string> flushed0 = {"flush " + ExtentPath(0).string()};
  ASSERT_EQ(Write(0, Pattern(10, 1)), SVC_OK);
  ASSERT_EQ(Write(VLD_EXTENT_DATA_BYTES, Pattern(10, 2)), SVC_OK);
  faults_.failFlush = faults_.flushes + 1;
  faults_.events.clear();
  EXPECT_EQ(library_->FlushObject(&object_), 122u);
  // The extent left behind is flushed first. When that fails, the open one is not tried, so the
  // flush cannot look half done.
  EXPECT_EQ(vld_fixture::Flushes(faults_.events), flushed0) << "the open one waits for it";
  EXPECT_NE(object_.left.file, 0u);
  faults_.events.clear();
  ASSERT_EQ(library_->FlushObject(&object_), SVC_OK);
  // The retry flushes both in the same order, which shows that the failure dropped neither.
  EXPECT_EQ(vld_fixture::Flushes(faults_.events),
            (std::vector<std::string>{flushed0[0], "flush " + ExtentPath(1).string()}));

  // Writes to both extents again, so extent 0 is behind with unflushed data while extent 1 is
  // open. Moving on to extent 2 must then flush extent 0 first.
  ASSERT_EQ(Write(10, Pattern(10, 3)), SVC_OK);
  ASSERT_EQ(Write(VLD_EXTENT_DATA_BYTES + 10, Pattern(10, 4)), SVC_OK);
  faults_.failFlush = faults_.flushes + 1;
  // Starts at 7 so that the 0 expected below has to come from the failed write.
  uint32_t count = 7;
  EXPECT_EQ(Write(2 * VLD_EXTENT_DATA_BYTES, Pattern(10, 5), &count), 122u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(library_->Control().inUse[0], 2u) << "no cluster taken for the next extent";
  EXPECT_EQ(object_.turbo[2], VLD_NO_CLUSTER);
  EXPECT_FALSE(fs::exists(ExtentPath(2)));
  // The stream has not moved, so the caller can repeat the same write, as the next step does.
  EXPECT_EQ(object_.currentExtent, 1u);

  faults_.events.clear();
  ASSERT_EQ(Write(2 * VLD_EXTENT_DATA_BYTES, Pattern(10, 5), &count), SVC_OK);
  EXPECT_EQ(count, 10u);
  // Only extent 0 is flushed on the way. Extent 1 now takes its place as the one left behind and
  // waits for the next flush.
  EXPECT_EQ(vld_fixture::Flushes(faults_.events), flushed0);
  std::vector<uint8_t> back(10);
  ASSERT_EQ(Read(10, &back), SVC_OK);
  EXPECT_EQ(back, Pattern(10, 3));
}

// A new extent file's name is flushed with its folder before a flush of its data reports
// success, once for every file made since: a crash would otherwise lose the file whose data
// the flush promised. That holds for a file an earlier open made and never flushed, and a
// failed folder flush fails the flush until one goes through.
TEST_F(ObjectTest, ANewExtentsFolderIsFlushedBeforeAFlushOfItsDataCounts) {
  const std::string folder = "flushdir " + fs::path(storage_).string();
  const auto flush = [this](uint32_t e) { return "flush " + ExtentPath(e).string(); };
  // Takes the flushes, of files and of folders, and empties the list, so each expectation covers
  // the steps since the one before.
  const auto flushes = [this] { return vld_fixture::TakeFlushes(&faults_.events); };
  faults_.events.clear();
  ASSERT_EQ(Write(0, Pattern(10, 1)), SVC_OK);
  EXPECT_EQ(flushes(), std::vector<std::string>{}) << "making the file waits for no disk";
  ASSERT_EQ(library_->FlushObject(&object_), SVC_OK);
  EXPECT_EQ(flushes(), (std::vector<std::string>{flush(0), folder}));
  ASSERT_EQ(Write(10, Pattern(10, 2)), SVC_OK);
  ASSERT_EQ(library_->FlushObject(&object_), SVC_OK);
  EXPECT_EQ(flushes(), std::vector<std::string>{flush(0)}) << "its name is on the disk already";

  ASSERT_EQ(Write(VLD_EXTENT_DATA_BYTES, Pattern(10, 3)), SVC_OK);
  ASSERT_EQ(Write(2 * VLD_EXTENT_DATA_BYTES, Pattern(10, 4)), SVC_OK);
  ASSERT_EQ(library_->FlushObject(&object_), SVC_OK);
  // Extent 1 was left behind and extent 2 is open. The folder is flushed after the first file,
  // when both names already exist in it, so extent 2 needs no second one.
  EXPECT_EQ(flushes(), (std::vector<std::string>{flush(1), folder, flush(2)}))
      << "one folder flush for both new files";

  ASSERT_EQ(Write(3 * VLD_EXTENT_DATA_BYTES, Pattern(10, 5)), SVC_OK);
  faults_.failDirectoryFlush = faults_.directoryFlushes + 1;
  EXPECT_EQ(library_->FlushObject(&object_), 122u);
  ASSERT_EQ(library_->FlushObject(&object_), SVC_OK);
  // The file's flush worked the first time, yet it is repeated with the folder's: until the folder
  // is done, the data does not count as flushed.
  EXPECT_EQ(flushes(), (std::vector<std::string>{flush(3), folder, flush(3), folder}));

  ASSERT_EQ(Write(4 * VLD_EXTENT_DATA_BYTES, Pattern(10, 6)), SVC_OK);
  // Closes without a flush, so the new file's name may not have reached the disk when the next
  // open finds the file.
  ASSERT_EQ(library_->CloseObject(&object_), SVC_OK);
  ASSERT_EQ(library_->OpenObject(this, VLD_NO_CLUSTER, &media_, &object_), SVC_OK);
  // Writes into the middle of the existing file, so this open creates nothing and yet owes the
  // folder flush.
  ASSERT_EQ(Write(4 * VLD_EXTENT_DATA_BYTES + 10, Pattern(10, 7)), SVC_OK);
  flushes();
  ASSERT_EQ(library_->FlushObject(&object_), SVC_OK);
  EXPECT_EQ(flushes(), (std::vector<std::string>{flush(4), folder}))
      << "the file an earlier open made";
  std::vector<uint8_t> back(10);
  ASSERT_EQ(Read(4 * VLD_EXTENT_DATA_BYTES, &back), SVC_OK);
  EXPECT_EQ(back, Pattern(10, 6));
}

TEST_F(ObjectTest, WriteFarIntoAnEmptyCartridgeTakesLinkedClusters) {
  // The position lies in extent 3, so clusters are taken for extents 0 to 2 as well: a chain is
  // followed from its start and cannot skip an extent.
  ASSERT_EQ(Write(3 * VLD_EXTENT_DATA_BYTES, {1, 2, 3}), SVC_OK);
  EXPECT_EQ(media_.firstCluster, 0u);
  uint32_t c = media_.firstCluster;
  // Walks the chain through the table. Clusters 0 to 3 must carry their extent number, this
  // cartridge's GUID and a link to the next, and the last one ends the chain. turbo must agree at
  // each step.
  for (uint32_t e = 0; e < 4; ++e) {
    VLD_FAT_ENTRY entry{};
    ASSERT_EQ(library_->ReadEntry(c, &entry), SVC_OK);
    EXPECT_EQ(entry.extent, e);
    EXPECT_EQ(std::memcmp(&entry.owner, &media_.guid, sizeof entry.owner), 0);
    EXPECT_EQ(object_.turbo[e], c);
    if (e < 3) {
      EXPECT_EQ(entry.chain, c + 1);
    } else {
      EXPECT_EQ(entry.chain, VLD_CHAIN_LAST);
    }
    c = entry.chain;
  }
  EXPECT_EQ(library_->Control().inUse[0], 4u);
  EXPECT_FALSE(fs::exists(ExtentPath(0))) << "only a write at its first byte makes an extent";
  EXPECT_TRUE(fs::exists(ExtentPath(3)));
  // A reopen walks the same chain.
  VLD_OBJECT again;
  ASSERT_EQ(library_->OpenObject(this, VLD_NO_CLUSTER, &media_, &again), SVC_OK);
  // Opening rebuilds turbo from the table. The fifth value shows that it stops where the chain
  // ends.
  EXPECT_EQ(std::vector<uint32_t>(again.turbo.begin(), again.turbo.begin() + 5),
            (std::vector<uint32_t>{0, 1, 2, 3, VLD_NO_CLUSTER}));
  ASSERT_EQ(library_->CloseObject(&again), SVC_OK);
}

// A full-size pool of 1,048,576 clusters with 999,000 in use by another cartridge, the one
// hole at cluster 500,000: a new cartridge's first cluster is that hole, its second the first
// cluster past the ones in use.
TEST_F(LibraryTest, AllocationInAnAlmostFullPoolTakesTheFirstFit) {
  constexpr uint32_t kHole = 500000;
  constexpr uint32_t kInUse = 999000;
  // Creates a full-size inventory and closes it at once, so the file can be edited while no
  // library holds it open.
  OpenLibrary(VLD_CLUSTERS).reset();
  {
    std::fstream file(InventoryPath(), std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> control(VLD_CONTROL_BYTES);
    file.read(reinterpret_cast<char*>(control.data()), VLD_CONTROL_BYTES);
    VLD_CONTROL c{};
    ASSERT_EQ(VldGetControl(control.data(), control.size(), &c), SVC_OK);
    ASSERT_EQ(c.assigned[0], VLD_CLUSTERS);
    // The count has to agree with the entries written below: clusters 0 to 999,000 are 999,001,
    // less the hole, which is 999,000.
    c.inUse[0] = kInUse;
    VldPutControl(c, control.data());
    std::vector<uint8_t> table(uint64_t{VLD_FAT_SECTORS} * VLD_FAT_SECTOR_BYTES);
    file.seekg(static_cast<std::streamoff>(VLD_FAT_OFFSET));
    file.read(reinterpret_cast<char*>(table.data()), static_cast<std::streamsize>(table.size()));
    ASSERT_TRUE(file);
    const SVC_GUID other{{0xAB, 0xCD, 0xEF, 0x12}};
    for (uint32_t cluster = 0; cluster <= kInUse; ++cluster) {
      if (cluster == kHole) continue;
      // Marks each cluster as a chain of its own with another cartridge as owner. The entries past
      // 999,000 are left as they were created, available.
      VldPutFatEntry({0, 0, VLD_CHAIN_LAST, 0, other}, table.data() + uint64_t{cluster} * 32);
    }
    file.seekp(0);
    file.write(reinterpret_cast<const char*>(control.data()), VLD_CONTROL_BYTES);
    file.seekp(static_cast<std::streamoff>(VLD_FAT_OFFSET));
    file.write(reinterpret_cast<const char*>(table.data()),
               static_cast<std::streamsize>(table.size()));
    ASSERT_TRUE(file);
  }
  // The edited table is read from the file by a fresh library, so the allocation starts from that
  // state.
  auto library = NewLibrary();
  ASSERT_EQ(library->Open(libraryDir_, vld_fixture::Defaults(storage_, VLD_CLUSTERS)), SVC_OK);
  EXPECT_EQ(library->Control().inUse[0], kInUse);
  VLD_MEDIA media{};
  ASSERT_EQ(library->ReadMedia(100, &media), SVC_OK);
  VLD_OBJECT object;
  ASSERT_EQ(library->OpenObject(this, VLD_NO_CLUSTER, &media, &object), SVC_OK);
  for (const uint64_t at : {uint64_t{0}, VLD_EXTENT_DATA_BYTES}) {
    uint64_t position = at;
    uint32_t count = 1;
    uint32_t extent = 0;
    const uint8_t byte = 7;
    ASSERT_EQ(library->WriteObject(&media, &object, &position, &count, &byte, &extent), SVC_OK);
  }
  ASSERT_EQ(library->CloseObject(&object), SVC_OK);
  EXPECT_EQ(media.firstCluster, kHole);
  // Links the hole at 500,000 to 999,001, the first available cluster after the filled run.
  // Extents of a cartridge need not lie side by side.
  EXPECT_EQ(RawEntry(InventoryPath(), kHole).chain, kInUse + 1);
  EXPECT_EQ(RawEntry(InventoryPath(), kInUse + 1).chain, VLD_CHAIN_LAST);
  const VLD_FAT_ENTRY second = RawEntry(InventoryPath(), kInUse + 1);
  EXPECT_EQ(std::memcmp(&second.owner, &media.guid, sizeof media.guid), 0);
  // 999,000 plus the two clusters taken.
  EXPECT_EQ(library->Control().inUse[0], kInUse + 2);
  // Released, the hole is the first fit again; so is a cluster freed below it.
  ASSERT_EQ(library->OpenObject(this, VLD_NO_CLUSTER, &media, &object), SVC_OK);
  // Frees the hole and 999,001, which brings the count back to 999,000.
  ASSERT_EQ(library->TruncateObject(&media, &object, false), SVC_OK);
  ASSERT_EQ(library->CloseObject(&object), SVC_OK);
  EXPECT_EQ(library->Control().inUse[0], kInUse);
  VLD_MEDIA other{};
  ASSERT_EQ(library->ReadMedia(101, &other), SVC_OK);
  VLD_OBJECT otherObject;
  ASSERT_EQ(library->OpenObject(this, VLD_NO_CLUSTER, &other, &otherObject), SVC_OK);
  uint64_t position = 0;
  uint32_t count = 1;
  uint32_t extent = 0;
  const uint8_t byte = 9;
  ASSERT_EQ(library->WriteObject(&other, &otherObject, &position, &count, &byte, &extent), SVC_OK);
  // The earlier search had moved past the hole, so the release must make the next one begin low
  // enough to find it again.
  EXPECT_EQ(other.firstCluster, kHole);
  ASSERT_EQ(library->CloseObject(&otherObject), SVC_OK);
}

TEST_F(ObjectTest, ReadsOutsideWhatWasWrittenFail) {
  std::vector<uint8_t> buffer(16, 0xEE);
  uint32_t count = 99;
  // The cartridge has no cluster at all, which gives 4042. Extent 5 below gives the same status,
  // as it lies past the end of the chain.
  EXPECT_EQ(Read(0, &buffer, &count), 4042u);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(Write(3 * VLD_EXTENT_DATA_BYTES, {1}), SVC_OK);
  EXPECT_EQ(Read(0, &buffer, &count), 4436u) << "extent 0 has a cluster but no file";
  EXPECT_EQ(Read(5 * VLD_EXTENT_DATA_BYTES, &buffer, &count), 4042u);
  // One byte was written and 16 are asked for: the read fails, but count reports the single byte
  // that was there.
  EXPECT_EQ(Read(3 * VLD_EXTENT_DATA_BYTES, &buffer, &count), 4436u) << "short extent";
  EXPECT_EQ(count, 1u);
}

TEST_F(ObjectTest, ExtentOfAnotherCartridgeIsNeitherReadNorOverwritten) {
  ASSERT_EQ(Write(0, Pattern(100, 1)), SVC_OK);
  // Closes the extent's file before its bytes are replaced from outside; each case then opens the
  // object again.
  ASSERT_EQ(library_->CloseObject(&object_), SVC_OK);
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  };
  // The offsets are those of the extent header: the signature at 0, the cartridge's GUID from 8
  // and the extent number at 24.
  const std::vector<Case> cases = {
      {"signature", 0, {'X'}},
      {"cartridge", 8, {0xFE}},
      {"extent", 24, {7}},
  };
  for (const Case& c : cases) {
    auto bytes = FileBytes(ExtentPath(0));
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<long>(c.at));
    vld_fixture::WriteFileBytes(ExtentPath(0), bytes);
    ASSERT_EQ(library_->OpenObject(this, VLD_NO_CLUSTER, &media_, &object_), SVC_OK);
    std::vector<uint8_t> buffer(10);
    EXPECT_EQ(Read(0, &buffer), 4436u) << c.what;
    // The write reports a short write and takes no byte, and the comparison below covers the whole
    // file, header and data.
    EXPECT_EQ(Write(0, Pattern(10, 9)), SVC_SHORT_WRITE) << c.what;
    EXPECT_EQ(FileBytes(ExtentPath(0)), bytes) << c.what << ": file changed";
    ASSERT_EQ(library_->CloseObject(&object_), SVC_OK);
    bytes[c.at] = FileBytes(ExtentPath(0))[c.at];
  }
}

TEST_F(ObjectTest, TruncateReleasesEveryClusterAndFile) {
  ASSERT_EQ(Write(0, Pattern(10, 1)), SVC_OK);
  ASSERT_EQ(Write(VLD_EXTENT_DATA_BYTES, Pattern(10, 2)), SVC_OK);
  ASSERT_EQ(Write(2 * VLD_EXTENT_DATA_BYTES, Pattern(10, 3)), SVC_OK);
  EXPECT_EQ(library_->Control().inUse[0], 3u);
  ASSERT_EQ(library_->TruncateObject(&media_, &object_, false), SVC_OK);
  EXPECT_EQ(media_.firstCluster, VLD_NO_CLUSTER);
  EXPECT_EQ(library_->Control().inUse[0], 0u);
  // In an empty pool extent e gets cluster e, so one index serves for the file, the table entry
  // and turbo.
  for (uint32_t e = 0; e < 3; ++e) {
    EXPECT_FALSE(fs::exists(ExtentPath(e))) << e;
    EXPECT_EQ(RawEntry(InventoryPath(), e).chain, VLD_CHAIN_AVAILABLE) << e;
    EXPECT_EQ(object_.turbo[e], VLD_NO_CLUSTER);
  }
  // The freed clusters are taken again, first fit.
  ASSERT_EQ(Write(0, Pattern(10, 4)), SVC_OK);
  EXPECT_EQ(media_.firstCluster, 0u);
}

// A cluster's file that is gone by its release is no failure; one that stays fails it, the
// cluster being free in the table either way.
TEST_F(ObjectTest, ReleaseOfAClusterWhoseFileIsGoneOrStays) {
  // One way the file's removal can go, with the status TruncateObject must give and whether the
  // file is still there afterwards.
  struct Case {
    const char* what;
    bool removeFirst;
    uint32_t failRemove;
    uint32_t status;
    bool fileStays;
  };
  const Case cases[] = {
      {"removed", false, 0, SVC_OK, false},
      {"already gone", true, 0, SVC_OK, false},
      {"removal fails", false, 1, 122, true},
  };
  for (const Case& c : cases) {
    // Sets the count of removals back to zero, so a failRemove of 1 means the first removal of
    // this case, and 0 means none fails.
    faults_.removes = 0;
    faults_.failRemove = c.failRemove;
    ASSERT_EQ(Write(0, Pattern(10, 1)), SVC_OK) << c.what;
    ASSERT_TRUE(fs::exists(ExtentPath(0))) << c.what;
    if (c.removeFirst) fs::remove(ExtentPath(0));
    EXPECT_EQ(library_->TruncateObject(&media_, &object_, false), c.status) << c.what;
    EXPECT_EQ(fs::exists(ExtentPath(0)), c.fileStays) << c.what;
    // The cluster is free in the file even when the removal fails, so a leftover file does not
    // cost the pool any space.
    EXPECT_EQ(RawEntry(InventoryPath(), 0).chain, VLD_CHAIN_AVAILABLE) << c.what;
    EXPECT_EQ(library_->Control().inUse[0], 0u) << c.what;
    // Clears away the file that the failing removal leaves in place.
    fs::remove(ExtentPath(0));
  }
}

// A cluster just taken whose file a crash left behind: this cartridge's extent is written
// into, another's is neither overwritten nor replaced.
TEST_F(ObjectTest, AFileLeftBehindForANewClusterIsCheckedAsAnyOther) {
  ASSERT_EQ(Write(0, Pattern(100, 1)), SVC_OK);
  ASSERT_EQ(library_->CloseObject(&object_), SVC_OK);
  const std::vector<uint8_t> own = FileBytes(ExtentPath(0));
  std::vector<uint8_t> foreign = own;
  // Changes one byte of the GUID, which starts at 8, and keeps the rest of the file intact, so the
  // owner is the one thing that differs.
  foreign[8] ^= 0xFF;  // the header's cartridge
  struct Case {
    const char* what;
    std::vector<uint8_t> left;
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"this cartridge's", own, SVC_OK},
      {"another cartridge's", foreign, SVC_SHORT_WRITE},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(library_->OpenObject(this, VLD_NO_CLUSTER, &media_, &object_), SVC_OK);
    ASSERT_EQ(library_->TruncateObject(&media_, &object_, false), SVC_OK) << c.what;
    ASSERT_FALSE(fs::exists(ExtentPath(0))) << c.what;
    // Puts the file back after the release, as if a crash had freed the cluster in the table but
    // not removed its file.
    vld_fixture::WriteFileBytes(ExtentPath(0), c.left);
    EXPECT_EQ(Write(0, Pattern(10, 7)), c.status) << c.what;
    // For the cartridge's own file only the 10 bytes after the header change; the other 90 of the
    // old 100 stay, as the file is neither cut nor made anew. The foreign file must come through
    // unchanged.
    std::vector<uint8_t> expected = c.left;
    if (c.status == SVC_OK) {
      const std::vector<uint8_t> written = Pattern(10, 7);
      std::copy(written.begin(), written.end(),
                expected.begin() + static_cast<long>(VLD_EXTENT_HEADER_BYTES));
    }
    ASSERT_EQ(library_->CloseObject(&object_), SVC_OK);
    EXPECT_EQ(FileBytes(ExtentPath(0)), expected) << c.what;
  }
}

TEST_F(ObjectTest, DriveElementFollowsEveryFirstClusterChange) {
  ASSERT_EQ(library_->CloseObject(&object_), SVC_OK);
  // The second argument names drive element 1, so changes to the cartridge's first cluster are
  // recorded there too.
  ASSERT_EQ(library_->OpenObject(this, 1, &media_, &object_), SVC_OK);
  ASSERT_EQ(Write(0, {1, 2, 3}), SVC_OK);
  VLD_MEDIA recorded{};
  // Reads the drive's own record: it must follow both the write, which sets the first cluster, and
  // the truncation, which clears it.
  ASSERT_EQ(library_->ReadMedia(1, &recorded), SVC_OK);
  EXPECT_EQ(std::memcmp(&recorded.guid, &media_.guid, sizeof recorded.guid), 0);
  EXPECT_EQ(recorded.firstCluster, media_.firstCluster);
  ASSERT_EQ(library_->TruncateObject(&media_, &object_, false), SVC_OK);
  ASSERT_EQ(library_->ReadMedia(1, &recorded), SVC_OK);
  EXPECT_EQ(recorded.firstCluster, VLD_NO_CLUSTER);
}

TEST_F(ObjectTest, FullPoolWithNothingToReclaimIs4067) {
  // Uses up the ten clusters of the pool. The cartridge itself owns all of them, and its own
  // storage is not reclaimed for it.
  for (uint64_t e = 0; e < 10; ++e) ASSERT_EQ(Write(e << 30, {1}), SVC_OK);
  uint32_t count = 99;
  EXPECT_EQ(Write(10ull << 30, {1}, &count), 4067u);
  EXPECT_EQ(count, 0u);
  // The write that found no room must not undo the ten extents already stored.
  EXPECT_EQ(library_->Control().inUse[0], 10u) << "clusters of lower extents stay";
}

// A folder short of its minimum free space is not taken; one whose free space cannot be read
// is, since only its writes can tell whether it takes data.
TEST_F(ObjectTest, FoldersShortOfSpaceAreNotTakenAndOnesOfUnknownSpaceAre) {
  struct Case {
    const char* what;
    bool fails;
    uint32_t free;
    uint32_t libraryMinimum;
    uint32_t status;
    uint32_t count;
    uint32_t inUse;
  };
  // Folder 0 asks for a minimum of 2048, so 2047 falls one short. With 4000 free the folder's own
  // minimum is met but the library's 4096 is not, so both have to hold.
  const std::vector<Case> cases = {
      {"below the folder's minimum", false, 2047, 0, 4067, 0, 0},
      {"below minVLDFreeSpace", false, 4000, 4096, 4067, 0, 0},
      {"free space unreadable", true, 0, 4096, SVC_OK, 1, 1},
  };
  for (const Case& c : cases) {
    faults_.freeSpaceFails = c.fails;
    faults_.freeSpace = c.free;
    library_->SetMinimumFreeSpace(c.libraryMinimum);
    uint32_t count = 99;
    EXPECT_EQ(Write(0, {1}, &count), c.status) << c.what;
    EXPECT_EQ(count, c.count) << c.what;
    EXPECT_EQ(library_->Control().inUse[0], c.inUse) << c.what;
  }
  faults_.freeSpaceFails = false;
  faults_.freeSpace = 4096;
  // The library minimum of 4096 still stands from the last case. Free space equal to it is enough,
  // so the limit is inclusive.
  EXPECT_EQ(Write(1ull << 30, {1}), SVC_OK) << "4,096 free meets 4,096";
  EXPECT_EQ(library_->Control().inUse[0], 2u);
}

// A file system that fills up in the middle of a write says so: the bytes it took are counted,
// and the write ends with the file system's status, not a bare short write.
TEST_F(ObjectTest, AWriteThatRunsOutOfSpaceEndsWithTheFileSystemsReason) {
  ASSERT_EQ(Write(0, Pattern(100, 1)), SVC_OK);
  for (const uint32_t full : {3026u, 101u}) {
    // Makes the file system full from the next write onwards, with the status chosen below.
    faults_.fullFrom = faults_.writes + 1;
    faults_.fullStatus = full;
    uint32_t count = 0;
    uint64_t end = 0;
    EXPECT_EQ(Write(100, Pattern(64, 2), &count, &end), full);
    // Of 64 bytes the first 32 are taken, so the position ends at 100 + 32 = 132 and the caller
    // knows where to go on.
    EXPECT_EQ(count, 32u) << full;
    EXPECT_EQ(end, 132u) << full;
    // Lifts the fault, so that the bytes counted as taken can be checked and the second status
    // starts from a working file.
    faults_.fullFrom = 0;
    std::vector<uint8_t> back(32);
    ASSERT_EQ(Read(100, &back), SVC_OK);
    const std::vector<uint8_t> pattern = Pattern(64, 2);
    EXPECT_EQ(back, std::vector<uint8_t>(pattern.begin(), pattern.begin() + 32)) << full;
  }
}

// Reclaim takes the archived, reclaimable cartridge read least recently, lowest element on a
// tie; never one with unarchived data, and never the requester's own.
TEST_F(ObjectTest, ReclaimTakesTheOldestArchivedReclaimableCartridge) {
  // A candidate for reclaim. The element is also its rank on a tie, and lastRead decides its age.
  struct Slot {
    uint32_t element;
    uint32_t state;
    uint32_t ownFlags;
    uint32_t libraryFlags;
    uint32_t lastRead;
  };
  // Flag 0x2 marks a cartridge as reclaimable, read from its own flags when bit 31 is set there
  // and from the library's otherwise. Of the two that qualify at time 30, 104 is chosen over 105
  // for its lower element; 103 qualifies but was read later, at 50.
  const std::vector<Slot> slots = {
      {101, VLD_STATE_HOLDS_DATA | VLD_STATE_UNARCHIVED, 0, 0x2, 10},  // unarchived
      {102, VLD_STATE_HOLDS_DATA, 0x80000000, 0x2, 20},                // own word says no
      {103, VLD_STATE_HOLDS_DATA, 0, 0x2, 50},
      {104, VLD_STATE_HOLDS_DATA, 0x80000002, 0, 30},  // own word says yes: chosen
      {105, VLD_STATE_HOLDS_DATA, 0, 0x2, 30},         // same time, higher element
      {106, 0, 0, 0x2, 5},                             // holds no data
  };
  for (const Slot& s : slots) {
    VLD_MEDIA m{};
    ASSERT_EQ(library_->ReadMedia(s.element, &m), SVC_OK);
    VLD_OBJECT o;
    ASSERT_EQ(library_->OpenObject(this, VLD_NO_CLUSTER, &m, &o), SVC_OK);
    uint64_t position = 0;
    uint32_t count = 1;
    uint32_t extent = 0;
    const uint8_t byte = 1;
    // One byte gives each of the six cartridges a cluster, leaving four of the ten free.
    ASSERT_EQ(library_->WriteObject(&m, &o, &position, &count, &byte, &extent), SVC_OK);
    ASSERT_EQ(library_->CloseObject(&o), SVC_OK);
    // The state and times are set after the write and then stored with WriteMedia, so the search
    // finds these values in the record and not those of the write.
    m.state = s.state;
    m.ownFlags = s.ownFlags;
    m.libraryFlags = s.libraryFlags;
    m.lastRead = s.lastRead;
    ASSERT_EQ(library_->WriteMedia(s.element, m), SVC_OK);
  }
  // The requester itself would be the oldest candidate.
  media_.state = VLD_STATE_HOLDS_DATA;
  // Reclaimable and read at time 1, the requester would win on age, so it must be passed over for
  // being the one that asks.
  media_.libraryFlags = 0x2;
  media_.lastRead = 1;
  ASSERT_EQ(library_->WriteMedia(100, media_), SVC_OK);
  for (uint64_t e = 0; e < 4; ++e) ASSERT_EQ(Write(e << 30, {7}), SVC_OK);  // pool now full

  // The pool is full, so this fifth extent succeeds only if another cartridge gives up its
  // cluster.
  ASSERT_EQ(Write(4ull << 30, {8}), SVC_OK);
  ASSERT_EQ(truncatedSerials_.size(), 1u);
  VLD_MEDIA victim{};
  ASSERT_EQ(library_->ReadMedia(104, &victim), SVC_OK);
  EXPECT_EQ(truncatedSerials_[0], victim.serial);
  EXPECT_EQ(victim.firstCluster, VLD_NO_CLUSTER);
  EXPECT_EQ(victim.state & VLD_STATE_HOLDS_DATA, 0u);
  // The emptied cartridge ends at block 1 of its first partition word 0x1000000, and its archived
  // position is the same, so it has nothing waiting to be archived.
  EXPECT_EQ(victim.endOfData, (VLD_POSITION{1, 0x1000000}));
  EXPECT_EQ(victim.archived, (VLD_POSITION{1, 0x1000000}));
  // Its control file says one header block.
  const auto page = FileBytes(library_->ControlPath(victim.guid), 4096, 48);
  ASSERT_EQ(page.size(), 48u);
  EXPECT_EQ(bytes::GetU32(page.data()), VLD_DESC_BOT);
  EXPECT_EQ(bytes::GetU32(page.data() + 16), 4096u);
  EXPECT_EQ(bytes::GetU32(page.data() + 20), 1u);
  EXPECT_EQ(bytes::GetU32(page.data() + 32), VLD_DESC_EOD);
  // The others keep their storage, so reclaim stopped as soon as one cartridge had freed enough.
  for (uint32_t element : {101u, 102u, 103u, 105u}) {
    VLD_MEDIA kept{};
    ASSERT_EQ(library_->ReadMedia(element, &kept), SVC_OK);
    EXPECT_NE(kept.firstCluster, VLD_NO_CLUSTER) << element;
  }
}

TEST_F(ObjectTest, TruncateMediaKeepsTheHeaderBlock) {
  ASSERT_EQ(Write(0, Pattern(8192, 1)), SVC_OK);
  const std::string control = library_->ControlPath(media_.guid);
  const auto header = Pattern(4096, 5);
  // Places a control file that holds just a 4096-byte header, so a change to that header would
  // show.
  vld_fixture::WriteFileBytes(control, header);
  ASSERT_EQ(library_->TruncateMedia(&media_, &object_), SVC_OK);
  EXPECT_EQ(media_.firstCluster, VLD_NO_CLUSTER);
  // The header is kept and 32,768 bytes follow it, although the file held nothing there before.
  EXPECT_EQ(fs::file_size(control), 4096u + 32768u);
  EXPECT_EQ(FileBytes(control, 0, 4096), header);
  EXPECT_FALSE(fs::exists(ExtentPath(0)));
  EXPECT_EQ(truncatedSerials_.size(), 1u);
}

// A failing write anywhere in taking, linking or releasing clusters loses none and doubles
// none: the table's clusters in use always match the count and the record's chain.
TEST_F(ObjectTest, FailedClusterWritesLoseNoCluster) {
  for (uint32_t failAt = 1; failAt <= 12; ++failAt) {
    faults_ = {};
    faults_.failWrite = failAt;
    // The statuses are ignored because which of the three calls meets the failing write depends on
    // failAt.
    SUP_IGNORE_STATUS(Write(0, Pattern(10, 1)));
    SUP_IGNORE_STATUS(Write(VLD_EXTENT_DATA_BYTES, Pattern(10, 2)));
    SUP_IGNORE_STATUS(library_->TruncateObject(&media_, &object_, false));
    // With the fault gone the release that follows has to succeed, whatever state the failure left
    // in the record and the table.
    faults_ = {};
    // Whatever the record still names is released now; after that nothing may be in use.
    ASSERT_EQ(library_->TruncateObject(&media_, &object_, false), SVC_OK) << failAt;
    // Counts from the file, so a cluster the library believes free but the table still shows as
    // taken is found.
    uint32_t inUse = 0;
    for (uint32_t c = 0; c < 10; ++c) {
      const VLD_FAT_ENTRY e = RawEntry(InventoryPath(), c);
      if (e.chain != VLD_CHAIN_AVAILABLE) ++inUse;
    }
    EXPECT_EQ(inUse, 0u) << "fail at write " << failAt;
    EXPECT_EQ(library_->Control().inUse[0], 0u) << "fail at write " << failAt;
  }
}

// Every write of taking and linking three clusters fails in turn; a library opened again from
// the files then holds exactly the clusters the cartridge's chain names, each once, and counts
// them in use.
TEST_F(ObjectTest, ReopenedTableMatchesTheChainAfterEveryFailedWrite) {
  for (uint32_t failAt = 1; failAt <= 24; ++failAt) {
    faults_ = {};
    faults_.failWrite = failAt;
    for (uint32_t e = 0; e < 3; ++e)
      SUP_IGNORE_STATUS(Write(e * VLD_EXTENT_DATA_BYTES, Pattern(10, e)));
    faults_ = {};
    ASSERT_EQ(library_->CloseObject(&object_), SVC_OK);
    // The old library is destroyed before the new one opens, so the state below comes from the
    // files and not from its memory.
    library_.reset();
    library_ = OpenLibrary(10);

    // The clusters the table shows as taken, that is, neither available nor unavailable.
    std::set<uint32_t> owned;
    for (uint32_t c = 0; c < 10; ++c) {
      const VLD_FAT_ENTRY e = RawEntry(InventoryPath(), c);
      if (e.chain != VLD_CHAIN_AVAILABLE && e.chain != VLD_CHAIN_UNAVAILABLE) owned.insert(c);
    }
    std::set<uint32_t> chain;
    // Follows the links from the record's first cluster. The size limit ends the walk if a damaged
    // chain runs in a circle.
    for (uint32_t c = media_.firstCluster; c != VLD_CHAIN_LAST && chain.size() <= 10;) {
      ASSERT_LT(c, 10u) << "fail at write " << failAt;
      EXPECT_TRUE(chain.insert(c).second) << "cluster " << c << " twice, fail at write " << failAt;
      c = RawEntry(InventoryPath(), c).chain;
    }
    // Equality works both ways: a cluster taken but not in the chain is lost to the pool, and one
    // in the chain but not taken could be given to another cartridge.
    EXPECT_EQ(owned, chain) << "fail at write " << failAt;
    EXPECT_EQ(library_->Control().inUse[0], owned.size()) << "fail at write " << failAt;

    // Opens the object again on the new library and releases its storage, so the next round starts
    // with an empty pool.
    ASSERT_EQ(library_->OpenObject(this, VLD_NO_CLUSTER, &media_, &object_), SVC_OK);
    ASSERT_EQ(library_->TruncateObject(&media_, &object_, false), SVC_OK) << failAt;
    EXPECT_EQ(library_->Control().inUse[0], 0u) << "fail at write " << failAt;
  }
}

}  // namespace
