// The two-node fixture of the data stream's end-to-end tests: krlinsdr A is the catalog server
// with the device controller, the version 7 formatter and two file drives; krlinsdr B is a host
// of that catalog with the data stream and the file agent of the test (libkrlinzbk.so: three
// directories of 1,000 files, one of them 3 MiB, and the empty directory a restore is sent
// to). The agent writes what a restore gives it below B's folder "restored". krlinjob runs the
// jobs as a user does, over TCP to A's catalog.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dcs_e2e_fixture.h"
#include "second_node.h"
#include "support/backup_files.h"

namespace ods_backup {

namespace fs = std::filesystem;
using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;
using second_node::SecondNode;

constexpr size_t kFiles = backup_files::kFiles;
constexpr uint64_t kFileBytes = backup_files::kTotalBytes;
constexpr char kRegistered[] = "Reg: Registration completed";
constexpr char kJob[] = "Pair";
constexpr char kRestoreFolderVariable[] = "KR_TEST_RESTORE_FOLDER";

// One record of a medium as the device client reads it back: "TAG/STREAM/SIZE@POSITION".
struct Record {
  std::string tag;
  uint32_t stream = 0;  // the stream id word: a data record's stream, an object end's status
  uint64_t size = 0;
  std::string position;
};

inline std::vector<Record> ParseRecords(const std::string& value) {
  std::vector<Record> records;
  std::istringstream in(value);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t slash = item.find('/', 5);
    const size_t at = item.find('@');
    if (item.size() < 6 || slash == std::string::npos || at == std::string::npos) {
      ADD_FAILURE() << item;
      continue;
    }
    Record record;
    record.tag = item.substr(0, 4);
    record.stream = static_cast<uint32_t>(std::stoul(item.substr(5, slash - 5)));
    record.size = std::stoull(item.substr(slash + 1, at - slash - 1));
    record.position = item.substr(at + 1);
    records.push_back(record);
  }
  return records;
}

// The figures of a job's last run, as the catalog test client's "ended" step gives them.
struct Ended {
  uint32_t state = 0;
  uint32_t selected = 0;
  uint32_t completed = 0;
  uint32_t failed = 0;
  uint32_t notAttempted = 0;
  uint32_t result = 0;
};

inline Ended ParseEnded(const std::string& value) {
  unsigned words[7] = {};
  EXPECT_EQ(std::sscanf(value.c_str(), "%u/%u/%u/%u/%u/%u/%u", &words[0], &words[1], &words[2],
                        &words[3], &words[4], &words[5], &words[6]),
            7)
      << value;
  return {words[0], words[1], words[2], words[3], words[4], words[5]};
}

class OdsBackupE2ETest : public dcs_e2e::DcsServiceTest {
 protected:
  // A new backup job writes to the tape drives below the network, the file drives among them.
  std::string ExtraProfile() const override { return "[defaults.bvr.device]\ndevices=tape\n"; }
  // Two file drives: a backup of two streams spreads them over both.
  std::vector<std::string> Drives() const override { return {"file1", "file2"}; }

  void SetUp() override {
    DcsServiceTest::SetUp();
    if (HasFatalFailure()) return;
    host_ = std::make_unique<SecondNode>(catalog_.port());
    InstallTree& tree = host_->tree();
    InstallBuilt(tree, {"libkrlinods.so", "libkrlinzbk.so"}, {"krxxxods.msg"});
    // The agent's trace lines are developer lines; the module lines tell the stop.
    ASSERT_NO_FATAL_FAILURE(AddTraceClasses(tree, ",DEBUG,MODULE,RESOURCE"));
    std::ofstream(tree.Profile(), std::ios::app) << "sup.ods=ods,ods\nods.1=files,zbk\n";
    // The agent reads its restore folder from the node's environment.
    restored_ = tree.Path() / "restored";
    setenv(kRestoreFolderVariable, restored_.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(host_->Start(&hostProcess_));
    hostRunning_ = true;
    ASSERT_TRUE(host_->WaitForLog(kRegistered)) << testing::PrintToString(host_->Matching("Reg:"));

    jobTree_ = std::make_unique<InstallTree>(catalog_.port(), std::vector<std::string>{"krlinjob"});
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxdtb.msg",
                  jobTree_->Bin() / "resource" / "krxxxdtb.msg");
    std::ofstream(jobTree_->Profile())
        << "[configuration]\nport=" << catalog_.port()
        << "\nbindTo=localhost\ndatabaseServerAddress=127.0.0.1:" << catalog_.port()
        << "\n[debug]\ndebugOutput=\n";
    password_ = jobTree_->Path() / "pw";
    std::ofstream(password_) << catalog_client::kAdminPassword << "\n";
    fs::permissions(password_, fs::perms::owner_read | fs::perms::owner_write);
  }

