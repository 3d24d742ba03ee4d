// Tests of shell commands: the runner's results, time-outs, cancelling and what the child
// inherits; command lines completed with a path map; records run on the work pool; and the
// remote requests with their ownership, authentication and packet checks.
#include "sup/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel_int.h"
#include "node_fixture.h"
#include "shell_int.h"
#include "sup/pathmap.h"
#include "sup/work.h"
#include "thread_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace node_fixture;
using Clock = std::chrono::steady_clock;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process id a command wrote; 0 when there is none yet.
long PidIn(const fs::path& path) {
  std::string text = Slurp(path);
  return text.empty() ? 0 : std::stol(text);
}

bool ProcessGone(long pid) {
  return pid > 0 && !fs::exists("/proc/" + std::to_string(pid));
}

std::vector<uint8_t> AllocateBody(const _tagDTBTKT& ticket, uint32_t map, uint32_t wait,
                                  uint32_t detached, const std::string& text) {
  std::vector<uint8_t> body = TicketWords(ticket);
  body.resize(32);
  Put32(&body[16], map);
  Put32(&body[20], 1);
  Put32(&body[24], wait);
  Put32(&body[28], detached);
  body.insert(body.end(), text.begin(), text.end());
  body.push_back(0);
  return body;
}

std::vector<uint8_t> HandleBody(uint32_t handle) {
  std::vector<uint8_t> body(4);
  Put32(body.data(), handle);
  return body;
}

class ShellTest : public NodeTest {
 protected:
  fs::path File(const std::string& name) const { return tree_.path() / name; }

  // Quoted for the shell: the test's own temporary paths hold no quote.
  std::string Q(const fs::path& path) const { return "'" + path.string() + "'"; }

  bool Completed(SVC_HANDLE handle) {
    uint32_t flag = 0;
    SUP_IGNORE_STATUS(SvcHasShellCommandCompleted(handle, &flag));
    return flag == 1;
  }

  // A remote start of "exit 7" on the connection, followed to its end and released.
  void ExpectRunsToItsCode(SVC_HANDLE connection, const _tagDTBTKT& ticket) {
    Reply started = Call(PrvRpl_SYS_ALLOCATE_SHELL_CMD, connection, SYS_ALLOCATE_SHELL_CMD,
                         AllocateBody(ticket, 0, SVC_SHELL_WAIT_FOREVER, 0, "exit 7"));
    ASSERT_EQ(started.status, SVC_OK);
    EXPECT_EQ(started.length, 24u);
    const uint32_t handle = started.Word(0);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(Eventually([&] {
      Reply r = Call(PrvRpl_SYS_HAS_SHELL_CMD_COMPLETED, connection, SYS_HAS_SHELL_CMD_COMPLETED,
                     HandleBody(handle));
      return r.status == SVC_OK && r.length == 24 && r.Word(0) == 1;
    }));
    Reply code = Call(PrvRpl_SYS_GET_SHELL_CMD_RETURN_CODE, connection,
                      SYS_GET_SHELL_CMD_RETURN_CODE, HandleBody(handle));
    EXPECT_EQ(code.status, SVC_OK);
    EXPECT_EQ(code.length, 24u);
    EXPECT_EQ(code.Word(0), 7u);
    Reply released =
        Call(PrvRpl_SYS_RELEASE_SHELL_CMD, connection, SYS_RELEASE_SHELL_CMD, HandleBody(handle));
    EXPECT_EQ(released.status, SVC_OK);
    EXPECT_EQ(released.length, 20u);
    EXPECT_EQ(HandleCount(HANDLE_TYPE_SHELL_COMMAND), 0u);
  }
};

// ---- Runner ----

struct RunCase {
  const char* command;
  bool withReturnCode;
  uint32_t status;
  uint32_t returnCode;
};

TEST_F(ShellTest, ExitCodesBecomeStatusesOrReturnCodes) {
  const RunCase cases[] = {
      {"exit 3", true, SVC_OK, 3},           {"exit 3", false, 3, 0},
      {"exit 0", false, SVC_OK, 0},          {"no-such-program-anywhere-x", true, SVC_NO_ENTRY, 0},
      {"kill -9 $$", true, SVC_OS_ERROR, 0},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.command);
    uint32_t code = 0xABCD;
    uint32_t status = SvcExecuteShellCommandExEx(PATH_MAP_NONE, c.command, 20000, 1,
                                                 c.withReturnCode ? &code : nullptr, nullptr,
                                                 nullptr, 0, nullptr);
    EXPECT_EQ(status, c.status);
    if (c.withReturnCode && c.status == SVC_OK) {
      EXPECT_EQ(code, c.returnCode);
    }
  }
}

