// krlinjob against the whole node, each as a process of its own over TCP loopback: how it tells
// a wrong password, an unknown path and a wrong command line; a second backup of a name
// replacing the job; a second backup telling that it waits for the drive the first holds; and
// its end on SIGTERM and SIGINT while a run goes on, as a user's stop,
// also once the node has gone, leaving no task, device handle or child behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dtb/history.h"
#include "held_read.h"
#include "node_fixture.h"

namespace {

namespace fs = std::filesystem;
using node_fixture::Line;
using node_fixture::NodeTest;
using program_tree::Launch;
using program_tree::Process;

constexpr char kMedium[] = "%databaseMachine%/Test Data Sets/Medium     Data Objects";
// The backup test agent's file system below the node's machine. A backup of it stands at the
// read of one file until the test lets it go, so that a stop or the node's end lands in the
// run however fast the machine would have written it.
constexpr char kHeldFiles[] = "%databaseMachine%/files";
constexpr uint32_t kHeldFile = 500;
constexpr char kDrive[] = "lib1 - Device 1";
// A stopped run ends within the first, and a command whose node has gone ends on a signal
// within the second and by itself within the third (the command gives a node a minute to come
// back).
constexpr auto kStopBound = std::chrono::seconds(45);
constexpr auto kGoneBound = std::chrono::seconds(15);
constexpr auto kUnattendedBound = std::chrono::seconds(150);
constexpr auto kPoll = std::chrono::milliseconds(500);

// What a command that failed wrote on standard error: its subject, its status in words and
// the status.
struct Told {
  bool found = false;
  std::string words;
  uint32_t status = 0;
};

Told FailureLine(const std::vector<std::string>& lines, const std::string& subject) {
  const std::regex told("^krlinjob: " + subject + ": (.+) \\(status ([0-9]+)\\)$");
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_search(line, match, told)) continue;
    return Told{true, match[1].str(), static_cast<uint32_t>(std::stoul(match[2].str()))};
  }
  return Told{};
}

size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos;
  return count;
}

class JobErrorsTest : public NodeTest {
 protected:
  // The agent's trace lines are developer lines; the task lines tell a run's end.
  std::string TraceClasses() const override { return "MODULE,REGISTRAR,RESOURCE,DEBUG,TASK"; }

  void BeforeStart() override {
    // The test's file agent takes the file-system classes, which the tree's own agent would
    // hold first.
    ASSERT_NO_FATAL_FAILURE(RemoveModule("ods.3=ofs,ofs"));
    ASSERT_NO_FATAL_FAILURE(AddModule("libkrlinzbk.so", "ods.3=files,zbk"));
    held_.emplace(kHeldFile, folder_.path() / "released");
    password_file_ = folder_.path() / "job-password";
    wrong_file_ = folder_.path() / "wrong-password";
    for (const auto& [path, text] :
         {std::pair{password_file_, password_}, std::pair{wrong_file_, password_ + "-not"}}) {
      std::ofstream(path) << text << "\n";
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }
  }

  // The node runs (started again when it was stopped) and its library's drive has registered
  // since it started.
  void StartNodeWithItsDrive() {
    const std::string registered = std::string("Reg: Successfully registered object ") + kDrive;
    // A node started again finds the lines of its earlier start in the log.
    size_t earlier = 0;
    if (service_->Pid() <= 0) {
      earlier = Matching(registered).size();
      ASSERT_NO_FATAL_FAILURE(StartNode());
    }
    const auto deadline = std::chrono::steady_clock::now() + node_fixture::kLogBound;
    while (Matching(registered).size() <= earlier) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << registered;
      std::this_thread::sleep_for(kPoll);
    }
  }

  // krlinjob as the administrator, started and left running.
  std::unique_ptr<Process> StartJob(const std::vector<std::string>& command) {
    std::vector<std::string> arguments{"--user", "admin", "--password-file",
                                       password_file_.string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    auto job = std::make_unique<Process>();
    EXPECT_TRUE(
        job->Start(Launch{tree_ / "lin" / "x86_64" / "krlinjob", {}, tree_ / "root"}, arguments));
    job->CloseInput();
    return job;
  }

  void TearDown() override {
    // A run the test left held goes on, so that the node stops.
    if (held_) held_->Release();
    NodeTest::TearDown();
    held_.reset();
  }

  // krlinjob's backup of the agent's files, started and left standing at the held read.
  std::unique_ptr<Process> StartHeldBackup(const std::string& name) {
    held_->Hold();
    const size_t earlier = Matching(held_->HoldingLine()).size();
    std::unique_ptr<Process> job = StartJob({"backup", name, kHeldFiles});
    EXPECT_TRUE(WaitForLog(held_->HoldingLine(), earlier))
        << testing::PrintToString(Matching("Backup test agent"));
    return job;
  }

  // The held read goes on, and is seen to before a later one is held.
  void ReleaseHeldRead() {
    const size_t earlier = Matching(held_->ReleasedLine()).size();
    held_->Release();
    ASSERT_TRUE(WaitForLog(held_->ReleasedLine(), earlier));
  }

  // Until the stop a command asked for has reached the job's task, which may end the run while
  // its read is held: the run cannot end otherwise, so the stop has come before the read goes
  // on.
  bool WaitUntilStopped(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + node_fixture::kLogBound;
    std::vector<Line> lines;
    while (std::chrono::steady_clock::now() < deadline) {
      lines = Run({"state:" + name});
      const Line* state = Find(lines, "state");
      if (state != nullptr && state->status == 0 &&
          (state->value == std::to_string(DTB_JOB_STOPPED) ||
           state->value == std::to_string(DTB_JOB_ENDED)))
        return true;
      std::this_thread::sleep_for(kPoll);
    }
    ADD_FAILURE() << name << " was not stopped: " << Describe(lines);
    return false;
  }

  fs::path password_file_;
  fs::path wrong_file_;
  std::optional<held_read::HeldRead> held_;
};

