// Optical discs end to end over the simulated SCSI world: a catalog server and a node, each
// krlinsdr of its own tree, the node's device controller with the pass-through controller over
// a world of three recorders (a DVD+RW, a DVD-R and a CD-RW, each with a blank disc). A
// client's ticket-checked rescan gives each its optical driver's instance; clients then write
// backup sessions of tape-format records on the discs and read them back, before and after a
// restart of the node.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/scsi_world.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::Line;
using scsi_world::DeviceName;
using scsi_world::Put;
using scsi_world::TargetFacts;
using scsi_world::TargetSection;

constexpr TargetFacts kPlusRw = {"ACME", 0, {0, 0, 1, 0}, "DVR9", "OP0001", "smm"};
constexpr TargetFacts kMinusR = {"ACME", 1, {0, 0, 2, 0}, "DVR9", "OP0002", "smm"};
constexpr TargetFacts kCdRw = {"ACME", 2, {0, 0, 3, 0}, "CDR5", "OP0003", "smm"};

// The simulator's disc kinds (platform/scsisim/scsisim.h, Optical::Kind).
constexpr uint32_t kKindCdRw = 2;
constexpr uint32_t kKindDvdR = 3;
constexpr uint32_t kKindDvdPlusRw = 5;

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kCapacity = 32768;  // 64 MiB discs: a few sessions of a few MiB
constexpr uint32_t kRecordBlock = 12;  // where the driver keeps a DVD+RW's session record

// A blank disc's image (platform/scsisim/world.h): a sequential disc has one open track over
// its capacity, an unformatted DVD+RW none.
std::string DiscImage(uint32_t kind, uint32_t packet, bool sequential) {
  std::string image = "KRSIMMC1";
  Put(&image, 2, 4);  // loaded
  Put(&image, kind, 4);
  Put(&image, kCapacity, 4);
  Put(&image, 0, 4);  // not formatted
  Put(&image, packet, 4);
  Put(&image, 0, 4);  // no session closed
  Put(&image, 0, 4);  // no format done
  Put(&image, sequential ? 1 : 0, 8);
  if (sequential) {
    Put(&image, 0, 4);
    Put(&image, kCapacity, 4);
    Put(&image, kCapacity, 4);
  }
  Put(&image, 0, 8);  // no block written
  return image;
}

// A little-endian field of a saved image; 0 past its end.
uint32_t Little(const std::string& bytes, size_t at, int count) {
  if (at + static_cast<size_t>(count) > bytes.size()) return 0;
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i)
    value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

// A block of a saved disc image, empty when the disc holds none of that number.
std::string SavedBlock(const std::string& image, uint32_t wanted) {
  size_t at = 8 + 7 * 4;
  const uint32_t tracks = Little(image, at, 4);
  at += 8 + size_t{tracks} * 12;
  const uint32_t blocks = Little(image, at, 4);
  at += 8;
  for (uint32_t i = 0; i < blocks && at + 4 + kBlock <= image.size(); ++i, at += 4 + kBlock) {
    if (Little(image, at, 4) == wanted) return image.substr(at + 4, kBlock);
  }
  return "";
}

// The closed-session count of a saved disc (bytes 28-31 of the image).
uint32_t SavedSessions(const std::string& image) {
  return Little(image, 28, 4);
}

class OpticalWorldTest : public scsi_world::ScsiWorldFixture {
 protected:
  void WriteWorld(const fs::path& directory) override {
    scsi_world::WriteTargetList(
        directory, {TargetSection(0, kPlusRw, "optical"), TargetSection(0, kMinusR, "optical"),
                    TargetSection(0, kCdRw, "optical")});
    std::ofstream(directory / "disc-0.img", std::ios::binary)
        << DiscImage(kKindDvdPlusRw, 0, false);
    std::ofstream(directory / "disc-1.img", std::ios::binary) << DiscImage(kKindDvdR, 16, true);
    std::ofstream(directory / "disc-2.img", std::ios::binary) << DiscImage(kKindCdRw, 0, true);
  }
  scsi_world::NodeDrivers Drivers() const override {
    return {{"libkrlinsmm.so"}, {"krxxxsmm.msg"}, "SMM"};
  }

  // The rescan, and the three recorders' instances registered in the catalog.
  void RescanAndAwaitRecorders() {
    ASSERT_NO_FATAL_FAILURE(Rescan());
    ASSERT_NO_FATAL_FAILURE(ExpectInstances({kPlusRw, kMinusR, kCdRw}));
    for (const TargetFacts& target : {kPlusRw, kMinusR, kCdRw}) {
      ASSERT_TRUE(node_->WaitForLine("Reg: Successfully registered object " + DeviceName(target)))
          << DeviceName(target) << testing::PrintToString(node_->Matching("object "));
    }
  }

