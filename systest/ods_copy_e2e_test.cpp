// The media copy between two nodes, end to end: after krlinjob backed up the
// agent's files of node B onto node A's first file drive, a copy job of the catalog (its copy
// runner asking the device controller to copy the whole medium) copies that medium onto the
// second file drive: the copy holds the source's records and every file an instance on it;
// with the copy's medium object deleted, the catalog knows the source's instances alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ods_backup_fixture.h"

namespace {

using catalog_client::Line;
using ods_backup::Ended;
using ods_backup::kFiles;
using ods_backup::kJob;
using ods_backup::OdsBackupE2ETest;
using ods_backup::ParseEnded;
using program_tree::InstallTree;

constexpr char kCopyJobClass[] = "35d";
constexpr char kCopyOptions[] = "10215";
constexpr char kRun[] = "40000";
constexpr char kCopySource[] = "20";       // object attribute: a copy may read it
constexpr char kCopyDestination[] = "10";  // object attribute: a copy may write it
// The copy job's options record: its flags, the destination media's format option, a source
// drive with its medium, a destination drive, the destination media folder and the enable
// value of each drive (tape drives).
constexpr size_t kCopyOptionsBytes = 1320;
constexpr size_t kAtMediaOptions = 4;
constexpr size_t kAtSourceDevices = 16;
constexpr size_t kAtSourceMedia = 272;
constexpr size_t kAtDestinationDevices = 528;
constexpr size_t kAtMediaFolder = 784;
constexpr size_t kAtSourceKinds = 1184;
constexpr size_t kAtDestinationKinds = 1248;
constexpr uint32_t kCopyFlags = 0x8002;
constexpr uint32_t kFormatAll = 0x1;
constexpr uint32_t kTapeDrives = 0x100;
constexpr char kNetwork[] = "00001002-00000000-00000000-ffff0002";

void PutWord(std::vector<uint8_t>* record, size_t at, uint32_t word) {
  for (size_t i = 0; i < 4; ++i) (*record)[at + i] = static_cast<uint8_t>(word >> (8 * i));
}

// An id as the catalog test client writes it: four hex words joined by "-".
void PutId(std::vector<uint8_t>* record, size_t at, const std::string& id) {
  unsigned words[4] = {};
  ASSERT_EQ(std::sscanf(id.c_str(), "%x-%x-%x-%x", &words[0], &words[1], &words[2], &words[3]), 4)
      << id;
  for (size_t i = 0; i < 4; ++i) PutWord(record, at + 4 * i, words[i]);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t byte : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

class OdsCopyE2ETest : public OdsBackupE2ETest {
 protected:
  void InstallMore(InstallTree& tree) override { AddTraceClasses(tree, ",CPY"); }
  // The drive's catalog object id.
  std::string DeviceId(const std::string& drive) {
    const std::vector<Line> lines = RunDcs({"device:" + drive});
    const Line* device = Find(lines, "device");
    EXPECT_TRUE(device != nullptr && device->status == 0) << Describe(lines);
    return device != nullptr ? device->value : "";
  }

  // The medium in the drive: its id and every record on it, as "TAG/STREAM/SIZE@POSITION".
  std::pair<std::string, std::string> Medium(const std::string& drive) {
    const std::vector<Line> lines = ReadDrive(drive);
    const Line* mount = Find(lines, "mount");
    const Line* read = Find(lines, "records");
    EXPECT_TRUE(mount != nullptr && read != nullptr) << Describe(lines);
    if (mount == nullptr || read == nullptr) return {};
    EXPECT_EQ(mount->status, 0u) << Describe(lines);
    return {mount->value, read->value};
  }

  // A job of the class below the backup job in the administrator's folder, its id.
  std::string AddJob(const char* classId, const std::string& name) {
    const std::vector<Line> added =
        Run({catalog_client::AdminLogin(), "detach", "find:home:admin:0",
             std::string("find:@2:") + kJob + ":0", "add:@3:" + std::string(classId) + ":" + name});
    EXPECT_EQ(added.size(), 5u);
    if (added.size() != 5) return "";
    for (const Line& line : added) EXPECT_EQ(line.status, 0u) << line.step << " " << line.value;
    return added[4].value;
  }

  // Runs the job to its end: "STATE/SELECTED/COMPLETED/FAILED/NOTATTEMPTED/RESULT/STARTED".
  std::string RunJob(const std::string& job) {
    const std::vector<Line> ran = Run(
        {catalog_client::AdminLogin(), "detach", "control:" + job + ":" + kRun, "ended:" + job});
    EXPECT_EQ(ran.size(), 4u);
    if (ran.size() != 4) return "";
    EXPECT_EQ(ran[2].status, 0u) << ran[2].value;
    EXPECT_EQ(ran[3].status, 0u) << ran[3].value;
    return ran[3].value;
  }
};

// The tags of a medium's records in order.
std::vector<std::string> Tags(const std::string& records) {
  std::vector<std::string> tags;
  std::stringstream in(records);
  for (std::string item; std::getline(in, item, ',');) tags.push_back(item.substr(0, 4));
  return tags;
}

TEST_F(OdsCopyE2ETest, ACopyOnTheSecondDriveHoldsTheSourcesRecordsAndAnInstanceOfEveryFile) {
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, Files()}, &lines), 0) << Joined(lines);
  ASSERT_TRUE(Has(lines, "Completion code 0")) << Joined(lines);
  const auto [source, sourceRecords] = Medium("file1");
  ASSERT_FALSE(source.empty());

  // The second drive's medium, formatted into the login's home media folder, takes the copy.
  const std::vector<Line> formatted =
      RunDcs({"alloc:file2", "lock", "into:6", "format:Pair-copy", "unlock", "release"});
  const Line* format = Find(formatted, "format");
  ASSERT_TRUE(format != nullptr && format->status == 0) << Describe(formatted);
  const std::string target = format->value;
  // The format's folder is the home of the login, the administrator's.
  const std::vector<Line> home = Run({catalog_client::AdminLogin(), "detach", "find:home:admin:0"});
  ASSERT_EQ(home.size(), 3u);
  ASSERT_EQ(home[2].status, 0u) << home[2].value;
  const std::string mediaFolder = home[2].value;

  // The copy job copies the backup's medium from the first drive to the second.
  const std::string copyJob = AddJob(kCopyJobClass, "Pair copy");
  ASSERT_FALSE(copyJob.empty());
  std::vector<uint8_t> options(kCopyOptionsBytes, 0);
  PutWord(&options, 0, kCopyFlags);
  PutWord(&options, kAtMediaOptions, kFormatAll);
  // The drives below the network: the source is the one holding the medium, the destination
  // the other one.
  ASSERT_NO_FATAL_FAILURE(PutId(&options, kAtSourceDevices, kNetwork));
  ASSERT_NO_FATAL_FAILURE(PutId(&options, kAtSourceMedia, source));
  ASSERT_NO_FATAL_FAILURE(PutId(&options, kAtDestinationDevices, kNetwork));
  ASSERT_NO_FATAL_FAILURE(PutId(&options, kAtMediaFolder, mediaFolder));
  PutWord(&options, kAtSourceKinds, kTapeDrives);
  PutWord(&options, kAtDestinationKinds, kTapeDrives);
  // The first drive and the medium serve as a copy's source, the second drive as its
  // destination.
  const std::vector<Line> put = Run({catalog_client::AdminLogin(), "detach",
                                     "puthex:" + copyJob + ":" + kCopyOptions + ":" + Hex(options),
                                     "attributes:" + DeviceId("file1") + ":" + kCopySource,
                                     "attributes:" + source + ":" + kCopySource,
                                     "attributes:" + DeviceId("file2") + ":" + kCopyDestination,
                                     "attributes:" + target + ":" + kCopyDestination});
  ASSERT_EQ(put.size(), 7u);
  for (const Line& line : put) ASSERT_EQ(line.status, 0u) << line.step << " " << line.value;
  const std::string copyRun = RunJob(copyJob);
  const Ended copied = ParseEnded(copyRun);
  EXPECT_EQ(copied.result, 0u) << copyRun << Joined(catalog_.Matching("Cpy:"));
  EXPECT_EQ(copied.failed, 0u) << copyRun;
  // The job counts media: the one source medium, copied whole.
  EXPECT_EQ(copied.selected, 1u) << copyRun;
  EXPECT_EQ(copied.completed, 1u) << copyRun;

  // The copy holds the source's records.
  const auto [copy, copyRecords] = Medium("file2");
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(copy, target);
  EXPECT_EQ(Tags(copyRecords), Tags(sourceRecords));
  const std::map<std::string, std::vector<std::string>> before = Instances();
  ASSERT_EQ(before.size(), kFiles);
  const auto on = [](const std::vector<std::string>& where, const std::string& medium) {
    return std::count_if(where.begin(), where.end(),
                         [&](const std::string& at) { return at.rfind(medium + "@", 0) == 0; });
  };
  for (const auto& [file, where] : before) {
    EXPECT_EQ(where.size(), 2u) << file;
    EXPECT_EQ(on(where, source), 1) << file;
    EXPECT_EQ(on(where, target), 1) << file;
  }

  // Its medium object deleted, the catalog knows the copy no more.
  const std::vector<Line> deleted = Run({catalog_client::AdminLogin(), "detach", "delete:" + copy});
  ASSERT_EQ(deleted.size(), 3u);
  ASSERT_EQ(deleted[2].status, 0u) << deleted[2].value;
  const std::map<std::string, std::vector<std::string>> after = Instances();
  EXPECT_EQ(after.size(), kFiles);
  for (const auto& [file, where] : after) {
    EXPECT_EQ(where.size(), 1u) << file;
    EXPECT_EQ(on(where, source), 1) << file;
  }

  StopBothCleanly();
}

}  // namespace
