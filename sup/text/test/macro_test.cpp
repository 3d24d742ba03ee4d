// Tests of macro expansion: the placeholder syntax, the built-in list, the bound of the
// destination, custom keys in contexts and the global context, the order of the sources, the
// restricted form for outside text, generic mode, self-reference, allocation failures,
// concurrent change and expansion, and the manager's stop.
#include "sup/macro.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "catalog_fixture.h"
#include "datetime_fixture.h"
#include "file_int.h"
#include "global_int.h"
#include "kernel_int.h"
#include "kprofile_fixture.h"
#include "macro_int.h"
#include "memory_int.h"
#include "message_int.h"
#include "osux_fixture.h"
#include "sup/environment.h"
#include "sup/event.h"
#include "sup/handle.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace {

// The site that expansion gives as long as no custom key named "website" replaces it; tests of
// both fixtures compare with it.
constexpr char kWebsite[] = "http://www.marlov.example";
constexpr char kEnvironmentName[] = "KR_MACRO_TEST_VARIABLE";

// The kernel underneath the macro manager: memory, handles and the environment manager's
// operating-system identity (read from a fixture tree).
class MacroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a null new set the call just reads the signal mask, which TearDown puts back after the
    // managers have stopped.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &savedSignals_), 0);
    ASSERT_EQ(OsdInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitHandleManager(), SVC_OK);
    // The prefix must be in place before the environment manager starts, or the identity would
    // come from the machine that runs the tests.
    ASSERT_EQ(PrvSetOsRootPrefix(osux_fixture::FixtureTree("issue/debian").c_str()), SVC_OK);
    ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
    ASSERT_EQ(PrvInitMacroManager(), SVC_OK);
  }

  // Stops the managers in the reverse order of their start. Generic mode, the root prefix and the
  // environment variable belong to the whole process, so they are reset as well.
  void TearDown() override {
    PrvDeinitMacroManager();
    SUP_IGNORE_STATUS(SvcSetOemGeneric(0));
    OsdDeinitEnvironmentManager();
    SUP_IGNORE_STATUS(PrvSetOsRootPrefix(""));
    PrvDeinitHandleManager();
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
    OsdDeinitSemaphoreManager();
    pthread_sigmask(SIG_SETMASK, &savedSignals_, nullptr);
    unsetenv(kEnvironmentName);
  }

  // Expansion works in place, so the text is copied with its terminator into a buffer roomier than
  // one value. Context 0 means the global keys alone. The status is checked with EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  static std::string Expand(const std::string& text, SVC_HANDLE context = 0) {
    std::vector<char> buffer(MACRO_VALUE_BYTES * 4, '\0');
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    EXPECT_EQ(SvcExpandStringEx(context, static_cast<uint32_t>(buffer.size()), buffer.data()),
              SVC_OK);
    return buffer.data();
  }

  // The counterpart of Expand for the restricted form, which takes no context; its buffer holds
  // one value.
  static std::string ExpandBuiltIn(const std::string& text) {
    std::vector<char> buffer(MACRO_VALUE_BYTES, '\0');
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    EXPECT_EQ(SvcExpandBuiltInString(static_cast<uint32_t>(buffer.size()), buffer.data()), SVC_OK);
    return buffer.data();
  }

  // Tests take this count before and after an operation to find blocks that it leaked or freed.
  static uint32_t BlocksInUse() {
    PRV_MEMORY_STATISTICS statistics{};
    PrvGetMemoryStatistics(&statistics);
    return statistics.blocksInUse;
  }

  sigset_t savedSignals_;
};

struct ExpansionCase {
  const char* text;
  const char* expected;
};

// Placeholder syntax on the built-in list.
TEST_F(MacroTest, PlaceholderSyntax) {
  // The longest name that is looked up and the first that is too long, one byte apart.
  const std::string longName(62, 'n');
  const std::string tooLong(63, 'n');
  // An unknown name stays as text, and its closing "$" is free to open the next placeholder: in
  // "cost $5 for $os$" the name "5 for " is unknown, so "$os$" still expands. In "$$os$" the first
  // two dollars make one, which leaves "os$" without an opening dollar.
  const ExpansionCase kCases[] = {
      {"cost $5 for $os$", "cost $5 for lin"},
      {"$$", "$"},
      {"a$$b", "a$b"},
      {"$$$$", "$$"},
      {"$$os$", "$os$"},
      {"$nosuchname$os$", "$nosuchnamelin"},
      {"$PREFIX$", "kr"},
      {"$prefix$", "kr"},
      {"$PreFix$$OS$", "krlin"},
      {"$os", "$os"},
      {"$os$ and $prefix", "lin and $prefix"},
      {"$1$os$", "$1lin"},
      {"$9", "$9"},
      {"no placeholder", "no placeholder"},
      {"", ""},
      {"lib$prefix$lin%s.so", "libkrlin%s.so"},
  };
  for (const ExpansionCase& c : kCases) EXPECT_EQ(Expand(c.text), c.expected) << c.text;

  // A name of 63 bytes or more is never looked up; its closing "$" opens the next one.
  EXPECT_EQ(Expand("$" + tooLong + "$os$"), "$" + tooLong + "lin");
  ASSERT_EQ(SvcSetCustomKey(0, longName.c_str(), "long"), SVC_OK);
  // Defining the 63-byte key succeeds, so the last check below shows that the limit lies in the
  // expansion and not in the table of keys.
  ASSERT_EQ(SvcSetCustomKey(0, tooLong.c_str(), "never"), SVC_OK);
  EXPECT_EQ(Expand("$" + longName + "$"), "long");
  EXPECT_EQ(Expand("$" + tooLong + "$"), "$" + tooLong + "$");
}

