// The media jobs of a whole node end to end (media_fixture.h, here a library of two drives, six
// slots and two ports): krsysmedia clients add the jobs, run them to their end and read their
// logs, and the library's inventory shows where each cartridge went. A backup by krlinjob onto
// the library's cartridges, its medium object deleted, comes back through an import job of the
// cartridge's slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "media_fixture.h"

namespace {

using library_inventory::Empty;
using library_inventory::kFirstPort;
using library_inventory::kFirstSlot;
using media_fixture::kLibrary;
using node_fixture::Line;
using node_fixture::Split;

constexpr uint32_t kDrives = 2;
constexpr uint32_t kSlots = 6;
constexpr uint32_t kPorts = 2;
constexpr uint32_t kNoRights = 1001;
constexpr uint32_t kBlank = 4056;

// A job log record as the client writes it: its value and texts.
struct Record {
  uint32_t value = 0;
  std::string first;
  std::string second;
};

std::vector<Record> Records(const std::string& value) {
  std::vector<std::string> parts = Split(value, '|');
  std::vector<Record> records;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::vector<std::string> f = Split(parts[i], ':');
    if (f.size() < 3) continue;
    records.push_back({static_cast<uint32_t>(std::strtoul(f[0].c_str(), nullptr, 10)), f[1], f[2]});
  }
  return records;
}

std::string Print(const std::vector<Record>& records) {
  std::string text;
  for (const Record& r : records)
    text += std::to_string(r.value) + " [" + r.first + "] [" + r.second + "]\n";
  return text;
}

class MediaJobsTest : public media_fixture::MediaNodeTest {
 protected:
  MediaJobsTest() : MediaNodeTest({kDrives, kSlots, kPorts, 0}) {}

  std::string TraceClasses() const override { return "MODULE,REGISTRAR,RESOURCE,DCS"; }

  // Adds the job, runs it and reads its log: the run's figures and the log's records.
  struct JobRun {
    std::string figures;
    std::vector<Record> log;
    uint32_t started = 0;  // the run's start as its log has it
  };
  JobRun RunJob(const std::string& kind, const std::string& name, const std::string& elements,
                const std::string& user = "", const std::string& password = "") {
    JobRun run;
    const std::vector<Line> lines =
        Media({"library:" + std::string(kLibrary), "add:" + kind + ":" + name + ":" + elements,
               "run:" + name, "log:" + name},
              user, password);
    [&] {
      ASSERT_EQ(lines.size(), 5u) << Describe(lines);
      for (const Line& line : lines) ASSERT_EQ(line.status, 0u) << Describe(lines);
      run.figures = lines[3].value;
      run.log = Records(lines[4].value);
      for (const Record& r : run.log) {
        if (r.first == "Started") run.started = r.value;
      }
    }();
    return run;
  }

  std::vector<std::string> MediaNames() { return Listed("media"); }

  void ExpectDrivesEmpty() const {
    for (uint32_t d = 0; d < kDrives; ++d) EXPECT_TRUE(Empty(Cartridge(d))) << "drive " << d;
  }

  // Every instance the catalog holds of the objects at the paths, "PATH=MEDIUM#SESSION" sorted.
  std::vector<std::string> Placed(const std::string& paths) { return Listed("placed:" + paths); }
};

// The media lines of a log: each medium's heading and the label of the element and drive it
// was met in, as "LABEL>HEADING".
std::vector<std::string> MediaLines(const std::vector<Record>& log) {
  std::vector<std::string> lines;
  for (size_t i = 0; i + 1 < log.size(); ++i) {
    if (!log[i].first.empty() && log[i].second.empty() && log[i + 1].first.empty() &&
        log[i + 1].second.rfind("lib1_-_Device_", 0) == 0)
      lines.push_back(log[i + 1].second + ">" + log[i].first);
  }
  return lines;
}

// The media lines of the first slots, one each, in slot order; empty when a slot has none or
// more than one.
std::vector<std::string> SlotLines(const std::vector<Record>& log, uint32_t slots) {
  const std::vector<std::string> lines = MediaLines(log);
  std::vector<std::string> bySlot;
  for (uint32_t s = 0; s < slots; ++s) {
    const std::string slot = "_-_Slot_" + std::to_string(s + 1) + ">";
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.find(slot) != std::string::npos) found.push_back(line);
    }
    if (found.size() != 1) return {};
    bySlot.push_back(found[0]);
  }
  return lines.size() == slots ? bySlot : std::vector<std::string>{};
}

