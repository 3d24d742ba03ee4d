// The VIEW request and request records: views belong to the connection that made them, view 0
// never reaches the engine's view from the wire, a release waits for the view's pins without
// holding the database lock, and a connection that hangs up leaves no view or cursor behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "conn_int.h"
#include "dbsxrec_int.h"
#include "node_fixture.h"
#include "server_fixture.h"

namespace {

using server_fixture::Get64;
using server_fixture::kHeader;
using server_fixture::Reply;
using server_fixture::ServerTest;

// The tests send the view request, number 2, on two logged-in connections and check the replies
// along with the counts of view and cursor handles. In ViewBody the first argument is the
// operation, 0 to make a view and 1 to release the one given second. Some tests also bind a view
// directly with DtbClsGetRequest, and each such binding has to be put back before a release of
// that view can end. SetUp needs the catalog running before it logs the connections in; TearDown
// releases them before the base shuts down, skipping any that a test has released and set to 0.
class ViewTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartCatalog(), SVC_OK);
    for (SVC_HANDLE* connection : {&mine_, &other_}) {
      ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, connection), SVC_OK);
      LogIn(*connection);
    }
  }
  void TearDown() override {
    for (SVC_HANDLE connection : {mine_, other_}) {
      if (connection != 0) {
        EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
      }
    }
    ServerTest::TearDown();
  }

  // A failed EXPECT does not end the helper, so a body too short to hold the view gives 0, which
  // callers can test for.
  uint64_t Allocate(SVC_HANDLE connection) {
    Reply reply = Request(connection, 2, ViewBody(0, 0, 1));
    EXPECT_EQ(reply.status, SVC_OK);
    EXPECT_EQ(reply.length, 28u);
    return reply.body.size() >= 8 ? Get64(reply.body.data()) : 0;
  }

  SVC_HANDLE mine_ = 0;
  SVC_HANDLE other_ = 0;
};

TEST_F(ViewTest, AViewIsMadeForItsConnectionAndReleasedByItOnly) {
  // The engine's own view is already counted here, so later counts are compared with this one and
  // not with 0.
  const uint32_t views = HandleCount(HANDLE_TYPE_VIEW);
  const uint64_t view = Allocate(mine_);
  ASSERT_NE(view, 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), views + 1);
  EXPECT_EQ(SvcCheckOwner(HANDLE_TYPE_VIEW, view, HANDLE_TYPE_CONNECTION, mine_), SVC_OK);

  _tagDTBRQU request{};
  EXPECT_EQ(DtbClsGetRequest(other_, view, &request), DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(request.pointer, nullptr) << "a refused binding leaves the record untouched";
  for (SVC_HANDLE connection : {other_, mine_}) {
    Reply reply = Request(connection, 2, ViewBody(1, 0, 0));
    EXPECT_EQ(reply.status, DTB_STATUS_NO_RIGHTS) << "view 0 from the wire";
  }
  // The refusal has the same length as a success, but with 0 where the view would be.
  Reply foreign = Request(other_, 2, ViewBody(1, view, 0));
  EXPECT_EQ(foreign.status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(foreign.length, 28u);
  EXPECT_EQ(Get64(foreign.body.data()), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), views + 1) << "another connection released nothing";

  Reply released = Request(mine_, 2, ViewBody(1, view, 0));
  EXPECT_EQ(released.status, SVC_OK);
  EXPECT_EQ(released.length, 28u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), views);
  // The view is gone after the first release, so the same request must now fail.
  EXPECT_NE(Request(mine_, 2, ViewBody(1, view, 0)).status, SVC_OK) << "released twice";
}

