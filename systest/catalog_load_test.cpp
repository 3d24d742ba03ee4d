// A load between two kernels: a client's LOAD_OBJECT on a storage container of the second
// node's machine makes the catalog scan that node's data stream (the stand-in) over the wire,
// on a connection the node accepts only once it showed the engine's ticket, and merges what
// the scan found below the container.
#include <gtest/gtest.h>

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

constexpr char kFileSystem[] = "600";
constexpr char kScanRequest[] = "501";  // the data stream's SCAN request as the stand-in logs it
constexpr char kScan[] = "5CA7";
constexpr char kEndOfScan[] = "2";
constexpr char kForceScan[] = "2";

using CatalogLoadTest = catalog_client::CatalogClientTest;

// The count of a walk's value "COUNT/DIGEST".
uint32_t Count(const Line& line) {
  return static_cast<uint32_t>(std::stoul(line.value.substr(0, line.value.find('/'))));
}

TEST_F(CatalogLoadTest, ALoadOfAnotherNodesContainerMergesItsHostsScan) {
  SecondNode node(catalog_.port(), true);
  Process process;
  ASSERT_NO_FATAL_FAILURE(node.Start(&process));
  ASSERT_TRUE(node.WaitForLog("Reg: Registration completed"))
      << testing::PrintToString(node.Matching("Reg:"));
  const std::string port = std::to_string(node.port());
  // The host's answers to one scan, in the order the catalog asks: allocate, the first (and
  // last) reply, close and release.
  const auto scan = [&port](const std::string& names, std::vector<std::string>* steps) {
    const std::string request = "zsdcall:" + port + ":" + kScanRequest + ":0";
    steps->push_back(request + ":" + kScan);
    steps->push_back("zsdscan:" + port + ":" + kEndOfScan + ":" + kScan + ":" + names);
    steps->push_back(request);
    steps->push_back(request);
  };
  std::vector<std::string> steps = {FirstAdminLogin()};
  scan("a.txt,b.txt", &steps);
  scan("a.txt,b.txt,c.txt", &steps);
  const size_t scripted = steps.size();
  for (const std::string& step : {
           std::string("detach"),
           std::string("find:network:") + kNodeName + ":0",
       })
    steps.push_back(step);
  const size_t machine = steps.size() - 1;
  steps.push_back("add:@" + std::to_string(machine) + ":" + kFileSystem + ":Files");
  const std::string files = "@" + std::to_string(steps.size() - 1);
  steps.push_back("load:" + files + ":0");
  steps.push_back("walk:" + files);
  // Within the rescan pause a load does not scan again; forced, it does.
  steps.push_back("load:" + files + ":0");
  steps.push_back("walk:" + files);
  steps.push_back("load:" + files + ":" + kForceScan);
  steps.push_back("walk:" + files);
  const std::vector<Line> lines = Run(steps);
  ASSERT_EQ(lines.size(), steps.size()) << testing::PrintToString(catalog_.Matching("Dtb"));
  for (const Line& line : lines) EXPECT_EQ(line.status, 0u) << line.step;
  const size_t walked = scripted + 4;
  EXPECT_EQ(Count(lines[walked]), 2u) << lines[walked].value;
  EXPECT_EQ(Count(lines[walked + 2]), 2u) << "no second scan within the pause";
  EXPECT_EQ(Count(lines[walked + 4]), 3u) << "the forced scan found the third file";
  node.Stop(&process);
}

}  // namespace
