// Alerts in the Application event log of the world, as the saved log shows them.
#include <gtest/gtest.h>

#include <string>

#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/syslog.h"
#include "world_fixture.h"

namespace {

// One event's line in the saved log: its fields separated by escaped tabs.
std::string Line(const std::string& type, const std::string& id, const std::string& source,
                 const std::string& text) {
  return "event=" + type + "\\t" + id + "\\t" + source + "\\t" + text + "\n";
}

using AlertEventTest = WorldFixture;

TEST_F(AlertEventTest, AlertFlagsGiveTheEventsTypeAndId) {
  Open({});
  const std::string source = SvcGetMessagePtr(0x280001);
  ASSERT_FALSE(source.empty());
  ASSERT_EQ(OsdLogAlertEvent("ignored", 0x50000, "disk failed"), 0u);
  ASSERT_EQ(OsdLogAlertEvent(nullptr, 0x10000, "job ended"), 0u);
  ASSERT_EQ(OsdLogAlertEvent(nullptr, 0, "tape low\r\nsecond line"), 0u);
  EXPECT_EQ(Read("eventlog"), "[Application]\n" + Line("1", "0xC0020001", source, "disk failed") +
                                  Line("4", "0x40020003", source, "job ended") +
                                  Line("2", "0x80020002", source, "tape low\\r\\nsecond line"));
}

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

TEST_F(AlertEventTest, ALongTextIsCutToTheEventsLengthBetweenCharacters) {
  Open({});
  std::string text(8191, 'a');
  text += "\xF0\x9F\x98\x80";  // a pair across the limit
  ASSERT_EQ(SvcExtLogAlertEvent(nullptr, 4, 1, text.c_str()), 0u);
  EXPECT_EQ(Read("eventlog"),
            "[Application]\n" +
                Line("4", "0x00000001", SvcGetMessagePtr(0x280001), std::string(8191, 'a')));
}

}  // namespace