TEST_F(ShellTest, TimeOutsKillInSteps) {
  struct Case {
    uint32_t wait;
    long minimumMs;
    long maximumMs;
  };
  for (const Case& c : {Case{1, 500, 900}, Case{1250, 1000, 1450}}) {
    SCOPED_TRACE(c.wait);
    const fs::path pidFile = File("pid" + std::to_string(c.wait));
    const std::string command = "echo $$ > " + Q(pidFile) + "; exec sleep 30";
    const auto started = Clock::now();
    uint32_t code = 0;
    EXPECT_EQ(SvcExecuteShellCommandExEx(PATH_MAP_NONE, command.c_str(), c.wait, 1, &code, nullptr,
                                         nullptr, 0, nullptr),
              SVC_COMMAND_KILLED);
    const long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_GE(elapsed, c.minimumMs);
    EXPECT_LE(elapsed, c.maximumMs);
    // Killed and reaped: no process, not even a zombie, is left.
    EXPECT_TRUE(ProcessGone(PidIn(pidFile)));
  }
}

TEST_F(ShellTest, CancelCallbackKillsOnItsFirstYes) {
  std::atomic<int> calls{0};
  SVC_VARIANT data{};
  data.type = SVC_VT_POINTER;
  data.value.pointer = &calls;
  auto cancel = [](SVC_VARIANT* variant) -> uint32_t {
    ++*static_cast<std::atomic<int>*>(variant->value.pointer);
    return 1;
  };
  const auto started = Clock::now();
  EXPECT_EQ(SvcExecuteShellCommandExEx(PATH_MAP_NONE, "exec sleep 30", SVC_SHELL_WAIT_FOREVER, 1,
                                       nullptr, cancel, &data, 0, nullptr),
            SVC_COMMAND_KILLED);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2000));
}

TEST_F(ShellTest, ChildStartsInTheRootWithOnlyTheNullDevice) {
  const fs::path before = fs::current_path();
  // A descriptor the test leaves open across the start must not reach the child.
  const int inherited = open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);
  const fs::path out = File("child.txt");
  const std::string command = "{ pwd; ls /proc/$$/fd; } > " + Q(out);
  EXPECT_EQ(SvcExecuteShellCommand(command.c_str(), 1), SVC_OK);
  close(inherited);
  std::ifstream in(out);
  std::string directory;
  std::getline(in, directory);
  EXPECT_EQ(directory, "/");
  std::vector<std::string> descriptors;
  for (std::string line; std::getline(in, line);) descriptors.push_back(line);
  EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), std::to_string(inherited)), 0);
  EXPECT_EQ(fs::current_path(), before);
}

TEST_F(ShellTest, NoWaitStartsTheCommandAndLeavesNothingToReap) {
  const fs::path pidFile = File("pid");
  const fs::path gate = File("gate");
  const std::string command =
      "echo $$ > " + Q(pidFile) + "; while [ ! -e " + Q(gate) + " ]; do sleep 0.05; done";
  EXPECT_EQ(SvcExecuteShellCommand(command.c_str(), 0), SVC_OK);
  ASSERT_TRUE(Eventually([&] { return PidIn(pidFile) != 0; }));
  const long pid = PidIn(pidFile);
  EXPECT_FALSE(ProcessGone(pid));
  std::ofstream(gate).put('x');
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }));
}

TEST_F(ShellTest, FinalCommandTextIsCutToTheBuffer) {
  char text[5];
  EXPECT_EQ(SvcExecuteShellCommandExEx(PATH_MAP_NONE, "exit 0", 20000, 1, nullptr, nullptr, nullptr,
                                       sizeof text, text),
            SVC_OK);
  EXPECT_STREQ(text, "exit");
}

// ---- Process start ----

