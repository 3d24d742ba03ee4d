// The ticket of a task allocation is gone from the connection's command buffer once the
// client gives it back, whether the data stream answered, refused, answered short or went
// away inside the request.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "broken_peer.h"
#include "catalog_service.h"
#include "ods/protocol.h"
#include "ods/stream.h"
#include "standin_client.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "wiped_secrets.h"

namespace {

using standin_client::Logged;

constexpr SVC_HANDLE kTask = 0x7000400000000042ull;
constexpr SVC_HANDLE kUntouched = 0xA5A5A5A5A5A5A5A5ull;
constexpr _tagDTBTKT kTicket{0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 0xCAFEBABE, 0x0BADF00D};
constexpr SVC_GUID kJob{{1, 2, 3, 4}};

constexpr uint32_t Stream(uint32_t request) {
  return uint32_t{ZSD_CALL_STREAM} + request;
}

class OdsSecretTest : public catalog_service::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(standIn_.Load(ProgramDirectory()));
  }
  void TearDown() override {
    standIn_.Unload();
    ServiceTest::TearDown();
  }

  standin_client::StandIn standIn_;
};

TEST_F(OdsSecretTest, NoTicketStaysInTheCommandBufferOnAnyPath) {
  const std::string ticket = wiped_secrets::TicketBytes(kTicket);
  const SVC_HANDLE view = View();
  struct Request {
    const char* name;
    uint32_t id;
    std::function<uint32_t(SVC_HANDLE, SVC_HANDLE*)> call;
  };
  const Request requests[] = {
      {"ALLOCATE_TASK", ODS_REQUEST_ALLOCATE_TASK,
       [](SVC_HANDLE connection, SVC_HANDLE* task) {
         return EntOdsAllocateTask(connection, &kJob, 0x11, 0x22, 0x33, 0x5EED, &kTicket, task);
       }},
      {"ALLOCATE_DUMMY_TASK", ODS_REQUEST_ALLOCATE_DUMMY_TASK,
       [view](SVC_HANDLE connection, SVC_HANDLE* task) {
         return EntOdsAllocateDummyTask(connection, view, &kTicket, task);
       }},
  };
  struct Outcome {
    const char* name;
    uint32_t status;
    std::vector<uint8_t> blob;  // the raw reply body, if not the well-formed one
    uint32_t expected;
  };
  const Outcome outcomes[] = {
      {"answered", SVC_OK, {}, SVC_OK},
      {"refused", 4010, {}, 4010},
      {"answered short", SVC_OK, std::vector<uint8_t>(4, 0x42), SVC_BAD_ARGUMENT},
      {"dropped", ZSD_STATUS_DROP, {}, SVC_PEER_CLOSED},
  };
  for (const Request& request : requests) {
    for (const Outcome& outcome : outcomes) {
      SCOPED_TRACE(std::string(request.name) + ", " + outcome.name);
      standIn_.Script(Stream(request.id), {outcome.status, {kTask}, outcome.blob, 0, 0, 0});
      SVC_HANDLE connection = 0;
      ASSERT_EQ(SvcAllocateConnectionEx(nullptr, "Test: Secrets", SVC_CONNECT_LOCAL, &connection),
                SVC_OK);
      const size_t before = standIn_.CallsOf(Stream(request.id)).size();
      SVC_HANDLE task = 0;
      EXPECT_EQ(request.call(connection, &task), outcome.expected);
      if (outcome.expected == SVC_OK) {
        EXPECT_EQ(task, kTask);
      }

      // The ticket went out whole, so its absence below means it was wiped.
      const std::vector<Logged> sent = standIn_.CallsOf(Stream(request.id));
      ASSERT_EQ(sent.size(), before + 1);
      const std::string body(sent.back().blob.begin(), sent.back().blob.end());
      EXPECT_NE(body.find(ticket), std::string::npos) << "the ticket was not sent";

      uint32_t capacity = 0;
      uint8_t* packet = nullptr;
      ASSERT_EQ(SvcGetConnectionBuffer(connection, &capacity, &packet), SVC_OK);
      ASSERT_NE(packet, nullptr);
      const std::string left(reinterpret_cast<const char*>(packet), capacity);
      EXPECT_FALSE(wiped_secrets::HoldsPartOf(left, ticket)) << "the ticket stayed in the buffer";
      EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
    }
  }
}

// A reply that grows the buffer and then breaks off moves the buffer away from the one the
// request was written in: the buffer the connection holds now is the one wiped, and the
// released one is not written.
TEST_F(OdsSecretTest, AReplyBrokenOffAfterTheBufferGrewLeavesTheNewBufferWiped) {
  PrvSetNetworkSupport(1);
  broken_peer::BrokenPeer peer;
  SVC_HANDLE connection = 0;
  ASSERT_EQ(SvcAllocateConnectionEx(&peer.address(), "Test: Broken", 0, &connection), SVC_OK);
  SVC_HANDLE task = kUntouched;
  EXPECT_NE(EntOdsAllocateTask(connection, &kJob, 1, 2, 3, 4, &kTicket, &task), SVC_OK);
  EXPECT_EQ(task, kUntouched);
  EXPECT_EQ(peer.Finished(), SVC_OK);
  uint32_t capacity = 0;
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcGetConnectionBuffer(connection, &capacity, &packet), SVC_OK);
  EXPECT_TRUE(broken_peer::WipedOverRequest(packet, capacity, ODS_ALLOCATE_TASK_REQUEST_BYTES));
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
}

}  // namespace
