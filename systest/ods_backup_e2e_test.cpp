// The backup between two nodes, end to end: krlinsdr A is the catalog server with the device
// controller, the version 7 formatter and a file drive; krlinsdr B is a host of that catalog
// with the data stream and the file agent of the test (libkrlinzbk.so: three directories of
// 1,000 files, one of them 3 MiB). krlinjob, as a user runs it, makes a backup job of B's
// machine, whose display path the catalog loads from B's data stream, and runs it through the
// catalog's backup runner; the agent's trace tells every file was read, the medium read back
// through a device client holds the backup's stream and object records, and SIGTERM stops both
// nodes with nothing of theirs left unreleased.
#include <gtest/gtest.h>

#include <map>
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

// One record of the medium as the device client reads it back.
struct Record {
  std::string tag;
  uint32_t stream = 0;  // the stream id word: a data record's stream, an object end's status
  uint64_t size = 0;
  std::string position;
};

std::vector<Record> ParseRecords(const std::string& value) {
  std::vector<Record> records;
  std::istringstream in(value);
  for (std::string item; std::getline(in, item, ',');) {
    Record record;
    record.tag = item.substr(0, 4);
    const size_t slash = item.find('/', 5);
    const size_t at = item.find('@');
    record.stream = static_cast<uint32_t>(std::stoul(item.substr(5, slash - 5)));
    record.size = std::stoull(item.substr(slash + 1, at - slash - 1));
    record.position = item.substr(at + 1);
    records.push_back(record);
  }
  return records;
}

TEST_F(OdsBackupE2ETest, AHostsFilesGoToTheDriveInTheBackupsRecords) {
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, Files()}, &lines), 0) << Joined(lines);
  EXPECT_TRUE(Has(lines, "Completion code 0")) << Joined(lines);
  // The agent gave every file whole, as its trace at each close tells.
  const std::vector<std::string> gave = host_->Matching("Backup test agent: gave ");
  EXPECT_EQ(gave.size(), kFiles);
  EXPECT_EQ(host_->Matching("Backup test agent: gave file-0000 3145728 bytes").size(), 1u);

  // The medium holds the stream: its begin, per object a begin, the object's data and an end
  // with status 0, and the stream's end.
  const std::vector<Line> back = RunDcs({"alloc:file1", "lock", "mount", "buffer", "open:1",
                                         "records", "close", "unlock", "release"});
  const Line* read = Find(back, "records");
  ASSERT_NE(read, nullptr) << Describe(back);
  const std::vector<Record> records = ParseRecords(read->value);
  std::map<std::string, std::string> objectAt;  // an object begin's position -> its end's
  size_t streams = 0;
  size_t ends = 0;
  uint64_t dataBytes = 0;
  std::string open;  // the position of the object begin whose end is still to come
  bool inStream = false;
  for (const Record& record : records) {
    SCOPED_TRACE(record.tag + "@" + record.position);
    if (record.tag == "SBGN") {
      EXPECT_FALSE(inStream);
      inStream = true;
      ++streams;
    } else if (record.tag == "SEND") {
      EXPECT_TRUE(inStream);
      EXPECT_TRUE(open.empty());
      inStream = false;
    } else if (record.tag == "OBGN") {
      EXPECT_TRUE(inStream);
      EXPECT_TRUE(open.empty());
      open = record.position;
    } else if (record.tag == "OEND") {
      EXPECT_FALSE(open.empty());
      EXPECT_EQ(record.stream, 0u);
      objectAt[open] = record.position;
      open.clear();
      ++ends;
    } else if (record.tag == "DATA" || record.tag == "DATU") {
      EXPECT_FALSE(open.empty());
      dataBytes += record.size;
    }
  }
  EXPECT_GE(streams, 1u);
  EXPECT_FALSE(inStream);
  // The files, their file system and its four directories.
  EXPECT_EQ(ends, kFiles + 5);
  EXPECT_GE(dataBytes, kFileBytes);

  // The catalog recorded an instance of every file, at its object's begin on the medium.
  std::vector<std::string> steps = {catalog_client::AdminLogin(), "detach",
                                    std::string("find:network:") + second_node::kNodeName + ":0",
                                    "child:@2:files"};
  for (const char* directory : {"set-0", "set-1", "set-2"}) {
    steps.push_back(std::string("child:@3:") + directory);
    steps.push_back("count:@" + std::to_string(steps.size() - 1));
  }
  for (const char* file : {"file-0000", "file-0001", "file-0999"}) {
    const size_t directory = 4 + 2 * static_cast<size_t>(std::stoi(file + 5) % 3);
    steps.push_back("child:@" + std::to_string(directory) + ":" + file);
    steps.push_back("locations:@" + std::to_string(steps.size() - 1));
  }
  const std::vector<Line> catalog = Run(steps);
  ASSERT_EQ(catalog.size(), steps.size()) << testing::PrintToString(catalog.size());
  for (const Line& line : catalog) EXPECT_EQ(line.status, 0u) << line.step << " " << line.value;
  size_t instances = 0;
  for (size_t at = 5; at < 10; at += 2) instances += std::stoul(catalog[at].value);
  EXPECT_EQ(instances, kFiles);
  for (size_t at = 11; at < catalog.size(); at += 2) {
    SCOPED_TRACE(steps[at]);
    EXPECT_EQ(objectAt.count(catalog[at].value), 1u) << catalog[at].value;
  }

  StopBothCleanly();
}

}  // namespace
