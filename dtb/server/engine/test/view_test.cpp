// The VIEW request and request records: views belong to the connection that made them, view 0
// never reaches the engine's view from the wire, a release waits for the view's pins without
// holding the database lock, and a connection that hangs up leaves no view or cursor behind.
#include "dtb/view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "conn_int.h"
#include "dbsxrec_int.h"
#include "fault_points.h"
#include "handle_int.h"
#include "node_fixture.h"
#include "server_fixture.h"

namespace {

using server_fixture::Get64;
using server_fixture::kHeader;
using server_fixture::Put32;
using server_fixture::Put64;
using server_fixture::Reply;
using server_fixture::ServerTest;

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
    fault_points::SetValue(kDtbPinReportPoint, 0);
    for (SVC_HANDLE connection : {mine_, other_}) {
      if (connection != 0) {
        EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
      }
    }
    ServerTest::TearDown();
  }

  uint64_t Allocate(SVC_HANDLE connection) {
    Reply reply = Request(connection, 2, ViewBody(0, 0, 1));
    EXPECT_EQ(reply.status, SVC_OK);
    EXPECT_EQ(reply.length, 28u);
    return reply.body.size() >= 8 ? Get64(reply.body.data()) : 0;
  }

  // A view of the connection and a cursor of its own (CURSOR, allocate).
  void AllocateViewAndCursor(SVC_HANDLE connection) {
    const uint64_t view = Allocate(connection);
    std::vector<uint8_t> body(20);
    Put32(body.data(), 0);
    Put64(body.data() + 4, view);
    ASSERT_EQ(Request(connection, 31, body).status, SVC_OK);
  }

  uint32_t Pins(SVC_HANDLE view) {
    SVC_HANDLE_INFO info{};
    EXPECT_EQ(SvcGetHandleInfo(HANDLE_TYPE_VIEW, view, &info), SVC_OK);
    return info.pinCount;
  }

  static std::vector<SVC_HANDLE> Views() {
    static std::vector<SVC_HANDLE>* found;
    std::vector<SVC_HANDLE> views;
    found = &views;
    EXPECT_EQ(SvcEnumHandles(HANDLE_TYPE_VIEW,
                             [](uint32_t, SVC_HANDLE handle) -> uint32_t {
                               found->push_back(handle);
                               return SVC_OK;
                             }),
              SVC_OK);
    return views;
  }

  SVC_HANDLE mine_ = 0;
  SVC_HANDLE other_ = 0;
};

// The engine's login: a local connection of its own, logged in as the root with every right,
// owning the engine's view, which stays bound from the start to the stop.
TEST_F(ViewTest, TheEnginesLoginIsALocalRootConnectionBoundUntilTheStop) {
  const DTB_GLOBALS& g = DtbGlobals();
  ASSERT_NE(g.globalEntContext, 0u);
  ASSERT_NE(g.globalEntView, 0u);
  const _tagDTBRQU engine = g.globalRequest;
  ASSERT_NE(engine.pointer, nullptr);
  EXPECT_EQ(engine.view, g.globalDtbView);
  EXPECT_EQ(engine.pointer->kind, DTB_VIEW_KIND_ENGINE);
  EXPECT_EQ(engine.pointer->connection, engine.connection);
  EXPECT_EQ(SvcCheckOwner(HANDLE_TYPE_VIEW, engine.view, HANDLE_TYPE_CONNECTION, engine.connection),
            SVC_OK);
  EXPECT_EQ(Pins(engine.view), 1u) << "bound for the engine's life";
  uint32_t flags = 0;
  ASSERT_EQ(SvcGetConnectionFlags(engine.connection, &flags), SVC_OK);
  EXPECT_EQ(flags & (SVC_CONNECTION_LOCAL | SVC_CONNECTION_SERVER_SIDE), SVC_CONNECTION_LOCAL);
  {
    PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION> connection(engine.connection);
    ASSERT_EQ(connection.status(), SVC_OK);
    EXPECT_STREQ(connection->purpose, "Dtb: Task Process");
  }
  DTB_LOGIN login{};
  ASSERT_EQ(PrvGetConnectionLogin(engine.connection, &login), SVC_OK);
  EXPECT_EQ(login.rootRights, 0x4000007Fu);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTCTX), 1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTVIEW), 1u);

  // Engine code reaches the view through view 0 or the global calls; each pin is given back.
  DTBVIEW* pinned = nullptr;
  ASSERT_EQ(DtbClsGetGlobalView(&pinned), SVC_OK);
  EXPECT_EQ(pinned, engine.pointer);
  DTBVIEW* again = nullptr;
  ASSERT_EQ(DtbClsGetView(0, 0, &again), SVC_OK);
  EXPECT_EQ(again, engine.pointer);
  EXPECT_EQ(Pins(engine.view), 3u);
  EXPECT_EQ(DtbClsPutView(0, 0, again), SVC_OK);
  EXPECT_EQ(DtbClsPutGlobalView(pinned), SVC_OK);
  EXPECT_EQ(Pins(engine.view), 1u);

  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTCTX), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTVIEW), 0u);
  EXPECT_EQ(PrvGetConnectionLogin(engine.connection, &login), DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(g.globalRequest.pointer, nullptr);
  EXPECT_EQ(g.globalDtbView, 0u);
  EXPECT_TRUE(node_fixture::Eventually([&] {
    return SvcGetConnectionFlags(engine.connection, &flags) != SVC_OK;
  })) << "the engine's connection is released";
}

