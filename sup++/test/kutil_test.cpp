// Tests of the class layer's static helpers: path texts, the path map, macro expansion, quoting,
// time and memory conversions, the command-line check, and shell commands (exit codes, waiting
// and time-outs, arguments kept apart from the command, reaping, the trace line).
#include "sup++/kutil.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fault_points.h"
#include "global_int.h"
#include "kmacro_fixture.h"
#include "kutil_int.h"
#include "message_int.h"
#include "sup++/kvariant.h"
#include "sup/errtext.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/trace.h"
#include "sup/util.h"

namespace {

using KB::KString;
using kbase_fixture::RaisedBy;
using kmacro_fixture::Text;
namespace KUtil = KB::KUtil;

constexpr char kKey[] = "k4uValue";
constexpr char kKeyValue[] = "expanded-value";
// Path-map numbers that the kernel leaves to programs.
constexpr unsigned int kFreeMap = 40;
constexpr unsigned int kUnsetMap = 41;
constexpr unsigned int kCommandWaitMs = 20000;

std::string ReadFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when this process has no child left, running or ended.
bool NoChildren() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

class KUtilTest : public kmacro_fixture::MacroLayerTest {
 protected:
  void SetUp() override {
    MacroLayerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcSetCustomKey(0, kKey, kKeyValue), SVC_OK);
  }
  void TearDown() override {
    SUP_IGNORE_STATUS(SvcSetPathMap(kFreeMap, nullptr));
    SUP_IGNORE_STATUS(SvcDisableMessage(KB::TRACE_SOFTBUS));
    MacroLayerTest::TearDown();
  }
};

// ---- path texts ----

struct PathCase {
  KString (*operation)(KString const&);
  char const* name;
  char const* path;
  char const* expected;
};

TEST_F(KUtilTest, PathTextsCutAndJoinSeparators) {
  PathCase const cases[] = {
      {KUtil::AppendPathSep, "AppendPathSep", "", "/"},
      {KUtil::AppendPathSep, "AppendPathSep", "/a", "/a/"},
      {KUtil::AppendPathSep, "AppendPathSep", "/a/", "/a/"},
      {KUtil::RemovePathSep, "RemovePathSep", "/a///", "/a"},
      {KUtil::RemovePathSep, "RemovePathSep", "///", ""},
      {KUtil::RemovePathSep, "RemovePathSep", "", ""},
      {KUtil::RemovePathSep, "RemovePathSep", "/a/b", "/a/b"},
      {KUtil::RemoveLeadingPathSep, "RemoveLeadingPathSep", "///a/b/", "a/b/"},
      {KUtil::RemoveLeadingPathSep, "RemoveLeadingPathSep", "///", ""},
      {KUtil::RemoveLeadingPathSep, "RemoveLeadingPathSep", "a/", "a/"},
      {KUtil::GetFileFromPath, "GetFileFromPath", "/a/b/c.txt", "c.txt"},
      {KUtil::GetFileFromPath, "GetFileFromPath", "/a/b/", ""},
      {KUtil::GetFileFromPath, "GetFileFromPath", "name", "name"},
      {KUtil::RemoveFileFromPath, "RemoveFileFromPath", "/a/b/c.txt", "/a/b/"},
      {KUtil::RemoveFileFromPath, "RemoveFileFromPath", "/a/b/", "/a/b/"},
      {KUtil::RemoveFileFromPath, "RemoveFileFromPath", "name", ""},
      {KUtil::RemoveFileFromPath, "RemoveFileFromPath", "/a/b/.", "/a/"},
      {KUtil::RemoveFileFromPath, "RemoveFileFromPath", "/a/b//./.", "/a/"},
      {KUtil::RemoveFileFromPath, "RemoveFileFromPath", "", ""},
  };
  for (PathCase const& c : cases) {
    EXPECT_EQ(Text(c.operation(c.path)), c.expected) << c.name << "(\"" << c.path << "\")";
  }
}

