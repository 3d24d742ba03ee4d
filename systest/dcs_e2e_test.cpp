// The device controller's data path end to end: krlinsdr as the catalog server with the
// device controller, the version 7 formatter and the file tape drive in its install tree (and
// the encryption driver for encrypted media); a krsysdcs client allocates the drive over TCP,
// formats its medium, writes 100 MiB of tape-format records in a session and reads them back
// after a restart of the service; a writer killed in mid-session leaves its records and the
// session's end; an AES-formatted medium mounts again, and its records read back while it stays
// mounted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dcs_e2e_fixture.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;

constexpr char kDrive[] = "file1";
constexpr uint64_t kMiB = 0x100000;
constexpr char kAes256[] = "80000004";
constexpr char kKeyText[] = "Tape-Key-Alpha-7";
constexpr char kEncryptionDriver[] = "Encryption Driver (256-bit AES)";

// A record of the test: its data size and the seed its bytes are made from.
struct Record {
  uint32_t size;
  uint32_t seed;
};

class DcsDataPathTest : public dcs_e2e::DcsServiceTest {
 protected:
  virtual std::string FormatStep() const { return "format:E2E-1"; }

  // The steps that format the medium and write the records in one session.
  std::vector<std::string> WriteSteps(const std::vector<Record>& records) const;
  // The first `count` records read back whole, each at the position its write reply gave.
  static void ExpectRecordsReadBack(const std::vector<Line>& back,
                                    const std::vector<Record>& records,
                                    const std::vector<std::string>& positions, size_t count);

