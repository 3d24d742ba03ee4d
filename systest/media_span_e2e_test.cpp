// A backup across media on a whole node (media_fixture.h, here a library of two drives and
// three blank cartridges that hold 64 MiB each). A krsysmedia client runs a spanning backup of
// two streams, one per drive, that writes more than all three cartridges hold: both drives
// format a blank cartridge at once, the first end of media takes the third, the second finds
// none left and raises an alert, which the client cancels; the drive on the third cartridge
// goes on writing there until it too asks for a medium and is cancelled, and with every drive
// out the run ends. A krsysdcs client then takes both drives and reads every cartridge in the
// first of them; after a restart the catalog's spanning records and the cartridges read the
// same, and the third cartridge holds the continuation of a session begun on another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "media_fixture.h"

namespace {

using library_inventory::Empty;
using library_inventory::kFirstSlot;
using media_fixture::kLibrary;
using node_fixture::Line;
using node_fixture::Split;

constexpr uint32_t kDrives = 2;
constexpr uint32_t kSlots = 3;
constexpr uint32_t kPorts = 1;
constexpr uint32_t kCapacityMiB = 64;
constexpr char kJob[] = "Weekly";
constexpr char kMedia[] = "Weekly";
// Two objects of the large test set, each far more than a cartridge holds; both are made
// stream objects of their host, so that each goes in a stream of its own.
constexpr char kSet[] = "Test Data Sets/Large      Data Objects/Large      Data Object ";
constexpr uint32_t kCancel = 4;           // the operator's cancel of an alert
constexpr uint32_t kStopped = 66;         // the result of an object on a cancelled drive
constexpr uint32_t kInsertAny = 1401;     // a drive that wants a medium, none named
constexpr uint32_t kNoDeviceLeft = 1040;  // the run's result once every drive is out
constexpr uint32_t kEndOfData = 4042;     // a read past a cartridge's last record

std::string Drive(uint32_t index) {
  return std::string(kLibrary) + " - Device " + std::to_string(index + 1);
}

class MediaSpanTest : public media_fixture::MediaNodeTest {
 protected:
  MediaSpanTest() : MediaNodeTest({kDrives, kSlots, kPorts, kCapacityMiB}) {}

  std::string TraceClasses() const override {
    return "MODULE,REGISTRAR,RESOURCE,JOB,DTBBKP,DTBDEV";
  }

  std::vector<Line> Dcs(std::vector<std::string> steps) {
    steps.insert(steps.begin(), "login:admin:" + password_);
    return RunClient("krsysdcs", port_, steps);
  }

  // The spanning records of the job's media: "NAME>NEXT@POSITION" sorted.
  std::vector<std::string> Spanning() { return Listed("spanning:" + std::string(kJob)); }

