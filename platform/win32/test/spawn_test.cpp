// The stand-in's children: command lines split as Windows splits them, real programs started,
// listed while they run, waited for, ended with a code, and reaped whether waited for or not.
#include "w32sim/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

// This stays well under the minute after which a "wait" child ends itself, so a child that
// TerminateProcess or a signal failed to end cannot slip through a bounded wait by its own alarm.
constexpr DWORD kBound = 20000;  // ms: a child that runs longer has hung

// Widens byte by byte, one char to one UTF-16 unit, so it holds for ASCII text only. The paths and
// arguments of these tests must stay within that.
std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// Copies the strings out before LocalFree, because the array and the strings it points to are
// released by that one call. A null result becomes the single entry "<failed>", so a caller's
// comparison fails instead of reading through null.
std::vector<std::u16string> Split(const std::u16string& line) {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(line.c_str(), &count);
  if (arguments == nullptr) return {u"<failed>"};
  std::vector<std::u16string> split(arguments, arguments + count);
  // The array carries a null pointer after its last argument, as a C argv does. It has to be read
  // before the array is freed.
  EXPECT_EQ(arguments[count], nullptr);
  LocalFree(arguments);
  return split;
}

// Gives each test an open world with a C: volume and the helpers to start, list and close
// children. Tests pass ChildLine's text to Start, wait on the process handle and then Close both
// handles; TearDown checks that nothing is left to reap.
class SpawnTest : public WorldFixture {
 protected:
  // The folder is made before Open, whose drives text maps C to it by a path relative to the
  // world's directory.
  void SetUp() override {
    WorldFixture::SetUp();
    std::filesystem::create_directories(directory_ + "/volumes/c");
    Open({{"drives", "[drives]\nC=volumes/c\n"}});
  }
  // A child still running or unreaped after the bound fails the test that left it. The wait comes
  // before the base class takes the world down, so no child outlives its world unnoticed.
  void TearDown() override {
    EXPECT_EQ(W32SimWaitChildrenReaped(kBound), WAIT_OBJECT_0);
    WorldFixture::TearDown();
  }
  // Starts a command line; false with the last error where it does not start.
  static bool Start(std::u16string line, PROCESS_INFORMATION* started) {
    // The record is zeroed and then given its own size, as CreateProcessW expects of its caller.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // CreateProcessW takes a writable command line, which is why the line is a copy held by value.
    // With no application name given, the program is the line's first argument.
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, started);
  }
  // The quotes keep a program path with blanks together as the first argument.
  static std::u16string ChildLine(const std::u16string& arguments) {
    return u"\"" + Wide(W32SIM_SPAWN_CHILD) + u"\" " + arguments;
  }
  // Closes the process and the thread handle, which are owned separately. The ids in the record
  // are plain numbers and stay usable afterwards, as the tests that look for a vanished child rely
  // on.
  static void Close(const PROCESS_INFORMATION& started) {
    EXPECT_TRUE(CloseHandle(started.hProcess));
    EXPECT_TRUE(CloseHandle(started.hThread));
  }
  // Asks for up to 256 ids and cuts the vector to those written: 12 bytes reported leave 3 ids.
  // Without the cut the zeros of the unused entries would be searched too.
  static bool Listed(DWORD id) {
    std::vector<DWORD> ids(256);
    DWORD needed = 0;
    EXPECT_TRUE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &needed));
    ids.resize(needed / sizeof(DWORD));
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

struct SplitCase {
  std::u16string line;
  std::vector<std::u16string> arguments;
};

// Backslashes count only before a quote: 2n of them give n and the quote opens or closes, 2n+1
// give n and a literal quote. So three and a quote give one backslash and a quote, and four and a
// quote give two backslashes and start a quoted part. A doubled quote inside quotes gives one
// quote and the quoted part goes on, which is why a"b"" c d ends as the single argument ab" c d.
TEST(CommandLineSplit, FollowsTheQuotingRules) {
  const std::vector<SplitCase> cases = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\x.exe\" arg", {u"C:\\Program Files\\x.exe", u"arg"}},
      // The program's backslashes are taken as they stand, even before a quote.
      {u"C:\\dir\\ a", {u"C:\\dir\\", u"a"}},
      {u"p \"abc\" d e", {u"p", u"abc", u"d", u"e"}},
      {u"p a\\\\\\b d\"e f\"g h", {u"p", u"a\\\\\\b", u"de fg", u"h"}},
      {u"p a\\\\\\\"b c d", {u"p", u"a\\\"b", u"c", u"d"}},
      {u"p a\\\\\\\\\"b c\" d e", {u"p", u"a\\\\b c", u"d", u"e"}},
      {u"p a\"b\"\" c d", {u"p", u"ab\" c d"}},
      {u"p \"trail\\\\\"", {u"p", u"trail\\"}},
      {u"p trail\\", {u"p", u"trail\\"}},
      {u"p \"\" x", {u"p", u"", u"x"}},
      {u"p\t a  \t b ", {u"p", u"a", u"b"}},
      {u"\"unclosed program", {u"unclosed program"}},
      {u"p \"unclosed arg", {u"p", u"unclosed arg"}},
  };
  for (const SplitCase& one : cases) {
    EXPECT_EQ(Split(one.line), one.arguments) << std::string(one.line.begin(), one.line.end());
  }
}

