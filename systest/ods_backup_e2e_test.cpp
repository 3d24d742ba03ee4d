// The backup between two nodes, end to end: krlinsdr A is the catalog server with the device
// controller, the version 7 formatter and two file drives; krlinsdr B is a host of that catalog
// with the data stream and the file agent of the test (libkrlinzbk.so: three directories of
// 1,000 files, one of them 3 MiB). krlinjob, as a user runs it, makes a backup job of B's
// machine, whose display path the catalog loads from B's data stream, and runs it through the
// catalog's backup runner in two streams, one on each drive (the 3 MiB file in a stream of its
// own); the agent's trace tells every file was read once, each medium read back through a
// device client holds its stream's records, every file's instance names that file's object
// begin on its medium, and SIGTERM stops both nodes with nothing of theirs left unreleased.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ods_backup_fixture.h"

namespace {

using catalog_client::Line;
using ods_backup::kFileBytes;
using ods_backup::kFiles;
using ods_backup::kJob;
using ods_backup::OdsBackupE2ETest;
using ods_backup::ParseRecords;
using ods_backup::Record;

// One medium as the device client reads it back, walked record by record.
struct Medium {
  std::string id;
  size_t streams = 0;
  size_t ends = 0;
  uint64_t dataBytes = 0;
  std::map<std::string, uint64_t> objectBytes;  // an object begin's position -> its data bytes
};

// Each stream on the medium is its begin, per object a begin, the object's data and an end
// with status 0, and the stream's end.
void WalkStreams(const std::vector<Record>& records, Medium* medium) {
  std::string open;  // the position of the object begin whose end is still to come
  bool inStream = false;
  for (const Record& record : records) {
    SCOPED_TRACE(record.tag + "@" + record.position);
    if (record.tag == "SBGN") {
      EXPECT_FALSE(inStream);
      inStream = true;
      ++medium->streams;
    } else if (record.tag == "SEND") {
      EXPECT_TRUE(inStream);
      EXPECT_TRUE(open.empty());
      inStream = false;
    } else if (record.tag == "OBGN") {
      EXPECT_TRUE(inStream);
      EXPECT_TRUE(open.empty());
      open = record.position;
      medium->objectBytes[open] = 0;
    } else if (record.tag == "OEND") {
      EXPECT_FALSE(open.empty());
      EXPECT_EQ(record.stream, 0u);
      open.clear();
      ++medium->ends;
    } else if (record.tag == "DATA" || record.tag == "DATU") {
      EXPECT_FALSE(open.empty());
      medium->dataBytes += record.size;
      if (!open.empty()) medium->objectBytes[open] += record.size;
    }
  }
  EXPECT_FALSE(inStream);
}

// One instance as the catalog lists it: NAME=MEDIUM@LOCATION#SESSION.
struct Placement {
  std::string name;
  std::string medium;
  std::string location;
  std::string session;
};

std::vector<Placement> ParsePlaced(const std::string& value) {
  std::vector<Placement> placed;
  std::istringstream in(value);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t equals = item.find('=');
    const size_t at = item.find('@', equals);
    const size_t hash = item.find('#', at);
    if (equals == std::string::npos || at == std::string::npos || hash == std::string::npos) {
      ADD_FAILURE() << item;
      continue;
    }
    placed.push_back({item.substr(0, equals), item.substr(equals + 1, at - equals - 1),
                      item.substr(at + 1, hash - at - 1), item.substr(hash + 1)});
  }
  return placed;
}

