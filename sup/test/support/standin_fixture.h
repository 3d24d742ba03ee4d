// A test instance with an empty diagnostic list of its own, which can stand in for the
// kernel's support instance: it then serves the support service through a table the test
// fills, so a test plays the peer of the client calls it checks. Requests come over an
// in-process connection.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "diag_int.h"
#include "driver_fixture.h"
#include "driver_int.h"
#include "node_fixture.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/service.h"
#include "sup/status.h"

namespace standin_fixture {

// Support service commands 0 to 8; the diagnostic ones are served as the kernel serves them
// unless a test puts another handler in.
constexpr uint32_t kSlots = 9;
inline SVC_REQUEST_HANDLER g_table[kSlots] = {};

inline void ResetTable() {
  std::fill(std::begin(g_table), std::end(g_table), nullptr);
  g_table[SYS_DIAGNOSTIC_ITEM] = PrvRpl_SYS_DIAGNOSTIC_ITEM;
  g_table[SYS_DIAGNOSTIC_HEADER] = PrvRpl_SYS_DIAGNOSTIC_HEADER;
}

inline uint32_t ServingEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command == SVC_IOCMD_SERVICE_REQUEST) {
    return SvcDispatchService(instance, kSlots, g_table, arguments);
  }
  return node_fixture::SupportEntry(instance, command, arguments);
}

class StandInTest : public driver_fixture::DriverTest {
 protected:
  explicit StandInTest(uint32_t type) : type_(type) {}

  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    ResetTable();
    ASSERT_NO_FATAL_FAILURE(StartModules());
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "standin", type_, 0, ServingEntry, &handle_), SVC_OK);
    void* object = nullptr;
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle_, &object), SVC_OK);
    record_ = static_cast<_tagSYSINS*>(object);
    ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle_, &object), SVC_OK);
    PrvReleaseDiagnosticList(record_);
    ASSERT_EQ(PrvAllocateDiagnosticList(record_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(handle_, 0), SVC_OK);
    SVC_HANDLE serving = 0;
    ASSERT_EQ(SvcGetServiceInstance(SVC_SERVICE_SUPPORT, &serving), SVC_OK);
    ASSERT_EQ(serving, SupportInstance());
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection_), SVC_OK);
  }

  void TearDown() override {
    ResetTable();
    if (connection_ != 0) {
      EXPECT_EQ(PrvReleaseConnection(connection_), SVC_OK);
    }
    if (record_ != nullptr) {
      PrvReleaseDiagnosticList(record_);
      EXPECT_EQ(SvcReleaseInstance(handle_), SVC_OK);
    }
    if (standingIn_) {
      EXPECT_EQ(SvcStartInstance(SupportInstance(), 0), SVC_OK);
    }
    DriverTest::TearDown();
  }

  // The kernel's support instance is stopped until the test ends; the release of the test
  // instance deregisters it again.
  void StandInForTheSupportInstance() {
    ASSERT_EQ(SvcStopInstance(SupportInstance()), SVC_OK);
    standingIn_ = true;
    ASSERT_EQ(SvcRegisterService(record_, "Support", SVC_SERVICE_SUPPORT, 0), SVC_OK);
  }

  SVC_HANDLE handle_ = 0;
  _tagSYSINS* record_ = nullptr;
  SVC_HANDLE connection_ = 0;

 private:
  uint32_t type_;
  bool standingIn_ = false;
};

}  // namespace standin_fixture
