// Tests of system control and configuration: the variant wire codec, the reply layout of a
// control request, instance control by a caller in this process and its refusal for any other,
// configuration requests whose lengths do not hold together, and the share and server calls.
#include "sup/sysctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bytes_int.h"
#include "conn_int.h"
#include "driver_fixture.h"
#include "driver_int.h"
#include "register_int.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/register.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sysctl_int.h"

namespace {

constexpr uint32_t kTestType = 0x7302;
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

// ---- Variant codec ----

SVC_VARIANT Make(uint32_t type, uint64_t value) {
  SVC_VARIANT variant{};
  variant.type = type;
  variant.value.u64 = value;
  return variant;
}

struct WireCase {
  SVC_VARIANT variant;
  std::vector<uint8_t> value;  // the 16 value bytes expected, rest zero
};

TEST(WireVariantTest, NumbersAreLittleEndianAndRoundTrip) {
  const WireCase cases[] = {
      {Make(SVC_VT_NUMBER, 0x11223344), {0x44, 0x33, 0x22, 0x11}},
      {Make(SVC_VT_UINT16, 0xA1B2), {0xB2, 0xA1}},
      {Make(SVC_VT_UINT8, 0x7F), {0x7F}},
      {Make(SVC_VT_HANDLE, 0x0001000100000042ull), {0x42, 0, 0, 0, 1, 0, 1, 0}},
  };
  for (const WireCase& c : cases) {
    uint8_t bytes[SVC_WIRE_VARIANT_BYTES];
    std::memset(bytes, 0xEE, sizeof bytes);
    ASSERT_EQ(PrvEncodeWireVariant(c.variant, bytes), SVC_OK);
    EXPECT_EQ(bytes::GetU32(bytes), c.variant.type);
    EXPECT_EQ(bytes::GetU32(bytes + 4), 0u);
    std::vector<uint8_t> value(bytes + 8, bytes + 24);
    std::vector<uint8_t> expected = c.value;
    expected.resize(16, 0);
    EXPECT_EQ(value, expected) << "type " << c.variant.type;
    SVC_VARIANT back{};
    ASSERT_EQ(PrvDecodeWireVariant(bytes, &back), SVC_OK);
    EXPECT_EQ(SvcCompareVariant(&back, &c.variant), 0) << "type " << c.variant.type;
  }
}

TEST(WireVariantTest, GuidWordsInOrder) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_GUID;
  variant.value.guid = {{1, 2, 3, 0xAABBCCDD}};
  uint8_t bytes[SVC_WIRE_VARIANT_BYTES];
  ASSERT_EQ(PrvEncodeWireVariant(variant, bytes), SVC_OK);
  EXPECT_EQ(bytes::GetU32(bytes + 8), 1u);
  EXPECT_EQ(bytes::GetU32(bytes + 20), 0xAABBCCDDu);
}

TEST(WireVariantTest, PointersNeverTravel) {
  for (uint32_t type :
       {uint32_t{SVC_VT_POINTER}, uint32_t{SVC_VT_PUTF8}, uint32_t{SVC_VT_PUINT32}}) {
    int local = 0;
    SVC_VARIANT variant{};
    variant.type = type;
    variant.value.pointer = &local;
    uint8_t bytes[SVC_WIRE_VARIANT_BYTES];
    EXPECT_EQ(PrvEncodeWireVariant(variant, bytes), SVC_BAD_ARGUMENT);
    for (uint8_t byte : bytes) ASSERT_EQ(byte, 0) << "a pointer's bytes went out";
    bytes::PutU32(bytes, type);
    bytes::PutU64(bytes + 8, 0x12345678);
    SVC_VARIANT decoded = Make(SVC_VT_NUMBER, 5);
    EXPECT_EQ(PrvDecodeWireVariant(bytes, &decoded), SVC_BAD_ARGUMENT);
    EXPECT_EQ(decoded.type, 0u);
    EXPECT_EQ(decoded.value.pointer, nullptr);
  }
}

// ---- Requests ----

struct Calls {
  uint32_t configurations = 0;
  SVC_VARIANT arguments[SYS_CONFIG_VARIANTS] = {};
  std::string text;
};
Calls g_calls;

SVC_REQUEST_HANDLER g_table[8] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, PrvRpl_SYS_CONTROL, PrvRpl_SYS_CONFIG};

uint32_t TestEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_START:
      return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    case IOCMD_STOP:
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case IOCMD_CONFIGURATION: {
      ++g_calls.configurations;
      std::memcpy(g_calls.arguments, arguments, sizeof g_calls.arguments);
      g_calls.text = arguments[4].value.text;
      uint32_t length = arguments[2].value.u32;
      auto* records = static_cast<uint8_t*>(arguments[3].value.pointer);
      for (uint32_t i = 0; i < length; ++i) records[i] = static_cast<uint8_t>(records[i] + 1);
      return SVC_OK;
    }
    default:
      return SVC_NOT_HANDLED;
  }
}

