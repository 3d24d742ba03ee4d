// Tests of trace classes and the message mask: the class table look-ups, the groups that come
// along when a class is enabled, the always-on classes, the enabling by name list and the
// stored mask text, and what a trace receiver sees.
#include "sup/trace.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kernel_int.h"
#include "sup/event.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "system_profile_fixture.h"
#include "trace_int.h"

namespace {

// The enabled classes beyond the two that stay on once the log manager has started.
std::set<uint32_t> EnabledClasses() {
  std::set<uint32_t> enabled;
  // Every number is asked through the public query, with or without a row in the class table.
  // Classes switched on by mistake therefore show up in a comparison as well as missing ones.
  for (uint32_t number = 0; number < TRACE_CLASS_COUNT; ++number) {
    if (number == TRACE_SIGNON_MAIN || number == TRACE_CRITICAL) continue;
    if (SvcIsMessageEnabled(number) != 0) enabled.insert(number);
  }
  return enabled;
}

struct Captured {
  uint32_t traceClass;
  std::string text;
};

// The context is the vector that was handed to PrvSetTraceSink. The line is copied into a string,
// so a test can look at it after the call has returned.
void Capture(uint32_t traceClass, const char* line, void* context) {
  static_cast<std::vector<Captured>*>(context)->push_back({traceClass, line});
}

// Starts from a cleared mask, with the log manager started without a log file (the
// always-on classes stay on for the rest of the process anyway).
class MaskTest : public ::testing::Test {
 public:
  // StoredMaskTest calls this too without deriving from this class, which is why it is public and
  // static. Both fixtures run it after the log manager has started, so the embedded flag applies
  // to the start alone and the tests begin with no flags.
  static void Reset() {
    PrvSetLogStartFlags(0);
    SvcClearMessageMask();
  }

 protected:
  void SetUp() override {
    PrvSetLogStartFlags(LOG_FLAG_EMBEDDED);
    ASSERT_EQ(PrvInitLogManager(), SVC_OK);
    Reset();
  }
  // The receiver goes first because Reset clears the mask, which writes a notice. The vector
  // behind the receiver was local to the test body and is already gone by now.
  void TearDown() override {
    PrvSetTraceSink(nullptr, nullptr);
    PrvDeinitLogManager();
    Reset();
  }
};

// The same, with a system profile of the test's own folder that holds the stored text.
class StoredMaskTest : public system_profile_fixture::SystemProfileTest {
 protected:
  // A fatal failure in the base SetUp returns from that function only, so it has to be asked for
  // here before the log manager is started on a profile folder that is not ready.
  void SetUp() override {
    SystemProfileTest::SetUp();
    if (HasFatalFailure()) return;
    PrvSetLogStartFlags(LOG_FLAG_EMBEDDED);
    ASSERT_EQ(PrvInitLogManager(), SVC_OK);
    MaskTest::Reset();
  }
  void TearDown() override {
    PrvDeinitLogManager();
    MaskTest::Reset();
    SystemProfileTest::TearDown();
  }

