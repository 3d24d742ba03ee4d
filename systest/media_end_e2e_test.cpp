// The end of a medium in the middle of a backup, on a whole node (media_fixture.h, here a
// library of one drive and two blank cartridges that hold 16 MiB each); the backups write more
// than a cartridge holds, and a restore of the job brings back each completed object whole (the
// test agent checks each restored object's bytes, offsets and size).
// - Without spanning, by krlinjob: the drive's write-behind still holds frames when the medium
//   ends, and the stream ends there. Every object the job calls completed must be on the
//   cartridge, every other one named failed in its log.
// - With spanning, by a krsysmedia client: the stream goes on on the second cartridge with the
//   frames the first could not take, behind the new medium's headers. Every object completes,
//   the one cut by the first cartridge's end as well as those wholly on the second, and each
//   is found where the catalog recorded it. Read raw, the second cartridge begins byte for
//   byte with its golden: its media header, then the continuation marker, which no carried
//   frame overwrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "media_fixture.h"

namespace {

using library_inventory::kFirstSlot;

constexpr uint32_t kDrives = 1;
constexpr uint32_t kSlots = 2;
constexpr uint32_t kPorts = 1;
constexpr uint32_t kCapacityMiB = 16;
constexpr int kObjects = 24;  // of 1 MiB each
constexpr char kSet[] = "Test Data Sets/Medium     Data Objects/Medium     Data Object ";
constexpr char kJob[] = "Cut short";
constexpr char kSpanJob[] = "Spanned";
constexpr uint32_t kCancel = 4;  // the operator's cancel of an alert
constexpr char kDrive[] = "lib1 - Device 1";
constexpr uint32_t kRawRead = 0x10001;  // a raw stream for reading from the medium's start
// The head of a version 7 cartridge: the media header in the first logical block, the 1024
// bytes of the encryption record (zero without encryption) in the second, and from there the
// records, each behind a 64-byte block header.
constexpr uint32_t kHeaderBytes = 64;
constexpr uint32_t kBodyBytes = 386;
constexpr uint32_t kNameAt = 68;
constexpr uint32_t kGuidAt = 402;
constexpr uint32_t kCreatedAt = 434;
constexpr uint32_t kTrailerAt = 446;
constexpr uint32_t kContinuedAt = 8192;
constexpr uint32_t kBuildVersion = 0x07000000;
constexpr uint32_t kRevision = 3;

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The run's figures from its "Completion code" line: selected, completed, failed.
struct Figures {
  int selected = -1;
  int completed = -1;
  int failed = -1;
};

Figures FiguresOf(const std::vector<std::string>& lines) {
  const std::regex completion(
      R"(Completion code \d+: (\d+) selected, (\d+) completed, (\d+) failed)");
  Figures figures;
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_search(line, match, completion)) continue;
    figures = {std::atoi(match[1].str().c_str()), std::atoi(match[2].str().c_str()),
               std::atoi(match[3].str().c_str())};
  }
  return figures;
}

// The objects the job log's object lines name with a status, by their number.
std::set<int> NamedFailed(const std::vector<std::string>& lines) {
  const std::regex failed(R"(status \d+: .* of Medium     Data Object (\d+))");
  std::set<int> numbers;
  for (const std::string& line : lines) {
    std::smatch match;
    if (std::regex_search(line, match, failed)) numbers.insert(std::atoi(match[1].str().c_str()));
  }
  return numbers;
}

void PutWord(std::vector<uint8_t>* bytes, size_t at, uint32_t word) {
  for (size_t i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(word >> (8 * i));
}

void PutText(std::vector<uint8_t>* bytes, size_t at, const std::string& text) {
  std::copy(text.begin(), text.end(), bytes->begin() + static_cast<std::ptrdiff_t>(at));
}

uint32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t word = 0;
  for (size_t i = 4; i-- > 0;) word = word << 8 | bytes[at + i];
  return word;
}

std::string NameOf(const std::vector<uint8_t>& head) {
  if (head.size() < kGuidAt) return {};
  const auto begin = head.begin() + kNameAt;
  return std::string(begin, std::find(begin, head.begin() + kGuidAt, 0));
}