// A program named without a path runs only for a caller that asks for the PATH search.
TEST_F(ShellTest, BareProgramNameIsLookedForAlongPathOnlyWhenAsked) {
  const fs::path tools = File("tools");
  fs::create_directories(tools);
  const fs::path tool = tools / "krtool-exit5";
  std::ofstream(tool) << "#!/bin/sh\nexit 5\n";
  fs::permissions(tool, fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ASSERT_EQ(setenv("PATH", (tools.string() + ":" + saved).c_str(), 1), 0);
  const char* arguments[] = {"krtool-exit5", nullptr};
  struct Case {
    uint32_t options;
    bool starts;
  };
  for (const Case& c : {Case{0, false}, Case{PRV_SPAWN_SEARCH_PATH, true}}) {
    SCOPED_TRACE(c.options);
    uint32_t child = 0;
    const uint32_t started = OsdStartProcessEx(arguments, c.options, &child);
    EXPECT_EQ(started == SVC_OK, c.starts) << started;
    if (started != SVC_OK) continue;
    uint32_t code = 0;
    EXPECT_EQ(LclWaitForProcess(child, SVC_SHELL_WAIT_FOREVER, nullptr, nullptr, &code), SVC_OK);
    EXPECT_EQ(code, 5u);
  }
  ASSERT_EQ(setenv("PATH", saved.c_str(), 1), 0);
}

// ---- Command lines with a path map ----

TEST_F(ShellTest, PathMapCompletesTheProgramName) {
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_DOC, "/opt/prog"), SVC_OK);
  struct Case {
    const char* command;
    uint32_t status;
    const char* line;
  };
  const Case cases[] = {
      {"tool -x", SVC_OK, "\"/opt/prog/tool\"  -x"},
      {"tool", SVC_OK, "\"/opt/prog/tool\""},
      {"\"my tool\" -a b", SVC_OK, "\"/opt/prog/my tool\"  -a b"},
      {"\"my tool\"", SVC_OK, "\"/opt/prog/my tool\""},
      {"\"my tool", SVC_OK, "\"/opt/prog/my tool\""},
      {"\"a\"b", SVC_OK, "\"/opt/prog/a\" b"},
      {"x", SVC_BUFFER_TOO_SMALL, ""},
      {"", SVC_BUFFER_TOO_SMALL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    char line[SVC_SHELL_COMMAND_BYTES] = "";
    EXPECT_EQ(LclPrepareCommandline(PATH_MAP_DOC, c.command, line), c.status);
    if (c.status == SVC_OK) {
      EXPECT_STREQ(line, c.line);
    }
  }
  std::string tooLong(SVC_SHELL_COMMAND_BYTES, 'a');
  char line[SVC_SHELL_COMMAND_BYTES];
  EXPECT_EQ(LclPrepareCommandline(PATH_MAP_DOC, tooLong.c_str(), line), SVC_BUFFER_TOO_SMALL);
  EXPECT_EQ(LclPrepareCommandline(40, "tool -x", line), SVC_BAD_ARGUMENT);
}

TEST_F(ShellTest, PathMapProgramRuns) {
  const fs::path scripts = File("bin dir");
  fs::create_directories(scripts);
  std::ofstream(scripts / "tool") << "#!/bin/sh\nexit $1\n";
  fs::permissions(scripts / "tool", fs::perms::owner_all);
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_DOC, scripts.c_str()), SVC_OK);
  uint32_t code = 0;
  char ran[SVC_SHELL_COMMAND_BYTES];
  EXPECT_EQ(SvcExecuteShellCommandExEx(PATH_MAP_DOC, "tool 9", 20000, 1, &code, nullptr, nullptr,
                                       sizeof ran, ran),
            SVC_OK);
  EXPECT_EQ(code, 9u);
  EXPECT_EQ(std::string(ran), "\"" + (scripts / "tool").string() + "\"  9");
}

// ---- Records ----

TEST_F(ShellTest, RecordReportsRunningThenItsExitCode) {
  const fs::path gate = File("gate");
  const std::string command = "while [ ! -e " + Q(gate) + " ]; do sleep 0.05; done; exit 5";
  SVC_HANDLE handle = 0;
  ASSERT_EQ(SvcAllocateShellCommand(PATH_MAP_NONE, command.c_str(), SVC_SHELL_WAIT_FOREVER, 1, 0,
                                    &handle),
            SVC_OK);
  ASSERT_NE(handle, 0u);
  uint32_t flag = 9;
  EXPECT_EQ(SvcHasShellCommandCompleted(handle, &flag), SVC_OK);
  EXPECT_EQ(flag, 0u);
  uint32_t code = 0;
  EXPECT_EQ(SvcGetShellCommandReturnCode(handle, &code), SVC_STILL_RUNNING);
  SVC_HANDLE_INFO info{};
  ASSERT_EQ(SvcGetHandleInfo(HANDLE_TYPE_SHELL_COMMAND, handle, &info), SVC_OK);
  EXPECT_EQ(std::string(info.description), command.substr(0, sizeof info.description - 1));
  std::ofstream(gate).put('x');
  ASSERT_TRUE(Eventually([&] { return Completed(handle); }));
  EXPECT_EQ(SvcGetShellCommandReturnCode(handle, &code), SVC_OK);
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(SvcReleaseShellCommand(handle), SVC_OK);
  EXPECT_NE(SvcHasShellCommandCompleted(handle, &flag), SVC_OK);
}

