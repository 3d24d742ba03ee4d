// The object context's kernel transaction over the stand-in's: made on the first handle request
// outside the recovery environment only, committed any number of times, its failures thrown as
// the system's errors with their trace, and closed with the wrapper.
#include <memory>
#include <string>

#include "kglobal.h"
#include "ktransaction.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "w32sim/ktm.h"
#include "w32sim/world.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::StatusOf;

class TransactionTest : public VamTest {
 protected:
  void TearDown() override {
    W32SimFailCalls("CreateTransaction", 0, 0);
    W32SimFailCalls("CommitTransaction", 0, 0);
    VamTest::TearDown();
  }
  static uint64_t Creates() { return W32SimCallCount("CreateTransaction"); }
  static uint64_t Commits() { return W32SimCallCount("CommitTransaction"); }
  // The error the body threw; fails the test when it returned.
  template <typename Body>
  static KB::KError Thrown(Body&& body) {
    try {
      body();
    } catch (KB::KError const& error) {
      return error;
    }
    ADD_FAILURE() << "nothing thrown";
    return KB::KError();
  }
};

TEST_F(TransactionTest, TheRecoveryEnvironmentGetsNoTransaction) {
  SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
  const uint64_t creates = Creates();
  const uint64_t commits = Commits();
  {
    vam::KTransaction transaction;
    EXPECT_EQ(static_cast<HANDLE>(transaction), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(transaction.Exists());
    EXPECT_EQ(StatusOf([&] { transaction.Commit(); }), SVC_OK);
  }
  EXPECT_EQ(Creates(), creates);
  EXPECT_EQ(Commits(), commits);
  EXPECT_EQ(W32SimOpenTransactionCount(), 0u);
}

TEST_F(TransactionTest, OneTransactionIsMadeAtTheFirstRequestCommittedTwiceAndClosedAtTheEnd) {
  const uint64_t creates = Creates();
  {
    vam::KTransaction transaction;
    EXPECT_EQ(Creates(), creates);
    const HANDLE handle = transaction;
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(static_cast<HANDLE>(transaction), handle);
    EXPECT_EQ(Creates(), creates + 1);
    EXPECT_EQ(W32SimOpenTransactionCount(), 1u);
    // The second commit's "already committed" is dropped.
    EXPECT_EQ(StatusOf([&] { transaction.Commit(); }), SVC_OK);
    EXPECT_EQ(StatusOf([&] { transaction.Commit(); }), SVC_OK);
    // The handle stays after a commit: the stand-in still knows it as committed.
    EXPECT_FALSE(CommitTransaction(handle));
    EXPECT_EQ(GetLastError(), ERROR_TRANSACTION_ALREADY_COMMITTED);
    EXPECT_EQ(static_cast<HANDLE>(transaction), handle);
  }
  EXPECT_EQ(W32SimOpenTransactionCount(), 0u);
}

TEST_F(TransactionTest, AWrapperThatMadeNoneClosesNoneAndCommitsNothing) {
  // Another transaction of the world shows that nothing is closed blindly.
  WCHAR description[] = u"other";
  const HANDLE other = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, description);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const uint64_t commits = Commits();
  const uint64_t closes = W32SimCallCount("CloseHandle");
  {
    vam::KTransaction transaction;
    EXPECT_EQ(StatusOf([&] { transaction.Commit(); }), SVC_OK);
  }
  EXPECT_EQ(Commits(), commits);
  EXPECT_EQ(W32SimCallCount("CloseHandle"), closes);
  EXPECT_EQ(W32SimOpenTransactionCount(), 1u);
  EXPECT_TRUE(CloseHandle(other));
}

TEST_F(TransactionTest, AFailedCreateThrowsTheSystemsErrorAndMakesNothing) {
  W32SimFailCalls("CreateTransaction", 1, ERROR_NOT_ENOUGH_MEMORY);
  vam::KTransaction transaction;
  const KB::KError error = Thrown([&] { static_cast<void>(static_cast<HANDLE>(transaction)); });
  EXPECT_EQ(error.GetOriginalCcode(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(error.GetType(), KB::KErrorBase::WIN32_ERROR);
  EXPECT_FALSE(transaction.Exists());
  EXPECT_EQ(W32SimOpenTransactionCount(), 0u);
  EXPECT_EQ(Lines("KTransaction::operator void *const", vam::kTraceCritical).size(), 1u);
  // The failure is not kept: the next request makes the transaction.
  EXPECT_NE(static_cast<HANDLE>(transaction), INVALID_HANDLE_VALUE);
  EXPECT_EQ(W32SimOpenTransactionCount(), 1u);
}

TEST_F(TransactionTest, AFailedCommitThrowsItsErrorAndOneWithoutAnErrorThrows122) {
  struct Row {
    DWORD fault;
    uint32_t code;
    KB::KErrorBase::ERROR_TYPE type;
  } const rows[] = {
      {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, KB::KErrorBase::WIN32_ERROR},
      {W32SIM_FAIL_WITHOUT_ERROR, 122, KB::KErrorBase::KB_ERROR},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.code);
    vam::KTransaction transaction;
    ASSERT_NE(static_cast<HANDLE>(transaction), INVALID_HANDLE_VALUE);
    const size_t traced = Lines("KTransaction::Commit", vam::kTraceCritical).size();
    W32SimFailCalls("CommitTransaction", 1, row.fault);
    const KB::KError error = Thrown([&] { transaction.Commit(); });
    EXPECT_EQ(error.GetOriginalCcode(), row.code);
    EXPECT_EQ(error.GetType(), row.type);
    if (row.type == KB::KErrorBase::KB_ERROR) {
      EXPECT_EQ(error.GetCcode(), row.code);
    }
    EXPECT_EQ(Lines("KTransaction::Commit", vam::kTraceCritical).size(), traced + 1);
    // The transaction is still to commit.
    EXPECT_EQ(StatusOf([&] { transaction.Commit(); }), SVC_OK);
  }
  EXPECT_EQ(W32SimOpenTransactionCount(), 0u);
}

}  // namespace
