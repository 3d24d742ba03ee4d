// The removable disk's medium on real files in the test's folder: the control record's bytes,
// opens by mode, reads that meet marks, data files of 262,136 blocks, the mark table's end,
// damaged records left as they are, erase, and commits that fail without harm.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rmdmedia.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "vld_fixture.h"

namespace {

namespace fs = std::filesystem;
using vld_fixture::FileBytes;

// Byte i holds i / 5 + seed modulo 256, so the pattern repeats after 1,280 bytes, which does not
// divide a 4,096-byte block. Block 0 starts with the seed, block 1 with seed + 51 (4096 / 5 = 819,
// 819 % 256 = 51), and block 5 is the first to repeat block 0. In the runs of up to five blocks
// used here, a swapped or shifted block therefore shows.
std::vector<uint8_t> Blocks(uint32_t blocks, uint8_t seed) {
  std::vector<uint8_t> data(uint64_t{blocks} * RMD_BLOCK_BYTES);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 5 + seed);
  return data;
}

TEST(RmdRecord, GoldenBytesRoundTripAndDamage) {
  RMD_RECORD r{};
  r.created = 0x11223344;
  r.random = 0x55667788;
  r.blockSize = 4096;
  r.blockCount = 900;
  r.markCapacity = 1979;
  r.markCount = 3;
  r.marks[0] = 10;
  // Two marks may stand at the same block: the order check refuses a mark below its predecessor,
  // not one equal to it.
  r.marks[1] = 10;
  r.marks[2] = 700;
  // Bit 1 of the first kinds word makes mark 1 a setmark, while marks 0 and 2 keep their bits
  // clear.
  r.kinds[0] = 0x2;
  // The 0xAA fill shows any byte the put leaves unwritten: the second put below starts from zeros
  // and must give the same bytes.
  std::vector<uint8_t> b(RMD_RECORD_BYTES, 0xAA);
  RmdPutRecord(r, b.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 4), "RKDK");
  // The marks start at byte 28 and take 1979 * 4 = 7916 bytes, so the kinds start at 7944. One bit
  // for each mark needs 62 words, 248 bytes, which end at 8192; the word at 8188 is the last.
  const std::vector<std::pair<size_t, uint32_t>> words = {
      {4, 0x11223344}, {8, 0x55667788}, {12, 4096}, {16, 900}, {20, 1979}, {24, 3},
      {28, 10},        {32, 10},        {36, 700},  {40, 0},   {7944, 2},  {8188, 0}};
  for (const auto& [at, value] : words) EXPECT_EQ(bytes::GetU32(b.data() + at), value) << at;
  RMD_RECORD back{};
  ASSERT_EQ(RmdGetRecord(b.data(), b.size(), &back), SVC_OK);
  EXPECT_TRUE(RmdIsSetmark(back, 1));
  EXPECT_FALSE(RmdIsSetmark(back, 0));
  std::vector<uint8_t> again(RMD_RECORD_BYTES);
  RmdPutRecord(back, again.data());
  EXPECT_EQ(again, b);
  // Every length tried, 0 to 8148 in steps of 97, is short of a whole record and must be refused.
  for (size_t length = 0; length < b.size(); length += 97) {
    EXPECT_EQ(RmdGetRecord(b.data(), length, &back), SVC_BAD_ARGUMENT) << length;
  }
  struct Damage {
    const char* what;
    size_t at;
    uint32_t value;
    uint32_t status;
  };
  // Each case changes one word of a fresh copy, so one check at a time is met. 800 in mark 1 is
  // within the 900 blocks but above mark 2's 700, which breaks just the order. 901 is one past the
  // highest legal place, since a mark may stand at the end of data. A wrong magic has a status of
  // its own, apart from a damaged record's.
  const std::vector<Damage> damage = {{"magic", 0, 0x4B444B53, SVC_NO_MORE},
                                      {"block size", 12, 512, SVC_BAD_ARGUMENT},
                                      {"capacity", 20, 2000, SVC_BAD_ARGUMENT},
                                      {"mark count", 24, 1980, SVC_BAD_ARGUMENT},
                                      {"marks out of order", 32, 800, SVC_BAD_ARGUMENT},
                                      {"mark past the end", 36, 901, SVC_BAD_ARGUMENT}};
  for (const Damage& d : damage) {
    std::vector<uint8_t> bad = b;
    bytes::PutU32(bad.data() + d.at, d.value);
    EXPECT_EQ(RmdGetRecord(bad.data(), bad.size(), &back), d.status) << d.what;
  }
  EXPECT_EQ(RmdDataFileName(1), "0001$rmd.dat");
}

