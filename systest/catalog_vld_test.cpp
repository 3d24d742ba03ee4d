// A virtual loader between two kernels: a second node whose device controller is the stand-in
// registers a virtual loader of two drives and ten slots without import/export elements. A
// client over TCP finds it below the node's devices container with its element folders and
// slots and walks the device ancestry to it and its drives; the client's add and delete of
// another virtual loader reach the node's device controller as ADD_VLD and REMOVE_VLD; and the
// controller's begin and end write reports for a drive and a medium update their statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_client.h"
#include "second_node.h"

namespace {

using catalog_client::FirstAdminLogin;
using catalog_client::Line;
using program_tree::Process;
using second_node::kNodeName;
using second_node::SecondNode;

constexpr char kLoader[] = "Library-E2E";  // the loader module's instance on the node
constexpr char kDrive1[] = "Library-E2E-Drive-1";
constexpr char kDrive2[] = "Library-E2E-Drive-2";
constexpr char kAdded[] = "Library-Two";  // the loader the client adds
constexpr char kAddVld[] = "d";
constexpr char kRemoveVld[] = "e";
constexpr char kAllocateDevice[] = "201";  // the stand-in's call id of a device allocation
constexpr char kDevice[] = "d5";
constexpr char kTask[] = "7a5c";  // the catalog task the client's allocation stands for
constexpr char kBeginWrite[] = "10002";
constexpr char kEndWrite[] = "10003";
constexpr char kMediaBeginWrite[] = "20002";
constexpr char kMediaEndWrite[] = "20003";
constexpr char kStatistics[] = "10700";  // a drive's statistics, a medium's information record
constexpr uint32_t kWriteSeconds = 10;
constexpr uint64_t kBytes = 1000;
constexpr uint32_t kNotFound = 64;

std::vector<uint8_t> FromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t at = 0; at + 1 < text.size(); at += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
  return bytes;
}

uint64_t Field(const std::vector<uint8_t>& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i > 0; --i) value = value << 8 | bytes.at(at + i - 1);
  return value;
}

// The count of a walk's value "COUNT/DIGEST".
uint32_t Count(const Line& line) {
  return static_cast<uint32_t>(std::stoul(line.value.substr(0, line.value.find('/'))));
}

using CatalogVirtualLoaderTest = catalog_client::CatalogClientTest;