TEST(CommandLineSplit, EmptyLineGivesTheProgramItself) {
  const std::vector<std::u16string> split = Split(u"");
  ASSERT_EQ(split.size(), 1u);
  // program_invocation_name is the C library's record of the name this process was started with,
  // so the expected text follows however the test binary is run.
  EXPECT_EQ(split[0], Wide(program_invocation_name));
  int count = 0;
  // Only an empty line stands for the program; a null line is refused as a bad parameter.
  EXPECT_EQ(CommandLineToArgvW(nullptr, &count), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SpawnTest, WaiterGetsTheExitCode) {
  // 0 and 255 are the ends of the range a POSIX exit status can carry, and 3 is an ordinary value
  // between them.
  for (const DWORD code : {0u, 3u, 255u}) {
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(Start(ChildLine(u"exit " + Wide(std::to_string(code))), &started));
    EXPECT_NE(started.dwProcessId, 0u);
    EXPECT_EQ(WaitForSingleObject(started.hProcess, kBound), WAIT_OBJECT_0);
    // A wait of zero does not block, so the thread handle must already be signalled once the
    // process handle is.
    EXPECT_EQ(WaitForSingleObject(started.hThread, 0), WAIT_OBJECT_0);
    // Starting from STILL_ACTIVE keeps an unwritten result from passing as exit code 0.
    DWORD exitCode = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(started.hProcess, &exitCode));
    EXPECT_EQ(exitCode, code);
    Close(started);
  }
}

// Uses a "wait" child so that the listing, the module name and STILL_ACTIVE are all read while it
// surely still runs. Only then is it terminated, and the id must leave the list once it is reaped.
TEST_F(SpawnTest, RunningChildIsListedAndEndsWithTheTerminationCode) {
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(Start(ChildLine(u"wait"), &started));
  EXPECT_TRUE(Listed(started.dwProcessId));
  // A second handle to the same child, got from its id alone. It has to be closed on its own,
  // besides the two in the start record.
  const HANDLE opened =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, started.dwProcessId);
  ASSERT_NE(opened, nullptr);
  HMODULE module = nullptr;
  DWORD needed = 0;
  WCHAR name[260] = {};
  ASSERT_TRUE(EnumProcessModules(opened, &module, sizeof module, &needed));
  ASSERT_GT(GetModuleBaseNameW(opened, module, name, 260), 0u);
  EXPECT_EQ(std::u16string(name), u"w32sim_spawn_child");
  DWORD exitCode = 0;
  EXPECT_TRUE(GetExitCodeProcess(started.hProcess, &exitCode));
  EXPECT_EQ(exitCode, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(started.hProcess, 0), WAIT_TIMEOUT);

  // The call only asks for the end, so the exit code is read after a wait has succeeded.
  EXPECT_TRUE(TerminateProcess(started.hProcess, 7));
  // A handle opened by id waits for the same child.
  EXPECT_EQ(WaitForSingleObject(opened, kBound), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(started.hProcess, &exitCode));
  EXPECT_EQ(exitCode, 7u);
  EXPECT_TRUE(CloseHandle(opened));
  Close(started);
  // A signalled handle says that the child ended; the reaping is waited for separately before the
  // list is checked.
  ASSERT_EQ(W32SimWaitChildrenReaped(kBound), WAIT_OBJECT_0);
  EXPECT_FALSE(Listed(started.dwProcessId));
}