TEST_F(KUtilTest, PathWithinPathMatchesWholeEntriesRegardlessOfCase) {
  struct Case {
    char const* path;
    char const* other;
    bool within;
  } const cases[] = {
      {"/Data/Sub/", "/data", true}, {"/x/data/y", "/data//", true}, {"/a/b/c", "b/c", true},
      {"/a//b/", "/A/B/", true},     {"/x/data2", "/data", false},   {"/xdata", "data", false},
      {"/a/b/c", "a/c", false},      {"/a", "/a/b", false},          {"/a", "", true},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(KUtil::IsPathWithinPath(c.path, c.other), c.within)
        << "\"" << c.path << "\" within \"" << c.other << "\"";
  }
}

TEST_F(KUtilTest, DotDotDotShortensOnlyWideTexts) {
  std::string wide = "/first/second/third/fourth/fifth/sixth.txt";
  std::string shortened = Text(KUtil::DotDotDot(20, wide.c_str()));
  EXPECT_LE(shortened.size(), 20u);
  EXPECT_NE(shortened.find("..."), std::string::npos) << shortened;
  EXPECT_EQ(Text(KUtil::DotDotDot(80, wide.c_str())), wide);
  EXPECT_EQ(Text(KUtil::DotDotDot(5, "")), "");
}

// ---- the path map ----

TEST_F(KUtilTest, PathMapRoundTripAndPathNames) {
  ASSERT_EQ(Text(KUtil::GetPathMap(0)), "");
  KUtil::SetPathMap(kFreeMap, "/srv/k4u");
  EXPECT_EQ(Text(KUtil::GetPathMap(kFreeMap)), "/srv/k4u");
  std::string name = std::string("f-$") + kKey + "$.txt";
  std::string expandedName = std::string("f-") + kKeyValue + ".txt";
  EXPECT_EQ(Text(KUtil::GetPathName(kFreeMap, name.c_str())), "/srv/k4u/" + expandedName);
  EXPECT_EQ(Text(KUtil::GetPathName(0, name.c_str())), expandedName);
  // The name's own separators stay; only the directory gets one.
  KUtil::SetPathMap(kFreeMap, "/srv/k4u/");
  EXPECT_EQ(Text(KUtil::GetPathName(kFreeMap, "/x")), "/srv/k4u//x");
}

TEST_F(KUtilTest, PathMapRefusals) {
  struct Case {
    char const* what;
    std::function<void()> call;
    char const* function;
  } const cases[] = {
      {"get 64", [] { KUtil::GetPathMap(PATH_MAP_COUNT); }, "GetPathMap"},
      {"get unset", [] { KUtil::GetPathMap(kUnsetMap); }, "GetPathMap"},
      {"name under unset", [] { KUtil::GetPathName(kUnsetMap, "x"); }, "GetPathMap"},
      {"set 0", [] { KUtil::SetPathMap(0, "/x"); }, "SetPathMap"},
      {"set 2", [] { KUtil::SetPathMap(PATH_MAP_INSTALL, "/x"); }, "SetPathMap"},
      {"set 64", [] { KUtil::SetPathMap(PATH_MAP_COUNT, "/x"); }, "SetPathMap"},
  };
  for (Case const& c : cases) {
    kbase_fixture::Raised raised = RaisedBy(c.call);
    EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT) << c.what;
    EXPECT_EQ(raised.mask, KB::TRACE_SUP_EXC) << c.what;
    EXPECT_EQ(raised.function, c.function) << c.what;
  }
}

// ---- texts and conversions ----

TEST_F(KUtilTest, ExpandAndLowerify) {
  std::string text = std::string("[$") + kKey + "$] [$undefined_k4u$]";
  EXPECT_EQ(Text(KUtil::ExpandMacros(text.c_str())),
            std::string("[") + kKeyValue + "] [$undefined_k4u$]");
  EXPECT_EQ(Text(KUtil::Lowerify("ABC/Def-1")), "abc/def-1");
}