TEST_F(MacroTest, IdentityAndVersionPlaceholders) {
  // This fixture sets no language, session or port, so "eng", "primary" and "0" are what an empty
  // record gives. The minor version is padded to "09" on its own but not inside "8.9.00". The
  // brackets make placeholders with an empty value visible.
  const ExpansionCase kCases[] = {
      {"$product$", "Korrin Server Backup"},
      {"$mfg$", "Marlov Networks, Inc."},
      {"$mfgRegistry$", "Korrin Labs, Inc."},
      {"$productRegistry$", "Korrin Backup"},
      {"$programGroup$", "Marlov"},
      {"$oldprefix$", "rk"},
      {"$inifile$", "krconfig.ini"},
      {"$tracefile$", "krtrace"},
      {"$serviceName$", "KRBackup"},
      {"$quickaccess$", "Quick Access"},
      {"$producttv$ ($prefixtv$)", "Korrin Trovel (tv)"},
      {"$buildnumber$", "59646"},
      {"$vermajor$", "8"},
      {"$verminor$", "09"},
      {"$verinfo$", "8.9.00"},
      {"$verinfowithbuild$", "8.9.00.59646"},
      {"$verinforegistry$", "8.9.00"},
      {"[$verdate$][$servicepack$][$copyright2$][$dbgcrt$]", "[][][][]"},
      {"$mfgDir$/$productDir$", "marlov/korrinserverbackup"},
      {"$lngId$", "eng"},
      {"$userguide$", "krusreng.pdf"},
      {"$userguideeng$", "krusreng.pdf"},
      {"$website$", kWebsite},
      {"$websupport$", "http://www.marlov.example/support"},
      {"$webDocumentation$", "http://www.marlov.example/documentation"},
      {"$webupdate$", "http://www.marlov.example/downloads/update/server-backup"},
      {"$webupgrade$", "http://www.marlov.example/products/server-backup"},
      {"$webReleaseNotes$",
       "http://releasenotes.marlov.example/cgi-bin/"
       "view_release_notes.cgi?type=qtv&version=8.9.00.59646"},
      {"$pathSep$", "/"},
      {"$buildproc$", "x86_64"},
      {"$sessionInstance$", "primary"},
      {"$masterPort$", "0"},
  };
  ASSERT_EQ(SvcIsDebugBuild(), 0u) << "the version texts below are those of a release build";
  for (const ExpansionCase& c : kCases) EXPECT_EQ(Expand(c.text), c.expected) << c.text;
}

TEST_F(MacroTest, OperatingSystemAndThreadPlaceholders) {
  // Expected values are taken from the identity itself, so they follow the fixture tree if it
  // changes.
  const _tagSVCOSIDENTITY* identity = PrvGetOsIdentity();
  EXPECT_EQ(Expand("$os$"), "lin");
  EXPECT_EQ(Expand("$osproc$"), identity->osProcessor);
  EXPECT_EQ(Expand("$osvermajor$.$osverminor$"), std::to_string(identity->osMajorVersion) + "." +
                                                     std::to_string(identity->osMinorVersion));
  // Expansion runs on the calling thread, so both sides see the same id.
  EXPECT_EQ(Expand("$threadId$"), std::to_string(SvcGetCurrentThreadIdEx()));
}

// The node name and the session fields come from the global record once their managers set
// them; until the node is named, the machine's name stands for it.
TEST_F(MacroTest, NodeAndSessionPlaceholdersFollowTheGlobalRecord) {
  // At this point the node has no name, so both placeholders must give what the operating system
  // calls the machine.
  char machine[256];
  ASSERT_EQ(OsdGetLocalMachineName(sizeof machine, machine), SVC_OK);
  EXPECT_EQ(Expand("$nodename$"), machine);
  EXPECT_EQ(Expand("$currentHostName$"), machine);

  // The test writes the fields itself in place of the managers that own them. Expansion must read
  // them anew at each call, since the same placeholders gave other values a moment ago.
  _tagSVCGLOBALDATA* data = SvcGetGlobalDataEx();
  std::snprintf(data->nodeName, sizeof data->nodeName, "%s", "backup-node-7");
  std::snprintf(data->languageId, sizeof data->languageId, "%s", "ger");
  data->isSecondary.store(1);
  data->masterPort.store(3818);
  EXPECT_EQ(Expand("$nodename$ $currentHostName$"), "backup-node-7 backup-node-7");
  EXPECT_EQ(Expand("$lngId$ $userguide$"), "ger krusrger.pdf");
  EXPECT_EQ(Expand("$sessionInstance$:$masterPort$"), "secondary:3818");
  // TearDown does not clear these fields, and later tests count on the empty record.
  data->nodeName[0] = '\0';
  data->languageId[0] = '\0';
  data->isSecondary.store(0);
  data->masterPort.store(0);
}