// Neither view 0 nor the engine view's handle reaches the engine's view from the wire, whatever
// the asking connection's rights.
TEST_F(ViewTest, NoRequestReachesTheEnginesOwnView) {
  LogIn(mine_, DTB_RIGHTS_ENGINE);
  const _tagDTBRQU engine = DtbGlobals().globalRequest;
  const uint32_t views = HandleCount(HANDLE_TYPE_VIEW);
  for (uint64_t named : {uint64_t{0}, uint64_t{engine.view}}) {
    SCOPED_TRACE(named);
    Reply release = Request(mine_, 2, ViewBody(1, named, 0));
    EXPECT_EQ(release.status, DTB_STATUS_NO_RIGHTS);
    EXPECT_EQ(release.length, 28u);
    std::vector<uint8_t> normalize(24);
    Put64(normalize.data(), named);
    Put32(normalize.data() + 8, 0x1002);
    Put32(normalize.data() + 20, 0xFFFF0000);
    EXPECT_EQ(Request(mine_, 49, normalize).status, DTB_STATUS_NO_RIGHTS);
    _tagDTBRQU request{};
    EXPECT_EQ(DtbClsGetRequest(mine_, named, &request), DTB_STATUS_NO_RIGHTS);
    EXPECT_EQ(request.pointer, nullptr);
    DTBVIEW* pointer = nullptr;
    EXPECT_EQ(DtbClsGetView(mine_, named, &pointer), DTB_STATUS_NO_RIGHTS);
    EXPECT_EQ(pointer, nullptr);
  }
  EXPECT_EQ(DtbClsPutView(mine_, 0, engine.pointer), DTB_STATUS_NO_RIGHTS)
      << "a connection cannot unpin the engine's view either";
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), views);
  EXPECT_EQ(Pins(engine.view), 1u);
  EXPECT_EQ(DtbGlobals().globalRequest.pointer, engine.pointer);
}

// An engine context for another login: made and released under the database lock, and it
// leaves nothing behind.
TEST_F(ViewTest, AnEngineContextLogsInAsTheGivenObjectAndLeavesNothing) {
  const std::vector<SVC_HANDLE> before = Views();
  const SVC_GUID user{{0x1002, 7, 8, 9}};
  SVC_HANDLE connection = 0;
  DTB_LOGIN login{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    SVC_HANDLE context = 0;
    SVC_HANDLE view = 0;
    ASSERT_EQ(DtbClsAllocateContext(&user, &context, &view, nullptr), SVC_OK);
    std::vector<SVC_HANDLE> after = Views();
    ASSERT_EQ(after.size(), before.size() + 1);
    SVC_HANDLE made = 0;
    for (SVC_HANDLE handle : after) {
      if (std::find(before.begin(), before.end(), handle) == before.end()) made = handle;
    }
    uint32_t ownerType = 0;
    ASSERT_EQ(SvcGetOwner(HANDLE_TYPE_VIEW, made, &ownerType, &connection), SVC_OK);
    ASSERT_EQ(PrvGetConnectionLogin(connection, &login), SVC_OK);
    EXPECT_EQ(std::memcmp(&login.user, &user, sizeof user), 0);
    EXPECT_EQ(Pins(made), 0u) << "no request record was asked for";
    uint32_t type = 0;
    EXPECT_EQ(EntGetViewType(view, &type), SVC_OK);
    EXPECT_EQ(type, DTB_VIEW_KIND_ENGINE);

    EXPECT_EQ(DtbClsReleaseContext(context, view, nullptr), SVC_OK);
  }
  EXPECT_EQ(Views(), before);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTCTX), 1u) << "only the engine's own";
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTVIEW), 1u);
  EXPECT_EQ(PrvGetConnectionLogin(connection, &login), DTB_STATUS_NO_RIGHTS);
}

// A view the engine made and never released is reported and released by the stop.
TEST_F(ViewTest, AViewLeftAtTheStopIsReportedAndReleased) {
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    SVC_HANDLE left = 0;
    ASSERT_EQ(DtbClsAllocateView(0, 1, &left), SVC_OK);
  }
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(Lines("Dtb: View Dtb: View not released", DTB_TRACE_LEAK).size(), 1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), 0u);
}

