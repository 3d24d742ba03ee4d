// The whole node as a user runs it: the tree scripts/lay-tree makes, krlinsdr started from it,
// and clients over TCP loopback that find its services and its virtual library in the catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "node_fixture.h"

namespace {

using node_fixture::Line;
using node_fixture::NodeTest;

constexpr char kLibrary[] = "lib1";
constexpr char kDrive[] = "lib1 - Device 1";

TEST_F(NodeTest, EveryModuleOfTheTreeRegisters) {
  // The instances the tree's profiles name, and the drive the library makes for itself.
  for (const char* object : {"catalog", "ods", "odt", "odb", "dcs", "lf7", kLibrary, kDrive}) {
    EXPECT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + object))
        << object << testing::PrintToString(Matching("Reg:"));
  }
  for (const char* module : {"dtb", "ods", "odt", "odb", "dcs", "lf7", "vld", "vdd"}) {
    EXPECT_FALSE(Matching(std::string("Mod: Module load result ") + module + ":status 0").empty())
        << module << testing::PrintToString(Matching("Mod:"));
  }
}

TEST_F(NodeTest, LibraryAndItsDriveShowInTheCatalog) {
  ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kDrive));
  const std::vector<Line> lines = Run({"devices", std::string("library:") + kLibrary});
  const Line* devices = Find(lines, "devices");
  ASSERT_NE(devices, nullptr) << Describe(lines);
  EXPECT_EQ(devices->status, 0u);
  // The library stands below the node's machine, which stands below the network container, and
  // its drive below the library.
  const std::string listed = "," + devices->value + ",";
  const size_t machine = listed.find("<Network,");
  ASSERT_NE(machine, std::string::npos) << devices->value;
  const std::string node = listed.substr(listed.rfind(',', machine - 1) + 1,
                                         machine - listed.rfind(',', machine - 1) - 1);
  EXPECT_NE(listed.find("," + std::string(kLibrary) + "<" + node + ","), std::string::npos)
      << kLibrary << " below " << node << ": " << devices->value;
  EXPECT_NE(listed.find("," + std::string(kDrive) + "<" + kLibrary + ","), std::string::npos)
      << kDrive << " below " << kLibrary << ": " << devices->value;
  const Line* library = Find(lines, "library");
  ASSERT_NE(library, nullptr) << Describe(lines);
  EXPECT_EQ(library->status, 0u) << Describe(lines);
  EXPECT_EQ(library->value, "1/10") << "one drive and 10 slots, as the tree makes the library";
}

// SIGTERM ends the node with nothing left behind: no child process, and no task or device
// handle that the kernel's stop finds unreleased.
TEST_F(NodeTest, StopLeavesNoChildTaskOrDeviceHandle) {
  ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kDrive));
  const std::vector<Line> lines = Run({"devices"});
  ASSERT_EQ(lines.size(), 2u) << Describe(lines);
  const pid_t service = service_->Pid();
  const std::vector<pid_t> children = node_fixture::ChildrenOf(service);
  StopNode();
  for (const pid_t child : children) EXPECT_FALSE(node_fixture::Alive(child)) << child;
  const std::vector<std::string>& seen = service_->Seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "krlinsdr: stopped"), seen.end())
      << testing::PrintToString(seen);
  EXPECT_EQ(Matching("was not released"), std::vector<std::string>{});
}

}  // namespace
