// Tests of the catalog client's alerts: the wait for an answer (the polls and the pauses
// between them on the test's clock, no real sleep, and the cancel after any failure but "no
// answer yet"), and the pending flag of a view's connection against the catalog stand-in.
#include <gtest/gtest.h>

#include <vector>

#include "catalog_standin.h"
#include "dbcxalert_int.h"
#include "sup/connection.h"
#include "sup/status.h"
#include "thread_int.h"

namespace {

void Record(uint32_t milliseconds, void* context) {
  static_cast<std::vector<uint32_t>*>(context)->push_back(milliseconds);
}

class AlertWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { PrvSetKernelSleep(Record, &pauses_); }
  void TearDown() override { PrvSetKernelSleep(nullptr, nullptr); }

  // Polls until the poll numbered `answerAt` answers `last`; 1039 before it.
  uint32_t Wait(uint32_t answerAt, uint32_t last, uint32_t* polls, uint32_t* cancels) {
    DTBALERT_RPL reply{};
    const uint32_t status = PrvWaitForAlertReply(
        &reply,
        [&](DTBALERT_RPL* answer) {
          if (++*polls < answerAt) return uint32_t{DTB_STATUS_NO_REPLY_YET};
          answer->value = DTB_ALERT_RETRY;
          return last;
        },
        [&] {
          ++*cancels;
          return uint32_t{SVC_OK};
        });
    if (status == SVC_OK) {
      EXPECT_EQ(reply.value, DTB_ALERT_RETRY);
    }
    return status;
  }

  std::vector<uint32_t> pauses_;
};

TEST_F(AlertWaitTest, PausesGrowByASecondUpToFifteen) {
  struct Case {
    uint32_t answerAt;
    std::vector<uint32_t> pauses;
  };
  std::vector<uint32_t> twenty;
  for (uint32_t step = 1; step <= 15; ++step) twenty.push_back(step * 1000);
  for (int extra = 0; extra < 4; ++extra) twenty.push_back(15000);
  const Case cases[] = {
      {1, {}},
      {2, {1000}},
      {4, {1000, 2000, 3000}},
      {20, twenty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answerAt);
    pauses_.clear();
    uint32_t polls = 0;
    uint32_t cancels = 0;
    EXPECT_EQ(Wait(c.answerAt, SVC_OK, &polls, &cancels), SVC_OK);
    EXPECT_EQ(polls, c.answerAt);
    EXPECT_EQ(cancels, 0u);
    EXPECT_EQ(pauses_, c.pauses);
  }
}

TEST_F(AlertWaitTest, AnyOtherFailureCancelsTheAlertAndIsReturned) {
  for (uint32_t failure : {uint32_t{DTB_STATUS_NO_RIGHTS}, uint32_t{DTB_STATUS_CONNECTION_LOST}}) {
    SCOPED_TRACE(failure);
    pauses_.clear();
    uint32_t polls = 0;
    uint32_t cancels = 0;
    EXPECT_EQ(Wait(3, failure, &polls, &cancels), failure);
    EXPECT_EQ(polls, 3u);
    EXPECT_EQ(cancels, 1u);
    EXPECT_EQ(pauses_, (std::vector<uint32_t>{1000, 2000}));
  }
}

using AlertPendingTest = standin::CatalogTest;

TEST_F(AlertPendingTest, FollowsTheServingSidesCountAfterAnExchange) {
  const SVC_HANDLE context = LoggedIn();
  const SVC_HANDLE view = ActiveView(context);
  const SVC_HANDLE connection = ConnectionOf(context);
  EXPECT_EQ(EntIsAlertPending(view), 0u);
  // The flag comes back with the reply to the next request.
  ASSERT_EQ(SvcSetAlertPending(connection), SVC_OK);
  ASSERT_EQ(EntCheckRights(view, &standin::kObject, 0x40), SVC_OK);
  EXPECT_EQ(EntIsAlertPending(view), 1u);
  ASSERT_EQ(SvcClearAlertPending(connection), SVC_OK);
  ASSERT_EQ(EntCheckRights(view, &standin::kObject, 0x40), SVC_OK);
  EXPECT_EQ(EntIsAlertPending(view), 0u);
}

TEST_F(AlertPendingTest, AViewThatCannotBePinnedGivesItsStatus) {
  const uint32_t status = EntIsAlertPending(0x6000200000099ull);
  EXPECT_NE(status, 0u);
  EXPECT_NE(status, 1u);
}

}  // namespace
