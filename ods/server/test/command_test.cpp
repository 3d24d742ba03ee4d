// Job commands: the script a line becomes, the restricted-run refusal, the stop rule, the host
// rule, and real runs whose keys reach the child as environment variables only.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fault_points.h"
#include "odsxcmd_int.h"
#include "odsxtask_int.h"
#include "sup/osdproc.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

std::string Prepare(const std::string& line, uint32_t* status) {
  std::vector<char> field(ODS_COMMAND_LINE_BYTES, 0);
  std::memcpy(field.data(), line.data(), std::min<size_t>(line.size(), field.size()));
  std::vector<char> script(ODS_COMMAND_BUFFER_BYTES, 'x');
  *status = PrvOdsPrepareCommand(field.data(), ODS_COMMAND_LINE_BYTES, script.data(),
                                 static_cast<uint32_t>(script.size()));
  return *status == SVC_OK ? std::string(script.data()) : std::string();
}

struct PrepareCase {
  const char* line;
  const char* script;
};

TEST(CommandScript, TaskKeysBecomeQuotedReferencesAndNothingElseIsExpanded) {
  const PrepareCase cases[] = {
      {"echo $jobname$ > out", "echo \"${jobname}\" > out"},
      {"echo $HOME$", "echo $HOME$"},
      {"echo $PATH$ $jobccode$", "echo $PATH$ \"${jobccode}\""},
      {"a $rotationSet$$copySet$", "a \"${rotationSet}\"\"${copySet}\""},
      {"cost $5 and $", "cost $5 and $"},
      {"$jobObjectId$-$hostObjectId$", "\"${jobObjectId}\"-\"${hostObjectId}\""},
      {"$JOBNAME$", "$JOBNAME$"},
  };
  for (const PrepareCase& c : cases) {
    uint32_t status = 0xDEAD;
    EXPECT_EQ(Prepare(c.line, &status), c.script) << c.line;
    EXPECT_EQ(status, SVC_OK) << c.line;
  }
}

TEST(CommandScript, UnterminatedLineIsRefusedNotCut) {
  std::vector<char> field(ODS_COMMAND_LINE_BYTES, 'a');
  char script[ODS_COMMAND_BUFFER_BYTES];
  std::strcpy(script, "untouched");
  EXPECT_EQ(PrvOdsPrepareCommand(field.data(), ODS_COMMAND_LINE_BYTES, script, sizeof script),
            SVC_BAD_ARGUMENT);
  EXPECT_STREQ(script, "untouched");
  field[ODS_COMMAND_LINE_BYTES - 1] = 0;
  EXPECT_EQ(PrvOdsPrepareCommand(field.data(), ODS_COMMAND_LINE_BYTES, script, sizeof script),
            SVC_OK);
  EXPECT_EQ(std::strlen(script), ODS_COMMAND_LINE_BYTES - 1);
}

TEST(CommandScript, ExpansionPastTheBufferIsRefused) {
  std::string line;
  while (line.size() + 9 < ODS_COMMAND_LINE_BYTES) line += "$jobname$";
  uint32_t status = 0;
  const std::string script = Prepare(line, &status);
  ASSERT_EQ(status, SVC_OK);
  // The same line into a buffer one byte short of its script.
  std::vector<char> field(ODS_COMMAND_LINE_BYTES, 0);
  std::memcpy(field.data(), line.data(), line.size());
  std::vector<char> small(script.size());
  EXPECT_EQ(PrvOdsPrepareCommand(field.data(), ODS_COMMAND_LINE_BYTES, small.data(),
                                 static_cast<uint32_t>(small.size())),
            SVC_BAD_ARGUMENT);
  std::vector<char> exact(script.size() + 1);
  EXPECT_EQ(PrvOdsPrepareCommand(field.data(), ODS_COMMAND_LINE_BYTES, exact.data(),
                                 static_cast<uint32_t>(exact.size())),
            SVC_OK);
}

