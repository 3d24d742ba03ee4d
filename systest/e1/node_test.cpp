// The whole node as a user runs it: the tree scripts/lay-tree makes, krlinsdr started from it,
// and clients over TCP loopback that find its services and its virtual library in the catalog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_fixture.h"

namespace {

using node_fixture::Line;
using node_fixture::NodeTest;

constexpr char kLibrary[] = "lib1";
constexpr char kDrive[] = "lib1 - Device 1";
constexpr char kSets[] = "%databaseMachine%/Test Data Sets/";
constexpr char kMediumSet[] = "Medium     Data Objects";
constexpr char kSmallSet[] = "Small      Data Objects";
constexpr int kObjects = 100;
constexpr uint64_t kObjectBytes = 1048576;  // each object of the medium set

TEST_F(NodeTest, EveryModuleOfTheTreeRegisters) {
  // The instances the tree's profiles name, and the drive the library makes for itself.
  for (const char* object :
       {"catalog", "ods", "odt", "odb", "ofs", "dcs", "lf7", kLibrary, kDrive}) {
    EXPECT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + object))
        << object << testing::PrintToString(Matching("Reg:"));
  }
  for (const char* module : {"dtb", "ods", "odt", "odb", "ofs", "dcs", "lf7", "vld", "vdd"}) {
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
  StopNodeLeavingNothing();
}

// A user's first whole run: krlinjob backs up 100 objects of the medium test set onto one
// cartridge of the virtual library (the blank cartridge is formatted, read back by the job's
// quick verify), restores them below the small set (the agent's zero check passes only on the
// bytes it wrote) and verifies them fully and media only, each a process of its own over TCP.
TEST_F(NodeTest, ABackupOnTheVirtualLibraryRestoresAndVerifiesWhole) {
  ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kDrive));
  std::vector<std::string> backup{"backup", "Daily"};
  for (int object = 0; object < kObjects; ++object)
    backup.push_back(std::string(kSets) + kMediumSet + "/Medium     Data Object " +
                     std::to_string(object));
  std::vector<std::string> lines;
  ASSERT_EQ(Job(backup, &lines), 0) << testing::PrintToString(lines);
  const std::string all = std::to_string(kObjects);
  // The machine the objects stand below is selected too and has no data of its own.
  EXPECT_TRUE(Has(lines, "Completion code 0: " + std::to_string(kObjects + 1) + " selected, " +
                             all + " completed, 0 failed"))
      << testing::PrintToString(lines);
  // The log counts every object's bytes, in the whole megabytes its size text shows them in.
  const uint64_t total = kObjects * kObjectBytes;
  const std::string completed = "Completed  " + all + " (" + std::to_string(total >> 20) + " MB, ";
  EXPECT_TRUE(Has(lines, completed)) << testing::PrintToString(lines);

  const std::vector<Line> media = Run({"media:Daily"});
  const Line* written = Find(media, "media");
  ASSERT_NE(written, nullptr) << Describe(media);
  EXPECT_EQ(written->status, 0u) << Describe(media);
  EXPECT_EQ(written->value, "1") << "one cartridge";
  ASSERT_EQ(Job({"show", "history", "Daily"}, &lines), 0) << testing::PrintToString(lines);
  int runs = 0;
  for (const std::string& line : lines)
    runs += line.find(": completion code ") != std::string::npos;
  EXPECT_EQ(runs, 1) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, ": completion code 0, ")) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, all + " completed (" + std::to_string(total) + " bytes)"))
      << testing::PrintToString(lines);
  // The run has ended, and its task status says so.
  EXPECT_TRUE(Has(lines, "Status  Ended")) << testing::PrintToString(lines);

  ASSERT_EQ(Job({"restore", "Daily", "--to", std::string(kSets) + kSmallSet}, &lines), 0)
      << testing::PrintToString(lines);
  EXPECT_TRUE(
      Has(lines, "Completion code 0: " + all + " selected, " + all + " completed, 0 failed"))
      << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, completed)) << "the bytes restored: " << testing::PrintToString(lines);

  ASSERT_EQ(Job({"verify", "Daily"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "Full verify of Daily")) << testing::PrintToString(lines);
  EXPECT_TRUE(
      Has(lines, "Completion code 0: " + all + " selected, " + all + " completed, 0 failed"))
      << testing::PrintToString(lines);
  // The media-only verify reads the cartridge without the objects' host.
  ASSERT_EQ(Job({"verify", "Daily", "--quick"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "Quick verify of Daily")) << testing::PrintToString(lines);
  EXPECT_TRUE(
      Has(lines, "Completion code 0: " + all + " selected, " + all + " completed, 0 failed"))
      << testing::PrintToString(lines);
}

}  // namespace
