// The catalog's add and delete of a real virtual library on another node: krlinsdr as the
// catalog server, and a second krlinsdr as a node with the device controller, the formatter and
// the virtual library driver, which already drives the library "lib2" but not yet "lib1". A
// catalog client adds the virtual loader "lib1" below the node's devices: the add ends once
// the node has made the library and it has registered, its loader, drive and slots in the
// catalog. A device client formats both of its cartridges and lists them (ENUM_VTC_INFO), each
// record's name and GUID where the list's records keep them; the catalog's delete of lib1 then
// removes lib1's loader, files and key on the node, and lib2 goes on serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dcs_e2e_fixture.h"
#include "node_fixture.h"
#include "second_node.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::Line;
using program_tree::Process;
using second_node::kNodeName;
using second_node::SecondNode;

constexpr char kAdded[] = "lib1";
constexpr char kKept[] = "lib2";
constexpr char kVirtualLoader[] = "260";
constexpr uint32_t kNotFound = 64;
constexpr uint32_t kSlots = 2;
constexpr uint32_t kFirstSlot = 100;
// The node's wait for a new library's registration, which bounds the add's own.
constexpr auto kRegistrationWait = std::chrono::seconds(30);
// The library's inventory: a media record per element from kMediaOffset on, its first 16
// bytes its cartridge's GUID.
constexpr uint64_t kMediaOffset = 33564768;
constexpr uint32_t kMediaBytes = 340;

std::string Drive(const std::string& library) {
  return library + " - Device 1";
}

// The keys of the profile's section "virtualLoaders", a key written with or without "=".
std::vector<std::string> VirtualLoaders(const fs::path& profile) {
  std::istringstream in(node_fixture::ReadFile(profile));
  std::vector<std::string> keys;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      inside = line == "[virtualLoaders]";
    } else if (inside && !line.empty()) {
      keys.push_back(line.substr(0, line.find('=')));
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A catalog client's lines with the whole of each value (a device walk's names hold blanks).
std::vector<node_fixture::Line> Lines(const std::vector<std::string>& texts) {
  std::vector<node_fixture::Line> lines;
  for (const std::string& text : texts) lines.push_back(node_fixture::Parse(text));
  return lines;
}

// The GUID of the cartridge an element's media record holds, as the clients write ids.
std::string CartridgeOf(const fs::path& inventory, uint32_t element) {
  std::ifstream in(inventory, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(kMediaOffset + uint64_t{element} * kMediaBytes));
  unsigned char guid[16] = {};
  in.read(reinterpret_cast<char*>(guid), sizeof guid);
  if (!in) return "unread";
  char text[40];
  uint32_t words[4] = {};
  for (int word = 0; word < 4; ++word) {
    for (int i = 3; i >= 0; --i) words[word] = words[word] << 8 | guid[4 * word + i];
  }
  std::snprintf(text, sizeof text, "%08x-%08x-%08x-%08x", words[0], words[1], words[2], words[3]);
  return text;
}

class VirtualLoaderAddTest : public dcs_e2e::DcsServiceTest {
 protected:
  // The catalog server's own device controller has no drive: the library is the node's.
  std::vector<std::string> Drives() const override { return {}; }

  void SetUp() override {
    DcsServiceTest::SetUp();
    if (HasFatalFailure()) return;
    node_ = std::make_unique<SecondNode>(catalog_.port());
    program_tree::InstallTree& tree = node_->tree();
    InstallBuilt(tree, {"libkrlindcs.so", "libkrlinlf7.so", "libkrlinvld.so", "libkrlinvdd.so"},
                 {"krxxxdcs.msg", "krxxx7xx.msg", "krxxxvld.msg", "krxxxvdd.msg"});
    ASSERT_NO_FATAL_FAILURE(AddTraceClasses(tree, ",MODULE,DCS"));
    // Libraries of one drive and two slots, made where the node's path map puts them; lib2 is
    // listed in the device controller's profile of virtual loaders from the start.
    std::ofstream profile(tree.Profile(), std::ios::app);
    profile << "sup.dcs=dcs,dcs\ndcs.1=lf7,lf7\n";
    for (const char* library : {kAdded, kKept}) {
      profile << "[" << library << "]\nvirtualTapeDrives=1\nvirtualStorageSlots=" << kSlots
              << "\nminVLDFreeSpace=64\n";
    }
    profile.close();
    fs::create_directories(Libraries());
    std::ofstream(Loaders()) << "[virtualLoaders]\n" << kKept << "=\n";
    ASSERT_NO_FATAL_FAILURE(node_->Start(&nodeProcess_));
    nodeRunning_ = true;
    ASSERT_TRUE(node_->WaitForLog("Reg: Successfully registered object " + Drive(kKept)))
        << testing::PrintToString(node_->Matching("Reg:"));
  }