TEST(CommandRestriction, ProgramWithADirectoryIsRefused) {
  const struct {
    const char* line;
    uint32_t refused;
    const char* token;
  } cases[] = {
      {"/usr/bin/true", 1, "/usr/bin/true"}, {"true", 0, "true"},
      {"  true --flag /x", 0, "  true"},     {"\"/opt/my tool\" a", 1, "\"/opt/my tool\""},
      {"'my tool' /a/b", 0, "'my tool'"},    {"bin/run", 1, "bin/run"},
      {"a\"b c\"d e/f", 0, "a\"b c\""},
  };
  for (const auto& c : cases) {
    std::vector<char> field(ODS_COMMAND_LINE_BYTES, 0);
    std::memcpy(field.data(), c.line, std::strlen(c.line));
    char token[4096];
    PrvOdsFirstToken(field.data(), ODS_COMMAND_LINE_BYTES, token, sizeof token);
    EXPECT_STREQ(token, c.token) << c.line;
    EXPECT_EQ(PrvOdsIsRestrictedRefused(field.data(), ODS_COMMAND_LINE_BYTES), c.refused) << c.line;
  }
}

// A field with no end of its own is read up to its last byte and no further: what follows it
// in memory (the next field of the property record) never joins its first token.
TEST(CommandRestriction, TheReaderStopsAtTheEndOfTheField) {
  const struct {
    char fill;  // the field's 255 bytes
    char last;  // its last byte
    const char* after;
    uint32_t refused;
  } cases[] = {
      {'a', 'a', "/bin/sh", 0},
      {' ', ' ', "/bin/sh", 0},
      {'a', '"', "/x\" y", 0},
      {'/', '/', "tail", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.fill) + c.last + c.after);
    std::vector<char> memory(2 * ODS_COMMAND_LINE_BYTES, 0);
    std::memset(memory.data(), c.fill, ODS_COMMAND_LINE_BYTES);
    memory[ODS_COMMAND_LINE_BYTES - 1] = c.last;
    std::memcpy(memory.data() + ODS_COMMAND_LINE_BYTES, c.after, std::strlen(c.after));
    char token[4096];
    std::memset(token, 'z', sizeof token);
    PrvOdsFirstToken(memory.data(), ODS_COMMAND_LINE_BYTES, token, sizeof token);
    EXPECT_EQ(std::string(token), std::string(memory.data(), ODS_COMMAND_LINE_BYTES));
    EXPECT_EQ(PrvOdsIsRestrictedRefused(memory.data(), ODS_COMMAND_LINE_BYTES), c.refused);
  }
}

TEST(CommandStopRule, ExitCodeRangeDecides) {
  ODS_COMMAND_PROPERTY_RECORD property{};
  property.stopOnExitCode = 1;
  property.rangeCheck = 1;
  const struct {
    uint32_t boundA, boundB, exitCode, stopped;
  } cases[] = {
      {5, 1, 3, 0}, {5, 1, 7, 1}, {1, 5, 3, 0}, {1, 5, 7, 1},
      {1, 5, 0, 0}, {1, 5, 1, 0}, {1, 5, 5, 0}, {2, 5, 1, 1},
  };
  for (const auto& c : cases) {
    property.boundA = c.boundA;
    property.boundB = c.boundB;
    EXPECT_EQ(PrvOdsShouldJobStop(property, SVC_OK, c.exitCode), c.stopped)
        << c.boundA << " " << c.boundB << " " << c.exitCode;
  }
  property.rangeCheck = 0;
  EXPECT_EQ(PrvOdsShouldJobStop(property, SVC_OK, 3), 1u);
  property.stopOnExitCode = 0;
  EXPECT_EQ(PrvOdsShouldJobStop(property, SVC_OK, 3), 0u);
  EXPECT_EQ(PrvOdsShouldJobStop(property, 171, 0), 0u);
  property.stopIfNotRun = 1;
  EXPECT_EQ(PrvOdsShouldJobStop(property, 171, 0), 1u);
}

TEST(CommandHostRule, JobCommandsNeedAllHostsOrTheCatalogServer) {
  ODS_COMMAND_PROPERTY_RECORD property{};
  EXPECT_EQ(PrvOdsShouldRunOnHost(property, 1536, ODS_COMMAND_POST, 0), 1u);
  EXPECT_EQ(PrvOdsShouldRunOnHost(property, 816, ODS_COMMAND_PRE, 0), 0u);
  EXPECT_EQ(PrvOdsShouldRunOnHost(property, 863, ODS_COMMAND_PRE, 1), 1u);
  property.allHosts[ODS_COMMAND_FAIL] = 1;
  EXPECT_EQ(PrvOdsShouldRunOnHost(property, 830, ODS_COMMAND_FAIL, 0), 1u);
  EXPECT_EQ(PrvOdsShouldRunOnHost(property, 830, ODS_COMMAND_POST, 0), 0u);
}

