// The pass-through controller's USB walk: the host controllers of the USB setup class, their
// root hubs walked in byte order, each hub's ports, hubs behind them walked in turn, and every
// mass-storage device on a port a record of the table with an address the walk makes (adapter
// 63, the hubs opened so far, the port) and its driver key and serial, which the interface scan
// then matches to the device's volume. Every answer is read within the bytes returned; a hub
// already walked is not walked again, so a tree that names itself ends.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ioc_int.h"
#include "iocusb.h"
#include "sup/bytes.h"
#include "sup/osdwin.h"
#include "sup/osdwinsetup.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "w32sim/file.h"
#include "w32sim/usb.h"

namespace {

constexpr SVC_GUID kUsbClass = PrvIocGuid(0x36FC9E60, 0xC465, 0x11CF, 0x8056444553540000ull);
constexpr uint32_t kPresent = 0x2;         // DIGCF_PRESENT
constexpr uint32_t kDeviceDataBytes = 32;  // SP_DEVINFO_DATA
constexpr uint32_t kDeviceDataClass = 4;   // its ClassGuid
constexpr uint32_t kHardwareKey = 1;       // DIREG_DEV
constexpr uint32_t kKeyRead = 0x20019;     // KEY_READ
constexpr char kSymbolicName[] = "SymbolicName";
constexpr size_t kSymbolicPrefix = 4;  // "\??\" before the device's name
constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr uint32_t kOpenFlags = SVC_WIN_OPEN_READ | SVC_WIN_OPEN_WRITE | 0x0C;  // shared
constexpr uint32_t kMostName = 4096;  // bytes of a name answer
constexpr uint32_t kSerialAsked = 255;
constexpr uint16_t kEnglish = 0x409;
constexpr uint32_t kMostHubs = 255;  // hubs a walk opens at most
constexpr uint32_t kMostTiers = 7;   // hubs behind one another, the root hub first
constexpr uint32_t kInvalidParameter = 87;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kDeviceToHost = 0x80;

// One control's answer into `answer`; false with the Windows error in `*error`.
bool Ask(SVC_FILE_HANDLE handle, DWORD code, const void* in, DWORD inSize,
         std::vector<uint8_t>& answer, DWORD* returned, DWORD* error) {
  *returned = 0;
  if (DeviceIoControl(handle, code, const_cast<void*>(in), inSize, answer.data(),
                      static_cast<DWORD>(answer.size()), returned, nullptr)) {
    *returned = std::min<DWORD>(*returned, static_cast<DWORD>(answer.size()));
    *error = ERROR_SUCCESS;
    return true;
  }
  *error = GetLastError();
  return false;
}

// A name control answered in two calls, the first for its length: 0, the Windows error of a
// failed call, or 122 for an answer that does not hold its name.
uint32_t ReadName(SVC_FILE_HANDLE handle, DWORD code, uint32_t port, uint32_t head, char* name,
                  uint32_t capacity) {
  std::vector<uint8_t> in(head, 0);
  bytes::PutU32(in.data(), port);
  std::vector<uint8_t> answer(head + 2, 0);
  DWORD returned = 0;
  DWORD error = 0;
  const void* input = port != 0 ? in.data() : nullptr;
  const DWORD inSize = port != 0 ? head : 0;
  if (!Ask(handle, code, input, inSize, answer, &returned, &error)) return error;
  uint32_t actual = 0;
  if (const uint32_t status =
          PrvIocUsbNameLength(answer.data(), returned, head, kMostName, &actual)) {
    return status;
  }
  answer.assign(actual, 0);
  if (!Ask(handle, code, input, inSize, answer, &returned, &error)) return error;
  return PrvIocUsbReadName(answer.data(), returned, head, name, capacity);
}

// A descriptor of the port's device into `data`: at most `length` bytes, `*got` those returned.
bool ReadDescriptor(SVC_FILE_HANDLE hub, uint32_t port, uint8_t type, uint8_t index,
                    uint16_t language, uint32_t length, std::vector<uint8_t>& data, uint32_t* got,
                    DWORD* error) {
  std::vector<uint8_t> request(IOC_USB_REQUEST_BYTES + length, 0);
  bytes::PutU32(request.data(), port);
  request[4] = kDeviceToHost;
  request[5] = kGetDescriptor;
  bytes::PutU16(request.data() + USB_REQUEST_VALUE, static_cast<uint16_t>(type << 8 | index));
  bytes::PutU16(request.data() + USB_REQUEST_LANGUAGE, language);
  bytes::PutU16(request.data() + USB_REQUEST_LENGTH, static_cast<uint16_t>(length));
  DWORD returned = 0;
  if (!Ask(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, request.data(),
           static_cast<DWORD>(request.size()), request, &returned, error)) {
    return false;
  }
  *got = returned > IOC_USB_REQUEST_BYTES ? returned - IOC_USB_REQUEST_BYTES : 0;
  data.assign(request.begin() + IOC_USB_REQUEST_BYTES,
              request.begin() + IOC_USB_REQUEST_BYTES + *got);
  return true;
}

class Walk {
 public:
  explicit Walk(IOC_CONTROLLER* controller) : controller_(controller) {}

