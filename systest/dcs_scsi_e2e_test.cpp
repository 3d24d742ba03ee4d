// The simulated SCSI world end to end: a catalog server and a node, each krlinsdr of its own
// tree, the node's device controller with the pass-through controller over a simulated world
// of a changer with two tape drives (one encrypting), ten barcoded cartridges and a cleaning
// cartridge, and a REV drive. A client's ticket-checked rescan makes the drivers' instances;
// once the catalog has set the changer up, a client loads a cartridge into drive 0, writes a
// tape-format session on it and reads it back; after a restart the world reads back the same
// and a drive taken out of the world meanwhile gets no instance.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/scsi_world.h"

namespace {

using scsi_world::DeviceName;
using scsi_world::Put;
using scsi_world::ReadFile;
using scsi_world::TapeImage;
using scsi_world::TargetFacts;
using scsi_world::TargetSection;
namespace fs = std::filesystem;
using catalog_client::Line;

// The world's targets: node numbers, addresses and identities.
constexpr TargetFacts kDrive0 = {"ACME", 0, {0, 0, 1, 0}, "T100", "HU0001", "std"};
constexpr TargetFacts kDrive1 = {"ACME", 1, {0, 0, 2, 0}, "T100", "HU0002", "std"};
constexpr TargetFacts kChanger = {"ACME", 2, {0, 0, 3, 0}, "L10", "LIB9", "sld"};
// The controller knows a REV drive by its vendor and product.
constexpr TargetFacts kRev = {"Iomega", 3, {0, 0, 4, 0}, "RRD2", "RV77", "rev"};
constexpr TargetFacts kTargets[] = {kDrive0, kDrive1, kChanger, kRev};
constexpr uint16_t kFirstDriveElement = 0x0100;
constexpr uint16_t kFirstSlot = 0x1000;

std::string Barcode(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "A%05dL4", n);
  return text;
}

// The world's list of targets, without the ones left out.
void WriteWorldList(const fs::path& directory, bool withDrive1) {
  std::vector<std::string> sections;
  sections.push_back(TargetSection(0, kDrive0, "tape"));
  if (withDrive1)
    sections.push_back(TargetSection(0, kDrive1, "tape") + "refuseSecurityProtocol=Yes\n");
  sections.push_back(TargetSection(0, kChanger, "changer") + "transport=1\nfirstSlot=" +
                     std::to_string(kFirstSlot) + "\nslots=12\nfirstPort=16\nports=1\nfirstDrive=" +
                     std::to_string(kFirstDriveElement) + "\ndrives=2\n");
  sections.push_back(TargetSection(0, kRev, "rev"));
  scsi_world::WriteTargetList(directory, sections);
}

// The world as the node first finds it: cartridge 1 in drive 0 (the encrypting one), cartridges
// 2 to 10 and a cleaning cartridge in the slots, the second drive without security protocol,
// a blank REV cartridge.
void WriteWorld(const fs::path& directory) {
  fs::create_directories(directory);
  WriteWorldList(directory, true);
  std::ofstream(directory / "tape-0.img", std::ios::binary) << TapeImage(true);
  std::ofstream(directory / "tape-1.img", std::ios::binary) << TapeImage(false);
  std::vector<std::string> slots;
  for (int n = 0; n < 12; ++n) slots.push_back(n < 9 ? Barcode(n + 2) : n == 9 ? "CLN001L1" : "");
  std::ofstream(directory / "changer-2.ini") << scsi_world::ChangerElements(
      kFirstSlot, slots, kFirstDriveElement, {kDrive0, kDrive1}, {Barcode(1)});
  std::string rev = "KRSIMRV1";
  Put(&rev, 2, 4);
  Put(&rev, 100000, 4);
  Put(&rev, 2048, 4);
  Put(&rev, 0, 8);
  std::ofstream(directory / "rev-3.img", std::ios::binary) << rev;
}

class ScsiWorldTest : public scsi_world::ScsiWorldFixture {
 protected:
  void WriteWorld(const fs::path& directory) override { ::WriteWorld(directory); }
  scsi_world::NodeDrivers Drivers() const override {
    return {{"libkrlinstd.so", "libkrlinsld.so", "libkrlinrev.so"},
            {"krxxxstd.msg", "krxxxsld.msg", "krxxxrev.msg"},
            "LDR,STD"};
  }