TEST_F(CatalogVirtualLoaderTest, ASecondNodesVirtualLoaderRegistersAndServesTheCatalog) {
  SecondNode node(catalog_.port(), true);
  // The loader module beside the stand-in; "modules" is the last section of the profile.
  std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / "libkrlinzvl.so",
                             node.tree().Bin() / "libkrlinzvl.so");
  std::ofstream(node.tree().Profile(), std::ios::app) << "sup.vld=" << kLoader << ",zvl\n";
  Process process;
  ASSERT_NO_FATAL_FAILURE(node.Start(&process));
  for (const char* drive : {kDrive1, kDrive2})
    ASSERT_TRUE(node.WaitForLog(std::string("Reg: Successfully registered object ") + drive))
        << testing::PrintToString(node.Matching("Reg:"));

  const std::string port = std::to_string(node.port());
  const std::string standIn = ":" + port + ":";
  std::vector<std::string> steps = {
      FirstAdminLogin(),
      "zsdscript" + standIn + kAddVld + ":0",
      "zsdscript" + standIn + kRemoveVld + ":0",
      "zsdcall" + standIn + kAllocateDevice + ":0:" + kDevice,
      "zsdticket" + standIn + kTask,
      "detach",
  };
  // Each named step's index, for "@N" and for its line.
  auto step = [&steps](const std::string& text) {
    steps.push_back(text);
    return "@" + std::to_string(steps.size() - 1);
  };
  auto at = [](const std::string& ref) { return std::stoul(ref.substr(1)); };
  const std::string machine = step(std::string("find:network:") + kNodeName + ":0");
  const std::string devices = step("find:" + machine + ":Devices:0");
  const std::string loader = step("find:" + devices + ":" + kLoader + ":0");
  const std::string folders = step("walk:" + loader);
  const std::string drives = step("find:" + loader + ":Drives:0");
  const std::string slots = step("find:" + loader + ":Storage Slots:0");
  const std::string ports = step("find:" + loader + ":Import-Export Elements:0");
  const std::string slotWalk = step("walk:" + slots);
  const std::string driveWalk = step("walk:" + drives);
  const std::string drive = step("find:" + drives + ":" + kDrive1 + ":0");
  const std::string ancestry = step("devices");
  const std::string added = step("entadd:" + devices + ":260:" + kAdded);
  step("entdelete:" + added);
  const std::string addCalls = step("zsdcalls" + standIn + kAddVld);
  const std::string removeCalls = step("zsdcalls" + standIn + kRemoveVld);
  const std::string vault = step("add:home:301:Vault");
  const std::string medium = step("add:" + vault + ":361:Tape-1");
  // The reports as the node's device controller sends them for the task: code, object,
  // argument (the bytes of an end) in hex.
  const auto report = [&](const char* code, const std::string& object, uint64_t argument) {
    char hex[20];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(argument));
    step("zsdcontrol" + standIn + code + ":" + object + ":" + hex + ":" + kTask);
  };
  report(kBeginWrite, drive, 0);
  report(kMediaBeginWrite, medium, 0);
  step("wait:" + std::to_string(kWriteSeconds));
  report(kEndWrite, drive, kBytes);
  report(kMediaEndWrite, medium, kBytes);
  const std::string driveStatistics = step("getphex:" + drive + ":" + kStatistics);
  const std::string mediumInfo = step("getphex:" + medium + ":" + kStatistics);

  const auto begun = std::chrono::steady_clock::now();
  const std::vector<Line> lines = Run(steps);
  const auto ran = std::chrono::steady_clock::now() - begun;
  ASSERT_EQ(lines.size(), steps.size()) << testing::PrintToString(catalog_.Matching("Dtb"));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == at(ports)) continue;
    EXPECT_EQ(lines[i].status, 0u) << i << " " << steps[i];
  }

  // Below the devices container: the drives and slots folders, ten slots and both drives. With
  // no import/export elements the loader keeps no folder for them.
  EXPECT_EQ(Count(lines[at(folders)]), 2u) << lines[at(folders)].value;
  EXPECT_EQ(lines[at(ports)].status, kNotFound);
  EXPECT_EQ(Count(lines[at(slotWalk)]), 10u) << lines[at(slotWalk)].value;
  EXPECT_EQ(Count(lines[at(driveWalk)]), 2u) << lines[at(driveWalk)].value;

  // The device walk: the loader below its machine, both drives naming the loader.
  const std::string listed = "," + lines[at(ancestry)].value + ",";
  for (const std::string& entry :
       {std::string(kLoader) + "<" + kNodeName, std::string(kDrive1) + "<" + kLoader,
        std::string(kDrive2) + "<" + kLoader})
    EXPECT_NE(listed.find("," + entry + ","), std::string::npos) << entry << " in " << listed;

  // The client's add and delete each reached the node once, naming the new loader.
  EXPECT_EQ(lines[at(addCalls)].value, std::string("1/") + kAdded);
  EXPECT_EQ(lines[at(removeCalls)].value, std::string("1/") + kAdded);

  // The write took the client's wait, as the catalog's clock saw it between the two reports;
  // the run as a whole bounds it from above.
  const uint32_t bound =
      static_cast<uint32_t>(std::chrono::ceil<std::chrono::seconds>(ran).count()) + 1;
  const std::vector<uint8_t> statistics = FromHex(lines[at(driveStatistics)].value);
  ASSERT_GE(statistics.size(), 48u) << lines[at(driveStatistics)].value;
  EXPECT_EQ(Field(statistics, 8, 8), kBytes) << "bytes written";
  EXPECT_EQ(Field(statistics, 40, 8), kBytes) << "bytes since cleaning";
  for (size_t offset : {size_t{4}, size_t{36}}) {
    EXPECT_GE(Field(statistics, offset, 4), kWriteSeconds) << "seconds at " << offset;
    EXPECT_LE(Field(statistics, offset, 4), bound) << "seconds at " << offset;
  }
  const std::vector<uint8_t> info = FromHex(lines[at(mediumInfo)].value);
  ASSERT_GE(info.size(), 28u) << lines[at(mediumInfo)].value;
  EXPECT_EQ(Field(info, 12, 8), kBytes) << "bytes written";
  EXPECT_EQ(Field(info, 20, 4), 1u) << "writes";
  EXPECT_GE(Field(info, 24, 4), kWriteSeconds) << "seconds writing";
  EXPECT_LE(Field(info, 24, 4), bound) << "seconds writing";
  node.Stop(&process);
}

}  // namespace
