// The simulated SCSI world's end-to-end fixture: a catalog server and a node, each krlinsdr of
// its own tree, the node's device controller with the pass-through controller over a world of
// simulated targets the test writes, and a client's ticket-checked rescan that makes the
// drivers' instances. A test names its world's targets and the drivers they need.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../dcs_e2e_fixture.h"
#include "../second_node.h"

namespace scsi_world {

namespace fs = std::filesystem;
using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;

// A target of the world: node number, address and identity, and the driver that takes it.
struct TargetFacts {
  const char* vendor;
  uint32_t node;
  std::array<uint32_t, 4> address;
  const char* product;
  const char* serial;
  const char* module;
};

inline std::string DeviceName(const TargetFacts& target) {
  return std::string(target.vendor) + " " + target.product + " (Serial Number " + target.serial +
         ")";
}

// Little-endian fields of the simulator's saved images (platform/scsisim/world.h).
inline void Put(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// A tape drive's image: a loaded blank cartridge of 1 GiB (its memory naming a rewritable
// medium), or no cartridge.
inline std::string TapeImage(bool loaded) {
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

inline std::string Identifier(const TargetFacts& target) {
  char text[64];
  std::snprintf(text, sizeof text, "%-8s%-16s%s", target.vendor, target.product, target.serial);
  return text;
}

// A changer's elements ("changer-<node>.ini"): its slots from `firstSlot` holding the barcodes
// given (empty: none), then its drive elements from `firstDrive`, each naming its tape drive and
// holding the cartridge of the barcode `held` gives it (none past its end).
inline std::string ChangerElements(uint32_t firstSlot, const std::vector<std::string>& slots,
                                   uint32_t firstDrive, const std::vector<TargetFacts>& drives,
                                   const std::vector<std::string>& held) {
  std::string elements;
  for (size_t n = 0; n < slots.size(); ++n) {
    elements += "[element" + std::to_string(firstSlot + n) + "]\nbarcode=" + slots[n] +
                "\nsource=0\nidentifier=\n";
  }
  for (size_t d = 0; d < drives.size(); ++d) {
    elements += "[element" + std::to_string(firstDrive + d) +
                "]\nbarcode=" + (d < held.size() ? held[d] : "") +
                "\nsource=0\nidentifier=" + Identifier(drives[d]) +
                "\ndrive=" + std::to_string(drives[d].node) +
                "\ntarget=" + std::to_string(drives[d].address[2]) + "\nlun=0\n";
  }
  return elements;
}

inline std::string TargetSection(int ordinal, const TargetFacts& target, const std::string& kind) {
  const std::array<uint32_t, 4>& a = target.address;
  return "[target" + std::to_string(ordinal) + "]\nnode=" + std::to_string(target.node) +
         "\naddress=" + std::to_string(a[0]) + ":" + std::to_string(a[1]) + ":" +
         std::to_string(a[2]) + ":" + std::to_string(a[3]) + "\nvendor=" + target.vendor +
         "\nproduct=" + target.product + "\nserial=" + target.serial + "\nkind=" + kind + "\n";
}

// The world's list of targets from their sections (each written as "[target0]"), numbered in
// the order given.
inline void WriteTargetList(const fs::path& directory, const std::vector<std::string>& sections) {
  std::string text = "[world]\ntargets=" + std::to_string(sections.size()) + "\n";
  for (size_t i = 0; i < sections.size(); ++i) {
    std::string section = sections[i];
    section.replace(0, std::string("[target0]").size(), "[target" + std::to_string(i + 1) + "]");
    text += section;
  }
  std::ofstream(directory / "world.ini") << text;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The drivers a world needs in the node: their module libraries and message catalogs, and
// the trace classes the node adds for them.
struct NodeDrivers {
  std::vector<std::string> libraries;
  std::vector<std::string> catalogs;
  std::string traceClasses;
};

// The node: not a catalog server, its catalog at the test's service; the device controller
// with the pass-through controller, the simulator, the formatter and the world's drivers; the
// system profile names the world, which the OS layer then serves beneath the tree's root.
class ScsiNode {
 public:
  ScsiNode(uint32_t catalogPort, const fs::path& world, const NodeDrivers& drivers)
      : node_(catalogPort) {
    InstallTree& tree = node_.tree();
    const fs::path built = catalog_fixture::ProgramDirectory();
    std::vector<std::string> libraries = {"libkrlindcs.so", "libkrlinsgc.so"};
    libraries.insert(libraries.end(), drivers.libraries.begin(), drivers.libraries.end());
    for (const char* library : {"libkrlinssm.so", "libkrlinlf7.so"}) libraries.push_back(library);
    for (const std::string& library : libraries)
      fs::copy_file(built / library, tree.Bin() / library);
    std::vector<std::string> catalogs = {"krxxxdcs.msg", "krxxxsgc.msg"};
    catalogs.insert(catalogs.end(), drivers.catalogs.begin(), drivers.catalogs.end());
    catalogs.push_back("krxxx7xx.msg");
    for (const std::string& catalog : catalogs)
      fs::copy_file(built / catalog, tree.Bin() / "resource" / catalog);
    std::ofstream(tree.Profile())
        << "[configuration]\nport=" << node_.port() << "\nbindTo=localhost\nisDatabaseServer=no\n"
        << "databaseServerAddress=127.0.0.1:" << catalogPort
        << "\nnodeName=" << second_node::kNodeName << "\nnodeGuid=" << second_node::kNodeGuid
        << "\n[debug]\ndebugOutput=REGISTRAR,MODULE,DCS,IOC," << drivers.traceClasses << "\n"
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

// The catalog server with no drives of its own, and the steps a client runs on a node's changer
// and its drives, whichever node serves them.
class ChangerSteps : public dcs_e2e::DcsServiceTest {
 protected:
  std::vector<std::string> Drives() const override { return {}; }

  // Waits until the catalog's set-up of the changer (drives bound, inventory, media restowed)
  // has ended well: only then does a drive of the changer allocate.
  void AwaitChangerReady(const std::string& changer) {
    const auto deadline = std::chrono::steady_clock::now() + kLoaderReadyBound;
    std::string state;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<Line> lines = RunDcs({"initstate:" + changer});
      const Line* line = Find(lines, "initstate");
      state = line != nullptr ? std::to_string(line->status) + " " + line->value : Describe(lines);
      if (state == "0 " + std::string(kLoaderReady)) return;
      std::this_thread::sleep_for(kLoaderPoll);
    }
    FAIL() << "the changer's set-up: " << state;
  }

  // The steps, run again while their allocation of the drive finds the changer being set up:
  // the node answers such an allocation 4466, also just after the changer was seen ready, when
  // the catalog's first moves after a start schedule its set-up again. Nothing is allocated by
  // such a run, so nothing of it is left for the next.
  std::vector<Line> RunOnReadyChanger(const std::vector<std::string>& steps) {
    const auto deadline = std::chrono::steady_clock::now() + kLoaderReadyBound;
    for (;;) {
      std::vector<Line> lines = RunDcs(steps);
      const Line* alloc = Find(lines, "alloc");
      if (alloc == nullptr || alloc->status != kLoaderNotReady ||
          std::chrono::steady_clock::now() >= deadline)
        return lines;
      std::this_thread::sleep_for(kLoaderPoll);
    }
  }

  // The drive with the first slot's cartridge (the changer's set-up put the one it found there
  // away), formatted by the step given, and a session of kRecords records of 1 MiB written:
  // the positions the writes were given.
  std::vector<std::string> WriteDriveSession(const std::string& drive,
                                             const std::vector<std::string>& format) {
    std::vector<std::string> steps = {"alloc:" + drive, kLoadFirstSlot, "lock", "into:6"};
    steps.insert(steps.end(), format.begin(), format.end());
    for (const char* step : {"buffer", "open:2", "begin"}) steps.push_back(step);
    for (uint32_t seed = 1; seed <= kRecords; ++seed)
      steps.push_back("write:" + std::to_string(kMiB) + ":" + std::to_string(seed));
    for (const char* step : {"end", "close", "unlock", "release"}) steps.push_back(step);
    const std::vector<Line> lines = RunOnReadyChanger(steps);
    std::vector<std::string> positions;
    [&] {
      ASSERT_NO_FATAL_FAILURE(
          ExpectAllOk(lines, {"login", "alloc", "move", "lock", "format", "buffer", "open", "begin",
                              "end", "close", "unlock", "release"}));
      ASSERT_NO_FATAL_FAILURE(WritePositions(lines, kRecords, &positions));
    }();
    return positions;
  }

  // Every record reads back whole, its bytes those of its seed, at its position; the load
  // steps bring the cartridge into the drive first.
  void ExpectDriveSessionReadsBack(const std::string& drive,
                                   const std::vector<std::string>& positions,
                                   const std::vector<std::string>& load = {}) {
    std::vector<std::string> steps = {"alloc:" + drive};
    steps.insert(steps.end(), load.begin(), load.end());
    for (const char* step : {"lock", "mount", "buffer", "open:1"}) steps.push_back(step);
    for (size_t i = 0; i < positions.size(); ++i) steps.push_back("read");
    for (const char* step : {"close", "unlock", "release"}) steps.push_back(step);
    const std::vector<Line> lines = RunOnReadyChanger(steps);
    ASSERT_NO_FATAL_FAILURE(ExpectAllOk(lines, {"login", "alloc", "lock", "mount", "open"}));
    ExpectRecordsRead(lines, kMiB, positions);
  }

  static void ExpectAllOk(const std::vector<Line>& lines, const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
      const Line* line = Find(lines, step);
      ASSERT_NE(line, nullptr) << step << "\n" << Describe(lines);
      EXPECT_EQ(line->status, 0u) << step << "\n" << Describe(lines);
    }
  }

  // The positions the first `count` write steps were given; a failure when one is missing or
  // failed.
  static void WritePositions(const std::vector<Line>& lines, uint32_t count,
                             std::vector<std::string>* positions) {
    for (uint32_t i = 0; i < count; ++i) {
      const Line* line = Find(lines, "write", i);
      ASSERT_NE(line, nullptr) << i << "\n" << Describe(lines);
      ASSERT_EQ(line->status, 0u) << i << "\n" << Describe(lines);
      positions->push_back(line->value);
    }
  }

  // Each read step found its record whole, of `bytes` bytes, its bytes those of its seed (the
  // i-th read seed i + 1), at the position its write was given.
  static void ExpectRecordsRead(const std::vector<Line>& lines, uint32_t bytes,
                                const std::vector<std::string>& positions) {
    for (size_t i = 0; i < positions.size(); ++i) {
      const Line* line = Find(lines, "read", i);
      ASSERT_NE(line, nullptr) << i << "\n" << Describe(lines);
      ASSERT_EQ(line->status, 0u) << i << "\n" << Describe(lines);
      EXPECT_EQ(line->value,
                std::to_string(bytes) + ":" + std::to_string(i + 1) + ":" + positions[i])
          << i;
    }
  }

  static constexpr uint32_t kRecords = 64;
  static constexpr uint32_t kMiB = 1 << 20;
  static constexpr char kLoaderReady[] = "2:0";  // init state done, status 0
  static constexpr char kLoadFirstSlot[] = "move:100:0";
  static constexpr auto kLoaderReadyBound = std::chrono::seconds(90);
  static constexpr auto kLoaderPoll = std::chrono::milliseconds(500);
  static constexpr uint32_t kLoaderNotReady = 4466;  // an allocation while the changer is set up
};

// The catalog server and the node over the world the test writes.
class ScsiWorldFixture : public ChangerSteps {
 protected:
  // Writes the world's list of targets and their saved images into the directory.
  virtual void WriteWorld(const fs::path& directory) = 0;
  virtual NodeDrivers Drivers() const = 0;

  void SetUp() override {
    DcsServiceTest::SetUp();
    if (HasFatalFailure()) return;
    world_ = scratch_ / "world";
    fs::create_directories(world_);
    WriteWorld(world_);
    node_ = std::make_unique<ScsiNode>(catalog_.port(), world_, Drivers());
    ASSERT_NO_FATAL_FAILURE(node_->Start());
  }

  void TearDown() override {
    if (node_ != nullptr) node_->Stop();
    DcsServiceTest::TearDown();
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  // A rescan asked by a client over its own ticket-checked connection to the node. The node
  // checks a ticket only once it knows its own catalog object: after its first registration.
  void Rescan() {
    ASSERT_TRUE(node_->WaitForLine("Reg: Registration completed"))
        << testing::PrintToString(node_->Matching("Reg:"));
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

  fs::path scratch_ = fs::temp_directory_path() / ("kr-scsi-e2e-" + std::to_string(::getpid()));
  fs::path world_;
  std::unique_ptr<ScsiNode> node_;
};

}  // namespace scsi_world