TEST_F(KUtilTest, QuotifyAddsOnlyMissingQuotes) {
  struct Case {
    char const* text;
    char const* expected;
  } const cases[] = {
      {"abc", "\"abc\""}, {"\"abc\"", "\"abc\""}, {"\"abc", "\"abc\""}, {"abc\"", "\"abc\""},
      {"", "\"\""},       {"\"", "\"\""},         {"abcä", "\"abcä\""},
  };
  for (Case const& c : cases) EXPECT_EQ(Text(KUtil::Quotify(c.text)), c.expected) << c.text;
}

TEST_F(KUtilTest, FileTimeBecomesUnixSeconds) {
  constexpr unsigned long long kEpoch = 116444736000000000ull;
  struct Case {
    unsigned long long fileTime;
    unsigned long long seconds;
  } const cases[] = {
      {kEpoch, 0},
      {kEpoch + 10000000ull, 1},
      {kEpoch + 19999999ull, 1},
      {kEpoch + 1700000000ull * 10000000ull, 1700000000ull},
      {kEpoch - 1, 0},
      {0, 0},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(KUtil::ConvertWindowsFileTimeToUnixTime(KB::KQword(c.fileTime)).GetDword64(),
              c.seconds)
        << c.fileTime;
  }
}

TEST_F(KUtilTest, MemorySizeOfKernelBlocksOnly) {
  void* block = nullptr;
  ASSERT_EQ(SvcAllocateMemory(100, 0, "Sup: k4u test block", &block), SVC_OK);
  EXPECT_EQ(KUtil::GetMemorySize(block), 100u);
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  EXPECT_EQ(KUtil::GetMemorySize(nullptr), 0u);
}

TEST_F(KUtilTest, CommandLineOptionFoundAnywhereRegardlessOfCase) {
  char* line = SvcGetGlobalDataEx()->commandLine;
  std::string saved(line);
  std::strcpy(line, "krlintst -Debug.Level=3 -quiet");
  struct Case {
    char const* option;
    bool found;
  } const cases[] = {
      {"-debug.level=", true}, {"QUIET", true},    {"level=3 -q", true},
      {"-verbose", false},     {"-quiet ", false},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(KUtil::GlobalCheckCommandlineOption(c.option), c.found) << c.option;
  }
  std::strcpy(line, saved.c_str());
}

TEST_F(KUtilTest, AddressText) {
  _tagSYSADR address{};
  address.family = SYSADR_FAMILY_IPV4;
  address.address[0] = 127;
  address.address[3] = 1;
  address.port = 4711;
  EXPECT_EQ(Text(KUtil::GetStringFromAddress(&address)), "127.0.0.1:4711");
  address.family = SYSADR_FAMILY_EMPTY;
  kbase_fixture::Raised raised = RaisedBy([&] { KUtil::GetStringFromAddress(&address); });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.mask, KB::TRACE_SUP_EXC);
  EXPECT_EQ(raised.function, "GetStringFromAddress");
}

TEST_F(KUtilTest, OSClassPrefixes) {
  struct Case {
    unsigned int osType;
    char const* prefix;
  } const cases[] = {{8, "lin"}, {1, "dos"}, {0xFFFFFFFFu, "lin"}};
  for (Case const& c : cases) EXPECT_EQ(Text(KUtil::GetOSClassPrefix(c.osType)), c.prefix);
  kbase_fixture::Raised raised = RaisedBy([&] { KUtil::GetOSClassPrefix(14); });
  EXPECT_EQ(raised.code, SVC_NO_OS_PREFIX);
  EXPECT_EQ(raised.mask, KB::TRACE_SUP_EXC);
  EXPECT_EQ(raised.function, "GetOSClassPrefix");
}