TEST_F(JobErrorsTest, AWrongPasswordAnUnknownPathAndAWrongCommandLineAreTold) {
  const struct {
    bool wrongPassword;
    std::vector<std::string> command;
    int exitCode;
    std::string subject;  // of the failure line; empty for a usage error
    uint32_t status;
  } cases[] = {
      {true, {"show", "history"}, 1, "login", 1021},
      {false, {"backup", "Daily", "/No Such/Path"}, 1, "Daily", 64},
      // Below a container that is loaded from its host first.
      {false, {"backup", "Daily", std::string(kMedium) + "/No Such Object"}, 1, "Daily", 64},
      {false, {"backup", "Daily"}, 2, "", 0},
      {false, {"show", "tapes"}, 2, "", 0},
      {false, {"--password", "x", "login"}, 2, "", 0},
      {false, {"rewind"}, 2, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.command));
    std::vector<std::string> arguments{"--user", "admin", "--password-file",
                                       (c.wrongPassword ? wrong_file_ : password_file_).string()};
    arguments.insert(arguments.end(), c.command.begin(), c.command.end());
    Process job;
    ASSERT_TRUE(
        job.Start(Launch{tree_ / "lin" / "x86_64" / "krlinjob", {}, tree_ / "root"}, arguments));
    job.CloseInput();
    std::vector<std::string> lines;
    EXPECT_EQ(Finish(&job, std::chrono::steady_clock::now() + kStopBound, &lines), c.exitCode)
        << testing::PrintToString(lines);
    if (c.subject.empty()) {
      EXPECT_EQ(Count(lines, "usage: krlinjob"), 1u) << testing::PrintToString(lines);
      continue;
    }
    const Told told = FailureLine(lines, c.subject);
    ASSERT_TRUE(told.found) << testing::PrintToString(lines);
    EXPECT_EQ(told.status, c.status) << told.words;
    EXPECT_NE(told.words, "Unknown error") << "the status in words";
  }
  // A backup whose path was not found made no job.
  std::vector<std::string> lines;
  EXPECT_EQ(Job({"show", "history", "Daily"}, &lines), 1);
  EXPECT_EQ(FailureLine(lines, "show Daily").status, 64u) << testing::PrintToString(lines);
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find(password_ + "-not"), std::string::npos) << "traced: " << line;
  }
}