  // Drive 0 registered, the catalog's set-up of the changer ended well.
  void AwaitLoaderReady() {
    ASSERT_TRUE(node_->WaitForLine("Reg: Successfully registered object " + DeviceName(kDrive0)));
    AwaitChangerReady(DeviceName(kChanger));
  }

  std::vector<std::string> WriteSession(const std::vector<std::string>& format) {
    return WriteDriveSession(DeviceName(kDrive0), format);
  }

  void ExpectSessionReadsBack(const std::vector<std::string>& positions,
                              const std::vector<std::string>& load = {}) {
    ExpectDriveSessionReadsBack(DeviceName(kDrive0), positions, load);
  }
};

// The rescan gives each target of the world its driver's instance, named by the device's
// identity, and each registers in the catalog. After a restart the world reads back as the
// simulator saved it, and a drive taken out of the world meanwhile has no instance.
TEST_F(ScsiWorldTest, DevicesOfTheWorldGetInstancesAndADriveTakenOutHasNoneAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(Rescan());
  ASSERT_NO_FATAL_FAILURE(ExpectInstances({kTargets, kTargets + 4}));
  for (const TargetFacts& target : {kDrive0, kDrive1, kChanger}) {
    EXPECT_TRUE(node_->WaitForLine("Reg: Successfully registered object " + DeviceName(target)))
        << DeviceName(target) << testing::PrintToString(node_->Matching("object "));
  }

  // The catalog's set-up of the changer takes cartridge 1, which has no slot of its own on
  // record, from drive 0 to the first empty slot; it ends before the node is stopped.
  ASSERT_NO_FATAL_FAILURE(AwaitLoaderReady());
  // The second drive leaves the world while the node is down.
  node_->Stop();
  // The simulator saved the changer as the set-up left it.
  const std::string changer = ReadFile(world_ / "changer-2.ini");
  EXPECT_NE(changer.find("[element" + std::to_string(kFirstSlot + 10) + "]\nbarcode=" + Barcode(1) +
                         "\n"),
            std::string::npos)
      << changer;
  EXPECT_NE(changer.find("[element" + std::to_string(kFirstDriveElement) + "]\nbarcode=\n"),
            std::string::npos)
      << changer;
  for (int n = 2; n <= 10; ++n) {
    EXPECT_NE(changer.find("[element" + std::to_string(kFirstSlot + n - 2) +
                           "]\nbarcode=" + Barcode(n) + "\n"),
              std::string::npos)
        << n << changer;
  }
  EXPECT_NE(changer.find("drive=0\n"), std::string::npos) << changer;
  WriteWorldList(world_, false);
  node_->SetLogsAside("first");
  ASSERT_NO_FATAL_FAILURE(node_->Start());
  ASSERT_NO_FATAL_FAILURE(Rescan());
  ASSERT_NO_FATAL_FAILURE(ExpectInstances({kDrive0, kChanger, kRev}));
  EXPECT_TRUE(node_->Matching("Ioc: Loading device " + DeviceName(kDrive1)).empty())
      << testing::PrintToString(node_->Matching("Ioc:"));
}

// A client moves a cartridge from the first slot into drive 0, formats it and writes 64 MiB of
// tape-format records in a session; another client reads every record back byte for byte at
// the position its write was given.
TEST_F(ScsiWorldTest, AClientWritesASessionOnTheNodesTapeDriveAndReadsItBack) {
  ASSERT_NO_FATAL_FAILURE(Rescan());
  ASSERT_NO_FATAL_FAILURE(AwaitLoaderReady());
  const std::vector<std::string> positions = WriteSession({"format:SCSI-E2E"});
  ASSERT_EQ(positions.size(), kRecords);
  ASSERT_NO_FATAL_FAILURE(ExpectSessionReadsBack(positions));

  // After a restart of the node the catalog sets the changer up again (the cartridge goes back
  // to its slot) and the session reads back the same.
  node_->Stop();
  node_->SetLogsAside("first");
  ASSERT_NO_FATAL_FAILURE(node_->Start());
  ASSERT_NO_FATAL_FAILURE(Rescan());
  ASSERT_TRUE(node_->WaitForLine("Reg: Registration completed"));
  ASSERT_NO_FATAL_FAILURE(AwaitLoaderReady());
  ASSERT_NO_FATAL_FAILURE(ExpectSessionReadsBack(positions, {kLoadFirstSlot}));
}