// The node's own connections keep their logins to the catalog's stop: a view and a cursor that
// a client of the node still holds then are released with the catalog, and reported.
TEST_F(ViewTest, AClientCursorOfTheNodesOwnConnectionLeftAtTheStopIsReportedAndReleased) {
  SVC_HANDLE local = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &local), SVC_OK);
  LogIn(local);
  ASSERT_NO_FATAL_FAILURE(AllocateViewAndCursor(local));
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(Lines("Dtb: Cursor Dtb: Cursor not released", DTB_TRACE_LEAK).size(), 1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), 0u);
  EXPECT_EQ(PrvReleaseConnection(local), SVC_OK);
}

// A release whose view stays pinned reports the wait each period and goes on waiting, with the
// database lock free, until the holder lets go.
TEST_F(ViewTest, AReleaseThatWaitsLongReportsAndGoesOn) {
  fault_points::SetValue(kDtbPinReportPoint, 5);
  const uint64_t view = Allocate(mine_);
  _tagDTBRQU held{};
  ASSERT_EQ(DtbClsGetRequest(mine_, view, &held), SVC_OK);
  std::future<Reply> release =
      std::async(std::launch::async, [&] { return Request(mine_, 2, ViewBody(1, view, 0)); });
  ASSERT_TRUE(trace_.WaitFor("is still in use after", 3));
  for (const auto& line : trace_.Matching("is still in use after")) {
    EXPECT_EQ(line.traceClass, DTB_TRACE);
  }
  EXPECT_EQ(release.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held()) << "the waiting release does not hold the lock";
  }
  EXPECT_EQ(DtbClsPutRequest(&held), SVC_OK);
  ASSERT_EQ(release.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(release.get().status, SVC_OK);
  SVC_HANDLE_INFO info{};
  EXPECT_NE(SvcGetHandleInfo(HANDLE_TYPE_VIEW, view, &info), SVC_OK) << "the view is gone";
}

// The database lock alone, without the catalog's own threads, which would take it too.
class DatabaseLockTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(PrvInitDatabaseLocks(0), SVC_OK);
  }
  void TearDown() override {
    fault_points::SetValue(kDtbHandoverWaitPoint, 0);
    SUP_IGNORE_STATUS(PrvDeinitDatabaseLocks());
    ServerTest::TearDown();
  }
};

// A long piece of work that yields the database lock hands it to a request that waits for it,
// again and again: each yield returns only after the waiter got in, so the waiter never loses
// to the holder's next step.
TEST_F(DatabaseLockTest, AYieldOfTheDatabaseLockHandsItToTheRequestWaitingForIt) {
  constexpr int kRounds = 20;
  // The hand-over's own bound is short; a loaded machine may not run the waiter within it.
  fault_points::SetValue(kDtbHandoverWaitPoint, 20000);
  const auto until = [](const auto& done) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    return done();
  };
  std::atomic<int> round{0};
  std::atomic<int> served{0};
  std::thread waiter;
  {
    PrvRelockableDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    waiter = std::thread([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Asks once the holder holds the lock again, as a client's next request does.
        if (!until([&] { return round.load() == i; })) return;
        const PrvDatabaseGuard asked;
        if (!asked.held()) return;
        served.fetch_add(1);
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      round.store(i);
      if (!until([] { return DtbGlobals().databaseWaiters.load() == 1; })) {
        ADD_FAILURE() << "round " << i << ": nobody waits for the lock";
        break;
      }
      EXPECT_EQ(lock.Yield(), SVC_OK);
      EXPECT_TRUE(PrvHoldsDatabaseLock());
      EXPECT_EQ(served.load(), i + 1) << "round " << i << ": the waiter was not let in";
    }
  }
  waiter.join();
  EXPECT_EQ(served.load(), kRounds);
}

TEST_F(ViewTest, AViewIsMadeForItsConnectionAndReleasedByItOnly) {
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
  Reply foreign = Request(other_, 2, ViewBody(1, view, 0));
  EXPECT_EQ(foreign.status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(foreign.length, 28u);
  EXPECT_EQ(Get64(foreign.body.data()), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), views + 1) << "another connection released nothing";

  Reply released = Request(mine_, 2, ViewBody(1, view, 0));
  EXPECT_EQ(released.status, SVC_OK);
  EXPECT_EQ(released.length, 28u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), views);
  EXPECT_NE(Request(mine_, 2, ViewBody(1, view, 0)).status, SVC_OK) << "released twice";
}