TEST(CommandProperty, FieldsDecodeAtTheirOffsets) {
  std::vector<uint8_t> bytes(ODS_COMMAND_PROPERTY_BYTES, 0);
  std::memcpy(bytes.data(), "pre", 3);
  std::memcpy(bytes.data() + 255, "post", 4);
  std::memcpy(bytes.data() + 510, "fail", 4);
  for (uint32_t field = 0; field < 11; ++field) {
    const uint32_t value = 0x01020300u + field;
    for (int i = 0; i < 4; ++i) bytes[765 + 4 * field + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  ODS_COMMAND_PROPERTY_RECORD property{};
  PrvOdsDecodeCommandProperty(bytes.data(), &property);
  EXPECT_STREQ(property.line[0], "pre");
  EXPECT_STREQ(property.line[1], "post");
  EXPECT_STREQ(property.line[2], "fail");
  EXPECT_EQ(property.timeout[0], 0x01020300u);
  EXPECT_EQ(property.timeout[2], 0x01020302u);
  EXPECT_EQ(property.allHosts[0], 0x01020303u);
  EXPECT_EQ(property.stopIfNotRun, 0x01020306u);
  EXPECT_EQ(property.stopOnExitCode, 0x01020307u);
  EXPECT_EQ(property.rangeCheck, 0x01020308u);
  EXPECT_EQ(property.boundA, 0x01020309u);
  EXPECT_EQ(property.boundB, 0x0102030Au);
}

class CommandRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "odscmdXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  BVR_PREPOSTCMD_RESULT Run(const std::string& line, uint32_t timeoutMs = 20000,
                            const std::atomic<uint32_t>* taskFlags = nullptr) {
    std::string full = "cd '" + folder_.string() + "' && " + line;
    uint32_t status = 0;
    const std::string script = Prepare(full, &status);
    EXPECT_EQ(status, SVC_OK) << full;
    BVR_PREPOSTCMD_RESULT result{};
    PrvOdsRunCommand(script.c_str(), keys_, timeoutMs, taskFlags, &result);
    return result;
  }

  void SetKey(uint32_t key, const std::string& value) {
    keys_.set[key] = 1;
    std::snprintf(keys_.value[key], sizeof keys_.value[key], "%s", value.c_str());
  }

  // After a run that killed the command: the command's shell and its sleeper are gone.
  void ExpectNoneLeft();

  std::string Read(const char* name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder_;
  ODS_MACRO_VALUES keys_{};
};

TEST_F(CommandRunTest, HostileJobNamesArriveByteForByteAndRunNothing) {
  const char* names[] = {"a\"; touch x; \"", "$(touch x)", "`touch x`", "  two  spaces *"};
  for (const char* name : names) {
    SetKey(ODS_KEY_JOBNAME, name);
    const BVR_PREPOSTCMD_RESULT result = Run("printf '%s' $jobname$ > out");
    EXPECT_EQ(result.status, SVC_OK) << name;
    EXPECT_EQ(result.exitCode, 0u) << name;
    EXPECT_EQ(Read("out"), name);
    EXPECT_FALSE(fs::exists(folder_ / "x")) << name;
  }
}

TEST_F(CommandRunTest, OtherPlaceholdersAndUnsetKeysStayEmptyOrAsWritten) {
  setenv("jobpath", "from-the-parent", 1);
  const BVR_PREPOSTCMD_RESULT result = Run("printf '%s|%s' '$HOME$' $jobpath$ > out");
  unsetenv("jobpath");
  EXPECT_EQ(result.status, SVC_OK);
  EXPECT_EQ(Read("out"), "$HOME$|");
}

TEST_F(CommandRunTest, ExitCodeAndOutputAreKept) {
  const BVR_PREPOSTCMD_RESULT result = Run("echo hello; echo oops >&2; exit 3");
  EXPECT_EQ(result.status, SVC_OK);
  EXPECT_EQ(result.exitCode, 3u);
  EXPECT_STREQ(result.output, "hello\noops\n");
}

// A process's stat line, empty once it is gone: a stream's read of a vanished process's file
// throws, so plain reads serve.
std::string ReadStat(const fs::path& path) {
  std::string stat;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return stat;
  char buffer[512];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) stat.append(buffer, static_cast<size_t>(got));
  close(fd);
  return got < 0 ? std::string() : stat;
}

