// The stand-in's event-channel configurations over the world's event logs: a channel opens where
// the registry has its log's key, its log file path comes as written after a first query that
// asks for the size, and its handles are apart from the classic event log's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry_text.h"
#include "w32sim/winevt.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

using registry_text::Key;
using registry_text::Number;
using registry_text::Text;

// Each test opens a fresh world whose registry text holds four log keys, then works on it in the
// order open, query, close. The four keys differ in their File value, so one world covers a raw
// typed value, a plain text, no value and a number. A query is made twice as a caller would make
// it: first without a buffer to learn the size, then with one. Faults are armed by function name
// and counted down by the calls, which makes the order of calls within a test part of what it
// checks.
constexpr char kLogKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

class EvtChannelTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    const std::string log = kLogKey;
    // Application's value is given as type 2 with the hex of its text, while System goes through
    // the Text helper, so both spellings of a path in the registry text are read.
    const std::string registry =
        Key(log + "Application",
            {{"File", 2,
              registry_text::WideHex(u"%SystemRoot%\\System32\\winevt\\Logs\\Application.evtx")}}) +
        Key(log + "System", {Text("File", u"C:\\Logs\\System.evtx")}) + Key(log + "Setup") +
        Key(log + "Odd", {Number("File", 1)});
    // SystemRoot is defined on purpose: a path that still holds %SystemRoot% then shows that
    // nothing expanded it, not that the variable was unknown. The macro ends the set-up if Open
    // fails fatally, since such a failure by itself returns only from Open.
    ASSERT_NO_FATAL_FAILURE(
        Open({{"registry", registry}, {"environment", "[variables]\nSystemRoot=C:\\\\Windows\n"}}));
  }
  void TearDown() override {
    // A count of 0 disarms a fault. A test that stops at an ASSERT between arming a fault and
    // using it up would otherwise leave it for the next test.
    W32SimFailCalls("EvtOpenChannelConfig", 0, 0);
    W32SimFailCalls("EvtGetChannelConfigProperty", 0, 0);
    W32SimFailCalls("EvtClose", 0, 0);
    WorldFixture::TearDown();
  }
};

TEST_F(EvtChannelTest, TheLogFilePathComesAsTheKeyWritesItAfterTheSizeIsAskedFor) {
  struct Row {
    const char16_t* channel;
    std::u16string path;
  };
  const Row rows[] = {
      // Variables stay as written: the caller expands them.
      {u"Application", u"%SystemRoot%\\System32\\winevt\\Logs\\Application.evtx"},
      {u"system", u"C:\\Logs\\System.evtx"},
      // A log without a file, or whose file value is not text, has an empty path.
      {u"Setup", u""},
      {u"Odd", u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path.begin(), row.path.end()));
    const EVT_HANDLE channel = EvtOpenChannelConfig(nullptr, row.channel, 0);
    ASSERT_NE(channel, nullptr);
    // The size is the variant, then the text with its terminator. For C:\Logs\System.evtx that is
    // (19 + 1) * 2 = 40 bytes after the variant, and for an empty path 2 bytes.
    const DWORD size = sizeof(EVT_VARIANT) + (row.path.size() + 1) * sizeof(char16_t);
    DWORD used = 0;
    EXPECT_FALSE(EvtGetChannelConfigProperty(channel, EvtChannelLoggingConfigLogFilePath, 0, 0,
                                             nullptr, &used));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(used, size);
    // One byte short: nothing written.
    std::vector<unsigned char> buffer(size + 8, 0xAB);
    // The buffer has 8 bytes more than the size asked for, all 0xAB, so a write past the named
    // size shows up as well as one within it.
    auto* variant = reinterpret_cast<EVT_VARIANT*>(buffer.data());
    used = 0;
    EXPECT_FALSE(EvtGetChannelConfigProperty(channel, EvtChannelLoggingConfigLogFilePath, 0,
                                             size - 1, variant, &used));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(used, size);
    for (const unsigned char byte : buffer) ASSERT_EQ(byte, 0xAB);

    ASSERT_TRUE(EvtGetChannelConfigProperty(channel, EvtChannelLoggingConfigLogFilePath, 0, size,
                                            variant, &used));
    EXPECT_EQ(used, size);
    EXPECT_EQ(variant->Type, static_cast<DWORD>(EvtVarTypeString));
    // The string is built up to its terminator, so this comparison also needs the terminating zero
    // to be in place.
    EXPECT_EQ(std::u16string(variant->StringVal), row.path);
    // The text lies within the bytes the size named.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(variant->StringVal),
              buffer.data() + sizeof(EVT_VARIANT));
    // This is the first of the 8 spare bytes; a text written one unit too far would change it.
    EXPECT_EQ(buffer[size], 0xAB);
    EXPECT_TRUE(EvtClose(channel));
  }
}

