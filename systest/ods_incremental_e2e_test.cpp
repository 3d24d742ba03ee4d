// The backup's later runs between two nodes, end to end: after krlinjob backed up the agent's
// files of node B (in copy mode, as the jobs it makes do) and a full run of that job, the agent
// reports ten of them changed (a new modify time, which the catalog's scan marks with both
// change flags): an incremental run takes exactly those ten, a
// differential run the same ten, and the next incremental none; each new instance names its
// file's object begin on a medium of node A's drives. A user's stop in mid-run ends the run
// with 66, its counts adding up, and the medium's session closed ("ESES" after its last
// record). SIGTERM to the catalog's node while a run stands leaves no task handle behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "held_read.h"
#include "ods_backup_fixture.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::Line;
using ods_backup::Ended;
using ods_backup::kFiles;
using ods_backup::kJob;
using ods_backup::OdsBackupE2ETest;
using ods_backup::ParseEnded;
using ods_backup::ParseRecords;
using ods_backup::Record;

constexpr char kChangesVariable[] = "KR_TEST_CHANGES_FILE";
constexpr char kOptionsProperty[] = "10208";
constexpr char kRun[] = "40000";
constexpr char kStop[] = "40001";
constexpr size_t kOptionsBytes = 31;
// The backup mode of the job's mode word; its verify mode stays the job's (quick), so that each
// run reads back what it wrote.
constexpr uint32_t kBackupModeMask = 0x1C00;
constexpr uint32_t kFull = 0;
constexpr uint32_t kIncremental = 0x400;
constexpr uint32_t kDifferential = 0x800;
constexpr uint32_t kStopped = 66;
// The modify time the changed files report: any time the first scan did not give them.
constexpr uint32_t kChangedTime = 1700000000;
// Ten files of all three directories, the large one not among them.
const std::set<uint32_t> kChanged = {1, 2, 3, 100, 200, 301, 402, 503, 604, 999};
// The file whose read a held run stands at: near the middle of the backup's one stream.
constexpr uint32_t kHeldFile = 500;
// The host's containers: its machine, the file system and its four directories.
constexpr uint32_t kContainers = 6;

// A medium: its id, its records, and the data bytes behind each object begin.
struct Medium {
  std::string id;
  std::vector<Record> records;
  std::map<std::string, uint64_t> objectBytes;
};

Medium Walk(const std::string& id, const std::string& value) {
  Medium medium{id, ParseRecords(value), {}};
  std::string open;
  for (const Record& record : medium.records) {
    if (record.tag == "OBGN") {
      open = record.position;
      medium.objectBytes[open] = 0;
    } else if (record.tag == "OEND") {
      open.clear();
    } else if ((record.tag == "DATA" || record.tag == "DATU") && !open.empty()) {
      medium.objectBytes[open] += record.size;
    }
  }
  return medium;
}

uint32_t FileIndex(const std::string& name) {
  return static_cast<uint32_t>(
      std::stoul(name.substr(std::string(backup_files::kFilePrefix).size())));
}

class OdsIncrementalE2ETest : public OdsBackupE2ETest {
 protected:
  void SetUp() override {
    changes_ = catalog_.tree().Path() / "changed-files";
    setenv(kChangesVariable, changes_.c_str(), 1);
    held_.emplace(kHeldFile, catalog_.tree().Path() / "released");
    OdsBackupE2ETest::SetUp();
  }

  void TearDown() override {
    // A run the test left standing goes on, so that the nodes stop.
    Release();
    OdsBackupE2ETest::TearDown();
    unsetenv(kChangesVariable);
    held_.reset();
  }

  // The agent's held read goes on.
  void Release() { held_->Release(); }

  // A full backup of the agent's files by krlinjob, the held read let through.
  void FullBackup() {
    Release();
    std::vector<std::string> lines;
    ASSERT_EQ(Job({"backup", kJob, Files()}, &lines), 0) << Joined(lines);
    ASSERT_TRUE(Has(lines, "Completion code 0")) << Joined(lines);
  }

  void ChangeFiles(const std::set<uint32_t>& files) {
    std::ofstream out(changes_);
    out << kChangedTime;
    for (uint32_t file : files) out << " " << file;
    out << "\n";
  }

  std::string JobId() {
    const std::vector<Line> found =
        Run({catalog_client::AdminLogin(), "detach", "find:home:admin:0",
             std::string("find:@2:") + kJob + ":0"});
    EXPECT_EQ(found.size(), 4u);
    if (found.size() != 4) return "";
    for (const Line& line : found) EXPECT_EQ(line.status, 0u) << line.step << " " << line.value;
    return found[3].value;
  }