// True while a process of the group is alive; a zombie no one reaped yet counts as gone.
bool GroupAlive(pid_t group) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadStat(entry.path() / "stat");
    // pid (comm) state ppid pgrp ...: comm may hold blanks, so read from its closing bracket.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    int processGroup = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &processGroup) != 3) {
      continue;
    }
    if (processGroup == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

bool Alive(pid_t process) {
  if (kill(process, 0) != 0) return false;
  const std::string stat = ReadStat("/proc/" + std::to_string(process) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || (stat.size() > close + 2 && stat[close + 2] != 'Z');
}

// The child writes its own pid (its process group's, since it leads one) and that of a
// grandchild in the same group; once the run returns on its time-out, neither lives.
TEST_F(CommandRunTest, TimeOutKillsTheChild) {
  const auto started = std::chrono::steady_clock::now();
  const BVR_PREPOSTCMD_RESULT result =
      Run("echo $$ > pid; sleep 30 & echo $! > sleeper; wait; touch late", 3000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(result.status, SVC_COMMAND_KILLED);
  ExpectNoneLeft();
}

struct CancelCase {
  const char* name;
  const char* prefix;  // run ahead of the command
  uint64_t graceMs;    // the wait between SIGTERM and SIGKILL; 0 the product's own
};

class CommandCancelTest : public CommandRunTest,
                          public ::testing::WithParamInterface<CancelCase> {};

// A task's cancel while its command runs ends the command: SIGTERM to its group, SIGKILL for
// a group that does not heed it once the wait is over; the child is reaped, nothing of the
// group is left, and the status is the cancel's.
TEST_P(CommandCancelTest, CancelEndsTheCommandsGroup) {
  const CancelCase& c = GetParam();
  fault_points::SetValue(kPrvRunCancelGracePoint, c.graceMs);
  std::atomic<uint32_t> flags{0};
  std::chrono::steady_clock::time_point cancelled{};
  // The command says on a pipe when its files are written. Opened for reading and writing, the
  // pipe opens at once and never reads as ended before the command writes to it.
  const fs::path ready = folder_ / "ready";
  ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0) << std::strerror(errno);
  const int readyFd = open(ready.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(readyFd, 0) << std::strerror(errno);
  std::thread canceller([&] {
    pollfd said{readyFd, POLLIN, 0};
    EXPECT_EQ(poll(&said, 1, 20000), 1) << "the command never said it was ready";
    cancelled = std::chrono::steady_clock::now();
    flags.fetch_or(ODS_TASK_CANCELLED);
  });
  const BVR_PREPOSTCMD_RESULT result =
      Run(std::string(c.prefix) +
              "echo $$ > pid; sleep 600 & echo $! > sleeper; echo > ready; wait; touch late",
          SVC_SHELL_WAIT_FOREVER, &flags);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  close(readyFd);
  fault_points::SetValue(kPrvRunCancelGracePoint, 0);
  EXPECT_EQ(result.status, ODS_STATUS_CANCELLED);
  EXPECT_LT(ended - cancelled, std::chrono::seconds(11));
  if (c.graceMs != 0) {
    EXPECT_GE(ended - cancelled, std::chrono::milliseconds(c.graceMs));
  }
  ExpectNoneLeft();
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandCancelTest,
                         ::testing::Values(CancelCase{"HeedingSigterm", "", 0},
                                           CancelCase{"IgnoringSigterm", "trap '' TERM; ", 300}),
                         [](const auto& info) { return std::string(info.param.name); });

void CommandRunTest::ExpectNoneLeft() {
  const std::string shell = Read("pid");
  const std::string sleeper = Read("sleeper");
  ASSERT_FALSE(shell.empty());
  ASSERT_FALSE(sleeper.empty());
  const pid_t group = std::stoi(shell);
  const pid_t grandchild = std::stoi(sleeper);
  ASSERT_GT(group, 1);
  ASSERT_GT(grandchild, 1);
  // The child itself is reaped before the run returns: no process, not even a zombie.
  EXPECT_NE(kill(group, 0), 0);
  EXPECT_EQ(errno, ESRCH);
  // The grandchild got the same kill; whoever it was handed to may take a moment to reap it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((Alive(grandchild) || GroupAlive(group)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(Alive(grandchild));
  EXPECT_FALSE(GroupAlive(group));
  EXPECT_FALSE(fs::exists(folder_ / "late"));
}

}  // namespace