  void TearDown() override {
    if (nodeRunning_) node_->Stop(&nodeProcess_);
    DcsServiceTest::TearDown();
  }

  fs::path Libraries() const { return node_->tree().Path() / "d2d"; }
  fs::path Loaders() const { return Libraries() / "krmodules.ini"; }
  fs::path Inventory(const std::string& library) const {
    return Libraries() / library / "inventory.control";
  }

  // Runs a catalog client to its end: its lines in step order.
  std::vector<node_fixture::Line> RunWhole(const std::vector<std::string>& steps) {
    std::unique_ptr<program_tree::InstallTree> tree = ClientTree();
    Process client;
    if (!client.Start(tree->Bin() / "krsyscatalog", steps)) return {};
    client.CloseInput();
    const std::vector<node_fixture::Line> lines = Lines(client.ReadToEnd());
    EXPECT_EQ(client.WaitForExit(), 0) << testing::PrintToString(client.Seen());
    return lines;
  }

  // The catalog client's steps that find the node's devices container, the last one.
  static std::vector<std::string> ToDevices() {
    return {catalog_client::AdminLogin(), "detach", std::string("find:network:") + kNodeName + ":0",
            "find:@2:Devices:0"};
  }

  // Appends the step: "@N", the id it writes, for the steps after it.
  static std::string Push(std::vector<std::string>* steps, const std::string& step) {
    steps->push_back(step);
    return "@" + std::to_string(steps->size() - 1);
  }

  // The devices the catalog's device walk lists, each as NAME<PARENT.
  static std::string Devices(const node_fixture::Line& line) { return "," + line.value + ","; }
  static bool Lists(const std::string& devices, const std::string& device,
                    const std::string& parent) {
    return devices.find("," + device + "<" + parent + ",") != std::string::npos;
  }

  // Formats the cartridge of each slot in the library's drive and puts it back.
  std::vector<std::string> FormatSteps(const std::string& library) const {
    std::vector<std::string> steps = {"alloc:" + Drive(library), "into:6"};
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
      const std::string element = std::to_string(kFirstSlot + slot);
      for (const std::string& step :
           {"move:" + element + ":0", std::string("lock"), "format:" + Tape(slot),
            std::string("unlock"), "move:0:" + element})
        steps.push_back(step);
    }
    steps.push_back("release");
    return steps;
  }

  static std::string Tape(uint32_t slot) { return "VTC-" + std::to_string(slot + 1); }

  std::unique_ptr<SecondNode> node_;
  Process nodeProcess_;
  bool nodeRunning_ = false;
};

