// The shadow-copy agent manager's driver beside the data stream in one process, on a stand-in
// world of a version the test chooses: the fixture that the driver's and the manager's tests
// share.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "conn_int.h"
#include "fresh_world.h"
#include "obj_fixture.h"
#include "ods/classdrv.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup++/kerror.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/service.h"
#include "sup/status.h"
#include "task_catalog.h"
#include "vam_int.h"

namespace {

namespace fs = std::filesystem;

std::string Version(int major, int minor) {
  return "[version]\nmajor=" + std::to_string(major) + "\nminor=" + std::to_string(minor) +
         "\nbuild=7601\nplatform=2\nproduct=3\n";
}

// The shadow-copy trace module's texts of the world.
const char kModules[] =
    "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n"
    "[C:\\Windows\\System32\\vsstrace.dll]\n"
    "message.0x80042301=The writer cannot\\r\\nbe reached.\\r\\n\n";

// Holds the manager's initialisation until the test lets it go.
struct InitGate {
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::condition_variable& Changed() {
    static std::condition_variable changed;
    return changed;
  }
  static bool& Open() {
    static bool open = true;
    return open;
  }
  static void Wait() {
    std::unique_lock<std::mutex> hold(Mutex());
    EXPECT_TRUE(Changed().wait_for(hold, std::chrono::seconds(30), [] { return Open(); }));
  }
  static void Set(bool open) {
    {
      const std::lock_guard<std::mutex> hold(Mutex());
      Open() = open;
    }
    Changed().notify_all();
  }
};

class VamTest : public obj_fixture::OdsTest {
 protected:
  virtual std::string WorldVersion() const { return Version(6, 1); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        fresh_world::Open({{"version", WorldVersion()}, {"modules", kModules}}));
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    testagent::Stop(agent_);
    agent_ = 0;
    ASSERT_EQ(vam::LoadDriver(), SVC_OK);
    auto* module = const_cast<_tagSYSMOD*>(vam::Driver()->GetModule());
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    module->flags |= MODULE_FLAG_BUILT_IN;
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxvam.msg",
                  ProgramDirectory() / "resource" / "krxxxvam.msg",
                  fs::copy_options::overwrite_existing);
  }

  void TearDown() override {
    InitGate::Set(true);
    vam::SetInitializeHook(nullptr);
    if (v60_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(v60_), SVC_OK);
    }
    for (uint32_t classId : {vam::kClassContainer, vam::kClassObject, vam::kClassPathMapper}) {
      EXPECT_EQ(OdsClsGetClassDriverHandle(classId), 0u) << classId;
    }
    EXPECT_EQ(vam::UnloadDriver(), SVC_OK);
    EXPECT_EQ(vam::Driver(), nullptr);
    OdsTest::TearDown();
  }

  void StartManager() {
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, vam::kShortName, "v601", &v60_), SVC_OK);
    Manager()->JoinInitialize();
    ASSERT_EQ(SvcStartInstance(v60_, 0), SVC_OK);
  }

  vam::KManager* Manager() {
    void* record = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, v60_, &record), SVC_OK);
    auto* manager =
        dynamic_cast<vam::KManager*>(KB::KInstance::FromRecord(static_cast<_tagSYSINS*>(record)));
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, v60_, &record), SVC_OK);
    return manager;
  }

  uint32_t Command(uint32_t command, std::vector<SVC_VARIANT>* arguments) {
    arguments->resize(8);
    return SvcCallDriverByHandle(v60_, command, arguments->data());
  }

  // A service request of the command with the body, on the connection.
  uint32_t Service(SVC_HANDLE connection, uint32_t command, const std::vector<uint8_t>& body,
                   uint32_t length = 0) {
    const uint32_t total =
        length != 0 ? length : SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
    // The buffer holds the body; a length beyond it is the request's claim.
    const uint32_t room = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
    uint8_t* packet = nullptr;
    EXPECT_EQ(SvcResizeConnectionBuffer(connection, room, &packet), SVC_OK);
    if (packet == nullptr) return SVC_BAD_ARGUMENT;
    std::memset(packet, 0, room);
    EXPECT_EQ(SvcSetCommandHeader(packet, vam::kServiceId, command), SVC_OK);
    EXPECT_EQ(SvcSetCommandLength(packet, total), SVC_OK);
    if (!body.empty()) std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
    SVC_VARIANT arguments[4]{};
    arguments[SVC_REQUEST_ARG_CONNECTION].type = SVC_VT_HANDLE;
    arguments[SVC_REQUEST_ARG_CONNECTION].value.handle = connection;
    arguments[SVC_REQUEST_ARG_COMMAND].type = SVC_VT_NUMBER;
    arguments[SVC_REQUEST_ARG_COMMAND].value.u32 = command;
    return SvcCallDriverByHandle(v60_, SVC_IOCMD_SERVICE_REQUEST, arguments);
  }

  static void Authenticate(SVC_HANDLE connection) {
    void* record = nullptr;
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection, &record), SVC_OK);
    PrvSetConnectionAuthenticated(static_cast<_tagSYSCON*>(record));
    ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection, &record), SVC_OK);
  }

  SVC_HANDLE Local() {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE | PRV_CONNECTION_LOCAL, &connection),
              SVC_OK);
    connections_.push_back(connection);
    return connection;
  }

  SVC_HANDLE v60_ = 0;
};

}  // namespace