TEST_F(MacroTest, PathPlaceholdersGiveThePathMaps) {
  ASSERT_EQ(PrvSetFixedPathMap(PATH_MAP_PROGRAM, "/opt/marlov/bin"), SVC_OK);
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, "/var/tmp/kr"), SVC_OK);
  EXPECT_EQ(Expand("$pathRoot$"), "/opt/marlov/bin");
  // The two dollars in the middle are no escape: the first closes "pathTemp" and is used up, so
  // the second opens "pathSep".
  EXPECT_EQ(Expand("$pathTemp$$pathSep$x"), "/var/tmp/kr/x");
  EXPECT_EQ(Expand("[$pathInstallFrom$]"), "[]") << "an unset path map gives an empty text";
  // The command starts with the program path, so it must follow the map set above.
  EXPECT_EQ(Expand("$executeScript$"), "/opt/marlov/bin/krlincsc -script");
  // Path maps outlast the fixture, and its TearDown leaves them alone, so the test empties both
  // itself.
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, nullptr), SVC_OK);
  ASSERT_EQ(PrvSetFixedPathMap(PATH_MAP_PROGRAM, ""), SVC_OK);
}

TEST_F(MacroTest, DateAndTimeFollowTheKernelClock) {
  // A fixed local time makes the result predictable and shows the zero padding: month 9 gives
  // "09", and 13:05:09 gives "130509".
  datetime_test::TestClock::local = datetime_test::TimeOf(2010, 9, 1, 13, 5, 9);
  datetime_test::TestClock::localStatus = 0;
  datetime_test::TestClock::Install();
  EXPECT_EQ(Expand("$date$-$time$"), "20100901-130509");
  // The checks above are EXPECTs, so this line is reached even when one fails and no later test
  // sees the fixed clock.
  datetime_test::TestClock::Remove();
}

// The in-place result never passes the buffer: a replacement that would not fit stays a
// placeholder, and later ones are still expanded.
TEST_F(MacroTest, ExpansionIsBoundedByTheBuffer) {
  // Replacement goes from left to right, and each step must fit by itself. The product takes 20
  // bytes, " $os$" 5 and the terminator 1, so 26 are needed. With 25 the product is skipped, even
  // though the finished text would fit.
  const std::string text = "$product$ $os$";  // 14 bytes
  const struct {
    uint32_t size;
    uint32_t status;
    const char* expected;
  } kCases[] = {
      {26, SVC_OK, "Korrin Server Backup lin"},
      {25, SVC_OK, "$product$ lin"},  // the product needs 26 while "$os$" is still there
      {15, SVC_OK, "$product$ lin"},
      {14, SVC_BAD_ARGUMENT, "$product$ $os$"},  // not terminated within the size
      {0, SVC_BAD_ARGUMENT, "$product$ $os$"},
  };
  constexpr size_t kGuard = 32;
  for (const auto& c : kCases) {
    // The guard bytes also make room for the whole text when the reported size is 14 or 0, since
    // the copy below always writes 15 bytes.
    std::vector<char> buffer(c.size + kGuard, '\x7F');
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    EXPECT_EQ(SvcExpandString(c.size, buffer.data()), c.status) << c.size;
    EXPECT_STREQ(buffer.data(), c.expected) << c.size;
    size_t intact = 0;
    // Counting starts behind both the reported size and the 15 bytes copied in, as the test itself
    // overwrote part of the guard in the two smallest cases.
    for (size_t i = std::max<size_t>(c.size, text.size() + 1); i < buffer.size(); ++i) {
      intact += buffer[i] == '\x7F';
    }
    EXPECT_EQ(intact, buffer.size() - std::max<size_t>(c.size, text.size() + 1)) << c.size;
  }
  EXPECT_EQ(SvcExpandString(16, nullptr), SVC_BAD_ARGUMENT);
}

// A replacement is cut to the replacement area; the whole text grows no further than its
// buffer allows.
TEST_F(MacroTest, LongValuesAreCutToTheReplacementArea) {
  const std::string value(3000, 'v');
  ASSERT_EQ(SvcSetCustomKey(0, "big", value.c_str()), SVC_OK);
  // One byte of the area goes to the terminator. The closing bracket shows that the text behind a
  // cut value is kept.
  EXPECT_EQ(Expand("<$big$>"), "<" + std::string(MACRO_VALUE_BYTES - 1, 'v') + ">");
}

TEST_F(MacroTest, SourcesAreAskedInOrder) {
  ASSERT_EQ(setenv(kEnvironmentName, "from-environment", 1), 0);
  // The variable is in lower case because environment names must match exactly; "PREFIX" would not
  // compete with "$prefix$" and the check would prove nothing.
  ASSERT_EQ(setenv("prefix", "env-prefix", 1), 0);
  EXPECT_EQ(Expand(std::string("$") + kEnvironmentName + "$"), "from-environment");
  EXPECT_EQ(Expand("$kr_macro_test_variable$"), "$kr_macro_test_variable$")
      << "environment names keep their case";
  EXPECT_EQ(Expand("$prefix$"), "kr") << "built-ins come before the environment";

  // Keys with the names used above now beat both the environment and the built-in list, which
  // gives the order custom keys, built-ins, environment.
  ASSERT_EQ(SvcSetCustomKey(0, kEnvironmentName, "global-key"), SVC_OK);
  ASSERT_EQ(SvcSetCustomKey(0, "PREFIX", "zz"), SVC_OK);
  EXPECT_EQ(Expand(std::string("$") + kEnvironmentName + "$"), "global-key");
  EXPECT_EQ(Expand("$prefix$"), "zz") << "custom keys come before the built-ins";
  // TearDown removes the other variable but not this one.
  unsetenv("prefix");
}