class RmdTest : public vld_fixture::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    files_ = std::make_unique<vld_fixture::FaultFiles>(&faults_);
    folder_ = (root_ / "volume" / RMD_FOLDER_NAME).string();
    // Just the parent is made; the medium's own folder is left for an open to create.
    fs::create_directories(root_ / "volume");
    medium_ = std::make_unique<RmdMedium>(*files_, folder_, 0);
  }
  uint32_t Write(const std::vector<uint8_t>& data) {
    uint32_t written = 0;
    const uint32_t blocks = static_cast<uint32_t>(data.size() / RMD_BLOCK_BYTES);
    const uint32_t status = medium_->Write(RMD_BLOCK_BYTES, blocks, data.data(), &written);
    // The count is held to the whole request on success alone, as a failed write may have stored
    // part of it. A test that cares about the partial count calls the medium directly.
    EXPECT_EQ(written, status == SVC_OK ? blocks : written);
    return status;
  }
  uint32_t Read(uint32_t length, std::vector<uint8_t>* data) {
    // The buffer is cut to the blocks reported, so a read that meets a mark or the end of data
    // leaves it empty, and a comparison with the expected data checks the length too.
    data->assign(length, 0xEE);
    uint32_t size = 0, blocks = 0;
    const uint32_t status = medium_->Read(length, data->data(), &size, &blocks);
    data->resize(uint64_t{blocks} * RMD_BLOCK_BYTES);
    return status;
  }
  // Reads the control file and not the medium's memory, so it shows what a commit has stored, even
  // while the medium is open. The check is an EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  RMD_RECORD OnDisk() {
    const auto bytes = FileBytes(medium_->ControlPath());
    RMD_RECORD r{};
    EXPECT_EQ(RmdGetRecord(bytes.data(), bytes.size(), &r), SVC_OK);
    return r;
  }
  // The record on disk as if the medium held `blocks` blocks.
  void RecordBlockCount(uint32_t blocks) {
    // Changes the count and keeps the rest of the record, without touching the data files. Call it
    // between Close and the next Open, which takes its end of data from the record.
    RMD_RECORD r = OnDisk();
    r.blockCount = blocks;
    std::vector<uint8_t> bytes(RMD_RECORD_BYTES);
    RmdPutRecord(r, bytes.data());
    vld_fixture::WriteFileBytes(medium_->ControlPath(), bytes);
  }
  // Declared before the medium that is built on it, so it is destroyed after it.
  std::unique_ptr<VldFiles> files_;
  std::string folder_;
  std::unique_ptr<RmdMedium> medium_;
};

TEST_F(RmdTest, NewMediumInAppendModeGetsARecordAndDataFileZero) {
  ASSERT_EQ(medium_->Open(RMD_OPEN_APPEND), SVC_OK);
  EXPECT_EQ(fs::file_size(medium_->ControlPath()), 8192u);
  EXPECT_EQ(OnDisk().blockCount, 0u);
  EXPECT_EQ(OnDisk().markCapacity, 1979u);
  const auto data = Blocks(3, 1);
  ASSERT_EQ(Write(data), SVC_OK);
  EXPECT_EQ(FileBytes(fs::path(folder_) / "0000$rmd.dat"), data);
  ASSERT_EQ(medium_->Close(), SVC_OK);
  EXPECT_EQ(OnDisk().blockCount, 3u);
  // A commit writes the record under this name and renames it over the control file, so nothing is
  // left of it after a success.
  EXPECT_FALSE(fs::exists(medium_->ControlPath() + ".new"));
}

