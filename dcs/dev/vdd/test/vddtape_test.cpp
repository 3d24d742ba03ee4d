// The virtual drive's tape over a library in this process: descriptor runs, marks, positions,
// reads, erase, capacity, archived storage released, what a killed drive leaves readable, and
// the cartridge's data flushed before the control file that records them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sup/bytes.h"
#include "sup/status.h"
#include "vddtape.h"
#include "vld_fixture.h"

namespace {

namespace fs = std::filesystem;
using vld_fixture::FileBytes;

// Runs a VddTape over a library in a test directory and checks it from three sides: the calls'
// answers, the descriptors in the control file, and the media record the library keeps for the
// drive element. Blocks makes the data, with a seed that tells one write from another, Descriptors
// decodes a control page, and TapeTest owns library, objects and tape, which depend on each other
// in that order. Data written becomes part of the recorded end when a write is finished, and the
// later tests make flushes fail to check the order behind that.
std::vector<uint8_t> Blocks(uint32_t blocks, uint8_t seed) {
  std::vector<uint8_t> data(uint64_t{blocks} * VDD_BLOCK_BYTES);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 7 + seed);
  return data;
}

// Decodes a page up to and including the end-of-data entry, or to the last whole descriptor if
// there is none. The position is set to zero so that runs can be compared with literals that give
// just code and count.
std::vector<VLD_DESCRIPTOR> Descriptors(const std::vector<uint8_t>& page) {
  std::vector<VLD_DESCRIPTOR> runs;
  for (size_t at = 0; at + VLD_DESCRIPTOR_BYTES <= page.size(); at += VLD_DESCRIPTOR_BYTES) {
    VLD_DESCRIPTOR d{};
    EXPECT_EQ(VldGetDescriptor(page.data() + at, VLD_DESCRIPTOR_BYTES, &d), SVC_OK);
    d.position = 0;
    runs.push_back(d);
    if (d.code == VLD_DESC_EOD) break;
  }
  return runs;
}

class TapeTest : public vld_fixture::LibraryTest {
 protected:
  // A fatal failure in the base SetUp returns from that function alone, so it has to be asked for
  // here before the library is used.
  void SetUp() override {
    LibraryTest::SetUp();
    if (HasFatalFailure()) return;
    library_ = OpenLibrary(20);
    ASSERT_EQ(library_->ReadMedia(103, &media_), SVC_OK);
    ASSERT_NO_FATAL_FAILURE(Load());
  }
  // The tape was built on the objects and both on the library, so they go in reverse order.
  void TearDown() override {
    tape_.reset();
    objects_.reset();
    library_.reset();
  }
  // Builds new objects and a new tape for the given media record, or for media_. The objects are
  // replaced before the tape that was built on the old ones, so a test whose tape is still loaded
  // resets tape_ first. A test that changes media_ calls this again to have the change seen.
  void Load(const VLD_MEDIA* media = nullptr) {
    objects_ = std::make_unique<VddLibraryObjects>(*library_, 0);
    // Archive requests are just noted in archives_; the typed return value gives the lambda the
    // status type.
    objects_->archive = [this](const VLD_MEDIA& m, uint32_t delay, uint32_t options) {
      archives_.push_back({m.serial, delay, options});
      return uint32_t{SVC_OK};
    };
    tape_ = std::make_unique<VddTape>(library_->Files(), *objects_);
    ASSERT_EQ(tape_->Load(ControlPath(), media ? *media : media_), SVC_OK);
    EXPECT_EQ(tape_->TestReady(), 4031u) << "a change is reported once";
    EXPECT_EQ(tape_->TestReady(), SVC_OK);
  }
  // A process that dies: nothing is finished, files are closed by the system.
  void Kill() {
    tape_.reset();
    objects_.reset();
    library_.reset();
  }
  std::string ControlPath() const { return library_->ControlPath(media_.guid); }
  // The first page starts at 4096, behind the area that holds a copy of the first block.
  std::vector<VLD_DESCRIPTOR> Page0() const {
    return Descriptors(FileBytes(library_->ControlPath(media_.guid), 4096, VLD_PAGE_BYTES));
  }
  uint32_t Write(const std::vector<uint8_t>& data) {
    uint32_t written = 0;
    const uint32_t blocks = static_cast<uint32_t>(data.size() / VDD_BLOCK_BYTES);
    const uint32_t status = tape_->Write(VDD_BLOCK_BYTES, blocks, data.data(), &written);
    // A write is complete or has no effect, so a failed one must report 0 blocks.
    EXPECT_EQ(written, status == SVC_OK ? blocks : 0u);
    return status;
  }
  uint32_t Read(uint32_t limit, std::vector<uint8_t>* data, uint32_t* blocks) {
    // The filler makes bytes the tape did not deliver stand out, and the final resize cuts the
    // buffer to the blocks reported, so tests can compare whole vectors.
    data->assign(limit, 0xEE);
    uint32_t size = 0;
    const uint32_t status = tape_->Read(limit, data->data(), &size, blocks);
    // The block size is checked only if something was read, since a read of no blocks need not
    // have one.
    if (*blocks != 0) {
      EXPECT_EQ(size, VDD_BLOCK_BYTES);
    }
    data->resize(uint64_t{*blocks} * VDD_BLOCK_BYTES);
    return status;
  }
  // Ten blocks, a setmark, closed.
  std::vector<uint8_t> WriteTenAndSetmark() {
    EXPECT_EQ(tape_->Open(3), SVC_OK);
    const auto data = Blocks(10, 1);
    EXPECT_EQ(Write(data), SVC_OK);
    EXPECT_EQ(tape_->WriteMarks(VDD_MARK_SET, 1), SVC_OK);
    EXPECT_EQ(tape_->Close(), SVC_OK);
    return data;
  }

