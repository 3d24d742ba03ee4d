// Alerts in the Application event log of the world, as the saved log shows them, and the
// Application and System logs exported into the temporary directory and released.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "catalog_world.h"
#include "kernel_int.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/syslog.h"
#include "w32sim/file.h"

namespace {

// One event's line in the saved log: its fields separated by escaped tabs.
std::string Line(const std::string& type, const std::string& id, const std::string& source,
                 const std::string& text) {
  // The tabs are written as a backslash and a "t", as the saved log escapes them; only the line's
  // end is a real control character.
  return "event=" + type + "\\t" + id + "\\t" + source + "\\t" + text + "\n";
}

using AlertEventTest = CatalogWorldFixture;

// Flags 0x50000 give type 1, 0x10000 type 4 and none type 2, each with its own id. The first
// argument changes nothing: a name and null both log under the source taken from the message
// table.
TEST_F(AlertEventTest, AlertFlagsGiveTheEventsTypeAndId) {
  Open({});
  const std::string source = SvcGetMessagePtr(0x280001);
  ASSERT_EQ(source, "KRBackup");
  ASSERT_EQ(OsdLogAlertEvent("ignored", 0x50000, "disk failed"), 0u);
  ASSERT_EQ(OsdLogAlertEvent(nullptr, 0x10000, "job ended"), 0u);
  ASSERT_EQ(OsdLogAlertEvent(nullptr, 0, "tape low\r\nsecond line"), 0u);
  EXPECT_EQ(Read("eventlog"), "[Application]\n" + Line("1", "0xC0020001", source, "disk failed") +
                                  Line("4", "0x40020003", source, "job ended") +
                                  Line("2", "0x80020002", source, "tape low\\r\\nsecond line"));
}

// A refused report loses the event and still returns 0. Registration errors are mapped: access
// denied is 99, and an invalid parameter falls to the default 122. Malformed UTF-8 is 36. Only the
// first call gets as far as ReportEventW, hence the count of one.
TEST_F(AlertEventTest, ARefusedReportIsNoFailureButAnUnregisteredSourceIs) {
  Open({});
  W32SimFailCalls("ReportEventW", 1, ERROR_DISK_FULL);
  EXPECT_EQ(SvcExtLogAlertEvent(nullptr, 2, 7, "lost"), 0u);
  W32SimFailCalls("RegisterEventSourceW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(SvcExtLogAlertEvent(nullptr, 2, 7, "refused"), 99u);
  W32SimFailCalls("RegisterEventSourceW", 1, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SvcExtLogAlertEvent(nullptr, 2, 7, "refused"), 122u);
  EXPECT_EQ(SvcExtLogAlertEvent(nullptr, 2, 7, "bad \xC3"), 36u);
  EXPECT_EQ(Read("eventlog"), "");
  EXPECT_EQ(W32SimCallCount("ReportEventW"), 1u);
}

// The last character takes two UTF-16 units, so the text is 8193 units long and the limit falls
// between the two. The pair is dropped whole, leaving 8191. The id passed in is logged as it
// stands, without the high bits the alert flags give.
TEST_F(AlertEventTest, ALongTextIsCutToTheEventsLengthBetweenCharacters) {
  Open({});
  std::string text(8191, 'a');
  text += "\xF0\x9F\x98\x80";  // a pair across the limit
  ASSERT_EQ(SvcExtLogAlertEvent(nullptr, 4, 1, text.c_str()), 0u);
  EXPECT_EQ(Read("eventlog"),
            "[Application]\n" +
                Line("4", "0x00000001", SvcGetMessagePtr(0x280001), std::string(8191, 'a')));
}

// One event in each log, so an exported file shows by its content which log it came from.
constexpr char kLogs[] =
    "[Application]\nevent=1\\t0xC0020001\\tsrc\\tdisk failed\n"
    "[System]\nevent=4\\t0x00001234\\tkernel\\tstarted\n";

class LogExportTest : public CatalogWorldFixture {
 protected:
  void SetUp() override {
    CatalogWorldFixture::SetUp();
    // The export writes to C:\temp, which the "drives" entry places in this host directory; it has
    // to exist beforehand.
    std::filesystem::create_directories(directory_ + "/c/temp");
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, "C:\\temp"), 0u);
  }
  void TearDown() override {
    // Clears the mapping that SetUp made, so it does not outlive the test.
    EXPECT_EQ(SvcSetPathMap(PATH_MAP_TEMP, nullptr), 0u);
    CatalogWorldFixture::TearDown();
  }
  // Opens the world on a Windows of `minor` and starts the environment manager that reads it.
  void OpenOn(const std::string& major, const std::string& minor) {
    Open({{"drives", "[drives]\nC=c\n"},
          {"eventlog", kLogs},
          {"version", "[version]\nmajor=" + major + "\nminor=" + minor + "\nplatform=2\n"}});
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
  }
  void CloseWorld() { ASSERT_EQ(OsdDeinitEnvironmentManager(), 0u); }
  // A set makes the comparison independent of directory order and still shows a leftover or
  // unexpected file.
  std::set<std::string> Temp() const {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(directory_ + "/c/temp")) {
      names.insert(item.path().filename().string());
    }
    return names;
  }
};