TEST_F(ShellTest, KillAndReleaseEndTheChild) {
  for (bool viaKill : {true, false}) {
    SCOPED_TRACE(viaKill ? "kill" : "release");
    const fs::path pidFile = File(viaKill ? "kill.pid" : "release.pid");
    const std::string command = "echo $$ > " + Q(pidFile) + "; exec sleep 30";
    SVC_HANDLE handle = 0;
    ASSERT_EQ(SvcAllocateShellCommand(PATH_MAP_NONE, command.c_str(), SVC_SHELL_WAIT_FOREVER, 1, 0,
                                      &handle),
              SVC_OK);
    ASSERT_TRUE(Eventually([&] { return PidIn(pidFile) != 0; }));
    if (viaKill) {
      EXPECT_EQ(SvcKillShellCommand(handle), SVC_OK);
      ASSERT_TRUE(Eventually([&] { return Completed(handle); }));
      uint32_t flag = 0;
      EXPECT_EQ(SvcHasShellCommandCompleted(handle, &flag), SVC_COMMAND_KILLED);
      uint32_t code = 0;
      EXPECT_EQ(SvcGetShellCommandReturnCode(handle, &code), SVC_COMMAND_KILLED);
    }
    EXPECT_EQ(SvcReleaseShellCommand(handle), SVC_OK);
    EXPECT_TRUE(ProcessGone(PidIn(pidFile)));
  }
}

// Holds a pool worker until the gate opens.
uint32_t HoldWorker(SVC_HANDLE, uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1) return SVC_BAD_ARGUMENT;
  return static_cast<thread_fixture::Gate*>(arguments[0].value.pointer)->Wait() ? SVC_OK
                                                                                : SVC_TIMEOUT;
}