TEST_F(MediaJobsTest, AFormatJobOfThreeSlotsFormatsEachInADriveAndPutsItBack) {
  const JobRun run = RunJob("format", "Format three", "100,101,102");
  EXPECT_EQ(run.figures, "3/3/0/0") << Print(run.log);
  // Every cartridge is back in its own slot, the drives empty.
  for (uint32_t s = 0; s < kSlots; ++s)
    EXPECT_EQ(Cartridge(kFirstSlot + s), cartridges_[s]) << "slot " << s;
  ExpectDrivesEmpty();
  // One line per slot with its new medium, which stands in the media folder.
  const std::vector<std::string> names = MediaNames();
  ASSERT_EQ(names.size(), 3u) << testing::PrintToString(names);
  const std::vector<std::string> lines = SlotLines(run.log, 3);
  ASSERT_EQ(lines.size(), 3u) << Print(run.log);
  std::vector<std::string> media;
  for (const std::string& line : lines) media.push_back(line.substr(line.rfind('/') + 1));
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(name + "_-_Virtual_Media");
  std::sort(media.begin(), media.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(media, expected) << Print(run.log);
  StopNodeLeavingNothing();
}

TEST_F(MediaJobsTest, IdentifyMoveInsertRemoveAndEraseJobsTakeTheMediaWhereTheySay) {
  // Cartridges never written read blank (4056) in whichever drive takes them, both drives
  // identifying side by side: each slot's line says so, and each cartridge goes back home.
  const JobRun blanks = RunJob("identify", "Identify blanks", "100,101,102,103,104,105");
  EXPECT_EQ(blanks.figures, "6/0/6/4056") << Print(blanks.log);
  std::vector<std::string> blankSlots;
  for (const Record& r : blanks.log) {
    if (r.value == kBlank && r.first.find("_-_Slot_") != std::string::npos)
      blankSlots.push_back(r.first);
  }
  std::sort(blankSlots.begin(), blankSlots.end());
  EXPECT_EQ(blankSlots,
            (std::vector<std::string>{"lib1_-_Slot_1", "lib1_-_Slot_2", "lib1_-_Slot_3",
                                      "lib1_-_Slot_4", "lib1_-_Slot_5", "lib1_-_Slot_6"}))
      << Print(blanks.log);
  for (uint32_t s = 0; s < kSlots; ++s)
    EXPECT_EQ(Cartridge(kFirstSlot + s), cartridges_[s]) << "slot " << s;
  ExpectDrivesEmpty();

  const JobRun format = RunJob("format", "Format three", "100,101,102");
  ASSERT_EQ(format.figures, "3/3/0/0") << Print(format.log);
  const std::vector<std::string> formatted = SlotLines(format.log, 3);
  ASSERT_EQ(formatted.size(), 3u) << Print(format.log);

  // The identification loads each formatted medium, logs it and puts it back. Each slot's line
  // tells what this identification found, the medium its format made, never the drive's state
  // from the blank it held before.
  const JobRun identify = RunJob("identify", "Identify three", "100,101,102");
  EXPECT_EQ(identify.figures, "3/3/0/0") << Print(identify.log);
  const std::vector<std::string> lines = SlotLines(identify.log, 3);
  ASSERT_EQ(lines.size(), 3u) << Print(identify.log);
  for (size_t s = 0; s < lines.size(); ++s) {
    const std::string medium = formatted[s].substr(formatted[s].rfind('/'));
    const std::string heading = lines[s].substr(lines[s].find('>') + 1);
    EXPECT_EQ(heading.rfind("Loaded_-_", 0), 0u) << "slot " << s << "\n" << Print(identify.log);
    EXPECT_TRUE(heading.size() > medium.size() &&
                heading.compare(heading.size() - medium.size(), medium.size(), medium) == 0)
        << "slot " << s << " expected " << medium << "\n"
        << Print(identify.log);
    EXPECT_EQ(heading.find("Error"), std::string::npos) << "slot " << s << "\n"
                                                        << Print(identify.log);
  }
  // Each medium's format date, from its header as the drive read it.
  EXPECT_EQ(std::count_if(identify.log.begin(), identify.log.end(),
                          [&](const Record& r) {
                            return r.first == "Media_Date" && r.value >= format.started;
                          }),
            3)
      << Print(identify.log);
  for (uint32_t s = 0; s < kSlots; ++s)
    EXPECT_EQ(Cartridge(kFirstSlot + s), cartridges_[s]) << "slot " << s;
  ExpectDrivesEmpty();

  // Slot 100 to port 1300 by the move table; the insert takes it to the free slot, 100.
  const JobRun move = RunJob("move", "Move to port", "100>1300");
  EXPECT_EQ(move.figures, "1/1/0/0") << Print(move.log);
  EXPECT_EQ(Cartridge(kFirstPort), cartridges_[0]);
  EXPECT_TRUE(Empty(Cartridge(kFirstSlot)));
  const JobRun insert = RunJob("insert", "Insert from port", "1300");
  EXPECT_EQ(insert.figures, "1/1/0/0") << Print(insert.log);
  EXPECT_TRUE(Empty(Cartridge(kFirstPort)));
  EXPECT_EQ(Cartridge(kFirstSlot), cartridges_[0]);

  // Slot 101 goes out to a port.
  const JobRun remove = RunJob("remove", "Remove to port", "101");
  EXPECT_EQ(remove.figures, "1/1/0/0") << Print(remove.log);
  EXPECT_TRUE(Empty(Cartridge(kFirstSlot + 1)));
  EXPECT_TRUE(Cartridge(kFirstPort) == cartridges_[1] ||
              Cartridge(kFirstPort + 1) == cartridges_[1]);

  // The erase takes slot 102's medium into a drive, blanks it and puts it back.
  const JobRun erase = RunJob("erase", "Erase one", "102");
  EXPECT_EQ(erase.figures, "1/1/0/0") << Print(erase.log);
  EXPECT_EQ(Cartridge(kFirstSlot + 2), cartridges_[2]);
  ExpectDrivesEmpty();
  // The erased medium reads blank (4056), which the identification counts against it; the
  // cartridge stays in its slot.
  const JobRun after = RunJob("identify", "Identify erased", "102");
  EXPECT_EQ(after.figures, "1/0/1/4056") << Print(after.log);
  EXPECT_NE(
      std::find_if(after.log.begin(), after.log.end(),
                   [](const Record& r) { return r.value == kBlank && r.first == "lib1_-_Slot_3"; }),
      after.log.end())
      << Print(after.log);
  EXPECT_EQ(Cartridge(kFirstSlot + 2), cartridges_[2]);
  StopNodeLeavingNothing();
}

TEST_F(MediaJobsTest, AFormatRunByAUserWithoutRightsOnTheDrivesFormatsNone) {
  constexpr char kUser[] = "Operator";
  constexpr char kPassword[] = "Op-secret-9";
  // The administrator makes the job; the user may run it and reach the slots, not the drives.
  const std::vector<Line> made =
      Media({"library:" + std::string(kLibrary), std::string("user:") + kUser + ":" + kPassword,
             "add:format:Format as operator:100,101,102",
             std::string("grant:") + kUser + ":100,101,102"});
  ASSERT_EQ(made.size(), 5u) << Describe(made);
  for (const Line& line : made) ASSERT_EQ(line.status, 0u) << Describe(made);
  const std::vector<Line> ran =
      Media({"run:Format as operator:once", "log:Format as operator"}, kUser, kPassword);
  ASSERT_EQ(ran.size(), 3u) << Describe(ran);
  ASSERT_EQ(ran[1].status, 0u) << Describe(ran);
  ASSERT_EQ(ran[2].status, 0u) << Describe(ran);
  // The three slots counted, none attempted: the device controller refused both drives to the
  // run's user, and each refusal has its line.
  EXPECT_EQ(ran[1].value, "3/0/0/1001");
  const std::vector<Record> log = Records(ran[2].value);
  std::vector<std::string> refused;
  for (const Record& r : log) {
    if (r.value == kNoRights && r.first != "Result") refused.push_back(r.first);
  }
  // The drives' threads run side by side: their lines come in either order.
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{"lib1_-_Device_1", "lib1_-_Device_2"}))
      << Print(log);
  EXPECT_EQ(MediaLines(log), std::vector<std::string>{}) << Print(log);
  EXPECT_EQ(MediaNames(), std::vector<std::string>{});
  for (uint32_t s = 0; s < kSlots; ++s)
    EXPECT_EQ(Cartridge(kFirstSlot + s), cartridges_[s]) << "slot " << s;
  ExpectDrivesEmpty();
  StopNodeLeavingNothing();
}

