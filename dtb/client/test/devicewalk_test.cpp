// Tests of the client's device walk against the catalog service: the devices come one at a time
// in walk order, each naming its parent in the device tree, the server's parts of ten are
// asked for only as the caller uses them up, and the element numbers users see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_service.h"
#include "dbsxfind_int.h"
#include "dtb/class.h"
#include "dtb/walk.h"

namespace {

using catalog_service::ServiceTest;
using store_fixture::Same;

constexpr uint32_t kElementFolder = 0x240;
constexpr uint32_t kPhyLoader = 0x250;
constexpr uint32_t kTapeDrive = 0x251;

struct Seen {
  std::string name;
  SVC_GUID parent;
  uint32_t kind;
};

class DeviceWalkTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    network_ = Add(root_, CNT_NETWORK, "Network");
    DtbWellKnownIds().network = network_;
    workgroup_ = Add(network_, CNT_WORKGROUP, "Workgroup");
    machine_ = Add(workgroup_, CNT_DRV_MACHINE, "Machine");
    devices_ = Add(machine_, CNT_DEVICES, "Devices");
  }
  void TearDown() override {
    DtbWellKnownIds().network = SVC_GUID{};
    ServiceTest::TearDown();
  }

  // Every device of the walk and the status that ended it.
  std::vector<Seen> WalkAll(SVC_HANDLE view, uint32_t* end) {
    std::vector<Seen> seen;
    _tagDTBDEVICEANCESTRY state{};
    _tagDTBDEVICE device{};
    uint32_t status = EntGetFirstDtbDevice(view, &state, &device);
    while (status == SVC_OK && seen.size() < 50) {
      seen.push_back({device.name, device.parentObjectId, device.kind});
      status = EntGetNextDtbDevice(view, &state, &device);
    }
    *end = status;
    return seen;
  }

  static std::vector<std::string> Names(const std::vector<Seen>& seen) {
    std::vector<std::string> names;
    for (const Seen& one : seen) names.push_back(one.name);
    return names;
  }

  // A new loader comes with its drives folder.
  SVC_GUID DrivesOf(const SVC_GUID& loader) {
    SVC_GUID folder{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsFindObjectEx(&engine_, &loader, "Drives", kElementFolder,
                                   DTB_OPTION_UNCHECKED, &folder),
                SVC_OK);
    }
    return folder;
  }

  SVC_GUID network_{};
  SVC_GUID workgroup_{};
  SVC_GUID machine_{};
  SVC_GUID devices_{};
};

TEST_F(DeviceWalkTest, ALoaderWithTwoDrivesComesAfterItsMachineAndTheDrivesNameTheLoader) {
  const SVC_GUID loader = Add(devices_, kPhyLoader, "Loader");
  const SVC_GUID folder = DrivesOf(loader);
  Add(folder, kTapeDrive, "Drive 1");
  Add(folder, kTapeDrive, "Drive 2");
  uint32_t end = 0;
  const std::vector<Seen> seen = WalkAll(View(), &end);
  EXPECT_EQ(end, SVC_NOT_FOUND);
  ASSERT_EQ(Names(seen), (std::vector<std::string>{"Network", "Workgroup", "Machine", "Loader",
                                                   "Drive 1", "Drive 2"}));
  EXPECT_TRUE(Same(seen[1].parent, network_));
  EXPECT_TRUE(Same(seen[2].parent, workgroup_));
  EXPECT_TRUE(Same(seen[3].parent, machine_)) << "a loader hangs below its machine";
  EXPECT_TRUE(Same(seen[4].parent, loader)) << "not below the element folder";
  EXPECT_TRUE(Same(seen[5].parent, loader));
  EXPECT_EQ(seen[4].kind, 0x100u);
  EXPECT_EQ(Served(DTB_REQUEST_GET_DEVICE_ANCESTRY), 2u) << "one part, then the end";
}