TEST_F(MacroTest, ContextKeysHideGlobalKeysForThatContextOnly) {
  SVC_HANDLE context = 0;
  ASSERT_EQ(SvcAllocateMacroContext("Sup: Test macro context", &context), SVC_OK);
  ASSERT_NE(context, 0u);
  ASSERT_EQ(SvcSetCustomKey(0, "color", "blue"), SVC_OK);
  // The name differs from the global key in case alone and must still hide it within this context.
  ASSERT_EQ(SvcSetCustomKeyEx(context, 0, "Color", "red"), SVC_OK);
  ASSERT_EQ(SvcSetCustomKeyEx(context, 0, "shape", "round"), SVC_OK);
  EXPECT_EQ(Expand("$color$ $shape$", context), "red round");
  // Without the context its keys do not exist: the global colour comes back and "$shape$" stays as
  // it is.
  EXPECT_EQ(Expand("$color$ $shape$"), "blue $shape$");
  EXPECT_EQ(Expand("$COLOR$ $prefix$", context), "red kr") << "the global keys and built-ins too";
  ASSERT_EQ(SvcReleaseMacroContext(&context), SVC_OK);
  EXPECT_EQ(context, 0u);
}

// A profile's "website" override is a global key: every address built on it follows.
TEST_F(MacroTest, GlobalWebsiteKeyChangesEveryAddressBuiltOnIt) {
  ASSERT_EQ(SvcSetCustomKey(0, "website", "https://mirror.example"), SVC_OK);
  EXPECT_EQ(Expand("$website$"), "https://mirror.example");
  // No key named "websupport" is defined, so its new value shows that the address is put together
  // from the current "website" at the time of expansion.
  EXPECT_EQ(Expand("$websupport$"), "https://mirror.example/support");
  EXPECT_EQ(Expand("$webupgrade$"), "https://mirror.example/products/server-backup");
}

TEST_F(MacroTest, ValuesAreExpandedOnceAndTheSearchGoesOnAfterThem) {
  // The three values test different limits. "built" holds real placeholders, which are expanded.
  // "literal" turns into "a$os$" through two escapes, and that result must not be expanded again.
  // "opener" ends in "$o", which would make a placeholder with the "s$" behind it if the search
  // started over.
  ASSERT_EQ(SvcSetCustomKey(0, "built", "$prefix$-$os$"), SVC_OK);
  ASSERT_EQ(SvcSetCustomKey(0, "literal", "a$$os$$"), SVC_OK);
  ASSERT_EQ(SvcSetCustomKey(0, "opener", "$o"), SVC_OK);
  EXPECT_EQ(Expand("$built$"), "kr-lin");
  EXPECT_EQ(Expand("$literal$"), "a$os$") << "an escaped dollar in a value is not read again";
  EXPECT_EQ(Expand("$opener$s$"), "$os$") << "a value does not join the text after it";
}

TEST_F(MacroTest, SelfReferenceEndsAtTheDepthLimit) {
  ASSERT_EQ(SvcSetCustomKey(0, "self", "<$self$>"), SVC_OK);
  ASSERT_EQ(SvcSetCustomKey(0, "ping", "($pong$)"), SVC_OK);
  ASSERT_EQ(SvcSetCustomKey(0, "pong", "[$ping$]"), SVC_OK);
  // Each level of "self" adds one pair of brackets, so their number equals the depth limit, and
  // the innermost placeholder stays as text.
  const std::string open(MACRO_DEPTH_LIMIT, '<');
  const std::string close(MACRO_DEPTH_LIMIT, '>');
  EXPECT_EQ(Expand("$self$"), open + "$self$" + close);
  std::string cycle = Expand("$ping$");
  EXPECT_EQ(cycle.substr(0, 4), "([([");
  // Levels alternate between the two keys, so an even limit leaves "$ping$" in the middle. An odd
  // MACRO_DEPTH_LIMIT would leave "$pong$" there and break this check.
  EXPECT_NE(cycle.find("$ping$"), std::string::npos);
}

// A value that names itself many times would multiply the work at every level; the lookups
// of one call are bounded, while a text with many plain placeholders still expands whole.
TEST_F(MacroTest, FanOutOfSelfReferenceIsBounded) {
  std::string fan;
  // Each of the 170 names would bring 170 more: 28,900 lookups at the second level and 4,913,000
  // at the third. Without a bound for the whole call the test would not end in reasonable time.
  for (int i = 0; i < 170; ++i) fan += "$fan$ ";
  ASSERT_EQ(SvcSetCustomKey(0, "fan", fan.c_str()), SVC_OK);
  EXPECT_NE(Expand("$fan$").find("$fan$"), std::string::npos);

  std::string many;
  std::string expected;
  // The bound must still allow 1000 lookups in one call, or the tail of this text would stay
  // unexpanded.
  for (int i = 0; i < 1000; ++i) {
    many += "$os$";
    expected += "lin";
  }
  EXPECT_EQ(Expand(many), expected);
}

