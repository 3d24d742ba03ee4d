// The simulated SCSI world's end-to-end fixture: a catalog server and a node, each krlinsdr of
// its own tree, the node's device controller with the pass-through controller over a world of
// simulated targets the test writes, and a client's ticket-checked rescan that makes the
// drivers' instances. A test names its world's targets and the drivers they need.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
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

inline std::string Identifier(const TargetFacts& target) {
  char text[64];
  std::snprintf(text, sizeof text, "%-8s%-16s%s", target.vendor, target.product, target.serial);
  return text;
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

// The catalog server with no drives of its own, and the node over the world the test writes.
class ScsiWorldFixture : public dcs_e2e::DcsServiceTest {
 protected:
  // Writes the world's list of targets and their saved images into the directory.
  virtual void WriteWorld(const fs::path& directory) = 0;
  virtual NodeDrivers Drivers() const = 0;

  std::vector<std::string> Drives() const override { return {}; }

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

  fs::path scratch_ = fs::temp_directory_path() / ("kr-scsi-e2e-" + std::to_string(::getpid()));
  fs::path world_;
  std::unique_ptr<ScsiNode> node_;
};

}  // namespace scsi_world