  // The records of the cartridge in the slot, read in the first drive to the end of its
  // recorded data and put back.
  std::string Records(uint32_t slot) {
    const std::string home = std::to_string(slot);
    const std::vector<Line> lines =
        Dcs({"alloc:" + Drive(0), "move:" + home + ":0", "lock", "mount", "buffer", "open:1",
             "records", "close", "unlock", "move:0:" + home, "release"});
    const Line* records = Find(lines, "records");
    EXPECT_TRUE(records != nullptr && records->status == kEndOfData && !records->value.empty())
        << "slot " << slot << "\n"
        << Describe(lines).substr(0, 2000);
    for (const Line& line : lines) {
      if (line.step != "records") {
        EXPECT_EQ(line.status, 0u) << line.step << "\n" << Describe(lines).substr(0, 2000);
      }
    }
    return records != nullptr ? records->value : std::string();
  }
};

// A record list of a cartridge: "TAG/STREAM/SIZE@POSITION,..." with the position in hex.
uint64_t FirstPosition(const std::string& records) {
  const size_t at = records.find('@');
  return at == std::string::npos ? 0 : std::strtoull(records.c_str() + at + 1, nullptr, 16);
}

TEST_F(MediaSpanTest, TwoDrivesSpanOntoTheLastBlankAndTheCancelledAlertsEndTheRun) {
  const std::string job(kJob);
  const std::vector<Line> ran =
      Media({"stream:" + std::string(kSet) + "0", "stream:" + std::string(kSet) + "1",
             "backup:" + job + ":" + kMedia + ":" + kSet + "0," + kSet + "1", "start:" + job + ":0",
             "answer:" + job + ":" + std::to_string(kCancel), "log:" + job});
  ASSERT_EQ(ran.size(), 7u) << Describe(ran);
  for (const Line& line : ran) ASSERT_EQ(line.status, 0u) << Describe(ran);
  // Each drive wanted a medium once, none being named, since the backup's own alert handler
  // heard the mount's 4038 (the change's not-ready alert is only for a runner without one);
  // both cancels leave no drive, which is the run's result. A stream that asks for another
  // drive once its own was cancelled, while the other's cancel is still being handled, may
  // also find none and say so once ("no device left", for no device).
  const std::vector<std::string> answered = Split(ran[5].value, '|');
  ASSERT_GE(answered.size(), 3u) << ran[5].value;
  EXPECT_EQ(answered[0], "3/0/2/" + std::to_string(kNoDeviceLeft)) << ran[5].value;
  std::vector<std::string> alerts(answered.begin() + 1, answered.end());
  const std::string noneLeft = std::to_string(kNoDeviceLeft) + ">-";
  EXPECT_LE(std::count(alerts.begin(), alerts.end(), noneLeft), 1) << ran[5].value;
  alerts.erase(std::remove(alerts.begin(), alerts.end(), noneLeft), alerts.end());
  std::sort(alerts.begin(), alerts.end());
  std::vector<std::string> wanted;
  for (uint32_t d = 0; d < kDrives; ++d) {
    std::string drive = Drive(d);
    std::replace(drive.begin(), drive.end(), ' ', '_');
    wanted.push_back(std::to_string(kInsertAny) + ">" + drive);
  }
  EXPECT_EQ(alerts, wanted) << ran[5].value;
  // Both objects end with the stop of their drive, and the job log keeps the run's result.
  const std::vector<std::string> log = Split(ran[6].value, '|');
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& record) {
                            return record.rfind(std::to_string(kStopped) + ":Backup_of_", 0) == 0;
                          }),
            2)
      << ran[6].value;
  EXPECT_NE(std::find(log.begin(), log.end(), std::to_string(kNoDeviceLeft) + ":Result:"),
            log.end())
      << ran[6].value;

  // Three media: the two the drives formatted at once, and the third the first end of media
  // took, where the data of that drive's medium goes on.
  const std::vector<std::string> spanning = Spanning();
  ASSERT_EQ(spanning.size(), 3u) << testing::PrintToString(spanning);
  std::vector<std::string> names;
  std::vector<std::string> spanned;
  for (const std::string& item : spanning) {
    names.push_back(item.substr(0, item.find('>')));
    if (item.find(">-@") == std::string::npos) spanned.push_back(item);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Weekly", "Weekly;1", "Weekly;2"}))
      << testing::PrintToString(spanning);
  ASSERT_EQ(spanned.size(), 1u) << testing::PrintToString(spanning);
  const size_t next = spanned[0].find(">Weekly;2@");
  ASSERT_NE(next, std::string::npos) << spanned[0];
  EXPECT_NE(spanned[0].rfind("Weekly;2>", 0), 0u) << "the third medium spans nowhere";
  const uint64_t goesOn = std::strtoull(spanned[0].c_str() + next + 10, nullptr, 10);

  // Every cartridge is home and written; nothing is left allocated or locked: a third client
  // takes both drives.
  for (uint32_t s = 0; s < kSlots; ++s) {
    EXPECT_EQ(Cartridge(kFirstSlot + s), cartridges_[s]) << "slot " << s;
    EXPECT_NE(EndOfData(kFirstSlot + s), 0u) << "slot " << s;
  }
  for (uint32_t d = 0; d < kDrives; ++d) EXPECT_TRUE(Empty(Cartridge(d))) << "drive " << d;
  const std::vector<Line> taken =
      Dcs({"alloc:" + Drive(0), "alloc:" + Drive(1), "release:" + Drive(0), "release:" + Drive(1)});
  ASSERT_EQ(taken.size(), 5u) << Describe(taken);
  for (const Line& line : taken) EXPECT_EQ(line.status, 0u) << Describe(taken);
  // The drive whose span was cancelled reads every cartridge at once, to its recorded end.
  std::vector<std::string> before;
  for (uint32_t s = 0; s < kSlots; ++s) before.push_back(Records(kFirstSlot + s));

  // A restart reads the same spanning records. The session goes on on the third cartridge:
  // it begins with the continuation header, just before where the spanning record says the
  // data goes on; the other two begin with their sessions.
  StopNode();
  ASSERT_NO_FATAL_FAILURE(StartNode());
  const std::vector<Line> ready = Media({"library:" + std::string(kLibrary) + ":2"});
  ASSERT_EQ(ready.size(), 2u) << Describe(ready);
  EXPECT_EQ(Spanning(), spanning);
  std::vector<std::string> continued;
  for (uint32_t s = 0; s < kSlots; ++s) {
    const std::string records = Records(kFirstSlot + s);
    EXPECT_TRUE(records == before[s]) << "slot " << s << ": " << records.substr(0, 200) << "\n"
                                      << before[s].substr(0, 200);
    if (records.rfind("CSES/", 0) == 0) {
      continued.push_back(records);
    } else {
      EXPECT_EQ(records.rfind("BSES/", 0), 0u) << "slot " << s << ": " << records.substr(0, 200);
    }
  }
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_EQ(FirstPosition(continued[0]) + 1, goesOn) << continued[0].substr(0, 200);
  StopNodeLeavingNothing();
}

}  // namespace