TEST_F(VirtualLoaderAddTest, TheCatalogsAddRegistersLib1AndItsDeleteRemovesLib1Only) {
  ASSERT_FALSE(fs::exists(Libraries() / kAdded));

  // The add, timed from the line before it to its own.
  std::vector<std::string> add = ToDevices();
  const std::string devices = "@" + std::to_string(add.size() - 1);
  Push(&add, "entadd:" + devices + ":" + kVirtualLoader + ":" + kAdded);
  const std::string loader = Push(&add, "find:" + devices + ":" + kAdded + ":0");
  const std::string slots = Push(&add, "find:" + loader + ":Storage Slots:0");
  Push(&add, "walk:" + slots);
  Push(&add, "devices");
  std::unique_ptr<program_tree::InstallTree> tree = ClientTree();
  Process client;
  ASSERT_NO_FATAL_FAILURE(Start(&client, tree.get(), add));
  client.CloseInput();
  const Line devicesFolder = [&] {
    Next(&client, "login");
    Next(&client, "detach");
    Next(&client, "find");
    return Next(&client, "find");
  }();
  ASSERT_EQ(devicesFolder.status, 0u) << testing::PrintToString(client.Seen());
  const auto asked = std::chrono::steady_clock::now();
  const Line added = Next(&client, "entadd");
  const auto took = std::chrono::steady_clock::now() - asked;
  const std::vector<node_fixture::Line> lines = Lines(client.ReadToEnd());
  EXPECT_EQ(client.WaitForExit(), 0) << testing::PrintToString(client.Seen());
  ASSERT_EQ(added.status, 0u) << testing::PrintToString(node_->Matching("Dcs:"))
                              << testing::PrintToString(catalog_.Matching("Dtb"));
  RecordProperty(
      "addMilliseconds",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, kRegistrationWait);
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(client.Seen());
  for (const node_fixture::Line& line : lines)
    EXPECT_EQ(line.status, 0u) << line.step << " " << line.value;
  EXPECT_EQ(lines[0].value, added.value) << "the registered loader is the object the add made";
  EXPECT_EQ(lines[2].value.substr(0, lines[2].value.find('/')), std::to_string(kSlots));
  const std::string before = Devices(lines[3]);
  EXPECT_TRUE(Lists(before, kAdded, kNodeName)) << before;
  EXPECT_TRUE(Lists(before, Drive(kAdded), kAdded)) << before;
  EXPECT_TRUE(Lists(before, kKept, kNodeName)) << before;
  EXPECT_TRUE(Lists(before, Drive(kKept), kKept)) << before;
  // The node made the library in its own folder and listed it.
  EXPECT_TRUE(fs::exists(Inventory(kAdded)));
  EXPECT_EQ(VirtualLoaders(Loaders()), (std::vector<std::string>{kAdded, kKept}));

  // Both cartridges formatted, then listed to the loader's holder in slot order, each record
  // with its tape's name and the GUID its slot's media record holds; lib2's none.
  std::vector<std::string> steps = FormatSteps(kAdded);
  steps.push_back(std::string("vtcs:") + kAdded);
  steps.push_back(std::string("vtcs:") + kKept);
  const std::vector<Line> listed = RunDcs(steps);
  ASSERT_EQ(listed.size(), steps.size() + 1) << Describe(listed);
  for (const Line& line : listed) ASSERT_EQ(line.status, 0u) << Describe(listed);
  std::string expected = std::to_string(kSlots);
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    expected += "|" + Tape(slot) + "/" + CartridgeOf(Inventory(kAdded), kFirstSlot + slot) + "/" +
                std::to_string(slot);
  }
  EXPECT_EQ(listed[listed.size() - 2].value, expected);
  EXPECT_EQ(listed.back().value, "0");

  // The delete: lib1 goes from the catalog, the node's profile and its folder; lib2 stays
  // listed, made and serving.
  std::vector<std::string> remove = ToDevices();
  const size_t deleted = remove.size();
  remove.push_back("entdelete:" + added.value);
  remove.push_back("find:" + devices + ":" + kAdded + ":0");
  remove.push_back("find:" + devices + ":" + kKept + ":0");
  remove.push_back("devices");
  const std::vector<node_fixture::Line> removed = RunWhole(remove);
  ASSERT_EQ(removed.size(), remove.size()) << testing::PrintToString(catalog_.Matching("Dtb"));
  EXPECT_EQ(removed[deleted].status, 0u);
  EXPECT_EQ(removed[deleted + 1].status, kNotFound);
  EXPECT_EQ(removed[deleted + 2].status, 0u);
  const std::string after = Devices(removed[deleted + 3]);
  EXPECT_FALSE(Lists(after, kAdded, kNodeName)) << after;
  EXPECT_FALSE(Lists(after, Drive(kAdded), kAdded)) << after;
  EXPECT_TRUE(Lists(after, kKept, kNodeName)) << after;
  EXPECT_TRUE(Lists(after, Drive(kKept), kKept)) << after;
  EXPECT_FALSE(fs::exists(Libraries() / kAdded));
  EXPECT_TRUE(fs::exists(Inventory(kKept)));
  EXPECT_EQ(VirtualLoaders(Loaders()), std::vector<std::string>{kKept});
  // The node stopped lib1's loader and drive, not lib2's.
  for (const std::string& stopped :
       {std::string(kAdded) + " of driver vld", Drive(kAdded) + " of driver vdd"})
    EXPECT_EQ(node_->Matching("Ins: Instance " + stopped + " has been stopped").size(), 1u)
        << stopped;
  EXPECT_EQ(
      node_->Matching(std::string("Ins: Instance ") + kKept + " of driver vld has been stopped"),
      std::vector<std::string>{});
  const std::vector<Line> kept = RunDcs({std::string("vtcs:") + kKept});
  ASSERT_EQ(kept.size(), 2u) << Describe(kept);
  EXPECT_EQ(kept[1].status, 0u) << Describe(kept);
  EXPECT_EQ(kept[1].value, "0");
}

}  // namespace