  struct Finisher {
    const char* what;
    std::function<uint32_t()> finish;
  };
  // Every call that finishes a write, the unload last; `out` takes what the unload hands back.
  std::vector<Finisher> Finishers(VLD_MEDIA* out) {
    return {
        {"close", [this] { return tape_->Close(); }},
        {"set position", [this] { return tape_->SetPosition(0); }},
        {"space backward", [this] { return tape_->SpaceBackward(1); }},
        {"skip to a mark", [this] { return tape_->SkipToMark(VDD_MARK_ANY, 1); }},
        {"read",
         [this] {
           std::vector<uint8_t> back;
           uint32_t blocks = 0;
           return Read(65536, &back, &blocks);
         }},
        {"erase", [this] { return tape_->Erase(false); }},
        {"unload", [this, out] { return tape_->Unload(out); }},
    };
  }

  struct Archive {
    uint32_t serial, delay, options;
  };
  std::unique_ptr<VldLibrary> library_;
  std::unique_ptr<VddLibraryObjects> objects_;
  std::unique_ptr<VddTape> tape_;
  VLD_MEDIA media_{};
  std::vector<Archive> archives_;
};

const VLD_DESCRIPTOR kBot = {VLD_DESC_BOT, 1, 0};
const VLD_DESCRIPTOR kEod = {VLD_DESC_EOD, 1, 0};

TEST_F(TapeTest, NewCartridgeIsAnEmptyTape) {
  // The file has its full first page from the start: 4,096 bytes for the header block and 32,768
  // for descriptors.
  EXPECT_EQ(fs::file_size(ControlPath()), 4096u + 32768u);
  EXPECT_EQ(Page0(), (std::vector<VLD_DESCRIPTOR>{kBot, kEod}));
  std::vector<uint8_t> data;
  uint32_t blocks = 9;
  // On an empty tape the first read already meets the end of data.
  EXPECT_EQ(Read(65536, &data, &blocks), 4042u);
  EXPECT_EQ(blocks, 0u);
}

TEST_F(TapeTest, TenBlocksAndASetmarkMakeFourDescriptors) {
  const auto data = WriteTenAndSetmark();
  EXPECT_EQ(Page0(), (std::vector<VLD_DESCRIPTOR>{
                         kBot, {4096, 10, 0}, {VLD_DESC_SETMARK, 1, 0}, kEod}));
  EXPECT_EQ(tape_->Position(), 11u);
  // The position counts the mark, but the bytes do not: 10 * 4096 = 40,960.
  EXPECT_EQ(tape_->Media().endOfData, (VLD_POSITION{11, 0x1000000}));
  EXPECT_EQ(tape_->Media().endBytes, 40960u);
  EXPECT_EQ(tape_->Media().state & 3u, 3u);
  EXPECT_EQ(FileBytes(ControlPath(), 0, 4096), std::vector<uint8_t>(data.begin(), data.begin() + 4096))
      << "the first block is also in the control file";
  VLD_MEDIA recorded{};
  // Element 0 is the drive, whose record in the library must match the tape's own after the close.
  ASSERT_EQ(library_->ReadMedia(0, &recorded), SVC_OK);
  EXPECT_EQ(recorded.endOfData, (VLD_POSITION{11, 0x1000000})) << "finished writing reaches the drive element";
  EXPECT_EQ(recorded.firstCluster, tape_->Media().firstCluster);
}