  // The buffer starts as "x", so an empty result proves that the call cleared it and did not
  // merely leave it alone.
  static std::string Stored(uint32_t expected = SVC_OK) {
    char stored[1100] = "x";
    EXPECT_EQ(SvcGetMessageMask(sizeof stored, stored), expected);
    return stored;
  }
};

// ---- Class table ----

struct ValueCase {
  uint32_t traceClass;
  uint32_t status;
  const char* name;
  const char* description;
  uint32_t common;
};

// The classes the library writes by name are the rows of those names.
TEST_F(MaskTest, NamedClassesAreTheRowsOfTheirNames) {
  struct Case {
    TRACE_MESSAGE traceClass;
    const char* name;
  };
  const Case kCases[] = {
      {TRACE_SIGNON_MAIN, "SIGNON_MAIN"},
      {TRACE_SESSION, "SESSION"},
      {TRACE_SOFTBUS, "SOFTBUS"},
      {TRACE_OSEVNT, "OSEVNT"},
      {TRACE_INIT, "INIT"},
      {TRACE_MACHINE_INFO, "MACHINE_INFO"},
      {TRACE_DEVELOPER, "DEBUG"},
      {TRACE_ALL, "ALL"},
      {TRACE_CRITICAL, "CRITICAL"},
      {TRACE_RESOURCE, "RESOURCE"},
  };
  // The status has to be checked along with the number: found starts at 0, which is also the
  // number of SIGNON_MAIN, so a failed look-up of that name could pass on the number alone.
  for (const Case& c : kCases) {
    TRACE_MESSAGE found = 0;
    EXPECT_EQ(SvcMapTraceName(c.name, &found), SVC_OK) << c.name;
    EXPECT_EQ(found, c.traceClass) << c.name;
  }
}

class MapTraceValueTest : public MaskTest, public ::testing::WithParamInterface<ValueCase> {};

// All three outputs start with marker values. The failing rows expect exactly these markers back,
// which proves that a failed look-up by number writes nothing.
TEST_P(MapTraceValueTest, NumberGivesNameDescriptionAndCommonFlag) {
  const ValueCase& c = GetParam();
  char name[64] = "untouched";
  char description[128] = "untouched";
  uint32_t common = 77;
  EXPECT_EQ(
      SvcMapTraceValue(c.traceClass, sizeof name, name, sizeof description, description, &common),
      c.status);
  EXPECT_STREQ(name, c.name);
  EXPECT_STREQ(description, c.description);
  EXPECT_EQ(common, c.common);
}

// The continuation flag is dropped before the look-up, so 104 with the flag still gives BACKUP.
// The numbers 1, 320 and 2047 are in range but have no row and give SVC_NOT_FOUND; 2048 is the
// first number out of range and gives SVC_BAD_ARGUMENT.
INSTANTIATE_TEST_SUITE_P(
    Rows, MapTraceValueTest,
    ::testing::Values(
        ValueCase{0, SVC_OK, "SIGNON_MAIN", "Default header", 0},
        ValueCase{6, SVC_OK, "SESSION",
                  "Session tracing to debug connection problems between remote hosts", 1},
        ValueCase{36, SVC_OK, "MACHINE_INFO", "Logs machine information to log folder", 1},
        ValueCase{104 | TRACE_CONTINUATION, SVC_OK, "BACKUP",
                  "Enables a group of messages to track backup mount logic and stream allocation",
                  1},
        ValueCase{237, SVC_OK, "SYS_ALL", "All System State connectors", 1},
        ValueCase{1951, SVC_OK, "ALL", "Enables every single trace message", 0},
        ValueCase{1952, SVC_OK, "CRITICAL", "Always enabled, used to trace critical messages", 0},
        ValueCase{1954, SVC_OK, "VLTCONN", "Vault connections", 0},
        ValueCase{1, SVC_NOT_FOUND, "untouched", "untouched", 77},
        ValueCase{320, SVC_NOT_FOUND, "untouched", "untouched", 77},
        ValueCase{2047, SVC_NOT_FOUND, "untouched", "untouched", 77},
        ValueCase{2048, SVC_BAD_ARGUMENT, "untouched", "untouched", 77},
        ValueCase{0xFFFFFFFFu, SVC_BAD_ARGUMENT, "untouched", "untouched", 77}));

// Four bytes hold three characters and the terminator, so "SIGNON_MAIN" becomes "SIG" and the call
// still succeeds. A size of 0 with a null pointer means that this output is not wanted.
TEST_F(MaskTest, MapTraceValueCutsToTheBuffersAndAcceptsAbsentOnes) {
  char name[4];
  EXPECT_EQ(SvcMapTraceValue(0, sizeof name, name, 0, nullptr, nullptr), SVC_OK);
  EXPECT_STREQ(name, "SIG");
  EXPECT_EQ(SvcMapTraceValue(0, 0, nullptr, 0, nullptr, nullptr), SVC_OK);
}

TEST_F(MaskTest, EveryRowMapsBackFromItsName) {
  uint32_t rows = 0;
  for (uint32_t number = 0; number < TRACE_CLASS_COUNT; ++number) {
    char name[64];
    uint32_t common = 0;
    if (SvcMapTraceValue(number, sizeof name, name, 0, nullptr, &common) != SVC_OK) continue;
    ++rows;
    TRACE_MESSAGE found = 0;
    // The value 2 is neither of the flag's two values in the table, so a look-up that forgot to
    // set it cannot match by accident.
    uint32_t foundCommon = 2;
    ASSERT_EQ(SvcMapTraceNameEx(name, &found, &foundCommon), SVC_OK) << name;
    EXPECT_EQ(found, number) << name;
    EXPECT_EQ(foundCommon, common) << name;
  }
  // The count keeps the loop from passing with nothing compared. It has to be changed together
  // with the class table whenever a row is added or removed.
  EXPECT_EQ(rows, 172u);
}

struct NameCase {
  const char* name;
  uint32_t status;
  uint32_t traceClass;
  uint32_t common;
};

class MapTraceNameTest : public MaskTest, public ::testing::WithParamInterface<NameCase> {};

// Both look-up functions must agree. Unlike the look-up by number, a failed look-up by name does
// write its outputs: the markers of 99 turn into 0.
TEST_P(MapTraceNameTest, NameIsTrimmedAndComparedWithoutCase) {
  const NameCase& c = GetParam();
  TRACE_MESSAGE traceClass = 99;
  uint32_t common = 99;
  EXPECT_EQ(SvcMapTraceNameEx(c.name, &traceClass, &common), c.status);
  EXPECT_EQ(traceClass, c.traceClass);
  EXPECT_EQ(common, c.common);
  traceClass = 99;
  EXPECT_EQ(SvcMapTraceName(c.name, &traceClass), c.status);
  EXPECT_EQ(traceClass, c.traceClass);
}

// Blanks around a name are trimmed but a blank inside it is not, so "BACK UP" fails. The whole
// name has to match, so "BACKUPS" does not find BACKUP. A null name counts as not found and not as
// a bad argument.
INSTANTIATE_TEST_SUITE_P(
    Names, MapTraceNameTest,
    ::testing::Values(NameCase{"BACKUP", SVC_OK, 104, 1}, NameCase{"  vam_all\t", SVC_OK, 219, 1},
                      NameCase{"Debug", SVC_OK, 1950, 0}, NameCase{"critical", SVC_OK, 1952, 0},
                      NameCase{"BACK UP", SVC_NOT_FOUND, 0, 0}, NameCase{"", SVC_NOT_FOUND, 0, 0},
                      NameCase{"BACKUPS", SVC_NOT_FOUND, 0, 0},
                      // Only the first 63 bytes count: here all of them are blanks.
                      NameCase{"                                                                "
                               "ALL",
                               SVC_NOT_FOUND, 0, 0},
                      NameCase{nullptr, SVC_NOT_FOUND, 0, 0}));

// ---- Enabling ----

struct GroupCase {
  uint32_t traceClass;
  uint32_t flags;
  std::set<uint32_t> enabled;
};

class EnableGroupTest : public MaskTest, public ::testing::WithParamInterface<GroupCase> {};

// The flags are set after the log manager has started, so it is their value at the moment of
// enabling that decides about MACHINE_INFO. The status is SVC_OK for each case, including the
// numbers out of range, which enable nothing.
TEST_P(EnableGroupTest, ClassBringsItsGroupAndCommonOnesMachineInfo) {
  const GroupCase& c = GetParam();
  PrvSetLogStartFlags(c.flags);
  EXPECT_EQ(SvcEnableMessage(c.traceClass), SVC_OK);
  EXPECT_EQ(EnabledClasses(), c.enabled);
}

// Four classes are listed and the loop adds the fourteen from 238 to 251, which makes eighteen.
// Class 36 is MACHINE_INFO, which comes along because 237 is a common class.
std::set<uint32_t> SysAllGroup() {
  std::set<uint32_t> classes = {237, 219, 217, 36};
  for (uint32_t number = 238; number <= 251; ++number) classes.insert(number);
  return classes;
}

// Groups go one level deep: 209 brings 208, but not 236, which 208 brings when it is enabled
// itself. MACHINE_INFO (36) follows the class that was asked for and not its members, so 208
// brings 36 while 209 does not.
INSTANTIATE_TEST_SUITE_P(
    Groups, EnableGroupTest,
    ::testing::Values(
        // VERIFY comes alone: its own group member DTBRST does not follow.
        GroupCase{104, 0, {104, 111, 112, 108, 36}}, GroupCase{107, 0, {107, 300, 114, 36}},
        GroupCase{108, 0, {108, 114, 36}}, GroupCase{200, 0, {200, 201, 202, 203, 204}},
        GroupCase{207, 0, {207, 206}}, GroupCase{208, 0, {208, 236, 36}},
        GroupCase{209, 0, {209, 208}},
        GroupCase{219, 0, {219, 221, 222, 225, 229, 230, 231, 233, 234, 235, 236, 36}},
        GroupCase{220, 0, {220, 219, 226, 223, 232, 36}}, GroupCase{237, 0, SysAllGroup()},
        GroupCase{305, 0, {305, 300, 301, 302, 303, 304, 306, 308, 309}},
        GroupCase{310, 0, {310, 311, 312, 313, 314, 315}},
        GroupCase{330, 0, {330, 331, 332, 333, 334, 36}}, GroupCase{23, 0, {23}},
        GroupCase{6, 0, {6, 36}}, GroupCase{320, 0, {320}},
        GroupCase{104 | TRACE_CONTINUATION, 0, {104, 111, 112, 108, 36}},
        // No machine information in disaster recovery.
        GroupCase{104, LOG_FLAG_DR_MODE, {104, 111, 112, 108}}, GroupCase{2048, 0, {}},
        GroupCase{0x80000800u, 0, {}}));

// Class 2047 has no row in the table and still counts as enabled under ALL, while 2048 lies
// outside the mask and stays off. SESSION has to be enabled by its own number.
TEST_F(MaskTest, AllCoversEveryClassButSession) {
  SvcEnableMessage(TRACE_ALL);
  EXPECT_EQ(SvcIsMessageEnabled(23), 1u);
  EXPECT_EQ(SvcIsMessageEnabled(2047), 1u);
  EXPECT_EQ(SvcIsMessageEnabled(23 | TRACE_CONTINUATION), 1u);
  EXPECT_EQ(SvcIsMessageEnabled(TRACE_SESSION), 0u);
  EXPECT_EQ(SvcIsMessageEnabled(2048), 0u);
  SvcEnableMessage(TRACE_SESSION);
  EXPECT_EQ(SvcIsMessageEnabled(TRACE_SESSION), 1u);
}

// Disabling an always-on class reports success and changes nothing. Class 23 is enabled both by
// itself and through ALL, so removing its own bit leaves it on until the whole mask is cleared.
TEST_F(MaskTest, AlwaysOnClassesSurviveDisableAndClear) {
  SvcEnableMessage(TRACE_ALL);
  SvcEnableMessage(23);
  EXPECT_EQ(SvcDisableMessage(TRACE_SIGNON_MAIN), SVC_OK);
  EXPECT_EQ(SvcDisableMessage(TRACE_CRITICAL | TRACE_CONTINUATION), SVC_OK);
  EXPECT_EQ(SvcDisableMessage(2048), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcIsMessageEnabled(TRACE_SIGNON_MAIN), 1u);
  EXPECT_EQ(SvcIsMessageEnabled(TRACE_CRITICAL), 1u);
  EXPECT_EQ(SvcDisableMessage(23), SVC_OK);
  EXPECT_EQ(SvcIsMessageEnabled(23), 1u);  // still under ALL
  SvcClearMessageMask();
  EXPECT_EQ(SvcIsMessageEnabled(TRACE_SIGNON_MAIN), 1u);
  EXPECT_EQ(SvcIsMessageEnabled(TRACE_CRITICAL), 1u);
  EXPECT_EQ(EnabledClasses(), std::set<uint32_t>{});
}

// ---- Events and notices ----

std::vector<uint32_t>* g_enabledEvents;

// The handler is registered for all events, so it filters by id first. It returns SVC_NOT_HANDLED
// in either case, as it only watches. Its signature has no user pointer, hence the global vector.
uint32_t RecordEnabled(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (eventId != SVC_EVENT_TRACE_CLASS_ENABLED) return SVC_NOT_HANDLED;
  EXPECT_EQ(arguments[0].type, SVC_VT_NUMBER);
  g_enabledEvents->push_back(arguments[0].value.u32);
  return SVC_NOT_HANDLED;
}

TEST_F(MaskTest, NewlyEnabledClassesRaiseTheirEventAndWriteTheNotice) {
  std::vector<uint32_t> events;
  g_enabledEvents = &events;
  ASSERT_EQ(SvcAllocateEventHandlerEx(RecordEnabled, "Test: Enabled classes", SVC_EVENT_MASK_ALL, 0,
                                      0, nullptr, nullptr),
            SVC_OK);
  std::vector<Captured> lines;
  PrvSetTraceSink(Capture, &lines);
  SvcEnableMessage(108);
  // Class 108 is in the group of 104 but is already on, as is 36, so this call raises events for
  // 104, 111 and 112 only. With the three from the call before and the one for 320, that makes
  // seven events against six notices.
  SvcEnableMessage(104);
  SvcEnableMessage(320);  // a number without a row: event, no notice
  // The handler is released before the pointer is reset, so no later event can reach it with a
  // null vector.
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
  g_enabledEvents = nullptr;
  EXPECT_EQ(events, (std::vector<uint32_t>{108, 114, 36, 104, 111, 112, 320}));
  std::vector<std::string> notices;
  for (const Captured& line : lines) {
    EXPECT_EQ(line.traceClass, TRACE_CRITICAL);
    notices.push_back(line.text);
  }
  EXPECT_EQ(notices,
            (std::vector<std::string>{
                "Msg: Trace message VERIFY enabled", "Msg: Trace message DTBRST enabled",
                "Msg: Trace message MACHINE_INFO enabled", "Msg: Trace message BACKUP enabled",
                "Msg: Trace message DTBBKP enabled", "Msg: Trace message DTBBKPSTR enabled"}));
}

// The receiver is set after SetUp has done its own clearing, so exactly one line is expected.
TEST_F(MaskTest, ClearingWritesItsNoticeFirst) {
  std::vector<Captured> lines;
  PrvSetTraceSink(Capture, &lines);
  SvcClearMessageMask();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].traceClass, TRACE_CRITICAL);
  EXPECT_EQ(lines[0].text, "Msg: Clearing trace messages");
}