TEST_F(EvtChannelTest, AChannelTheWorldHasNoKeyOfAndBadArgumentsAreRefused) {
  struct Row {
    EVT_HANDLE session;
    const char16_t* channel;
    DWORD flags;
    DWORD error;
  };
  // The address of a local variable is a session that is not null and that no call has handed out.
  int session = 0;
  // Each row departs in one argument from an open that works: a null session, the channel
  // Application and flags of 0.
  const Row rows[] = {
      {nullptr, u"Security", 0, ERROR_EVT_CHANNEL_NOT_FOUND},
      {nullptr, u"Application\\Sub", 0, ERROR_EVT_CHANNEL_NOT_FOUND},
      {nullptr, u"", 0, ERROR_INVALID_PARAMETER},
      {nullptr, nullptr, 0, ERROR_INVALID_PARAMETER},
      {nullptr, u"Application", 1, ERROR_INVALID_PARAMETER},
      {&session, u"Application", 0, ERROR_INVALID_HANDLE},
  };
  for (const Row& row : rows) {
    // Some neighbouring rows expect the same error, so the value is cleared to keep one left by
    // the row before from passing for this one's.
    SetLastError(0);
    EXPECT_EQ(EvtOpenChannelConfig(row.session, row.channel, row.flags), nullptr) << row.error;
    EXPECT_EQ(GetLastError(), row.error);
  }
}

TEST_F(EvtChannelTest, QueriesOtherThanThePathAndOnOtherHandlesAreRefused) {
  const EVT_HANDLE channel = EvtOpenChannelConfig(nullptr, u"Application", 0);
  ASSERT_NE(channel, nullptr);
  EVT_VARIANT variant{};
  DWORD used = 0;
  struct Row {
    EVT_HANDLE handle;
    EVT_CHANNEL_CONFIG_PROPERTY_ID property;
    DWORD flags;
    DWORD* used;
    DWORD error;
  };
  // The classic log of the same name is opened while the channel is open, so the two handles
  // differ in their family and not in the log they stand for.
  const HANDLE log = OpenEventLogW(nullptr, u"Application");
  ASSERT_NE(log, nullptr);
  const Row rows[] = {
      {channel, EvtChannelLoggingConfigMaxSize, 0, &used, ERROR_NOT_SUPPORTED},
      {channel, EvtChannelConfigEnabled, 0, &used, ERROR_NOT_SUPPORTED},
      {channel, EvtChannelLoggingConfigLogFilePath, 1, &used, ERROR_INVALID_PARAMETER},
      {channel, EvtChannelLoggingConfigLogFilePath, 0, nullptr, ERROR_INVALID_PARAMETER},
      // A classic event log's handle is no channel's.
      {log, EvtChannelLoggingConfigLogFilePath, 0, &used, ERROR_INVALID_HANDLE},
      {nullptr, EvtChannelLoggingConfigLogFilePath, 0, &used, ERROR_INVALID_HANDLE},
  };
  for (const Row& row : rows) {
    // One bare variant is too small for Application's path, so a query that got as far as the size
    // would end with ERROR_INSUFFICIENT_BUFFER. The rows therefore also show that handle,
    // property, flags and the used pointer are checked before it.
    EXPECT_FALSE(EvtGetChannelConfigProperty(row.handle, row.property, row.flags, sizeof variant,
                                             &variant, row.used))
        << row.property << " " << row.error;
    EXPECT_EQ(GetLastError(), row.error);
  }
  // A buffer size without a buffer.
  EXPECT_FALSE(EvtGetChannelConfigProperty(channel, EvtChannelLoggingConfigLogFilePath, 0, 64,
                                           nullptr, &used));
  // A null buffer goes only with a size of 0, which is the query for the size.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Each family closes only its own handles, each once.
  EXPECT_FALSE(EvtClose(log));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseEventLog(channel));
  // The refused closes above left both handles open, so each family's own close still succeeds.
  EXPECT_TRUE(CloseEventLog(log));
  EXPECT_TRUE(EvtClose(channel));
  EXPECT_FALSE(EvtClose(channel));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(EvtGetChannelConfigProperty(channel, EvtChannelLoggingConfigLogFilePath, 0, 0,
                                           nullptr, &used));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(EvtChannelTest, FailuresSetByNameEndTheCallWithTheirError) {
  W32SimFailCalls("EvtOpenChannelConfig", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(EvtOpenChannelConfig(nullptr, u"Application", 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The count of 1 was used up by the open before, so the same call now goes through.
  const EVT_HANDLE channel = EvtOpenChannelConfig(nullptr, u"Application", 0);
  ASSERT_NE(channel, nullptr);
  W32SimFailCalls("EvtGetChannelConfigProperty", 1, ERROR_ACCESS_DENIED);
  DWORD used = 0;
  EXPECT_FALSE(EvtGetChannelConfigProperty(channel, EvtChannelLoggingConfigLogFilePath, 0, 0,
                                           nullptr, &used));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The fault ends the call before the size is reported, which leaves the caller's 0 in place.
  EXPECT_EQ(used, 0u);
  EXPECT_FALSE(EvtGetChannelConfigProperty(channel, EvtChannelLoggingConfigLogFilePath, 0, 0,
                                           nullptr, &used));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A close that fails keeps the configuration open; each close is counted.
  const uint64_t closes = W32SimCallCount("EvtClose");
  W32SimFailCalls("EvtClose", 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(EvtClose(channel));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The size query answers as usual, which it would not do on a closed handle.
  EXPECT_FALSE(EvtGetChannelConfigProperty(channel, EvtChannelLoggingConfigLogFilePath, 0, 0,
                                           nullptr, &used));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(EvtClose(channel));
  EXPECT_EQ(W32SimCallCount("EvtClose"), closes + 2);
  EXPECT_FALSE(EvtClose(channel));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