TEST_F(KUtilTest, DisplaySizeIsTheKernelsShortSizeText) {
  char const* directory = std::getenv("KR_BIN_DIR");
  ASSERT_NE(directory, nullptr) << "KR_BIN_DIR names the directory of the built catalogs";
  ASSERT_EQ(PrvInitMessageManager(), SVC_OK);
  PrvSetResourceDirectory(directory);
  ASSERT_EQ(SvcLoadMessage(MSG_GROUP_SUPPORT, "xxxsup"), SVC_OK);
  for (unsigned long long value : {0ull, 10000ull, 10001ull, 1048577ull, 0x123456789ull}) {
    SVC_QWORD quantity{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
    char expected[512];
    ASSERT_EQ(SvcGetSizeStringFromQword(&quantity, sizeof expected, expected), SVC_OK);
    EXPECT_EQ(Text(KUtil::ConvertToDisplaySize(KB::KQword(value))), expected) << value;
  }
  EXPECT_NE(Text(KUtil::ConvertToDisplaySize(KB::KQword(10001ull))),
            Text(KUtil::ConvertToDisplaySize(KB::KQword(0x123456789ull))));
  SUP_IGNORE_STATUS(SvcUnloadMessage(MSG_GROUP_SUPPORT));
  PrvSetResourceDirectory(nullptr);
  PrvDeinitMessageManager();
}

// ---- shell commands ----

TEST_F(KUtilTest, ShellCommandExitCodes) {
  struct Case {
    char const* command;
    unsigned int wait;
    unsigned int exitCode;
  } const cases[] = {
      {"exit 0", kCommandWaitMs, 0},
      {"exit 2", kCommandWaitMs, 2},
      {"exit 255", kCommandWaitMs, 255},
      // "$$" is the macro escape of one "$".
      {"kill -9 $$$$", kCommandWaitMs, 128 + 9},
      // Not waited for: the exit code is not known and counts as 0.
      {"exit 3", 0, 0},
  };
  for (Case const& c : cases) {
    unsigned int exitCode = 0xDEADu;
    KUtil::ExecuteShellCommand(c.command, c.wait, 0, &exitCode);
    EXPECT_EQ(exitCode, c.exitCode) << c.command;
    EXPECT_TRUE(NoChildren()) << c.command;
  }
}

TEST_F(KUtilTest, ShellCommandExitCodeRaisedWithoutOutput) {
  EXPECT_NO_THROW(KUtil::ExecuteShellCommand("exit 0", kCommandWaitMs, 0, nullptr));
  EXPECT_NO_THROW(KUtil::ExecuteShellCommand("exit 2", 0, 0, nullptr));
  try {
    KUtil::ExecuteShellCommand("exit 2", kCommandWaitMs, 0, nullptr);
    ADD_FAILURE() << "no error for exit code 2";
  } catch (KB::KError const& error) {
    EXPECT_EQ(error.GetCcode(), 2u);
    EXPECT_EQ(error.GetType(), KB::KErrorBase::KB_ERROR);
    EXPECT_EQ(error.GetMessageMask(), KB::TRACE_CRITICAL);
    EXPECT_STREQ(error.GetFunction(), "ExecuteShellCommand");
    EXPECT_TRUE(error.GetInfo() == 2u);
    EXPECT_NE(std::string(error.GetDescription()).find("exit code 2"), std::string::npos);
  }
  EXPECT_TRUE(NoChildren());
}

TEST_F(KUtilTest, ShellCommandArgumentsStayApartFromTheCommand) {
  osux_fixture::TempDir dir;
  std::string out = dir / "args";
  std::string command = std::string("printf '%s|' \"$$\" \"$") + kKey + "$\" \"$@\" > \"$1\"";
  // Shell syntax and macro syntax in arguments must reach the command as plain bytes.
  std::vector<KString> arguments{out.c_str(), "a b", "x;exit 7", "$(id)", "$k4uValue$", "'\""};
  for (unsigned int wait : {kCommandWaitMs, 0u}) {
    std::filesystem::remove(out);
    unsigned int exitCode = 0xDEADu;
    KUtil::ExecuteShellCommand(command.c_str(), wait, 0, &exitCode, arguments);
    ASSERT_TRUE(handle_fixture::WaitUntil([&] {
      return ReadFile(out).find("\"|") != std::string::npos;
    })) << "wait "
        << wait;
    EXPECT_EQ(exitCode, 0u);
    std::string written = ReadFile(out);
    std::string expected =
        std::string("$|") + kKeyValue + "|" + out + "|a b|x;exit 7|$(id)|$k4uValue$|'\"|";
    EXPECT_EQ(written, expected) << "wait " << wait;
  }
  EXPECT_TRUE(NoChildren());
}

// True once the process has ended: gone, or a zombie left to whoever inherited it.
bool Ended(int pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

TEST_F(KUtilTest, ShellCommandKilledAfterItsWaitWithWhatItStarted) {
  osux_fixture::TempDir dir;
  std::string pidFile = dir / "pid";
  std::vector<KString> arguments{pidFile.c_str()};
  kbase_fixture::Raised raised = RaisedBy([&] {
    KUtil::ExecuteShellCommand("sleep 30 & echo $! > \"$1\"; wait", 300, 0, nullptr, arguments);
  });
  EXPECT_EQ(raised.code, SVC_COMMAND_KILLED);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, "ExecuteShellCommand");
  EXPECT_TRUE(NoChildren());
  int sleeper = std::atoi(ReadFile(pidFile).c_str());
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(handle_fixture::WaitUntil([&] { return Ended(sleeper); }));
}

TEST_F(KUtilTest, ShellCommandTraceLineLeavesOutExpandedValuesAndArguments) {
  SvcEnableMessage(KB::TRACE_SOFTBUS);
  std::string command = std::string("test \"$") + kKey + "$\" = \"$1\"";
  unsigned int exitCode = 0xDEADu;
  Mark();
  KUtil::ExecuteShellCommand(command.c_str(), kCommandWaitMs, 0, &exitCode, {kKeyValue});
  EXPECT_EQ(exitCode, 0u);
  std::vector<handle_fixture::TraceLine> lines = Lines("Executing shell command ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].traceClass, KB::TRACE_SOFTBUS);
  EXPECT_NE(lines[0].text.find("Executing shell command " + command), std::string::npos)
      << lines[0].text;
  EXPECT_TRUE(Lines(kKeyValue).empty());
}

// The line of a command still running names its whole seconds; a 64-bit count is one size
// letter to the product's formatter, which takes no doubled one.
TEST_F(KUtilTest, StillRunningLineNamesTheSeconds) {
  SvcEnableMessage(KB::TRACE_SOFTBUS);
  Mark();
  KUtil::detail::LogStillRunning(KString("sleep 600"), std::chrono::milliseconds(185900));
  std::vector<handle_fixture::TraceLine> lines = Lines("Shell command still running");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("Shell command still running after 185 s: sleep 600"),
            std::string::npos)
      << lines[0].text;
}

TEST_F(KUtilTest, ShellCommandTraceLineOnlyWhenEnabled) {
  SUP_IGNORE_STATUS(SvcDisableMessage(KB::TRACE_SOFTBUS));
  Mark();
  unsigned int exitCode = 0xDEADu;
  KUtil::ExecuteShellCommand("exit 0", kCommandWaitMs, 0, &exitCode);
  EXPECT_EQ(exitCode, 0u);
  EXPECT_TRUE(Lines("Executing shell command").empty());
}

// Signals the stop once the command has written its ready file (or the wait's bound ran out,
// so that the test never hangs); the time of the signal is kept.
class StopWhenReady {
 public:
  StopWhenReady(KUtil::KCommandStop& stop, std::string ready)
      : thread_([this, &stop, ready] {
          ready_ = handle_fixture::WaitUntil([&] { return !ReadFile(ready).empty(); });
          signalled_ = std::chrono::steady_clock::now();
          stop.Signal();
        }) {}
  ~StopWhenReady() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool ready_ = false;
  std::chrono::steady_clock::time_point signalled_;

 private:
  std::thread thread_;
};

TEST_F(KUtilTest, AStoppedShellCommandEndsAtSigtermOrIsKilledAfterTheGrace) {
  using std::chrono::milliseconds;
  struct Case {
    char const* name;
    char const* command;
    unsigned int graceMs;  // 0: the product's 10 s
    bool ignoresSigterm;
  } const cases[] = {
      {"ends at SIGTERM", "echo x > \"$1\"; sleep 1000", 0, false},
      // The ignored SIGTERM is inherited by the sleep as well: only SIGKILL ends them.
      {"ignores SIGTERM", "trap '' TERM; echo x > \"$1\"; sleep 1000", 300, true},
  };
  for (Case const& c : cases) {
    fault_points::Guard points;
    if (c.graceMs != 0) points.Set(KUtil::detail::kCommandKillGracePoint, c.graceMs);
    osux_fixture::TempDir dir;
    std::string ready = dir / "ready";
    KUtil::KCommandStop stop;
    StopWhenReady stopper(stop, ready);
    kbase_fixture::Raised raised = RaisedBy([&] {
      KUtil::ExecuteShellCommand(c.command, kCommandWaitMs, 0, nullptr, {ready.c_str()}, stop);
    });
    auto const ended = std::chrono::steady_clock::now();
    stopper.Join();
    ASSERT_TRUE(stopper.ready_) << c.name;
    EXPECT_EQ(raised.code, SVC_COMMAND_KILLED) << c.name;
    EXPECT_EQ(raised.function, "ExecuteShellCommand") << c.name;
    EXPECT_TRUE(NoChildren()) << c.name;
    auto const took = ended - stopper.signalled_;
    if (c.ignoresSigterm) {
      EXPECT_GE(took, milliseconds(c.graceMs)) << c.name << ": killed before its grace";
      EXPECT_LT(took, milliseconds(kCommandWaitMs)) << c.name << ": not killed after the grace";
    } else {
      EXPECT_LT(took, milliseconds(10000)) << c.name << ": waited out the grace";
    }
  }
}

TEST_F(KUtilTest, AStopSignalledBeforeTheCommandEndsItAtOnceUntilReset) {
  KUtil::KCommandStop stop;
  stop.Signal();
  auto const started = std::chrono::steady_clock::now();
  kbase_fixture::Raised raised = RaisedBy(
      [&] { KUtil::ExecuteShellCommand("sleep 1000", kCommandWaitMs, 0, nullptr, {}, stop); });
  EXPECT_EQ(raised.code, SVC_COMMAND_KILLED);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(10000));
  EXPECT_TRUE(NoChildren());
  stop.Reset();
  unsigned int exitCode = 0xDEADu;
  KUtil::ExecuteShellCommand("exit 4", kCommandWaitMs, 0, &exitCode, {}, stop);
  EXPECT_EQ(exitCode, 4u) << "a reset stop lets the command run to its end";
}

