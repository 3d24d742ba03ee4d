// Device contexts: what an allocation sends and leaves behind, and how a release ends the
// context whatever the device controller answers.
#include "dcs_standin.h"

namespace {

using namespace dcs_standin;

uint32_t U32(const Received& received, uint32_t offset) {
  return bytes::GetU32(received.packet.data() + offset);
}
uint64_t U64(const Received& received, uint32_t offset) {
  return bytes::GetU64(received.packet.data() + offset);
}

class ContextTest : public DcsClientTest {};

TEST_F(ContextTest, AllocateSendsKindTargetTicketTaskAndKey) {
  struct Case {
    const char* name;
    uint32_t kind;
    uint64_t task;
    uint32_t key;
    uint32_t (*call)(SVC_HANDLE*);
  };
  const Case cases[] = {
      {"drive", DCS_ALLOCATE_DRIVE, 0x7A5C, 0x3131,
       [](SVC_HANDLE* h) { return EntDcsAllocateDeviceEx(kView, &kDrive, 0x7A5C, 0x3131, h); }},
      {"drive, plain", DCS_ALLOCATE_DRIVE, 0x7A5C, 0,
       [](SVC_HANDLE* h) { return EntDcsAllocateDevice(kView, &kDrive, 0x7A5C, 0x3131, h); }},
      {"loader", DCS_ALLOCATE_LOADER, 0x7A5D, 0,
       [](SVC_HANDLE* h) { return EntDcsAllocateLoader(kView, &kDrive, 0x7A5D, h); }},
      {"connect", DCS_ALLOCATE_CONNECT, 0, 0,
       [](SVC_HANDLE* h) { return EntDcsConnectDevice(kView, &kDrive, h); }},
  };
  for (const Case& c : cases) {
    ClearLog();
    CanBody(DCS_REQUEST_ALLOCATE, Body(DCS_ALLOCATE_REPLY_BYTES).U64(20, 0xDE71CE));
    SVC_HANDLE handle = 0;
    ASSERT_EQ(c.call(&handle), SVC_OK) << c.name;
    devices_.push_back(handle);
    const auto sent = LogOf(DCS_REQUEST_ALLOCATE);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    const Received& r = sent[0];
    ASSERT_EQ(r.length, DCS_ALLOCATE_REQUEST_BYTES) << c.name;
    EXPECT_EQ(U32(r, 20), c.kind) << c.name;
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(U32(r, 24 + 4 * i), kTarget.data[i]) << c.name;
    EXPECT_EQ(U64(r, 40), kTicket.issuer) << c.name;
    EXPECT_EQ(U64(r, 48), kTicket.connection) << c.name;
    EXPECT_EQ(U32(r, 56), kTicket.check1) << c.name;
    EXPECT_EQ(U32(r, 60), kTicket.check2) << c.name;
    EXPECT_EQ(U64(r, 64), c.task) << c.name;
    EXPECT_EQ(U32(r, 72), c.key) << c.name;
    DcsPinnedContext context(handle);
    ASSERT_EQ(context.status(), SVC_OK);
    EXPECT_EQ(context->device, 0xDE71CEu) << c.name;
    EXPECT_EQ(context->view, kView) << c.name;
    EXPECT_EQ(context->self, handle) << c.name;
  }
}

TEST_F(ContextTest, FailedAllocationLeavesNoContextConnectionOrTicket) {
  const uint32_t contexts = HandleCount(HANDLE_TYPE_DCSCTX);
  const uint32_t connections = HandleCount(HANDLE_TYPE_CONNECTION);
  struct Case {
    const char* name;
    uint32_t target;
    uint32_t connect;
    Canned answer;
    uint32_t expected;
  };
  const Case cases[] = {
      {"target unknown", 64, SVC_OK, {}, 64},
      {"host unreachable", SVC_OK, 1037, {}, 1037},
      {"drive held", SVC_OK, SVC_OK, {DCS_STATUS_DEVICE_BUSY, {}, 0, false}, 4000},
      {"reply cut short", SVC_OK, SVC_OK,
       {SVC_OK, Body(DCS_ALLOCATE_REPLY_BYTES).Cut(31).bytes(), 0, false}, SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    g_targetStatus = c.target;
    g_connectStatus = c.connect;
    if (c.target == SVC_OK && c.connect == SVC_OK) Can(DCS_REQUEST_ALLOCATE, c.answer);
    SVC_HANDLE handle = 0x5A5A;
    EXPECT_EQ(EntDcsAllocateDevice(kView, &kDrive, 1, 0, &handle), c.expected) << c.name;
    EXPECT_EQ(handle, 0u) << c.name;
    EXPECT_EQ(HandleCount(HANDLE_TYPE_DCSCTX), contexts) << c.name;
    EXPECT_TRUE(ConnectionsBackTo(connections)) << c.name;
  }
  // Nothing reached the service unless a connection was made.
  EXPECT_EQ(LogOf(DCS_REQUEST_ALLOCATE).size(), 2u);
}

TEST_F(ContextTest, ReleaseKindsAndTheirEnd) {
  struct Case {
    const char* name;
    uint32_t (*release)(SVC_HANDLE);
    uint32_t kind;  // 0: nothing sent
  };
  const Case cases[] = {
      {"release", EntDcsReleaseDevice, DCS_RELEASE_DRIVE},
      {"release, local only", [](SVC_HANDLE h) { return EntDcsReleaseDeviceEx(h, 1); }, 0},
      {"disconnect", EntDcsDisconnectDevice, DCS_RELEASE_DISCONNECT},
      {"release loader", EntDcsReleaseLoader, DCS_RELEASE_LOADER},
      {"release loader, local only", [](SVC_HANDLE h) { return EntDcsReleaseLoaderEx(h, 1); }, 0},
      {"disconnect loader", EntDcsDisconnectLoader, DCS_RELEASE_DISCONNECT},
  };
  for (const Case& c : cases) {
    const uint32_t connections = HandleCount(HANDLE_TYPE_CONNECTION);
    const SVC_HANDLE device = Allocated(0xABCD);
    Can(DCS_REQUEST_RELEASE, Canned{SVC_OK, {}, 0, false});
    EXPECT_EQ(c.release(device), SVC_OK) << c.name;
    const auto sent = LogOf(DCS_REQUEST_RELEASE);
    if (c.kind == 0) {
      EXPECT_TRUE(sent.empty()) << c.name;
      std::lock_guard<std::mutex> hold(state_.lock);
      state_.script.erase(DCS_REQUEST_RELEASE);
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0].length, DCS_RELEASE_REQUEST_BYTES) << c.name;
      EXPECT_EQ(U32(sent[0], 20), c.kind) << c.name;
      EXPECT_EQ(U64(sent[0], 24), 0xABCDu) << c.name;
      for (uint32_t at = 32; at < DCS_RELEASE_REQUEST_BYTES; ++at)
        EXPECT_EQ(sent[0].packet[at], 0) << c.name << " byte " << at;
    }
    // The handle is gone and a second release sends nothing.
    ClearLog();
    EXPECT_NE(EntDcsReleaseDevice(device), SVC_OK) << c.name;
    EXPECT_TRUE(LogOf(DCS_REQUEST_RELEASE).empty()) << c.name;
    EXPECT_TRUE(ConnectionsBackTo(connections)) << c.name;
  }
}