TEST_F(RmdTest, ReadsMeetMarksBetweenBlocks) {
  ASSERT_EQ(medium_->Open(RMD_OPEN_OVERWRITE), SVC_OK);
  const auto first = Blocks(5, 1);
  const auto second = Blocks(4, 2);
  ASSERT_EQ(Write(first), SVC_OK);
  // The medium becomes blocks 0 to 4, a filemark at 5, blocks 5 to 8 and a setmark at 9. Kind 2
  // writes filemarks and kind 1 setmarks.
  ASSERT_EQ(medium_->WriteMarks(2, 1), SVC_OK);
  ASSERT_EQ(Write(second), SVC_OK);
  ASSERT_EQ(medium_->WriteMarks(1, 1), SVC_OK);
  ASSERT_EQ(medium_->Close(), SVC_OK);

  ASSERT_EQ(medium_->Open(RMD_OPEN_READ), SVC_OK);
  ASSERT_EQ(medium_->SetPosition(3), SVC_OK);
  std::vector<uint8_t> back;
  // Sixteen blocks are asked for, but a read ends before a mark. The next read reports the mark
  // without data and steps over it, so the one after continues with block 5.
  EXPECT_EQ(Read(64 * 1024, &back), SVC_OK) << "two blocks before the filemark";
  EXPECT_EQ(back, std::vector<uint8_t>(first.begin() + 3 * 4096, first.end()));
  EXPECT_EQ(Read(64 * 1024, &back), 4004u);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(Read(64 * 1024, &back), SVC_OK);
  EXPECT_EQ(back, second);
  EXPECT_EQ(Read(64 * 1024, &back), 4005u) << "the setmark at the end of data is met";
  EXPECT_EQ(Read(64 * 1024, &back), 4042u);
  struct Skip {
    uint32_t from, kind, count, status, position;
  };
  // Kind 1 passes the filemark at 5 and finds the setmark at 9. Kind 2 with count 2 passes the
  // filemark and is stopped by the setmark. Kind 0 counts marks of both kinds, so a third one runs
  // into the end of data. A count of 0 stays where it is.
  const std::vector<Skip> skips = {{0, 0, 1, SVC_OK, 5},
                                   {0, 1, 1, SVC_OK, 9},
                                   {0, 2, 2, 4005, 9},
                                   {0, 0, 3, 4042, 9},
                                   {0, 2, 0, SVC_OK, 0}};
  for (const Skip& s : skips) {
    ASSERT_EQ(medium_->SetPosition(s.from), SVC_OK);
    EXPECT_EQ(medium_->SkipToMark(s.kind, s.count), s.status) << s.kind << " " << s.count;
    EXPECT_EQ(medium_->Position(), s.position) << s.kind << " " << s.count;
  }
  // The last skip left the position at 0, so the 9 shows that a seek past the end fails and still
  // moves to the end of data.
  EXPECT_EQ(medium_->SetPosition(10), 4042u);
  EXPECT_EQ(medium_->Position(), 9u);
  EXPECT_EQ(Write(Blocks(1, 1)), 4423u) << "read mode";
  EXPECT_EQ(medium_->WriteMarks(2, 1), 4423u);
  ASSERT_EQ(medium_->Close(), SVC_OK);
  EXPECT_EQ(medium_->Close(), SVC_NOT_HANDLED);
}