// ---- Enabling by names, stored text ----

TEST_F(StoredMaskTest, ProfileStyleListEnablesEachNamedClassWithItsGroup) {
  SystemProfile("[debug]\ndebugOutput=JOB\n");
  EXPECT_EQ(SvcEnableMessageStrings("backup,vam_all", 0), SVC_OK);
  // The set is the union of the groups of 104 and 219. Both are common classes, and 36 appears
  // once.
  EXPECT_EQ(EnabledClasses(), (std::set<uint32_t>{104, 111, 112, 108, 219, 221, 222, 225, 229, 230,
                                                  231, 233, 234, 235, 236, 36}));
  EXPECT_EQ(Stored(), "JOB") << "enabling without the store flag leaves the stored text";
}

struct NamesCase {
  const char* text;
  uint32_t status;
  std::set<uint32_t> enabled;
};

class EnableNamesTest : public MaskTest, public ::testing::WithParamInterface<NamesCase> {};

TEST_P(EnableNamesTest, ListSyntaxDecidesWhichClassesAreEnabled) {
  const NamesCase& c = GetParam();
  EXPECT_EQ(SvcEnableMessageStrings(c.text, 0), c.status);
  EXPECT_EQ(EnabledClasses(), c.enabled);
}

// Unknown names are skipped without an error, and names may be quoted. A ";" ends the list, so
// "JOB; TASK" enables 101 but not 103. An empty list succeeds, while an unclosed quote or a null
// text is refused with nothing enabled.
INSTANTIATE_TEST_SUITE_P(
    Lists, EnableNamesTest,
    ::testing::Values(NamesCase{" job , nosuchclass, TASK ", SVC_OK, {101, 103}},
                      NamesCase{"\"JOB\",\"TIMER\"", SVC_OK, {101, 23}},
                      NamesCase{"JOB; TASK", SVC_OK, {101}}, NamesCase{"", SVC_OK, {}},
                      NamesCase{"\"JOB", SVC_BAD_ARGUMENT, {}},
                      NamesCase{nullptr, SVC_BAD_ARGUMENT, {}}));