TEST_F(TapeTest, ReadStopsAtTheSetmark) {
  const auto data = WriteTenAndSetmark();
  ASSERT_EQ(tape_->SetPosition(0), SVC_OK);
  std::vector<uint8_t> back;
  uint32_t blocks = 0;
  // The limit has room for 16 blocks, but the mark ends the read after 10. The mark itself is
  // passed, so the position is 11 and the next read meets the end of data.
  EXPECT_EQ(Read(65536, &back, &blocks), 4005u);
  EXPECT_EQ(blocks, 10u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(tape_->Position(), 11u);
  EXPECT_EQ(Read(65536, &back, &blocks), 4042u);
  // A limit below a block reads nothing.
  ASSERT_EQ(tape_->SetPosition(0), SVC_OK);
  EXPECT_EQ(Read(4095, &back, &blocks), 4035u);
  EXPECT_EQ(tape_->Position(), 0u);
  // A limit of three blocks reads three.
  EXPECT_EQ(Read(3 * 4096 + 100, &back, &blocks), SVC_OK);
  EXPECT_EQ(blocks, 3u);
  EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 3 * 4096));
}

TEST_F(TapeTest, WritesInTheMiddleAreRefusedAndAppendsFollowTheEnd) {
  WriteTenAndSetmark();
  // Position 5 lies inside the run of ten; a write there would cut off the data behind it.
  ASSERT_EQ(tape_->SetPosition(5), SVC_OK);
  EXPECT_EQ(Write(Blocks(1, 2)), SVC_NOT_HANDLED);
  EXPECT_EQ(tape_->WriteMarks(VDD_MARK_FILE, 1), SVC_NOT_HANDLED);
  // Mode 2 goes to the end by itself, from 5 to 11, so the new blocks form a run of their own
  // behind the setmark.
  ASSERT_EQ(tape_->Open(2), SVC_OK);
  EXPECT_EQ(tape_->Position(), 11u);
  const auto more = Blocks(2, 9);
  ASSERT_EQ(Write(more), SVC_OK);
  ASSERT_EQ(tape_->Close(), SVC_OK);
  EXPECT_EQ(Page0(), (std::vector<VLD_DESCRIPTOR>{kBot,
                                                  {4096, 10, 0},
                                                  {VLD_DESC_SETMARK, 1, 0},
                                                  {4096, 2, 0},
                                                  kEod}));
  ASSERT_EQ(tape_->SetPosition(11), SVC_OK);
  std::vector<uint8_t> back;
  uint32_t blocks = 0;
  // Both blocks are delivered although the status already reports the end of data.
  EXPECT_EQ(Read(65536, &back, &blocks), 4042u);
  EXPECT_EQ(back, more);
}

TEST_F(TapeTest, EqualWritesExtendOneRun) {
  ASSERT_EQ(tape_->Open(3), SVC_OK);
  const auto data = Blocks(100, 4);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Write(data), SVC_OK) << i;
  ASSERT_EQ(tape_->Close(), SVC_OK);
  // Thirty writes of 100 blocks of the same size leave one descriptor with count 3,000, so steady
  // writing does not use up the page.
  EXPECT_EQ(Page0(), (std::vector<VLD_DESCRIPTOR>{kBot, {4096, 3000, 0}, kEod}));
  EXPECT_EQ(tape_->Media().endBytes, 3000u * 4096);
}

TEST_F(TapeTest, CapacityLimitWritesNothingPastIt) {
  media_.ownFlags = VLD_FLAG_OWN_SETTINGS | VLD_FLAG_CAPACITY_LIMIT;
  // One MiB is 256 blocks of 4,096 bytes, so the first write fills the limit exactly and one more
  // block is refused.
  media_.ownCapacity = 1;  // MiB
  tape_.reset();
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(tape_->Open(3), SVC_OK);
  ASSERT_EQ(Write(Blocks(256, 1)), SVC_OK);
  const uint64_t inUse = library_->Control().inUse[0];
  EXPECT_EQ(Write(Blocks(1, 2)), 4034u);
  EXPECT_EQ(tape_->Position(), 256u);
  // A refused write must not have taken storage either.
  EXPECT_EQ(library_->Control().inUse[0], inUse);
  ASSERT_EQ(tape_->Close(), SVC_OK);
  EXPECT_EQ(Page0(), (std::vector<VLD_DESCRIPTOR>{kBot, {4096, 256, 0}, kEod}));
}

