// Tests of the system-log bridge: alert texts split into records at the chosen level, the
// export of a fixture tree's log files into the archive (checked with tar), its release, and
// the two requests served only for a local or authenticated caller.
#include "sup/syslog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "archive_listing.h"
#include "node_fixture.h"
#include "osux_int.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/svcctl.h"
#include "syslog_int.h"

namespace {

namespace fs = std::filesystem;
using namespace node_fixture;

struct Record {
  std::string identity;
  int32_t level;
  std::string text;
};

void Collect(const char* identity, int32_t level, const char* record, void* context) {
  static_cast<std::vector<Record>*>(context)->push_back({identity, level, record});
}

class SyslogTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    PrvSetSystemLogSink(&Collect, &records_);
    root_ = tree_.path() / "root";
    fs::create_directories(root_ / "var" / "log");
    fs::create_directories(root_ / "spool");
    for (const char* name : {"messages", "messages.1", "messages.2.gz", "syslog", "kern.log"}) {
      std::ofstream(root_ / "var" / "log" / name) << name;
    }
    // Seen beneath the root, as the OS layer sees every absolute path once it is set.
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, "/spool"), SVC_OK);
  }

  void TearDown() override {
    PrvSetSystemLogSink(nullptr, nullptr);
    EXPECT_EQ(PrvSetOsRootPrefix(""), SVC_OK);
    NodeTest::TearDown();
  }

  void UseRoot() { ASSERT_EQ(PrvSetOsRootPrefix(root_.c_str()), SVC_OK); }

  fs::path Archive() const { return root_ / "spool" / "messages.tgz"; }

  std::set<std::string> Members() { return archive_listing::Members(Archive()); }

  std::vector<Record> records_;
  fs::path root_;
};

TEST_F(SyslogTest, AlertLinesBecomeRecordsAtTheChosenLevel) {
  struct Case {
    uint32_t flags;
    int32_t level;
  };
  const Case cases[] = {
      {SVC_ALERT_ERROR, PRV_SYSLOG_ERROR},
      {SVC_ALERT_ERROR | SVC_ALERT_INFORMATIONAL, PRV_SYSLOG_ERROR},
      {SVC_ALERT_INFORMATIONAL, PRV_SYSLOG_INFORMATIONAL},
      {SVC_ALERT_INFORMATIONAL | SVC_ALERT_WARNING, PRV_SYSLOG_INFORMATIONAL},
      {SVC_ALERT_WARNING, PRV_SYSLOG_WARNING},
      {0, PRV_SYSLOG_WARNING},
  };
  const std::string identity = SvcGetMessagePtr(0x280001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    records_.clear();
    EXPECT_EQ(SvcLogAlertEvent(nullptr, c.flags, "first\n\nsecond\nthird %s\n"), SVC_OK);
    ASSERT_EQ(records_.size(), 3u);
    EXPECT_EQ(records_[0].text, "first");
    EXPECT_EQ(records_[1].text, "second");
    EXPECT_EQ(records_[2].text, "third %s");
    for (const Record& record : records_) {
      EXPECT_EQ(record.level, c.level);
      EXPECT_EQ(record.identity, identity);
    }
  }
  records_.clear();
  EXPECT_EQ(SvcLogAlertEvent(nullptr, 0, "one line"), SVC_OK);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].text, "one line");
}

// A service whose start failed has no kernel left: its line goes out whole, under the
// service's own name, with no kernel memory.
TEST(ServiceLogText, IsOneErrorRecordUnderTheGivenIdentityWithoutAKernel) {
  std::vector<Record> records;
  PrvSetSystemLogSink(&Collect, &records);
  const char line[] = "krlinsdr: the kernel did not start: Cannot read profile (status 32): /a %s";
  EXPECT_EQ(SvcExtLogServiceText("krlinsdr", line), SVC_OK);
  EXPECT_EQ(SvcExtLogServiceText(nullptr, line), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcExtLogServiceText("krlinsdr", nullptr), SVC_BAD_ARGUMENT);
  PrvSetSystemLogSink(nullptr, nullptr);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].identity, "krlinsdr");
  EXPECT_EQ(records[0].level, PRV_SYSLOG_ERROR);
  EXPECT_EQ(records[0].text, line);
}

TEST_F(SyslogTest, ExportPacksTheLogFilesAndReleaseDeletesThePack) {
  ASSERT_NO_FATAL_FAILURE(UseRoot());
  ASSERT_EQ(SvcExportSystemLogs(), SVC_OK);
  EXPECT_EQ(Members(), (std::set<std::string>{"var/log/messages", "var/log/messages.1",
                                              "var/log/messages.2.gz"}));
  EXPECT_EQ(SvcReleaseSystemLogs(), SVC_OK);
  EXPECT_FALSE(fs::exists(Archive()));
  EXPECT_NE(SvcReleaseSystemLogs(), SVC_OK);
}

TEST_F(SyslogTest, ExportWithoutTheCurrentLogFailsWithTarsCode) {
  fs::remove(root_ / "var" / "log" / "messages");
  ASSERT_NO_FATAL_FAILURE(UseRoot());
  const uint32_t status = SvcExportSystemLogs();
  EXPECT_NE(status, SVC_OK);
  EXPECT_LT(status, 256u);
}

TEST_F(SyslogTest, RequestsAreServedOnlyForALocalOrAuthenticatedCaller) {
  // The stand-in reads its tickets from the profile, which the root prefix would hide.
  ASSERT_NO_FATAL_FAILURE(StartCatalog());
  SVC_HANDLE shown = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &shown), SVC_OK);
  ASSERT_NO_FATAL_FAILURE(Authenticate(shown));
  ASSERT_NO_FATAL_FAILURE(UseRoot());
  struct Case {
    const char* name;
    SVC_HANDLE connection;
    uint32_t status;
  };
  const Case cases[] = {
      {"remote", remote_, SVC_ACCESS_DENIED},
      {"local", local_, SVC_OK},
      {"remote with an accepted ticket", shown, SVC_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply exported = Call(PrvRpl_SYS_EXPORT_LOG, c.connection, SYS_EXPORT_LOG, {});
    EXPECT_EQ(exported.status, c.status);
    EXPECT_EQ(exported.length, 20u);
    EXPECT_EQ(fs::exists(Archive()), c.status == SVC_OK);
    // A refused release leaves another caller's pack alone.
    ASSERT_EQ(SvcExportSystemLogs(), SVC_OK);
    Reply released = Call(PrvRpl_SYS_RELEASE_LOG, c.connection, SYS_RELEASE_LOG, {});
    EXPECT_EQ(released.status, c.status);
    EXPECT_EQ(released.length, 20u);
    EXPECT_EQ(fs::exists(Archive()), c.status != SVC_OK);
    fs::remove(Archive());
  }
  EXPECT_EQ(PrvReleaseConnection(shown), SVC_OK);
}

}  // namespace