TEST_F(OdsBackupE2ETest, AHostsFilesGoInTwoStreamsToTwoDrivesInTheBackupsRecords) {
  ASSERT_NO_FATAL_FAILURE(SplitLargeFilesIntoStreams());
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, Files()}, &lines), 0) << Joined(lines);
  EXPECT_TRUE(Has(lines, "Completion code 0")) << Joined(lines);
  // The agent gave every file whole and once, as its trace at each close tells.
  const std::vector<std::string> gave = host_->Matching("Backup test agent: gave ");
  EXPECT_EQ(gave.size(), kFiles);
  EXPECT_EQ(host_->Matching("Backup test agent: gave file-0000 3145728 bytes").size(), 1u);

  // Each drive's medium holds one of the streams; together they hold the files, their file
  // system and its four directories, each object once.
  std::vector<Medium> media;
  for (const char* drive : {"file1", "file2"}) {
    SCOPED_TRACE(drive);
    const std::vector<Line> back = ReadDrive(drive);
    const Line* mount = Find(back, "mount");
    const Line* read = Find(back, "records");
    ASSERT_TRUE(mount != nullptr && read != nullptr) << Describe(back);
    ASSERT_EQ(mount->status, 0u) << Describe(back);
    media.emplace_back();
    media.back().id = mount->value;
    WalkStreams(ParseRecords(read->value), &media.back());
    EXPECT_EQ(media.back().streams, 1u);
  }
  ASSERT_NE(media[0].id, media[1].id);
  EXPECT_EQ(media[0].ends + media[1].ends, kFiles + 5);
  EXPECT_GE(media[0].dataBytes + media[1].dataBytes, kFileBytes);

  // The catalog recorded one instance of every file, on one of the media at that file's object
  // begin: the data behind it is the file's bytes and one attribute block, of the same size
  // for every file, so an instance at another file's begin shows.
  const std::vector<std::string> steps = PlacedSteps();
  const std::vector<Line> catalog = Run(steps);
  ASSERT_EQ(catalog.size(), steps.size()) << testing::PrintToString(catalog.size());
  for (const Line& line : catalog)
    ASSERT_EQ(line.status, 0u) << line.step << " " << line.value.substr(0, 200);
  std::set<std::string> files;
  std::set<std::string> begins;
  std::set<uint64_t> overheads;  // the data behind a begin beyond the file's bytes
  std::map<std::string, size_t> onMedium;
  for (size_t at = 5; at < catalog.size(); at += 2) {
    for (const Placement& placed : ParsePlaced(catalog[at].value)) {
      SCOPED_TRACE(placed.name + " at " + placed.location + " on " + placed.medium);
      EXPECT_TRUE(files.insert(placed.name).second) << "a second instance";
      EXPECT_TRUE(begins.insert(placed.medium + "@" + placed.location).second)
          << "another file's begin";
      const Medium* medium = placed.medium == media[0].id   ? &media[0]
                             : placed.medium == media[1].id ? &media[1]
                                                            : nullptr;
      ASSERT_NE(medium, nullptr);
      ++onMedium[placed.medium];
      const auto begin = medium->objectBytes.find(placed.location);
      ASSERT_NE(begin, medium->objectBytes.end()) << "no object begins there";
      const uint32_t file = static_cast<uint32_t>(
          std::stoul(placed.name.substr(std::string(backup_files::kFilePrefix).size())));
      ASSERT_GE(begin->second, backup_files::SizeOf(file));
      overheads.insert(begin->second - backup_files::SizeOf(file));
    }
  }
  EXPECT_EQ(files.size(), kFiles);
  EXPECT_EQ(overheads.size(), 1u) << testing::PrintToString(overheads);
  // The large file's stream holds it alone; the other stream the rest.
  EXPECT_EQ(onMedium.size(), 2u) << testing::PrintToString(onMedium);
  for (const auto& [medium, count] : onMedium)
    EXPECT_TRUE(count == 1 || count == kFiles - 1) << medium << " " << count;

  StopBothCleanly();
}

// The catalog on A refuses the current-object signal of one file, which B's data stream sent
// without waiting for its answer: that file alone fails with the catalog's status, its end
// record on the medium carries that status, the job counts one failure, and the job log names
// the file with the status.
class ArmedCatalogTest : public OdsBackupE2ETest {
 protected:
  static constexpr char kFaultVariable[] = "KR_TEST_NTH_FAULT";
  static constexpr uint32_t kRefused = 1001;

  // The point A's catalog arms and the step of it that fails.
  virtual std::string Point() const = 0;
  virtual uint32_t Nth() const = 0;

  void SetUp() override {
    // A's catalog arms the point from its environment.
    const std::string fault =
        Point() + "=" + std::to_string(Nth()) + ":" + std::to_string(kRefused);
    setenv(kFaultVariable, fault.c_str(), 1);
    OdsBackupE2ETest::SetUp();
    unsetenv(kFaultVariable);
  }
  void TearDown() override {
    unsetenv(kFaultVariable);
    OdsBackupE2ETest::TearDown();
  }

  // The records of both drives' media as a device client reads them back. A drive whose medium
  // gives none is a failure when `everyDrive`, else adds none.
  std::vector<Record> DriveRecords(bool everyDrive) {
    std::vector<Record> records;
    for (const char* drive : {"file1", "file2"}) {
      SCOPED_TRACE(drive);
      const std::vector<Line> back = ReadDrive(drive);
      const Line* read = Find(back, "records");
      if (read == nullptr) {
        if (everyDrive) ADD_FAILURE() << Describe(back);
        continue;
      }
      const std::vector<Record> more = ParseRecords(read->value);
      records.insert(records.end(), more.begin(), more.end());
    }
    return records;
  }
};