TEST_F(TapeTest, SkipToMarkCountsTheKindAsked) {
  ASSERT_EQ(tape_->Open(3), SVC_OK);
  ASSERT_EQ(Write(Blocks(3, 1)), SVC_OK);
  ASSERT_EQ(tape_->WriteMarks(VDD_MARK_FILE, 1), SVC_OK);
  ASSERT_EQ(Write(Blocks(2, 2)), SVC_OK);
  ASSERT_EQ(tape_->WriteMarks(VDD_MARK_SET, 1), SVC_OK);
  ASSERT_EQ(Write(Blocks(1, 3)), SVC_OK);
  ASSERT_EQ(tape_->Close(), SVC_OK);
  // Blocks are at 0 to 2, the filemark at 3, blocks at 4 and 5, the setmark at 6 and a last block
  // at 7. A skip stops behind the mark, so the filemark gives 4 and the setmark 7. Asking for a
  // second setmark runs to the end, 8, and a bad kind does not move the tape.
  struct Case {
    uint32_t from, kind, count, status, position;
  };
  const std::vector<Case> cases = {
      {0, VDD_MARK_FILE, 1, SVC_OK, 4},  {0, VDD_MARK_SET, 1, SVC_OK, 7},
      {0, VDD_MARK_ANY, 2, SVC_OK, 7},   {4, VDD_MARK_ANY, 1, SVC_OK, 7},
      {0, VDD_MARK_SET, 2, 4042, 8},     {0, 3, 1, SVC_BAD_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(tape_->SetPosition(c.from), SVC_OK);
    EXPECT_EQ(tape_->SkipToMark(c.kind, c.count), c.status) << c.from << " " << c.kind;
    EXPECT_EQ(tape_->Position(), c.position) << c.from << " " << c.kind << " " << c.count;
  }
  EXPECT_EQ(tape_->WriteMarks(4, 1), SVC_BAD_ARGUMENT);
  // The end, 8, is the last position that can be set; 9 lies beyond it.
  EXPECT_EQ(tape_->SetPosition(9), 4042u);
}

// A run longer than 2^20 blocks of 4 KiB spans more than 4 GiB of stream: spacing back over
// it moves the byte position by the exact 64-bit amount.
TEST_F(TapeTest, SpacingBackOverAHugeRunIsExact) {
  // The run is 2^20 + 11 blocks. Spacing back 1,048,577 blocks is 2^32 + 4,096 bytes; kept in 32
  // bits, that would move the stream by just 4,096.
  const uint32_t run = 1048577 + 10;
  tape_.reset();
  // The control file is written by hand with three 16-byte descriptors, so no data of that size
  // has to exist. That suffices because the test moves the tape and does not read.
  std::vector<uint8_t> page(VLD_PAGE_BYTES, 0);
  VldPutDescriptor(kBot, page.data());
  VldPutDescriptor({4096, run, 0}, page.data() + 16);
  VldPutDescriptor(kEod, page.data() + 32);
  std::vector<uint8_t> file(4096, 0);
  file.insert(file.end(), page.begin(), page.end());
  vld_fixture::WriteFileBytes(ControlPath(), file);
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(tape_->SetPosition(run), SVC_OK);
  EXPECT_EQ(tape_->StreamPosition(), uint64_t{run} * 4096);
  ASSERT_EQ(tape_->SpaceBackward(1048577), SVC_OK);
  EXPECT_EQ(tape_->Position(), 10u);
  EXPECT_EQ(tape_->StreamPosition(), 40960u);
  // Ten blocks are left before the beginning; the larger request ends there and still succeeds.
  ASSERT_EQ(tape_->SpaceBackward(100), SVC_OK) << "the beginning of tape stops it";
  EXPECT_EQ(tape_->Position(), 0u);
  EXPECT_EQ(tape_->StreamPosition(), 0u);
}

TEST_F(TapeTest, KilledDriveLeavesWhatItWroteReadable) {
  ASSERT_EQ(tape_->Open(3), SVC_OK);
  const auto first = Blocks(300, 1);
  const auto second = Blocks(5, 2);
  ASSERT_EQ(Write(first), SVC_OK);
  ASSERT_EQ(tape_->WriteMarks(VDD_MARK_FILE, 1), SVC_OK);
  ASSERT_EQ(Write(second), SVC_OK);
  Kill();

  // The library is opened again from the same directory, and the media record comes from it, not
  // from media_, which dates from before the write.
  library_ = NewLibrary();
  ASSERT_EQ(library_->Open(libraryDir_, vld_fixture::Defaults(storage_)), SVC_OK);
  VLD_MEDIA recorded{};
  ASSERT_EQ(library_->ReadMedia(0, &recorded), SVC_OK);
  EXPECT_EQ(std::memcmp(&recorded.guid, &media_.guid, sizeof media_.guid), 0);
  EXPECT_NE(recorded.firstCluster, VLD_NO_CLUSTER) << "the first cluster reached the drive element";
  ASSERT_NO_FATAL_FAILURE(Load(&recorded));
  std::vector<uint8_t> back;
  uint32_t blocks = 0;
  // The limit of 2 MiB is 512 blocks, so the filemark ends the first read at 300 and the end of
  // data the second at 5. With the mark that makes position 306.
  EXPECT_EQ(Read(2 << 20, &back, &blocks), 4004u);
  EXPECT_EQ(back, first);
  EXPECT_EQ(Read(2 << 20, &back, &blocks), 4042u);
  EXPECT_EQ(back, second);
  EXPECT_EQ(tape_->Position(), 306u);
}

// Descriptors that cross a page: every page reaches the file as it fills.
TEST_F(TapeTest, DescriptorsAcrossPagesSurviveAKill) {
  ASSERT_EQ(tape_->Open(3), SVC_OK);
  const auto block = Blocks(1, 5);
  // A block followed by a mark cannot extend the run before it, so each pair adds two descriptors,
  // while a page of 32,768 bytes holds 2,048 of 16 bytes.
  const uint32_t pairs = 1100;  // 2,200 descriptors: page 0 and page 1
  for (uint32_t i = 0; i < pairs; ++i) {
    ASSERT_EQ(Write(block), SVC_OK) << i;
    ASSERT_EQ(tape_->WriteMarks(VDD_MARK_FILE, 1), SVC_OK) << i;
  }
  Kill();
  library_ = NewLibrary();
  ASSERT_EQ(library_->Open(libraryDir_, vld_fixture::Defaults(storage_)), SVC_OK);
  VLD_MEDIA recorded{};
  ASSERT_EQ(library_->ReadMedia(0, &recorded), SVC_OK);
  ASSERT_NO_FATAL_FAILURE(Load(&recorded));
  ASSERT_EQ(tape_->SkipToMark(VDD_MARK_FILE, pairs), SVC_OK);
  EXPECT_EQ(tape_->Position(), 2 * pairs);
  EXPECT_EQ(tape_->SkipToMark(VDD_MARK_ANY, 1), 4042u);
  // Each descriptor here covers one position, so position 2,100 is at index 2,101 after the
  // beginning-of-tape entry, past the 2,048 of page 0.
  ASSERT_EQ(tape_->SetPosition(2 * 1050), SVC_OK);  // a block on page 1
  std::vector<uint8_t> back;
  uint32_t blocks = 0;
  EXPECT_EQ(Read(65536, &back, &blocks), 4004u);
  EXPECT_EQ(back, block);
}

TEST_F(TapeTest, DamagedControlFileFailsTheLoadAndStays) {
  tape_.reset();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The size is right, but the first descriptor is a block run where the beginning-of-tape entry
  // belongs. The other case, 5,000 bytes, ends inside the first page.
  std::vector<uint8_t> noBot(4096 + 32768, 0);
  VldPutDescriptor({4096, 1, 0}, noBot.data() + 4096);
  const std::vector<Case> cases = {{"short", std::vector<uint8_t>(5000, 1)}, {"no beginning", noBot}};
  for (const Case& c : cases) {
    vld_fixture::WriteFileBytes(ControlPath(), c.bytes);
    VddTape tape(library_->Files(), *objects_);
    EXPECT_EQ(tape.Load(ControlPath(), media_), 4014u) << c.what;
    EXPECT_FALSE(tape.Loaded());
    // The file must be left as found; replacing it with an empty tape would destroy what could
    // still be recovered.
    EXPECT_EQ(FileBytes(ControlPath()), c.bytes) << c.what;
  }
}

TEST_F(TapeTest, ArchivedToTheEndReleasesStorageAndKeepsTheHeader) {
  media_.libraryFlags = VLD_FLAG_RELEASE_ARCHIVED;
  tape_.reset();
  ASSERT_NO_FATAL_FAILURE(Load());
  const auto data = WriteTenAndSetmark();
  EXPECT_GT(library_->Control().inUse[0], 0u);
  // Archived up to 5 of 11: the storage is still needed, and the tape keeps its unarchived state.
  ASSERT_EQ(tape_->SetArchived({5, 0x1000000}), SVC_OK);
  EXPECT_GT(library_->Control().inUse[0], 0u) << "not yet at the end";
  EXPECT_EQ(tape_->Media().state & VLD_STATE_UNARCHIVED, VLD_STATE_UNARCHIVED);
  ASSERT_EQ(tape_->SetArchived(tape_->Media().endOfData), SVC_OK);
  EXPECT_EQ(library_->Control().inUse[0], 0u);
  EXPECT_EQ(tape_->Media().firstCluster, VLD_NO_CLUSTER);
  EXPECT_EQ(tape_->Media().state & 3u, 0u);
  // Of ten blocks and a setmark, one block remains, the copy in the control file's header. The
  // first cluster is gone, so this block has to be read from there.
  EXPECT_EQ(Page0(), (std::vector<VLD_DESCRIPTOR>{kBot, {4096, 1, 0}, kEod}));
  // The header block still reads; the next write follows it.
  ASSERT_EQ(tape_->SetPosition(0), SVC_OK);
  std::vector<uint8_t> back;
  uint32_t blocks = 0;
  EXPECT_EQ(Read(65536, &back, &blocks), 4042u);
  EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 4096));
  ASSERT_EQ(tape_->Open(2), SVC_OK);
  // The end is now 1, behind the header block, and new data gets new storage.
  EXPECT_EQ(tape_->Position(), 1u);
  const auto more = Blocks(2, 7);
  ASSERT_EQ(Write(more), SVC_OK);
  ASSERT_EQ(tape_->Close(), SVC_OK);
  ASSERT_EQ(tape_->SetPosition(1), SVC_OK);
  EXPECT_EQ(Read(65536, &back, &blocks), 4042u);
  EXPECT_EQ(back, more);
}