// Outside text draws on nothing a program or the environment defined.
TEST_F(MacroTest, BuiltInFormIgnoresCustomKeysAndTheEnvironment) {
  ASSERT_EQ(setenv(kEnvironmentName, "secret", 1), 0);
  ASSERT_EQ(SvcSetCustomKey(0, "mine", "custom"), SVC_OK);
  // This key replaces the built-in prefix in ordinary expansion, so "kr" below proves that the
  // restricted form skips custom keys and does not merely ask them later.
  ASSERT_EQ(SvcSetCustomKey(0, "prefix", "zz"), SVC_OK);
  const ExpansionCase kCases[] = {
      {"$mine$", "$mine$"},
      {"$prefix$", "kr"},
      {"$KR_MACRO_TEST_VARIABLE$", "$KR_MACRO_TEST_VARIABLE$"},
      {"$HOME$", "$HOME$"},
      {"$$os$", "$os$"},
      {"$websupport$", "http://www.marlov.example/support"},
  };
  for (const ExpansionCase& c : kCases) EXPECT_EQ(ExpandBuiltIn(c.text), c.expected) << c.text;
  // The clock is not fixed here, so the test checks the length, with eight digits for the date,
  // and that no dollar is left.
  std::string dated = ExpandBuiltIn("log-$date$.txt");
  EXPECT_EQ(dated.size(), std::string("log-20100901.txt").size()) << dated;
  EXPECT_EQ(dated.find('$'), std::string::npos) << dated;
}

TEST_F(MacroTest, GenericModeHidesTheMakerAndTheProductOnly) {
  ASSERT_EQ(SvcSetOemGeneric(1), SVC_OK);
  const ExpansionCase kCases[] = {
      {"$product$", "..."},         {"$mfg$", "..."},     {"$copyright1$", "..."},
      {"$websupport$", "..."},      {"$website$", "..."}, {"$supportemail$", "..."},
      {"$webReleaseNotes$", "..."}, {"$prefix$", "kr"},   {"$serviceName$", "KRBackup"},
      {"$verinfo$", "8.9.00"},
  };
  for (const ExpansionCase& c : kCases) EXPECT_EQ(Expand(c.text), c.expected) << c.text;
  // Switching the mode off must bring the names back at once; TearDown resets it too, in case a
  // check ends the test early.
  ASSERT_EQ(SvcSetOemGeneric(0), SVC_OK);
  EXPECT_EQ(Expand("$product$"), "Korrin Server Backup");
}