  // The job's backup mode, as an administrator's program sets it in the job's options.
  void SetBackupMode(const std::string& job, uint32_t mode) {
    const std::vector<Line> read =
        Run({catalog_client::AdminLogin(), "detach", "getphex:" + job + ":" + kOptionsProperty});
    ASSERT_EQ(read.size(), 3u);
    ASSERT_EQ(read[2].status, 0u) << read[2].value;
    // The reply holds the record at its start.
    ASSERT_GE(read[2].value.size(), 2 * kOptionsBytes) << read[2].value;
    std::string hex = read[2].value.substr(0, 2 * kOptionsBytes);
    uint32_t word = 0;
    for (size_t i = 0; i < 4; ++i)
      word |= static_cast<uint32_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16)) << (8 * i);
    word = (word & ~kBackupModeMask) | mode;
    char bytes[9];
    std::snprintf(bytes, sizeof bytes, "%02x%02x%02x%02x", word & 0xFF, (word >> 8) & 0xFF,
                  (word >> 16) & 0xFF, word >> 24);
    hex.replace(0, 8, bytes);
    const std::vector<Line> put = Run({catalog_client::AdminLogin(), "detach",
                                       "puthex:" + job + ":" + kOptionsProperty + ":" + hex});
    ASSERT_EQ(put.size(), 3u);
    ASSERT_EQ(put[2].status, 0u) << put[2].value;
  }

  // The figures of the job's last run once it has ended.
  Ended LastRun(const std::string& job) {
    const std::vector<Line> ran = Run({catalog_client::AdminLogin(), "detach", "ended:" + job});
    EXPECT_EQ(ran.size(), 3u);
    if (ran.size() != 3) return {};
    EXPECT_EQ(ran[2].status, 0u) << ran[2].value;
    return ParseEnded(ran[2].value);
  }

  Ended RunJob(const std::string& job) {
    const std::vector<Line> started =
        Run({catalog_client::AdminLogin(), "detach", "control:" + job + ":" + kRun});
    EXPECT_EQ(started.size(), 3u);
    if (started.size() == 3) {
      EXPECT_EQ(started[2].status, 0u) << started[2].value;
    }
    return LastRun(job);
  }

  // Both drives' media as they are now.
  std::vector<Medium> Media() {
    std::vector<Medium> media;
    for (const char* drive : {"file1", "file2"}) {
      const std::vector<Line> back = ReadDrive(drive);
      const Line* mount = Find(back, "mount");
      const Line* read = Find(back, "records");
      // A drive the runs never wrote to holds no medium.
      if (mount == nullptr || read == nullptr || mount->status != 0) continue;
      media.push_back(Walk(mount->value, read->value));
    }
    return media;
  }

  // Each instance of the files lies at an object begin of a medium in the drives, with the
  // file's bytes behind it.
  void ExpectOnTheMedia(const std::map<std::string, std::vector<std::string>>& instances) {
    const std::vector<Medium> media = Media();
    ASSERT_FALSE(media.empty());
    for (const auto& [file, where] : instances) {
      for (const std::string& placed : where) {
        SCOPED_TRACE(file + " at " + placed);
        const size_t at = placed.find('@');
        const size_t session = placed.find('#', at);
        ASSERT_NE(session, std::string::npos);
        const Medium* medium = nullptr;
        for (const Medium& candidate : media)
          if (candidate.id == placed.substr(0, at)) medium = &candidate;
        ASSERT_NE(medium, nullptr) << "on no medium of the drives";
        const auto begin = medium->objectBytes.find(placed.substr(at + 1, session - at - 1));
        ASSERT_NE(begin, medium->objectBytes.end()) << "no object begins there";
        EXPECT_GE(begin->second, backup_files::SizeOf(FileIndex(file)));
      }
    }
  }

  // krlinjob's backup, started: it stops at the agent's held read.
  void StartBackup(program_tree::Process* job) {
    ASSERT_TRUE(job->Start(
        jobTree_->Bin() / "krlinjob",
        {"--user", "admin", "--password-file", password_.string(), "backup", kJob, Files()}));
    job->CloseInput();
    ASSERT_NO_FATAL_FAILURE(WaitForHold());
  }

  // Waits until the agent stands in the held read.
  void WaitForHold() {
    ASSERT_TRUE(host_->WaitForLog(held_->HoldingLine()))
        << Joined(host_->Matching("Backup test agent"));
  }

  fs::path changes_;
  std::optional<held_read::HeldRead> held_;
};

