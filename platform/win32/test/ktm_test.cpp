// The stand-in's kernel transactions: made in the world, committed once, ended by CloseHandle,
// failing per call where a test arms it, and found through ktmw32.dll where a world lists them.
#include "w32sim/ktm.h"

#include <gtest/gtest.h>

#include <string>

#include "w32sim/loader.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

// The world lists these two exports and no RollbackTransaction, which the last test uses as its
// name that does not resolve.
constexpr char kModules[] =
    "[C:\\Windows\\System32\\ktmw32.dll]\n"
    "export=CreateTransaction\n"
    "export=CommitTransaction\n";

class KtmTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    // A fatal failure inside Open would otherwise just return from Open. The macro ends SetUp as
    // well, and GoogleTest then skips the test body.
    ASSERT_NO_FATAL_FAILURE(Open({{"modules", kModules}}));
  }
  // A count of 0 disarms both faults, even when a test stopped at an ASSERT before using its fault
  // up. This comes before the base fixture's own TearDown.
  void TearDown() override {
    W32SimFailCalls("CreateTransaction", 0, 0);
    W32SimFailCalls("CommitTransaction", 0, 0);
    WorldFixture::TearDown();
  }
  static HANDLE Create() {
    // The description is a local array because CreateTransaction takes a pointer to non-const
    // text. Failure is reported as INVALID_HANDLE_VALUE and not as null, so callers compare with
    // that.
    WCHAR description[] = u"Recovery transaction";
    return CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, description);
  }
};

TEST_F(KtmTest, ATransactionCommitsOnceAndCloseHandleEndsIt) {
  const HANDLE first = Create();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  const HANDLE second = Create();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_NE(first, second);
  EXPECT_EQ(W32SimOpenTransactionCount(), 2u);

  EXPECT_TRUE(CommitTransaction(first));
  // The last error is cleared before each call expected to fail, so that the code checked comes
  // from that call.
  SetLastError(0);
  EXPECT_FALSE(CommitTransaction(first));
  EXPECT_EQ(GetLastError(), ERROR_TRANSACTION_ALREADY_COMMITTED);
  // Each transaction commits on its own.
  EXPECT_TRUE(CommitTransaction(second));

  EXPECT_TRUE(CloseHandle(first));
  // The second transaction is already committed and still counted: the count follows open handles,
  // and a commit does not lower it.
  EXPECT_EQ(W32SimOpenTransactionCount(), 1u);
  SetLastError(0);
  EXPECT_FALSE(CommitTransaction(first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // An uncommitted one ends as well.
  const HANDLE open = Create();
  EXPECT_TRUE(CloseHandle(open));
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_EQ(W32SimOpenTransactionCount(), 0u);
}

TEST_F(KtmTest, ArmedFaultsAndRefusedArgumentsMakeNothing) {
  // Arms the next single call to fail with the given error.
  W32SimFailCalls("CreateTransaction", 1, ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(0);
  EXPECT_EQ(Create(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(W32SimOpenTransactionCount(), 0u);

  // A unit-of-work GUID and a non-zero option are refused, and neither attempt may leave a
  // transaction open.
  GUID unit{};
  SetLastError(0);
  EXPECT_EQ(CreateTransaction(nullptr, &unit, 0, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_EQ(CreateTransaction(nullptr, nullptr, 1, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(W32SimOpenTransactionCount(), 0u);

  // The fault was for one call: the next one makes a transaction, whose commit fails once.
  const HANDLE made = Create();
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  W32SimFailCalls("CommitTransaction", 1, ERROR_ACCESS_DENIED);
  SetLastError(0);
  EXPECT_FALSE(CommitTransaction(made));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A fault may leave no error at all.
  W32SimFailCalls("CommitTransaction", 1, W32SIM_FAIL_WITHOUT_ERROR);
  // The last error is made non-zero first, so that reading ERROR_SUCCESS afterwards shows that the
  // failing call cleared it.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CommitTransaction(made));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Neither failed commit used the transaction up, so it can still be committed once.
  EXPECT_TRUE(CommitTransaction(made));
  EXPECT_TRUE(CloseHandle(made));
  // Failed calls count too. Creation was called 4 times: one armed fault, two refused arguments
  // and one success. The commits were two faults and one success.
  EXPECT_EQ(W32SimCallCount("CreateTransaction"), 4u);
  EXPECT_EQ(W32SimCallCount("CommitTransaction"), 3u);
}

TEST_F(KtmTest, Ktmw32ExportsTheCallsWhereTheWorldListsThem) {
  HMODULE module = LoadLibraryW(u"ktmw32.dll");
  ASSERT_NE(module, nullptr);
  // The lookup must give the same function that this test calls directly, so code that finds it at
  // run time works on the same transactions.
  EXPECT_EQ(GetProcAddress(module, "CreateTransaction"),
            reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&CreateTransaction)));
  EXPECT_EQ(GetProcAddress(module, "CommitTransaction"),
            reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&CommitTransaction)));
  EXPECT_EQ(GetProcAddress(module, "RollbackTransaction"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
