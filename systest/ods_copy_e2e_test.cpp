// The media copy between two nodes, end to end: after krlinjob backed up the agent's files of
// node B onto node A's first file drive, a copy job of the catalog (its copy runner asking the
// device controller to copy the whole medium) copies that medium onto the second file drive:
// the copy holds the source's records and every file an instance on it; with the copy's medium
// object deleted, the catalog knows the source's instances alone, until an import job of the
// drive holding the copy brings its medium, one media session and every instance back. With the
// source's medium object deleted instead, a restore reads the copy and every file comes back
// whole. A backup job with a copy policy leaves its copy set's copy job scheduled below it, and
// that job copies the backup's medium onto the blank second drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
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
constexpr char kCopyName[] = "Pair-copy";  // the copy's medium
// The import job and its settings: the folder its media go to, then the media password and
// the passphrase (none here).
constexpr char kImportJobClass[] = "351";
constexpr char kImportOptions[] = "10214";
constexpr size_t kImportOptionsBytes = 528;
// A backup job's copy policy: the copy sets (on, entry 0 in use with its number of sets), then
// the copy's device options: its media options, the destination drives and their enable values.
constexpr char kCopyPolicy[] = "40010229";
constexpr size_t kCopyPolicyBytes = 10204;
constexpr size_t kAtPolicyOn = 4;
constexpr size_t kAtPolicyEntryInUse = 8;
constexpr size_t kAtPolicyEntrySets = 20;
constexpr size_t kAtPolicyMediaOptions = 152;
constexpr size_t kAtPolicyDestinations = 152 + 660;
constexpr size_t kAtPolicyDestinationKinds = 152 + 916;
constexpr char kFirstCopySet[] = "Copy set 1";
constexpr char kOnce[] = "2";  // a schedule's type: once, at its start time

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

  // Every file's instances as "MEDIUM#SESSION" by file name: where an instance lies on its
  // medium is not what a copy keeps.
  std::map<std::string, std::vector<std::string>> MediaSessions() {
    std::map<std::string, std::vector<std::string>> sessions = Instances();
    for (auto& [file, where] : sessions) {
      for (std::string& item : where) {
        const size_t location = item.find('@');
        item.erase(location, item.find('#', location) - location);
      }
    }
    return sessions;
  }

  // What a backup and its copy left: the media and where the copy's medium stands.
  struct Copied {
    std::string source;         // the backup's medium on the first drive
    std::string sourceRecords;  // its records as Medium gives them
    std::string target;         // the copy's medium on the second drive
    std::string mediaFolder;    // the folder the copy's medium was formatted into
  };

  // The second drive's medium, formatted into the login's home media folder, takes the copy of
  // the source medium on the first drive: the first drive and the source serve as a copy's
  // source, the second drive and its medium as its destination.
  void PrepareCopy(Copied* copied) {
    const std::vector<Line> formatted = RunDcs(
        {"alloc:file2", "lock", "into:6", std::string("format:") + kCopyName, "unlock", "release"});
    const Line* format = Find(formatted, "format");
    ASSERT_TRUE(format != nullptr && format->status == 0) << Describe(formatted);
    copied->target = format->value;
    // The format's folder is the home of the login, the administrator's.
    const std::vector<Line> home =
        Run({catalog_client::AdminLogin(), "detach", "find:home:admin:0"});
    ASSERT_EQ(home.size(), 3u);
    ASSERT_EQ(home[2].status, 0u) << home[2].value;
    copied->mediaFolder = home[2].value;
    const std::vector<Line> put = Run({catalog_client::AdminLogin(), "detach",
                                       "attributes:" + DeviceId("file1") + ":" + kCopySource,
                                       "attributes:" + copied->source + ":" + kCopySource,
                                       "attributes:" + DeviceId("file2") + ":" + kCopyDestination,
                                       "attributes:" + copied->target + ":" + kCopyDestination});
    ASSERT_EQ(put.size(), 6u);
    for (const Line& line : put) ASSERT_EQ(line.status, 0u) << line.step << " " << line.value;
  }

  // Backs up the agent's files onto the first drive and copies the medium onto the second
  // through a copy job of the catalog, which copies the one medium whole.
  void BackUpAndCopy(Copied* copied) {
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(BackUpDirectories(&lines));
    std::tie(copied->source, copied->sourceRecords) = Medium("file1");
    const std::string& source = copied->source;
    ASSERT_FALSE(source.empty());

    ASSERT_NO_FATAL_FAILURE(PrepareCopy(copied));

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
    ASSERT_NO_FATAL_FAILURE(PutId(&options, kAtMediaFolder, copied->mediaFolder));
    PutWord(&options, kAtSourceKinds, kTapeDrives);
    PutWord(&options, kAtDestinationKinds, kTapeDrives);
    const std::vector<Line> put =
        Run({catalog_client::AdminLogin(), "detach",
             "puthex:" + copyJob + ":" + kCopyOptions + ":" + Hex(options)});
    ASSERT_EQ(put.size(), 3u);
    ASSERT_EQ(put[2].status, 0u) << put[2].value;
    const std::string copyRun = RunJob(copyJob);
    const Ended ended = ParseEnded(copyRun);
    EXPECT_EQ(ended.result, 0u) << copyRun << Joined(catalog_.Matching("Cpy:"));
    EXPECT_EQ(ended.failed, 0u) << copyRun;
    // The job counts media: the one source medium, copied whole.
    EXPECT_EQ(ended.selected, 1u) << copyRun;
    EXPECT_EQ(ended.completed, 1u) << copyRun;
  }

  // Deletes the medium's object, as an administrator does: its instances go with it.
  void DeleteMedium(const std::string& medium) {
    const std::vector<Line> deleted =
        Run({catalog_client::AdminLogin(), "detach", "delete:" + medium});
    ASSERT_EQ(deleted.size(), 3u);
    ASSERT_EQ(deleted[2].status, 0u) << deleted[2].value;
  }

  // An import job of the drive in the folder, its media going to the folder: its id.
  std::string AddImportJob(const std::string& name, const std::string& folder,
                           const std::string& drive) {
    std::vector<uint8_t> options(kImportOptionsBytes, 0);
    PutId(&options, 0, folder);
    const std::vector<Line> added =
        Run({catalog_client::AdminLogin(), "detach",
             "add:" + folder + ":" + kImportJobClass + ":" + name,
             "puthex:@2:" + std::string(kImportOptions) + ":" + Hex(options),
             "select:@2:" + DeviceId(drive)});
    EXPECT_EQ(added.size(), 5u);
    if (added.size() != 5) return "";
    for (const Line& line : added) EXPECT_EQ(line.status, 0u) << line.step << " " << line.value;
    return added[2].value;
  }
};

