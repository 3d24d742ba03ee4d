// Tests of object locks: who may lock and unlock, a link sharing its target's lock, the owner's
// names a query reports, swaps, the locks of a closed connection, and request
// LOCK_UNLOCK_OBJECT.
#include <gtest/gtest.h>

#include <string>

#include "dbsxlock_int.h"
#include "handle_int.h"
#include "store_fixture.h"
#include "sup/utf8.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kCmdLock = 13;

struct LockState {
  uint32_t status;
  uint32_t locked;
  std::string user;
  std::string node;
};

class LockTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    a_ = Client(kFullRights, &viewA_);
    b_ = Client(kFullRights, &viewB_);
    object_ = AddUser("Locked one");
  }

  uint32_t Run(const _tagDTBRQU& request, uint32_t operation, const SVC_GUID& id) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    uint32_t status = SVC_NOT_HANDLED;
    if (operation == DTB_LOCK_LOCK) status = DtbClsLockObject(&request, &id);
    if (operation == DTB_LOCK_UNLOCK) status = DtbClsUnlockObject(&request, &id);
    return status;
  }

  LockState Query(const _tagDTBRQU& request, const SVC_GUID& id, bool ownOnly = false,
                  uint32_t nameLength = DTB_LOCK_NAME_BYTES) {
    LockState state{};
    char user[DTB_LOCK_NAME_BYTES] = "unchanged";
    char node[DTB_LOCK_NAME_BYTES] = "unchanged";
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      state.status = ownOnly ? DtbClsGetObjectLockByConn(&request, &id, &state.locked, nameLength,
                                                         user, nameLength, node)
                             : DtbClsGetObjectLock(&request, &id, &state.locked, nameLength, user,
                                                   nameLength, node);
    }
    state.user = user;
    state.node = node;
    return state;
  }

  Reply LockRequest(SVC_HANDLE connection, uint64_t view, uint32_t operation, const SVC_GUID& id,
                    size_t bodyBytes = 28) {
    std::vector<uint8_t> body(bodyBytes);
    if (bodyBytes >= 28) {
      Put32(body.data(), operation);
      Put64(body.data() + 4, view);
      PutId(body, 12, id);
    }
    return Request(connection, kCmdLock, body);
  }

  void NamePeer(SVC_HANDLE connection, const char* name) {
    PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION> pinned(connection);
    ASSERT_EQ(pinned.status(), SVC_OK);
    Utf8ncpy(pinned->peerName, name, sizeof pinned->peerName);
  }

  void LogInAs(SVC_HANDLE connection, const SVC_GUID& user) {
    DTB_LOGIN login{};
    ASSERT_EQ(PrvGetConnectionLogin(connection, &login), SVC_OK);
    login.user = user;
    ASSERT_EQ(PrvSetConnectionLogin(login), SVC_OK);
  }

  SVC_HANDLE a_ = 0;
  SVC_HANDLE b_ = 0;
  uint64_t viewA_ = 0;
  uint64_t viewB_ = 0;
  SVC_GUID object_{};
};

// Unlocking what is not locked, locking twice (the holder too), unlocking another's lock, and
// the engine removing anyone's.
TEST_F(LockTest, ALockIsTakenOnceAndReleasedByItsOwnerOrTheEngineOnly) {
  const _tagDTBRQU a = ClientRequest(a_);
  const _tagDTBRQU b = ClientRequest(b_);
  const struct {
    const _tagDTBRQU* who;
    uint32_t operation;
    uint32_t status;
    uint32_t lockedAfter;
  } steps[] = {
      {&b, DTB_LOCK_UNLOCK, 1035, 0},    {&a, DTB_LOCK_LOCK, 0, 1},
      {&a, DTB_LOCK_LOCK, 1034, 1},      {&b, DTB_LOCK_LOCK, 1034, 1},
      {&b, DTB_LOCK_UNLOCK, 1035, 1},    {&a, DTB_LOCK_UNLOCK, 0, 0},
      {&a, DTB_LOCK_UNLOCK, 1035, 0},    {&b, DTB_LOCK_LOCK, 0, 1},
      {&engine_, DTB_LOCK_UNLOCK, 0, 0},
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Run(*steps[i].who, steps[i].operation, object_), steps[i].status);
    EXPECT_EQ(Query(a, object_).locked, steps[i].lockedAfter);
  }
}

TEST_F(LockTest, AQueryForOnesOwnConnectionSeesOnlyOwnLocks) {
  ASSERT_EQ(Run(ClientRequest(a_), DTB_LOCK_LOCK, object_), SVC_OK);
  EXPECT_EQ(Query(ClientRequest(a_), object_, true).locked, 1u);
  const LockState other = Query(ClientRequest(b_), object_, true);
  EXPECT_EQ(other.status, SVC_OK);
  EXPECT_EQ(other.locked, 0u);
  EXPECT_EQ(other.user, "") << "no names for a lock that is not one's own";
  EXPECT_EQ(Query(ClientRequest(b_), object_).locked, 1u);
}

TEST_F(LockTest, ALinkAndItsTargetShareOneLock) {
  const SVC_GUID link = AddLink(object_, OBJ_USER);
  ASSERT_EQ(Run(ClientRequest(a_), DTB_LOCK_LOCK, link), SVC_OK);
  EXPECT_EQ(Query(ClientRequest(b_), object_).locked, 1u);
  EXPECT_EQ(Run(ClientRequest(b_), DTB_LOCK_LOCK, object_), 1034u);
  EXPECT_EQ(Run(ClientRequest(a_), DTB_LOCK_UNLOCK, object_), SVC_OK);
  EXPECT_EQ(Query(ClientRequest(b_), link).locked, 0u);
}