TEST_F(TapeTest, EraseLeavesAnEmptyTapeAndNoStorage) {
  // Loaded with a medium identifier, so that the check after the erase has something to see
  // cleared.
  media_.mediumId = {{1, 2, 3, 4}};
  tape_.reset();
  ASSERT_NO_FATAL_FAILURE(Load());
  WriteTenAndSetmark();
  ASSERT_EQ(tape_->Erase(false), SVC_OK);
  EXPECT_EQ(Page0(), (std::vector<VLD_DESCRIPTOR>{kBot, kEod}));
  EXPECT_EQ(library_->Control().inUse[0], 0u);
  EXPECT_TRUE(VldGuidIsZero(tape_->Media().mediumId));
  EXPECT_EQ(tape_->Position(), 0u);
  std::vector<uint8_t> back;
  uint32_t blocks = 0;
  EXPECT_EQ(Read(65536, &back, &blocks), 4042u);
}

TEST_F(TapeTest, UnloadFinishesWritingAndSchedulesTheArchive) {
  // The 0x60 bits must reach the archive request as its options, without the flag that asked for
  // the archive.
  media_.libraryFlags = VLD_FLAG_ARCHIVE_ON_UNLOAD | 0x60;
  media_.libraryDelay = 15;
  tape_.reset();
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(tape_->Open(3), SVC_OK);
  ASSERT_EQ(Write(Blocks(4, 1)), SVC_OK);
  VLD_MEDIA out{};
  ASSERT_EQ(tape_->Unload(&out), SVC_OK);
  EXPECT_EQ(out.endOfData, (VLD_POSITION{4, 0x1000000}));
  EXPECT_EQ(out.state & 3u, 3u);
  ASSERT_EQ(archives_.size(), 1u);
  EXPECT_EQ(archives_[0].serial, media_.serial);
  // The delay is converted by a factor of 60: 15 becomes 900.
  EXPECT_EQ(archives_[0].delay, 900u);
  EXPECT_EQ(archives_[0].options, 0x60u);
  EXPECT_FALSE(tape_->Loaded());
  EXPECT_EQ(tape_->TestReady(), 4013u);
  // A second unload finds nothing loaded and has a status of its own.
  EXPECT_EQ(tape_->Unload(&out), 4019u);
  EXPECT_EQ(Page0(), (std::vector<VLD_DESCRIPTOR>{kBot, {4096, 4, 0}, kEod}));
}