  void Hub(const std::string& path, uint32_t tier) {
    Msg(IOC_TRACE_IOCUSB, "Usb: Enumerating ports on host controller %s index %lu", path.c_str(),
        static_cast<unsigned long>(controller_->usbHubs));
    if (controller_->usbHubs >= kMostHubs || tier >= kMostTiers) {
      Msg(IOC_TRACE_IOCUSB, "Usb: Hub %s not walked, the tree is too large", path.c_str());
      return;
    }
    for (const std::string& walked : walked_) {
      if (strcasecmp(walked.c_str(), path.c_str()) == 0) {
        Msg(IOC_TRACE_IOCUSB, "Usb: Hub %s already walked", path.c_str());
        return;
      }
    }
    walked_.push_back(path);
    SVC_FILE_HANDLE hub = SVC_INVALID_FILE_HANDLE;
    uint32_t status = SvcExtOpenFileEx(path.c_str(), nullptr, kOpenFlags, &hub);
    std::vector<uint8_t> answer(USB_NODE_INFORMATION_BYTES, 0);
    DWORD returned = 0;
    DWORD error = 0;
    if (status == SVC_OK) {
      if (!Ask(hub, IOCTL_USB_GET_NODE_INFORMATION, nullptr, 0, answer, &returned, &error)) {
        status = error;
      } else if (returned < USB_NODE_INFORMATION_BYTES) {
        status = IOC_ST_USB_UNREADABLE;
      }
    }
    if (status != SVC_OK) {
      Msg(IOC_TRACE_IOCUSB, "Usb: Failed to open host controller %s (%lu)", path.c_str(),
          static_cast<unsigned long>(status));
      if (hub != SVC_INVALID_FILE_HANDLE) SUP_IGNORE_STATUS(SvcExtCloseFile(hub));
      return;
    }
    ++controller_->usbHubs;
    for (uint32_t port = 1; port <= USB_MOST_PORT; ++port) Port(hub, port, tier);
    SUP_IGNORE_STATUS(SvcExtCloseFile(hub));
  }

