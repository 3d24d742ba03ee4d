// SCSI generic nodes beneath a fixture root: discovery from sys/class/scsi_generic, the
// system's errors on nodes that are not SCSI devices, and the host, driver and errno
// statuses of a registered backend as the pass-through controller will see them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "osux_fixture.h"
#include "sup/osdsg.h"
#include "sup/status.h"

namespace {

using namespace osux_fixture;

class SgRootTest : public OsRootTest {
 protected:
  void SetUp() override { SetRoot(root_.path()); }

  // A class entry whose device link names the address, with the device's type file.
  void AddEntry(const std::string& name, const std::string& address, const std::string& type) {
    const fs::path device = root_.path() / "sys/devices/host0" / address;
    if (!type.empty()) WriteFile(device / "type", type + "\n");
    fs::create_directories(device);
    const fs::path entry = root_.path() / "sys/class/scsi_generic" / name;
    fs::create_directories(entry);
    fs::create_symlink(device, entry / "device");
  }

  TempDir root_;
};

TEST_F(SgRootTest, DiscoveryListsWellFormedEntriesInNodeOrder) {
  AddEntry("sg10", "2:0:5:0", "8");
  AddEntry("sg2", "0:0:3:1", "1");
  AddEntry("sg3", "not-an-address", "1");  // left out
  AddEntry("sg4", "0:0:4:0", "");          // no type: left out
  AddEntry("sgx", "0:0:6:0", "1");         // no node number: left out
  AddEntry("sg05", "0:0:7:0", "1");        // not the name of node 5: left out
  OSD_SG_DEVICE devices[4] = {};
  uint32_t count = 99;
  ASSERT_EQ(SvcExtSgListDevices(devices, 4, &count), SVC_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(devices[0].index, 2u);
  EXPECT_EQ(devices[0].type, 1u);
  EXPECT_EQ(std::vector<uint32_t>(devices[0].address, devices[0].address + 4),
            (std::vector<uint32_t>{0, 0, 3, 1}));
  EXPECT_EQ(devices[1].index, 10u);
  EXPECT_EQ(devices[1].type, 8u);
  EXPECT_EQ(std::vector<uint32_t>(devices[1].address, devices[1].address + 4),
            (std::vector<uint32_t>{2, 0, 5, 0}));
  EXPECT_EQ(SvcExtSgListDevices(devices, 1, &count), SVC_BUFFER_TOO_SMALL);
}

TEST_F(SgRootTest, NoClassFolderIsNoDevices) {
  uint32_t count = 99;
  ASSERT_EQ(SvcExtSgListDevices(nullptr, 0, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
}

// The system's own SG_IO on fixture files: a missing node is a vanished device, a node that
// is no SCSI device (ENOTTY) a transport failure.
TEST_F(SgRootTest, SystemErrorsMapToDeviceStatuses) {
  int handle = -1;
  uint32_t limit = 0;
  EXPECT_EQ(SvcExtSgOpen(7, &handle, &limit), OSD_SG_ST_GONE);
  WriteFile(root_.path() / "dev/sg0", "");
  ASSERT_EQ(SvcExtSgOpen(0, &handle, &limit), SVC_OK);
  EXPECT_EQ(limit, 0u);  // a plain file tells no limit
  OSD_SG_REQUEST request{};
  request.cdbLength = 6;
  request.direction = OSD_SG_DIR_NONE;
  EXPECT_EQ(SvcExtSgExecute(handle, &request), OSD_SG_ST_TRANSPORT);
  EXPECT_EQ(SvcExtSgClose(handle), SVC_OK);
}

struct BackendCase {
  const char* what;
  int error;
  uint16_t host;
  uint16_t driver;
  uint32_t status;
};

class FakeBackend {
 public:
  explicit FakeBackend(const BackendCase& answer) : answer_(answer) {
    backend_.context = this;
    backend_.open = [](void*, uint32_t index, int* handle, uint32_t* limit) {
      *handle = static_cast<int>(index) + 100;
      *limit = 1u << 20;
      return 0;
    };
    backend_.execute = [](void* context, int, OSD_SG_REQUEST* request) {
      auto* self = static_cast<FakeBackend*>(context);
      if (self->answer_.error != 0) return self->answer_.error;
      request->hostStatus = self->answer_.host;
      request->driverStatus = self->answer_.driver;
      request->status = 0x02;
      request->senseLength = 200;   // more than the area
      request->residue = 1u << 30;  // more than was asked
      return 0;
    };
    backend_.close = [](void*, int) { return 0; };
    SvcExtSgSetBackend(&backend_);
  }
  ~FakeBackend() { SvcExtSgSetBackend(nullptr); }

 private:
  BackendCase answer_;
  OSD_SG_BACKEND backend_{};
};

class SgBackendTest : public ::testing::TestWithParam<BackendCase> {};

TEST_P(SgBackendTest, CompletionMapsToStatus) {
  FakeBackend backend(GetParam());
  int handle = -1;
  uint32_t limit = 0;
  ASSERT_EQ(SvcExtSgOpen(3, &handle, &limit), SVC_OK);
  EXPECT_EQ(handle, 103);
  EXPECT_EQ(limit, 1u << 20);
  uint8_t data[512];
  OSD_SG_REQUEST request{};
  request.cdbLength = 6;
  request.direction = OSD_SG_DIR_IN;
  request.data = data;
  request.length = sizeof data;
  EXPECT_EQ(SvcExtSgExecute(handle, &request), GetParam().status) << GetParam().what;
  if (GetParam().error == 0) {
    EXPECT_EQ(request.residue, sizeof data);
    EXPECT_EQ(request.senseLength, OSD_SG_SENSE_BYTES);
  }
  EXPECT_EQ(SvcExtSgClose(handle), SVC_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SgBackendTest,
    ::testing::Values(BackendCase{"reached the device", 0, 0, OSD_SG_DRIVER_SENSE, SVC_OK},
                      BackendCase{"no connect", 0, OSD_SG_HOST_NO_CONNECT, 0, OSD_SG_ST_GONE},
                      BackendCase{"bad target", 0, OSD_SG_HOST_BAD_TARGET, 0, OSD_SG_ST_GONE},
                      BackendCase{"host time-out", 0, OSD_SG_HOST_TIME_OUT, 0, OSD_SG_ST_TIMEOUT},
                      BackendCase{"driver time-out", 0, 0, OSD_SG_DRIVER_TIMEOUT,
                                  OSD_SG_ST_TIMEOUT},
                      BackendCase{"host error", 0, OSD_SG_HOST_ERROR, 0, OSD_SG_ST_TRANSPORT},
                      BackendCase{"bus busy", 0, OSD_SG_HOST_BUS_BUSY, 0, OSD_SG_ST_TRANSPORT},
                      BackendCase{"ENODEV", ENODEV, 0, 0, OSD_SG_ST_GONE},
                      BackendCase{"ENXIO", ENXIO, 0, 0, OSD_SG_ST_GONE},
                      BackendCase{"EIO", EIO, 0, 0, OSD_SG_ST_TRANSPORT}),
    [](const ::testing::TestParamInfo<BackendCase>& info) {
      return "Case" + std::to_string(info.index);
    });

TEST(SgRequestTest, MalformedRequestsAreRefused) {
  OSD_SG_REQUEST request{};
  EXPECT_EQ(SvcExtSgExecute(0, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcExtSgExecute(0, &request), SVC_BAD_ARGUMENT);  // no CDB
  request.cdbLength = 17;
  EXPECT_EQ(SvcExtSgExecute(0, &request), SVC_BAD_ARGUMENT);
  request.cdbLength = 6;
  request.direction = OSD_SG_DIR_IN;
  request.length = 16;
  EXPECT_EQ(SvcExtSgExecute(0, &request), SVC_BAD_ARGUMENT);  // data length without a buffer
}

}  // namespace