  // One backup session of `records` records of kRecordBytes on the recorder, its first record
  // made from `firstSeed`: the medium formatted first when `format` names it, else mounted and
  // appended to. The positions the writes were given.
  std::vector<std::string> WriteSession(const TargetFacts& drive, const std::string& format,
                                        uint32_t firstSeed, uint32_t records = kRecords) {
    std::vector<std::string> steps = {"alloc:" + DeviceName(drive), "lock"};
    std::vector<std::string> expected = {"login", "alloc", "lock"};
    if (!format.empty()) {
      steps.insert(steps.end(), {"into:6", "format:" + format});
      expected.push_back("format");
    } else {
      steps.push_back("mount");
      expected.push_back("mount");
    }
    for (const char* step : {"buffer", "open:2", "begin"}) steps.push_back(step);
    for (uint32_t seed = firstSeed; seed < firstSeed + records; ++seed)
      steps.push_back("write:" + std::to_string(kRecordBytes) + ":" + std::to_string(seed));
    for (const char* step : {"end", "close", "unlock", "release"}) steps.push_back(step);
    for (const char* step : {"buffer", "open", "begin", "end", "close", "unlock", "release"})
      expected.push_back(step);
    const std::vector<Line> lines = RunDcs(steps);
    std::vector<std::string> positions;
    [&] {
      ASSERT_NO_FATAL_FAILURE(ExpectAllOk(lines, expected));
      ASSERT_NO_FATAL_FAILURE(WritePositions(lines, records, &positions));
    }();
    return positions;
  }

  // Every record of the sessions reads back whole and in order, its bytes those of its seed
  // (the first session's first seed 1, each session's seeds following), at its position: a
  // reader goes to each session's first record, as a restore does.
  void ExpectReadsBack(const TargetFacts& drive,
                       const std::vector<std::vector<std::string>>& sessions) {
    std::vector<std::string> steps = {"alloc:" + DeviceName(drive), "lock", "mount", "buffer",
                                      "open:1"};
    std::vector<std::string> positions;
    for (const std::vector<std::string>& session : sessions) {
      if (session.empty()) continue;
      steps.push_back("seek:" + session.front());
      for (size_t i = 0; i < session.size(); ++i) steps.push_back("read");
      positions.insert(positions.end(), session.begin(), session.end());
    }
    for (const char* step : {"close", "unlock", "release"}) steps.push_back(step);
    const std::vector<Line> lines = RunDcs(steps);
    ASSERT_NO_FATAL_FAILURE(ExpectAllOk(lines, {"login", "alloc", "lock", "mount", "open"}));
    for (size_t s = 0; s < sessions.size(); ++s) {
      const Line* seek = Find(lines, "seek", s);
      ASSERT_NE(seek, nullptr) << s << "\n" << Describe(lines);
      ASSERT_EQ(seek->status, 0u) << s << "\n" << Describe(lines);
    }
    ExpectRecordsRead(lines, kRecordBytes, positions);
  }

  // Stops the node, so that the simulator saves the world, and gives the disc's saved image.
  std::string StopAndReadDisc(const TargetFacts& drive) {
    node_->Stop();
    return scsi_world::ReadFile(world_ / ("disc-" + std::to_string(drive.node) + ".img"));
  }

  // Starts the node again on the saved world, with its drivers' instances.
  void Restart(const std::string& suffix) {
    node_->SetLogsAside(suffix);
    ASSERT_NO_FATAL_FAILURE(node_->Start());
    ASSERT_NO_FATAL_FAILURE(RescanAndAwaitRecorders());
  }

  static constexpr uint32_t kRecords = 3;
  static constexpr uint32_t kRecordBytes = 1 << 20;
};

// What a DVD+RW's session record holds: its entry count (bytes 64-65) and session count (bytes
// 68-69), big-endian in block 12 behind the signature; zeros without a record.
struct SessionRecord {
  uint32_t entries = 0;
  uint32_t sessions = 0;
  bool operator==(const SessionRecord&) const = default;
};

void PrintTo(const SessionRecord& record, std::ostream* out) {
  *out << record.entries << " entries, " << record.sessions << " sessions";
}

SessionRecord RecordOf(const std::string& image) {
  const std::string record = SavedBlock(image, kRecordBlock);
  if (record.size() < 72 || record.compare(0, 30, "Smm: KB-DVDplusRW media status") != 0) return {};
  const auto big = [&](size_t at) {
    return (uint32_t{static_cast<uint8_t>(record[at])} << 8) | static_cast<uint8_t>(record[at + 1]);
  };
  return {big(64), big(68)};
}