TEST_F(RmdTest, BlocksPastTheFirstFileGoToDataFileOne) {
  ASSERT_EQ(medium_->Open(RMD_OPEN_OVERWRITE), SVC_OK);
  // Data file 0 ends at block 262,136: the record says so, and file 0 is sparse.
  SVC_HANDLE file = 0;
  ASSERT_EQ(files_->Open((fs::path(folder_) / "0000$rmd.dat").string(),
                         VldFiles::kReadWrite | VldFiles::kCreate, &file),
            SVC_OK);
  // Extending the file gives it its length without writing about 1 GiB of blocks.
  ASSERT_EQ(files_->Extend(file, uint64_t{RMD_BLOCKS_PER_FILE - 2} * 4096), SVC_OK);
  ASSERT_EQ(files_->Close(file), SVC_OK);
  ASSERT_EQ(medium_->Close(), SVC_OK);
  // The count is patched after Close, so that no commit of the open medium can overwrite it.
  RecordBlockCount(RMD_BLOCKS_PER_FILE - 2);

  ASSERT_EQ(medium_->Open(RMD_OPEN_APPEND), SVC_OK);
  EXPECT_EQ(medium_->Position(), RMD_BLOCKS_PER_FILE - 2);
  // Writing starts at block 262,134: two blocks fill data file 0 up to 262,136, and the other
  // three become the first of data file 1.
  const auto data = Blocks(5, 3);
  ASSERT_EQ(Write(data), SVC_OK);
  ASSERT_EQ(medium_->Close(), SVC_OK);
  EXPECT_EQ(fs::file_size(fs::path(folder_) / "0000$rmd.dat"),
            uint64_t{RMD_BLOCKS_PER_FILE} * 4096);
  EXPECT_EQ(FileBytes(fs::path(folder_) / "0001$rmd.dat"),
            std::vector<uint8_t>(data.begin() + 2 * 4096, data.end()));
  ASSERT_EQ(medium_->Open(RMD_OPEN_READ), SVC_OK);
  ASSERT_EQ(medium_->SetPosition(RMD_BLOCKS_PER_FILE - 2), SVC_OK);
  std::vector<uint8_t> back;
  EXPECT_EQ(Read(64 * 1024, &back), SVC_OK) << "a read across the two files";
  EXPECT_EQ(back, data);
  EXPECT_EQ(Read(64 * 1024, &back), 4042u);
}

// A write that runs from data file 0 into file 1 flushes file 0 before it leaves it, since the
// commits after it flush only file 1 and their records count file 0's blocks; a failed flush
// fails the write there and is tried again by the next commit.
TEST_F(RmdTest, TheDataFileLeftBehindIsFlushedBeforeTheMediumMovesOn) {
  const std::string file0 = (fs::path(folder_) / "0000$rmd.dat").string();
  const std::string file1 = (fs::path(folder_) / "0001$rmd.dat").string();
  // File 0 really holds one block; the patched record alone puts the append position two blocks
  // before its end. An ASSERT that fails in the lambda leaves just the lambda, hence the
  // ASSERT_NO_FATAL_FAILURE around its calls.
  const auto startNearTheEndOfFileZero = [&] {
    ASSERT_EQ(medium_->Open(RMD_OPEN_OVERWRITE), SVC_OK);
    ASSERT_EQ(Write(Blocks(1, 1)), SVC_OK);
    ASSERT_EQ(medium_->Close(), SVC_OK);
    RecordBlockCount(RMD_BLOCKS_PER_FILE - 2);
    ASSERT_EQ(medium_->Open(RMD_OPEN_APPEND), SVC_OK);
  };
  ASSERT_NO_FATAL_FAILURE(startNearTheEndOfFileZero());
  // Drops the events of the preparation, whose flushes of file 0 would otherwise be found first.
  faults_.events.clear();
  ASSERT_EQ(Write(Blocks(5, 3)), SVC_OK);
  ASSERT_EQ(medium_->Close(), SVC_OK);
  const std::vector<std::string>& events = faults_.events;
  const auto left = std::find(events.begin(), events.end(), "flush " + file0);
  const auto record =
      std::find(events.begin(), events.end(), "flush " + medium_->ControlPath() + ".new");
  ASSERT_NE(left, events.end()) << testing::PrintToString(events);
  EXPECT_LT(left, std::find(events.begin(), events.end(), "close " + file0));
  EXPECT_LT(left, record);
  // If file 1 were not flushed, find would give end(), which is not before the record, and the
  // check would fail.
  EXPECT_LT(std::find(events.begin(), events.end(), "flush " + file1), record);
  EXPECT_EQ(OnDisk().blockCount, RMD_BLOCKS_PER_FILE + 3);

  ASSERT_NO_FATAL_FAILURE(startNearTheEndOfFileZero());
  // The fault is set after the preparation, so it strikes the flush of file 0 inside the write and
  // not one of the earlier commits.
  faults_ = {};
  faults_.failFlush = 1;
  uint32_t written = 0;
  const auto data = Blocks(5, 4);
  EXPECT_EQ(medium_->Write(RMD_BLOCK_BYTES, 5, data.data(), &written), 122u);
  EXPECT_EQ(written, 2u) << "what reached file 0";
  // The first half of the test created file 1, so its absence also shows that opening to overwrite
  // removed the old data files.
  EXPECT_FALSE(fs::exists(file1));
  faults_.events.clear();
  ASSERT_EQ(medium_->Close(), SVC_OK);
  EXPECT_EQ(faults_.events.front(), "flush " + file0) << testing::PrintToString(faults_.events);
  // 262,134 and the two blocks that reached file 0 make 262,136: the blocks reported as written
  // are kept although the write failed.
  EXPECT_EQ(OnDisk().blockCount, RMD_BLOCKS_PER_FILE);
}

