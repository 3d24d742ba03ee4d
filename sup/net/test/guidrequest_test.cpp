// Tests of the identity request: its request and reply bytes, the refusal of replies that do
// not hold what they claim, and the answers of the support instance to each kind, asked over
// an in-process connection as a remote node would ask.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "conn_int.h"
#include "driver_int.h"
#include "global_int.h"
#include "guidrequest_int.h"
#include "handle_int.h"
#include "iobuf_int.h"
#include "kernel_stop.h"
#include "osux_fixture.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

namespace fs = std::filesystem;

constexpr SVC_GUID kGuid = {{0x1001, 0x12345678, 0x9ABCDEF0, 0x0BADF00D}};
constexpr SVC_GUID kObjectId = {{0x1002, 0x11111111, 0x22222222, 0x33333333}};

std::array<uint32_t, 4> Words(const SVC_GUID& guid) {
  return {guid.data[0], guid.data[1], guid.data[2], guid.data[3]};
}

std::vector<uint8_t> Reply(const SVC_GUID& guid, const char* name, uint32_t length) {
  std::vector<uint8_t> packet(GUID_REPLY_LENGTH);
  PrvEncodePacketHeader({SVC_PACKET_REPLY, 0, 0, 0, length, 0}, packet.data());
  PrvEncodeGuidReply(guid, name, packet.data() + SVC_PACKET_HEADER_BYTES);
  return packet;
}

TEST(GuidRequestCodec, RequestAndReplyBytes) {
  uint8_t request[GUID_REQUEST_BODY_BYTES];
  std::memset(request, 0xAA, sizeof request);
  PrvEncodeGuidRequest(GUID_KIND_NODE_OBJECT, request);
  std::vector<uint8_t> expected(GUID_REQUEST_BODY_BYTES, 0);
  expected[0] = 2;
  EXPECT_EQ(std::vector<uint8_t>(request, request + sizeof request), expected);

  std::vector<uint8_t> reply = Reply(kGuid, "node", GUID_REPLY_LENGTH);
  const std::vector<uint8_t> guidBytes = {0x01, 0x10, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12,
                                          0xF0, 0xDE, 0xBC, 0x9A, 0x0D, 0xF0, 0xAD, 0x0B};
  const uint8_t* body = reply.data() + SVC_PACKET_HEADER_BYTES;
  EXPECT_EQ(std::vector<uint8_t>(body, body + 16), guidBytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body + GUID_NAME_OFFSET)), "node");
  for (uint32_t at = GUID_NAME_OFFSET + 4; at < GUID_REPLY_BODY_BYTES; ++at) {
    ASSERT_EQ(body[at], 0) << at;
  }
}

TEST(GuidRequestCodec, DecodesWhatWasEncoded) {
  for (const std::string& name : {std::string(), std::string("node"), std::string(256, 'n')}) {
    std::vector<uint8_t> reply = Reply(kGuid, name.c_str(), GUID_REPLY_LENGTH);
    SVC_GUID guid{};
    const char* text = nullptr;
    ASSERT_EQ(PrvDecodeGuidReply(reply.data(), GUID_REPLY_LENGTH, &guid, &text), SVC_OK);
    EXPECT_EQ(Words(guid), Words(kGuid));
    EXPECT_EQ(text, name);
  }
}

TEST(GuidRequestCodec, RefusesRepliesThatDoNotHoldTheAnswer) {
  std::vector<uint8_t> good = Reply(kGuid, "node", GUID_REPLY_LENGTH);
  SVC_GUID guid = kObjectId;
  const char* text = nullptr;
  // Every cut short of the whole reply.
  for (uint32_t size = 0; size < GUID_REPLY_LENGTH; ++size) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + size);
    ASSERT_EQ(PrvDecodeGuidReply(cut.data(), size, &guid, &text), SVC_DAMAGED) << size;
  }
  // A header that claims less than the reply, or more than arrived.
  for (uint32_t claimed : {20u, 292u, 294u}) {
    std::vector<uint8_t> reply = Reply(kGuid, "node", claimed);
    EXPECT_EQ(PrvDecodeGuidReply(reply.data(), GUID_REPLY_LENGTH, &guid, &text), SVC_DAMAGED)
        << claimed;
  }
  // A name that fills its field without a terminator.
  std::vector<uint8_t> unterminated = good;
  std::memset(unterminated.data() + SVC_PACKET_HEADER_BYTES + GUID_NAME_OFFSET, 'x',
              GUID_NAME_BYTES);
  EXPECT_EQ(PrvDecodeGuidReply(unterminated.data(), GUID_REPLY_LENGTH, &guid, &text), SVC_DAMAGED);
  EXPECT_EQ(PrvDecodeGuidReply(nullptr, GUID_REPLY_LENGTH, &guid, &text), SVC_DAMAGED);
  EXPECT_EQ(Words(guid), Words(kObjectId)) << "written on failure";
  EXPECT_EQ(text, nullptr) << "written on failure";
}