// With every worker held, the record's run waits in the queue when the kill comes; the kill
// must still end it, as soon as the run begins, and show as the record's result.
TEST_F(ShellTest, KillBeforeTheRunBeginsEndsTheCommand) {
  thread_fixture::Gate gate;
  SVC_VARIANT held = thread_fixture::PointerVariant(&gate);
  SVC_HANDLE holders[SVC_WORK_MAX_WORKERS] = {};
  for (SVC_HANDLE& holder : holders) {
    ASSERT_EQ(SvcSubmitWork(&HoldWorker, "Test: hold a worker", 0, 1, &held, &holder), SVC_OK);
  }
  const fs::path ran = File("ran");
  const std::string command = "touch " + Q(ran);
  SVC_HANDLE handle = 0;
  ASSERT_EQ(SvcAllocateShellCommand(PATH_MAP_NONE, command.c_str(), SVC_SHELL_WAIT_FOREVER, 1, 0,
                                    &handle),
            SVC_OK);
  EXPECT_EQ(SvcKillShellCommand(handle), SVC_OK);
  gate.Open();
  for (SVC_HANDLE& holder : holders) EXPECT_EQ(SvcWaitForWorkToComplete(&holder), SVC_OK);
  ASSERT_TRUE(Eventually([&] { return Completed(handle); }));
  uint32_t flag = 0;
  EXPECT_EQ(SvcHasShellCommandCompleted(handle, &flag), SVC_COMMAND_KILLED);
  uint32_t code = 0;
  EXPECT_EQ(SvcGetShellCommandReturnCode(handle, &code), SVC_COMMAND_KILLED);
  EXPECT_EQ(SvcReleaseShellCommand(handle), SVC_OK);
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(ShellTest, DetachedRecordRunsOnAlone) {
  const fs::path done = File("done");
  const std::string command = "echo x > " + Q(done);
  SVC_HANDLE handle = 77;
  const uint32_t before = HandleCount(HANDLE_TYPE_SHELL_COMMAND);
  ASSERT_EQ(SvcAllocateShellCommand(PATH_MAP_NONE, command.c_str(), SVC_SHELL_WAIT_FOREVER, 1, 1,
                                    &handle),
            SVC_OK);
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(Eventually([&] { return fs::exists(done); }));
  // Nobody holds a detached record; it is not kept.
  EXPECT_TRUE(Eventually([&] { return HandleCount(HANDLE_TYPE_SHELL_COMMAND) == before; }));
}

TEST_F(ShellTest, DetachedLaterIsLeftAloneByKillAndRelease) {
  const fs::path gate = File("gate");
  const fs::path done = File("done");
  const std::string command =
      "while [ ! -e " + Q(gate) + " ]; do sleep 0.05; done; echo x > " + Q(done);
  SVC_HANDLE handle = 0;
  ASSERT_EQ(SvcAllocateShellCommand(PATH_MAP_NONE, command.c_str(), SVC_SHELL_WAIT_FOREVER, 1, 0,
                                    &handle),
            SVC_OK);
  EXPECT_EQ(SvcDetachShellCommand(handle), SVC_OK);
  EXPECT_EQ(SvcKillShellCommand(handle), SVC_OK);
  EXPECT_EQ(SvcReleaseShellCommand(handle), SVC_OK);
  std::ofstream(gate).put('x');
  EXPECT_TRUE(Eventually([&] { return fs::exists(done); }));
}

TEST_F(ShellTest, StopGivesUpRunningRecords) {
  const fs::path pidFile = File("pid");
  const std::string command = "echo $$ > " + Q(pidFile) + "; exec sleep 30";
  SVC_HANDLE handle = 0;
  ASSERT_EQ(SvcAllocateShellCommand(PATH_MAP_NONE, command.c_str(), SVC_SHELL_WAIT_FOREVER, 1, 0,
                                    &handle),
            SVC_OK);
  ASSERT_TRUE(Eventually([&] { return PidIn(pidFile) != 0; }));
  EXPECT_EQ(PrvDeinitShellCommands(), SVC_OK);
  EXPECT_TRUE(ProcessGone(PidIn(pidFile)));
  EXPECT_EQ(HandleCount(HANDLE_TYPE_SHELL_COMMAND), 0u);
  ASSERT_EQ(PrvInitShellCommands(), SVC_OK);
}

// ---- Remote requests ----

TEST_F(ShellTest, LocalCallerStartsAndOwnsARecord) {
  ExpectRunsToItsCode(local_, kBadTicket);
}

TEST_F(ShellTest, DetachedRemoteStartRepliesHandleZero) {
  const fs::path done = File("done");
  Reply started = Call(PrvRpl_SYS_ALLOCATE_SHELL_CMD, local_, SYS_ALLOCATE_SHELL_CMD,
                       AllocateBody(kBadTicket, 0, 0, 1, "echo x > " + Q(done)));
  EXPECT_EQ(started.status, SVC_OK);
  EXPECT_EQ(started.length, 24u);
  EXPECT_EQ(started.Word(0), 0u);
  EXPECT_TRUE(Eventually([&] { return fs::exists(done); }));
}

TEST_F(ShellTest, FollowUpsFromAnotherConnectionAreRefused) {
  const fs::path pidFile = File("pid");
  Reply started = Call(PrvRpl_SYS_ALLOCATE_SHELL_CMD, local_, SYS_ALLOCATE_SHELL_CMD,
                       AllocateBody(kBadTicket, 0, SVC_SHELL_WAIT_FOREVER, 0,
                                    "echo $$ > " + Q(pidFile) + "; exec sleep 30"));
  ASSERT_EQ(started.status, SVC_OK);
  const uint32_t handle = started.Word(0);
  ASSERT_TRUE(Eventually([&] { return PidIn(pidFile) != 0; }));
  SVC_HANDLE other = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &other), SVC_OK);
  struct Case {
    SVC_REQUEST_HANDLER handler;
    uint32_t command;
    uint32_t length;
  };
  const Case cases[] = {
      {PrvRpl_SYS_HAS_SHELL_CMD_COMPLETED, SYS_HAS_SHELL_CMD_COMPLETED, 24},
      {PrvRpl_SYS_KILL_SHELL_CMD, SYS_KILL_SHELL_CMD, 20},
      {PrvRpl_SYS_RELEASE_SHELL_CMD, SYS_RELEASE_SHELL_CMD, 20},
      {PrvRpl_SYS_GET_SHELL_CMD_RETURN_CODE, SYS_GET_SHELL_CMD_RETURN_CODE, 24},
      {PrvRpl_SYS_DETACH_SHELL_CMD, SYS_DETACH_SHELL_CMD, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Reply reply = Call(c.handler, other, c.command, HandleBody(handle));
    EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
    EXPECT_EQ(reply.length, c.length);
  }
  EXPECT_FALSE(ProcessGone(PidIn(pidFile)));
  EXPECT_FALSE(Completed(handle));
  EXPECT_EQ(PrvReleaseConnection(other), SVC_OK);
  // The owner's connection ends: its record goes, and the command with it.
  EXPECT_EQ(PrvReleaseConnection(local_), SVC_OK);
  local_ = 0;
  EXPECT_TRUE(ProcessGone(PidIn(pidFile)));
  EXPECT_EQ(HandleCount(HANDLE_TYPE_SHELL_COMMAND), 0u);
}