// The medium and session names of the instances, "MEDIUM#SESSION", each once.
std::vector<std::string> Sessions(const std::vector<std::string>& placed) {
  std::vector<std::string> sessions;
  for (const std::string& item : placed) {
    const std::string session = item.substr(item.find('=') + 1);
    if (std::find(sessions.begin(), sessions.end(), session) == sessions.end())
      sessions.push_back(session);
  }
  return sessions;
}

// The instances without their session, "PATH=MEDIUM".
std::vector<std::string> Unsessioned(const std::vector<std::string>& placed) {
  std::vector<std::string> items;
  for (const std::string& item : placed) items.push_back(item.substr(0, item.find('#')));
  return items;
}

TEST_F(MediaJobsTest, ABackupsCartridgeItsMediumDeletedComesBackWholeThroughAnImport) {
  constexpr char kBackup[] = "Imported set";
  constexpr int kObjects = 3;
  constexpr char kSet[] = "Test Data Sets/Small      Data Objects";
  std::vector<std::string> command{"backup", kBackup};
  std::string paths;
  for (int object = 0; object < kObjects; ++object) {
    const std::string path =
        std::string(kSet) + "/Small      Data Object " + std::to_string(object);
    command.push_back("%databaseMachine%/" + path);
    paths += (paths.empty() ? "" : ",") + path;
  }
  // One run, one session on one cartridge.
  for (uint32_t s = 0; s < kSlots; ++s) ASSERT_EQ(EndOfData(kFirstSlot + s), 0u) << "slot " << s;
  std::vector<std::string> lines;
  const int exitCode = Job(command, &lines);
  std::string shown;
  for (const std::string& line : lines) shown += line + "\n";
  ASSERT_EQ(exitCode, 0) << shown;
  ASSERT_TRUE(Has(lines, "Completion code 0")) << shown;
  ExpectDrivesEmpty();
  // The cartridge the backup wrote, back in its slot.
  std::vector<uint32_t> slots;
  for (uint32_t s = 0; s < kSlots; ++s) {
    EXPECT_EQ(Cartridge(kFirstSlot + s), cartridges_[s]) << "slot " << s;
    if (EndOfData(kFirstSlot + s) != 0) slots.push_back(kFirstSlot + s);
  }
  ASSERT_EQ(slots.size(), 1u) << testing::PrintToString(slots);

  const std::vector<std::string> backedUp = Placed(paths);
  ASSERT_EQ(backedUp.size(), size_t{kObjects}) << testing::PrintToString(backedUp);
  const std::vector<std::string> sessions = Sessions(backedUp);
  ASSERT_EQ(sessions.size(), 1u) << testing::PrintToString(backedUp);
  const std::string medium = sessions[0].substr(0, sessions[0].find('#'));

  // The medium object deleted, its instances go with it.
  const std::vector<Line> dropped = Media({"drop:" + medium + ":" + paths});
  ASSERT_EQ(dropped.size(), 2u) << Describe(dropped);
  ASSERT_EQ(dropped[1].status, 0u) << Describe(dropped);
  EXPECT_EQ(Placed(paths), std::vector<std::string>{});

  // The import reads the cartridge back: its medium, its session (a new session object) and an
  // instance of every object on them. Its completed count is the backup's: the objects and the
  // machine they stand below.
  const JobRun imported = RunJob("import", "Import backup", std::to_string(slots[0]));
  EXPECT_EQ(imported.figures, "1/" + std::to_string(kObjects + 1) + "/0/0") << Print(imported.log);
  const std::vector<std::string> back = Placed(paths);
  EXPECT_EQ(Unsessioned(back), Unsessioned(backedUp)) << Print(imported.log);
  EXPECT_EQ(Sessions(back).size(), 1u) << testing::PrintToString(back);
  EXPECT_EQ(Cartridge(slots[0]), cartridges_[slots[0] - kFirstSlot]);
  ExpectDrivesEmpty();

  // What the import brought back survives a restart.
  StopNode();
  ASSERT_NO_FATAL_FAILURE(StartNode());
  EXPECT_EQ(Placed(paths), back);
  StopNodeLeavingNothing();
}

TEST_F(MediaJobsTest, SigtermInTheMiddleOfAFormatJobLeavesNoTaskOrDeviceHandle) {
  // A first job shows the loader ready; the second is stopped with the node after its first
  // medium, its drives held.
  const JobRun first = RunJob("format", "Format first", "100");
  ASSERT_EQ(first.figures, "1/1/0/0") << Print(first.log);
  const std::vector<Line> started =
      Media({"library:" + std::string(kLibrary), "add:format:Format all:100,101,102,103,104,105",
             "start:Format all:1"});
  ASSERT_EQ(started.size(), 4u) << Describe(started);
  ASSERT_EQ(started[3].status, 0u) << Describe(started);
  const std::vector<std::string> state = Split(started[3].value, '/');
  ASSERT_EQ(state.size(), 2u) << started[3].value;
  ASSERT_NE(state[0], "4") << "the job is still running";
  StopNodeLeavingNothing();
}

}  // namespace