// The tags of a medium's records in order.
std::vector<std::string> Tags(const std::string& records) {
  std::vector<std::string> tags;
  std::stringstream in(records);
  for (std::string item; std::getline(in, item, ',');) tags.push_back(item.substr(0, 4));
  return tags;
}

TEST_F(OdsCopyE2ETest, ACopyOnTheSecondDriveHoldsTheSourcesRecordsAndItsMediumDeletedImportsWhole) {
  Copied copied;
  ASSERT_NO_FATAL_FAILURE(BackUpAndCopy(&copied));
  const std::string& source = copied.source;
  const std::string& target = copied.target;
  const std::string& sourceRecords = copied.sourceRecords;

  // The copy holds the source's records.
  const auto [copy, copyRecords] = Medium("file2");
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(copy, target);
  const std::vector<std::string> copyTags = Tags(copyRecords);
  EXPECT_EQ(copyTags, Tags(sourceRecords));
  const std::map<std::string, std::vector<std::string>> before = MediaSessions();
  ASSERT_EQ(before.size(), kFiles);
  const auto on = [](const std::vector<std::string>& where, const std::string& medium) {
    return std::count_if(where.begin(), where.end(),
                         [&](const std::string& at) { return at.rfind(medium + "#", 0) == 0; });
  };
  for (const auto& [file, where] : before) {
    EXPECT_EQ(where.size(), 2u) << file;
    EXPECT_EQ(on(where, source), 1) << file;
    EXPECT_EQ(on(where, target), 1) << file;
  }

  // Its medium object deleted, the catalog knows the copy no more.
  ASSERT_NO_FATAL_FAILURE(DeleteMedium(copy));
  const std::map<std::string, std::vector<std::string>> after = MediaSessions();
  EXPECT_EQ(after.size(), kFiles);
  for (const auto& [file, where] : after) {
    EXPECT_EQ(where.size(), 1u) << file;
    EXPECT_EQ(on(where, source), 1) << file;
  }

  // An import job of the stand-alone drive holding the copy rebuilds its records: the medium
  // under the media folder again, one media session, an instance of every object on it.
  const std::string importJob = AddImportJob("Import copy", copied.mediaFolder, "file2");
  ASSERT_FALSE(importJob.empty());
  const std::string importRun = RunJob(importJob);
  const Ended imported = ParseEnded(importRun);
  EXPECT_EQ(imported.result, 0u) << importRun << Joined(catalog_.Matching("Dcs: "));
  EXPECT_EQ(imported.failed, 0u) << importRun;
  EXPECT_EQ(imported.selected, 1u) << importRun;
  // The job counts each object the medium gave once, and the drive's medium itself.
  const size_t objects = std::count(copyTags.begin(), copyTags.end(), "OBGN");
  EXPECT_EQ(imported.completed, objects + 1) << importRun;
  const std::vector<Line> found = Run({catalog_client::AdminLogin(), "detach",
                                       "find:" + copied.mediaFolder + ":" + kCopyName + ":0"});
  ASSERT_EQ(found.size(), 3u);
  ASSERT_EQ(found[2].status, 0u) << found[2].value;
  const std::string back = found[2].value;
  EXPECT_NE(back, source);
  const std::map<std::string, std::vector<std::string>> again = MediaSessions();
  EXPECT_EQ(again.size(), kFiles);
  std::set<std::string> sessions;
  for (const auto& [file, where] : again) {
    EXPECT_EQ(where.size(), 2u) << file;
    EXPECT_EQ(on(where, source), 1) << file;
    EXPECT_EQ(on(where, back), 1) << file;
    for (const std::string& at : where) {
      if (at.rfind(back + "#", 0) == 0) sessions.insert(at);
    }
  }
  EXPECT_EQ(sessions.size(), 1u) << testing::PrintToString(sessions);

  StopBothCleanly();
}

