// Tests of the environment manager: the identity it records from fixture trees, the kernel
// release numbers, the signals it blocks, environment variables and the host name, the
// millisecond clock, the UTC bias by zone and season, memory figures, and the
// running-program question by display.
#include "sup/environment.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "catalog_fixture.h"
#include "global_int.h"
#include "kernel_int.h"
#include "message_int.h"
#include "osux_fixture.h"
#include "sup/machinfo.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using osux_fixture::AddFakeProcess;
using osux_fixture::FixtureTree;
using osux_fixture::kFakePidBase;
using osux_fixture::OsRootTest;
using osux_fixture::TempDir;
using osux_fixture::WriteFile;
using namespace std::string_literals;

// Puts back the signal mask, the start flags and the root prefix that the start changes.
class EnvironmentStart : public OsRootTest {
 protected:
  // A null new set changes nothing, so this call only copies the thread's present mask into
  // saved_.
  void SetUp() override { ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &saved_), 0); }
  // The signal mask belongs to the thread and the tests run one after another in the same one, so
  // signals left blocked here would stay blocked in the tests that follow.
  void TearDown() override {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    PrvSetEnvironmentStartFlags(0);
    OsRootTest::TearDown();
  }
  // Reads the mask of the calling thread. The tests call the start on that same thread, so what it
  // blocked shows up here.
  static sigset_t Blocked() {
    sigset_t current;
    pthread_sigmask(SIG_SETMASK, nullptr, &current);
    return current;
  }

  sigset_t saved_;
};

TEST_F(EnvironmentStart, RecordsTheIdentity) {
  SetRoot(FixtureTree("issue/debian"));
  ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
  const _tagSVCOSIDENTITY* identity = PrvGetOsIdentity();
  EXPECT_EQ(identity->osType, 8u);
  EXPECT_EQ(identity->osSubType, 0u);
  EXPECT_EQ(identity->osFlags, 0u);
  EXPECT_STREQ(identity->osName, "lin");
  EXPECT_STREQ(identity->modulePattern, "lib$prefix$lin%s.so");
  // The escapes stand as a backslash and a letter, as in the issue text itself. They are not
  // expanded to a terminal name or a line break.
  EXPECT_STREQ(identity->osIssue, "Debian GNU/Linux 12 \\n \\l");
  const std::string processor = identity->osProcessor;
  EXPECT_TRUE(processor == "x86" || processor == "x86_64") << processor;
  EXPECT_GE(identity->osMajorVersion, 2u) << "the running kernel's release";
  EXPECT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
}

// The starts follow one another without a deinit between them, so each has to replace the issue
// the last one recorded: the final case expects an empty text right after one of 126 characters.
TEST_F(EnvironmentStart, IssueIsTheFirstLineOfTwoCharacters) {
  const struct {
    const char* tree;
    std::string issue;
  } cases[] = {
      {"issue/debian", "Debian GNU/Linux 12 \\n \\l"},
      {"issue/blank-first", "Red Hat Enterprise Linux Server release 5.2 (Tikanga)"},
      {"issue/one-char", "x"},
      {"issue/empty-lines", ""},
      {"issue/last-line", "z"},
      {"issue/long", std::string(126, 'W')},  // 127 bytes, cut before a two-byte character
      {"disks", ""},                          // no issue file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    SetRoot(FixtureTree(c.tree));
    ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
    EXPECT_EQ(PrvGetOsIdentity()->osIssue, c.issue);
  }
}

