// The support service as a stranger meets it: every slot of its request table asked through
// the kernel's own support instance on a connection from another node that never showed a
// ticket. Each answer is a refusal, except the requests a node may ask before it has shown
// anything (ping, transfer test, identity, showing a ticket, and the node's proof of its key),
// which the table lists as open. A slot that answers a stranger anything else fails its row.
#include <gtest/gtest.h>

#include <vector>

#include "dtb/status.h"
#include "node_fixture.h"
#include "nodekey_int.h"
#include "service_request.h"
#include "sup/nodekey.h"
#include "sup/service.h"
#include "sup/sysctl.h"

namespace {

using namespace node_fixture;

// Zeroed body long enough for the largest fixed request (the ticket open), so that no row is
// refused for a short packet rather than for who asks.
constexpr uint32_t kBodyBytes = 24 + 4096;

struct Row {
  uint32_t command;
  uint32_t word;  // the body's first word: the control code or the mask operation
  const char* name;
  uint32_t status;  // 0 only on the reviewed open rows
};

// The reviewed table. Open: ping and the transfer test answer only the caller's own bytes,
// the identity answers the node's id and name, the registration state tells whether this node
// is registering (a node asks its primary before it holds any ticket), reading the trace mask
// shows which traces run (only setting it changes the node), authentication checks the
// ticket it carries, and the node's proof of its key is a keyed digest of the caller's nonce,
// which serves only as a host's answer and never shows the key.
// Read, write and the shell requests name a handle the stranger does not own; everything else
// is refused for lack of an accepted ticket.
constexpr Row kSupportRows[] = {
    {0, 0, "(empty)", SVC_NOT_HANDLED},
    {1, 0, "SYS_PING", SVC_OK},
    {2, 0, "SYS_TRANSFER", SVC_OK},
    {3, 0, "SYS_DIAGNOSTIC_ITEM", SVC_ACCESS_DENIED},
    {4, 0, "SYS_DIAGNOSTIC_HEADER", SVC_ACCESS_DENIED},
    {5, 0, "SYS_GET_GUID", SVC_OK},
    {6, SYS_CONTROL_REGISTRATION_STATE, "SYS_CONTROL registration state", SVC_OK},
    {6, SYS_CONTROL_STOP_INSTANCE, "SYS_CONTROL stop", SVC_ACCESS_DENIED},
    {6, SYS_CONTROL_START_INSTANCE, "SYS_CONTROL start", SVC_ACCESS_DENIED},
    {6, SYS_CONTROL_UPDATE_REGISTRATION, "SYS_CONTROL renew registration", SVC_ACCESS_DENIED},
    {6, 7, "SYS_CONTROL unknown code", SVC_ACCESS_DENIED},
    {6, SYS_CONTROL_RELEASE_INSTANCE, "SYS_CONTROL release", SVC_ACCESS_DENIED},
    {7, 0, "SYS_CONFIG", SVC_ACCESS_DENIED},
    {8, 0, "SYS_CONN", SVC_ACCESS_DENIED},
    {9, 1, "SYS_GETSET_MSG_MASK get", SVC_OK},
    {9, 2, "SYS_GETSET_MSG_MASK set", SVC_ACCESS_DENIED},
    {10, 0, "SYS_AUTHENTICATE", DTB_STATUS_ACCOUNT_EXPIRED},
    {11, 0, "SYS_OPEN_FILE", SVC_ACCESS_DENIED},
    {12, 0, "SYS_READ_FILE", SVC_INVALID_HANDLE},
    {13, 0, "SYS_CLOSE_FILE", SVC_INVALID_HANDLE},
    {14, 0, "SYS_OPEN_FILE_EX", DTB_STATUS_ACCOUNT_EXPIRED},
    {15, 0, "SYS_WRITE_FILE", SVC_INVALID_HANDLE},
    {16, 0, "SYS_ALLOCATE_SHELL_CMD", DTB_STATUS_ACCOUNT_EXPIRED},
    {17, 0, "SYS_HAS_SHELL_CMD_COMPLETED", SVC_INVALID_HANDLE},
    {18, 0, "SYS_KILL_SHELL_CMD", SVC_INVALID_HANDLE},
    {19, 0, "SYS_RELEASE_SHELL_CMD", SVC_INVALID_HANDLE},
    {20, 0, "SYS_GET_SHELL_CMD_RETURN_CODE", SVC_INVALID_HANDLE},
    {21, 0, "SYS_DETACH_SHELL_CMD", SVC_INVALID_HANDLE},
    {22, 0, "SYS_EXPORT_LOG", SVC_ACCESS_DENIED},
    {23, 0, "SYS_RELEASE_LOG", SVC_ACCESS_DENIED},
    {24, 0, "SYS_PROVE_NODE", SVC_OK},
    {25, 0, "(beyond the table)", SVC_BAD_ARGUMENT},
};

class StrangerTest : public NodeTest {
 protected:
  // The request through the support instance's table, as the kernel's dispatch hands it over.
  uint32_t Ask(SVC_HANDLE connection, uint32_t command, uint32_t word) {
    SVC_HANDLE serving = 0;
    EXPECT_EQ(SvcGetServiceInstance(SVC_SERVICE_SUPPORT, &serving), SVC_OK);
    std::vector<uint8_t> body(kBodyBytes, 0);
    Put32(body.data(), word);
    return service_request::Dispatch(serving, connection, SVC_SERVICE_SUPPORT, command, body)
        .status;
  }
};

TEST_F(StrangerTest, EverySupportSlotRefusesAStrangerButTheReviewedOpenOnes) {
  ASSERT_NO_FATAL_FAILURE(StartCatalog());
  // The node has made its key, as its first registration does.
  uint8_t salt[SVC_NODE_SALT_BYTES] = {};
  uint8_t verifier[SVC_NODE_VERIFIER_BYTES] = {};
  ASSERT_EQ(PrvNodeKeyVerifier(salt, true, verifier), SVC_OK);
  const uint32_t files = HandleCount(HANDLE_TYPE_FILE);
  for (const Row& row : kSupportRows) {
    EXPECT_EQ(Ask(remote_, row.command, row.word), row.status) << row.command << " " << row.name;
    // Nothing the stranger asked left it authenticated.
    EXPECT_NE(PrvCheckKnownCaller(remote_), SVC_OK) << row.name;
  }
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), files);
}

}  // namespace