// The extension changes with major version 6: 5.2 writes .evt, while 6.0, the first on the new
// side, and 6.1 write .evtx.
TEST_F(LogExportTest, BothLogsBackUpWithTheExtensionOfTheirWindowsAndAreReleased) {
  const struct {
    const char* major;
    const char* minor;
    const char* extension;
    const char16_t* wide;
  } cases[] = {
      {"5", "2", ".evt", u".evt"}, {"6", "0", ".evtx", u".evtx"}, {"6", "1", ".evtx", u".evtx"}};
  for (const auto& c : cases) {
    OpenOn(c.major, c.minor);
    // Exporting twice replaces the first files, a read-only one as well.
    ASSERT_EQ(OsdExportSystemLogs(), 0u) << c.minor;
    const std::u16string readOnly = u"C:\\temp\\System" + std::u16string(c.wide);
    // The second export meets a read-only System file, which a plain overwrite would be refused.
    ASSERT_TRUE(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_EQ(OsdExportSystemLogs(), 0u) << c.minor;
    const std::string application = std::string("Application") + c.extension;
    const std::string system = std::string("System") + c.extension;
    EXPECT_EQ(Temp(), (std::set<std::string>{application, system})) << c.minor;
    EXPECT_EQ(Read("c/temp/" + application),
              "[Application]\nevent=1\\t0xC0020001\\tsrc\\tdisk failed\n");
    EXPECT_EQ(Read("c/temp/" + system), "[System]\nevent=4\\t0x00001234\\tkernel\\tstarted\n");
    // Every log opened in this world must be closed again, whatever number the exports needed.
    EXPECT_EQ(W32SimCallCount("CloseEventLog"), W32SimCallCount("OpenEventLogW"));
    ASSERT_EQ(OsdReleaseSystemLogs(), 0u);
    EXPECT_TRUE(Temp().empty());
    // With the files already gone, a second release still succeeds.
    EXPECT_EQ(OsdReleaseSystemLogs(), 0u);
    CloseWorld();
  }
}

// The Application log goes first, so it takes the single injected error. Had the System log been
// tried afterwards, its file would be in the directory and CloseEventLog would have counted one
// more. A log that never opened is not closed, hence the 0. The counts belong to one pass: each
// OpenOn starts them afresh.
TEST_F(LogExportTest, AFailedApplicationExportSkipsTheSystemLogAndClosesItsLog) {
  const struct {
    const char* call;
    DWORD error;
    uint32_t status;
    uint64_t opened;
  } cases[] = {
      {"BackupEventLogW", ERROR_DISK_FULL, 127, 1},
      {"OpenEventLogW", ERROR_ACCESS_DENIED, 99, 0},
      {"CreateFileW", ERROR_INVALID_PARAMETER, 122, 1},
  };
  for (const auto& c : cases) {
    OpenOn("6", "1");
    W32SimFailCalls(c.call, 1, c.error);
    EXPECT_EQ(OsdExportSystemLogs(), c.status) << c.call;
    EXPECT_TRUE(Temp().empty()) << c.call;
    EXPECT_EQ(W32SimCallCount("CloseEventLog"), c.opened) << c.call;
    CloseWorld();
  }
}

TEST_F(AlertEventTest, AServiceThatFailedToStartIsAnErrorEventWithItsStatusAndItsText) {
  Open({});
  ASSERT_EQ(SvcLoadMessage(0x1E, "xxxdtb"), 0u);
  ASSERT_EQ(SvcExtLogServiceMessage("ignored", SVC_NO_ENTRY), 0u);
  EXPECT_EQ(SvcUnloadMessage(0x1E), 0u);
  const std::string log = Read("eventlog");
  const std::string head = "[Application]\nevent=1\\t0xC0020001\\tKRBackup\\t";
  // The start and the end are compared separately because the date and time between them differ
  // from run to run.
  ASSERT_TRUE(log.starts_with(head)) << log;
  const std::string tail =
      ": the service did not start, status 16: " + std::string(SvcGetErrorMessage(SVC_NO_ENTRY)) +
      "\n";
  EXPECT_TRUE(log.ends_with(tail)) << log;
  // The date and time stand before the rest: a text of their own, no line break.
  EXPECT_GT(log.size(), head.size() + tail.size());
  // The search begins after the head, which has a line break of its own; the only one left must be
  // the last character.
  EXPECT_EQ(log.find('\n', head.size()), log.size() - 1);
}

}  // namespace