TEST_F(RmdTest, TheMarkAfterTheLastTheTableHoldsIsRefused) {
  ASSERT_EQ(medium_->Open(RMD_OPEN_OVERWRITE), SVC_OK);
  // 1,978 filemarks and one setmark fill the 1,979 places, all at block 0. The setmark takes the
  // last index, 1978, so its kind bit is tested at the table's end.
  ASSERT_EQ(medium_->WriteMarks(2, RMD_MARK_CAPACITY - 1), SVC_OK);
  ASSERT_EQ(medium_->WriteMarks(1, 1), SVC_OK);
  EXPECT_EQ(medium_->WriteMarks(2, 1), 4034u);
  // The medium is still open here, so it was WriteMarks and not Close that stored the marks.
  EXPECT_EQ(OnDisk().markCount, RMD_MARK_CAPACITY) << "the record was written first";
  EXPECT_TRUE(RmdIsSetmark(OnDisk(), RMD_MARK_CAPACITY - 1));
}

TEST_F(RmdTest, DamagedRecordIsLeftAsItIs) {
  fs::create_directories(folder_);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // This one has a record's full length, so it is refused for its magic and not for its size.
  std::vector<uint8_t> wrongMagic(RMD_RECORD_BYTES, 0);
  std::memcpy(wrongMagic.data(), "RKDX", 4);
  const std::vector<Case> cases = {{"short", std::vector<uint8_t>(100, 7)}, {"magic", wrongMagic}};
  for (const Case& c : cases) {
    vld_fixture::WriteFileBytes(medium_->ControlPath(), c.bytes);
    for (uint32_t mode : {RMD_OPEN_READ, RMD_OPEN_APPEND}) {
      EXPECT_EQ(medium_->Open(mode), 4014u) << c.what << " " << mode;
      EXPECT_EQ(FileBytes(medium_->ControlPath()), c.bytes) << c.what;
    }
  }
  ASSERT_EQ(medium_->Open(RMD_OPEN_OVERWRITE), SVC_OK) << "overwriting makes a new medium";
  EXPECT_EQ(OnDisk().blockCount, 0u);
}

TEST_F(RmdTest, EraseLeavesNothingOfTheMedium) {
  ASSERT_EQ(medium_->Open(RMD_OPEN_OVERWRITE), SVC_OK);
  ASSERT_EQ(Write(Blocks(4, 1)), SVC_OK);
  ASSERT_EQ(medium_->WriteMarks(2, 1), SVC_OK);
  ASSERT_EQ(medium_->Erase(false), SVC_OK);
  EXPECT_FALSE(fs::exists(folder_));
  ASSERT_EQ(medium_->Close(), SVC_OK);
  // With the folder gone, a read open still succeeds and shows an empty medium, whose first read
  // is at the end of data.
  ASSERT_EQ(medium_->Open(RMD_OPEN_READ), SVC_OK);
  std::vector<uint8_t> back;
  EXPECT_EQ(Read(4096, &back), 4042u);
}

