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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dcs_e2e_fixture.h"
#include "second_node.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;


// The world's targets: node numbers, addresses and identities.
struct TargetFacts {
  const char* vendor;
  uint32_t node;
  std::array<uint32_t, 4> address;
  const char* product;
  const char* serial;
  const char* module;
};
constexpr TargetFacts kDrive0 = {"ACME", 0, {0, 0, 1, 0}, "T100", "HU0001", "std"};
constexpr TargetFacts kDrive1 = {"ACME", 1, {0, 0, 2, 0}, "T100", "HU0002", "std"};
constexpr TargetFacts kChanger = {"ACME", 2, {0, 0, 3, 0}, "L10", "LIB9", "sld"};
// The controller knows a REV drive by its vendor and product.
constexpr TargetFacts kRev = {"Iomega", 3, {0, 0, 4, 0}, "RRD2", "RV77", "rev"};
constexpr TargetFacts kTargets[] = {kDrive0, kDrive1, kChanger, kRev};
constexpr uint16_t kFirstDriveElement = 0x0100;
constexpr uint16_t kFirstSlot = 0x1000;

std::string DeviceName(const TargetFacts& target) {
  return std::string(target.vendor) + " " + target.product + " (Serial Number " + target.serial +
         ")";
}

std::string Barcode(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "A%05dL4", n);
  return text;
}