TEST_F(KUtilTest, AShellCommandStillRunningIsReportedEachPeriod) {
  SvcEnableMessage(KB::TRACE_SOFTBUS);
  fault_points::Guard points;
  points.Set(KUtil::detail::kCommandReportPeriodPoint, 20);
  Mark();
  KUtil::KCommandStop stop;
  bool reported = false;
  std::thread stopper([&] {
    reported = trace_.WaitFor("Shell command still running after ", 3);
    stop.Signal();
  });
  EXPECT_EQ(RaisedBy([&] {
              KUtil::ExecuteShellCommand("sleep 1000", kCommandWaitMs, 0, nullptr, {}, stop);
            }).code,
            SVC_COMMAND_KILLED);
  stopper.join();
  EXPECT_TRUE(reported) << "three reports of the running command";
  std::vector<handle_fixture::TraceLine> lines = Lines("Shell command still running after ");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].traceClass, KB::TRACE_SOFTBUS);
  EXPECT_NE(lines[0].text.find(": sleep 1000"), std::string::npos) << lines[0].text;
}

}  // namespace

namespace {

// ---- scrambler ----

TEST_F(KUtilTest, TwoLettersPerByteAndBackForAtMost63Bytes) {
  std::string const longest(63, 'x');
  struct Case {
    std::string text;
    std::string back;  // what Decrypt2 gives for the letters
  } const cases[] = {
      {"", ""},
      {"a", "a"},
      {"pass word:\xC3\xA4", "pass word:\xC3\xA4"},
      {longest, longest},
      {longest + "tail cut off", longest},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    std::string letters = Text(KUtil::Encrypt2(KString(c.text.c_str())));
    EXPECT_EQ(letters.size(), 2 * c.back.size());
    EXPECT_EQ(letters.find_first_not_of("ABCDEFGHIJKLMNOP"), std::string::npos);
    EXPECT_EQ(Text(KUtil::Decrypt2(KString(letters.c_str()))), c.back);
  }
}

TEST_F(KUtilTest, DecryptStopsAtTheFirstLetterOutOfRange) {
  std::string letters = Text(KUtil::Encrypt2(KString("abc")));
  ASSERT_EQ(letters.size(), 6u);
  std::string broken = letters.substr(0, 2) + "Z" + letters.substr(3);
  EXPECT_EQ(Text(KUtil::Decrypt2(KString(broken.c_str()))), "a");
  EXPECT_EQ(Text(KUtil::Decrypt2(KString("lowercase"))), "");
}

}  // namespace