// A commit that fails at its write, flush or rename keeps the previous record whole.
TEST_F(RmdTest, FailedCommitKeepsThePreviousRecord) {
  ASSERT_EQ(medium_->Open(RMD_OPEN_OVERWRITE), SVC_OK);
  ASSERT_EQ(Write(Blocks(2, 1)), SVC_OK);
  ASSERT_EQ(medium_->Close(), SVC_OK);
  const auto before = FileBytes(medium_->ControlPath());
  using vld_fixture::Faults;
  struct Step {
    uint32_t Faults::*field;
  };
  for (const Step& step :
       {Step{&Faults::failWrite}, Step{&Faults::failFlush}, Step{&Faults::failRename}}) {
    // Opened before the fault is set, so that the fault strikes the commit made by WriteMarks.
    ASSERT_EQ(medium_->Open(RMD_OPEN_APPEND), SVC_OK);
    faults_ = {};
    faults_.*step.field = 1;
    EXPECT_NE(medium_->WriteMarks(2, 1), SVC_OK);
    EXPECT_EQ(FileBytes(medium_->ControlPath()), before);
    EXPECT_FALSE(fs::exists(medium_->ControlPath() + ".new"));
    faults_ = {};
    // The medium is replaced without a Close, which could commit the refused mark and change the
    // record the next round compares with. The new one starts from the record on disk.
    medium_ = std::make_unique<RmdMedium>(*files_, folder_, 0);
  }
}

// The record names the data files written since the last commit, and its rename is the
// commit: both last a crash only once the medium's folder is flushed after the rename, and a
// failed folder flush fails the commit.
TEST_F(RmdTest, ACommitFlushesTheMediumsFolderAfterTheRecordsRename) {
  ASSERT_EQ(medium_->Open(RMD_OPEN_OVERWRITE), SVC_OK);
  ASSERT_EQ(Write(Blocks(2, 1)), SVC_OK);
  faults_.events.clear();
  ASSERT_EQ(medium_->Close(), SVC_OK);
  const std::string recordFlush = "flush " + medium_->ControlPath() + ".new";
  const auto flushed = std::find(faults_.events.begin(), faults_.events.end(), recordFlush);
  ASSERT_NE(flushed, faults_.events.end()) << testing::PrintToString(faults_.events);
  // The search starts at the record's flush, so a folder flush made before it does not count.
  EXPECT_NE(std::find(flushed, faults_.events.end(), "flushdir " + folder_), faults_.events.end())
      << testing::PrintToString(faults_.events);
  EXPECT_EQ(OnDisk().blockCount, 2u);

  ASSERT_EQ(medium_->Open(RMD_OPEN_APPEND), SVC_OK);
  faults_ = {};
  faults_.failDirectoryFlush = 1;
  EXPECT_EQ(medium_->WriteMarks(2, 1), 122u);
}

}  // namespace

namespace {

// The older disk format: the same record, data files of 524,280 blocks, only ever read.
class LegacyTest : public vld_fixture::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    if (HasFatalFailure()) return;
    files_ = std::make_unique<vld_fixture::FaultFiles>(&faults_);
    folder_ = root_ / "legacy";
    // The folder is made here because this format is read and not created by the medium.
    fs::create_directories(folder_);
    medium_ = std::make_unique<RmdMedium>(*files_, folder_.string(), 0, RMD_LEGACY);
  }
  // A medium of `blocks` blocks whose data file 1 holds `tail` and whose file 0 is sparse.
  void MakeMedium(uint32_t blocks, const std::vector<uint8_t>& tail) {
    RMD_RECORD r{};
    r.blockSize = 4096;
    r.markCapacity = RMD_MARK_CAPACITY;
    r.blockCount = blocks;
    r.markCount = 1;
    // The mark stands at block 524,281, so one block of data file 1 lies before it.
    r.marks[0] = DSK_BLOCKS_PER_FILE + 1;
    std::vector<uint8_t> bytes(RMD_RECORD_BYTES);
    RmdPutRecord(r, bytes.data());
    vld_fixture::WriteFileBytes(folder_ / DSK_CONTROL_NAME, bytes);
    std::ofstream(folder_ / "0000$dsk.dat").close();
    fs::resize_file(folder_ / "0000$dsk.dat", uint64_t{DSK_BLOCKS_PER_FILE} * 4096);
    vld_fixture::WriteFileBytes(folder_ / "0001$dsk.dat", tail);
  }
  std::vector<fs::path> Entries() const {
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(folder_)) entries.push_back(e.path());
    // The directory iterator gives no fixed order, and the lists are compared whole.
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  std::unique_ptr<VldFiles> files_;
  fs::path folder_;
  std::unique_ptr<RmdMedium> medium_;
};

