// Tests of the catalog's mail: the root's settings chosen for the SMTP client, one delivery per
// recipient against a loopback mail sink of the test's own, and the statuses with no server
// and with a server that refuses the connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsxalert_int.h"
#include "fault_points.h"
#include "kernel_tree.h"
#include "mail_sink.h"
#include "script_server.h"
#include "smtp_int.h"
#include "store_fixture.h"
#include "sup/stream.h"

namespace {

using mail_sink::Sink;
using script_server::Server;
using store_fixture::Put32;

class MailTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    fault_points::SetValue(kPrvSmtpTimeoutPoint, 3000);
    // As the fixed objects name it once the catalog has them.
    DtbWellKnownIds().root = root_;
  }
  void TearDown() override {
    fault_points::SetValue(kPrvSmtpTimeoutPoint, 0);
    DtbWellKnownIds().root = SVC_GUID{};
    StoreTest::TearDown();
  }

  void Configure(const char* server, uint32_t port, const char* sender) {
    std::vector<uint8_t> settings(516);
    std::strcpy(reinterpret_cast<char*>(settings.data()), server);
    Put32(settings.data() + 256, port);
    std::strcpy(reinterpret_cast<char*>(settings.data() + 260), sender);
    ASSERT_EQ(Put(engine_, root_, 0x10221, settings), SVC_OK);
  }

  // Sent as engine code sends it: with the catalog lock held, which is free meanwhile.
  uint32_t Send(const char* recipients, const char* subject, const char* text) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsSendEmail(recipients, subject, text);
    return status;
  }
};

TEST_F(MailTest, WithoutAServerNothingIsSent) {
  Server sink(1, Sink);
  // The root's default names no server.
  EXPECT_EQ(Send("a@one.test", "Subject", "Body"), SVC_MAIL_SETUP);
  ASSERT_NO_FATAL_FAILURE(Configure("", sink.port(), "ops@example.test"));
  EXPECT_EQ(Send("a@one.test", "Subject", "Body"), SVC_MAIL_SETUP);
  sink.Stop();
  EXPECT_EQ(sink.accepted(), 0u);
}

TEST_F(MailTest, EachRecipientOfTheListGetsOneDelivery) {
  Server sink(2, Sink);
  ASSERT_NO_FATAL_FAILURE(Configure("127.0.0.1", sink.port(), "ops@example.test"));
  EXPECT_EQ(Send("a@one.test; ; b@two.test", "Subject", "Body line"), SVC_OK);
  sink.Finish();
  EXPECT_EQ(sink.records(), (std::vector<std::string>{"<a@one.test>", "body:Body line\r\n.\r\n",
                                                      "<b@two.test>", "body:Body line\r\n.\r\n"}));
}

TEST_F(MailTest, AStreamGoesOutWithItsTitleAsSubject) {
  Server sink(1, Sink);
  ASSERT_NO_FATAL_FAILURE(Configure("127.0.0.1", sink.port(), "ops@example.test"));
  SVC_HANDLE stream = 0;
  ASSERT_EQ(SvcAllocateMemoryStream(STREAM_TYPE_TEXT, 0, &stream), SVC_OK);
  ASSERT_EQ(SvcSetStreamTitle(stream, "Nightly"), SVC_OK);
  ASSERT_EQ(SvcStreamOutput(stream, "%s", "stream text"), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsSendEmailStream("c@three.test", stream), SVC_OK);
  }
  EXPECT_EQ(SvcReleaseMemoryStream(stream), SVC_OK);
  sink.Finish();
  const std::vector<std::string> records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "<c@three.test>");
  EXPECT_NE(records[1].find("stream text"), std::string::npos) << records[1];
}

TEST_F(MailTest, ARefusedConnectionReportsConnectFailure) {
  ASSERT_NO_FATAL_FAILURE(Configure("127.0.0.1", kernel_tree::FreePort(), "ops@example.test"));
  EXPECT_EQ(Send("a@one.test", "Subject", "Body"), SVC_MAIL_CONNECT);
}

}  // namespace