// Every way a write is finished flushes the cartridge's data before the control file that
// records its end.
TEST_F(TapeTest, FinishingAWriteFlushesTheDataThenTheControlFile) {
  // If the control file reached the disk first, a crash in between would leave it describing
  // blocks whose data was not stored.
  const std::vector<std::string> order = {
      "flush " + (fs::path(storage_) / VldExtentName(media_.guid, 0)).string(),
      "flush " + ControlPath()};
  VLD_MEDIA out{};
  for (const auto& c : Finishers(&out)) {
    ASSERT_TRUE(tape_->Loaded()) << c.what;
    ASSERT_EQ(tape_->Open(3), SVC_OK) << c.what;
    ASSERT_EQ(Write(Blocks(4, 1)), SVC_OK) << c.what;
    // Cleared after the write, so that flushes made while writing do not count.
    faults_.events.clear();
    SUP_IGNORE_STATUS(c.finish());  // reads and skips may meet the end of data
    const auto flushes = vld_fixture::Flushes(faults_.events);
    ASSERT_GE(flushes.size(), 2u) << c.what;
    // Just the first two flushes are compared, since a finisher such as erase may go on to change
    // the files and flush again.
    EXPECT_EQ(std::vector<std::string>(flushes.begin(), flushes.begin() + 2), order) << c.what;
    // Set position, skip and read leave the tape open, and the next Open would be refused. After
    // the close finisher this second close is refused, which does not matter.
    if (tape_->Loaded()) SUP_IGNORE_STATUS(tape_->Close());
  }
}