// A job as krlinjob makes it backs up in copy mode, which leaves the change flags as they
// are; a full run clears them, and only what changed after it is taken by the later runs.
TEST_F(OdsIncrementalE2ETest, IncrementalAndDifferentialRunsTakeTheChangedFilesOnly) {
  ASSERT_NO_FATAL_FAILURE(FullBackup());
  const std::string job = JobId();
  ASSERT_FALSE(job.empty());
  struct Step {
    const char* name;
    uint32_t mode;
    bool changed;    // the files changed before the run
    uint32_t files;  // the files the run takes
  };
  const Step steps[] = {{"full", kFull, false, kFiles},
                        {"incremental", kIncremental, true, 10},
                        {"differential", kDifferential, false, 10},
                        {"second incremental", kIncremental, false, 0}};
  std::map<std::string, size_t> expected;  // each file's instances
  for (const auto& [file, where] : Instances()) expected[file] = where.size();
  ASSERT_EQ(expected.size(), kFiles);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.changed) ChangeFiles(kChanged);
    ASSERT_NO_FATAL_FAILURE(SetBackupMode(job, step.mode));
    const size_t gaveBefore = host_->Matching("Backup test agent: gave ").size();
    const Ended ran = RunJob(job);
    EXPECT_EQ(ran.result, 0u);
    EXPECT_EQ(ran.failed, 0u);
    EXPECT_EQ(ran.selected, ran.completed + ran.failed + ran.notAttempted);
    // Beside the files the run counts the containers that lead to them (the machine, which no
    // stream writes, as not attempted); of the host's six only those.
    EXPECT_GE(ran.completed, step.files);
    EXPECT_LE(ran.selected, step.files + kContainers);
    EXPECT_LE(ran.notAttempted, 1u);
    // The agent gave the files the run took once more each, and nothing else.
    EXPECT_EQ(host_->Matching("Backup test agent: gave ").size() - gaveBefore, step.files);
    for (auto& [file, count] : expected) {
      if (step.files == kFiles || (step.files != 0 && kChanged.count(FileIndex(file)) != 0))
        ++count;
    }
    const std::map<std::string, std::vector<std::string>> now = Instances();
    ASSERT_EQ(now.size(), kFiles);
    for (const auto& [file, where] : now) EXPECT_EQ(where.size(), expected[file]) << file;
    ASSERT_NO_FATAL_FAILURE(ExpectOnTheMedia(now));
  }
  StopBothCleanly();
}

// A user's stop while the run stands at a file in mid-stream: the run ends with 66, every
// selected object is completed, failed or not attempted, and the medium's session is closed.
TEST_F(OdsIncrementalE2ETest, AStopInMidRunEndsWith66AndClosesTheMediumsSession) {
  program_tree::Process job;
  ASSERT_NO_FATAL_FAILURE(StartBackup(&job));
  const std::string id = JobId();
  ASSERT_FALSE(id.empty());
  const std::vector<Line> stopped =
      Run({catalog_client::AdminLogin(), "detach", "control:" + id + ":" + kStop});
  ASSERT_EQ(stopped.size(), 3u);
  ASSERT_EQ(stopped[2].status, 0u) << stopped[2].value;
  Release();
  const std::vector<std::string> lines = job.ReadToEnd();
  EXPECT_NE(job.WaitForExit(), 0) << Joined(lines);
  const Ended ran = LastRun(id);
  EXPECT_EQ(ran.result, kStopped);
  EXPECT_EQ(ran.selected, ran.completed + ran.failed + ran.notAttempted);
  EXPECT_GE(ran.selected, kFiles);
  // The files before the held one were written, those after it not.
  EXPECT_GT(ran.completed, 0u);
  EXPECT_LT(ran.completed, kFiles);
  EXPECT_GT(ran.notAttempted, 0u);

  // The medium written holds its stream's records up to the stop, and the session's end after
  // them.
  size_t written = 0;
  for (const Medium& medium : Media()) {
    SCOPED_TRACE(medium.id);
    bool stream = false;
    for (const Record& record : medium.records) stream = stream || record.tag == "SBGN";
    if (!stream) continue;
    ++written;
    EXPECT_EQ(medium.records.back().tag, "ESES");
  }
  EXPECT_EQ(written, 1u);
  StopBothCleanly();
}

// SIGTERM to the catalog's node while a run stands: the node stops, the run with it, and no
// task handle is left unreleased.
TEST_F(OdsIncrementalE2ETest, SigtermWhileARunStandsLeavesNoTaskHandle) {
  program_tree::Process job;
  ASSERT_NO_FATAL_FAILURE(StartBackup(&job));
  service_.Terminate();
  Release();
  service_.ReadToEnd();
  EXPECT_EQ(service_.WaitForExit(), 0) << testing::PrintToString(service_.Seen());
  stopped_ = true;
  job.Kill();
  EXPECT_TRUE(catalog_.Matching("Dtb: Task Control").empty())
      << Joined(catalog_.Matching("Dtb: Task Control"));
  EXPECT_TRUE(catalog_.Matching("was not released").empty())
      << Joined(catalog_.Matching("was not released"));
  host_->Stop(&hostProcess_);
  hostRunning_ = false;
}

}  // namespace