TEST_F(LockTest, AQueryNamesTheOwnersNodeAndAUsersName) {
  const SVC_GUID ada = AddUser("Ada Lovelace");
  LogInAs(a_, ada);
  NamePeer(a_, "Node-A");
  ASSERT_EQ(Run(ClientRequest(a_), DTB_LOCK_LOCK, object_), SVC_OK);
  LockState state = Query(ClientRequest(b_), object_);
  EXPECT_EQ(state.locked, 1u);
  EXPECT_EQ(state.user, "Ada Lovelace");
  EXPECT_EQ(state.node, "Node-A");
  state = Query(ClientRequest(b_), object_, false, 4);
  EXPECT_EQ(state.user, "Ada");
  EXPECT_EQ(state.node, "Nod");

  // A login that is no user (the engine's, as a task's) names no user.
  ASSERT_EQ(Run(engine_, DTB_LOCK_UNLOCK, object_), SVC_OK);
  ASSERT_EQ(Run(engine_, DTB_LOCK_LOCK, object_), SVC_OK);
  state = Query(ClientRequest(b_), object_);
  EXPECT_EQ(state.locked, 1u);
  EXPECT_EQ(state.user, "");
  char node[64] = {};
  ASSERT_EQ(SvcGetNodeName(sizeof node, node), SVC_OK);
  EXPECT_EQ(state.node, node);
}

TEST_F(LockTest, AnObjectTheCallerCannotSeeIsNeitherLockedNorQueried) {
  const SVC_HANDLE blind = Client(0);
  EXPECT_EQ(Run(ClientRequest(blind), DTB_LOCK_LOCK, object_), 1001u);
  EXPECT_EQ(Query(ClientRequest(blind), object_).status, 1001u);
  EXPECT_EQ(Query(ClientRequest(a_), object_).locked, 0u);
}

TEST_F(LockTest, ASwapMovesTheLockOnlyFromItsHolder) {
  const _tagDTBRQU a = ClientRequest(a_);
  const _tagDTBRQU b = ClientRequest(b_);
  ASSERT_EQ(Run(a, DTB_LOCK_LOCK, object_), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsSwapObjectLock(&a, &b, &object_), SVC_OK);
    EXPECT_EQ(DtbClsSwapObjectLock(&a, &b, &object_), 1034u) << "b holds it now";
  }
  EXPECT_EQ(Query(b, object_, true).locked, 1u);
  EXPECT_EQ(Query(a, object_, true).locked, 0u);

  const SVC_GUID free = AddUser("Free one");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsSwapObjectLock(&a, &b, &free), SVC_OK);
  }
  EXPECT_EQ(Query(a, free, true).locked, 1u) << "an unlocked object goes to the first";
}

TEST_F(LockTest, ClosingAConnectionReleasesItsLocksAndNoOthers) {
  const SVC_GUID second = AddUser("Second");
  const SVC_GUID third = AddUser("Third");
  ASSERT_EQ(Run(ClientRequest(a_), DTB_LOCK_LOCK, object_), SVC_OK);
  ASSERT_EQ(Run(ClientRequest(a_), DTB_LOCK_LOCK, second), SVC_OK);
  ASSERT_EQ(Run(ClientRequest(b_), DTB_LOCK_LOCK, third), SVC_OK);
  const SVC_HANDLE closing = a_;
  connections_.erase(std::find(connections_.begin(), connections_.end(), closing));
  ASSERT_EQ(PrvReleaseConnection(closing), SVC_OK);
  EXPECT_EQ(Query(ClientRequest(b_), object_).locked, 0u);
  EXPECT_EQ(Query(ClientRequest(b_), second).locked, 0u);
  EXPECT_EQ(Query(ClientRequest(b_), third, true).locked, 1u);
  EXPECT_EQ(Run(ClientRequest(b_), DTB_LOCK_LOCK, object_), SVC_OK);
}

TEST_F(LockTest, TheRequestLocksQueriesAndRefusesWithAFullReply) {
  Reply reply = LockRequest(a_, viewA_, DTB_LOCK_LOCK, object_);
  EXPECT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(reply.length, 536u);
  NamePeer(a_, "Node-A");

  reply = LockRequest(b_, viewB_, DTB_LOCK_QUERY, object_);
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.length, 536u);
  EXPECT_EQ(Get32(reply.body.data()), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply.body.data() + 260), "Node-A");
  reply = LockRequest(b_, viewB_, DTB_LOCK_QUERY_OWN, object_);
  EXPECT_EQ(Get32(reply.body.data()), 0u);

  const struct {
    SVC_HANDLE connection;
    uint64_t view;
    uint32_t operation;
    size_t bodyBytes;
    uint32_t status;
    uint32_t length;
  } refusals[] = {
      {b_, viewB_, DTB_LOCK_UNLOCK, 28, 1035, 536},
      {a_, viewA_, 4, 28, SVC_NOT_HANDLED, 536},
      {a_, viewA_, DTB_LOCK_QUERY, 27, SVC_BAD_ARGUMENT, kHeader},
      {b_, viewA_, DTB_LOCK_QUERY, 28, 1001, 536},  // another connection's view
      {a_, 0, DTB_LOCK_QUERY, 28, 1001, 536},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.operation);
    reply = LockRequest(r.connection, r.view, r.operation, object_, r.bodyBytes);
    EXPECT_EQ(reply.status, r.status);
    EXPECT_EQ(reply.length, r.length);
    if (reply.length == 536) {
      EXPECT_EQ(Get32(reply.body.data()), 0u);
    }
  }
  reply = LockRequest(a_, viewA_, DTB_LOCK_UNLOCK, object_);
  EXPECT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(Query(ClientRequest(b_), object_).locked, 0u);
}

}  // namespace