TEST_F(MacroTest, DefiningReplacingAndRemovingKeys) {
  // Removing is done with a null value, and it reports a name that was not defined.
  EXPECT_EQ(SvcSetCustomKey(0, "missing", nullptr), SVC_NOT_FOUND);
  ASSERT_EQ(SvcSetCustomKey(1, "Key", "first"), SVC_OK);
  ASSERT_EQ(SvcSetCustomKey(2, "KEY", "second"), SVC_OK) << "same name in another case";
  EXPECT_EQ(Expand("$key$"), "second");
  // The key keeps its first owner.
  ASSERT_EQ(SvcRemoveAllCustomKeys(2), SVC_OK);
  EXPECT_EQ(Expand("$key$"), "second");
  ASSERT_EQ(SvcRemoveAllCustomKeys(1), SVC_OK);
  EXPECT_EQ(Expand("$key$"), "$key$");

  ASSERT_EQ(SvcSetCustomKey(5, "gone", "value"), SVC_OK);
  // The key was set by owner 5 and is removed by owner 0: removal by name does not look at the
  // owner.
  ASSERT_EQ(SvcSetCustomKey(0, "gone", nullptr), SVC_OK);
  EXPECT_EQ(Expand("$gone$"), "$gone$");
  EXPECT_EQ(SvcSetCustomKey(0, "gone", nullptr), SVC_NOT_FOUND);

  EXPECT_EQ(SvcSetCustomKey(0, nullptr, "value"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcSetCustomKey(0, "", "value"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Expand("$$"), "$") << "no key can take the place of the escape";
}

TEST_F(MacroTest, RemovingByOwnerOrAll) {
  // Both owners have the same lower 32 bits, so a comparison cut to 32 bits would remove "b1"
  // along with the keys of the first owner.
  const SVC_HANDLE kOwnerA = 0x100000001ull;
  const SVC_HANDLE kOwnerB = 0x200000001ull;
  ASSERT_EQ(SvcSetCustomKey(kOwnerA, "a1", "x"), SVC_OK);
  ASSERT_EQ(SvcSetCustomKey(kOwnerA, "a2", "x"), SVC_OK);
  ASSERT_EQ(SvcSetCustomKey(kOwnerB, "b1", "x"), SVC_OK);
  // An owner right next to the special value is an ordinary one. Its key must survive the removal
  // for another owner and go when all are removed.
  ASSERT_EQ(SvcSetCustomKey(MACRO_OWNER_ALL + 1, "c1", "x"), SVC_OK);
  ASSERT_EQ(SvcRemoveAllCustomKeys(kOwnerA), SVC_OK);
  EXPECT_EQ(Expand("$a1$ $a2$ $b1$ $c1$"), "$a1$ $a2$ x x");
  ASSERT_EQ(SvcRemoveAllCustomKeys(MACRO_OWNER_ALL), SVC_OK);
  EXPECT_EQ(Expand("$b1$-$c1$"), "$b1$-$c1$");
}

TEST_F(MacroTest, TableHolds256Keys) {
  SVC_HANDLE context = 0;
  // A context of its own starts with an empty table, so the count is exact and the global keys are
  // not involved.
  ASSERT_EQ(SvcAllocateMacroContext("Sup: Test macro context", &context), SVC_OK);
  for (uint32_t i = 0; i < MACRO_KEY_COUNT; ++i) {
    std::string name = "k" + std::to_string(i);
    ASSERT_EQ(SvcSetCustomKeyEx(context, 0, name.c_str(), "v"), SVC_OK) << i;
  }
  EXPECT_EQ(SvcSetCustomKeyEx(context, 0, "one-too-many", "v"), SVC_KEYS_FULL);
  EXPECT_EQ(SvcSetCustomKeyEx(context, 0, "k17", "replaced"), SVC_OK) << "replacing needs no room";
  // Removing one key must make its entry usable again, or a full table would stay full for good.
  ASSERT_EQ(SvcSetCustomKeyEx(context, 0, "k3", nullptr), SVC_OK);
  EXPECT_EQ(SvcSetCustomKeyEx(context, 0, "one-too-many", "v"), SVC_OK) << "a freed entry is used";
  EXPECT_EQ(Expand("$k17$ $one-too-many$ $k255$", context), "replaced v v");
  ASSERT_EQ(SvcReleaseMacroContext(&context), SVC_OK);
}

TEST_F(MacroTest, ContextHandlesAreCheckedAndReleasedOnce) {
  SVC_HANDLE zero = 0;
  // Releasing a zero handle succeeds and does nothing, so a caller may release a context it did
  // not get; a null pointer is an error.
  EXPECT_EQ(SvcReleaseMacroContext(&zero), SVC_OK);
  EXPECT_EQ(SvcReleaseMacroContext(nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcAllocateMacroContext("Sup: Test macro context", nullptr), SVC_BAD_ARGUMENT);

  SVC_HANDLE context = 0;
  ASSERT_EQ(SvcAllocateMacroContext("Sup: Test macro context", &context), SVC_OK);
  ASSERT_EQ(SvcSetCustomKeyEx(context, 0, "held", "yes"), SVC_OK);
  // The release sets the caller's variable to 0, so a copy is needed to try the old handle again.
  SVC_HANDLE stale = context;
  ASSERT_EQ(SvcReleaseMacroContext(&context), SVC_OK);
  // The test asks just for some failure, not for a particular status, so the handle manager may
  // choose which one it reports.
  EXPECT_NE(SvcSetCustomKeyEx(stale, 0, "held", "again"), SVC_OK);
  EXPECT_NE(SvcRemoveAllCustomKeysEx(stale, MACRO_OWNER_ALL), SVC_OK);
  EXPECT_NE(SvcReleaseMacroContext(&stale), SVC_OK);
  // Expansion is more lenient than the calls above: it returns SVC_OK for the stale handle and
  // still knows the built-ins.
  EXPECT_EQ(Expand("$held$ $os$", stale), "$held$ lin") << "a stale context knows no names";

  SVC_HANDLE semaphore = 0;
  ASSERT_EQ(SvcAllocateResourceLock("Sup: Test lock", &semaphore), SVC_OK);
  EXPECT_NE(SvcSetCustomKeyEx(semaphore, 0, "x", "y"), SVC_OK) << "a handle of another type";
  ASSERT_EQ(SvcReleaseResourceLock(semaphore), SVC_OK);
}

// Fails the raw allocation whose number the countdown reaches.
std::atomic<int> g_allocationsUntilFailure{0};

// The old value decides, so the countdown fails one call and lets the later ones through as it
// goes below zero. Set to 2, it passes the first call, fails the second and passes the third.
uint32_t CountdownAllocate(uint64_t size, uint32_t kind, void** pointer) {
  if (g_allocationsUntilFailure.fetch_sub(1) == 1) return SVC_NO_MEMORY;
  return OsdAllocateMemory(size, kind, pointer);
}

class MacroAllocationTest : public MacroTest {
 protected:
  // The counter is set before the hook, so that no allocation is counted from an old value.
  void FailAllocation(int number) {
    g_allocationsUntilFailure = number;
    PrvSetOsAllocate(CountdownAllocate);
  }
  void TearDown() override {
    // A failed ASSERT can leave the hook in place. It must go before the managers stop, so they
    // run with the normal allocator again.
    PrvSetOsAllocate(nullptr);
    MacroTest::TearDown();
  }
};

TEST_F(MacroAllocationTest, FailedCopyOfANewKeyStoresNothing) {
  // A new key needs two copies, its name and its value. Failing the second is the harder case,
  // since the first copy must then be freed to bring the block count back.
  for (int step = 1; step <= 2; ++step) {
    uint32_t blocks = BlocksInUse();
    FailAllocation(step);
    EXPECT_EQ(SvcSetCustomKey(0, "fresh", "value"), SVC_NO_MEMORY) << step;
    // The hook goes before the checks, so their own work does not depend on the countdown.
    PrvSetOsAllocate(nullptr);
    EXPECT_EQ(BlocksInUse(), blocks) << step;
    EXPECT_EQ(Expand("$fresh$"), "$fresh$") << step;
  }
}

TEST_F(MacroAllocationTest, FailedCopyOfAReplacedValueRemovesTheKey) {
  ASSERT_EQ(SvcSetCustomKey(0, "kept", "old"), SVC_OK);
  uint32_t blocks = BlocksInUse();
  // Replacing keeps the stored name and copies the value alone, so the first allocation is the one
  // to fail.
  FailAllocation(1);
  EXPECT_EQ(SvcSetCustomKey(0, "kept", "new"), SVC_NO_MEMORY);
  PrvSetOsAllocate(nullptr);
  // After this failure the old value is gone as well. A caller that gets SVC_NO_MEMORY when
  // replacing must treat the key as undefined.
  EXPECT_EQ(Expand("$kept$"), "$kept$");
  EXPECT_EQ(BlocksInUse(), blocks - 2) << "the key's name and value were freed";
}

TEST_F(MacroAllocationTest, FailedContextAllocationLeavesNothing) {
  uint32_t blocks = BlocksInUse();
  FailAllocation(1);
  // The nonzero start value shows that a failed call clears the handle instead of leaving
  // something that looks usable.
  SVC_HANDLE context = 0x55;
  EXPECT_EQ(SvcAllocateMacroContext("Sup: Test macro context", &context), SVC_NO_MEMORY);
  PrvSetOsAllocate(nullptr);
  EXPECT_EQ(context, 0u);
  EXPECT_EQ(BlocksInUse(), blocks);
}

// Expansions on other threads see one whole value or the other while a key keeps changing;
// none reads a value being freed.
TEST_F(MacroTest, ConcurrentChangesAndExpansions) {
  SVC_HANDLE context = 0;
  ASSERT_EQ(SvcAllocateMacroContext("Sup: Test macro context", &context), SVC_OK);
  // The values differ in length and in every letter, so a mix of old and new bytes equals neither
  // of them.
  const std::string kShort = "alpha";
  const std::string kLong(600, 'b');
  ASSERT_EQ(SvcSetCustomKeyEx(context, 0, "k", kShort.c_str()), SVC_OK);
  ASSERT_EQ(SvcSetCustomKey(0, "g", kShort.c_str()), SVC_OK);
  constexpr int kRounds = 2000;
  std::atomic<int> wrong{0};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string& value = i % 2 == 0 ? kLong : kShort;
      // The two keys are changed by separate calls, so a reader may see one new and the other old.
      // That is why the readers check each value by itself.
      if (SvcSetCustomKeyEx(context, 0, "k", value.c_str()) != SVC_OK) wrong.fetch_add(1);
      if (SvcSetCustomKey(0, "g", value.c_str()) != SVC_OK) wrong.fetch_add(1);
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // Readers run as many rounds as the writer, to keep the lookups overlapping with the changes
      // in both the context and the global table.
      for (int i = 0; i < kRounds; ++i) {
        std::string result = Expand("$k$|$g$", context);
        // Neither value contains "|", so the first one found separates the two results.
        size_t bar = result.find('|');
        std::string k = result.substr(0, bar);
        std::string g = result.substr(bar + 1);
        if ((k != kShort && k != kLong) || (g != kShort && g != kLong)) wrong.fetch_add(1);
      }
    });
  }
  writer.join();
  // All threads must have ended before the counter is checked and the context they use is
  // released.
  for (std::thread& reader : readers) reader.join();
  EXPECT_FALSE(writing.load());
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_EQ(SvcReleaseMacroContext(&context), SVC_OK);
}

