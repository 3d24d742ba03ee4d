// The request table over command ids 0 to 80: empty slots, ids beyond the table, QUERY, and
// the gate: who may ask each slot is decided before any handler runs.
#include <gtest/gtest.h>

#include <set>

#include "conn_int.h"
#include "server_fixture.h"

namespace {

using server_fixture::kHeader;
using server_fixture::Reply;
using server_fixture::ServerTest;

const std::set<uint32_t> kEmpty = {0, 43, 63, 69};
const std::set<uint32_t> kOpen = {1, 23, 24, 30, 28, 53, 54};
// Open slots whose handler is served: PASSWORD, LOGIN, DRVREG and AUTHENTICATE.
const std::set<uint32_t> kOpenServed = {23, 24, 28, 30};
// Open to every node, no login needed: the client upgrade requests, which the upgrade tests
// cover.
const std::set<uint32_t> kNodeServed = {53, 54};
const std::set<uint32_t> kSupervisor = {65, 66, 67, 68};
// Slots whose handler is served; their own tests say what they answer.
const std::set<uint32_t> kServed = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                    18, 19, 20, 21, 22, 25, 26, 27, 29, 31, 32, 33, 34, 35, 36, 37,
                                    38, 39, 40, 41, 42, 44, 45, 46, 47, 48, 49, 50, 51, 52, 55, 56,
                                    57, 58, 59, 60, 61, 62, 64, 65, 66, 67, 68, 70, 71, 72};
// Served slots that read a body.
const std::set<uint32_t> kServedWithBody = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                            16, 17, 18, 20, 21, 22, 31, 32, 33, 34, 35, 36, 37, 38,
                                            39, 40, 41, 42, 44, 45, 47, 48, 49, 50, 51, 52, 55, 56,
                                            57, 58, 59, 60, 61, 62, 64, 65, 66, 67, 68, 70, 71, 72};

class DispatchTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartCatalog(), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection_), SVC_OK);
  }
  void TearDown() override {
    if (connection_ != 0) {
      EXPECT_EQ(PrvReleaseConnection(connection_), SVC_OK);
    }
    ServerTest::TearDown();
  }

  // Counts of what a request could have made or changed.
  std::vector<uint32_t> Footprint() {
    return {HandleCount(HANDLE_TYPE_VIEW), HandleCount(HANDLE_TYPE_DTBCUR),
            HandleCount(HANDLE_TYPE_RECORD), HandleCount(HANDLE_TYPE_INDEX)};
  }

  SVC_HANDLE connection_ = 0;
};

TEST_F(DispatchTest, EveryCommandIdOfAConnectionThatIsNotLoggedIn) {
  const std::vector<uint8_t> body = ViewBody(0, 0, 1);  // 16 bytes, a view allocation's body
  const std::vector<uint32_t> before = Footprint();
  for (uint32_t command = 0; command <= 80; ++command) {
    SCOPED_TRACE(command);
    Reply reply = Request(connection_, command, body);
    if (command >= DTB_SERVICE_SLOTS) {
      EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
    } else if (kEmpty.count(command) != 0) {
      EXPECT_EQ(reply.status, SVC_NOT_HANDLED);
      EXPECT_EQ(reply.length, kHeader);
    } else if (command == 1) {
      EXPECT_EQ(reply.status, SVC_OK);
      EXPECT_EQ(reply.length, kHeader + body.size()) << "QUERY leaves the reply as it came";
      EXPECT_EQ(reply.body, body);
    } else if (kNodeServed.count(command) != 0) {
      EXPECT_NE(reply.status, uint32_t{DTB_STATUS_NO_RIGHTS}) << "the gate let it through";
    } else if (kOpenServed.count(command) != 0) {
      EXPECT_NE(reply.status, SVC_OK) << "nothing to log in with";
      EXPECT_NE(reply.status, uint32_t{DTB_STATUS_NO_RIGHTS}) << "the gate let it through";
    } else if (kOpen.count(command) != 0) {
      EXPECT_EQ(reply.status, SVC_NOT_HANDLED) << "open, but not served yet";
      EXPECT_EQ(reply.length, kHeader);
    } else {
      const DTB_ACCESS access = PrvGetRequestAccess(command);
      EXPECT_TRUE(access == DTB_ACCESS_LOGGED_IN || access == DTB_ACCESS_SERVICE ||
                  access == DTB_ACCESS_SUPERVISOR);
      EXPECT_EQ(reply.status, uint32_t{DTB_STATUS_NO_RIGHTS});
      EXPECT_EQ(reply.length, kHeader);
    }
    EXPECT_EQ(Footprint(), before);
  }
}

TEST_F(DispatchTest, ALoginOpensTheLoggedInSlotsAndTheSupervisorRightTheUpgradeOnes) {
  for (uint32_t rights : {0u, uint32_t{DTB_RIGHT_SUPERVISOR}}) {
    SCOPED_TRACE(rights);
    LogIn(connection_, rights);
    for (uint32_t command = 3; command < DTB_SERVICE_SLOTS; ++command) {
      if (kEmpty.count(command) != 0 || kOpen.count(command) != 0) continue;
      SCOPED_TRACE(command);
      Reply reply = Request(connection_, command, {});
      const bool refused = kSupervisor.count(command) != 0 && rights == 0;
      if (kServed.count(command) != 0 && refused) {
        EXPECT_EQ(reply.status, uint32_t{DTB_STATUS_NO_RIGHTS});
        EXPECT_EQ(reply.length, kHeader);
        continue;
      }
      if (kServed.count(command) != 0) {
        EXPECT_NE(reply.status, uint32_t{DTB_STATUS_NO_RIGHTS}) << "the gate let it through";
        LogIn(connection_, rights);  // LOGOUT ended it
        continue;
      }
      EXPECT_EQ(reply.status, refused ? uint32_t{DTB_STATUS_NO_RIGHTS} : uint32_t{SVC_NOT_HANDLED});
      EXPECT_EQ(reply.length, kHeader);
    }
  }
  // A served slot's reply never claims more than arrived.
  for (uint32_t command : kServedWithBody) {
    SCOPED_TRACE(command);
    Reply reply = Request(connection_, command, {});
    EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
    EXPECT_EQ(reply.length, kHeader);
  }
  // The login belongs to the connection: another one is still refused.
  SVC_HANDLE other = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &other), SVC_OK);
  EXPECT_EQ(Request(other, 3, {}).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(PrvReleaseConnection(other), SVC_OK);
}

}  // namespace