// The golden of a cartridge that a span goes on on, from its start to the end of the
// continuation marker, with the medium's GUID, creation time and the marker's sequence number
// zero: the media header of a plain medium (no password, no encryption) named `name`, zeros to
// the end of the second block, then the marker, a block header of record tag "CSES".
std::vector<uint8_t> ContinuedGolden(const std::string& name) {
  std::vector<uint8_t> golden(kContinuedAt + kHeaderBytes, 0);
  PutText(&golden, 0, "F700");
  PutText(&golden, 8, "MHDR");
  PutWord(&golden, 12, kBodyBytes);
  PutWord(&golden, 36, kBodyBytes);
  PutWord(&golden, 40, kBodyBytes);
  PutWord(&golden, 52, kBuildVersion);
  PutWord(&golden, 56, kRevision);
  PutText(&golden, 64, "M700");
  PutText(&golden, kNameAt, name);
  PutText(&golden, kTrailerAt, "007M");
  PutText(&golden, kContinuedAt, "F700");
  PutText(&golden, kContinuedAt + 8, "OHDR");
  PutText(&golden, kContinuedAt + 16, "CSES");
  return golden;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t at = 0; at + 1 < hex.size(); at += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
  return bytes;
}

uint32_t WallSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

class MediaEndTest : public media_fixture::MediaNodeTest {
 protected:
  MediaEndTest() : MediaNodeTest({kDrives, kSlots, kPorts, kCapacityMiB}) {}

  // The first `count` bytes of the cartridge in the slot, read raw in the drive, which puts it
  // back.
  std::vector<uint8_t> Head(uint32_t slot, uint32_t count) {
    const std::string home = std::to_string(slot);
    const std::vector<node_fixture::Line> lines = RunClient(
        "krsysdcs", port_,
        {"login:admin:" + password_, "alloc:" + std::string(kDrive), "move:" + home + ":0",
         "lock", "mount", "buffer", "open:" + std::to_string(kRawRead),
         "head:" + std::to_string(count), "close", "unlock", "move:0:" + home, "release"});
    EXPECT_EQ(lines.size(), 12u) << Describe(lines).substr(0, 2000);
    const node_fixture::Line* head = nullptr;
    for (const node_fixture::Line& line : lines) {
      EXPECT_EQ(line.status, 0u) << line.step << "\n" << Describe(lines).substr(0, 2000);
      if (line.step == "head") head = &line;
    }
    return head != nullptr ? Bytes(head->value) : std::vector<uint8_t>{};
  }
};

TEST_F(MediaEndTest, ObjectsCutOffByTheEndOfTheMediumCountFailedAndTheCompletedOnesRestoreWhole) {
  std::vector<std::string> command{"backup", kJob};
  for (int object = 0; object < kObjects; ++object)
    command.push_back("%databaseMachine%/" + std::string(kSet) + std::to_string(object));
  std::vector<std::string> lines;
  EXPECT_EQ(Job(command, &lines), 1) << "objects failed\n" << Joined(lines);
  EXPECT_TRUE(Has(lines, "status 4008")) << "the medium filled\n" << Joined(lines);
  const Figures backup = FiguresOf(lines);
  ASSERT_GT(backup.completed, 0) << Joined(lines);
  ASSERT_LT(backup.completed, kObjects) << "more than a cartridge holds\n" << Joined(lines);
  // Each failed object is named in the log (those behind them were not attempted); the
  // completed ones are all on the medium, as the run's own verify found.
  const std::set<int> failed = NamedFailed(lines);
  EXPECT_GT(backup.failed, 0) << Joined(lines);
  EXPECT_EQ(static_cast<int>(failed.size()), backup.failed) << Joined(lines);
  EXPECT_TRUE(std::none_of(
      lines.begin(), lines.end(),
      [](const std::string& line) { return line.find("Verify of Medium") != std::string::npos; }))
      << "no object counted completed is missing from the medium\n"
      << Joined(lines);

  // The restore brings back every object the backup completed, each whole, and no other.
  ASSERT_EQ(Job({"restore", kJob}, &lines), 0) << Joined(lines);
  const Figures restore = FiguresOf(lines);
  EXPECT_EQ(restore.selected, backup.completed) << Joined(lines);
  EXPECT_EQ(restore.completed, backup.completed) << Joined(lines);
  EXPECT_EQ(restore.failed, 0) << Joined(lines);
  StopNodeLeavingNothing();
}

