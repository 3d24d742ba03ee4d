// The end of a medium in the middle of a backup without spanning, on a whole node
// (media_fixture.h, here a library of one drive and two blank cartridges that hold 16 MiB
// each). krlinjob backs up more than a cartridge holds: the drive's write-behind still holds
// frames when the medium ends, and the stream ends there. Every object the job calls completed
// must be on the cartridge, every other one named failed in its log, and a restore of the job
// brings back each completed one whole (the test agent checks each restored object's bytes
// and size).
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

}  // namespace
