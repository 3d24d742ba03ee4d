// Tests of a module written against the driver classes (the test module zqk, loaded from the
// program directory): the driver manager starts its instance from the system profile, the
// instance registers the module's service and answers requests served in-process, what its
// handlers throw becomes the request's status, and the kernel stops and releases it and
// unloads the module at shut-down.
#include "sup++/kservicedriver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "iobuf_int.h"
#include "service_int.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"

namespace {

using driver_fixture::V;

constexpr uint32_t kFlags = driver_fixture::kKernelFlags | SVC_START_DRIVER;
constexpr uint32_t kZqkService = 0x39717171;
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t kEcho = 1;

uint32_t Get32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

uint32_t IgnoreAll(_tagSYSINS*, uint32_t, SVC_VARIANT*) {
  return SVC_NOT_HANDLED;
}

class ClassModuleTest : public driver_fixture::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    driver_fixture::fs::copy_file(catalog_fixture::ProgramDirectory() / "libkrlinzqk.so",
                                  ProgramDirectory() / "libkrlinzqk.so");
  }

  void TearDown() override {
    ReleaseConnection();
    DriverTest::TearDown();
  }

  void ReleaseConnection() {
    if (connection_ == 0) return;
    EXPECT_EQ(PrvReleaseConnection(connection_), SVC_OK);
    connection_ = 0;
  }

  void StartWithModules(const std::string& modules) {
    WriteConfig("krconfig.ini", "[debug]\ndebugOutput=\n" + modules);
    WriteConfig("krdetect.ini", "");
    ASSERT_EQ(Start(kFlags), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection_), SVC_OK);
  }

  SVC_HANDLE Find(const char* name) {
    SVC_HANDLE handle = 0;
    EXPECT_EQ(SvcFindInstanceEx(name, "zqk", nullptr, nullptr, nullptr, INSTANCE_ANY, INSTANCE_ANY,
                                INSTANCE_ANY, nullptr, 0, &handle),
              SVC_OK);
    return handle;
  }

  // Builds the request in the connection's buffer and serves it in-process as the dispatch
  // does; the reply's body is copied out.
  uint32_t Request(uint32_t command, const std::vector<uint8_t>& body,
                   std::vector<uint8_t>* reply = nullptr) {
    uint8_t* packet = nullptr;
    uint32_t length = kHeader + static_cast<uint32_t>(body.size());
    uint32_t status = SvcAllocateCommand(connection_, kZqkService, command, length, &packet);
    if (status != SVC_OK) return status;
    if (!body.empty()) std::memcpy(packet + kHeader, body.data(), body.size());
    void* object = nullptr;
    status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection_, &object);
    if (status == SVC_OK) {
      status = PrvServiceCommand(static_cast<_tagSYSCON*>(object));
      SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection_, &object));
    }
    if (reply != nullptr) {
      uint32_t replyLength = 0;
      EXPECT_EQ(SvcGetConnectionBuffer(connection_, nullptr, &packet), SVC_OK);
      EXPECT_EQ(SvcGetCommandLength(packet, &replyLength), SVC_OK);
      reply->assign(packet + kHeader, packet + replyLength);
    }
    EXPECT_EQ(SvcReleaseCommand(connection_), SVC_OK);
    return status;
  }

  SVC_HANDLE connection_ = 0;
};

TEST_F(ClassModuleTest, TheDriverManagerRunsTheInstanceWhichAnswersItsService) {
  ASSERT_NO_FATAL_FAILURE(StartWithModules("[modules]\nsup.1=kone,zqk\n"));
  EXPECT_EQ(Lines("Ins: Instance kone of driver zqk has been started", TRACE_MODULE).size(), 1u);
  SVC_HANDLE handle = Find("kone");
  EXPECT_EQ(SvcIsInstanceRunningByHandle(handle), 1u);
  SVC_HANDLE serving = 0;
  ASSERT_EQ(SvcGetServiceInstance(kZqkService, &serving), SVC_OK);
  EXPECT_EQ(serving, handle);

  // The count in the reply is kept by the module's own instance object.
  for (uint32_t served : {0u, 1u}) {
    std::vector<uint8_t> reply;
    ASSERT_EQ(Request(kEcho, {1, 2, 3, 4, 5}, &reply), SVC_OK);
    ASSERT_EQ(reply.size(), 9u);
    EXPECT_EQ(Get32(reply.data()), served);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 4, reply.end()),
              (std::vector<uint8_t>{5, 4, 3, 2, 1}));
  }

  ReleaseConnection();
  events_.Clear();
  ASSERT_EQ(SvcDeinitialize(kFlags), SVC_OK);
  // The kernel's own instances go down too; only the module's are asserted here.
  std::vector<std::string> ours;
  for (const std::string& name : events_.Names(
           {SVC_EVENT_INSTANCE_STOPPING, SVC_EVENT_INSTANCE_RELEASED, SVC_EVENT_MODULE_UNLOADED})) {
    if (name.ends_with(":kone") || name.ends_with(":zqk")) ours.push_back(name);
  }
  EXPECT_EQ(ours, V({"8:kone", "10:kone", "6:zqk"}));
  EXPECT_EQ(Lines("Ins: Instance kone of driver zqk has been stopped", TRACE_MODULE).size(), 1u);
  EXPECT_TRUE(Lines("was not released").empty());
}