// A rescan from a connection that showed no ticket is refused: the node's address alone
// proves no right on it.
TEST_F(ScsiWorldTest, ARescanWithoutATicketIsRefused) {
  const std::vector<Line> lines = RunDcs({"rescan:" + std::to_string(node_->port())});
  const Line* rescan = Find(lines, "rescan");
  ASSERT_NE(rescan, nullptr) << Describe(lines);
  EXPECT_NE(rescan->status, 0u) << Describe(lines);
}

// The changer's inventory in the catalog, moves between its elements, elements the catalog
// marks excluded and the node-control right its requests need.
class ScsiLoaderTest : public ScsiWorldTest {
 protected:
  // The world set up: the node's devices made and the catalog's set-up of the changer done.
  void SetUp() override {
    ScsiWorldTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Rescan());
    ASSERT_NO_FATAL_FAILURE(AwaitLoaderReady());
  }

  static std::string ElementStep(uint32_t element) {
    return "element:" + DeviceName(kChanger) + ":" + std::to_string(element);
  }

  // Every element of the changer, drives first.
  static std::vector<uint32_t> AllElements() {
    std::vector<uint32_t> elements = {0, 1};
    for (uint32_t n = 0; n < kSlots; ++n) elements.push_back(kSlotElement + n);
    return elements;
  }

  // Runs the steps on drive 0, then reads the element records: "STATE:REASON:BARCODE" by
  // element.
  std::map<uint32_t, std::string> RunAndRead(const std::vector<std::string>& steps,
                                             const std::vector<std::string>& expectOk,
                                             std::vector<Line>* all = nullptr) {
    std::vector<std::string> run = {"alloc:" + DeviceName(kDrive0)};
    run.insert(run.end(), steps.begin(), steps.end());
    for (uint32_t element : AllElements()) run.push_back(ElementStep(element));
    const std::vector<Line> lines = RunDcs(run);
    std::map<uint32_t, std::string> records;
    [&] {
      ASSERT_NO_FATAL_FAILURE(ExpectAllOk(lines, expectOk));
      const std::vector<uint32_t> elements = AllElements();
      for (size_t i = 0; i < elements.size(); ++i) {
        const Line* line = Find(lines, "element", i);
        ASSERT_NE(line, nullptr) << i << "\n" << Describe(lines);
        ASSERT_EQ(line->status, 0u) << elements[i] << "\n" << Describe(lines);
        records[elements[i]] = line->value;
      }
    }();
    if (all != nullptr) *all = lines;
    return records;
  }

  // The records after an inventory of the world as the catalog's set-up left it, with the
  // changes given: "STATE:REASON:BARCODE" by element.
  static std::map<uint32_t, std::string> Expected(const std::map<uint32_t, std::string>& changes) {
    std::map<uint32_t, std::string> records;
    for (uint32_t element : AllElements())
      records[element] =
          element < kSlotElement || element == kSlotElement + kSlots - 1 ? kEmpty : kUnknown;
    for (const auto& [element, record] : changes) records[element] = record;
    return records;
  }

  static constexpr uint32_t kSlots = 12;
  static constexpr uint32_t kSlotElement = 100;
  // The inventory writes no barcode text into a record: a slot's barcode only names the
  // medium the catalog knows by it.
  static constexpr char kEmpty[] = "5:0:";
  // Full, no medium of the catalog's known by it (4302).
  static constexpr char kUnknown[] = "3:4302:";
  static constexpr char kExcludedRecord[] = "255:0:";
  static constexpr char kByBarcode[] = "8:4302:";
  static constexpr char kNoMedium[] = "00000000-00000000-00000000-00000000";
  static constexpr uint32_t kNoRights = 1001;
  static constexpr uint32_t kExcludedMove = 4470;
  static constexpr char kViewerPassword[] = "Sees-node-3";
  static constexpr char kNobodyPassword[] = "Sees-none-5";
  static constexpr char kSeeRights[] = "40000004";  // visible and modify, no node control
};