class SystemControlTest : public driver_fixture::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    g_calls = Calls{};
    ASSERT_NO_FATAL_FAILURE(StartModules());
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "target", kTestType, 0, TestEntry, &target_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(target_, 0), SVC_OK);
    // The kernel's support instance serves the support service with these handlers.
    SVC_HANDLE support = 0;
    ASSERT_EQ(SvcGetServiceInstance(SVC_SERVICE_SUPPORT, &support), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &local_), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &remote_), SVC_OK);
  }

  void TearDown() override {
    for (SVC_HANDLE connection : {local_, remote_}) {
      if (connection != 0) {
        EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
      }
    }
    for (SVC_HANDLE instance : {target_}) {
      if (instance != 0 && SvcIsInstanceHandleValid(instance)) {
        EXPECT_EQ(SvcReleaseInstance(instance), SVC_OK);
      }
    }
    DriverTest::TearDown();
  }

  // A control request with the code and a handle in variant 0, served over the connection's
  // buffer; the reply bytes are copied out.
  uint32_t Control(SVC_HANDLE connection, uint32_t code, std::vector<uint8_t>* reply,
                   uint32_t length = SYS_CONTROL_REQUEST_LENGTH) {
    std::vector<uint8_t> packet(SYS_CONTROL_REQUEST_LENGTH, 0);
    bytes::PutU32(&packet[kHeader], code);
    bytes::PutU32(&packet[24], SVC_VT_HANDLE);
    bytes::PutU64(&packet[32], target_);
    for (uint32_t i = 1; i < SYS_CONTROL_VARIANTS; ++i) {
      bytes::PutU32(&packet[24 + 24 * i], SVC_VT_NUMBER);
      bytes::PutU32(&packet[32 + 24 * i], 1000 + i);
    }
    return Serve(connection, SYS_CONTROL, packet, length, reply);
  }

  uint32_t Serve(SVC_HANDLE connection, uint32_t command, std::vector<uint8_t> packet,
                 uint32_t length, std::vector<uint8_t>* reply) {
    uint8_t* buffer = nullptr;
    EXPECT_EQ(SvcResizeConnectionBuffer(connection, static_cast<uint32_t>(packet.size()), &buffer),
              SVC_OK);
    SUP_IGNORE_STATUS(SvcSetCommandHeader(packet.data(), SVC_SERVICE_SUPPORT, command));
    bytes::PutU32(&packet[12], length);
    std::memcpy(buffer, packet.data(), packet.size());
    uint32_t status = g_table[command](nullptr, connection, length, buffer);
    uint32_t capacity = 0;
    EXPECT_EQ(SvcGetConnectionBuffer(connection, &capacity, &buffer), SVC_OK);
    uint32_t replyLength = 0;
    EXPECT_EQ(SvcGetCommandLength(buffer, &replyLength), SVC_OK);
    reply->assign(buffer, buffer + replyLength);
    return status;
  }

  uint32_t LoadState(SVC_HANDLE instance) { return SvcIsInstanceRunningByHandle(instance); }

  SVC_HANDLE target_ = 0;
  SVC_HANDLE local_ = 0;
  SVC_HANDLE remote_ = 0;
};

TEST_F(SystemControlTest, UnknownCodeMovesVariantsToReplyPosition) {
  std::vector<uint8_t> reply;
  EXPECT_EQ(Control(local_, 7, &reply), SVC_NOT_HANDLED);
  ASSERT_EQ(reply.size(), size_t{SYS_CONTROL_REPLY_LENGTH});
  EXPECT_EQ(bytes::GetU32(&reply[20]), uint32_t{SVC_VT_HANDLE});
  EXPECT_EQ(bytes::GetU64(&reply[28]), target_);
  EXPECT_EQ(bytes::GetU32(&reply[20 + 24 * 19]), uint32_t{SVC_VT_NUMBER});
  EXPECT_EQ(bytes::GetU32(&reply[28 + 24 * 19]), 1019u);
}