TEST_F(ClassModuleTest, WhatAHandlerThrowsBecomesTheRequestsStatus) {
  ASSERT_NO_FATAL_FAILURE(StartWithModules("[modules]\nsup.1=kone,zqk\n"));
  const struct {
    uint32_t command;
    uint32_t status;
    bool criticalLine;
  } cases[] = {
      {2, SVC_BAD_ARGUMENT, true},     // an exception that is no KError
      {3, SVC_NO_MEMORY, false},       // exhaustion
      {4, SVC_DISK_SPACE_LOW, false},  // a KError's own code
      {0, SVC_NOT_HANDLED, false},    {9, SVC_NOT_HANDLED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    size_t before = Lines("IoEntry ended by an unexpected exception", TRACE_CRITICAL).size();
    EXPECT_EQ(Request(c.command, {}), c.status);
    size_t after = Lines("IoEntry ended by an unexpected exception", TRACE_CRITICAL).size();
    EXPECT_EQ(after - before, c.criticalLine ? 1u : 0u);
  }
  // The instance serves on after every failure.
  std::vector<uint8_t> reply;
  EXPECT_EQ(Request(kEcho, {9}, &reply), SVC_OK);
  EXPECT_EQ(reply, (std::vector<uint8_t>{0, 0, 0, 0, 9}));
}

TEST_F(ClassModuleTest, CommandsTheDriverDoesNotServeAnswerNotHandled) {
  ASSERT_NO_FATAL_FAILURE(StartWithModules("[modules]\nsup.1=kone,zqk\n"));
  SVC_HANDLE handle = Find("kone");
  SVC_VARIANT postRegister[2]{};
  postRegister[0].type = SVC_VT_STATUS;
  postRegister[1].type = SVC_VT_HANDLE;
  const struct {
    uint32_t command;
    SVC_VARIANT* arguments;
  } cases[] = {{IOCMD_CONFIGURATION, nullptr},
               {IOCMD_PRE_REGISTER, nullptr},
               {IOCMD_POST_REGISTER, postRegister},
               {0x1000009, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(SvcCallDriverByHandle(handle, c.command, c.arguments), SVC_NOT_HANDLED);
  }
  EXPECT_EQ(SvcIsInstanceRunningByHandle(handle), 1u);
}

TEST_F(ClassModuleTest, StoppingWithdrawsTheService) {
  ASSERT_NO_FATAL_FAILURE(StartWithModules("[modules]\nsup.1=kone,zqk\n"));
  SVC_HANDLE handle = Find("kone");
  ASSERT_EQ(SvcStopInstance(handle), SVC_OK);
  EXPECT_EQ(SvcIsInstanceRunningByHandle(handle), 0u);
  SVC_HANDLE serving = 0;
  EXPECT_EQ(SvcGetServiceInstance(kZqkService, &serving), SVC_NO_SERVICE);
  EXPECT_EQ(Request(kEcho, {1}), SVC_NO_SERVICE);
  ASSERT_EQ(SvcStartInstance(handle, 0), SVC_OK);
  std::vector<uint8_t> reply;
  EXPECT_EQ(Request(kEcho, {7}, &reply), SVC_OK);
  EXPECT_EQ(reply, (std::vector<uint8_t>{0, 0, 0, 0, 7}));
}

TEST_F(ClassModuleTest, AServiceIdServedElsewhereLeavesTheInstanceStopped) {
  ASSERT_NO_FATAL_FAILURE(StartWithModules(""));
  SVC_HANDLE other = 0;
  ASSERT_EQ(SvcAllocateVirtualInstance(0, "holder", 0x7777, 0, IgnoreAll, &other), SVC_OK);
  void* object = nullptr;
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, other, &object), SVC_OK);
  auto* holder = static_cast<_tagSYSINS*>(object);
  ASSERT_EQ(SvcRegisterService(holder, "Holder", kZqkService, 0), SVC_OK);

  SVC_HANDLE handle = 0;
  EXPECT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "zqk", "ktwo", &handle),
            SVC_BAD_ARGUMENT);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(SvcIsInstanceRunningByHandle(handle), 0u);
  SVC_HANDLE serving = 0;
  ASSERT_EQ(SvcGetServiceInstance(kZqkService, &serving), SVC_OK);
  EXPECT_EQ(serving, other);

  EXPECT_EQ(SvcReleaseInstance(handle), SVC_OK);
  EXPECT_EQ(SvcDeregisterService(holder), SVC_OK);
  ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, other, &object), SVC_OK);
  EXPECT_EQ(SvcReleaseInstance(other), SVC_OK);
}

}  // namespace
