// Test fixture for the class layer's connections: a kernel started from an install tree of the
// test's own (its support instance serves the support service), every connection served
// in-process, and a small class-layer service driver of the test's own whose instance runs.
//
// Commands of the test service (kTestService), records little-endian after the header:
//   1  record: request u32 value at 20; reply u32 value + 1 at 20, u32 0x5A5A5A5A at 24
//   2  short reply: the reply is the bare header
//   3  bad length: the reply's header claims more than the buffer holds
//   4  raises a KError with code 127
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>

#include "bytes_int.h"
#include "driver_fixture.h"
#include "kbase_fixture.h"
#include "socket_int.h"
#include "sup++/kcommandbuffer.h"
#include "sup++/kconnection.h"
#include "sup++/kinstance.h"
#include "sup++/kservicedriver.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/module.h"
#include "sup/status.h"
#include "sup/transfer.h"

namespace kconnection_fixture {

constexpr uint32_t kTestService = 0x7E00C0C0;
constexpr uint32_t kDriverType = 0x7003;
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr auto kWait = std::chrono::seconds(20);

enum : unsigned int {
  kCommandRecord = 1,
  kCommandShortReply = 2,
  kCommandBadLength = 3,
  kCommandRaise = 4,
};

// The record exchanged by kCommandRecord, as bytes after the header.
struct RecordRequest {
  uint8_t header[SVC_PACKET_HEADER_BYTES];
  uint8_t value[4];
};
struct RecordReply {
  uint8_t header[SVC_PACKET_HEADER_BYTES];
  uint8_t value[4];
  uint8_t mark[4];
};
static_assert(sizeof(RecordRequest) == 24 && sizeof(RecordReply) == 28);
constexpr uint32_t kReplyMark = 0x5A5A5A5A;

class TestServiceDriver : public KB::KServiceDriver {
 public:
  TestServiceDriver()
      : KB::KServiceDriver(KB::TRACE_SOFTBUS, "zqn", 0, kDriverType, "zqn",
                           "Connection test driver", "", "", kTestService,
                           "Connection test service", "TestServiceDriver") {}

  void ServiceDispatch(KB::KInstance*, unsigned int commandId,
                       KB::KConnection const& connection) const override {
    switch (commandId) {
      case kCommandRecord: {
        uint32_t value = bytes::GetU32(connection.GetCommandBuffer<RecordRequest>()->value);
        Reply(connection, sizeof(RecordReply));
        auto* reply = connection.GetCommandBuffer<RecordReply>();
        bytes::PutU32(reply->value, value + 1);
        bytes::PutU32(reply->mark, kReplyMark);
        return;
      }
      case kCommandShortReply:
        Reply(connection, kHeader);
        return;
      case kCommandBadLength: {
        uint8_t* packet = nullptr;
        uint32_t capacity = 0;
        Check(SvcGetConnectionBuffer(connection, &capacity, &packet));
        bytes::PutU32(packet + 12, capacity + 1);
        return;
      }
      case kCommandRaise:
        KB_RAISE(KB::TRACE_SUP_EXC, SVC_DISK_SPACE_LOW, "ServiceDispatch");
      default:
        KB_RAISE(KB::TRACE_SUP_EXC, SVC_NOT_HANDLED, "ServiceDispatch");
    }
  }

 private:
  static void Check(uint32_t status) {
    if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "ServiceDispatch");
  }
  static void Reply(KB::KConnection const& connection, uint32_t length) {
    uint8_t* packet = nullptr;
    Check(SvcResizeConnectionBufferAndSetCommandLength(connection, length, &packet));
  }
};

// The driver the test's instance entry hands to; set while a fixture runs.
inline TestServiceDriver* g_driver = nullptr;

inline uint32_t TestIoEntry(_tagSYSINS* record, uint32_t command, SVC_VARIANT* arguments) {
  return KB::KDriverBase::CallIoEntry(g_driver, record, command, arguments);
}

class LocalNodeTest : public driver_fixture::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartModules());
    ASSERT_NO_FATAL_FAILURE(StartTestService());
    if (!local_) return;
    PrvSetNetworkSupport(0);
    networkOff_ = true;
    ASSERT_EQ(SvcAllocateConnectionEx(nullptr, "kconnection test", 0, &connection_), SVC_OK);
  }

  void TearDown() override {
    if (connection_ != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(connection_));
    if (instance_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(instance_), SVC_OK);
    }
    if (driver_ != nullptr) {
      driver_->SetIoHandler(nullptr);
      SUP_IGNORE_STATUS(driver_->ModuleUnload());
    }
    g_driver = nullptr;
    driver_.reset();
    if (networkOff_) PrvSetNetworkSupport(1);
    DriverTest::TearDown();
  }

  // The test plays the loader: the driver registers its descriptor, which is then made
  // usable as a built-in module's is, so the kernel never tries to unload a library for it.
  void StartTestService() {
    driver_.reset(new TestServiceDriver());
    driver_->SetIoHandler(TestIoEntry);
    g_driver = driver_.get();
    ASSERT_EQ(driver_->ModuleLoad(), SVC_OK);
    auto* module = const_cast<_tagSYSMOD*>(driver_->GetModule());
    module->flags |= MODULE_FLAG_BUILT_IN;
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "zqn", "zqn1", &instance_), SVC_OK);
  }

  // True when the connection still answers a ping.
  static bool Answers(SVC_HANDLE connection) { return SvcPing(connection, 0) == SVC_OK; }

  // False: connections go over the network, and none is opened here.
  bool local_ = true;
  SVC_HANDLE connection_ = 0;
  SVC_HANDLE instance_ = 0;
  std::unique_ptr<TestServiceDriver> driver_;
  bool networkOff_ = false;
};

// Learns when a connection's release has begun.
class ReleaseWatch {
 public:
  explicit ReleaseWatch(SVC_HANDLE connection) : connection_(connection) {
    SVC_VARIANT context{};
    context.type = SVC_VT_POINTER;
    context.value.pointer = this;
    EXPECT_EQ(SvcSetConnectionEventHandler(connection, 0, &ReleaseWatch::Handler, &context),
              SVC_OK);
  }

  // A connection still open must not call a watch that is gone.
  ~ReleaseWatch() {
    SUP_IGNORE_STATUS(SvcClearConnectionEventHandler(connection_, &ReleaseWatch::Handler));
  }

  bool Released() { return released_.wait_for(kWait) == std::future_status::ready; }
  bool StillOpen() {
    return released_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }

 private:
  static uint32_t Handler(SVC_HANDLE, uint32_t event, SVC_VARIANT* context) {
    auto* self = static_cast<ReleaseWatch*>(context->value.pointer);
    if (event == SVC_CONNECTION_EVENT_RELEASE && !self->fired_) {
      self->fired_ = true;
      self->promise_.set_value();
    }
    return SVC_OK;
  }

  SVC_HANDLE connection_;
  bool fired_ = false;
  std::promise<void> promise_;
  std::shared_future<void> released_ = promise_.get_future().share();
};

}  // namespace kconnection_fixture