  void TearDown() override {
    if (hostRunning_) host_->Stop(&hostProcess_);
    if (!stopped_) DcsServiceTest::TearDown();
    unsetenv("KR_TEST_TAPE_FOLDER");
    unsetenv(kRestoreFolderVariable);
  }

  // krlinjob as the administrator to its end: its exit status and its lines.
  int Job(const std::vector<std::string>& command, std::vector<std::string>* lines) {
    std::vector<std::string> arguments{"--user", "admin", "--password-file", password_.string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    Process job;
    EXPECT_TRUE(job.Start(jobTree_->Bin() / "krlinjob", arguments));
    job.CloseInput();
    *lines = job.ReadToEnd();
    return job.WaitForExit();
  }

  // The catalog's backup limits: the default host and selection counts, and every file over
  // 2 MiB in a stream of its own, so that the agent's 3 MiB file makes a backup's second stream.
  void SplitLargeFilesIntoStreams() {
    const std::vector<Line> put =
        Run({catalog_client::AdminLogin(), "detach",
             "puthex:root:10222:6400000004000000000000000200000000000000"});
    ASSERT_EQ(put.size(), 3u);
    for (const Line& line : put) ASSERT_EQ(line.status, 0u) << line.step << " " << line.value;
  }

  // The drive's medium from its start: the device client's lines, "mount" naming the medium
  // and "records" every record on it.
  std::vector<Line> ReadDrive(const std::string& drive) {
    return RunDcs({"alloc:" + drive, "lock", "mount", "buffer", "open:1", "records", "close",
                   "unlock", "release"});
  }

  static std::string Files() {
    return std::string("%Network%/") + second_node::kNodeName + "/" + backup_files::kFileSystemName;
  }

  static std::string Directory(uint32_t index) {
    return backup_files::kDirectoryPrefix + std::to_string(index);
  }

  static std::string FileName(uint32_t file) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%04u", backup_files::kFilePrefix, file);
    return name;
  }

  // krlinjob backs up the agent's three directories as the job kJob, so that a restore may
  // move each below another folder: its lines.
  void BackUpDirectories(std::vector<std::string>* lines) {
    std::vector<std::string> backup{"backup", kJob};
    for (uint32_t directory = 0; directory < backup_files::kDirectories; ++directory)
      backup.push_back(Files() + "/" + Directory(directory));
    ASSERT_EQ(Job(backup, lines), 0) << Joined(*lines);
    ASSERT_TRUE(Has(*lines, "Completion code 0")) << Joined(*lines);
  }

  // krlinjob restores what BackUpDirectories saved below B's empty directory "restored": each
  // directory moved there, every object completed, and the agent wrote every file there whole
  // and nothing else.
  void RestoreIntoEmptyDirectory(std::vector<std::string>* lines) {
    ASSERT_FALSE(fs::exists(restored_));
    const std::string target = Files() + "/" + backup_files::kRestoredName;
    ASSERT_EQ(Job({"restore", kJob, "--to", target}, lines), 0) << Joined(*lines);
    for (uint32_t directory = 0; directory < backup_files::kDirectories; ++directory)
      EXPECT_TRUE(Has(*lines, "Restored below " + target + ": " + Directory(directory)))
          << Joined(*lines);
    // The directories and their files; the machine above them holds no data of its own.
    EXPECT_TRUE(Has(*lines, AllCompleted(kFiles + backup_files::kDirectories))) << Joined(*lines);
    size_t restored = 0;
    for (const auto& entry : fs::recursive_directory_iterator(restored_))
      restored += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(restored, kFiles);
    for (uint32_t file = 0; file < kFiles; ++file)
      EXPECT_EQ(Difference(file), "") << RestoredFile(file);
  }