// Little-endian fields of the simulator's saved images (platform/scsisim/world.h).
void Put(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// A tape drive's image: a loaded blank cartridge of 1 GiB (its memory naming a rewritable
// medium), or no cartridge.
std::string TapeImage(bool loaded) {
  std::string image = "KRSIMTP1";
  Put(&image, loaded ? 3 : 0, 4);  // present, loaded
  Put(&image, 0, 4);
  Put(&image, uint64_t{1} << 30, 8);
  Put(&image, uint64_t{1} << 30, 8);
  Put(&image, 0, 8);
  Put(&image, 0, 8);
  Put(&image, 0, 8);  // no objects
  Put(&image, loaded ? 1 : 0, 8);
  if (loaded) {
    Put(&image, 0x0408, 2);
    Put(&image, 0, 1);
    Put(&image, 1, 8);
    Put(&image, 0, 1);
  }
  return image;
}

std::string Identifier(const TargetFacts& target) {
  char text[64];
  std::snprintf(text, sizeof text, "%-8s%-16s%s", target.vendor, target.product, target.serial);
  return text;
}

std::string TargetSection(int ordinal, const TargetFacts& target, const std::string& kind) {
  const std::array<uint32_t, 4>& a = target.address;
  return "[target" + std::to_string(ordinal) + "]\nnode=" + std::to_string(target.node) +
         "\naddress=" + std::to_string(a[0]) + ":" + std::to_string(a[1]) + ":" +
         std::to_string(a[2]) + ":" + std::to_string(a[3]) + "\nvendor=" + target.vendor +
         "\nproduct=" + target.product + "\nserial=" + target.serial + "\nkind=" + kind + "\n";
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
  std::string text = "[world]\ntargets=" + std::to_string(sections.size()) + "\n";
  for (size_t i = 0; i < sections.size(); ++i) {
    std::string section = sections[i];
    section.replace(0, std::string("[target0]").size(), "[target" + std::to_string(i + 1) + "]");
    text += section;
  }
  std::ofstream(directory / "world.ini") << text;
}

// The world as the node first finds it: cartridge 1 in drive 0 (the encrypting one), cartridges
// 2 to 10 and a cleaning cartridge in the slots, the second drive without security protocol,
// a blank REV cartridge.
void WriteWorld(const fs::path& directory) {
  fs::create_directories(directory);
  WriteWorldList(directory, true);
  std::ofstream(directory / "tape-0.img", std::ios::binary) << TapeImage(true);
  std::ofstream(directory / "tape-1.img", std::ios::binary) << TapeImage(false);
  std::string elements;
  for (int n = 0; n < 12; ++n) {
    const std::string barcode = n < 9 ? Barcode(n + 2) : n == 9 ? "CLN001L1" : "";
    elements += "[element" + std::to_string(kFirstSlot + n) + "]\nbarcode=" + barcode +
                "\nsource=0\nidentifier=\n";
  }
  const TargetFacts drives[] = {kDrive0, kDrive1};
  for (int d = 0; d < 2; ++d) {
    elements += "[element" + std::to_string(kFirstDriveElement + d) +
                "]\nbarcode=" + (d == 0 ? Barcode(1) : "") +
                "\nsource=0\nidentifier=" + Identifier(drives[d]) +
                "\ndrive=" + std::to_string(drives[d].node) +
                "\ntarget=" + std::to_string(drives[d].address[2]) + "\nlun=0\n";
  }
  std::ofstream(directory / "changer-2.ini") << elements;
  std::string rev = "KRSIMRV1";
  Put(&rev, 2, 4);
  Put(&rev, 100000, 4);
  Put(&rev, 2048, 4);
  Put(&rev, 0, 8);
  std::ofstream(directory / "rev-3.img", std::ios::binary) << rev;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The node: not a catalog server, its catalog at the test's service; the device controller
// with the pass-through controller, the tape, loader and REV drivers and the formatter; the
// system profile names the world, which the OS layer then serves beneath the tree's root.
class ScsiNode {
 public:
  ScsiNode(uint32_t catalogPort, const fs::path& world) : node_(catalogPort) {
    InstallTree& tree = node_.tree();
    const fs::path built = catalog_fixture::ProgramDirectory();
    for (const char* library :
         {"libkrlindcs.so", "libkrlinsgc.so", "libkrlinstd.so", "libkrlinsld.so", "libkrlinrev.so",
          "libkrlinssm.so", "libkrlinlf7.so"}) {
      fs::copy_file(built / library, tree.Bin() / library);
    }
    for (const char* catalog : {"krxxxdcs.msg", "krxxxsgc.msg", "krxxxstd.msg", "krxxxsld.msg",
                                "krxxxrev.msg", "krxxx7xx.msg"}) {
      fs::copy_file(built / catalog, tree.Bin() / "resource" / catalog);
    }
    std::ofstream(tree.Profile())
        << "[configuration]\nport=" << node_.port() << "\nbindTo=localhost\nisDatabaseServer=no\n"
        << "databaseServerAddress=127.0.0.1:" << catalogPort
        << "\nnodeName=" << second_node::kNodeName << "\nnodeGuid=" << second_node::kNodeGuid
        << "\n[debug]\ndebugOutput=REGISTRAR,MODULE,DCS,IOC,LDR,STD\n"
        << "[modules]\nsup.catalog=catalog,dtb\nsup.dcs=dcs,dcs\ndcs.1=sgc,sgc\ndcs.2=lf7,lf7\n"
        << "[scsiGeneric]\nworld=" << world.string() << "\n";
  }

  uint32_t port() const { return node_.port(); }
  void Start() {
    process_ = Process();
    node_.Start(&process_);
  }
  void Stop() { node_.Stop(&process_); }
  std::vector<std::string> Matching(const std::string& text) const { return node_.Matching(text); }
  bool WaitForLine(const std::string& text) { return node_.WaitForLog(text); }

  // Moves the node's logs aside, so that the next run's lines are told apart.
  void SetLogsAside(const std::string& suffix) {
    const fs::path folder = node_.tree().Path() / "log";
    if (fs::exists(folder)) fs::rename(folder, node_.tree().Path() / ("log-" + suffix));
    fs::create_directories(folder);
  }

 private:
  second_node::SecondNode node_;
  Process process_;
};

class ScsiWorldTest : public dcs_e2e::DcsServiceTest {
 protected:
  std::vector<std::string> Drives() const override { return {}; }

  void SetUp() override {
    DcsServiceTest::SetUp();
    if (HasFatalFailure()) return;
    world_ = scratch_ / "world";
    fs::create_directories(scratch_);
    WriteWorld(world_);
    node_ = std::make_unique<ScsiNode>(catalog_.port(), world_);
    ASSERT_NO_FATAL_FAILURE(node_->Start());
  }

  void TearDown() override {
    if (node_ != nullptr) node_->Stop();
    DcsServiceTest::TearDown();
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  // A rescan asked by a client over its own ticket-checked connection to the node.
  void Rescan() {
    const std::vector<Line> lines = RunDcs({"rescan:" + std::to_string(node_->port()) + ":ticket"});
    const Line* rescan = Find(lines, "rescan");
    ASSERT_NE(rescan, nullptr) << Describe(lines);
    ASSERT_EQ(rescan->status, 0u) << Describe(lines);
  }

  // Waits for the controller's line of each target's instance.
  void ExpectInstances(const std::vector<TargetFacts>& targets) {
    for (const TargetFacts& target : targets) {
      const std::string line = "Ioc: Loading device " + DeviceName(target) + ":" + target.module +
                               ":/dev/sg" + std::to_string(target.node);
      EXPECT_TRUE(node_->WaitForLine(line))
          << line << testing::PrintToString(node_->Matching("Ioc:"))
          << testing::PrintToString(node_->Matching("rror"));
    }
  }

  // Waits until the catalog's set-up of the changer (drives bound, inventory, media restowed)
  // has ended well: only then does a drive of the changer allocate.
  void AwaitLoaderReady() {
    ASSERT_TRUE(node_->WaitForLine("Reg: Successfully registered object " + DeviceName(kDrive0)));
    const auto deadline = std::chrono::steady_clock::now() + kLoaderReadyBound;
    std::string state;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<Line> lines = RunDcs({"initstate:" + DeviceName(kChanger)});
      const Line* line = Find(lines, "initstate");
      state = line != nullptr ? std::to_string(line->status) + " " + line->value : Describe(lines);
      if (state == "0 " + std::string(kLoaderReady)) return;
      std::this_thread::sleep_for(kLoaderPoll);
    }
    FAIL() << "the changer's set-up: " << state;
  }

  static void ExpectAllOk(const std::vector<Line>& lines, const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
      const Line* line = Find(lines, step);
      ASSERT_NE(line, nullptr) << step << "\n" << Describe(lines);
      EXPECT_EQ(line->status, 0u) << step << "\n" << Describe(lines);
    }
  }

  // Drive 0 with the first slot's cartridge (the changer's set-up put the one it found there
  // away), formatted by the step given, and a session of kRecords records of 1 MiB written:
  // the positions the writes were given.
  std::vector<std::string> WriteSession(const std::vector<std::string>& format) {
    std::vector<std::string> steps = {"alloc:" + DeviceName(kDrive0), kLoadFirstSlot, "lock",
                                      "into:6"};
    steps.insert(steps.end(), format.begin(), format.end());
    for (const char* step : {"buffer", "open:2", "begin"}) steps.push_back(step);
    for (uint32_t seed = 1; seed <= kRecords; ++seed)
      steps.push_back("write:" + std::to_string(kMiB) + ":" + std::to_string(seed));
    for (const char* step : {"end", "close", "unlock", "release"}) steps.push_back(step);
    const std::vector<Line> lines = RunDcs(steps);
    std::vector<std::string> positions;
    [&] {
      ASSERT_NO_FATAL_FAILURE(ExpectAllOk(lines, {"login", "alloc", "move", "lock", "format",
                                                  "buffer", "open", "begin", "end", "close",
                                                  "unlock", "release"}));
      for (uint32_t i = 0; i < kRecords; ++i) {
        const Line* line = Find(lines, "write", i);
        ASSERT_NE(line, nullptr) << i << "\n" << Describe(lines);
        ASSERT_EQ(line->status, 0u) << i << "\n" << Describe(lines);
        positions.push_back(line->value);
      }
    }();
    return positions;
  }

  // Every record reads back whole, its bytes those of its seed, at its position; the load
  // steps bring the cartridge into the drive first.
  void ExpectSessionReadsBack(const std::vector<std::string>& positions,
                              const std::vector<std::string>& load = {}) {
    std::vector<std::string> steps = {"alloc:" + DeviceName(kDrive0)};
    steps.insert(steps.end(), load.begin(), load.end());
    for (const char* step : {"lock", "mount", "buffer", "open:1"}) steps.push_back(step);
    for (size_t i = 0; i < positions.size(); ++i) steps.push_back("read");
    for (const char* step : {"close", "unlock", "release"}) steps.push_back(step);
    const std::vector<Line> lines = RunDcs(steps);
    ASSERT_NO_FATAL_FAILURE(ExpectAllOk(lines, {"login", "alloc", "lock", "mount", "open"}));
    for (size_t i = 0; i < positions.size(); ++i) {
      const Line* line = Find(lines, "read", i);
      ASSERT_NE(line, nullptr) << i << "\n" << Describe(lines);
      ASSERT_EQ(line->status, 0u) << i << "\n" << Describe(lines);
      EXPECT_EQ(line->value,
                std::to_string(kMiB) + ":" + std::to_string(i + 1) + ":" + positions[i])
          << i;
    }
  }

  static constexpr uint32_t kRecords = 64;
  static constexpr uint32_t kMiB = 1 << 20;
  static constexpr char kLoaderReady[] = "2:0";  // init state done, status 0
  static constexpr char kLoadFirstSlot[] = "move:100:0";
  static constexpr auto kLoaderReadyBound = std::chrono::seconds(90);
  static constexpr auto kLoaderPoll = std::chrono::milliseconds(500);

  fs::path scratch_ = fs::temp_directory_path() / ("kr-scsi-e2e-" + std::to_string(::getpid()));
  fs::path world_;
  std::unique_ptr<ScsiNode> node_;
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
  EXPECT_TRUE(
      node_->WaitForLine("Ins: Instance " + DeviceName(kRev) + " of driver rev has been started"));
  // The second drive leaves the world while the node is down.
  node_->Stop();
  // The simulator saved the changer as the set-up left it.
  const std::string changer = ReadFile(world_ / "changer-2.ini");
  EXPECT_NE(changer.find("[element" + std::to_string(kFirstSlot + 10) + "]\nbarcode=" +
                         Barcode(1) + "\n"),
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
  // The REV drive's start ends before the node is stopped.
  EXPECT_TRUE(
      node_->WaitForLine("Ins: Instance " + DeviceName(kRev) + " of driver rev has been started"));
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
      for (uint32_t i = 0; i < records; ++i) {
        const Line* line = Find(lines, "write", i);
        ASSERT_NE(line, nullptr) << i << "\n" << Describe(lines);
        ASSERT_EQ(line->status, 0u) << i << "\n" << Describe(lines);
        positions.push_back(line->value);
      }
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
    for (size_t i = 0; i < positions.size(); ++i) {
      const Line* line = Find(lines, "read", i);
      ASSERT_NE(line, nullptr) << i << "\n" << Describe(lines);
      ASSERT_EQ(line->status, 0u) << i << "\n" << Describe(lines);
      EXPECT_EQ(line->value,
                std::to_string(kRecordBytes) + ":" + std::to_string(i + 1) + ":" + positions[i])
          << i;
    }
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
