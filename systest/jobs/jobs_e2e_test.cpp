// Backup and restore jobs of the class layer end to end: krlinsdr from an install tree of its
// own as the catalog server, with the data stream module, the test agent (libkrlinzods.so) as
// its agent "agent1" and the shadow-copy stand-in (libkrlinzvam.so) as "vam1". A krsysjobs
// client logs in, backs up two of the agent's files through a KEntBackupJob (selection, host
// tasks, reads to the end of each object), lists the job's selection points, and writes both
// back through a KEntRestoreJob; the agent's digests in the node's log show what it gave and
// what the restore gave it back. A shadow-copy object is read as pieces with one file skipped
// and restored as a bundle, which the stand-in checks.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jobs_fixture.h"
#include "testagent.h"
#include "vam_script.h"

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
    jobs_fixture::InstallModules(tree, {"libkrlinods.so", "libkrlinzods.so", "libkrlinzvam.so"});
    // The agent's digests are developer lines; the registrar's tell when the node's machine
    // and the agent's file system are in the catalog.
    ASSERT_NO_FATAL_FAILURE(jobs_fixture::EditProfile(
        tree, ",DEBUG,MODULE,REGISTRAR", std::string("nodeName=") + kNodeName + "\n",
        "sup.ods=ods,ods\nods.1=agent1,zods\nods.2=vam1,zvam\n"));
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

  bool WaitForLog(const std::string& text) const { return WaitForAnyLog({text}); }

  bool WaitForAnyLog(const std::vector<std::string>& texts) const {
    return WaitFor([&] {
      for (const std::string& text : texts) {
        if (!catalog_.Matching(text).empty()) return true;
      }
      return false;
    });
  }

  // The rest of the agent's last line that begins with the text: for "gave NAME" or "took
  // NAME" "SIZE bytes, digest HEX".
  std::string Traced(const std::string& what) const {
    const std::string text = "Ods test agent: " + what + " ";
    if (!WaitFor([&] { return !catalog_.Matching(text).empty(); })) return "";
    return catalog_.Matching(text).back().substr(text.size());
  }

  // The stand-in's lines that begin with the text, the text cut off.
  std::vector<std::string> StandIn(const std::string& what) const {
    const std::string text = "Vam stand-in: " + what;
    std::vector<std::string> lines = catalog_.Matching(text);
    for (std::string& line : lines) line.erase(0, text.size());
    return lines;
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

// The pieces the stand-in scripts for the files of the object after its attributes, those of
// the skipped file after its metadata dropped.
std::vector<std::string> ScriptedFileLines(const std::string& name, uint32_t skipped,
                                           uint32_t firstSequence) {
  std::vector<std::string> lines;
  uint32_t sequence = firstSequence;
  for (const vam_script::File& file : vam_script::Files(name)) {
    const std::vector<vam_script::Bytes> pieces = vam_script::FilePieces(file, &sequence);
    // The metadata stream is the first three pieces.
    const size_t kept = file.id == skipped ? 3 : pieces.size();
    for (size_t at = 0; at < kept; ++at) lines.push_back(vam_script::PieceLine(pieces[at].data()));
  }
  return lines;
}

TEST_F(JobsEndToEndTest, AShadowCopyObjectIsReadAsPiecesWithAFileSkippedAndRestoredAsABundle) {
  const std::string name = "vam-3";
  constexpr uint32_t kSkipped = 2;
  const std::string steps[] = {
      "backup:Vam Backup",
      "selectvam:" + AgentBase() + ":" + name,
      "start",
      "pieces:" + name + ":" + data_.string() + ":" + std::to_string(kSkipped),
      "stop",
      "restore:Vam Restore",
      "selectvam:" + AgentBase() + ":" + name,
      "start",
      "bundle:" + name,
      "stop",
  };
  const std::vector<Line> lines =
      Jobs(std::vector<std::string>(std::begin(steps), std::end(steps)));
  ASSERT_EQ(lines.size(), std::size(steps) + 1) << testing::PrintToString(seen_);
  for (const Line& line : lines) {
    SCOPED_TRACE(line.step + " " + line.value);
    EXPECT_EQ(line.status, 0u) << testing::PrintToString(seen_);
  }
  // The stand-in checks the bundle at the restore's close.
  ASSERT_TRUE(WaitForAnyLog({"Vam stand-in: accepted " + name, "Vam stand-in: refused " + name}))
      << testing::PrintToString(catalog_.Matching("Vam stand-in"));

  // The client got every piece the stand-in gave, in order, and the stand-in gave what its
  // script holds: the object's attributes (begin, data, end), then the files.
  std::vector<std::string> got;
  {
    std::ifstream in(data_ / (name + ".pieces"));
    for (std::string line; std::getline(in, line);) got.push_back(line);
  }
  const std::vector<std::string> gave = StandIn(name + " gave ");
  EXPECT_EQ(got, gave);
  EXPECT_EQ(lines[4].value, std::to_string(got.size()));
  ASSERT_GE(gave.size(), 3u);
  EXPECT_EQ(gave[0].substr(0, 6), "0/0/0/") << gave[0];
  EXPECT_EQ(gave[2].substr(0, 6), "1/0/0/") << gave[2];
  std::vector<std::string> expected(gave.begin(), gave.begin() + 3);
  const std::vector<std::string> files = ScriptedFileLines(name, kSkipped, 4);
  expected.insert(expected.end(), files.begin(), files.end());
  EXPECT_EQ(got, expected);

  // The skip reached the stand-in with the end of the skipped file's metadata, and nothing else
  // came back skipped.
  const std::vector<std::string> back = StandIn(name + " given back ");
  std::vector<std::string> skipped;
  for (const std::string& line : back) {
    if (line.size() > 7 && line.compare(line.size() - 7, 7, " skip 1") == 0)
      skipped.push_back(line);
  }
  // Attributes 1-3; file 1 4-10; file 2's metadata end is the 13th piece.
  EXPECT_EQ(skipped, std::vector<std::string>{"file 2 sequence 13 type 1 skip 1"})
      << testing::PrintToString(back);
  // Every piece given came back once.
  EXPECT_EQ(back.size(), got.size()) << testing::PrintToString(back);
  EXPECT_EQ(StandIn("closed " + name),
            std::vector<std::string>{", " + std::to_string(got.size()) + " pieces given, " +
                                     std::to_string(got.size()) + " given back"});

  // The restore gave the two files left, which the stand-in found in a whole bundle: begin,
  // header, data and end of data of each file, end.
  EXPECT_EQ(lines[9].value, "2");
  EXPECT_EQ(StandIn("accepted " + name), std::vector<std::string>{", 8 records, files 1,3"})
      << testing::PrintToString(StandIn("refused " + name));
  EXPECT_TRUE(catalog_.Matching("was not released").empty())
      << testing::PrintToString(catalog_.Matching("was not released"));
}

}  // namespace