// Parsing ends at the first character that fits neither number: "10.0-rc1" gives 10 and 0. A
// missing minor number reads as 0, as in "5", and text without numbers gives 0 and 0.
TEST(KernelRelease, FirstTwoNumbers) {
  const struct {
    const char* release;
    uint32_t major;
    uint32_t minor;
  } cases[] = {
      {"2.6.18-92.el5", 2, 6}, {"3.10.0", 3, 10}, {"6.1.0-13-amd64", 6, 1},
      {"4.19", 4, 19},         {"5", 5, 0},       {"10.0-rc1", 10, 0},
      {"x.y", 0, 0},           {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    // No case expects 99, so an output the parser leaves unset fails the test even where 0 is
    // expected.
    uint32_t major = 99;
    uint32_t minor = 99;
    PrvParseKernelRelease(c.release, &major, &minor);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
  }
}

class KernelReleaseText : public OsRootTest {};

TEST_F(KernelReleaseText, IsTheFirstLineOfTheReleaseFileBeneathTheRoot) {
  const struct {
    const char* content;  // null: no release file
    uint32_t size;
    uint32_t status;
    const char* release;
  } cases[] = {
      {"2.6.18-8.el5\n", 64, SVC_OK, "2.6.18-8.el5"},
      {"6.1.0-18-amd64\n", 64, SVC_OK, "6.1.0-18-amd64"},
      {"6.1.0-18-amd64", 6, SVC_OK, "6.1.0"},
      {"", 64, SVC_NOT_HANDLED, ""},
      {nullptr, 64, SVC_NOT_HANDLED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content != nullptr ? c.content : "(none)");
    // Each case gets a fresh root, so the case without a release file cannot find the one written
    // by an earlier case.
    TempDir root;
    if (c.content != nullptr) WriteFile(root.path() / "proc/sys/kernel/osrelease", c.content);
    SetRoot(root.path());
    // The old text shows that a failed read empties the buffer too. The size counts the
    // terminator: with 6, five characters of "6.1.0-18-amd64" fit, which leaves "6.1.0".
    char release[64] = "x";
    EXPECT_EQ(OsdGetKernelRelease(c.size, release), c.status);
    EXPECT_STREQ(release, c.release);
  }
}

// Only the exact text "x86_64" keeps its name. Everything else becomes "x86", even the same name
// with a blank after it, another architecture or an empty string.
TEST(MachineName, GivesTheProcessorName) {
  const struct {
    const char* machine;
    const char* processor;
  } cases[] = {{"x86_64", "x86_64"}, {"i686", "x86"},    {"i386", "x86"},
               {"aarch64", "x86"},   {"x86_64 ", "x86"}, {"", "x86"}};
  for (const auto& c : cases) EXPECT_STREQ(PrvProcessorName(c.machine), c.processor) << c.machine;
}

// A thread raises these on itself by a bad access, a trap or an abort. They must stay out of the
// blocked set, because a fault that hits while its signal is blocked cannot reach a handler.
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
const int kReceivedSignals[] = {SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                SIGPIPE, SIGCHLD, SIGALRM, SIGIO};

TEST(KernelSignals, AllButTheFaultsAndOptionallyInterrupt) {
  for (bool keepInterrupt : {false, true}) {
    SCOPED_TRACE(keepInterrupt);
    // Left uninitialized on purpose of the check: the fill has to set up the whole set itself and
    // cannot count on an empty one.
    sigset_t set;
    PrvFillKernelSignalSet(keepInterrupt, &set);
    // sigismember gives -1 for an invalid signal, so the result is compared with 0 or 1 exactly
    // and not taken as true or false.
    for (int fault : kFaultSignals) EXPECT_EQ(sigismember(&set, fault), 0) << fault;
    for (int received : kReceivedSignals) EXPECT_EQ(sigismember(&set, received), 1) << received;
    EXPECT_EQ(sigismember(&set, SIGINT), keepInterrupt ? 0 : 1);
  }
}

// The start runs the computer-model probe; on an appliance the product file names the model.
TEST_F(EnvironmentStart, ProbesTheComputerModel) {
  TempDir root;
  const fs::path reader = root.path() / "sbin/dmidecode";
  fs::create_directories(reader.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the script is complete
  // on disk before the start runs it. The doubled backslashes reach the shell's printf, which
  // turns them into line breaks and tabs; the single ones end the script's own lines.
  std::ofstream(reader) << "#!/bin/sh\nprintf 'System Information\\n\\tManufacturer: Acme\\n"
                           "\\tProduct Name: Box 9\\n'\n";
  // A file made by a stream has no execute permission, and the probe could not run it without
  // this.
  fs::permissions(reader, fs::perms::owner_all);
  SetRoot(root.path());
  ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
  EXPECT_STREQ(PrvGetComputerManufacturer(), "Acme");
  EXPECT_STREQ(PrvGetComputerModelName(), "Box 9");

  fs::create_directories(root.path() / "etc/marlov");
  // The script stays in place, so this start also shows that the product file wins over it and
  // that new values replace the old. The blanks, the tab and the second line must all be gone from
  // the model name.
  std::ofstream(root.path() / "etc/marlov/product") << "  Appliance 7\t\nsecond\n";
  ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
  EXPECT_STREQ(PrvGetComputerManufacturer(), "Marlov NetWorks");
  EXPECT_STREQ(PrvGetComputerModelName(), "Appliance 7");
}

TEST_F(EnvironmentStart, BlocksTheKernelSignalsInTheCallingThread) {
  ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
  sigset_t blocked = Blocked();
  for (int fault : kFaultSignals) EXPECT_EQ(sigismember(&blocked, fault), 0) << fault;
  for (int received : kReceivedSignals) EXPECT_EQ(sigismember(&blocked, received), 1);
  EXPECT_EQ(sigismember(&blocked, SIGINT), 1);
}

TEST_F(EnvironmentStart, EmbeddedStartLeavesInterruptDeliverable) {
  // The flags go in before the start, which decides by them what to block. With this bit set
  // SIGINT stays deliverable, while SIGTERM is blocked as usual.
  PrvSetEnvironmentStartFlags(0x80000000u);
  ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
  sigset_t blocked = Blocked();
  EXPECT_EQ(sigismember(&blocked, SIGINT), 0);
  EXPECT_EQ(sigismember(&blocked, SIGTERM), 1);
}

// Sets a variable for one test and removes it afterwards.
class Variable {
 public:
  // A null value makes sure the name is unset for the object's lifetime, whatever the process
  // inherited. Otherwise the value replaces an existing one.
  Variable(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // The variable is removed and no earlier value comes back, so this suits only names made for a
  // test.
  ~Variable() { unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

TEST(EnvironmentString, ValuesAreCutAtWholeCharacters) {
  const std::string name = "KR_ENV_TEST_" + std::to_string(getpid());
  // The text takes 6 bytes, since its second character takes two, and 7 with the terminator. Size
  // 3 has room for two bytes, but the second would be half of that character, so only "h" is
  // given; size 4 holds the character whole.
  Variable set(name.c_str(), "h\xC3\xA9llo");
  const struct {
    uint32_t size;
    const char* text;
  } cases[] = {{32, "h\xC3\xA9llo"},
               {7, "h\xC3\xA9llo"},
               {6, "h\xC3\xA9ll"},
               {4, "h\xC3\xA9"},
               {3, "h"},
               {2, "h"},
               {1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[32];
    // The fill makes a missing terminator visible as extra x's after the text.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(OsdGetEnvironmentString(name.c_str(), c.size, buffer), SVC_OK);
    EXPECT_STREQ(buffer, c.text);
  }
  // With size 0 there is no room even for a terminator, so the call must succeed without writing a
  // byte.
  char untouched = 'x';
  EXPECT_EQ(OsdGetEnvironmentString(name.c_str(), 0, &untouched), SVC_OK);
  EXPECT_EQ(untouched, 'x');
}

TEST(EnvironmentString, UnsetAndEmptyVariables) {
  const std::string name = "KR_ENV_TEST_" + std::to_string(getpid());
  char buffer[8] = "xxxxxxx";
  {
    // An unset variable and an empty one both leave an empty buffer; only the status tells them
    // apart.
    Variable unset(name.c_str(), nullptr);
    EXPECT_EQ(OsdGetEnvironmentString(name.c_str(), sizeof buffer, buffer), SVC_NO_MORE);
    EXPECT_STREQ(buffer, "");
  }
  // Filled again, so that the empty text below comes from the second call and is not left over
  // from the first.
  std::strcpy(buffer, "xxxxxxx");
  Variable empty(name.c_str(), "");
  EXPECT_EQ(OsdGetEnvironmentString(name.c_str(), sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "");
}

TEST(MachineName, IsTheHostNameCutToTheBuffer) {
  // gethostname need not terminate a name it cuts. The zeroed array and the byte held back keep
  // the expected text terminated.
  char expected[256] = {};
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  char buffer[256];
  ASSERT_EQ(OsdGetLocalMachineName(sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, expected);
  // Three bytes hold two characters and the terminator: a host named "build" would give "bu".
  char small[3];
  ASSERT_EQ(OsdGetLocalMachineName(sizeof small, small), SVC_OK);
  EXPECT_EQ(std::string(small), std::string(expected).substr(0, 2));
}

TEST(MillisecondClock, FollowsTheMonotonicClock) {
  struct timespec before {};
  clock_gettime(CLOCK_MONOTONIC, &before);
  uint32_t reading = 0;
  ASSERT_EQ(OsdGetTimeInMilliseconds(&reading), SVC_OK);
  // The cast wraps the count at 2^32 milliseconds, about 49.7 days, and the unsigned difference
  // below stays right across the wrap: a reading of 5 against an expected 4294967290 gives 11. A
  // reading that lies behind gives a huge difference and fails.
  uint32_t expected = static_cast<uint32_t>(before.tv_sec * 1000 + before.tv_nsec / 1000000);
  EXPECT_LT(reading - expected, 1000u) << "unsigned difference from the monotonic clock";
  uint32_t later = 0;
  ASSERT_EQ(OsdGetTimeInMilliseconds(&later), SVC_OK);
  EXPECT_LT(later - reading, 1000u);
}

class UtcBias : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    hadZone_ = zone != nullptr;
    // Copied, because a later setenv may invalidate the pointer that getenv gave.
    if (hadZone_) savedZone_ = zone;
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", savedZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it last read. This makes it take up the restored TZ, so the
    // last case's zone does not linger.
    tzset();
  }

  // Keeps an unset TZ apart from an empty one, as the C library treats the two differently.
  bool hadZone_ = false;
  std::string savedZone_;
};

constexpr int64_t kWinter = 1610712000;  // 2021-01-15 12:00 UTC
constexpr int64_t kSummer = 1626350400;  // 2021-07-15 12:00 UTC

// The bias is the minutes to add to local time to reach UTC, so zones east of Greenwich are
// negative: "IST-5:30" gives -(5 * 60 + 30) = -330. Summer time takes an hour off, from 300 to 240
// for "EST5EDT".
TEST_F(UtcBias, IsTheOffsetInForceAtTheMoment) {
  const struct {
    const char* zone;
    int32_t winter;
    int32_t summer;
  } cases[] = {
      {"UTC0", 0, 0},
      {"EST5", 300, 300},
      {"EST5EDT,M3.2.0,M11.1.0", 300, 240},
      {"CET-1CEST,M3.5.0,M10.5.0/3", -60, -120},
      {"IST-5:30", -330, -330},
      {"<+0545>-5:45", -345, -345},
      {"NST3:30NDT,M3.2.0,M11.1.0", 210, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    // No tzset follows here, so the function under test has to notice the changed TZ by itself.
    setenv("TZ", c.zone, 1);
    int32_t bias = 12345;
    ASSERT_EQ(PrvGetUtcBiasAt(kWinter, &bias), SVC_OK);
    EXPECT_EQ(bias, c.winter);
    ASSERT_EQ(PrvGetUtcBiasAt(kSummer, &bias), SVC_OK);
    EXPECT_EQ(bias, c.summer);
  }
  // This zone has no summer time, so the bias of the present moment is 300 on whatever day the
  // test runs.
  setenv("TZ", "EST5", 1);
  int32_t now = 0;
  ASSERT_EQ(OsdGetUtcBiasTime(&now), SVC_OK);
  EXPECT_EQ(now, 300);
}

TEST(SystemResources, TotalAndFreeMemory) {
  SVC_QWORD total{};
  SVC_QWORD available{};
  ASSERT_EQ(OsdGetSystemResources(&total, &available), SVC_OK);
  // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
  const uint64_t totalBytes = (static_cast<uint64_t>(total.high) << 32) | total.low;
  const uint64_t freeBytes = (static_cast<uint64_t>(available.high) << 32) | available.low;
  EXPECT_GE(totalBytes, 64ull << 20);
  EXPECT_GT(freeBytes, 0u);
  EXPECT_LE(freeBytes, totalBytes);
  // Either output may be null, and so may both.
  EXPECT_EQ(OsdGetSystemResources(nullptr, nullptr), SVC_OK);
  SVC_QWORD only{};
  EXPECT_EQ(OsdGetSystemResources(&only, nullptr), SVC_OK);
  // Both halves are tested together, since the low half alone is 0 when the amount is a multiple
  // of 4 GiB.
  EXPECT_NE(only.low | only.high, 0u);
}

TEST(Debugger, IsNotAvailable) {
  EXPECT_EQ(OsdEnterDebugger(), SVC_NOT_HANDLED);
}

class InstanceRunning : public OsRootTest {
 protected:
  void SetUp() override {
    // The s suffix keeps the zero byte that ends the entry, as in a process's environ file; a
    // plain C string would lose it.
    AddFakeProcess(root_.path(), {kFakePidBase + 1, "/opt/kr/gui", 1, "DISPLAY=:1\0"s});
    AddFakeProcess(root_.path(), {kFakePidBase + 2, "/opt/kr/tool", 1, "LANG=C\0"s});
    SetRoot(root_.path());
  }
  void TearDown() override {
    unsetenv("DISPLAY");
    OsRootTest::TearDown();
  }

  TempDir root_;
};

// With sameSession set, a caller on ":1" finds "gui", which has that display, but not "tool",
// which has none. With it clear the display does not matter. A caller without a display has
// nothing to compare, so it finds both programs.
TEST_F(InstanceRunning, SameSessionComparesTheCallersDisplay) {
  const struct {
    const char* display;  // the caller's; null: not set
    const char* name;
    uint32_t sameSession;
    uint32_t running;
  } cases[] = {
      {":1", "gui", 1, 1},    {":1", "tool", 1, 0},     {":1", "tool", 0, 1},
      {":0", "gui", 1, 0},    {":0", "gui", 0, 1},      {nullptr, "tool", 1, 1},
      {nullptr, "gui", 1, 1}, {nullptr, "other", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.display != nullptr ? c.display : "-"));
    if (c.display != nullptr) {
      setenv("DISPLAY", c.display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    EXPECT_EQ(OsdIsInstanceRunning(c.name, c.sameSession), c.running);
  }
}

// The default installation directory comes from the support catalog with its macros expanded.
class DefaultInstallDirectory : public ::testing::Test {
 protected:
  // The managers start in this order and TearDown stops them in reverse, so each one stops before
  // those started ahead of it.
  void SetUp() override {
    ASSERT_EQ(OsdInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitHandleManager(), SVC_OK);
  }
  void TearDown() override {
    PrvSetResourceDirectory(nullptr);
    PrvDeinitHandleManager();
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
    OsdDeinitSemaphoreManager();
  }
};

TEST_F(DefaultInstallDirectory, IsTheCatalogTextExpandedAndCut) {
  // The directory has to be set before the load, which looks there for the catalog.
  PrvSetResourceDirectory(catalog_fixture::ProgramDirectory().c_str());
  ASSERT_EQ(PrvSupLoadMessage(), SVC_OK);
  const struct {
    // Counts the terminator: size 10 leaves nine characters, "/opt/marl", and size 1 leaves only
    // the terminator.
    uint32_t size;
    const char* expected;
  } kCases[] = {{4096, "/opt/marlov/korrinserverbackup"}, {10, "/opt/marl"}, {1, ""}};
  for (const auto& c : kCases) {
    // One byte more than the size passed on. The last byte is a guard that must still hold its
    // fill after the call.
    std::string buffer(c.size + 1, '\x7F');
    EXPECT_EQ(OsdGetDefaultInstallDirectory(c.size, buffer.data()), SVC_OK) << c.size;
    EXPECT_STREQ(buffer.c_str(), c.expected) << c.size;
    EXPECT_EQ(buffer[c.size], '\x7F') << "wrote past the size " << c.size;
  }
  EXPECT_EQ(PrvSupUnloadMessage(), SVC_OK);
}

}  // namespace