TEST_F(MediaEndTest, ASpanningBackupGoesOnOnTheSecondCartridgeAndEveryObjectRestoresWhole) {
  const uint32_t started = WallSeconds();
  const std::string job(kSpanJob);
  std::string paths;
  for (int object = 0; object < kObjects; ++object)
    paths += (object == 0 ? "" : ",") + std::string(kSet) + std::to_string(object);
  // The second cartridge is blank in the library: the change to it asks nobody, so any alert
  // is a fault, and its cancel ends the run short of the figures below.
  const std::vector<node_fixture::Line> ran =
      Media({"backup:" + job + ":" + job + ":" + paths, "start:" + job + ":0",
             "answer:" + job + ":" + std::to_string(kCancel), "spanning:" + job, "home:" + job});
  ASSERT_EQ(ran.size(), 6u) << Describe(ran);
  for (const node_fixture::Line& line : ran) ASSERT_EQ(line.status, 0u) << Describe(ran);
  // Every object completed and nothing failed; no alert was answered.
  const std::vector<std::string> answered = node_fixture::Split(ran[3].value, '|');
  EXPECT_EQ(answered.size(), 1u) << ran[3].value;
  const std::vector<std::string> figures = node_fixture::Split(answered[0], '/');
  ASSERT_EQ(figures.size(), 4u) << ran[3].value;
  EXPECT_EQ(figures[1], std::to_string(kObjects)) << ran[3].value;
  EXPECT_EQ(figures[2], "0") << ran[3].value;
  EXPECT_EQ(figures[3], "0") << ran[3].value;
  // The first cartridge's data goes on on the second, which spans nowhere.
  std::vector<std::string> spanning = node_fixture::Split(ran[4].value, '|');
  ASSERT_FALSE(spanning.empty()) << ran[4].value;
  spanning.erase(spanning.begin());
  ASSERT_EQ(spanning.size(), 2u) << ran[4].value;
  // Sorted by name, the second cartridge's (";1") first.
  EXPECT_EQ(spanning[0].rfind(job + ";1>-@", 0), 0u) << ran[4].value;
  EXPECT_EQ(spanning[1].rfind(job + ">" + job + ";1@", 0), 0u) << ran[4].value;

  std::vector<std::string> lines;
  ASSERT_EQ(Job({"restore", job}, &lines), 0) << Joined(lines);
  const Figures restore = FiguresOf(lines);
  EXPECT_EQ(restore.selected, kObjects) << Joined(lines);
  EXPECT_EQ(restore.completed, kObjects) << Joined(lines);
  EXPECT_EQ(restore.failed, 0) << Joined(lines);
  EXPECT_EQ(NamedFailed(lines), std::set<int>{}) << Joined(lines);

  // The second cartridge begins with its golden: the media header as the formatter lays it
  // down and, right behind the header blocks, the continuation marker; the frames the first
  // cartridge could not take follow it and never overwrite it. The first cartridge's header
  // blocks are its own golden's. Only the media's GUIDs, their creation times and the marker's
  // sequence number differ from run to run.
  std::vector<uint8_t> first = Head(kFirstSlot, kContinuedAt + kHeaderBytes);
  std::vector<uint8_t> second = Head(kFirstSlot + 1, kContinuedAt + kHeaderBytes);
  if (NameOf(first) != job) std::swap(first, second);
  ASSERT_EQ(NameOf(first), job);
  ASSERT_EQ(first.size(), kContinuedAt + kHeaderBytes);
  ASSERT_EQ(second.size(), kContinuedAt + kHeaderBytes);
  for (const std::vector<uint8_t>* head : {&first, &second}) {
    EXPECT_GE(Word(*head, kCreatedAt), started) << "formatted during the run";
    EXPECT_LE(Word(*head, kCreatedAt), WallSeconds());
    EXPECT_NE(std::count(head->begin() + kGuidAt, head->begin() + kGuidAt + 16, 0), 16);
  }
  EXPECT_FALSE(std::equal(first.begin() + kGuidAt, first.begin() + kGuidAt + 16,
                          second.begin() + kGuidAt))
      << "each medium has a GUID of its own";
  EXPECT_NE(Word(second, kContinuedAt + 4), 0u) << "the marker's sequence goes on the session's";
  const auto masked = [](std::vector<uint8_t> head) {
    std::fill(head.begin() + kGuidAt, head.begin() + kGuidAt + 16, 0);
    std::fill(head.begin() + kCreatedAt, head.begin() + kCreatedAt + 4, 0);
    std::fill(head.begin() + kContinuedAt + 4, head.begin() + kContinuedAt + 8, 0);
    return head;
  };
  const std::vector<uint8_t> continued = masked(second);
  const std::vector<uint8_t> golden = ContinuedGolden(job + ":1");
  for (size_t at = 0; at < golden.size(); ++at)
    ASSERT_EQ(continued[at], golden[at]) << "the second cartridge's byte " << at;
  const std::vector<uint8_t> begun = masked(first);
  const std::vector<uint8_t> own = ContinuedGolden(job);
  for (size_t at = 0; at < kContinuedAt; ++at)
    ASSERT_EQ(begun[at], own[at]) << "the first cartridge's byte " << at;
  StopNodeLeavingNothing();
}

}  // namespace