// A node started with its support instance, asked over a connection served in this process.
class GuidRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree_.path() / "lin/x86_64/resource");
    fs::create_directories(tree_.path() / "config");
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                    tree_.path() / "lin/x86_64/resource" / catalog);
    }
    std::ofstream(tree_.path() / "config/krconfig.ini")
        << "[debug]\ndebugOutput=\n[configuration]\nnodeName=K\xC3\xB6ln-7\n"
           "nodeGuid={00001001-12345678-9ABCDEF0-0BADF00D}\ndatabaseServerName=Domain A\n";
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, (tree_ / "config").c_str()), SVC_OK);
    const char* arguments[] = {program_.c_str()};
    ASSERT_EQ(SvcInitialize(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM, 1, arguments), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection_), SVC_OK);
  }

  void TearDown() override {
    Global().isSecondary.store(0);
    Global().isDatabaseServer = 0;
    if (connection_ != 0) {
      EXPECT_EQ(PrvReleaseConnection(connection_), SVC_OK);
    }
    kernel_stop::StopKernelFully();
  }

  static _tagSVCGLOBALDATA& Global() { return *SvcGetGlobalDataEx(); }

  void SetObjectId(const SVC_GUID& id) {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> instance(Global().supInstance);
    ASSERT_EQ(instance.status(), SVC_OK);
    instance->objectId = id;
  }

  // A request of `length` bytes whose body starts with the kind; the reply's status.
  uint32_t Raw(uint32_t length, uint32_t kind, uint32_t* replyLength) {
    uint8_t* packet = nullptr;
    uint32_t status =
        SvcAllocateCommand(connection_, SVC_SERVICE_SUPPORT, SYS_GET_GUID, length, &packet);
    if (status != SVC_OK) return status;
    uint32_t capacity = 0;
    EXPECT_EQ(SvcGetConnectionBuffer(connection_, &capacity, &packet), SVC_OK);
    std::memset(packet + SVC_PACKET_HEADER_BYTES, 0, capacity - SVC_PACKET_HEADER_BYTES);
    if (length >= GUID_REQUEST_MIN_LENGTH) packet[SVC_PACKET_HEADER_BYTES] = uint8_t(kind);
    status = SvcSubmitRequest(connection_, &packet);
    EXPECT_EQ(SvcGetConnectionBuffer(connection_, &capacity, &packet), SVC_OK);
    EXPECT_EQ(SvcGetCommandLength(packet, replyLength), SVC_OK);
    EXPECT_EQ(SvcReleaseCommand(connection_), SVC_OK);
    return status;
  }

  osux_fixture::TempDir tree_;
  std::string program_ = tree_ / "lin/x86_64/guidrequest_test";
  SVC_HANDLE connection_ = 0;
};

TEST_F(GuidRequestTest, EachKindAnswersWhatThisNodeIs) {
  struct Case {
    const char* what;
    uint32_t (*ask)(SVC_HANDLE, SVC_GUID*, uint32_t, char*);
    bool server;
    bool secondary;
    bool objectIdKnown;
    uint32_t status;
    SVC_GUID guid;
    const char* name;
  };
  const Case cases[] = {
      {"node", SvcGetRemoteNodeGuid, false, false, false, SVC_OK, kGuid, "K\xC3\xB6ln-7"},
      {"node in a secondary", SvcGetRemoteNodeGuid, false, true, false, SVC_OK, kGuid,
       "K\xC3\xB6ln-7"},
      {"domain on another node",
       SvcGetRemoteDomainGuid,
       false,
       false,
       false,
       SVC_NOT_HANDLED,
       {},
       ""},
      {"domain on the server", SvcGetRemoteDomainGuid, true, false, false, SVC_OK, kGuid,
       "Domain A"},
      {"object id not learnt",
       SvcGetRemoteNodeObjectId,
       false,
       false,
       false,
       SVC_NODE_UNKNOWN,
       {},
       ""},
      {"object id", SvcGetRemoteNodeObjectId, false, false, true, SVC_OK, kObjectId,
       "K\xC3\xB6ln-7"},
      {"object id in a secondary",
       SvcGetRemoteNodeObjectId,
       false,
       true,
       true,
       SVC_BAD_ARGUMENT,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Global().isDatabaseServer = c.server ? 1 : 0;
    Global().isSecondary.store(c.secondary ? 1 : 0);
    SetObjectId(c.objectIdKnown ? kObjectId : kGuid);
    SVC_GUID guid{};
    char name[64] = "untouched";
    EXPECT_EQ(c.ask(connection_, &guid, sizeof name, name), c.status);
    if (c.status != SVC_OK) {
      EXPECT_STREQ(name, "untouched");
      continue;
    }
    EXPECT_EQ(Words(guid), Words(c.guid));
    EXPECT_STREQ(name, c.name);
  }
}

TEST_F(GuidRequestTest, OutputsAreOptionalAndTheNameIsCutWhole) {
  EXPECT_EQ(SvcGetRemoteNodeGuid(connection_, nullptr, 0, nullptr), SVC_OK);
  char name[3];
  SVC_GUID guid{};
  EXPECT_EQ(SvcGetRemoteNodeGuid(connection_, &guid, sizeof name, name), SVC_OK);
  EXPECT_STREQ(name, "K") << "the two-byte character does not fit";
  EXPECT_EQ(Words(guid), Words(kGuid));
  EXPECT_EQ(SvcGetRemoteNodeGuid(connection_, &guid, sizeof name, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(GuidRequestTest, TheServerChecksTheRequestAgainstThePacket) {
  const struct {
    uint32_t length;
    uint32_t kind;
    uint32_t status;
  } cases[] = {
      {GUID_REQUEST_LENGTH, GUID_KIND_NODE, SVC_OK},
      {GUID_REQUEST_MIN_LENGTH, GUID_KIND_NODE, SVC_OK},
      {GUID_REQUEST_MIN_LENGTH - 1, GUID_KIND_NODE, SVC_BAD_ARGUMENT},
      {SVC_PACKET_HEADER_BYTES, GUID_KIND_NODE, SVC_BAD_ARGUMENT},
      {GUID_REQUEST_LENGTH, 3, SVC_NOT_HANDLED},
      {GUID_REQUEST_LENGTH, 0xFF, SVC_NOT_HANDLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " " + std::to_string(c.kind));
    uint32_t replyLength = 0;
    EXPECT_EQ(Raw(c.length, c.kind, &replyLength), c.status);
    EXPECT_EQ(replyLength, uint32_t{GUID_REPLY_LENGTH});
  }
}

}  // namespace