// The inventory a client runs through drive 0 puts every element's state into the catalog's
// records: the drives and the last slot empty, a cartridge the catalog knows no medium of in
// each other slot. A cartridge moved from the first slot into the drive and back shows in the
// records at each step, and a second inventory finds the loader as the records say.
TEST_F(ScsiLoaderTest, TheInventoryReachesTheCatalogAndShowsAMoveIntoADriveAndBack) {
  const std::map<uint32_t, std::string> inventory = Expected({});
  EXPECT_EQ(RunAndRead({"inventory"}, {"alloc", "inventory"}), inventory);

  const std::map<uint32_t, std::string> loaded = Expected({{0, kUnknown}, {kSlotElement, kEmpty}});
  EXPECT_EQ(RunAndRead({"move:100:0"}, {"alloc", "move"}), loaded);
  EXPECT_EQ(RunAndRead({"inventory"}, {"alloc", "inventory"}), loaded);

  EXPECT_EQ(RunAndRead({"move:0:100"}, {"alloc", "move"}), inventory);
  EXPECT_EQ(RunAndRead({"inventory"}, {"alloc", "inventory"}), inventory);
}

// Two cartridges formatted in drive 0 and put back, which the catalog then knows by their
// barcodes, their records then made to forget their media: the next inventory names each
// slot's own medium again, known by its barcode, and leaves the unformatted ones unidentified.
TEST_F(ScsiLoaderTest, TheInventoryNamesTheMediumTheCatalogMapsASlotsBarcodeTo) {
  const std::string changer = DeviceName(kChanger);
  std::vector<std::string> media;
  for (const char* slot : {"100", "101"}) {
    const std::vector<Line> formatted =
        RunDcs({"alloc:" + DeviceName(kDrive0), std::string("move:") + slot + ":0", "lock",
                "into:6", std::string("format:SCSI-") + slot, "unlock",
                std::string("move:0:") + slot, std::string("forget:") + changer + ":" + slot});
    ASSERT_NO_FATAL_FAILURE(
        ExpectAllOk(formatted, {"login", "alloc", "move", "lock", "format", "unlock", "forget"}));
    ASSERT_EQ(Find(formatted, "move", 1)->status, 0u) << Describe(formatted);
    media.push_back(Find(formatted, "format")->value);
  }
  std::vector<Line> lines;
  const std::map<uint32_t, std::string> records =
      RunAndRead({"medium:" + changer + ":100", "inventory", "medium:" + changer + ":100",
                  "medium:" + changer + ":101"},
                 {"alloc", "inventory"}, &lines);
  // Known by its barcode; the reason the inventory found first stays.
  EXPECT_EQ(records, Expected({{kSlotElement, kByBarcode}, {kSlotElement + 1, kByBarcode}}));
  const std::vector<std::string> expected = {kNoMedium, media[0], media[1]};
  for (size_t i = 0; i < expected.size(); ++i) {
    const Line* line = Find(lines, "medium", i);
    ASSERT_NE(line, nullptr) << i << "\n" << Describe(lines);
    EXPECT_EQ(line->status, 0u) << i << "\n" << Describe(lines);
    EXPECT_EQ(line->value, expected[i]) << i << "\n" << Describe(lines);
  }
}

// Elements an administrator marks excluded in the catalog: a move from or into one answers
// 4470 and nothing moves; an inventory keeps them excluded; the other elements still move.
TEST_F(ScsiLoaderTest, AMoveFromOrIntoAnElementTheCatalogMarksExcludedAnswers4470) {
  std::vector<Line> lines;
  const std::map<uint32_t, std::string> after = RunAndRead(
      {"exclude:" + DeviceName(kChanger) + ":101", "exclude:" + DeviceName(kChanger) + ":111",
       "move:101:0", "move:100:111", "inventory", "move:102:0", "move:0:102"},
      {"alloc", "exclude", "inventory"}, &lines);
  const struct {
    const char* what;
    size_t nth;
    uint32_t status;
  } moves[] = {
      {"from an excluded slot", 0, kExcludedMove},
      {"into an excluded slot", 1, kExcludedMove},
      {"from a slot into the drive", 2, 0},
      {"back from the drive", 3, 0},
  };
  for (const auto& move : moves) {
    const Line* line = Find(lines, "move", move.nth);
    ASSERT_NE(line, nullptr) << move.what << "\n" << Describe(lines);
    EXPECT_EQ(line->status, move.status) << move.what << "\n" << Describe(lines);
  }
  // Nothing moved out of the excluded slot nor into the other: the inventory between found the
  // drive empty for the later move and the first slot full, and kept both exclusions.
  EXPECT_EQ(after, Expected({{101, kExcludedRecord}, {111, kExcludedRecord}}));
}

