// The stand-in's device records: a record whose size field is not its 64-bit layout's is
// refused as Windows refuses it, a detail asked without room gives the size it needs, and nodes
// are located by id or as the root; an unplugged device leaves the tree with the devices beneath
// it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "w32sim/cfgmgr.h"
#include "w32sim/system.h"
#include "world_fixture.h"

namespace {

// Checks the device calls against trees of devices written as text, where a section's number is
// the device's node number. The record tests share one device and one open device set, and try
// size fields and buffer lengths around the values that must pass. The unplug test opens a tree of
// its own and compares the interface paths before and after, with a helper that builds a new
// device set for each look.
const GUID kTape = {0x53F5630B, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

class DeviceRecordTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    // Backslashes are escaped twice, once for C++ and once for the world's text, so four here
    // become one in the device's id, SCSI\T\1.
    Open({{"devices",
           "[3]\nid=SCSI\\\\T\\\\1\ninterface={53F5630B-B6BF-11D0-94F2-00A0C91EFB8B} "
           "\\\\\\\\?\\\\tape1\ndriverDescription=T\nhardwareId=H\n"}});
    set_ = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, 0);
    ASSERT_NE(set_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set_));
    WorldFixture::TearDown();
  }
  HDEVINFO set_ = nullptr;
};

TEST_F(DeviceRecordTest, RecordsOfAnotherSizeAreRefused) {
  // Sizes of the 32-bit layouts and of none at all.
  for (const DWORD size : {0u, 28u, 30u, 36u}) {
    SCOPED_TRACE(size);
    SP_DEVINFO_DATA device{};
    device.cbSize = size;
    SetLastError(0);
    // Both this record and the interface record below take 32 bytes in the 64-bit layout and 28 in
    // the 32-bit one, so none of the listed sizes may pass.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set_, 0, &device));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    SP_DEVICE_INTERFACE_DATA interface {};
    interface.cbSize = size;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set_, nullptr, &kTape, 0, &interface));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  }
  SP_DEVICE_INTERFACE_DATA interface {};
  interface.cbSize = sizeof interface;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set_, nullptr, &kTape, 0, &interface));
  EXPECT_EQ(interface.Flags, SPINT_ACTIVE);
  DWORD needed = 0;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set_, &interface, nullptr, 0, &needed, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The size field, then the path "\\?\tape1" and its terminator.
  EXPECT_EQ(needed, 4u + 10u * 2u);
  alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_W) unsigned char room[64] = {};
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(room);
  // The size field gives the fixed part of the record, 8 bytes with padding, and not the buffer's
  // length. So 6, the size without padding, is refused, and so is 24, the full length with the
  // path.
  for (const DWORD size : {0u, 6u, 24u}) {
    SCOPED_TRACE(size);
    detail->cbSize = size;
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailW(set_, &interface, detail, needed, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  }
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  SP_DEVINFO_DATA device{};
  device.cbSize = 28;
  EXPECT_FALSE(
      SetupDiGetDeviceInterfaceDetailW(set_, &interface, detail, needed, nullptr, &device));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  device.cbSize = sizeof device;
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set_, &interface, detail, needed, nullptr, &device));
  EXPECT_EQ(std::u16string(detail->DevicePath), u"\\\\?\\tape1");
  EXPECT_EQ(device.DevInst, 3u);
}

TEST_F(DeviceRecordTest, TextsTooLongForTheirBufferAreRefusedWithTheirSize) {
  WCHAR id[16];
  // SCSI\T\1 has 8 characters, so a length of 8 leaves no room for the terminator and 9 is the
  // smallest that passes. Lengths count characters, not bytes, in both calls tested here.
  EXPECT_EQ(CM_Get_Device_IDW(3, id, 8, 0), CR_BUFFER_SMALL);
  EXPECT_EQ(CM_Get_Device_IDW(3, id, 9, 0), CR_SUCCESS);
  EXPECT_EQ(std::u16string(id), u"SCSI\\T\\1");
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set_, 0, &device));
  DWORD needed = 0;
  EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set_, &device, id, 8, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 9u);
}