TEST_F(SystemControlTest, RegistrationStateInFirstThreeVariants) {
  PrvSetRegistrationState({SVC_REGISTRATION_REFRESH, 1, 300});
  std::vector<uint8_t> reply;
  ASSERT_EQ(Control(remote_, SYS_CONTROL_REGISTRATION_STATE, &reply), SVC_OK);
  ASSERT_EQ(reply.size(), size_t{SYS_CONTROL_REPLY_LENGTH});
  const uint32_t expected[] = {SVC_REGISTRATION_REFRESH, 1, 300};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bytes::GetU32(&reply[20 + 24 * i]), uint32_t{SVC_VT_NUMBER});
    EXPECT_EQ(bytes::GetU32(&reply[28 + 24 * i]), expected[i]);
  }
  PrvSetRegistrationState({0, 0, 0});
}

TEST_F(SystemControlTest, InstanceControlOnlyForCallerInProcess) {
  struct Case {
    uint32_t code;
    bool runningAfter;
  };
  const Case cases[] = {{SYS_CONTROL_STOP_INSTANCE, false}, {SYS_CONTROL_START_INSTANCE, true}};
  for (const Case& c : cases) {
    uint32_t before = LoadState(target_);
    std::vector<uint8_t> reply;
    EXPECT_EQ(Control(remote_, c.code, &reply), SVC_ACCESS_DENIED) << c.code;
    EXPECT_EQ(LoadState(target_), before) << "refused request still acted";
    EXPECT_EQ(Control(local_, c.code, &reply), SVC_OK) << c.code;
    EXPECT_EQ(LoadState(target_) != 0, c.runningAfter) << c.code;
  }
  std::vector<uint8_t> reply;
  EXPECT_EQ(Control(remote_, SYS_CONTROL_RELEASE_INSTANCE, &reply), SVC_ACCESS_DENIED);
  EXPECT_EQ(SvcIsInstanceHandleValid(target_), 1u);
  EXPECT_EQ(Control(local_, SYS_CONTROL_RELEASE_INSTANCE, &reply), SVC_OK);
  EXPECT_EQ(SvcIsInstanceHandleValid(target_), 0u);
}

// Once a ticket check has authenticated a connection from another node, that caller may stop
// and start the node's instances too; another remote connection still may not.
TEST_F(SystemControlTest, InstanceControlForAnAuthenticatedRemoteCaller) {
  SVC_HANDLE other = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &other), SVC_OK);
  void* record = nullptr;
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, remote_, &record), SVC_OK);
  PrvSetConnectionAuthenticated(static_cast<_tagSYSCON*>(record));
  ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, remote_, &record), SVC_OK);
  std::vector<uint8_t> reply;
  EXPECT_EQ(Control(other, SYS_CONTROL_STOP_INSTANCE, &reply), SVC_ACCESS_DENIED);
  EXPECT_NE(LoadState(target_), 0u);
  EXPECT_EQ(Control(remote_, SYS_CONTROL_STOP_INSTANCE, &reply), SVC_OK);
  EXPECT_EQ(LoadState(target_), 0u);
  EXPECT_EQ(Control(remote_, SYS_CONTROL_START_INSTANCE, &reply), SVC_OK);
  EXPECT_NE(LoadState(target_), 0u);
  EXPECT_EQ(PrvReleaseConnection(other), SVC_OK);
}

TEST_F(SystemControlTest, ShortControlRequestIsRefused) {
  std::vector<uint8_t> reply;
  EXPECT_EQ(Control(local_, SYS_CONTROL_STOP_INSTANCE, &reply, SYS_CONTROL_REQUEST_LENGTH - 1),
            SVC_BAD_ARGUMENT);
  EXPECT_NE(LoadState(target_), 0u);
}

TEST_F(SystemControlTest, SvcControlThroughTheService) {
  PrvSetRegistrationState({SVC_REGISTRATION_ACTIVE, 0, 7});
  SVC_VARIANT variants[SYS_CONTROL_VARIANTS] = {};
  ASSERT_EQ(SvcControl(local_, SYS_CONTROL_REGISTRATION_STATE, variants), SVC_OK);
  EXPECT_EQ(variants[0].type, uint32_t{SVC_VT_NUMBER});
  EXPECT_EQ(variants[0].value.u32, uint32_t{SVC_REGISTRATION_ACTIVE});
  EXPECT_EQ(variants[2].value.u32, 7u);
  variants[3].type = SVC_VT_POINTER;
  EXPECT_EQ(SvcControl(local_, SYS_CONTROL_REGISTRATION_STATE, variants), SVC_BAD_ARGUMENT);
  PrvSetRegistrationState({0, 0, 0});
}

// ---- Configuration ----

