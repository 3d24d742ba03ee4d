// Test fixture for the support service's node-control requests: a kernel started from an
// install tree of the test's own, a support instance that carries the node's catalog object id,
// the catalog stand-in module that judges tickets, and requests built in a connection's buffer
// and handed to a handler as the request table would, on a local connection or on a record
// made as a remote caller's is.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "caller_int.h"
#include "conn_int.h"
#include "driver_fixture.h"
#include "driver_int.h"
#include "dtb/ticket.h"
#include "handle_int.h"
#include "socket_int.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/profile.h"
#include "sup/service.h"
#include "sup/status.h"

namespace node_fixture {

constexpr uint32_t kSupportType = 0x7311;
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
// The one ticket the stand-in accepts, and another.
constexpr _tagDTBTKT kGoodTicket{0x11111111, 0x22222222, 0x33333333, 0x44444444};
constexpr _tagDTBTKT kBadTicket{0x11111111, 0x22222222, 0x33333333, 0x55555555};
constexpr SVC_GUID kNodeObjectId{{0x1002, 0x5A51, 7, 7}};

inline void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t Get32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

inline std::vector<uint8_t> TicketWords(const _tagDTBTKT& ticket) {
  std::vector<uint8_t> words(16);
  DtbEncodeTicket(ticket, words.data());
  return words;
}

// What a handler answered: its status, the reply's total length and body.
struct Reply {
  uint32_t status;
  uint32_t length;
  std::vector<uint8_t> body;
  uint32_t Word(uint32_t offset) const {
    return offset + 4 <= body.size() ? Get32(&body[offset]) : 0xDEADBEEF;
  }
};

// Waits, a bounded while, for the condition.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline uint32_t SupportEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  switch (command) {
    case IOCMD_START:
      SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_RUNNING));
      return SVC_OK;
    case IOCMD_STOP:
      SUP_IGNORE_STATUS(SvcDeregisterService(instance));
      SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

class NodeTest : public driver_fixture::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    namespace fs = std::filesystem;
    fs::copy_file(catalog_fixture::ProgramDirectory() / "libkrlinzqc.so",
                  ProgramDirectory() / "libkrlinzqc.so");
    WriteConfig("krconfig.ini",
                "[debug]\ndebugOutput=\n[configuration]\ndatabaseServerAddress=127.0.0."
                "1\nisDatabaseServer=yes\n[zqc]"
                "\nticket = {11111111-22222222-33333333-44444444}\n"
                "rights = 0x40\n");
    ASSERT_NO_FATAL_FAILURE(StartModules());
    // The kernel's own support instance serves the id once it runs; else one stands in.
    SVC_HANDLE serving = 0;
    if (SvcGetServiceInstance(SVC_SERVICE_SUPPORT, &serving) != SVC_OK) {
      ASSERT_EQ(SvcAllocateVirtualInstance(0, "support", kSupportType, 0, SupportEntry, &support_),
                SVC_OK);
      ASSERT_EQ(SvcStartInstance(support_, 0), SVC_OK);
      serving = support_;
    }
    {
      PrvPinnedInstance instance(serving);
      ASSERT_EQ(instance.status(), SVC_OK);
      instance->objectId = kNodeObjectId;
      if (serving == support_) {
        ASSERT_EQ(SvcRegisterService(instance.get(), "Support", SVC_SERVICE_SUPPORT, 0), SVC_OK);
      }
    }
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &local_), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &remote_), SVC_OK);
  }

  void TearDown() override {
    for (SVC_HANDLE* connection : {&local_, &remote_}) {
      if (*connection != 0) {
        EXPECT_EQ(PrvReleaseConnection(*connection), SVC_OK);
      }
      *connection = 0;
    }
    if (networkOff_) PrvSetNetworkSupport(1);
    if (catalog_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(catalog_), SVC_OK);
    }
    if (support_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(support_));
      EXPECT_EQ(SvcReleaseInstance(support_), SVC_OK);
    }
    DriverTest::TearDown();
  }

  // The catalog is this process, and this node its server: with the network support off every
  // connection is served in-process.
  void StartCatalog() {
    PrvSetNetworkSupport(0);
    networkOff_ = true;
    ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, 0, "zqc", "catalog", &catalog_), SVC_OK);
  }

  // The rights the stand-in grants the accepted ticket, read anew by every check.
  void GrantRights(const char* mask) {
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    EXPECT_EQ(SvcPutProfileString(profile, "zqc", "rights", mask), SVC_OK);
    ASSERT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
  }

  // A remote caller that showed an accepted ticket on the connection.
  void Authenticate(SVC_HANDLE connection) {
    ASSERT_EQ(PrvCheckCallerTicket(connection, kGoodTicket), SVC_OK);
  }

  // Builds the request in the connection's buffer, calls the handler and reads the reply.
  Reply Call(SVC_REQUEST_HANDLER handler, SVC_HANDLE connection, uint32_t command,
             const std::vector<uint8_t>& body, uint32_t length = 0) {
    const uint32_t total = length != 0 ? length : kHeader + static_cast<uint32_t>(body.size());
    uint8_t* packet = nullptr;
    uint32_t capacity = 0;
    Reply reply{SVC_BAD_ARGUMENT, 0, {}};
    const uint32_t needed = std::max<uint32_t>(total, kHeader + static_cast<uint32_t>(body.size()));
    if (SvcResizeConnectionBuffer(connection, needed, &packet) != SVC_OK) return reply;
    std::memset(packet, 0, needed);
    if (SvcSetCommandHeader(packet, SVC_SERVICE_SUPPORT, command) != SVC_OK) return reply;
    if (SvcSetCommandLength(packet, total) != SVC_OK) return reply;
    if (!body.empty()) std::memcpy(packet + kHeader, body.data(), body.size());
    reply.status = handler(nullptr, connection, total, packet);
    if (SvcGetConnectionBuffer(connection, &capacity, &packet) != SVC_OK) return reply;
    if (SvcGetCommandLength(packet, &reply.length) != SVC_OK) return reply;
    if (reply.length >= kHeader && reply.length <= capacity) {
      reply.body.assign(packet + kHeader, packet + reply.length);
    }
    return reply;
  }

  uint32_t HandleCount(uint32_t type) {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(type, &count), SVC_OK);
    return count;
  }

  using PrvPinnedInstance = PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE>;

  bool networkOff_ = false;
  SVC_HANDLE support_ = 0;
  SVC_HANDLE catalog_ = 0;
  SVC_HANDLE local_ = 0;
  SVC_HANDLE remote_ = 0;
};

}  // namespace node_fixture