// The catalog's set-up of the changer and an administrator's device scan pass the node's
// gate; a login without the node-control right on the node's machine gets 1001 for the
// rescan, the drives' binding and the scan, whether it may see the machine or not.
TEST_F(ScsiLoaderTest, ALoginWithoutTheNodeControlRightIsRefusedTheRescanAndTheBinding) {
  const std::vector<Line> ids =
      RunDcs({std::string("machine:") + second_node::kNodeName, "device:" + DeviceName(kChanger),
              std::string("scan:") + second_node::kNodeName});
  ASSERT_NO_FATAL_FAILURE(ExpectAllOk(ids, {"login", "machine", "device", "scan"}));
  const std::string machine = Find(ids, "machine")->value;
  const std::string changer = Find(ids, "device")->value;
  const std::vector<Line> users = Run(
      {catalog_client::AdminLogin(), "detach", "add:security:271:Viewer",
       std::string("password:@2::") + kViewerPassword, "add:security:271:Nobody",
       std::string("password:@4::") + kNobodyPassword, "grant:@2:" + machine + ":" + kSeeRights});
  ASSERT_EQ(users.size(), 7u) << testing::PrintToString(catalog_.Matching("Dtb:"));
  for (const Line& line : users) ASSERT_EQ(line.status, 0u) << line.step;
  const std::string port = std::to_string(node_->port());
  for (const std::string& login : {std::string("login:Viewer:") + kViewerPassword,
                                   std::string("login:Nobody:") + kNobodyPassword}) {
    const std::vector<Line> refused =
        RunDcsAs(login, {"rescan:" + port + ":ticket", "bind:" + port + ":" + changer + ":ticket",
                         "scan:" + machine});
    ASSERT_NO_FATAL_FAILURE(ExpectAllOk(refused, {"login"}));
    for (const char* step : {"rescan", "bind", "scan"}) {
      const Line* line = Find(refused, step);
      ASSERT_NE(line, nullptr) << login << " " << step << "\n" << Describe(refused);
      EXPECT_EQ(line->status, kNoRights) << login << " " << step << "\n" << Describe(refused);
    }
  }
  // The administrator's binding of the drives, bound already, passes the gate on a connection
  // that showed the ticket, and not on one that showed none.
  const std::vector<Line> bound =
      RunDcs({"bind:" + port + ":" + changer + ":ticket", "bind:" + port + ":" + changer});
  ASSERT_NO_FATAL_FAILURE(ExpectAllOk(bound, {"login", "bind"}));
  const Line* unticketed = Find(bound, "bind", 1);
  ASSERT_NE(unticketed, nullptr) << Describe(bound);
  EXPECT_EQ(unticketed->status, kNoRights) << Describe(bound);
}

}  // namespace

namespace {

// The REV drive of the world: its instance starts, and a client writes a tape-format session
// on its cartridge and reads it back.
class ScsiRevTest : public ScsiWorldTest {
 protected:
  // The steps of a session of `records` records of 64 KiB written on the REV cartridge, after
  // the format; the positions the writes were given.
  std::vector<std::string> WriteRevSession(uint32_t records) {
    std::vector<std::string> steps = {"alloc:" + DeviceName(kRev),
                                      "lock",
                                      "into:6",
                                      "format:REV-E2E",
                                      "buffer",
                                      "open:2",
                                      "begin"};
    for (uint32_t seed = 1; seed <= records; ++seed)
      steps.push_back("write:" + std::to_string(kRecordBytes) + ":" + std::to_string(seed));
    for (const char* step : {"end", "close", "unlock", "release"}) steps.push_back(step);
    const std::vector<Line> lines = RunDcs(steps);
    std::vector<std::string> positions;
    [&] {
      ASSERT_NO_FATAL_FAILURE(
          ExpectAllOk(lines, {"login", "alloc", "lock", "format", "buffer", "open", "begin", "end",
                              "close", "unlock", "release"}));
      ASSERT_NO_FATAL_FAILURE(WritePositions(lines, records, &positions));
    }();
    return positions;
  }

