// A ticket shown on its own (support command 10) authenticates the connection it came on, so
// that the node-control requests without a ticket are served there; a refused ticket leaves
// the connection as it was.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "sup/sysctl.h"
#include "sup/ticket.h"
#include "sysctl_int.h"

namespace {

using namespace node_fixture;

// The handle type goes in the upper 32 bits and 0xFFFFFF in the lower. The handle has the right
// type, so it passes the argument check and fails only when the instance is looked up.
constexpr SVC_HANDLE kNoInstance = SVC_HANDLE{HANDLE_TYPE_INSTANCE} << 32 | 0xFFFFFF;

class CallerTest : public NodeTest {
 protected:
  // A control that changes the node, naming an instance that does not exist: a served one
  // fails on the handle, a refused one with 99 before the handle is looked at.
  uint32_t StopInstance(SVC_HANDLE connection) {
    // The body leaves out the header, so the offsets here are 20 lower than in the packet: the
    // code at 0, the first variant's type at 4 and its value 8 bytes further, at 12. The other 19
    // variants stay zero, which means empty.
    std::vector<uint8_t> body(SYS_CONTROL_REQUEST_LENGTH - kHeader);
    Put32(body.data(), SYS_CONTROL_STOP_INSTANCE);
    Put32(body.data() + 4, SVC_VT_HANDLE);
    // Writes the handle lowest byte first, as the wire codec reads it, whatever the host's own
    // byte order is.
    for (int i = 0; i < 8; ++i) body[4 + 8 + i] = static_cast<uint8_t>(kNoInstance >> (8 * i));
    return Call(PrvRpl_SYS_CONTROL, connection, SYS_CONTROL, body).status;
  }
};

TEST_F(CallerTest, ATicketOnItsOwnAuthenticatesTheConnectionOnlyWhenTheCatalogAcceptsIt) {
  ASSERT_NO_FATAL_FAILURE(StartCatalog());
  struct Case {
    const char* name;
    _tagDTBTKT ticket;
    const char* rights;
    uint32_t length;  // 0: the whole request
    uint32_t status;
  };
  // The rights string is what the catalog grants before the ticket is shown. 0xBF is 0xFF without
  // 0x40, so the third case holds each right of the low byte except the one that counts. The last
  // case is one byte short of a whole ticket.
  const Case cases[] = {
      {"accepted with the node-control right", kGoodTicket, "0x40", 0, SVC_OK},
      {"unknown ticket", kBadTicket, "0x40", 0, 1023},
      {"other rights only", kGoodTicket, "0xBF", 0, 1001},
      {"request without the whole ticket", kGoodTicket, "0x40", SYS_AUTHENTICATE_LENGTH - 1,
       SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(GrantRights(c.rights));
    SVC_HANDLE remote = 0;
    // Each case gets a connection of its own, because authentication stays with a connection and
    // would carry over from the accepted case to the refused ones.
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &remote), SVC_OK);
    EXPECT_EQ(SvcCheckAuthenticatedCaller(remote), SVC_ACCESS_DENIED);
    const Reply reply =
        Call(PrvRpl_SYS_AUTHENTICATE, remote, SYS_AUTHENTICATE, TicketWords(c.ticket), c.length);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.length, kHeader);
    const uint32_t afterwards = c.status == SVC_OK ? uint32_t{SVC_OK} : SVC_ACCESS_DENIED;
    EXPECT_EQ(SvcCheckAuthenticatedCaller(remote), afterwards);
    const uint32_t stop = StopInstance(remote);
    if (c.status == SVC_OK) {
      // The control cannot succeed for a missing instance, so being served shows as a failure
      // other than SVC_ACCESS_DENIED.
      EXPECT_NE(stop, SVC_ACCESS_DENIED) << "served once authenticated";
      EXPECT_NE(stop, SVC_OK) << "the instance does not exist";
    } else {
      EXPECT_EQ(stop, SVC_ACCESS_DENIED);
    }
    EXPECT_EQ(PrvReleaseConnection(remote), SVC_OK);
  }
}

// The second ticket is refused with its own status, yet the connection keeps what the first one
// gave it.
TEST_F(CallerTest, AnAuthenticatedConnectionStaysSoWhenALaterTicketIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartCatalog());
  EXPECT_EQ(
      Call(PrvRpl_SYS_AUTHENTICATE, remote_, SYS_AUTHENTICATE, TicketWords(kGoodTicket)).status,
      SVC_OK);
  EXPECT_EQ(
      Call(PrvRpl_SYS_AUTHENTICATE, remote_, SYS_AUTHENTICATE, TicketWords(kBadTicket)).status,
      1023u);
  EXPECT_EQ(SvcCheckAuthenticatedCaller(remote_), SVC_OK);
}

// Even an unknown ticket is answered with SVC_OK on the local connection, while the remote one,
// which showed none, is still denied.
TEST_F(CallerTest, ACallerInTheProcessNeedsNoTicket) {
  // No catalog runs: nothing could judge a ticket.
  EXPECT_EQ(SvcCheckAuthenticatedCaller(local_), SVC_OK);
  EXPECT_EQ(Call(PrvRpl_SYS_AUTHENTICATE, local_, SYS_AUTHENTICATE, TicketWords(kBadTicket)).status,
            SVC_OK);
  EXPECT_EQ(SvcCheckAuthenticatedCaller(remote_), SVC_ACCESS_DENIED);
}

// The exact status is left open; what matters is that the request fails and the connection does
// not become authenticated.
TEST_F(CallerTest, WithoutACatalogARemoteTicketIsRefused) {
  const Reply reply =
      Call(PrvRpl_SYS_AUTHENTICATE, remote_, SYS_AUTHENTICATE, TicketWords(kGoodTicket));
  EXPECT_NE(reply.status, SVC_OK);
  EXPECT_EQ(SvcCheckAuthenticatedCaller(remote_), SVC_ACCESS_DENIED);
}

TEST_F(CallerTest, TheClientCallSendsTheTicketThroughTheService) {
  SVC_HANDLE connection = 0;
  ASSERT_EQ(SvcAllocateConnectionEx(nullptr, "Test", SVC_CONNECT_LOCAL, &connection), SVC_OK);
  // An unknown ticket is accepted here because the connection is local.
  EXPECT_EQ(SvcAuthenticateConnection(connection, &kBadTicket), SVC_OK);
  EXPECT_EQ(SvcAuthenticateConnection(connection, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
}

// A handle that cannot be resolved reports its own error, so callers can tell it from a refused
// caller.
TEST_F(CallerTest, AHandleThatNamesNoConnectionIsNoCaller) {
  const SVC_HANDLE none = SVC_HANDLE{HANDLE_TYPE_CONNECTION} << 32 | 0xFFFFFF;
  const uint32_t status = SvcCheckAuthenticatedCaller(none);
  EXPECT_NE(status, SVC_OK);
  EXPECT_NE(status, SVC_ACCESS_DENIED);
}

}  // namespace
