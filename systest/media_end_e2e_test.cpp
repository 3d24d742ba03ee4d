// The end of a medium in the middle of a backup, on a whole node (media_fixture.h, here a
// library of one drive and two blank cartridges that hold 16 MiB each); the backups write more
// than a cartridge holds, and a restore of the job brings back each completed object whole (the
// test agent checks each restored object's bytes, offsets and size).
// - Without spanning, by krlinjob: the drive's write-behind still holds frames when the medium
//   ends, and the stream ends there. Every object the job calls completed must be on the
//   cartridge, every other one named failed in its log.
// - With spanning, by a krsysmedia client: the stream goes on on the second cartridge with the
//   frames the first could not take, behind the new medium's headers. Every object completes,
//   the one cut by the first cartridge's end as well as those wholly on the second, and each
//   is found where the catalog recorded it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "media_fixture.h"

namespace {

constexpr uint32_t kDrives = 1;
constexpr uint32_t kSlots = 2;
constexpr uint32_t kPorts = 1;
constexpr uint32_t kCapacityMiB = 16;
constexpr int kObjects = 24;  // of 1 MiB each
constexpr char kSet[] = "Test Data Sets/Medium     Data Objects/Medium     Data Object ";
constexpr char kJob[] = "Cut short";
constexpr char kSpanJob[] = "Spanned";
constexpr uint32_t kCancel = 4;  // the operator's cancel of an alert

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The run's figures from its "Completion code" line: selected, completed, failed.
struct Figures {
  int selected = -1;
  int completed = -1;
  int failed = -1;
};

Figures FiguresOf(const std::vector<std::string>& lines) {
  const std::regex completion(
      R"(Completion code \d+: (\d+) selected, (\d+) completed, (\d+) failed)");
  Figures figures;
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_search(line, match, completion)) continue;
    figures = {std::atoi(match[1].str().c_str()), std::atoi(match[2].str().c_str()),
               std::atoi(match[3].str().c_str())};
  }
  return figures;
}

// The objects the job log's object lines name with a status, by their number.
std::set<int> NamedFailed(const std::vector<std::string>& lines) {
  const std::regex failed(R"(status \d+: .* of Medium     Data Object (\d+))");
  std::set<int> numbers;
  for (const std::string& line : lines) {
    std::smatch match;
    if (std::regex_search(line, match, failed)) numbers.insert(std::atoi(match[1].str().c_str()));
  }
  return numbers;
}

class MediaEndTest : public media_fixture::MediaNodeTest {
 protected:
  MediaEndTest() : MediaNodeTest({kDrives, kSlots, kPorts, kCapacityMiB}) {}
};

TEST_F(MediaEndTest, ObjectsCutOffByTheEndOfTheMediumCountFailedAndTheCompletedOnesRestoreWhole) {
  std::vector<std::string> command{"backup", kJob};
  for (int object = 0; object < kObjects; ++object)
    command.push_back("%databaseMachine%/" + std::string(kSet) + std::to_string(object));
  std::vector<std::string> lines;
  EXPECT_EQ(Job(command, &lines), 1) << "objects failed\n" << Joined(lines);
  EXPECT_TRUE(Has(lines, "status 4008")) << "the medium filled\n" << Joined(lines);
  const Figures backup = FiguresOf(lines);
  ASSERT_GT(backup.completed, 0) << Joined(lines);
  ASSERT_LT(backup.completed, kObjects) << "more than a cartridge holds\n" << Joined(lines);
  // Each failed object is named in the log (those behind them were not attempted); the
  // completed ones are all on the medium, as the run's own verify found.
  const std::set<int> failed = NamedFailed(lines);
  EXPECT_GT(backup.failed, 0) << Joined(lines);
  EXPECT_EQ(static_cast<int>(failed.size()), backup.failed) << Joined(lines);
  EXPECT_TRUE(std::none_of(
      lines.begin(), lines.end(),
      [](const std::string& line) { return line.find("Verify of Medium") != std::string::npos; }))
      << "no object counted completed is missing from the medium\n"
      << Joined(lines);

  // The restore brings back every object the backup completed, each whole, and no other.
  ASSERT_EQ(Job({"restore", kJob}, &lines), 0) << Joined(lines);
  const Figures restore = FiguresOf(lines);
  EXPECT_EQ(restore.selected, backup.completed) << Joined(lines);
  EXPECT_EQ(restore.completed, backup.completed) << Joined(lines);
  EXPECT_EQ(restore.failed, 0) << Joined(lines);
  StopNodeLeavingNothing();
}

TEST_F(MediaEndTest, ASpanningBackupGoesOnOnTheSecondCartridgeAndEveryObjectRestoresWhole) {
  const std::string job(kSpanJob);
  std::string paths;
  for (int object = 0; object < kObjects; ++object)
    paths += (object == 0 ? "" : ",") + std::string(kSet) + std::to_string(object);
  // The second cartridge is blank in the library: the change to it asks nobody, so any alert
  // is a fault, and its cancel ends the run short of the figures below.
  const std::vector<node_fixture::Line> ran =
      Media({"backup:" + job + ":" + job + ":" + paths, "start:" + job + ":0",
             "answer:" + job + ":" + std::to_string(kCancel), "spanning:" + job, "home:" + job});
  ASSERT_EQ(ran.size(), 6u) << Describe(ran);
  for (const node_fixture::Line& line : ran) ASSERT_EQ(line.status, 0u) << Describe(ran);
  // Every object completed and nothing failed; no alert was answered.
  const std::vector<std::string> answered = node_fixture::Split(ran[3].value, '|');
  EXPECT_EQ(answered.size(), 1u) << ran[3].value;
  const std::vector<std::string> figures = node_fixture::Split(answered[0], '/');
  ASSERT_EQ(figures.size(), 4u) << ran[3].value;
  EXPECT_EQ(figures[1], std::to_string(kObjects)) << ran[3].value;
  EXPECT_EQ(figures[2], "0") << ran[3].value;
  EXPECT_EQ(figures[3], "0") << ran[3].value;
  // The first cartridge's data goes on on the second, which spans nowhere.
  std::vector<std::string> spanning = node_fixture::Split(ran[4].value, '|');
  ASSERT_FALSE(spanning.empty()) << ran[4].value;
  spanning.erase(spanning.begin());
  ASSERT_EQ(spanning.size(), 2u) << ran[4].value;
  // Sorted by name, the second cartridge's (";1") first.
  EXPECT_EQ(spanning[0].rfind(job + ";1>-@", 0), 0u) << ran[4].value;
  EXPECT_EQ(spanning[1].rfind(job + ">" + job + ";1@", 0), 0u) << ran[4].value;

  std::vector<std::string> lines;
  ASSERT_EQ(Job({"restore", job}, &lines), 0) << Joined(lines);
  const Figures restore = FiguresOf(lines);
  EXPECT_EQ(restore.selected, kObjects) << Joined(lines);
  EXPECT_EQ(restore.completed, kObjects) << Joined(lines);
  EXPECT_EQ(restore.failed, 0) << Joined(lines);
  EXPECT_EQ(NamedFailed(lines), std::set<int>{}) << Joined(lines);
  StopNodeLeavingNothing();
}

}  // namespace