std::vector<uint8_t> ConfigPacket(SVC_HANDLE instance, const std::vector<uint8_t>& records,
                                  uint32_t count, const char* text) {
  std::vector<uint8_t> packet(SYS_CONFIG_FIXED_LENGTH + records.size(), 0);
  bytes::PutU32(&packet[20], 2);
  bytes::PutU64(&packet[24], instance);
  bytes::PutU32(&packet[32], 0xCAFE);
  bytes::PutU32(&packet[36], count);
  bytes::PutU32(&packet[40], static_cast<uint32_t>(records.size()));
  bytes::PutU32(&packet[44], 0x10);
  std::strcpy(reinterpret_cast<char*>(&packet[48]), text);
  if (!records.empty()) std::memcpy(&packet[304], records.data(), records.size());
  return packet;
}

TEST_F(SystemControlTest, ConfigurationReachesTheDriver) {
  std::vector<uint8_t> records = {1, 2, 3, 4};
  std::vector<uint8_t> packet = ConfigPacket(target_, records, 1, "settings");
  std::vector<uint8_t> reply;
  ASSERT_EQ(Serve(local_, SYS_CONFIG, packet, static_cast<uint32_t>(packet.size()), &reply),
            SVC_OK);
  ASSERT_EQ(g_calls.configurations, 1u);
  EXPECT_EQ(g_calls.arguments[0].value.u32, 2u);
  EXPECT_EQ(g_calls.arguments[1].value.u32, 1u);
  EXPECT_EQ(g_calls.arguments[2].value.u32, 4u);
  EXPECT_EQ(g_calls.arguments[5].value.u32, 0xCAFEu);
  EXPECT_EQ(g_calls.arguments[6].value.u32, 0x10u);
  EXPECT_EQ(g_calls.text, "settings");
  ASSERT_EQ(reply.size(), packet.size());
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 304, reply.end()),
            (std::vector<uint8_t>{2, 3, 4, 5}));
}

TEST_F(SystemControlTest, ConfigurationWithoutRecordsStillCallsTheDriver) {
  std::vector<uint8_t> packet = ConfigPacket(target_, {}, 0, "empty");
  std::vector<uint8_t> reply;
  ASSERT_EQ(Serve(local_, SYS_CONFIG, packet, static_cast<uint32_t>(packet.size()), &reply),
            SVC_OK);
  EXPECT_EQ(g_calls.configurations, 1u);
  EXPECT_EQ(g_calls.text, "empty");
}

TEST_F(SystemControlTest, ConfigurationRefusedForOtherCallers) {
  std::vector<uint8_t> packet = ConfigPacket(target_, {1}, 1, "x");
  std::vector<uint8_t> reply;
  EXPECT_EQ(Serve(remote_, SYS_CONFIG, packet, static_cast<uint32_t>(packet.size()), &reply),
            SVC_ACCESS_DENIED);
  EXPECT_EQ(g_calls.configurations, 0u);
}

TEST(ConfigDecodeTest, LengthsThatDoNotHoldTogetherAreRefused) {
  struct Case {
    const char* what;
    uint32_t received;      // bytes of the packet that arrived
    uint32_t recordLength;  // as the packet claims
    uint32_t count;
    bool terminated;
    uint32_t expected;
  };
  const Case cases[] = {
      {"whole", 310, 6, 2, true, SVC_OK},
      {"no records", 304, 0, 0, true, SVC_OK},
      {"fixed part cut", 303, 0, 0, true, SVC_BAD_ARGUMENT},
      {"records beyond the packet", 309, 6, 1, true, SVC_BAD_ARGUMENT},
      {"huge record length", 310, 0xFFFFFFF0u, 1, true, SVC_BAD_ARGUMENT},
      {"more records than bytes", 310, 6, 7, true, SVC_BAD_ARGUMENT},
      {"text not terminated", 310, 6, 1, false, SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> packet(320, 0);
    bytes::PutU32(&packet[36], c.count);
    bytes::PutU32(&packet[40], c.recordLength);
    std::memset(&packet[48], 'a', c.terminated ? 255 : 256);
    SVC_HANDLE instance = 0;
    SVC_VARIANT variants[SYS_CONFIG_VARIANTS];
    EXPECT_EQ(PrvDecodeConfigRequest(packet.data(), c.received, &instance, variants), c.expected)
        << c.what;
  }
}

// ---- Shares and servers ----

TEST(ShareTest, LinuxServesNone) {
  EXPECT_EQ(SvcAddShare("server", "share", "/tmp"), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcRemoveShare("server", "share"), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcFindServerClose(nullptr), SVC_OK);
}

TEST_F(SystemControlTest, ServerSearchFailsAndLeavesNoRecord) {
  void* search = reinterpret_cast<void*>(1);
  char name[64];
  EXPECT_EQ(SvcFindFirstServer(1, &search, sizeof name, name), SVC_NOT_HANDLED);
  EXPECT_EQ(search, nullptr);
}

}  // namespace
