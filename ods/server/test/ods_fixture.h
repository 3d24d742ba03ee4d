// Test fixture of the data stream module: the catalog service of this process with its users
// (rights fixture), the module registered in-process and started as the kernel starts it from
// a profile of the test's own, and helpers that send data stream requests on connections of
// the test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "conn_int.h"
#include "fault_points.h"
#include "odsx_int.h"
#include "rights_fixture.h"
#include "service_request.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/module.h"
#include "sup/profile.h"
#include "sup/service.h"

namespace ods_fixture {

using namespace rights_fixture;
namespace fs = std::filesystem;

constexpr char kProfileName[] = "odstest.ini";

using OdsReply = service_request::ServiceReply;

class OdsTest : public RightsFixture {
 protected:
  void SetUp() override {
    RightsFixture::SetUp();
    if (HasFatalFailure()) return;
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxods.msg",
                  ProgramDirectory() / "resource" / "krxxxods.msg",
                  fs::copy_options::overwrite_existing);
    fault_points::FailOnly(kOdsStartFault, ODS_START_NONE, SVC_OK);
    _tagSYSMOD* module = PrvOdsModuleInfo();
    ASSERT_EQ(SvcRegisterModule(module), SVC_OK);
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    WriteConfig(kProfileName, Profile());
    ASSERT_EQ(SvcOpenProfile(PATH_MAP_CONFIG, kProfileName, nullptr, &profile_), SVC_OK);
  }

  void TearDown() override {
    for (SVC_HANDLE connection : clients_) SUP_IGNORE_STATUS(PrvReleaseConnection(connection));
    StopOds();
    SUP_IGNORE_STATUS(SvcDeregisterModule(PrvOdsModuleInfo()));
    if (profile_ != 0) SUP_IGNORE_STATUS(SvcCloseProfile(profile_));
    fault_points::FailOnly(kOdsStartFault, ODS_START_NONE, SVC_OK);
    RightsFixture::TearDown();
  }

  virtual std::string Profile() { return "[exclude.all]\nobject=*.tmp\n"; }

  uint32_t StartOds() {
    return SvcAllocateAndStartInstance(profile_, 0, INSTANCE_ANY, "ods", "ods", &ods_);
  }

  // A start that failed leaves its instance behind, stopped: it goes too.
  void StopOds() {
    if (ods_ == 0 && SvcFindInstanceEx("ods", nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY,
                                       INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, &ods_) != SVC_OK) {
      ods_ = 0;
    }
    if (ods_ == 0) return;
    SUP_IGNORE_STATUS(SvcStopInstance(ods_));
    SUP_IGNORE_STATUS(SvcReleaseInstance(ods_));
    ods_ = 0;
  }

  SVC_HANDLE Remote() {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
    clients_.push_back(connection);
    return connection;
  }

  SVC_HANDLE Local() {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection), SVC_OK);
    clients_.push_back(connection);
    return connection;
  }

  static uint32_t HandleCount(uint32_t type) {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(type, &count), SVC_OK);
    return count;
  }

  OdsReply Send(SVC_HANDLE connection, uint32_t command, const std::vector<uint8_t>& body) {
    return service_request::Dispatch(ods_, connection, ODS_SERVICE_ID, command, body);
  }

  SVC_HANDLE profile_ = 0;
  SVC_HANDLE ods_ = 0;
  std::vector<SVC_HANDLE> clients_;
};

}  // namespace ods_fixture