TEST_F(JobErrorsTest, SigtermAndSigintStopTheRunAndASecondBackupReplacesTheJob) {
  ASSERT_NO_FATAL_FAILURE(StartNodeWithItsDrive());
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    std::unique_ptr<Process> job = StartHeldBackup("Daily");
    ASSERT_FALSE(HasFailure());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(job->Pid(), signal), 0);
    ASSERT_TRUE(WaitUntilStopped("Daily"));
    ASSERT_NO_FATAL_FAILURE(ReleaseHeldRead());
    std::vector<std::string> lines;
    const int exitCode = Finish(job.get(), sent + kStopBound, &lines);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kStopBound);
    ASSERT_EQ(exitCode, 1) << testing::PrintToString(lines);
    // Stopped as a user stops a job: the run's log and counts, and its completion code in
    // words.
    EXPECT_EQ(Count(lines, "Stopping the job"), 1u) << testing::PrintToString(lines);
    EXPECT_EQ(Count(lines, "Completion code 66: "), 1u) << testing::PrintToString(lines);
    const Told told = FailureLine(lines, "the job Daily ended with completion code 66");
    EXPECT_TRUE(told.found) << testing::PrintToString(lines);
    EXPECT_EQ(told.status, 66u);
  }
  // One job of the name, whose history holds the second run alone.
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"show", "history"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_EQ(Count(lines, "== Daily"), 1u) << testing::PrintToString(lines);
  ASSERT_EQ(Job({"show", "history", "Daily"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_EQ(Count(lines, ": completion code 66, "), 1u) << testing::PrintToString(lines);
  StopNodeLeavingNothing();
}

// A second backup while the first holds the library's one drive: its stream finds no device
// that can take it and asks again every second, and its command says so once while it waits.
// Once the first lets its read go, both complete.
TEST_F(JobErrorsTest, ASecondBackupTellsThatItWaitsForTheDriveTheFirstHolds) {
  ASSERT_NO_FATAL_FAILURE(StartNodeWithItsDrive());
  std::unique_ptr<Process> first = StartHeldBackup("First");
  ASSERT_FALSE(HasFailure());
  std::unique_ptr<Process> second = StartJob({"backup", "Second", kMedium});
  const std::string waiting = "Waiting for a device that can take the data";
  EXPECT_EQ(second->WaitForLine("Waiting for"), waiting) << testing::PrintToString(second->Seen());
  ASSERT_NO_FATAL_FAILURE(ReleaseHeldRead());
  for (Process* job : {first.get(), second.get()}) {
    std::vector<std::string> lines;
    EXPECT_EQ(Finish(job, std::chrono::steady_clock::now() + kStopBound, &lines), 0)
        << testing::PrintToString(lines);
  }
  EXPECT_EQ(Count(second->Seen(), waiting), 1u) << testing::PrintToString(second->Seen());
  StopNodeLeavingNothing();
}

// The node goes while the command waits for the run: a signal ends the command at once, and
// without one it ends by itself once the node has stayed away; either way with exit 1 and a
// status in words. A node that stops cleanly may record the run's end (66) before it goes, which
// the command then tells instead; a killed node records nothing.
TEST_F(JobErrorsTest, TheCommandEndsOnceTheNodeHasGone) {
  const struct {
    int node;    // how the node goes
    int signal;  // to the command; 0: none
    std::chrono::seconds bound;
  } cases[] = {{SIGTERM, SIGTERM, kGoneBound},
               {SIGKILL, SIGINT, kGoneBound},
               {SIGKILL, 0, kUnattendedBound}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "node " << c.node << ", command " << c.signal);
    ASSERT_NO_FATAL_FAILURE(StartNodeWithItsDrive());
    std::unique_ptr<Process> job = StartHeldBackup("Night");
    ASSERT_FALSE(HasFailure());
    if (c.node == SIGTERM) {
      // The stopping node ends the run's task before the held read goes on, so that the rest
      // of the backup cannot complete the run.
      const std::string ended = "Tsk: Task process Night has completed";
      const size_t earlier = Matching(ended).size();
      StopNodeLeavingNothing([&] {
        EXPECT_TRUE(WaitForLog(ended, earlier));
        held_->Release();
      });
    } else {
      service_->Kill();
      service_->ReadToEnd();
      EXPECT_EQ(service_->WaitForExit(), -1);
    }
    const auto sent = std::chrono::steady_clock::now();
    if (c.signal != 0) {
      ASSERT_EQ(kill(job->Pid(), c.signal), 0);
    }
    std::vector<std::string> lines;
    EXPECT_EQ(Finish(job.get(), sent + c.bound, &lines), 1) << testing::PrintToString(lines);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, c.bound);
    Told told = FailureLine(lines, "Night");
    if (!told.found && c.node == SIGTERM) {
      told = FailureLine(lines, "the job Night ended with completion code 66");
    }
    ASSERT_TRUE(told.found) << testing::PrintToString(lines);
    EXPECT_NE(told.words, "Unknown error");
    EXPECT_NE(told.status, 64u) << "the job is there; its node is not";
    if (c.node != SIGKILL) continue;
    // A killed node records nothing: the command tells that it lost the node during the run,
    // and a login then, that the node does not run.
    EXPECT_NE(told.words.find("the connection to the node was lost"), std::string::npos)
        << told.words;
    if (c.signal == 0) continue;
    std::vector<std::string> login;
    EXPECT_EQ(Job({"show", "history"}, &login), 1) << testing::PrintToString(login);
    EXPECT_TRUE(
        FailureLine(login, "login: the node is not running: nothing answers at its address").found)
        << testing::PrintToString(login);
  }
}

}  // namespace