// Class 103 is on beforehand and must be off afterwards, which shows that the mask is replaced and
// not added to. DTB stands after the ";": it is stored with the text but not enabled.
TEST_F(StoredMaskTest, SetMaskReplacesTheLiveMaskAndStoresTheTextAsGiven) {
  SystemProfile("[debug]\ndebugOutput=TASK\nother=kept\n");
  SvcEnableMessage(103);
  EXPECT_EQ(SvcSetMessageMask(" JOB ,timer;DTB"), SVC_OK);
  EXPECT_EQ(EnabledClasses(), (std::set<uint32_t>{101, 23}));
  EXPECT_EQ(Stored(), "JOB ,timer;DTB") << "the profile trims the value, keeps the \";\"";
  std::string bytes = SystemProfileBytes();
  EXPECT_EQ(bytes.find("TASK"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("other=kept"), std::string::npos) << bytes;
  EXPECT_EQ(SvcSetMessageMask(nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(StoredMaskTest, StoredTextIsCutAtAWholeCharacter) {
  SystemProfile("[debug]\ndebugOutput=\xC3\x84\xC3\x96\n");  // two 2-byte characters
  // Four bytes leave three for text. The first character takes two of them and the second no
  // longer fits whole, so the result is the first character alone and not one and a half.
  char stored[4];
  EXPECT_EQ(SvcGetMessageMask(sizeof stored, stored), SVC_OK);
  EXPECT_STREQ(stored, "\xC3\x84");
  EXPECT_EQ(SvcGetMessageMask(0, stored), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetMessageMask(sizeof stored, nullptr), SVC_BAD_ARGUMENT);
}

// No profile is written here, so both reading and storing fail. Enabling comes before storing: the
// call returns the failure, yet class 101 is on.
TEST_F(StoredMaskTest, WithoutASystemProfileNothingIsStoredAndTheFailureIsTheResult) {
  EXPECT_EQ(Stored(SVC_PROFILE_UNREADABLE), "");
  EXPECT_EQ(SvcEnableMessageStrings("JOB", 1), SVC_PROFILE_UNREADABLE);
  EXPECT_EQ(EnabledClasses(), (std::set<uint32_t>{101})) << "the live mask changes all the same";
  EXPECT_FALSE(kprofile_fixture::fs::exists(SystemProfilePath()));
}

TEST_F(StoredMaskTest, ProfileTraceMessagesEnableWithoutStoring) {
  SystemProfile("[debug]\ndebugOutput=JOB\n");
  File("other.ini", "[debug]\ndebugOutput=backup,vam_all\n[empty]\n");
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcOpenProfile(PATH_MAP_CONFIG, "other.ini", nullptr, &profile), SVC_OK);
  EXPECT_EQ(SvcEnableProfileTraceMessages(profile), SVC_OK);
  EXPECT_EQ(EnabledClasses(), (std::set<uint32_t>{104, 111, 112, 108, 219, 221, 222, 225, 229, 230,
                                                  231, 233, 234, 235, 236, 36}));
  EXPECT_EQ(Stored(), "JOB");
  EXPECT_EQ(SvcCloseProfile(profile), SVC_OK);

  // The mask is cleared between the two halves; otherwise the classes from the first profile would
  // hide whether a profile without the key enables anything.
  SvcClearMessageMask();
  File("other.ini", "[debug]\nsomethingElse=JOB\n");
  ASSERT_EQ(SvcOpenProfile(PATH_MAP_CONFIG, "other.ini", nullptr, &profile), SVC_OK);
  EXPECT_EQ(SvcEnableProfileTraceMessages(profile), SVC_OK);
  EXPECT_EQ(EnabledClasses(), (std::set<uint32_t>{})) << "a missing key enables nothing";
  EXPECT_EQ(SvcCloseProfile(profile), SVC_OK);
}

// ---- Receiver ----

TEST_F(MaskTest, ReceiverSeesEveryClassAsTextWithoutHeader) {
  // Class 24 is not enabled at any point, yet its lines arrive: the receiver is served whatever
  // the mask says. It gets the class number with the continuation flag still set, and the bare
  // text without a date.
  std::vector<Captured> lines;
  PrvSetTraceSink(Capture, &lines);
  SvcEnableMessage(23);
  // Enabling class 23 has just written its own notice to the receiver, which must not count among
  // the four lines below.
  lines.clear();
  Msg(23, "enabled %d", 1);
  Msg(24, "disabled %s", "too");
  Msg(24 | TRACE_CONTINUATION, "continued");
  std::string huge(5000, 'h');
  Msg(24, "%s", huge.c_str());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].traceClass, 23u);
  EXPECT_EQ(lines[0].text, "enabled 1");
  EXPECT_EQ(lines[1].text, "disabled too");
  EXPECT_EQ(lines[2].traceClass, 24u | TRACE_CONTINUATION);
  EXPECT_EQ(lines[2].text, "continued");
  // The receiver's text ends at 2047 characters, so 2953 of the 5000 are cut off.
  EXPECT_EQ(lines[3].text, std::string(2047, 'h'));
  PrvSetTraceSink(nullptr, nullptr);
  Msg(23, "after removal");
  EXPECT_EQ(lines.size(), 4u);
}

}  // namespace