TEST_F(ShellTest, MalformedRequestsAreRefused) {
  std::vector<uint8_t> unterminated = AllocateBody(kBadTicket, 0, 0, 0, "exit 1");
  unterminated.pop_back();
  struct Case {
    const char* name;
    SVC_REQUEST_HANDLER handler;
    uint32_t command;
    std::vector<uint8_t> body;
    uint32_t length;
    uint32_t replyLength;
  };
  const Case cases[] = {
      {"no text", PrvRpl_SYS_ALLOCATE_SHELL_CMD, SYS_ALLOCATE_SHELL_CMD,
       AllocateBody(kBadTicket, 0, 0, 0, "exit 1"), 52, 24},
      {"text runs past the packet", PrvRpl_SYS_ALLOCATE_SHELL_CMD, SYS_ALLOCATE_SHELL_CMD,
       unterminated, 0, 24},
      {"short follow-up", PrvRpl_SYS_KILL_SHELL_CMD, SYS_KILL_SHELL_CMD, HandleBody(1), 23, 20},
      {"short return code", PrvRpl_SYS_GET_SHELL_CMD_RETURN_CODE, SYS_GET_SHELL_CMD_RETURN_CODE,
       HandleBody(1), 22, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Call(c.handler, local_, c.command, c.body, c.length);
    EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
    EXPECT_EQ(reply.length, c.replyLength);
  }
  EXPECT_EQ(HandleCount(HANDLE_TYPE_SHELL_COMMAND), 0u);
}

TEST_F(ShellTest, RemoteCallerStartsNothingWithoutTheNodeControlRight) {
  ASSERT_NO_FATAL_FAILURE(StartCatalog());
  const fs::path done = File("done");
  struct Case {
    const char* name;
    _tagDTBTKT ticket;
    const char* rights;
    uint32_t status;
  };
  // What the stand-in answers: 1023 for a ticket it does not know, 1001 for missing rights.
  const Case cases[] = {
      {"unknown ticket", kBadTicket, "0x40", 1023},
      {"other rights only", kGoodTicket, "0xBF", 1001},
      {"no rights", kGoodTicket, "0", 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(GrantRights(c.rights));
    Reply refused =
        Call(PrvRpl_SYS_ALLOCATE_SHELL_CMD, remote_, SYS_ALLOCATE_SHELL_CMD,
             AllocateBody(c.ticket, 0, SVC_SHELL_WAIT_FOREVER, 0, "echo x > " + Q(done)));
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.length, 24u);
    EXPECT_EQ(refused.Word(0), 0u);
    EXPECT_EQ(HandleCount(HANDLE_TYPE_SHELL_COMMAND), 0u);
  }
  EXPECT_FALSE(fs::exists(done));
}

TEST_F(ShellTest, RemoteCallerWithAnAcceptedTicketRunsTheCommand) {
  ASSERT_NO_FATAL_FAILURE(StartCatalog());
  ExpectRunsToItsCode(remote_, kGoodTicket);
}

TEST_F(ShellTest, RemoteCallerWithoutACatalogIsRefused) {
  Reply refused = Call(PrvRpl_SYS_ALLOCATE_SHELL_CMD, remote_, SYS_ALLOCATE_SHELL_CMD,
                       AllocateBody(kGoodTicket, 0, SVC_SHELL_WAIT_FOREVER, 0, "exit 0"));
  EXPECT_NE(refused.status, SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_SHELL_COMMAND), 0u);
}

}  // namespace