// A view in virtual-object mode keeps the records it writes in its own list, which must hold a
// whole object record with the list's header.
TEST_F(ViewTest, AViewKeepsTheVirtualRecordsItWrites) {
  const uint64_t view = Allocate(mine_);
  ASSERT_NE(view, 0u);
  _tagDTBRQU request{};
  ASSERT_EQ(DtbClsGetRequest(mine_, view, &request), SVC_OK);
  request.pointer->filter.filterFlags |= DTB_FILTER_VIRTUAL_OBJECTS;
  uint32_t record = 0;
  ASSERT_EQ(DtbClsAllocateObjectRecord(&request, &record), SVC_OK);
  uint8_t written[DTB_OBJECT_RECORD_BYTES];
  for (uint32_t i = 0; i < DTB_OBJECT_RECORD_BYTES; ++i) written[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(DtbClsWriteObjectRecord(&request, record, written), SVC_OK);
  uint8_t back[DTB_OBJECT_RECORD_BYTES] = {};
  EXPECT_EQ(DtbClsReadObjectRecord(&request, record, back), SVC_OK);
  EXPECT_EQ(0, std::memcmp(written, back, sizeof back));
  EXPECT_EQ(DtbClsPutRequest(&request), SVC_OK);
}

TEST_F(ViewTest, OtherOperationsAndShortBodies) {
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
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held()) << "the waiting release does not hold the lock";
  }
  EXPECT_EQ(DtbClsPutRequest(&held), SVC_OK);
  ASSERT_EQ(release.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(release.get().status, SVC_OK);
  EXPECT_EQ(SvcIsValidInstanceByHandle(instance_), 1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 1u) << "only the engine's view is left";
}

TEST_F(ViewTest, AConnectionThatHangsUpLeavesNoViewOrCursor) {
  for (int i = 0; i < 3; ++i) ASSERT_NE(Allocate(mine_), 0u);
  const uint64_t kept = Allocate(other_);
  ASSERT_EQ(HandleCount(HANDLE_TYPE_VIEW), 5u);
  const SVC_HANDLE gone = mine_;
  ASSERT_EQ(PrvReleaseConnection(mine_), SVC_OK);
  mine_ = 0;
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 2u) << "the engine's and the other connection's";
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), 2u);
  EXPECT_EQ(Request(other_, 2, ViewBody(1, kept, 0)).status, SVC_OK);
  ASSERT_EQ(PrvReleaseConnection(other_), SVC_OK);
  other_ = 0;
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), 1u);
  DTB_LOGIN login{};
  EXPECT_EQ(PrvGetConnectionLogin(gone, &login), DTB_STATUS_NO_RIGHTS) << "logged out";
}

// A logout releases what its client left, and traces each view and cursor so released; one the
// client released itself is not traced.
TEST_F(ViewTest, AViewOrCursorLeftToTheLogoutIsTracedAsItGoes) {
  const uint32_t views = HandleCount(HANDLE_TYPE_VIEW);
  const uint32_t cursors = HandleCount(HANDLE_TYPE_DTBCUR);
  const uint64_t released = Allocate(mine_);
  ASSERT_NE(released, 0u);
  ASSERT_EQ(Request(mine_, 2, ViewBody(1, released, 0)).status, SVC_OK);
  ASSERT_NO_FATAL_FAILURE(AllocateViewAndCursor(mine_));
  EXPECT_TRUE(Lines("released with its connection's login").empty()) << "nothing before the logout";
  ASSERT_EQ(Request(mine_, 25, {}).status, SVC_OK);
  EXPECT_EQ(
      Lines("Dtb: View Dtb: View released with its connection's login", DTB_TRACE_LEAK).size(), 1u);
  EXPECT_EQ(
      Lines("Dtb: Cursor Dtb: Cursor released with its connection's login", DTB_TRACE_LEAK).size(),
      1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), views);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), cursors);
}

// A login refused on a connection ends the earlier one, and what that login made still goes
// with the connection: its views, and a cursor of its own.
TEST_F(ViewTest, AConnectionWhoseLoginWasRefusedLeavesNoViewOrCursor) {
  const uint32_t views = HandleCount(HANDLE_TYPE_VIEW);
  const uint32_t cursors = HandleCount(HANDLE_TYPE_DTBCUR);
  ASSERT_NO_FATAL_FAILURE(AllocateViewAndCursor(mine_));
  ASSERT_EQ(HandleCount(HANDLE_TYPE_VIEW), views + 1);
  ASSERT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), cursors + 2) << "the view's and the client's";
  EXPECT_NE(Request(mine_, 24, {}).status, SVC_OK) << "a login of no user";
  DTB_LOGIN login{};
  ASSERT_EQ(PrvGetConnectionLogin(mine_, &login), DTB_STATUS_NO_RIGHTS);
  ASSERT_EQ(PrvReleaseConnection(mine_), SVC_OK);
  mine_ = 0;
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), views);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), cursors);
}

}  // namespace