TEST_F(LegacyTest, WithoutAControlFileNothingIsCreated) {
  EXPECT_EQ(medium_->Check(), 4013u);
  EXPECT_TRUE(Entries().empty());
  // The length is right, so the refusal comes from the contents; it has the same status as a
  // missing file.
  vld_fixture::WriteFileBytes(folder_ / DSK_CONTROL_NAME, std::vector<uint8_t>(8192, 1));
  EXPECT_EQ(medium_->Check(), 4013u) << "not our magic";
  EXPECT_EQ(FileBytes(folder_ / DSK_CONTROL_NAME), std::vector<uint8_t>(8192, 1));
}

TEST_F(LegacyTest, IsWriteProtectedAndReadsStopAtItsEnd) {
  // Data file 1 holds five blocks, the record says three: two before a mark and one after.
  std::vector<uint8_t> tail(5 * 4096);
  // Each block is filled with its number in the file plus one, 1 to 5, so a single byte tells
  // which block was read.
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(i / 4096 + 1);
  MakeMedium(DSK_BLOCKS_PER_FILE + 3, tail);
  ASSERT_EQ(medium_->Check(), SVC_OK);
  const auto before = Entries();
  EXPECT_EQ(medium_->Open(RMD_OPEN_APPEND), 4041u);
  EXPECT_EQ(medium_->Open(RMD_OPEN_OVERWRITE), 4041u);
  ASSERT_EQ(medium_->Open(RMD_OPEN_READ), SVC_OK);
  // Starts at 9 to show that a refused write sets the count to 0.
  uint32_t written = 9;
  // The medium is open for reading, yet the answer is write protection and not the read mode's
  // 4423 that the newer format gives.
  EXPECT_EQ(medium_->Write(4096, 1, tail.data(), &written), 4041u);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(medium_->WriteMarks(2, 1), 4041u);
  EXPECT_EQ(medium_->Erase(false), 4041u);

  ASSERT_EQ(medium_->SetPosition(DSK_BLOCKS_PER_FILE), SVC_OK);
  std::vector<uint8_t> back(64 * 1024);
  uint32_t size = 0, blocks = 0;
  EXPECT_EQ(medium_->Read(65536, back.data(), &size, &blocks), SVC_OK);
  EXPECT_EQ(blocks, 1u) << "block 524,280 is data file 1's first; the mark follows it";
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(medium_->Read(65536, back.data(), &size, &blocks), 4004u);
  EXPECT_EQ(medium_->Read(65536, back.data(), &size, &blocks), SVC_OK);
  // Four blocks of the file remain after the mark, but the record ends at 524,283, so the blocks
  // filled with 2 and 3 are returned and those with 4 and 5 stay out of reach.
  EXPECT_EQ(blocks, 2u) << "the record's block count ends the read, not the file";
  EXPECT_EQ(back[0], 2);
  EXPECT_EQ(back[4096], 3);
  EXPECT_EQ(medium_->Read(65536, back.data(), &size, &blocks), 4042u);
  ASSERT_EQ(medium_->Close(), SVC_OK);
  EXPECT_EQ(Entries(), before);
  EXPECT_EQ(FileBytes(folder_ / "0001$dsk.dat"), tail);
}

}  // namespace