// The formats the simulator did on a saved disc (bytes 32-35 of the image).
uint32_t SavedFormats(const std::string& image) {
  return Little(image, 32, 4);
}

// The unformatted DVD+RW is formatted once, by the open of the formatter's header, and that
// session leaves the record of its first session: four entries (blocks 0-11, the record area,
// the written rest of the first track, the free rest behind it) and session count 2. Two backup
// sessions appended one after the other each add an entry, and the count grows by two with each
// (the driver loads a record's count + 1 as the disc's sessions, and finalising adds the free
// rest's session); both read back byte for byte, before and after a restart.
TEST_F(OpticalWorldTest, ADvdPlusRwTakesTwoAppendedSessionsItsRecordCountsAndBothReadBack) {
  ASSERT_NO_FATAL_FAILURE(RescanAndAwaitRecorders());
  const std::vector<Line> formatted = RunDcs({"alloc:" + DeviceName(kPlusRw), "lock", "into:6",
                                              "format:OPTICAL-PLUSRW", "unlock", "release"});
  ASSERT_NO_FATAL_FAILURE(ExpectAllOk(formatted, {"login", "alloc", "lock", "format"}));
  const std::string fresh = StopAndReadDisc(kPlusRw);
  EXPECT_EQ(RecordOf(fresh), (SessionRecord{4, 2}));
  EXPECT_EQ(SavedFormats(fresh), 1u);
  ASSERT_NO_FATAL_FAILURE(Restart("formatted"));

  const std::vector<std::string> first = WriteSession(kPlusRw, "", 1);
  ASSERT_EQ(first.size(), kRecords);
  const std::vector<std::string> second = WriteSession(kPlusRw, "", kRecords + 1);
  ASSERT_EQ(second.size(), kRecords);
  const std::vector<std::vector<std::string>> both = {first, second};
  ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(kPlusRw, both));
  const std::string written = StopAndReadDisc(kPlusRw);
  EXPECT_EQ(RecordOf(written), (SessionRecord{6, 6}));
  EXPECT_EQ(SavedFormats(written), 1u);

  ASSERT_NO_FATAL_FAILURE(Restart("written"));
  ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(kPlusRw, both));
}

// The DVD-R (fixed packets of 16 blocks) takes two backup sessions behind the formatter's
// header, each a closed track and session, that read back before and after a restart.
TEST_F(OpticalWorldTest, ADvdRTakesTwoClosedSessionsThatReadBack) {
  ASSERT_NO_FATAL_FAILURE(RescanAndAwaitRecorders());
  const std::vector<std::string> first = WriteSession(kMinusR, "OPTICAL-MINUSR", 1);
  ASSERT_EQ(first.size(), kRecords);
  const std::vector<std::string> second = WriteSession(kMinusR, "", kRecords + 1);
  ASSERT_EQ(second.size(), kRecords);
  const std::vector<std::vector<std::string>> both = {first, second};
  ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(kMinusR, both));
  EXPECT_EQ(SavedSessions(StopAndReadDisc(kMinusR)), 3u);

  ASSERT_NO_FATAL_FAILURE(Restart("first"));
  ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(kMinusR, both));
}

// The CD-RW takes a session behind the formatter's header, is erased and formatted again, and
// takes another session: the disc then holds only those two closed sessions, and the new one
// reads back before and after a restart.
TEST_F(OpticalWorldTest, ACdRwIsErasedAndRewritten) {
  ASSERT_NO_FATAL_FAILURE(RescanAndAwaitRecorders());
  const std::vector<std::string> first = WriteSession(kCdRw, "OPTICAL-CDRW", 1);
  ASSERT_EQ(first.size(), kRecords);
  ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(kCdRw, {first}));

  const std::vector<Line> erased =
      RunDcs({"alloc:" + DeviceName(kCdRw), "lock", "erase:1", "unlock", "release"});
  ASSERT_NO_FATAL_FAILURE(ExpectAllOk(erased, {"login", "alloc", "lock", "erase"}));

  const std::vector<std::string> again = WriteSession(kCdRw, "OPTICAL-CDRW2", 1, 2);
  ASSERT_EQ(again.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(kCdRw, {again}));
  EXPECT_EQ(SavedSessions(StopAndReadDisc(kCdRw)), 2u);

  ASSERT_NO_FATAL_FAILURE(Restart("first"));
  ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(kCdRw, {again}));
}

}  // namespace