  std::string MediumBytes() const {
    std::ifstream in(tapes_ / (std::string(kDrive) + ".tape"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// With the encryption driver, whose instances autodetection makes; media formatted with
// 256-bit AES.
class DcsEncryptedMediumTest : public DcsDataPathTest {
 protected:
  void InstallMore(InstallTree& tree) override { InstallEncryption(tree); }

  void SetUp() override {
    DcsDataPathTest::SetUp();
    if (HasFatalFailure()) return;
    // The probe's instances start after the profile's modules.
    ASSERT_TRUE(WaitForLog(std::string("Ins: Instance ") + kEncryptionDriver +
                           " of driver crs has been started"))
        << testing::PrintToString(catalog_.Matching("Ins:"));
  }

  std::string FormatStep() const override {
    return std::string("format:E2E-1:") + kAes256 + ":" + kKeyText;
  }
};

// The sizes around the edges of the formatter's blocks and frames, then whole records and
// short ones between them, to 100 MiB in all.
std::vector<Record> Records() {
  std::vector<Record> records;
  uint32_t seed = 1;
  uint64_t total = 0;
  for (uint32_t size : {0u, 1u, 63u, 64u, 65u, 4095u, 0x100000u}) {
    records.push_back({size, seed++});
    total += size;
  }
  for (int i = 0; total < 100 * kMiB; ++i) {
    const uint32_t size = i % 3 == 0 ? 65u : 0x100000u;
    records.push_back({size, seed++});
    total += size;
  }
  return records;
}

// The bytes krsysdcs makes a record's data of.
uint8_t Byte(size_t at, uint32_t seed) {
  return static_cast<uint8_t>((at * 131 + seed * 7 + (at >> 12) + (seed >> 3)) & 0xFF);
}

std::string RecordBytes(const Record& record, size_t count) {
  std::string bytes(std::min<size_t>(count, record.size), '\0');
  for (size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>(Byte(at, record.seed));
  return bytes;
}

std::vector<std::string> DcsDataPathTest::WriteSteps(const std::vector<Record>& records) const {
  std::vector<std::string> steps = {std::string("alloc:") + kDrive,
                                    "lock",
                                    "mount",
                                    "into:6",
                                    FormatStep(),
                                    "buffer",
                                    "open:2",
                                    "begin"};
  for (const Record& record : records)
    steps.push_back("write:" + std::to_string(record.size) + ":" + std::to_string(record.seed));
  return steps;
}

void DcsDataPathTest::ExpectRecordsReadBack(const std::vector<Line>& back,
                                            const std::vector<Record>& records,
                                            const std::vector<std::string>& positions,
                                            size_t count) {
  const std::string seen = Describe(back);
  for (size_t i = 0; i < count; ++i) {
    const Line* line = Find(back, "read", i);
    ASSERT_NE(line, nullptr) << i << "\n" << seen;
    ASSERT_EQ(line->status, 0u) << i << "\n" << seen;
    EXPECT_EQ(line->value, std::to_string(records[i].size) + ":" + std::to_string(records[i].seed) +
                               ":" + positions[i])
        << i << "\n"
        << seen;
  }
}

TEST_F(DcsDataPathTest, RecordsWrittenInASessionReadBackAfterARestart) {
  const std::vector<Record> records = Records();
  std::vector<std::string> steps = WriteSteps(records);
  for (const char* step : {"end", "close", "unlock", "release"}) steps.push_back(step);
  const std::vector<Line> written = RunDcs(steps);
  const std::string seen = Describe(written);
  for (const char* step :
       {"login", "alloc", "lock", "format", "open", "begin", "end", "close", "unlock", "release"}) {
    const Line* line = Find(written, step);
    ASSERT_NE(line, nullptr) << step << "\n" << seen;
    EXPECT_EQ(line->status, 0u) << step << "\n" << seen;
  }
  const Line* formatted = Find(written, "format");
  ASSERT_NE(formatted, nullptr);
  std::vector<std::string> positions;
  for (size_t i = 0; i < records.size(); ++i) {
    const Line* line = Find(written, "write", i);
    ASSERT_NE(line, nullptr) << i << "\n" << seen;
    ASSERT_EQ(line->status, 0u) << i << "\n" << seen;
    positions.push_back(line->value);
  }

  // The medium holds the records' bytes as they were written.
  const std::string medium = MediumBytes();
  const std::string sample = RecordBytes(records.back(), 4096);
  ASSERT_EQ(sample.size(), 4096u);
  EXPECT_NE(std::search(medium.begin(), medium.end(),
                        std::boyer_moore_searcher(sample.begin(), sample.end())),
            medium.end())
      << medium.size() << " bytes on the medium";

  ASSERT_NO_FATAL_FAILURE(Restart());

  std::vector<std::string> reads = {std::string("alloc:") + kDrive, "lock", "mount", "buffer",
                                    "open:1"};
  for (size_t i = 0; i <= records.size(); ++i) reads.push_back("read");
  for (const char* step : {"close", "unlock", "release"}) reads.push_back(step);
  const std::vector<Line> back = RunDcs(reads);
  const std::string again = Describe(back);
  const Line* mounted = Find(back, "mount");
  ASSERT_NE(mounted, nullptr) << again;
  EXPECT_EQ(mounted->status, 0u) << again;
  // The mount finds the media object the format made.
  EXPECT_EQ(mounted->value, formatted->value) << again;
  ASSERT_NO_FATAL_FAILURE(ExpectRecordsReadBack(back, records, positions, records.size()));
  // Past the last record the stream's end of data.
  const Line* past = Find(back, "read", records.size());
  ASSERT_NE(past, nullptr) << again;
  EXPECT_EQ(past->status, 4042u) << again;
}

TEST_F(DcsDataPathTest, AnotherClientGetsTheDriveOnlyOnceItsHolderIsGone) {
  std::unique_ptr<InstallTree> tree = DcsTree();
  Process holder;
  ASSERT_TRUE(holder.Start(tree->Bin() / "krsysdcs",
                           {catalog_client::AdminLogin(), std::string("alloc:") + kDrive, "hold"}));
  const Line held = catalog_client::Parse(holder.WaitForLine("alloc "));
  ASSERT_EQ(held.status, 0u) << testing::PrintToString(holder.Seen());

  const std::vector<Line> refused = RunDcs({std::string("alloc:") + kDrive});
  const Line* busy = Find(refused, "alloc");
  ASSERT_NE(busy, nullptr) << Describe(refused);
  EXPECT_EQ(busy->status, 4000u) << Describe(refused);

  holder.Kill();
  EXPECT_EQ(holder.WaitForExit(), -1);
  // The service sees the connection drop and releases the drive; the next client gets it.
  uint32_t status = 4000;
  for (int attempt = 0; attempt < 50 && status == 4000; ++attempt) {
    const std::vector<Line> lines = RunDcs({std::string("alloc:") + kDrive, "release"});
    const Line* alloc = Find(lines, "alloc");
    ASSERT_NE(alloc, nullptr) << Describe(lines);
    status = alloc->status;
    if (status == 4000) usleep(100000);
  }
  EXPECT_EQ(status, 0u);
}

// One client writes 32 records of 1 MiB in place in a session, closes, opens the medium again
// and reads them back in place while it still holds the drive: identical bytes at the positions
// its write replies gave. Meanwhile another client is refused the drive, and gets it once the
// holder is killed.
TEST_F(DcsDataPathTest, AHolderReadsBackItsMiBRecordsInPlaceWhileAnotherWaitsForTheDrive) {
  std::vector<Record> records;
  for (uint32_t seed = 1; seed <= 32; ++seed) records.push_back({0x100000u, seed});
  std::vector<std::string> steps = WriteSteps(records);
  for (const char* step : {"end", "close", "open:1"}) steps.push_back(step);
  for (size_t i = 0; i < records.size(); ++i) steps.push_back("read");
  for (const char* step : {"close", "hold"}) steps.push_back(step);
  std::unique_ptr<InstallTree> tree = DcsTree();
  Process holder;
  ASSERT_NO_FATAL_FAILURE(StartDcs(&holder, tree.get(), catalog_client::AdminLogin(), steps));
  // The blank medium's mount answers as nothing readable; the format makes it one.
  for (const char* step :
       {"login", "alloc", "lock", "mount", "into", "format", "buffer", "open", "begin"}) {
    const Line line = catalog_client::Parse(holder.WaitForLine(std::string(step) + " "));
    if (std::string(step) != "mount") {
      ASSERT_EQ(line.status, 0u) << step << testing::PrintToString(holder.Seen());
    }
  }
  std::vector<std::string> positions;
  for (size_t i = 0; i < records.size(); ++i) {
    const Line line = catalog_client::Parse(holder.WaitForLine("write "));
    ASSERT_EQ(line.status, 0u) << i << testing::PrintToString(holder.Seen());
    positions.push_back(line.value);
  }
  for (const char* step : {"end", "close", "open"}) {
    const Line line = catalog_client::Parse(holder.WaitForLine(std::string(step) + " "));
    ASSERT_EQ(line.status, 0u) << step << testing::PrintToString(holder.Seen());
  }
  std::vector<Line> back;
  for (size_t i = 0; i < records.size(); ++i)
    back.push_back(catalog_client::Parse(holder.WaitForLine("read ")));
  ASSERT_NO_FATAL_FAILURE(ExpectRecordsReadBack(back, records, positions, records.size()));
  const Line closed = catalog_client::Parse(holder.WaitForLine("close "));
  EXPECT_EQ(closed.status, 0u) << testing::PrintToString(holder.Seen());
  // Each write reply gave a position of its own.
  std::vector<std::string> distinct = positions;
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end())
      << testing::PrintToString(positions);

  // The waiting client is refused while the holder lives, and allocates once it is gone.
  std::unique_ptr<InstallTree> waiterTree = DcsTree();
  Process waiter;
  ASSERT_NO_FATAL_FAILURE(StartDcs(
      &waiter, waiterTree.get(), catalog_client::AdminLogin(),
      {std::string("alloc:") + kDrive, "hold", std::string("alloc:") + kDrive, "release"}));
  const Line refused = catalog_client::Parse(waiter.WaitForLine("alloc "));
  EXPECT_EQ(refused.status, 4000u) << testing::PrintToString(waiter.Seen());
  holder.Kill();
  EXPECT_EQ(holder.WaitForExit(), -1);
  ASSERT_TRUE(BecomesFree(kDrive));
  waiter.CloseInput();
  const Line allocated = catalog_client::Parse(waiter.WaitForLine("alloc "));
  EXPECT_EQ(allocated.status, 0u) << testing::PrintToString(waiter.Seen());
  const Line released = catalog_client::Parse(waiter.WaitForLine("release "));
  EXPECT_EQ(released.status, 0u) << testing::PrintToString(waiter.Seen());
  EXPECT_EQ(waiter.WaitForExit(), 0) << testing::PrintToString(waiter.Seen());
}

// Killed after 50 MiB of records: the drive is released, its stream flushed and the session
// ended, so every record whose write was answered reads back, then the session's end.
TEST_F(DcsDataPathTest, AWriterKilledInMidSessionLeavesItsRecordsAndTheSessionsEnd) {
  const std::vector<Record> records = Records();
  std::vector<std::string> steps = WriteSteps(records);
  steps.push_back("hold");
  std::unique_ptr<InstallTree> tree = DcsTree();
  Process writer;
  ASSERT_NO_FATAL_FAILURE(StartDcs(&writer, tree.get(), catalog_client::AdminLogin(), steps));
  // A blank medium mounts as nothing readable; the format makes it one.
  for (const char* step : {"alloc", "lock", "into", "format", "buffer", "open", "begin"}) {
    const Line line = catalog_client::Parse(writer.WaitForLine(std::string(step) + " "));
    ASSERT_EQ(line.status, 0u) << step << testing::PrintToString(writer.Seen());
  }
  std::vector<std::string> positions;
  uint64_t written = 0;
  while (written < 50 * kMiB) {
    ASSERT_LT(positions.size(), records.size());
    const Line line = catalog_client::Parse(writer.WaitForLine("write "));
    ASSERT_EQ(line.status, 0u) << positions.size() << testing::PrintToString(writer.Seen());
    written += records[positions.size()].size;
    positions.push_back(line.value);
  }
  writer.Kill();
  EXPECT_EQ(writer.WaitForExit(), -1);
  ASSERT_TRUE(BecomesFree(kDrive));

  std::vector<std::string> reads = {std::string("alloc:") + kDrive, "lock", "mount", "buffer",
                                    "open:1"};
  for (size_t i = 0; i < positions.size(); ++i) reads.push_back("read");
  for (const char* step : {"tail", "close", "unlock", "release"}) reads.push_back(step);
  const std::vector<Line> back = RunDcs(reads);
  const std::string seen = Describe(back);
  ASSERT_NO_FATAL_FAILURE(ExpectRecordsReadBack(back, records, positions, positions.size()));
  // What the writer had sent beyond the answers read comes whole or not at all; then the
  // session's end and the end of data.
  const Line* tail = Find(back, "tail");
  ASSERT_NE(tail, nullptr) << seen;
  EXPECT_EQ(tail->status, 4042u) << seen;
  const std::string& tags = tail->value;
  EXPECT_TRUE(tags == "ESES" || (tags.size() > 5 && tags.compare(tags.size() - 5, 5, ",ESES") == 0))
      << tags;
  EXPECT_EQ(tags.find("BAD"), std::string::npos) << tags;
}

// The header of an encrypted medium (its key record behind the 450 header bytes in the first
// block) is recognised again: the format's own remount and a later mount find the medium the
// format made.
TEST_F(DcsEncryptedMediumTest, AnAesFormattedMediumMountsAsTheMediumTheFormatMade) {
  const std::vector<Line> formatted =
      RunDcs({std::string("alloc:") + kDrive, "lock", "into:6", FormatStep(), "unlock", "release"});
  const Line* format = Find(formatted, "format");
  ASSERT_NE(format, nullptr) << Describe(formatted);
  ASSERT_EQ(format->status, 0u) << Describe(formatted);
  // The key record is on the medium, the passphrase is not.
  const std::string medium = MediumBytes();
  EXPECT_EQ(medium.find(kKeyText), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(Restart());
  const std::vector<Line> mounted =
      RunDcs({std::string("alloc:") + kDrive, "lock", "mount", "unlock", "release"});
  const Line* mount = Find(mounted, "mount");
  ASSERT_NE(mount, nullptr) << Describe(mounted);
  EXPECT_EQ(mount->status, 0u) << Describe(mounted);
  EXPECT_EQ(mount->value, format->value) << Describe(mounted);
}

// The same records on a medium formatted with 256-bit AES, read back by the writer while the
// medium stays mounted: none of their bytes is in the medium's file, each reads back whole at
// the position its write reply gave, then the session's end and the end of data.
TEST_F(DcsEncryptedMediumTest, RecordsOfAnAesMediumReadBackWhileItStaysMounted) {
  const std::vector<Record> records = Records();
  std::vector<std::string> steps = WriteSteps(records);
  for (const char* step : {"end", "close", "open:1"}) steps.push_back(step);
  for (size_t i = 0; i < records.size(); ++i) steps.push_back("read");
  for (const char* step : {"tail", "close", "unlock", "release"}) steps.push_back(step);
  const std::vector<Line> lines = RunDcs(steps);
  const std::string seen = Describe(lines);
  for (const char* step : {"format", "begin", "end", "close", "unlock", "release"}) {
    const Line* line = Find(lines, step);
    ASSERT_NE(line, nullptr) << step << "\n" << seen;
    EXPECT_EQ(line->status, 0u) << step << "\n" << seen;
  }
  std::vector<std::string> positions;
  for (size_t i = 0; i < records.size(); ++i) {
    const Line* line = Find(lines, "write", i);
    ASSERT_NE(line, nullptr) << i << "\n" << seen;
    ASSERT_EQ(line->status, 0u) << i << "\n" << seen;
    positions.push_back(line->value);
  }
  const std::string medium = MediumBytes();
  const std::string sample = RecordBytes(records.back(), 4096);
  EXPECT_EQ(std::search(medium.begin(), medium.end(),
                        std::boyer_moore_searcher(sample.begin(), sample.end())),
            medium.end());
  ASSERT_NO_FATAL_FAILURE(ExpectRecordsReadBack(lines, records, positions, records.size()));
  const Line* tail = Find(lines, "tail");
  ASSERT_NE(tail, nullptr) << seen;
  EXPECT_EQ(tail->status, 4042u) << seen;
  EXPECT_EQ(tail->value, "ESES") << seen;
}

// Read back after the service restarted: the device controller keys the medium again from the
// passphrase the catalog keeps, which it reads in-process, and every record comes back whole.
TEST_F(DcsEncryptedMediumTest, RecordsOfAnAesMediumReadBackAfterARestart) {
  const std::vector<Record> records = Records();
  std::vector<std::string> steps = WriteSteps(records);
  for (const char* step : {"end", "close", "unlock", "release"}) steps.push_back(step);
  const std::vector<Line> lines = RunDcs(steps);
  const std::string seen = Describe(lines);
  for (const char* step : {"format", "begin", "end", "close", "unlock", "release"}) {
    const Line* line = Find(lines, step);
    ASSERT_NE(line, nullptr) << step << "\n" << seen;
    ASSERT_EQ(line->status, 0u) << step << "\n" << seen;
  }
  std::vector<std::string> positions;
  for (size_t i = 0; i < records.size(); ++i) {
    const Line* line = Find(lines, "write", i);
    ASSERT_NE(line, nullptr) << i << "\n" << seen;
    ASSERT_EQ(line->status, 0u) << i << "\n" << seen;
    positions.push_back(line->value);
  }

  ASSERT_NO_FATAL_FAILURE(Restart());
  std::vector<std::string> reads = {std::string("alloc:") + kDrive, "lock", "mount", "buffer",
                                    "open:1"};
  for (size_t i = 0; i < records.size(); ++i) reads.push_back("read");
  for (const char* step : {"tail", "close", "unlock", "release"}) reads.push_back(step);
  const std::vector<Line> back = RunDcs(reads);
  const std::string again = Describe(back);
  ASSERT_NO_FATAL_FAILURE(ExpectRecordsReadBack(back, records, positions, records.size()));
  const Line* tail = Find(back, "tail");
  ASSERT_NE(tail, nullptr) << again;
  EXPECT_EQ(tail->status, 4042u) << again;
  EXPECT_EQ(tail->value, "ESES") << again;
}

}  // namespace
