// A catalog file that another program cuts short under a running node: the catalog's object
// file, read through its map, loses the records a backup added. The request that reads a lost
// record answers 22, the node serves on with the repair alert raised, and the next start
// repairs the catalog, after which logins and jobs work again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "node_fixture.h"
#include "sup/record.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using node_fixture::Line;
using node_fixture::NodeTest;
using program_tree::Launch;
using program_tree::Process;

constexpr char kJob[] = "Daily";
constexpr char kObjectPath[] =
    "%databaseMachine%/Test Data Sets/Medium     Data Objects/Medium     Data Object ";
constexpr char kLaterJob[] = "Weekly";
constexpr char kSmallObject[] =
    "%databaseMachine%/Test Data Sets/Small      Data Objects/Small      Data Object 0";
constexpr char kRegistered[] = "Reg: Successfully registered object lib1 - Device 1";
constexpr char kObjectFile[] = "krobject.dat.rec";
// More objects than the object file's cache holds (32 records), so that the first object's
// record is read from the file again after the others were.
constexpr int kObjects = 48;
constexpr uint32_t kObjectRecordBytes = 512;
constexpr uint32_t kRepairAlert = 1409;
constexpr char kTruncate[] = "/usr/bin/truncate";

class CutCatalogTest : public NodeTest {
 protected:
  fs::path ObjectFile() const { return tree_ / "database" / kObjectFile; }

  static std::string Object(int i) { return kObjectPath + std::to_string(i); }

  // Cuts the file to `bytes` from a process of its own, as another program would.
  static void Truncate(const fs::path& file, uintmax_t bytes) {
    Process cut;
    ASSERT_TRUE(cut.Start(Launch{kTruncate, {}, {}}, {"-s", std::to_string(bytes), file.string()}));
    cut.CloseInput();
    cut.ReadToEnd();
    ASSERT_EQ(cut.WaitForExit(), 0) << testing::PrintToString(cut.Seen());
  }
};

TEST_F(CutCatalogTest, AnObjectFileCutShortAnswers22RaisesTheAlertAndIsRepairedAtTheNextStart) {
  ASSERT_TRUE(WaitForLog(kRegistered));
  std::vector<std::string> command{"backup", kJob};
  for (int i = 0; i < kObjects; ++i) command.push_back(Object(i));
  std::vector<std::string> lines;
  ASSERT_EQ(Job(command, &lines), 0) << testing::PrintToString(lines);
  std::vector<Line> read = Run({"record:" + Object(0)});
  ASSERT_EQ(read.size(), 2u) << Describe(read);
  ASSERT_EQ(read[1].status, 0u) << Describe(read);
  // The cut takes the first object's record and every one the backup made after it. It falls
  // inside a page, whose rest the map shows as zeros rather than faulting.
  const uintmax_t cut =
      RECORD_HEADER_BYTES + std::stoull(read[1].value) * uintmax_t{kObjectRecordBytes};
  ASSERT_LT(cut, fs::file_size(ObjectFile()));

  // One client logged in before the cut: every object's record read, the first one again from
  // the file through its map once the others have pushed it out of the cache; then the cut,
  // and the first object read again.
  const std::unique_ptr<program_tree::InstallTree> tree = ClientTree("krsysnode", port_);
  std::vector<std::string> steps{"login:admin:" + password_};
  for (int i = kObjects - 1; i >= 0; --i) steps.push_back("instances:" + Object(i));
  for (int i = 1; i < kObjects; ++i) steps.push_back("instances:" + Object(i));
  steps.insert(steps.end(), {"wait", "instances:" + Object(0), "devices", "alerts"});
  Process client;
  ASSERT_TRUE(client.Start(tree->Bin() / "krsysnode", steps));
  ASSERT_EQ(client.WaitForLine("wait "), "wait 0") << testing::PrintToString(client.Seen());
  for (const std::string& text : client.Seen()) {
    ASSERT_EQ(node_fixture::Parse(text).status, 0u)
        << "before the cut: " << testing::PrintToString(client.Seen());
  }
  ASSERT_NO_FATAL_FAILURE(Truncate(ObjectFile(), cut));
  client.CloseInput();
  std::vector<std::string> texts;
  ASSERT_EQ(Finish(&client, std::chrono::steady_clock::now() + node_fixture::kJobBound, &texts), 0)
      << testing::PrintToString(client.Seen());
  read.clear();
  for (const std::string& text : texts) read.push_back(node_fixture::Parse(text));
  ASSERT_EQ(read.size(), 3u) << Describe(read);
  EXPECT_EQ(read[0].status, SVC_DAMAGED) << Describe(read);
  EXPECT_EQ(read[1].status, 0u) << "other requests go on: " << Describe(read);
  EXPECT_EQ(read[2].status, 0u) << Describe(read);
  EXPECT_NE(("," + read[2].value + ",").find("," + std::to_string(kRepairAlert) + ","),
            std::string::npos)
      << Describe(read);
  EXPECT_TRUE(node_fixture::Alive(service_->Pid()));
  EXPECT_FALSE(Matching("Record file " + std::string(kObjectFile) + " was cut short").empty())
      << testing::PrintToString(LogLines());
  EXPECT_EQ(Matching("Dtb: File corruption detected.").size(), 1u);

  StopNode();
  ASSERT_NO_FATAL_FAILURE(StartNode());
  EXPECT_TRUE(WaitForLog("Repairing database is completed")) << testing::PrintToString(LogLines());
  EXPECT_EQ(Matching("Rep: Failed to repair database"), std::vector<std::string>{});
  ASSERT_TRUE(WaitForLog(kRegistered, 1));
  // The records the cut took are gone from the repaired catalog, the rest serve: a job of
  // another set backs up and its object's version is there.
  read = Run({"instances:" + Object(0), "devices"});
  ASSERT_EQ(read.size(), 3u) << Describe(read);
  EXPECT_EQ(read[1].status, SVC_NOT_FOUND) << Describe(read);
  EXPECT_EQ(read[2].status, 0u) << Describe(read);
  EXPECT_EQ(Job({"backup", kLaterJob, kSmallObject}, &lines), 0) << testing::PrintToString(lines);
  read = Run({"instances:" + std::string(kSmallObject)});
  ASSERT_EQ(read.size(), 2u) << Describe(read);
  EXPECT_EQ(read[1].status, 0u) << Describe(read);
  EXPECT_EQ(read[1].value, "1") << Describe(read);
}

}  // namespace