namespace {

// ---- kernel lookups and remote nodes: what each failure raises ----

// Without the connection and driver managers no connection or support instance exists: the
// kernel answers 5 for their handle groups.
struct FailureCase {
  char const* function;
  std::function<void()> call;
  KB::TRACE_MESSAGE mask;
  unsigned int code;
};

TEST_F(KUtilTest, FailuresRaiseTheKernelsStatusUnderTheirTraceClass) {
  SVC_GUID unknown{0x1234, 0x5678, 0x9ABC, 0xDEF0};
  constexpr unsigned long long kNoConnection = 0;
  FailureCase const cases[] = {
      {"FindInstance", [&] { KUtil::FindInstance(unknown); }, KB::TRACE_SUP_EXC, SVC_NOT_FOUND},
      {"FindInstanceByDriver", [] { KUtil::FindInstanceByDriver(KString("nodriver")); },
       KB::TRACE_SUP_EXC, SVC_NOT_FOUND},
      {"GetCurrentHostObjectId", [] { KUtil::GetCurrentHostObjectId(false); }, KB::TRACE_CRITICAL,
       SVC_TYPE_MISMATCH},
      {"GetMessageMaskEx", [] { KUtil::GetMessageMaskEx(kNoConnection); }, KB::TRACE_SUP_EXC,
       SVC_TYPE_MISMATCH},
      {"SetMessageMaskEx", [] { KUtil::SetMessageMaskEx(kNoConnection, KString("1952")); },
       KB::TRACE_SUP_EXC, SVC_TYPE_MISMATCH},
      {"ExportSystemLogs", [] { KUtil::ExportSystemLogs(kNoConnection); }, KB::TRACE_CRITICAL,
       SVC_TYPE_MISMATCH},
      {"ReleaseSystemLogs", [] { KUtil::ReleaseSystemLogs(kNoConnection); }, KB::TRACE_CRITICAL,
       SVC_TYPE_MISMATCH},
  };
  for (FailureCase const& c : cases) {
    SCOPED_TRACE(c.function);
    kbase_fixture::Raised raised = RaisedBy(c.call);
    EXPECT_EQ(raised.code, c.code);
    EXPECT_EQ(raised.mask, static_cast<uint32_t>(c.mask));
    EXPECT_EQ(raised.function, c.function);
  }
}

}  // namespace