  void ExpectRevSessionReadsBack(const std::vector<std::string>& positions) {
    std::vector<std::string> steps = {"alloc:" + DeviceName(kRev), "lock", "mount", "buffer",
                                      "open:1"};
    for (size_t i = 0; i < positions.size(); ++i) steps.push_back("read");
    for (const char* step : {"close", "unlock", "release"}) steps.push_back(step);
    const std::vector<Line> lines = RunDcs(steps);
    ASSERT_NO_FATAL_FAILURE(ExpectAllOk(lines, {"login", "alloc", "lock", "mount", "open"}));
    ExpectRecordsRead(lines, kRecordBytes, positions);
  }

  static constexpr uint32_t kRecordBytes = 64 * 1024;
  static constexpr uint32_t kRevRecords = 8;
};

// The REV drive's instance starts and registers; a client formats its cartridge, writes a
// session and reads every record back at the position its write was given.
TEST_F(ScsiRevTest, TheRevDriveStartsAndASessionOnItsCartridgeReadsBack) {
  ASSERT_NO_FATAL_FAILURE(Rescan());
  ASSERT_NO_FATAL_FAILURE(ExpectInstances({kRev}));
  const std::string started =
      "Ins: Instance " + DeviceName(kRev) + " of driver rev has been started";
  ASSERT_TRUE(node_->WaitForLine(started))
      << testing::PrintToString(node_->Matching(DeviceName(kRev)))
      << testing::PrintToString(node_->Matching("rror"));
  ASSERT_TRUE(node_->WaitForLine("Reg: Successfully registered object " + DeviceName(kRev)))
      << testing::PrintToString(node_->Matching("object "));
  const std::vector<std::string> positions = WriteRevSession(kRevRecords);
  ASSERT_EQ(positions.size(), kRevRecords);
  ASSERT_NO_FATAL_FAILURE(ExpectRevSessionReadsBack(positions));
}

}  // namespace

namespace {

// The encrypting drive's watch for encrypted blocks on a medium without encryption. No client
// formats a medium for drive encryption here, so the session's blocks from the cartridge's
// third MiB on are marked in the saved world as a drive with encryption on writes them.
class ScsiEncryptedBlockTest : public ScsiWorldTest {
 protected:
  // Reads little-endian fields of a saved tape image (platform/scsisim/world.h).
  struct ImageReader {
    const std::string& bytes;
    size_t at = 0;
    bool Get(uint64_t* value, int width) {
      if (bytes.size() - at < static_cast<size_t>(width)) return false;
      *value = 0;
      for (int i = 0; i < width; ++i) {
        *value |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
      }
      at += width;
      return true;
    }
  };

  // Every block of the image that starts `from` bytes or more into the recorded data, but for
  // the last `plainTail` objects (the session's end), becomes a block the drive encrypted
  // (kind 3 with a key's fingerprint); the count of blocks marked, 0 on a malformed image.
  static size_t MarkEncryptedFrom(const fs::path& file, uint64_t from, uint64_t plainTail) {
    const std::string image = ReadFile(file);
    ImageReader in{image};
    constexpr size_t kHeaderBytes = 8 + 4 + 4 + 8 * 4;
    uint64_t count = 0;
    if (image.compare(0, 8, "KRSIMTP1") != 0 || image.size() < kHeaderBytes + 8) return 0;
    in.at = kHeaderBytes;
    if (!in.Get(&count, 8)) return 0;
    std::string out = image.substr(0, in.at);
    size_t marked = 0;
    uint64_t recorded = 0;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t kind = 0;
      uint64_t length = 0;
      if (!in.Get(&kind, 1) || kind > 2 || !in.Get(&length, 8) || image.size() - in.at < length) {
        return 0;
      }
      const std::string data = image.substr(in.at, length);
      in.at += length;
      const bool behind = recorded >= from && i + plainTail < count;
      recorded += length;
      if (kind == 0 && behind) {
        Put(&out, 3, 1);
        Put(&out, kFingerprint, 8);
        ++marked;
      } else {
        Put(&out, kind, 1);
      }
      Put(&out, length, 8);
      out += data;
    }
    out += image.substr(in.at);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << out;
    return marked;
  }

