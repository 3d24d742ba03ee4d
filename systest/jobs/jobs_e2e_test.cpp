// Backup and restore jobs of the class layer end to end: krlinsdr from an install tree of its
// own as the catalog server, with the data stream module and the test agent (libkrlinzods.so)
// as its agent "agent1". A krsysjobs client logs in, backs up two of the agent's files through a
// KEntBackupJob (selection, host tasks, reads to the end of each object), lists the job's
// selection points, and writes both back through a KEntRestoreJob; the agent's digests in the
// node's log show what it gave and what the restore gave it back. A shadow-copy object read as
// pieces and restored as a bundle runs against the Windows-build node (systest/win).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs_fixture.h"
#include "testagent.h"

namespace {

using jobs_fixture::Expected;
using jobs_fixture::kEndOfObject;
using jobs_fixture::Line;

constexpr char kNodeName[] = "node-jobs";

// The agent's file system as the catalog names it.
std::string AgentBase() {
  return std::string("%Network%/") + kNodeName;
}

class JobsEndToEndTest : public jobs_fixture::JobsClientTest {
 protected:
  void SetUp() override {
    jobs_fixture::InstallTree& tree = catalog_.tree();
    jobs_fixture::InstallModules(tree, {"libkrlinods.so", "libkrlinzods.so"});
    // The agent's digests are developer lines; the registrar's tell when the node's machine
    // and the agent's file system are in the catalog.
    ASSERT_NO_FATAL_FAILURE(jobs_fixture::EditProfile(tree, ",DEBUG,MODULE,REGISTRAR",
                                                      std::string("nodeName=") + kNodeName + "\n",
                                                      "sup.ods=ods,ods\nods.1=agent1,zods\n"));
    CatalogClientTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitForLog(jobs_fixture::kRegistered))
        << testing::PrintToString(catalog_.Matching("Reg:"));
    const std::vector<Line> first = Run({catalog_client::FirstAdminLogin()});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].status, 0u);
    data_ = tree.Path() / "read";
    std::filesystem::create_directories(data_);
  }

  bool WaitForLog(const std::string& text) const {
    return WaitFor([&] { return !catalog_.Matching(text).empty(); });
  }

  // The rest of the agent's last line that begins with the text: for "gave NAME" or "took
  // NAME" "SIZE bytes, digest HEX".
  std::string Traced(const std::string& what) const {
    const std::string text = "Ods test agent: " + what + " ";
    if (!WaitFor([&] { return !catalog_.Matching(text).empty(); })) return "";
    return catalog_.Matching(text).back().substr(text.size());
  }
};

TEST_F(JobsEndToEndTest, ABackupJobReadsTwoFilesWholeAndARestoreJobWritesThemBack) {
  const std::string names[] = {"text-3000000", "random-2500000"};
  const std::string base = AgentBase();
  const std::vector<std::string> steps = {
      "backup:Jobs Backup",
      "select:" + base + ":" + names[0],
      "select:" + base + ":" + names[1],
      "start",
      "read:" + names[0] + ":" + data_.string(),
      "read:" + names[1] + ":" + data_.string(),
      "stop",
      "points",
      "restore:Jobs Restore",
      "select:" + base + ":" + names[0],
      "select:" + base + ":" + names[1],
      "start",
      "write:" + names[0],
      "write:" + names[1],
      "stop",
  };
  const std::vector<Line> lines = Jobs(steps);
  ASSERT_EQ(lines.size(), steps.size() + 1) << testing::PrintToString(seen_);
  for (size_t at = 0; at < lines.size(); ++at) {
    const Line& line = lines[at];
    SCOPED_TRACE(line.step + " " + line.value);
    EXPECT_EQ(line.status, line.step == "read" ? kEndOfObject : 0u)
        << testing::PrintToString(seen_);
  }
  const std::string display[] = {lines[2].value, lines[3].value};
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(display[i].find(names[i]), std::string::npos) << display[i];
    // The same paths are selected for the restore.
    EXPECT_EQ(lines[10 + i].value, display[i]);
  }

  // Every byte the agent gave came through the reads, in order.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    const std::string known = testagent::KnownBytes(names[i]);
    ASSERT_FALSE(known.empty());
    const std::string got = ReadBack(names[i]);
    EXPECT_EQ(got.size(), known.size());
    EXPECT_TRUE(got == known) << "the bytes read differ";
    const std::string counts = lines[5 + i].value;
    const size_t colon = counts.find(':');
    ASSERT_NE(colon, std::string::npos) << counts;
    EXPECT_GE(std::stoul(counts.substr(0, colon)), 3u) << counts;  // attributes and 2+ MiB
    EXPECT_EQ(counts.substr(colon + 1), std::to_string(known.size()));
    EXPECT_EQ(Traced("gave " + names[i]), Expected(names[i]));
  }

  // The backup job's selections, both selected.
  EXPECT_EQ(lines[8].value, display[0] + "#1," + display[1] + "#1");

  // The restore gave the agent every byte back: its count and digest of what it took.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(Traced("took " + names[i]), Expected(names[i]))
        << testing::PrintToString(catalog_.Matching("Ods test agent"));
  }
  EXPECT_TRUE(catalog_.Matching("was not released").empty())
      << testing::PrintToString(catalog_.Matching("was not released"));
}

}  // namespace