TEST_F(SpawnTest, ChildEndedByItsOwnSignalReportsTheSignal) {
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(Start(ChildLine(u"wait"), &started));
  // The id handed out is the child's real pid, so a plain kill reaches it without passing through
  // TerminateProcess.
  ASSERT_EQ(kill(static_cast<pid_t>(started.dwProcessId), SIGTERM), 0);
  EXPECT_EQ(WaitForSingleObject(started.hProcess, kBound), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  EXPECT_TRUE(GetExitCodeProcess(started.hProcess, &exitCode));
  // A child ended by a signal reports 128 plus the signal's number, as shells do: SIGTERM is 15,
  // giving 143. After TerminateProcess the code is the caller's own instead.
  EXPECT_EQ(exitCode, 128u + SIGTERM);
  Close(started);
}

TEST_F(SpawnTest, ChildNobodyWaitsForIsReaped) {
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(Start(ChildLine(u"exit 0"), &started));
  // Both handles are closed without any wait on them, so the reaping cannot depend on a waiter or
  // an open handle.
  Close(started);
  ASSERT_EQ(W32SimWaitChildrenReaped(kBound), WAIT_OBJECT_0);
  // A zombie would still answer a signal of 0.
  EXPECT_EQ(kill(static_cast<pid_t>(started.dwProcessId), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(Listed(started.dwProcessId));
}

TEST_F(SpawnTest, ArgumentsReachTheChildAsSplit) {
  const std::string report = directory_ + "/arguments";
  // Unescaped, the tail reads "with blank" q\"uote "trail\\" back\slash "". It covers a blank in
  // quotes, a literal quote, a doubled backslash before a closing quote, a lone backslash and an
  // empty argument. The report path is unquoted, so it must hold no blank.
  const std::u16string line = ChildLine(
      u"args " + Wide(report) + u" \"with blank\" q\\\"uote \"trail\\\\\" back\\slash \"\"");
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(Start(line, &started));
  ASSERT_EQ(WaitForSingleObject(started.hProcess, kBound), WAIT_OBJECT_0);
  DWORD exitCode = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeProcess(started.hProcess, &exitCode));
  EXPECT_EQ(exitCode, 0u);
  Close(started);
  // The child ends each argument with a zero byte. Of the two zeros at the end, the first closes
  // back\slash and the second is the whole of the empty argument.
  const std::string expected = std::string(W32SIM_SPAWN_CHILD) + '\0' + "args" + '\0' + report +
                               '\0' + "with blank" + '\0' + "q\"uote" + '\0' + "trail\\" + '\0' +
                               "back\\slash" + '\0' + '\0';
  EXPECT_EQ(Read("arguments"), expected);
}

TEST_F(SpawnTest, ProgramOnAWorldVolumeIsFoundWithItsSuffix) {
  const std::string report = directory_ + "/arguments";
  std::filesystem::copy_file(W32SIM_SPAWN_CHILD, directory_ + "/volumes/c/tool.exe");
  PROCESS_INFORMATION started{};
  // The line names neither the suffix nor the file's case: C:\TOOL has to find tool.exe on the
  // volume.
  ASSERT_TRUE(Start(u"C:\\TOOL args " + Wide(report), &started));
  ASSERT_EQ(WaitForSingleObject(started.hProcess, kBound), WAIT_OBJECT_0);
  Close(started);
  // The child gets its name as the command line wrote it, not as the file found. The one-character
  // string is needed because a literal plus '\0' would be pointer arithmetic.
  EXPECT_EQ(Read("arguments"), "C:\\TOOL" + std::string(1, '\0') + "args" + '\0' + report + '\0');
}

TEST_F(SpawnTest, AnEnvironmentBlockIsTheChildsWholeEnvironment) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"Kept", u"world value"));
  LPWSTR strings = GetEnvironmentStringsW();
  ASSERT_NE(strings, nullptr);
  std::u16string block;
  // Entries lie one behind another, each ended by a zero; the step is the entry's length plus one,
  // and an empty entry ends the block.
  for (LPWSTR entry = strings; *entry != 0; entry += std::u16string_view(entry).size() + 1) {
    block += std::u16string(entry) + u'\0';
  }
  EXPECT_TRUE(FreeEnvironmentStringsW(strings));
  EXPECT_NE(block.find(u"Kept=world value"), std::u16string::npos);
  block += u"Added=a \"quoted\" value";
  // This zero ends the added entry, and the next one ends the whole block.
  block += u'\0';
  block += u'\0';
  const std::string report = directory_ + "/environment";
  std::u16string line = ChildLine(u"env " + Wide(report));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                             CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup,
                             &started));
  ASSERT_EQ(WaitForSingleObject(started.hProcess, kBound), WAIT_OBJECT_0);
  Close(started);
  std::string expected;
  // The last unit is left out because it is the block's own end. The child writes its entries with
  // one zero each and nothing after them.
  for (const char16_t unit : block.substr(0, block.size() - 1)) {
    expected += static_cast<char>(unit);
  }
  // Nothing of this process's own environment comes with the block.
  EXPECT_EQ(Read("environment"), expected);
}