  // The job's closing line counts: every object selected completed, none failed.
  static std::string AllCompleted(size_t objects) {
    const std::string all = std::to_string(objects);
    return "Completion code 0: " + all + " selected, " + all + " completed, 0 failed";
  }

  // Where the agent wrote the restored file: below the restore target, in its directory.
  fs::path RestoredFile(uint32_t file) const {
    return restored_ / backup_files::kRestoredName / Directory(backup_files::DirectoryOf(file)) /
           FileName(file);
  }

  // The first difference between the restored file and the original, empty when none.
  std::string Difference(uint32_t file) const {
    std::ifstream in(RestoredFile(file), std::ios::binary);
    if (!in) return "missing";
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const uint64_t size = backup_files::SizeOf(file);
    if (bytes.size() != size) return std::to_string(bytes.size()) + " bytes";
    for (uint64_t at = 0; at < size; ++at) {
      if (static_cast<uint8_t>(bytes[at]) != backup_files::ByteOf(file, at))
        return "byte " + std::to_string(at);
    }
    return "";
  }

  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

  // The catalog client's steps that list the instances of the agent's files: a "placed" line
  // for each directory, every other line from the sixth on.
  static std::vector<std::string> PlacedSteps() {
    std::vector<std::string> steps = {catalog_client::AdminLogin(), "detach",
                                      std::string("find:network:") + second_node::kNodeName + ":0",
                                      "child:@2:files"};
    for (uint32_t directory = 0; directory < backup_files::kDirectories; ++directory) {
      steps.push_back("child:@3:" + std::string(backup_files::kDirectoryPrefix) +
                      std::to_string(directory));
      steps.push_back("placed:@" + std::to_string(steps.size() - 1));
    }
    return steps;
  }

  // Every instance of the agent's files as the catalog lists them, by file name:
  // "MEDIUM@LOCATION#SESSION" (location in hex, medium and session as ids).
  std::map<std::string, std::vector<std::string>> Instances() {
    const std::vector<std::string> steps = PlacedSteps();
    std::map<std::string, std::vector<std::string>> instances;
    const std::vector<Line> catalog = Run(steps);
    EXPECT_EQ(catalog.size(), steps.size());
    for (const Line& line : catalog)
      EXPECT_EQ(line.status, 0u) << line.step << " " << line.value.substr(0, 200);
    for (size_t at = 5; at < catalog.size(); at += 2) {
      std::stringstream in(catalog[at].value);
      for (std::string item; std::getline(in, item, ',');) {
        const size_t equals = item.find('=');
        const size_t location = item.find('@', equals);
        if (equals == std::string::npos || location == std::string::npos ||
            item.find('#', location) == std::string::npos) {
          ADD_FAILURE() << item;
          continue;
        }
        instances[item.substr(0, equals)].push_back(item.substr(equals + 1));
      }
    }
    return instances;
  }

  // Both nodes stop on SIGTERM with nothing of theirs left to release.
  void StopBothCleanly() {
    host_->Stop(&hostProcess_);
    hostRunning_ = false;
    EXPECT_TRUE(host_->Matching("was not released").empty())
        << testing::PrintToString(host_->Matching("was not released"));
    catalog_.Stop(&service_);
    stopped_ = true;
    EXPECT_TRUE(catalog_.Matching("was not released").empty())
        << testing::PrintToString(catalog_.Matching("was not released"));
  }

  std::unique_ptr<SecondNode> host_;
  Process hostProcess_;
  bool hostRunning_ = false;
  bool stopped_ = false;
  std::unique_ptr<InstallTree> jobTree_;
  fs::path password_;
  fs::path restored_;  // where the agent writes what a restore gives it
};

}  // namespace ods_backup