// A data flush that fails fails what finishes the write: neither the tape's record nor the
// drive element moves its end of data, and the next finish flushes again and records it.
TEST_F(TapeTest, FailedDataFlushFailsTheFinishAndRecordsNothing) {
  // Gives the tape a recorded end, 11, that a failed finish must leave alone.
  WriteTenAndSetmark();
  const std::string control = "flush " + ControlPath();
  VLD_MEDIA out{};
  for (const auto& c : Finishers(&out)) {
    ASSERT_EQ(tape_->Open(2), SVC_OK) << c.what;
    ASSERT_EQ(Write(Blocks(5, 2)), SVC_OK) << c.what;
    // The end the finish would have recorded: 11 + 5 = 16 in the first round, and five more in
    // each later one, because the tape is opened for append.
    const uint32_t end = tape_->Position();
    VLD_MEDIA before{};
    ASSERT_EQ(library_->ReadMedia(0, &before), SVC_OK);
    // Fails the next flush alone, so the Unload below gets through.
    faults_.failFlush = faults_.flushes + 1;
    faults_.events.clear();
    EXPECT_EQ(c.finish(), 122u) << c.what;
    EXPECT_TRUE(tape_->Loaded()) << c.what;
    const auto flushes = vld_fixture::Flushes(faults_.events);
    // One attempt and then nothing: after the failed data flush the control file must not be
    // touched. For erase and unload this also means that the tape stays loaded.
    EXPECT_EQ(flushes.size(), 1u) << c.what;
    EXPECT_EQ(std::count(flushes.begin(), flushes.end(), control), 0) << c.what;
    VLD_MEDIA recorded{};
    ASSERT_EQ(library_->ReadMedia(0, &recorded), SVC_OK);
    EXPECT_EQ(recorded.endOfData, before.endOfData) << c.what;
    EXPECT_EQ(recorded.endBytes, before.endBytes) << c.what;
    EXPECT_EQ(tape_->Media().endOfData, before.endOfData) << c.what;
    EXPECT_EQ(tape_->Media().endBytes, before.endBytes) << c.what;

    faults_.events.clear();
    // The data is still pending after the failure, so the unload flushes again and then records
    // the end that was held back.
    ASSERT_EQ(tape_->Unload(&out), SVC_OK) << c.what;
    EXPECT_EQ(vld_fixture::Flushes(faults_.events).back(), control) << c.what;
    EXPECT_EQ(out.endOfData, (VLD_POSITION{end, VLD_POSITION_BLOCK_KIND})) << c.what;
    ASSERT_EQ(library_->ReadMedia(0, &recorded), SVC_OK);
    EXPECT_EQ(recorded.endOfData, out.endOfData) << c.what;
    // The tape was unloaded, so the next finisher starts from the record the unload handed back.
    ASSERT_NO_FATAL_FAILURE(Load(&out));
  }
}