// A view in virtual-object mode keeps the records it writes in its own list, which must hold a
// whole object record with the list's header.
TEST_F(ViewTest, AViewKeepsTheVirtualRecordsItWrites) {
  const uint64_t view = Allocate(mine_);
  ASSERT_NE(view, 0u);
  _tagDTBRQU request{};
  ASSERT_EQ(DtbClsGetRequest(mine_, view, &request), SVC_OK);
  // The mode is set directly on the bound view, so it applies to the record calls made through
  // this request.
  request.pointer->filter.filterFlags |= DTB_FILTER_VIRTUAL_OBJECTS;
  uint32_t record = 0;
  ASSERT_EQ(DtbClsAllocateObjectRecord(&request, &record), SVC_OK);
  uint8_t written[DTB_OBJECT_RECORD_BYTES];
  // The pattern runs 0, 7, 14 and so on, wrapping at 256 (37 * 7 = 259 gives 3). It repeats only
  // after 256 bytes, so a shifted or cut-off record does not compare equal to it.
  for (uint32_t i = 0; i < DTB_OBJECT_RECORD_BYTES; ++i) written[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(DtbClsWriteObjectRecord(&request, record, written), SVC_OK);
  uint8_t back[DTB_OBJECT_RECORD_BYTES] = {};
  EXPECT_EQ(DtbClsReadObjectRecord(&request, record, back), SVC_OK);
  EXPECT_EQ(0, std::memcmp(written, back, sizeof back));
  EXPECT_EQ(DtbClsPutRequest(&request), SVC_OK);
}

TEST_F(ViewTest, OtherOperationsAndShortBodies) {
  // Operation 2 neither makes nor releases a view, but it is still answered at full length with
  // view 0. The short bodies below get a bare header instead, and make no view.
  Reply unknown = Request(mine_, 2, ViewBody(2, 0, 1));
  EXPECT_EQ(unknown.status, SVC_NOT_HANDLED);
  EXPECT_EQ(unknown.length, 28u);
  EXPECT_EQ(Get64(unknown.body.data()), 0u);
  const uint32_t views = HandleCount(HANDLE_TYPE_VIEW);
  for (size_t size : {0u, 4u, 15u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> body = ViewBody(0, 0, 1);
    body.resize(size);
    Reply reply = Request(mine_, 2, body);
    EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
    EXPECT_EQ(reply.length, kHeader);
  }
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), views);
}

// The release gives the database lock up while a request holds the view, and ends once the
// holder lets it go.
TEST_F(ViewTest, AReleaseWaitsForTheViewsPinsWithoutTheLock) {
  const uint64_t view = Allocate(mine_);
  _tagDTBRQU held{};
  ASSERT_EQ(DtbClsGetRequest(mine_, view, &held), SVC_OK);
  // Run on another thread, because the release does not return while `held` is bound.
  std::future<Reply> release =
      std::async(std::launch::async, [&] { return Request(mine_, 2, ViewBody(1, view, 0)); });
  // The waiting release withdraws the view: new bindings are refused until it is gone.
  ASSERT_TRUE(node_fixture::Eventually([&] {
    SVC_HANDLE_INFO info{};
    return SvcGetHandleInfo(HANDLE_TYPE_VIEW, view, &info) == SVC_OK &&
           (info.flags & HANDLE_FLAG_READY) == 0;
  }));
  _tagDTBRQU late{};
  EXPECT_EQ(DtbClsGetRequest(mine_, view, &late), SVC_NOT_READY);
  ASSERT_EQ(PrvLockDatabase(), SVC_OK) << "the waiting release does not hold the lock";
  EXPECT_EQ(PrvUnlockDatabase(), SVC_OK);
  // Lets go of the last binding, so the release can now finish.
  EXPECT_EQ(DtbClsPutRequest(&held), SVC_OK);
  ASSERT_EQ(release.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(release.get().status, SVC_OK);
  EXPECT_EQ(SvcIsValidInstanceByHandle(instance_), 1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 1u) << "only the engine's view is left";
}

TEST_F(ViewTest, AConnectionThatHangsUpLeavesNoViewOrCursor) {
  for (int i = 0; i < 3; ++i) ASSERT_NE(Allocate(mine_), 0u);
  const uint64_t kept = Allocate(other_);
  // Three views of mine_, one of other_ and the engine's make five; losing mine_ takes away its
  // three and leaves two.
  ASSERT_EQ(HandleCount(HANDLE_TYPE_VIEW), 5u);
  // The handle's value is kept for the login check at the end, as mine_ is set to 0 so that
  // TearDown does not release it again.
  const SVC_HANDLE gone = mine_;
  ASSERT_EQ(PrvReleaseConnection(mine_), SVC_OK);
  mine_ = 0;
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 2u) << "the engine's and the other connection's";
  // There is one cursor for each view left, so the cursors went along with their views.
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), 2u);
  // The other connection's view still works and can be released as usual.
  EXPECT_EQ(Request(other_, 2, ViewBody(1, kept, 0)).status, SVC_OK);
  ASSERT_EQ(PrvReleaseConnection(other_), SVC_OK);
  other_ = 0;
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), 1u);
  DTB_LOGIN login{};
  EXPECT_EQ(PrvGetConnectionLogin(gone, &login), DTB_STATUS_NO_RIGHTS) << "logged out";
}

}  // namespace
