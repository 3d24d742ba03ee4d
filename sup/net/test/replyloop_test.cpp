// Tests of the client loops that walk a peer's answers: a stand-in for the support instance
// answers the connection list and the diagnostic items the way a faulty or hostile peer
// would (the same connection again, or never an end), and every walk stops with a status.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>

#include "bytes_int.h"
#include "conn_int.h"
#include "diag_int.h"
#include "standin_fixture.h"
#include "sup/connection.h"
#include "sup/diag.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;
using bytes::PutU64;

constexpr uint32_t kTestType = 0x7302;
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t kConnectionCommand = 8;
constexpr uint32_t kInfoRequestLength = kHeader + 12;
constexpr uint64_t kConnectionBase = uint64_t{HANDLE_TYPE_CONNECTION} << 32;
// Beyond every bound of the walks: a stand-in that reaches it gives up, so a walk that would
// go on for ever shows as a wrong status rather than a hang.
constexpr uint32_t kGiveUpAfter = PRV_MAX_LISTED_CONNECTIONS + 16;

std::atomic<uint32_t> g_answers{0};

bool GaveUp() {
  return g_answers.fetch_add(1) >= kGiveUpAfter;
}

uint32_t AnswerConnection(SVC_HANDLE connection, uint64_t handle) {
  uint8_t* packet = nullptr;
  uint32_t status = SvcResizeConnectionBufferAndSetCommandLength(
      connection, kInfoRequestLength + SVC_CONNECTION_INFO_BYTES, &packet);
  if (status != SVC_OK) return status;
  std::memset(packet + kInfoRequestLength, 0, SVC_CONNECTION_INFO_BYTES);
  PutU64(packet + kInfoRequestLength, handle);
  PutU64(packet + kInfoRequestLength + 8, handle);
  return SVC_OK;
}

// Lists two connections and then the first again.
uint32_t RepeatingConnections(_tagSYSINS*, SVC_HANDLE connection, uint32_t, uint8_t*) {
  if (GaveUp()) return SVC_NOT_RUNNING;
  uint32_t answer = g_answers.load() - 1;
  return AnswerConnection(connection, kConnectionBase + 0x2000 * (answer == 1 ? 2 : 1));
}

// A new connection on every answer.
uint32_t EndlessConnections(_tagSYSINS*, SVC_HANDLE connection, uint32_t, uint8_t*) {
  if (GaveUp()) return SVC_NOT_RUNNING;
  return AnswerConnection(connection, kConnectionBase + 0x2000 + g_answers.load());
}

// One item per batch, each past the one asked for, and always more to come.
uint32_t EndlessItems(_tagSYSINS*, SVC_HANDLE connection, uint32_t, uint8_t*) {
  if (GaveUp()) return SVC_NOT_RUNNING;
  uint8_t* packet = nullptr;
  if (SvcGetConnectionBuffer(connection, nullptr, &packet) != SVC_OK) return SVC_BAD_ARGUMENT;
  uint8_t* body = packet + kHeader;
  uint32_t resume = GetU32(body + 16);
  const uint8_t entry[] = {4, 'x', 0, 'y', 0};
  PutU32(body, 1);
  PutU32(body + 4, resume + 1);
  std::memcpy(body + 8, entry, sizeof entry);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, DIAG_ITEM_REPLY_MIN_LENGTH + sizeof entry));
  return SVC_OK;
}

using standin_fixture::g_table;

class ReplyLoopTest : public standin_fixture::StandInTest {
 protected:
  ReplyLoopTest() : StandInTest(kTestType) {}

  void SetUp() override {
    StandInTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StandInForTheSupportInstance());
    g_answers.store(0);
  }
};

uint32_t CountConnection(const SYSCONINF* info, void* user) {
  static_cast<std::multiset<SVC_HANDLE>*>(user)->insert(info->connection);
  return SVC_OK;
}

uint32_t CountItem(uint32_t code, const char*, const char*, const char*, void* data) {
  if (code == DIAG_ENUM_ITEM) ++*static_cast<uint32_t*>(data);
  return SVC_OK;
}

struct ConnectionCase {
  const char* name;
  SVC_REQUEST_HANDLER peer;
  size_t listed;  // records handed to the callback before the walk stops
};

class ConnectionWalkTest : public ReplyLoopTest,
                           public testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectionWalkTest, AWalkThatWouldNotEndStopsWith36AndListsEachConnectionOnce) {
  const ConnectionCase& c = GetParam();
  g_table[kConnectionCommand] = c.peer;
  std::multiset<SVC_HANDLE> listed;
  EXPECT_EQ(SvcEnumConnections(connection_, CountConnection, &listed), SVC_BAD_ARGUMENT);
  EXPECT_EQ(listed.size(), c.listed);
  EXPECT_EQ(std::set<SVC_HANDLE>(listed.begin(), listed.end()).size(), listed.size());
  EXPECT_LT(g_answers.load(), kGiveUpAfter);
}

INSTANTIATE_TEST_SUITE_P(Peers, ConnectionWalkTest,
                         testing::Values(ConnectionCase{"SameHandleAgain", RepeatingConnections, 2},
                                         ConnectionCase{"NeverEnds", EndlessConnections,
                                                        PRV_MAX_LISTED_CONNECTIONS}),
                         [](const testing::TestParamInfo<ConnectionCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ReplyLoopTest, ADiagnosticReadingThatWouldNotEndStopsAfterItsBatches) {
  g_table[SYS_DIAGNOSTIC_ITEM] = EndlessItems;
  uint32_t items = 0;
  EXPECT_EQ(SvcEnumDiagnostics(connection_, &record_->guid, CountItem, &items), SVC_DAMAGED);
  EXPECT_EQ(items, uint32_t{PRV_DIAG_MAX_BATCHES});
  EXPECT_LT(g_answers.load(), kGiveUpAfter);
}

}  // namespace