TEST_F(ContextTest, ReleaseEndsTheContextWhenTheServiceFails) {
  const uint32_t contexts = HandleCount(HANDLE_TYPE_DCSCTX);
  const SVC_HANDLE device = Allocated();
  Can(DCS_REQUEST_RELEASE, Canned{36, {}, 0, true});
  EXPECT_EQ(EntDcsReleaseDevice(device), 36u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DCSCTX), contexts);
}

TEST_F(ContextTest, AllocationQuestionsUseAConnectionOfTheirOwn) {
  const uint32_t contexts = HandleCount(HANDLE_TYPE_DCSCTX);
  const uint32_t connections = HandleCount(HANDLE_TYPE_CONNECTION);
  CanBody(DCS_REQUEST_ALLOCATE, Body(DCS_ALLOCATE_REPLY_BYTES).U32(28, 1));
  uint32_t allocated = 0;
  EXPECT_EQ(EntDcsDeviceAllocated(kView, &kDrive, &allocated), SVC_OK);
  EXPECT_EQ(allocated, 1u);
  auto sent = LogOf(DCS_REQUEST_ALLOCATE);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(U32(sent[0], 20), uint32_t{DCS_ALLOCATE_ASK});
  EXPECT_EQ(U64(sent[0], 40), kTicket.issuer);

  CanBody(DCS_REQUEST_GET_ALLOC_COUNT, Body(DCS_GET_ALLOC_COUNT_REPLY_BYTES).U32(20, 3));
  uint32_t count = 0;
  EXPECT_EQ(EntDcsGetLoaderAllocCount(kView, &kDrive, &count), SVC_OK);
  EXPECT_EQ(count, 3u);
  CanBody(DCS_REQUEST_GET_ALLOC_COUNT, Body(DCS_GET_ALLOC_COUNT_REPLY_BYTES).Cut(23));
  count = 9;
  EXPECT_EQ(EntDcsGetLoaderAllocCount(kView, &kDrive, &count), SVC_BAD_ARGUMENT);
  EXPECT_EQ(count, 9u);

  Can(DCS_REQUEST_BIND_DEVICES, Canned{SVC_OK, {}, 0, false});
  EXPECT_EQ(EntDcsBindLoaderDevices(kView, &kDrive, 0), SVC_OK);
  sent = LogOf(DCS_REQUEST_BIND_DEVICES);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].length, DCS_LOADER_REQUEST_BYTES);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(U32(sent[0], 20 + 4 * i), kTarget.data[i]);

  EXPECT_EQ(HandleCount(HANDLE_TYPE_DCSCTX), contexts);
  EXPECT_TRUE(ConnectionsBackTo(connections));
}

TEST_F(ContextTest, ConnectionHelpersActOnTheContextsConnection) {
  const SVC_HANDLE device = Allocated();
  EXPECT_EQ(EntDcsIsConnectionDead(device), SVC_OK);
  EXPECT_EQ(EntDcsMarkConnectionDead(device), SVC_OK);
  EXPECT_EQ(EntDcsIsConnectionDead(device), SvcIsConnectionDead(ConnectionOf(device)));
  EXPECT_NE(EntDcsIsConnectionDead(device), SVC_OK);
  // A request on a dead connection fails and the release still ends the context.
  EXPECT_NE(EntDcsLockMedia(device), SVC_OK);
  EXPECT_TRUE(LogOf(DCS_REQUEST_CONTROL_OBJECT).empty());
  EXPECT_EQ(EntDcsReleaseDeviceEx(device, 1), SVC_OK);
  EXPECT_NE(EntDcsIsConnectionDead(device), SVC_OK);
}

}  // namespace