struct StartFailure {
  std::string program;  // beneath the world directory where it starts without a "/"
  DWORD error;
};

// text.exe may be executed but has no program format, while plain lacks the execute permission.
// The two files thus tell a bad format from denied access, and the other rows cover a missing file
// with and without a suffix.
TEST_F(SpawnTest, ProgramThatCannotRunIsRefused) {
  Write("volumes/c/text.exe", "not a program\n");
  Write("volumes/c/plain", "not a program\n");
  chmod((directory_ + "/volumes/c/text.exe").c_str(), 0755);
  chmod((directory_ + "/volumes/c/plain").c_str(), 0644);
  const std::vector<StartFailure> cases = {
      {"/nonexistent/program", ERROR_FILE_NOT_FOUND},
      {"C:\\missing\\program.exe", ERROR_FILE_NOT_FOUND},
      {"C:\\missing", ERROR_FILE_NOT_FOUND},
      {"C:\\text.exe", ERROR_BAD_EXE_FORMAT},
      {"C:\\plain", ERROR_ACCESS_DENIED},
  };
  for (const StartFailure& one : cases) {
    PROCESS_INFORMATION started{};
    // Cleared for each row, so an error left by the row before cannot satisfy the check.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(Start(Wide(one.program) + u" x", &started)) << one.program;
    EXPECT_EQ(GetLastError(), one.error) << one.program;
  }
}

TEST_F(SpawnTest, UnsupportedRequestsAreRefused) {
  std::u16string line = ChildLine(u"exit 0");
  STARTUPINFOW startup{};
  PROCESS_INFORMATION started{};
  WCHAR directory[] = u"C:\\";
  // The written zero ends the entry and the literal's own zero ends the block.
  char environment[] = "A=1\0";
  struct Refused {
    const char* what;
    BOOL inherit;
    DWORD flags;
    LPVOID environment;
    LPCWSTR directory;
    STARTUPINFOW* startup;
  };
  const std::vector<Refused> cases = {
      {"inherited handles", TRUE, 0, nullptr, nullptr, &startup},
      {"creation flags", FALSE, 0x4, nullptr, nullptr, &startup},
      {"environment", FALSE, 0, environment, nullptr, &startup},
      {"unicode flag without a block", FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
       &startup},
      {"unicode flag with another", FALSE, CREATE_UNICODE_ENVIRONMENT | 0x4, environment, nullptr,
       &startup},
      {"directory", FALSE, 0, nullptr, directory, &startup},
      {"no start-up record", FALSE, 0, nullptr, nullptr, nullptr},
  };
  for (const Refused& one : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, one.inherit, one.flags,
                                one.environment, one.directory, one.startup, &started))
        << one.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << one.what;
  }
  // A bound of zero allows no waiting: the refused calls must have left no child at all.
  EXPECT_EQ(W32SimWaitChildrenReaped(0), WAIT_OBJECT_0);
}

TEST_F(SpawnTest, InjectedFaultsFailTheCalls) {
  // The count of 1 arms a single failure, so the next start below goes through without any reset.
  W32SimFailCalls("CreateProcessW", 1, ERROR_NOT_ENOUGH_MEMORY);
  PROCESS_INFORMATION started{};
  EXPECT_FALSE(Start(ChildLine(u"exit 0"), &started));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(W32SimWaitChildrenReaped(0), WAIT_OBJECT_0);

  ASSERT_TRUE(Start(ChildLine(u"exit 4"), &started));
  ASSERT_EQ(WaitForSingleObject(started.hProcess, kBound), WAIT_OBJECT_0);
  W32SimFailCalls("GetExitCodeProcess", 1, ERROR_ACCESS_DENIED);
  DWORD exitCode = 0;
  EXPECT_FALSE(GetExitCodeProcess(started.hProcess, &exitCode));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The same handle answers on the second call, so the injected failure did not use up the child's
  // exit code.
  EXPECT_TRUE(GetExitCodeProcess(started.hProcess, &exitCode));
  EXPECT_EQ(exitCode, 4u);
  Close(started);
}

}  // namespace