TEST_F(DeviceWalkTest, TwelveDevicesArriveInPartsOfTenAndTwo) {
  for (int i = 0; i < 9; ++i) Add(devices_, kTapeDrive, ("Tape " + std::to_string(i)).c_str());
  const SVC_HANDLE view = View();
  _tagDTBDEVICEANCESTRY state{};
  _tagDTBDEVICE device{};
  std::vector<std::string> names;
  std::vector<uint32_t> requests;  // the parts asked for before each device was handed out
  uint32_t status = EntGetFirstDtbDevice(view, &state, &device);
  while (status == SVC_OK && names.size() < 50) {
    names.push_back(device.name);
    requests.push_back(Served(DTB_REQUEST_GET_DEVICE_ANCESTRY));
    status = EntGetNextDtbDevice(view, &state, &device);
  }
  EXPECT_EQ(status, SVC_NOT_FOUND);
  std::vector<std::string> expected = {"Network", "Workgroup", "Machine"};
  for (int i = 0; i < 9; ++i) expected.push_back("Tape " + std::to_string(i));
  EXPECT_EQ(names, expected);
  const std::vector<uint32_t> parts = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
  EXPECT_EQ(requests, parts);
  EXPECT_EQ(Served(DTB_REQUEST_GET_DEVICE_ANCESTRY), 3u);

  // A new walk starts from the network again, whatever the state held.
  state.count = 7;
  state.next = 2;
  ASSERT_EQ(EntGetFirstDtbDevice(view, &state, &device), SVC_OK);
  EXPECT_STREQ(device.name, "Network");
  EXPECT_EQ(state.count, 10u);
  EXPECT_EQ(state.next, 1u);
}

TEST_F(DeviceWalkTest, ANextWithoutAWalkOnTheConnectionAnswers64) {
  const SVC_HANDLE view = View();
  _tagDTBDEVICEANCESTRY state{};
  _tagDTBDEVICE device{};
  device.kind = 0xABCD;
  EXPECT_EQ(EntGetNextDtbDevice(view, &state, &device), SVC_NOT_FOUND);
  EXPECT_EQ(device.kind, 0xABCDu) << "no device is written";
  // A state whose count the caller damaged hands out nothing beyond its ten entries.
  state.count = 0xFFFF;
  state.next = DTB_ANCESTRY_ENTRIES;
  EXPECT_EQ(EntGetNextDtbDevice(view, &state, &device), SVC_NOT_FOUND);
  EXPECT_EQ(EntGetFirstDtbDevice(view, nullptr, &device), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntGetNextDtbDevice(view, &state, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(DeviceWalkTest, AWalkOnAnAllocatedCursorMatchesTheViewsOwnAndAForeignCursorIsRefused) {
  const SVC_GUID loader = Add(devices_, kPhyLoader, "Loader");
  Add(DrivesOf(loader), kTapeDrive, "Drive");
  const SVC_HANDLE view = View();
  uint32_t end = 0;
  const std::vector<std::string> own = Names(WalkAll(view, &end));
  ASSERT_EQ(end, SVC_NOT_FOUND);
  ASSERT_EQ(own.size(), 5u);

  uint64_t cursor = 0;
  ASSERT_EQ(EntAllocateCursor(view, &cursor), SVC_OK);
  _tagDTBDEVICEANCESTRY state{};
  _tagDTBDEVICE device{};
  std::vector<std::string> names;
  uint32_t status = EntGetFirstDtbDeviceEx(view, cursor, &state, &device);
  while (status == SVC_OK && names.size() < 50) {
    names.push_back(device.name);
    status = EntGetNextDtbDeviceEx(view, cursor, &state, &device);
  }
  EXPECT_EQ(status, SVC_NOT_FOUND);
  EXPECT_EQ(names, own);

  const SVC_HANDLE other = View();  // another connection
  EXPECT_EQ(EntGetFirstDtbDeviceEx(other, cursor, &state, &device), DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(EntReleaseCursor(view, cursor), SVC_OK);
  EXPECT_NE(EntGetFirstDtbDeviceEx(view, cursor, &state, &device), SVC_OK);
}

TEST(UserFriendlyElementId, SlotsAndPortsCountFromZeroOtherNumbersStay) {
  const struct {
    uint32_t element;
    uint32_t shown;
  } kCases[] = {{0, 0},
                {99, 99},
                {100, 0},
                {101, 1},
                {1299, 1199},
                {1300, 0},
                {1301, 1},
                {1499, 199},
                {1500, 1500},
                {65535, 65535},
                {0xFFFFFFFF, 0xFFFFFFFF}};
  for (const auto& c : kCases)
    EXPECT_EQ(EntGetUserFriendlyElementId(c.element), c.shown) << c.element;
}

}  // namespace