TEST_F(DeviceRecordTest, DriverRecordsOfAnotherSizeAreRefused) {
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set_, 0, &device));
  ASSERT_TRUE(SetupDiBuildDriverInfoList(set_, &device, SPDIT_CLASSDRIVER));
  SP_DRVINFO_DATA_W driver{};
  // The first layout's size, without the date and version.
  driver.cbSize = 1552;
  EXPECT_FALSE(SetupDiEnumDriverInfoW(set_, &device, SPDIT_CLASSDRIVER, 0, &driver));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  driver.cbSize = sizeof driver;
  ASSERT_TRUE(SetupDiEnumDriverInfoW(set_, &device, SPDIT_CLASSDRIVER, 0, &driver));
  SP_DRVINFO_DETAIL_DATA_W detail{};
  // The 64-bit record takes 1584 bytes. Its last field ends at 1578, so that value is the size
  // without the padding at the end.
  for (const DWORD size : {0u, 1578u, 1580u}) {
    SCOPED_TRACE(size);
    detail.cbSize = size;
    EXPECT_FALSE(
        SetupDiGetDriverInfoDetailW(set_, &device, &driver, &detail, sizeof detail, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  }
  detail.cbSize = sizeof detail;
  DWORD needed = 0;
  ASSERT_TRUE(SetupDiGetDriverInfoDetailW(set_, &device, &driver, &detail, sizeof detail, &needed));
  // Hardware ids form a list closed by an empty string: H and two nulls, 3 characters of 2 bytes.
  // That makes 1576 + 6 = 1582 bytes, which the 1584 of the plain record can hold.
  EXPECT_EQ(needed, offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) + 3u * 2u);
  EXPECT_EQ(detail.HardwareID[0], u'H');
}

TEST_F(DeviceRecordTest, NodesAreLocatedByIdOrAsTheRoot) {
  DEVINST device = 0;
  EXPECT_EQ(CM_Locate_DevNodeW(&device, u"SCSI\\T\\1", 0), CR_SUCCESS);
  EXPECT_EQ(device, 3u);
  // Reset so that the next check cannot pass on the earlier answer. A null id asks for the root,
  // and this world's one device, which has no parent, is what comes back.
  device = 0;
  EXPECT_EQ(CM_Locate_DevNodeW(&device, nullptr, 0), CR_SUCCESS);
  EXPECT_EQ(device, 3u);
  EXPECT_EQ(CM_Locate_DevNodeW(&device, u"SCSI\\T\\2", 0), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(CM_Reenumerate_DevNode(3, 0), CR_SUCCESS);
  EXPECT_EQ(CM_Reenumerate_DevNode(4, 0), CR_NO_SUCH_DEVNODE);
}

// The paths of the tape interfaces the world shows, in order.
std::u16string TapePaths() {
  // A new set is built on each call, so the result shows the devices present now and not those of
  // an earlier look.
  const HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, 0);
  std::u16string paths;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA interface {};
    interface.cbSize = sizeof interface;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kTape, index, &interface)) break;
    alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_W) unsigned char room[128] = {};
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(room);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    // A failed detail leaves a marker in the result and the walk goes on, so the caller's
    // comparison shows where it failed.
    if (!SetupDiGetDeviceInterfaceDetailW(set, &interface, detail, sizeof room, nullptr, nullptr)) {
      paths += u"(no detail)";
    }
    paths += std::u16string(detail->DevicePath) + u" ";
  }
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  return paths;
}

class DeviceUnplugTest : public WorldFixture {};

TEST_F(DeviceUnplugTest, AnUnpluggedDeviceLeavesWithTheDevicesBeneathIt) {
  // A hub (5) with a tape (6) beneath it whose child (7) holds a second interface; another tape.
  Open({{"devices",
         "[3]\nid=SCSI\\\\T\\\\1\ninterface={53F5630B-B6BF-11D0-94F2-00A0C91EFB8B} t1\n"
         "[5]\nid=USB\\\\HUB\\\\1\n"
         "[6]\nid=USB\\\\T\\\\2\nparent=5\n"
         "interface={53F5630B-B6BF-11D0-94F2-00A0C91EFB8B} t2\n"
         "[7]\nid=USBSTOR\\\\T\\\\3\nparent=6\n"
         "interface={53F5630B-B6BF-11D0-94F2-00A0C91EFB8B} t3\n"}});
  EXPECT_EQ(TapePaths(), u"t1 t2 t3 ");
  // Unplugging 5 takes its child 6 and 7, the child of 6, so t2 and t3 go while t1 on device 3
  // stays.
  EXPECT_EQ(W32SimUnplugDevice(5), ERROR_SUCCESS);
  EXPECT_EQ(TapePaths(), u"t1 ");
  DEVINST device = 0;
  EXPECT_EQ(CM_Locate_DevNodeW(&device, u"USB\\T\\2", 0), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(CM_Locate_DevNodeW(&device, u"SCSI\\T\\1", 0), CR_SUCCESS);
  // Device 5 was unplugged directly, 7 went along with it, and 0 has no section. Each must be
  // reported as not found, and the last check shows that these failed calls leave the tree as it
  // was.
  for (const DEVINST gone : {DEVINST{5}, DEVINST{7}, DEVINST{0}}) {
    EXPECT_EQ(W32SimUnplugDevice(gone), ERROR_NOT_FOUND) << gone;
  }
  EXPECT_EQ(TapePaths(), u"t1 ");
}

}  // namespace