// A write that made a new extent file finishes with the file's data, then its folder, then the
// control file that records them; a failed folder flush fails the finish, which records
// nothing until a finish gets through.
TEST_F(TapeTest, ANewExtentsFolderIsFlushedBeforeTheControlFileRecordsIt) {
  const std::string extent =
      "flush " + (fs::path(storage_) / VldExtentName(media_.guid, 0)).string();
  const std::string folder = "flushdir " + fs::path(storage_).string();
  const std::string control = "flush " + ControlPath();
  // Taking the flushes also removes them, so the later check sees those of the next finish alone.
  const auto flushes = [this] { return vld_fixture::TakeFlushes(&faults_.events); };
  struct Case {
    const char* what;
    bool folderFails;
    uint32_t closed;
    std::vector<std::string> flushed;
  } cases[] = {
      {"the folder flushed", false, SVC_OK, {extent, folder, control}},
      {"the folder flush fails", true, 122, {extent, folder}},
  };
  for (const auto& c : cases) {
    // Erased, the cartridge has no extent file left: the next write makes extent 0 anew.
    ASSERT_EQ(tape_->Erase(false), SVC_OK) << c.what;
    ASSERT_FALSE(fs::exists(fs::path(storage_) / VldExtentName(media_.guid, 0))) << c.what;
    ASSERT_EQ(tape_->Open(3), SVC_OK) << c.what;
    ASSERT_EQ(Write(Blocks(4, 1)), SVC_OK) << c.what;
    VLD_MEDIA before{};
    ASSERT_EQ(library_->ReadMedia(0, &before), SVC_OK);
    // Fails just the next folder flush; the extent's own flush before it still succeeds.
    if (c.folderFails) faults_.failDirectoryFlush = faults_.directoryFlushes + 1;
    faults_.events.clear();
    EXPECT_EQ(tape_->Close(), c.closed) << c.what;
    EXPECT_EQ(flushes(), c.flushed) << c.what;
    if (c.closed == SVC_OK) continue;
    VLD_MEDIA recorded{};
    ASSERT_EQ(library_->ReadMedia(0, &recorded), SVC_OK);
    EXPECT_EQ(recorded.endOfData, before.endOfData) << c.what;
    EXPECT_EQ(tape_->Media().endOfData, before.endOfData) << c.what;
    // The failed close has flushed the extent, but the new file's folder entry is still not
    // stored, so the next finish has to go through the extent, the folder and the control file
    // again before it records the end.
    EXPECT_EQ(tape_->SetPosition(0), SVC_OK) << c.what << ": the next finish";
    EXPECT_EQ(flushes(), (std::vector<std::string>{extent, folder, control})) << c.what;
    EXPECT_EQ(tape_->Media().endOfData, (VLD_POSITION{4, VLD_POSITION_BLOCK_KIND})) << c.what;
  }
}

TEST_F(TapeTest, StateErrors) {
  // The fixture has already loaded the tape, and a second load is refused instead of replacing it.
  EXPECT_EQ(tape_->Load(ControlPath(), media_), 4020u);
  // Nothing has been opened yet, so there is nothing to close.
  EXPECT_EQ(tape_->Close(), SVC_NOT_HANDLED);
  EXPECT_EQ(tape_->Open(7), SVC_BAD_ARGUMENT);
  ASSERT_EQ(tape_->Open(1), SVC_OK);
  EXPECT_EQ(tape_->Open(1), SVC_NOT_HANDLED);
  tape_->Eject();
  EXPECT_EQ(tape_->TestReady(), 4013u);
  // The count starts at 5 to show that a refused write sets it to 0, so a caller does not take an
  // old value for blocks written.
  uint32_t written = 5;
  const auto data = Blocks(1, 1);
  EXPECT_EQ(tape_->Write(0, 1, data.data(), &written), SVC_BAD_ARGUMENT);
  EXPECT_EQ(written, 0u);
}

}  // namespace
