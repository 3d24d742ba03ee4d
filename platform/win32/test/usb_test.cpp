// The stand-in's USB tree: host controllers and hubs open by name, names answered whole or as
// their length alone, ports past the hub refused, and a device's configuration and serial
// string descriptors cut to what was asked.
#include "w32sim/usb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "w32sim/file.h"
#include "world_fixture.h"

namespace {

constexpr char kWorld[] =
    "[controller PCI#VEN_1#0]\ndriverKey={36FC9E60-C465-11CF-8056-444553540000}\\\\0000\n"
    "rootHub=USB#ROOT_HUB#0\n"
    "[hub USB#ROOT_HUB#0]\nports=4\nport=1 device stick\nport=3 hub USB#HUB#1\n"
    "[hub USB#HUB#1]\nport=2 device printer\n"
    "[device stick]\ndriverKey={36FC9E60-C465-11CF-8056-444553540000}\\\\0007\nvendor=0x1234\n"
    "product=0x5678\nserial=SN-42\n"
    "[device printer]\ndriverKey=K\\\\0008\ninterfaceClass=7\n"
    "configuration=\\x09\\x02\\x40\\x00\n";

uint32_t U32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

std::string Name(const std::vector<uint8_t>& bytes, size_t at, size_t end) {
  std::string text;
  for (size_t i = at; i + 1 < end && bytes[i] != 0; i += 2) text += static_cast<char>(bytes[i]);
  return text;
}

class UsbTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({{"usb", kWorld}});
  }
  void TearDown() override {
    for (HANDLE handle : handles_) CloseHandle(handle);
    WorldFixture::TearDown();
  }
  HANDLE OpenName(const char16_t* name) {
    const HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(name), GENERIC_WRITE,
                                      FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) handles_.push_back(handle);
    return handle;
  }
  // The control's answer into `size` bytes with the port in the input's first four bytes;
  // the error, the answer cut to what was returned.
  DWORD Ask(HANDLE handle, DWORD code, std::vector<uint8_t> in, DWORD size,
            std::vector<uint8_t>* answer) {
    answer->assign(size, 0xEE);
    DWORD returned = 0;
    if (!DeviceIoControl(handle, code, in.empty() ? nullptr : in.data(),
                         static_cast<DWORD>(in.size()), answer->data(), size, &returned, nullptr)) {
      return GetLastError();
    }
    answer->resize(returned);
    return ERROR_SUCCESS;
  }
  static std::vector<uint8_t> Request(uint8_t port, uint8_t type, uint8_t index, uint16_t language,
                                      uint16_t length) {
    return {port,
            0,
            0,
            0,
            0x80,
            6,
            index,
            type,
            static_cast<uint8_t>(language),
            static_cast<uint8_t>(language >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
  }
  std::vector<HANDLE> handles_;
};

TEST_F(UsbTest, AHostControllerTellsItsDriverKeyAndRootHubWholeOrTheirLength) {
  const HANDLE controller = OpenName(u"\\\\.\\pci#ven_1#0");
  ASSERT_NE(controller, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> answer;
  ASSERT_EQ(Ask(controller, IOCTL_USB_GET_ROOT_HUB_NAME, {}, 6, &answer), ERROR_SUCCESS);
  ASSERT_EQ(answer.size(), 6u);
  const uint32_t actual = U32(answer, 0);
  EXPECT_EQ(actual, 4u + 2 * (std::strlen("USB#ROOT_HUB#0") + 1));
  ASSERT_EQ(Ask(controller, IOCTL_USB_GET_ROOT_HUB_NAME, {}, actual, &answer), ERROR_SUCCESS);
  ASSERT_EQ(answer.size(), actual);
  EXPECT_EQ(Name(answer, USB_NAME_HEAD, answer.size()), "USB#ROOT_HUB#0");
  EXPECT_EQ(answer[actual - 2] | answer[actual - 1], 0);
  ASSERT_EQ(Ask(controller, IOCTL_USB_GET_HCD_DRIVERKEY_NAME, {}, 512, &answer), ERROR_SUCCESS);
  EXPECT_EQ(Name(answer, USB_NAME_HEAD, answer.size()),
            "{36FC9E60-C465-11CF-8056-444553540000}\\0000");
  EXPECT_EQ(Ask(controller, IOCTL_USB_GET_ROOT_HUB_NAME, {}, 5, &answer),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Ask(controller, IOCTL_USB_GET_NODE_INFORMATION + 4, {}, 64, &answer),
            ERROR_INVALID_FUNCTION);
  W32SimFailCalls("usb.rootHub", 1, ERROR_GEN_FAILURE);
  EXPECT_EQ(Ask(controller, IOCTL_USB_GET_ROOT_HUB_NAME, {}, 64, &answer), ERROR_GEN_FAILURE);
  EXPECT_EQ(OpenName(u"\\\\.\\PCI#VEN_2#0"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(UsbTest, AHubTellsItsPortsAndWhatEachHolds) {
  const HANDLE hub = OpenName(u"\\\\.\\USB#ROOT_HUB#0");
  ASSERT_NE(hub, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> answer;
  ASSERT_EQ(Ask(hub, IOCTL_USB_GET_NODE_INFORMATION, {}, USB_NODE_INFORMATION_BYTES, &answer),
            ERROR_SUCCESS);
  ASSERT_EQ(answer.size(), USB_NODE_INFORMATION_BYTES);
  EXPECT_EQ(answer[USB_NODE_PORTS], 4);
  EXPECT_EQ(Ask(hub, IOCTL_USB_GET_NODE_INFORMATION, {}, USB_NODE_INFORMATION_BYTES - 1, &answer),
            ERROR_INSUFFICIENT_BUFFER);
  struct Case {
    uint8_t port;
    DWORD error;
    uint32_t status;
    uint8_t isHub;
    uint8_t serialIndex;
  };
  const Case cases[] = {
      {1, ERROR_SUCCESS, USB_CONNECTED, 0, 3}, {2, ERROR_SUCCESS, 0, 0, 0},
      {3, ERROR_SUCCESS, USB_CONNECTED, 1, 0}, {4, ERROR_SUCCESS, 0, 0, 0},
      {5, ERROR_INVALID_PARAMETER, 0, 0, 0},   {0, ERROR_INVALID_PARAMETER, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    ASSERT_EQ(Ask(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, {c.port, 0, 0, 0},
                  USB_CONNECTION_INFORMATION_BYTES, &answer),
              c.error);
    if (c.error != ERROR_SUCCESS) continue;
    ASSERT_EQ(answer.size(), USB_CONNECTION_INFORMATION_BYTES);
    EXPECT_EQ(U32(answer, 0), c.port);
    EXPECT_EQ(U32(answer, USB_CONNECTION_STATUS), c.status);
    EXPECT_EQ(answer[USB_CONNECTION_IS_HUB], c.isHub);
    EXPECT_EQ(answer[USB_CONNECTION_SERIAL_INDEX], c.serialIndex);
  }
  ASSERT_EQ(Ask(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, {3, 0, 0, 0}, 256, &answer),
            ERROR_SUCCESS);
  EXPECT_EQ(U32(answer, 0), 3u);
  EXPECT_EQ(U32(answer, USB_CONNECTION_NAME_LENGTH), answer.size());
  EXPECT_EQ(Name(answer, USB_CONNECTION_NAME_HEAD, answer.size()), "USB#HUB#1");
  ASSERT_EQ(Ask(hub, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, {1, 0, 0, 0}, 10, &answer),
            ERROR_SUCCESS);
  ASSERT_EQ(answer.size(), 10u);
  const uint32_t actual = U32(answer, USB_CONNECTION_NAME_LENGTH);
  ASSERT_EQ(Ask(hub, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, {1, 0, 0, 0}, actual, &answer),
            ERROR_SUCCESS);
  EXPECT_EQ(Name(answer, USB_CONNECTION_NAME_HEAD, answer.size()),
            "{36FC9E60-C465-11CF-8056-444553540000}\\0007");
  // A device has no hub name, a hub no driver key here, an empty port neither.
  EXPECT_EQ(Ask(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, {1, 0, 0, 0}, 256, &answer),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Ask(hub, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, {2, 0, 0, 0}, 256, &answer),
            ERROR_INVALID_PARAMETER);
  // The hub beyond the first one is a hub of its own, its ports counted from its highest.
  const HANDLE second = OpenName(u"\\\\.\\USB#HUB#1");
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  ASSERT_EQ(Ask(second, IOCTL_USB_GET_NODE_INFORMATION, {}, 128, &answer), ERROR_SUCCESS);
  EXPECT_EQ(answer[USB_NODE_PORTS], 2);
  W32SimFailCalls("usb.connection", 1, ERROR_GEN_FAILURE);
  EXPECT_EQ(Ask(second, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, {2, 0, 0, 0}, 64, &answer),
            ERROR_GEN_FAILURE);
}

TEST_F(UsbTest, DescriptorsComeBackAsFarAsAskedAndFit) {
  const HANDLE hub = OpenName(u"\\\\.\\USB#ROOT_HUB#0");
  ASSERT_NE(hub, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> answer;
  // The configuration's header, then the whole: one interface of class 8.
  ASSERT_EQ(Ask(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                Request(1, USB_DESCRIPTOR_CONFIGURATION, 0, 0, 9), 12 + 9, &answer),
            ERROR_SUCCESS);
  ASSERT_EQ(answer.size(), 21u);
  EXPECT_EQ(answer[12], 9);
  EXPECT_EQ(answer[13], USB_DESCRIPTOR_CONFIGURATION);
  const uint32_t total = answer[14] | answer[15] << 8;
  ASSERT_EQ(total, 32u);
  ASSERT_EQ(Ask(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                Request(1, USB_DESCRIPTOR_CONFIGURATION, 0, 0, 32), 12 + 64, &answer),
            ERROR_SUCCESS);
  ASSERT_EQ(answer.size(), 12u + 32);
  EXPECT_EQ(answer[12 + 9 + 1], USB_DESCRIPTOR_INTERFACE);
  EXPECT_EQ(answer[12 + 9 + 5], 8);
  // The serial string in English; in another language the device stalls.
  ASSERT_EQ(Ask(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                Request(1, USB_DESCRIPTOR_STRING, 3, 0x409, 255), 12 + 255, &answer),
            ERROR_SUCCESS);
  ASSERT_EQ(answer.size(), 12u + 2 + 2 * 5);
  EXPECT_EQ(answer[12], 12);
  EXPECT_EQ(answer[13], USB_DESCRIPTOR_STRING);
  EXPECT_EQ(Name(answer, 14, answer.size()), "SN-42");
  EXPECT_EQ(Ask(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                Request(1, USB_DESCRIPTOR_STRING, 3, 0x407, 255), 12 + 255, &answer),
            ERROR_GEN_FAILURE);
  // A short buffer takes what fits.
  ASSERT_EQ(Ask(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                Request(1, USB_DESCRIPTOR_STRING, 3, 0x409, 255), 12 + 4, &answer),
            ERROR_SUCCESS);
  EXPECT_EQ(answer.size(), 16u);
  // The world's own bytes: a header whose total the answer never reaches.
  const HANDLE second = OpenName(u"\\\\.\\USB#HUB#1");
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  ASSERT_EQ(Ask(second, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                Request(2, USB_DESCRIPTOR_CONFIGURATION, 0, 0, 0x40), 12 + 0x40, &answer),
            ERROR_SUCCESS);
  EXPECT_EQ(answer.size(), 12u + 4);
  EXPECT_EQ(Ask(second, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                Request(1, USB_DESCRIPTOR_CONFIGURATION, 0, 0, 9), 12 + 9, &answer),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(W32SimCallCount("usb.descriptor"), 7u);
}

}  // namespace