// The stop releases the global context and every context a program left, with their keys.
TEST_F(MacroTest, StopReleasesEveryContextAndKey) {
  // The fixture has already started the manager. Stopping it first gives a block count without
  // even the global context, which the final count must match exactly.
  PrvDeinitMacroManager();
  uint32_t blocks = BlocksInUse();
  ASSERT_EQ(PrvInitMacroManager(), SVC_OK);
  ASSERT_EQ(SvcSetCustomKey(0, "global", "kept"), SVC_OK);
  for (int i = 0; i < 3; ++i) {
    SVC_HANDLE context = 0;
    ASSERT_EQ(SvcAllocateMacroContext("Sup: Test macro context", &context), SVC_OK);
    ASSERT_EQ(SvcSetCustomKeyEx(context, 0, "left", "behind"), SVC_OK);
  }
  uint32_t count = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_MACRO, &count), SVC_OK);
  // Three contexts were left by the loop, and the global context is the fourth.
  EXPECT_EQ(count, 4u);

  PrvDeinitMacroManager();
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_MACRO, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(BlocksInUse(), blocks);
  // Defining a key has nowhere to store it after the stop and says so, while expansion goes on
  // without custom keys.
  EXPECT_EQ(SvcSetCustomKey(0, "global", "again"), SVC_NOT_HANDLED);
  EXPECT_EQ(Expand("$global$ $prefix$"), "$global$ kr") << "built-ins work without the manager";
  // The manager is started again so that TearDown finds it in its usual state.
  ASSERT_EQ(PrvInitMacroManager(), SVC_OK);
}

