// The catalog as a stranger meets it: every slot of its request table asked, through the
// module's I/O entry, on a connection from another node that never logged in, showed a ticket
// or proved a node key. Each answer is a refusal, except the reviewed open requests the table
// lists, and none of those lets the stranger in.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "conn_int.h"
#include "server_fixture.h"

namespace {

using server_fixture::Reply;
using server_fixture::ServerTest;

// Zeroed body long enough for the largest fixed request, so that no slot refuses for a short
// packet rather than for who asks.
constexpr size_t kBodyBytes = 4096;

struct Row {
  uint32_t command;
  uint32_t word;  // the body's first word: DRVREG's operation
  const char* name;
  uint32_t status;
};

// The reviewed open requests and what each answers a stranger with an otherwise empty body.
// QUERY only echoes the request. PASSWORD and LOGIN name no user, AUTHENTICATE a ticket of no
// connection. DRVREG's challenge gives a fresh nonce and a salt; a begin that shows neither a
// proof of the node's key nor, for a node never registered, the verifier its first pass leaves
// is refused, so is an end or a register outside a pass of the connection's (the key's own
// cases are registration's tests). The client upgrade requests are
// asked by a node before it logs in, at its registration: the information tells only that this node
// needs no upgrade, and the download's begin lets its plain opens fetch only the files the
// upgrade lists.
constexpr Row kOpenRows[] = {
    {1, 0, "QUERY", SVC_OK},
    {23, 0, "PASSWORD", DTB_STATUS_USER_UNREADABLE},
    {24, 0, "LOGIN", DTB_STATUS_WRONG_PASSWORD},
    {28, 0, "DRVREG without an operation", SVC_NOT_HANDLED},
    {28, 1, "DRVREG begin without a proof", DTB_STATUS_NO_RIGHTS},
    {28, 2, "DRVREG end", DTB_STATUS_NO_RIGHTS},
    {28, 3, "DRVREG register", DTB_STATUS_NO_RIGHTS},
    {28, 4, "DRVREG challenge", SVC_OK},
    {30, 0, "AUTHENTICATE", SVC_INVALID_HANDLE},
    {53, 0, "GET_UPGRADE_INFO", DTB_STATUS_NO_UPGRADE},
    {54, 0, "BEGIN_UPGRADE_DOWNLOAD", SVC_OK},
};
constexpr uint32_t kEmptySlots[] = {0, 43, 63, 69};

class CatalogStrangerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartCatalog(), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &stranger_), SVC_OK);
  }
  void TearDown() override {
    if (stranger_ != 0) {
      EXPECT_EQ(PrvReleaseConnection(stranger_), SVC_OK);
    }
    ServerTest::TearDown();
  }

  SVC_HANDLE stranger_ = 0;
};

TEST_F(CatalogStrangerTest, EverySlotRefusesAStrangerButTheReviewedOpenOnes) {
  // Every other slot is refused at the gate, and so is an id beyond the table.
  std::vector<Row> rows(std::begin(kOpenRows), std::end(kOpenRows));
  for (uint32_t command = 0; command < DTB_SERVICE_SLOTS; ++command) {
    const bool open = std::any_of(std::begin(kOpenRows), std::end(kOpenRows),
                                  [command](const Row& row) { return row.command == command; });
    const bool empty =
        std::find(std::begin(kEmptySlots), std::end(kEmptySlots), command) != std::end(kEmptySlots);
    if (!open)
      rows.push_back(
          {command, 0, "", empty ? uint32_t{SVC_NOT_HANDLED} : uint32_t{DTB_STATUS_NO_RIGHTS}});
  }
  rows.push_back({DTB_SERVICE_SLOTS, 0, "(beyond the table)", SVC_BAD_ARGUMENT});
  const uint32_t views = HandleCount(HANDLE_TYPE_VIEW);
  for (const Row& row : rows) {
    std::vector<uint8_t> body(kBodyBytes, 0);
    server_fixture::Put32(body.data(), row.word);
    Reply reply = Request(stranger_, row.command, body);
    EXPECT_EQ(reply.status, row.status) << "command " << row.command << " " << row.name;
    // No request of a stranger leaves it a login.
    DTB_LOGIN login{};
    EXPECT_NE(PrvGetConnectionLogin(stranger_, &login), SVC_OK) << "command " << row.command;
  }
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), views);
}

}  // namespace