  static constexpr uint64_t kFingerprint = 0x5EC2E7F1A9E2B001;
  static constexpr uint32_t kRecordBytes = 64 * 1024;
  static constexpr uint32_t kSessionRecords = 32;
  // The media header and the session's first records stay plain, past what a mount reads.
  static constexpr uint64_t kPlainBytes = 2 << 20;
  static constexpr uint64_t kPlainTail = 2;
};

// With the drive's encryption detected, a plain medium whose session blocks the drive had
// encrypted mounts and opens, and its first read of an encrypted block stops with 4042 (the
// end of the data) instead of handing the block out.
TEST_F(ScsiEncryptedBlockTest, APlainMediumsEncryptedBlocksReadAsTheEndOfData) {
  ASSERT_NO_FATAL_FAILURE(Rescan());
  ASSERT_NO_FATAL_FAILURE(AwaitLoaderReady());
  std::vector<std::string> steps = {"alloc:" + DeviceName(kDrive0),
                                    kLoadFirstSlot,
                                    "lock",
                                    "into:6",
                                    "format:SCSI-PLAIN",
                                    "buffer",
                                    "open:2",
                                    "begin"};
  for (uint32_t seed = 1; seed <= kSessionRecords; ++seed)
    steps.push_back("write:" + std::to_string(kRecordBytes) + ":" + std::to_string(seed));
  for (const char* step : {"end", "close", "unlock", "release"}) steps.push_back(step);
  const std::vector<Line> written = RunDcs(steps);
  ASSERT_NO_FATAL_FAILURE(ExpectAllOk(written, {"login", "alloc", "move", "lock", "format", "open",
                                                "begin", "end", "close", "release"}));

  node_->Stop();
  ASSERT_GT(MarkEncryptedFrom(world_ / "tape-0.img", kPlainBytes, kPlainTail), 0u)
      << "no session block in the saved cartridge";
  node_->SetLogsAside("first");
  ASSERT_NO_FATAL_FAILURE(node_->Start());
  // A rescan needs the node's catalog object, which its registration gives it.
  ASSERT_TRUE(node_->WaitForLine("Reg: Registration completed"));
  ASSERT_NO_FATAL_FAILURE(Rescan());
  ASSERT_NO_FATAL_FAILURE(AwaitLoaderReady());
  steps = {"alloc:" + DeviceName(kDrive0), kLoadFirstSlot, "lock", "mount", "buffer", "open:1"};
  for (uint32_t i = 0; i < kSessionRecords; ++i) steps.push_back("read");
  for (const char* step : {"close", "unlock", "release"}) steps.push_back(step);
  const std::vector<Line> read = RunDcs(steps);
  ASSERT_NO_FATAL_FAILURE(ExpectAllOk(read, {"login", "alloc", "move", "lock", "mount", "open"}));
  // The records in the plain blocks read back; the first read that reaches an encrypted block
  // stops with the end of the data.
  uint32_t intact = 0;
  const Line* stopped = nullptr;
  for (uint32_t i = 0; i < kSessionRecords && stopped == nullptr; ++i) {
    const Line* line = Find(read, "read", i);
    ASSERT_NE(line, nullptr) << i << "\n" << Describe(read);
    if (line->status != 0) {
      stopped = line;
    } else {
      EXPECT_EQ(line->value.substr(0, line->value.rfind(':')),
                std::to_string(kRecordBytes) + ":" + std::to_string(i + 1))
          << i;
      ++intact;
    }
  }
  ASSERT_NE(stopped, nullptr) << "every record read" << Describe(read);
  EXPECT_EQ(stopped->status, 4042u) << Describe(read);
  EXPECT_LT(intact, kSessionRecords);
}

}  // namespace