 private:
  void Port(SVC_FILE_HANDLE hub, uint32_t port, uint32_t tier) {
    uint8_t in[4];
    bytes::PutU32(in, port);
    std::vector<uint8_t> answer(USB_CONNECTION_INFORMATION_BYTES, 0);
    DWORD returned = 0;
    DWORD error = 0;
    if (!Ask(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, in, sizeof in, answer, &returned,
             &error) ||
        returned < USB_CONNECTION_INFORMATION_BYTES) {
      if (error != kInvalidParameter) {
        Msg(IOC_TRACE_IOCUSB, "Usb: Failed to get node connection information (%lu)",
            static_cast<unsigned long>(error != 0 ? error : IOC_ST_USB_UNREADABLE));
      }
      return;
    }
    if (bytes::GetU32(answer.data() + USB_CONNECTION_STATUS) != USB_CONNECTED) return;
    Msg(IOC_TRACE_IOCUSB, "Usb: Enumerating info on port %lu", static_cast<unsigned long>(port));
    if (answer[USB_CONNECTION_IS_HUB] != 0) {
      Msg(IOC_TRACE_IOCUSB, "Usb: Hub connected");
      char name[IOC_PATH_BYTES];
      if (const uint32_t status = ReadName(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, port,
                                           IOC_USB_CONNECTION_NAME_HEAD, name, sizeof name)) {
        Msg(IOC_TRACE_IOCUSB, "Usb: Failed to get node connection name (%lu)",
            static_cast<unsigned long>(status));
        return;
      }
      Hub(kDevicePrefix + std::string(name), tier + 1);
      return;
    }
    Msg(IOC_TRACE_IOCUSB, "Usb: Device connected");
    Device(hub, port, answer[USB_CONNECTION_SERIAL_INDEX]);
  }

  void Device(SVC_FILE_HANDLE hub, uint32_t port, uint8_t serialIndex) {
    std::vector<uint8_t> data;
    uint32_t got = 0;
    DWORD error = 0;
    uint32_t total = 0;
    if (!ReadDescriptor(hub, port, IOC_USB_TYPE_CONFIGURATION, 0, 0, IOC_USB_CONFIGURATION_HEAD,
                        data, &got, &error)) {
      Msg(IOC_TRACE_IOCUSB, "Usb: Failed to get configuration descriptor (%lu)",
          static_cast<unsigned long>(error));
      return;
    }
    if (const uint32_t status = PrvIocUsbConfigurationTotal(data.data(), got, &total)) {
      Msg(IOC_TRACE_IOCUSB, "Usb: Failed to get configuration descriptor (%e)", status);
      return;
    }
    if (!ReadDescriptor(hub, port, IOC_USB_TYPE_CONFIGURATION, 0, 0, total, data, &got, &error) ||
        got != total) {
      Msg(IOC_TRACE_IOCUSB, "Usb: Failed to get configuration descriptor (%lu)",
          static_cast<unsigned long>(error != 0 ? error : IOC_ST_USB_UNREADABLE));
      return;
    }
    IOC_DEVICE_ENTRY record{};
    record.address[0] = IOC_GENERATED_ADAPTER;
    record.address[1] = controller_->usbHubs;
    record.address[2] = port;
    record.busType = IOC_BUS_USB;
    record.lockKind = IOC_LOCK_DEVICE;
    Msg(IOC_TRACE_IOCUSB, "Usb: Adding device with usb address %lu-%lu-%lu-%lu",
        static_cast<unsigned long>(record.address[0]),
        static_cast<unsigned long>(record.address[1]),
        static_cast<unsigned long>(record.address[2]),
        static_cast<unsigned long>(record.address[3]));
    if (!PrvIocUsbIsMassStorage(data.data(), got)) return;
    if (const uint32_t status =
            ReadName(hub, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, port,
                     IOC_USB_CONNECTION_NAME_HEAD, record.driverKey, sizeof record.driverKey)) {
      Msg(IOC_TRACE_IOCUSB, "Usb: Failed to get driver key name (%lu)",
          static_cast<unsigned long>(status));
      return;
    }
    // Index 0 names the languages, not a serial.
    if (controller_->disableSerialCheck == 0 && serialIndex != 0) {
      if (!ReadDescriptor(hub, port, IOC_USB_TYPE_STRING, serialIndex, kEnglish, kSerialAsked, data,
                          &got, &error) ||
          PrvIocUsbReadString(data.data(), got, record.serial, sizeof record.serial) != SVC_OK) {
        Msg(IOC_TRACE_IOCUSB, "Usb: Failed to get serial number of device on port %lu",
            static_cast<unsigned long>(port));
        record.serial[0] = 0;
      }
    }
    SUP_IGNORE_STATUS(PrvIocAddUsbRecord(controller_, record));
  }