TEST_F(OdsCopyE2ETest, WithTheSourceMediumDeletedARestoreReadsTheCopyIdenticalAgain) {
  Copied copied;
  ASSERT_NO_FATAL_FAILURE(BackUpAndCopy(&copied));

  // The source's medium object deleted, the copy holds the only instance of every file.
  ASSERT_NO_FATAL_FAILURE(DeleteMedium(copied.source));
  const std::map<std::string, std::vector<std::string>> left = MediaSessions();
  EXPECT_EQ(left.size(), kFiles);
  for (const auto& [file, where] : left) {
    ASSERT_EQ(where.size(), 1u) << file;
    EXPECT_EQ(where[0].rfind(copied.target + "#", 0), 0u) << file << " " << where[0];
  }

  // The restore into B's empty directory reads the copy's drive: every file whole.
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(RestoreIntoEmptyDirectory(&lines));

  StopBothCleanly();
}

TEST_F(OdsCopyE2ETest, WithACopyPolicyTheBackupLeavesAScheduledCopyJobThatCopiesTheMedium) {
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(BackUpDirectories(&lines));
  const std::vector<Line> job = Run({catalog_client::AdminLogin(), "detach", "find:home:admin:0",
                                     std::string("find:@2:") + kJob + ":0"});
  ASSERT_EQ(job.size(), 4u);
  ASSERT_EQ(job[3].status, 0u) << job[3].value;
  const std::string backupJob = job[3].value;

  // The policy: one copy set, copied onto the tape drives below the network.
  std::vector<uint8_t> policy(kCopyPolicyBytes, 0);
  PutWord(&policy, kAtPolicyOn, 1);
  PutWord(&policy, kAtPolicyEntryInUse, 1);
  PutWord(&policy, kAtPolicyEntrySets, 1);
  PutWord(&policy, kAtPolicyMediaOptions, kFormatAll);
  ASSERT_NO_FATAL_FAILURE(PutId(&policy, kAtPolicyDestinations, kNetwork));
  PutWord(&policy, kAtPolicyDestinationKinds, kTapeDrives);
  const std::vector<Line> put =
      Run({catalog_client::AdminLogin(), "detach",
           "puthex:" + backupJob + ":" + kCopyPolicy + ":" + Hex(policy)});
  ASSERT_EQ(put.size(), 3u);
  ASSERT_EQ(put[2].status, 0u) << put[2].value;

  // The policy's write names the next copy set; the next run leaves that set's copy job below
  // the backup job, scheduled once.
  const std::string ran = RunJob(backupJob);
  ASSERT_EQ(ParseEnded(ran).result, 0u) << ran;
  const std::vector<Line> scheduled =
      Run({catalog_client::AdminLogin(), "detach", "find:" + backupJob + ":" + kFirstCopySet + ":0",
           "queue:@2"});
  ASSERT_EQ(scheduled.size(), 4u);
  ASSERT_EQ(scheduled[2].status, 0u) << scheduled[2].value;
  ASSERT_EQ(scheduled[3].status, 0u) << scheduled[3].value;
  const std::string copyJob = scheduled[2].value;
  EXPECT_EQ(scheduled[3].value.substr(0, scheduled[3].value.find('/')), kOnce)
      << scheduled[3].value;

  // Its run copies the backup's medium onto the second drive's.
  Copied media;
  std::tie(media.source, media.sourceRecords) = Medium("file1");
  ASSERT_FALSE(media.source.empty());
  // The second drive's medium is blank: the copy formats it as its destination.
  const std::vector<Line> marked =
      Run({catalog_client::AdminLogin(), "detach",
           "attributes:" + DeviceId("file1") + ":" + kCopySource,
           "attributes:" + media.source + ":" + kCopySource,
           "attributes:" + DeviceId("file2") + ":" + kCopyDestination});
  ASSERT_EQ(marked.size(), 5u);
  for (const Line& line : marked) ASSERT_EQ(line.status, 0u) << line.step << " " << line.value;
  const std::string copyRun = RunJob(copyJob);
  const Ended copied = ParseEnded(copyRun);
  EXPECT_EQ(copied.result, 0u) << copyRun << Joined(catalog_.Matching("Cpy:"));
  EXPECT_EQ(copied.selected, 1u) << copyRun;
  EXPECT_EQ(copied.completed, 1u) << copyRun;
  const auto [target, copyRecords] = Medium("file2");
  ASSERT_FALSE(target.empty());
  EXPECT_NE(target, media.source);
  EXPECT_EQ(Tags(copyRecords), Tags(media.sourceRecords));
  // Every file has an instance of each of the two runs on the copy.
  const std::map<std::string, std::vector<std::string>> instances = MediaSessions();
  EXPECT_EQ(instances.size(), kFiles);
  for (const auto& [file, where] : instances) {
    EXPECT_EQ(std::count_if(where.begin(), where.end(),
                            [&](const std::string& at) { return at.rfind(target + "#", 0) == 0; }),
              2)
        << file << " " << testing::PrintToString(where);
  }

  StopBothCleanly();
}

}  // namespace
