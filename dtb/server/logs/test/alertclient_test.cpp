// Tests of the catalog client's alert requests against the running catalog in this process:
// a client raises, reads, lists and cancels alerts, and answers one the engine raised while the
// engine's raiser waits for it; the wire forms of both sides meet.
#include <gtest/gtest.h>

#include <vector>

#include "dbcxalert_int.h"
#include "dbsxalert_int.h"
#include "store_fixture.h"
#include "thread_int.h"

namespace {

class AlertClientTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &client_), SVC_OK);
    connections_.push_back(client_);
    LogIn(client_, store_fixture::kFullRights);
  }

  _tagDTBALERT_RQU Record(uint32_t flags) const {
    _tagDTBALERT_RQU record{};
    record.code = 1001;
    record.flags = flags | DTB_ALERT_SILENT;
    record.objectIds[1] = security_;
    record.data[0] = 0x77;
    return record;
  }

  SVC_HANDLE client_ = 0;
};

TEST_F(AlertClientTest, AClientRaisesReadsListsAndCancels) {
  SVC_HANDLE alert = 0;
  ASSERT_EQ(EntRaiseAlertByConn(client_, nullptr, &alert), SVC_BAD_ARGUMENT);
  const _tagDTBALERT_RQU record = Record(0);
  ASSERT_EQ(EntRaiseAlertByConn(client_, &record, &alert), SVC_OK);
  ASSERT_NE(alert, 0u);
  _tagDTBALERT_RQU read{};
  ASSERT_EQ(LclGetAlertRequest(client_, alert, &read), SVC_OK);
  EXPECT_EQ(read.code, 1001u);
  EXPECT_TRUE(store_fixture::Same(read.objectIds[1], security_));
  EXPECT_EQ(read.data[0], 0x77);
  EXPECT_NE(read.timeRaised, 0u);
  SVC_HANDLE at = 0;
  ASSERT_EQ(LclGetNextAlert(client_, &at, &read), SVC_OK);
  EXPECT_EQ(at, alert);
  EXPECT_EQ(LclGetNextAlert(client_, &at, &read), SVC_NOT_FOUND);
  EXPECT_EQ(EntCancelAlertByConn(client_, alert), SVC_OK);
  EXPECT_NE(LclGetAlertRequest(client_, alert, &read), SVC_OK);
}

// The engine's raiser waits as a client does; a client answers after the third pause.
struct Answering {
  SVC_HANDLE answerer;
  SVC_HANDLE alert;
  std::vector<uint32_t> pauses;
};

void AnswerOnThirdPause(uint32_t milliseconds, void* context) {
  auto* a = static_cast<Answering*>(context);
  a->pauses.push_back(milliseconds);
  if (a->pauses.size() != 3) return;
  DTBALERT_RPL reply{};
  reply.value = DTB_ALERT_CONTINUE;
  EXPECT_EQ(LclReplyToAlert(a->answerer, a->alert, &reply), SVC_OK);
}

TEST_F(AlertClientTest, AnAlertTheEngineRaisesIsAnsweredFromAClient) {
  _tagDTBALERT_RQU record = Record(DTB_ALERT_EXPECTS_REPLY | DTB_ALERT_CONTINUE);
  Answering answering{client_, 0, {}};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsRaiseAlert(&engine_, &record, &answering.alert), SVC_OK);
  }
  // A second local connection polls for the engine as a task's own login would.
  SVC_HANDLE poller = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &poller), SVC_OK);
  connections_.push_back(poller);
  LogIn(poller, store_fixture::kFullRights);
  PrvSetKernelSleep(AnswerOnThirdPause, &answering);
  DTBALERT_RPL reply{};
  const uint32_t status = PrvWaitForAlertReply(
      &reply,
      [&](DTBALERT_RPL* answer) { return LclGetAlertReply(poller, answering.alert, answer); },
      [&] { return EntCancelAlertByConn(poller, answering.alert); });
  PrvSetKernelSleep(nullptr, nullptr);
  ASSERT_EQ(status, SVC_OK);
  EXPECT_EQ(reply.value, DTB_ALERT_CONTINUE);
  EXPECT_EQ(answering.pauses, (std::vector<uint32_t>{1000, 2000, 3000}));
  // Answered alerts are no longer listed.
  SVC_HANDLE at = 0;
  _tagDTBALERT_RQU read{};
  EXPECT_EQ(LclGetNextAlert(client_, &at, &read), SVC_NOT_FOUND);
}

TEST_F(AlertClientTest, CancellingAWaitingAlertFromAClientAnswersCancel) {
  _tagDTBALERT_RQU record = Record(DTB_ALERT_EXPECTS_REPLY);
  SVC_HANDLE alert = 0;
  ASSERT_EQ(EntRaiseAlertByConn(client_, &record, &alert), SVC_OK);
  DTBALERT_RPL reply{};
  EXPECT_EQ(LclGetAlertReply(client_, alert, &reply), DTB_STATUS_NO_REPLY_YET);
  EXPECT_EQ(EntCancelAlertByConn(client_, alert), SVC_OK);
  ASSERT_EQ(LclGetAlertReply(client_, alert, &reply), SVC_OK);
  EXPECT_EQ(reply.value, DTB_ALERT_CANCEL);
}

}  // namespace