  IOC_CONTROLLER* const controller_;
  std::vector<std::string> walked_;
};

// The root hub of the host controller a USB-class device is: "\\.\" and its name, or empty.
std::string RootHub(void* list, uint8_t* deviceData) {
  SVC_HKEY key = nullptr;
  if (SvcExtSetDiOpenDevRegKey(list, deviceData, kHardwareKey, kKeyRead, &key) != SVC_OK) {
    return {};
  }
  char symbolic[IOC_PATH_BYTES] = {};
  const uint32_t read =
      SvcExtRegGetValueString(IOC_TRACE_IOCUSB, key, kSymbolicName, sizeof symbolic, symbolic);
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(IOC_TRACE_IOCUSB, key));
  if (read != SVC_OK || std::strlen(symbolic) <= kSymbolicPrefix) return {};
  const std::string path = kDevicePrefix + std::string(symbolic + kSymbolicPrefix);
  SVC_FILE_HANDLE controller = SVC_INVALID_FILE_HANDLE;
  if (const uint32_t status = SvcExtOpenFileEx(path.c_str(), nullptr, kOpenFlags, &controller)) {
    Msg(IOC_TRACE_IOCUSB, "Usb: Failed to open host controller %s (%lu)", path.c_str(),
        static_cast<unsigned long>(status));
    return {};
  }
  char name[IOC_PATH_BYTES];
  std::string root;
  if (const uint32_t status = ReadName(controller, IOCTL_USB_GET_HCD_DRIVERKEY_NAME, 0,
                                       IOC_USB_NAME_HEAD, name, sizeof name)) {
    Msg(IOC_TRACE_IOCUSB, "Usb: Failed to get driver key name for host controller (%lu)",
        static_cast<unsigned long>(status));
  } else if (const uint32_t named = ReadName(controller, IOCTL_USB_GET_ROOT_HUB_NAME, 0,
                                             IOC_USB_NAME_HEAD, name, sizeof name)) {
    Msg(IOC_TRACE_IOCUSB, "Usb: Failed to get host controller name (%lu)",
        static_cast<unsigned long>(named));
  } else {
    root = kDevicePrefix + std::string(name);
  }
  SUP_IGNORE_STATUS(SvcExtCloseFile(controller));
  return root;
}

}  // namespace

void PrvIocWalkUsb(IOC_CONTROLLER* controller) {
  void* list = nullptr;
  if (const uint32_t status = SvcExtSetDiGetClassDevs(&kUsbClass, kPresent, &list)) {
    Msg(IOC_TRACE_IOCUSB, "Usb: Failed to build device list (%lu)",
        static_cast<unsigned long>(status));
    return;
  }
  std::vector<std::string> roots;
  for (uint32_t index = 0;; ++index) {
    alignas(8) uint8_t deviceData[kDeviceDataBytes] = {};
    bytes::PutU32(deviceData, kDeviceDataBytes);
    if (SvcExtSetDiEnumDeviceInfo(list, index, deviceData) != SVC_OK) break;
    // A set may hold devices of other classes.
    if (std::memcmp(deviceData + kDeviceDataClass, &kUsbClass, sizeof kUsbClass) != 0) continue;
    std::string root = RootHub(list, deviceData);
    if (!root.empty()) roots.push_back(std::move(root));
  }
  SUP_IGNORE_STATUS(SvcExtSetDiDestroyDeviceInfoList(list));
  std::sort(roots.begin(), roots.end());
  controller->usbHubs = 0;
  Walk walk(controller);
  for (const std::string& root : roots) walk.Hub(root, 0);
}