// The product's own catalog texts hold placeholders that expand in full.
TEST_F(MacroTest, SupportCatalogTextsExpand) {
  PrvSetResourceDirectory(catalog_fixture::ProgramDirectory().c_str());
  ASSERT_EQ(PrvSupLoadMessage(), SVC_OK);
  // The pointers are taken after the catalog is loaded and used before it is unloaded.
  const ExpansionCase kCases[] = {
      {SvcGetMessagePtr(0x2800B8), "Sup: Korrin Server Backup 8.9.00.59646 started"},
      {SvcGetMessagePtr(0x280018), "/opt/marlov/korrinserverbackup"},
      {SvcGetMessagePtr(0x280009), "krlinsvc"},
  };
  for (const ExpansionCase& c : kCases) EXPECT_EQ(Expand(c.text), c.expected) << c.text;
  EXPECT_EQ(PrvSupUnloadMessage(), SVC_OK);
  PrvSetResourceDirectory(nullptr);
}

// The start-up's completion event reads the system profile's override of the web site.
class MacroOverrideTest : public kprofile_fixture::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    if (HasFatalFailure()) return;
    // The override is read from the system profile, so the configuration path must lead to the
    // directory where File writes it.
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, dir_.c_str()), SVC_OK);
    ASSERT_EQ(PrvInitMacroManager(), SVC_OK);
  }
  void TearDown() override {
    PrvDeinitMacroManager();
    // Arguments override the profile, so one left in the global record would reach later tests.
    SvcGetGlobalDataEx()->commandLine[0] = '\0';
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, ""), SVC_OK);
    PrvDeinitFileManager();
    ProfileTest::TearDown();
  }

  // Stands in for the end of the start-up: the start flags travel as a number in the event's
  // argument, where the macro manager's handler finds them.
  static uint32_t RaiseStartupComplete(uint32_t flags) {
    SVC_VARIANT argument{};
    argument.type = SVC_VT_NUMBER;
    argument.value.u32 = flags;
    return SvcRaiseEvent(SVC_EVENT_STARTUP_COMPLETE, &argument);
  }

  // This fixture does not share a base with MacroTest and so has its own short form; a text longer
  // than the buffer would be cut.
  static std::string Expand(const char* text) {
    char buffer[MACRO_VALUE_BYTES];
    std::snprintf(buffer, sizeof buffer, "%s", text);
    EXPECT_EQ(SvcExpandString(sizeof buffer, buffer), SVC_OK);
    return buffer;
  }
};

TEST_F(MacroOverrideTest, ProfileWebsiteReplacesTheBuiltInOne) {
  File("krconfig.ini", "[macroOverrides]\nwebsite=https://override.example\n");
  // Removing one bit from the console program's flags leaves the rest as in a real start. The cast
  // keeps the complement an unsigned 32-bit value like the parameter.
  EXPECT_EQ(RaiseStartupComplete(SVC_START_CONSOLE_PROGRAM & ~uint32_t{SVC_START_BASIC_SERVICES}),
            SVC_NOT_HANDLED);
  EXPECT_EQ(Expand("$website$"), kWebsite) << "only a start of the basic services reads it";
  EXPECT_EQ(RaiseStartupComplete(SVC_START_CONSOLE_PROGRAM), SVC_NOT_HANDLED)
      << "the other handlers see the event too";
  EXPECT_EQ(Expand("$website$"), "https://override.example");
  // The override is stored as the key "website", so addresses built on the site change without
  // settings of their own.
  EXPECT_EQ(Expand("$websupport$"), "https://override.example/support");
}

TEST_F(MacroOverrideTest, CommandLineWinsAndAnEmptyValueChangesNothing) {
  File("krconfig.ini", "[macroOverrides]\nwebsite=https://file.example\n");
  // Profile and argument name the same setting with different sites, so the result tells which of
  // them won.
  std::snprintf(SvcGetGlobalDataEx()->commandLine, GLOBAL_COMMAND_LINE_BYTES, "%s",
                "prog -macroOverrides.website=https://argument.example");
  EXPECT_EQ(RaiseStartupComplete(SVC_START_BASIC_SERVICES), SVC_NOT_HANDLED);
  EXPECT_EQ(Expand("$website$"), "https://argument.example");

  // The first half left its override as a custom key. It must be removed, or the old site would
  // hide what the empty value does.
  ASSERT_EQ(SvcRemoveAllCustomKeys(MACRO_OWNER_ALL), SVC_OK);
  SvcGetGlobalDataEx()->commandLine[0] = '\0';
  // An empty setting counts as none; if it were stored, the site and the addresses built on it
  // would lose their host.
  File("krconfig.ini", "[macroOverrides]\nwebsite=\n");
  EXPECT_EQ(RaiseStartupComplete(SVC_START_BASIC_SERVICES), SVC_NOT_HANDLED);
  EXPECT_EQ(Expand("$website$"), kWebsite);
}

TEST_F(MacroOverrideTest, MissingProfileLeavesTheBuiltInSite) {
  // No profile is written here, and the event still ends with the same status as in a normal
  // start, so a missing profile does not disturb the other handlers.
  EXPECT_EQ(RaiseStartupComplete(SVC_START_BASIC_SERVICES), SVC_NOT_HANDLED);
  EXPECT_EQ(Expand("$website$"), kWebsite);
}

}  // namespace