class RefusingCatalogTest : public ArmedCatalogTest {
 protected:
  // The 50th signal is a file's, past the containers that come first.
  std::string Point() const override { return "catalog current object"; }
  uint32_t Nth() const override { return 50; }
};

TEST_F(RefusingCatalogTest, ARefusedPostedSignalFailsItsObjectAndTheJobLogNamesIt) {
  std::vector<std::string> lines;
  // krlinjob ends with the status of a run in which objects failed, and tells how many.
  EXPECT_EQ(Job({"backup", kJob, Files()}, &lines), 1) << Joined(lines);
  EXPECT_TRUE(Has(lines, "1 of " + std::to_string(kFiles + 6) + " objects failed"))
      << Joined(lines);
  // Beside the files, their file system and four directories complete, and the machine, which
  // holds no data of its own, is not attempted.
  const std::string counts = std::to_string(kFiles + 6) + " selected, " +
                             std::to_string(kFiles + 4) + " completed, 1 failed, 1 not attempted";
  EXPECT_TRUE(Has(lines, counts)) << Joined(lines);
  const std::string refusal = "status " + std::to_string(kRefused) + ": ";
  size_t named = 0;
  for (const std::string& line : lines) {
    if (line.find(refusal) != std::string::npos &&
        line.find(std::string("Backup of ") + backup_files::kFilePrefix) != std::string::npos)
      ++named;
  }
  EXPECT_EQ(named, 1u) << Joined(lines);

  size_t refusedEnds = 0;
  size_t ends = 0;
  for (const Record& record : DriveRecords(true)) {
    if (record.tag != "OEND") continue;
    ++ends;
    if (record.stream == kRefused) ++refusedEnds;
  }
  EXPECT_EQ(ends, kFiles + 5);
  EXPECT_EQ(refusedEnds, 1u);
  StopBothCleanly();
}

// The catalog on A refuses the 300th next child, which B's data stream asked for ahead of the
// file before it, in the middle of a directory's walk: the walk ends there as a waited request's
// refusal ended it. The pass fails (no stream end on the medium), the objects the walk had
// queued and not written fail with it, every object written has its end record with status 0,
// and the objects the walk never reached are not attempted.
class RefusedNextChildTest : public ArmedCatalogTest {
 protected:
  std::string Point() const override { return "catalog next object"; }
  uint32_t Nth() const override { return 300; }
};

// The counts of the job log's "Completion code" line: selected, completed, failed, not
// attempted; empty when there is none.
std::vector<size_t> CompletionCounts(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const size_t at = line.find("Completion code ");
    if (at == std::string::npos) continue;
    size_t counts[4] = {};
    if (std::sscanf(
            line.c_str() + at,
            "Completion code %*u: %zu selected, %zu completed, %zu failed, %zu not attempted",
            &counts[0], &counts[1], &counts[2], &counts[3]) == 4)
      return {counts[0], counts[1], counts[2], counts[3]};
  }
  return {};
}

TEST_F(RefusedNextChildTest, ARefusedNextChildAskedAheadEndsTheWalkWhereItStood) {
  std::vector<std::string> lines;
  EXPECT_EQ(Job({"backup", kJob, Files()}, &lines), 1) << Joined(lines);
  const std::vector<size_t> counts = CompletionCounts(lines);
  ASSERT_EQ(counts.size(), 4u) << Joined(lines);
  const size_t selected = counts[0], completed = counts[1], failed = counts[2], skipped = counts[3];
  EXPECT_EQ(selected, kFiles + 6);
  EXPECT_EQ(completed + failed + skipped, selected);
  // The walk stopped at the refusal: what lay beyond it was never reached (beside the machine,
  // which is never attempted).
  EXPECT_GT(skipped, 1u);
  EXPECT_GT(failed, 0u);
  EXPECT_TRUE(
      Has(lines, std::to_string(failed) + " of " + std::to_string(selected) + " objects failed"))
      << Joined(lines);

  size_t begins = 0;
  size_t ends = 0;
  size_t streamEnds = 0;
  // The pass that failed held one drive only.
  for (const Record& record : DriveRecords(false)) {
    begins += record.tag == "OBGN";
    streamEnds += record.tag == "SEND";
    if (record.tag != "OEND") continue;
    ++ends;
    EXPECT_EQ(record.stream, 0u);
  }
  EXPECT_EQ(begins, completed);
  EXPECT_EQ(ends, completed);
  EXPECT_EQ(streamEnds, 0u);
  StopBothCleanly();
}

}  // namespace
