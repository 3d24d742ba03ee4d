// Windows layer: device sets, interfaces and instances through SetupAPI, device nodes through
// the configuration manager; every function bound at run time.
#include <cstring>
#include <string>
#include <vector>

#include "oswin_int.h"
#include "sup/osdwin.h"
#include "sup/osdwinsetup.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

using oswin::SystemFunction;

constexpr uint32_t kWindows2000 = 0x500;
constexpr DWORD kInstanceIdChars = 1024;
constexpr ULONG kDriverKeyBytes = 2048;

template <typename Function>
Function* Bound(SystemFunction function) {
  return reinterpret_cast<Function*>(oswin::SystemSlot(function));
}

uint32_t Failed() {
  return SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
}

SP_DEVINFO_DATA* DeviceData(void* data) {
  return static_cast<SP_DEVINFO_DATA*>(data);
}

}  // namespace

uint32_t SvcExtSetDiGetClassDevs(const SVC_GUID* classGuid, uint32_t flags, void** list) {
  const auto get = Bound<decltype(SetupDiGetClassDevsW)>(oswin::kSetupDiGetClassDevsW);
  if (get == nullptr) return SVC_NOT_SUPPORTED;
  if (list == nullptr) return SVC_BAD_ARGUMENT;
  GUID guid{};
  if (classGuid != nullptr) std::memcpy(&guid, classGuid, sizeof guid);
  const HDEVINFO set = get(classGuid != nullptr ? &guid : nullptr, nullptr, nullptr, flags);
  if (set == INVALID_HANDLE_VALUE) return SVC_BAD_ARGUMENT;
  *list = set;
  return SVC_OK;
}

uint32_t SvcExtSetDiDestroyDeviceInfoList(void* list) {
  const auto destroy =
      Bound<decltype(SetupDiDestroyDeviceInfoList)>(oswin::kSetupDiDestroyDeviceInfoList);
  if (destroy == nullptr) return SVC_NOT_SUPPORTED;
  return destroy(list) ? static_cast<uint32_t>(SVC_OK) : SVC_INVALID_HANDLE;
}

uint32_t SvcExtSetDiEnumDeviceInterfaces(void* list, const SVC_GUID* interfaceGuid, uint32_t index,
                                         uint32_t pathSize, char* path, void* deviceData) {
  const auto enumerate =
      Bound<decltype(SetupDiEnumDeviceInterfaces)>(oswin::kSetupDiEnumDeviceInterfaces);
  const auto detail =
      Bound<decltype(SetupDiGetDeviceInterfaceDetailW)>(oswin::kSetupDiGetDeviceInterfaceDetailW);
  if (enumerate == nullptr || detail == nullptr) return SVC_NOT_SUPPORTED;
  if (interfaceGuid == nullptr || path == nullptr || pathSize == 0) return SVC_BAD_ARGUMENT;
  if (deviceData != nullptr) DeviceData(deviceData)->cbSize = sizeof(SP_DEVINFO_DATA);
  GUID guid{};
  std::memcpy(&guid, interfaceGuid, sizeof guid);
  SP_DEVICE_INTERFACE_DATA interface {};
  interface.cbSize = sizeof interface;
  if (!enumerate(list, nullptr, &guid, index, &interface)) return Failed();
  DWORD needed = 0;
  (void)detail(list, &interface, nullptr, 0, &needed, nullptr);
  if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return SVC_BAD_ARGUMENT;
  // Whole detail records, so the record's fields are aligned.
  std::vector<SP_DEVICE_INTERFACE_DETAIL_DATA_W> buffer(
      (needed + sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) - 1) /
      sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
  buffer[0].cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!detail(list, &interface, buffer.data(), needed, nullptr, DeviceData(deviceData))) {
    return Failed();
  }
  oswin::Utf8FromWide(buffer[0].DevicePath, path, pathSize);
  return SVC_OK;
}

uint32_t SvcExtSetDiEnumDeviceInfo(void* list, uint32_t index, void* deviceData) {
  const auto enumerate = Bound<decltype(SetupDiEnumDeviceInfo)>(oswin::kSetupDiEnumDeviceInfo);
  if (enumerate == nullptr) return SVC_NOT_SUPPORTED;
  if (deviceData == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(deviceData, 0, sizeof(SP_DEVINFO_DATA));
  DeviceData(deviceData)->cbSize = sizeof(SP_DEVINFO_DATA);
  return enumerate(list, index, DeviceData(deviceData)) ? static_cast<uint32_t>(SVC_OK) : Failed();
}

uint32_t SvcExtSetDiGetDeviceInstanceId(void* list, void* deviceData, uint32_t size, char* id) {
  const auto get =
      Bound<decltype(SetupDiGetDeviceInstanceIdW)>(oswin::kSetupDiGetDeviceInstanceIdW);
  if (get == nullptr) return SVC_NOT_SUPPORTED;
  if (id == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  WCHAR text[kInstanceIdChars];
  if (!get(list, DeviceData(deviceData), text, kInstanceIdChars, nullptr)) return Failed();
  oswin::Utf8FromWide(text, id, size);
  return SVC_OK;
}

uint32_t SvcExtSetDiBuildDriverInfoList(void* list, void* deviceData, uint32_t, uint32_t) {
  const auto build =
      Bound<decltype(SetupDiBuildDriverInfoList)>(oswin::kSetupDiBuildDriverInfoList);
  if (build == nullptr) return SVC_NOT_SUPPORTED;
  return build(list, DeviceData(deviceData), SPDIT_CLASSDRIVER) ? static_cast<uint32_t>(SVC_OK)
                                                                : Failed();
}

uint32_t SvcExtSetDiEnumDriverInfo(void* list, void* deviceData, uint32_t index, void* driverData) {
  const auto enumerate = Bound<decltype(SetupDiEnumDriverInfoW)>(oswin::kSetupDiEnumDriverInfoW);
  if (enumerate == nullptr) return SVC_NOT_SUPPORTED;
  if (driverData == nullptr) return SVC_BAD_ARGUMENT;
  auto* driver = static_cast<SP_DRVINFO_DATA_W*>(driverData);
  driver->cbSize = sizeof(SP_DRVINFO_DATA_W);
  return enumerate(list, DeviceData(deviceData), SPDIT_CLASSDRIVER, index, driver)
             ? static_cast<uint32_t>(SVC_OK)
             : Failed();
}

uint32_t SvcExtSetDiGetDriverInfoDetail(void* list, void* deviceData, void* driverData,
                                        uint32_t* size, void* detail) {
  const auto get =
      Bound<decltype(SetupDiGetDriverInfoDetailW)>(oswin::kSetupDiGetDriverInfoDetailW);
  if (get == nullptr) return SVC_NOT_SUPPORTED;
  if (size == nullptr || (detail == nullptr && *size != 0) ||
      (detail != nullptr && *size < sizeof(SP_DRVINFO_DETAIL_DATA_W))) {
    return SVC_BAD_ARGUMENT;
  }
  auto* record = static_cast<SP_DRVINFO_DETAIL_DATA_W*>(detail);
  if (record != nullptr) {
    std::memset(record, 0, *size);
    record->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
  }
  DWORD needed = 0;
  const BOOL done = get(list, DeviceData(deviceData), static_cast<SP_DRVINFO_DATA_W*>(driverData),
                        record, *size, &needed);
  *size = needed;
  return done ? static_cast<uint32_t>(SVC_OK) : Failed();
}

uint32_t SvcExtSetDiOpenDevRegKey(void* list, void* deviceData, uint32_t keyType, uint32_t access,
                                  SVC_HKEY* key) {
  const auto open = Bound<decltype(SetupDiOpenDevRegKey)>(oswin::kSetupDiOpenDevRegKey);
  if (open == nullptr) return SVC_NOT_SUPPORTED;
  if (key == nullptr) return SVC_BAD_ARGUMENT;
  const HKEY opened = open(list, DeviceData(deviceData), DICS_FLAG_GLOBAL, 0, keyType, access);
  if (opened == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) return Failed();
  *key = opened;
  return SVC_OK;
}

uint32_t SvcExtSetDiOpenDeviceInfo(void* list, const char* id, uint32_t flags, void* deviceData) {
  const auto open = Bound<decltype(SetupDiOpenDeviceInfoW)>(oswin::kSetupDiOpenDeviceInfoW);
  if (open == nullptr) return SVC_NOT_SUPPORTED;
  std::u16string wide;
  if (id == nullptr) return SVC_BAD_ARGUMENT;
  if (const uint32_t status = oswin::WideFromUtf8(id, &wide)) return status;
  return open(list, wide.c_str(), nullptr, flags, DeviceData(deviceData))
             ? static_cast<uint32_t>(SVC_OK)
             : Failed();
}

uint32_t SvcExtSetDiGetDeviceRegistryProperty(void* list, void* deviceData, uint32_t property,
                                              uint32_t* type, uint8_t* buffer, uint32_t size,
                                              uint32_t* needed) {
  const auto get =
      Bound<decltype(SetupDiGetDeviceRegistryPropertyW)>(oswin::kSetupDiGetDeviceRegistryPropertyW);
  if (get == nullptr) return SVC_NOT_SUPPORTED;
  DWORD valueType = 0;
  DWORD required = 0;
  const BOOL done =
      get(list, DeviceData(deviceData), property, &valueType, buffer, size, &required);
  if (type != nullptr) *type = valueType;
  if (needed != nullptr) *needed = required;
  return done ? static_cast<uint32_t>(SVC_OK) : Failed();
}

uint32_t SvcExtCMGetDeviceDriverKey(uint32_t device, uint32_t size, char* key) {
  const auto get =
      Bound<decltype(CM_Get_DevNode_Registry_PropertyW)>(oswin::kCM_Get_DevNode_Registry_PropertyW);
  if (get == nullptr) return SVC_NOT_SUPPORTED;
  if (key == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  WCHAR text[kDriverKeyBytes / sizeof(WCHAR) + 1] = {};
  ULONG bytes = kDriverKeyBytes;
  ULONG type = 0;
  if (get(device, CM_DRP_DRIVER, &type, text, &bytes, 0) != CR_SUCCESS) return SVC_OS_ERROR;
  oswin::Utf8FromWide(text, key, size);
  return SVC_OK;
}

uint32_t SvcExtCMGetDeviceId(uint32_t device, uint32_t size, char* id) {
  const auto get = Bound<decltype(CM_Get_Device_IDW)>(oswin::kCM_Get_Device_IDW);
  if (get == nullptr) return SVC_NOT_SUPPORTED;
  if (id == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  WCHAR text[kInstanceIdChars + 1] = {};
  if (get(device, text, kInstanceIdChars, 0) != CR_SUCCESS) return SVC_OS_ERROR;
  oswin::Utf8FromWide(text, id, size);
  return SVC_OK;
}

uint32_t SvcExtCMGetParent(uint32_t device, uint32_t* parent) {
  const auto get = Bound<decltype(CM_Get_Parent)>(oswin::kCM_Get_Parent);
  if (get == nullptr) return SVC_NOT_SUPPORTED;
  if (parent == nullptr) return SVC_BAD_ARGUMENT;
  DEVINST found = 0;
  if (get(&found, device, 0) != CR_SUCCESS) return SVC_OS_ERROR;
  *parent = found;
  return SVC_OK;
}

uint32_t SvcExtRescanForDevices(void) {
  // Windows NT 4 finds its devices at start only.
  if (SvcGetOSVersion() < kWindows2000) return SVC_OK;
  DEVINST root = 0;
  if (CM_Locate_DevNodeW(&root, nullptr, 0) != CR_SUCCESS) return SVC_OS_ERROR;
  return CM_Reenumerate_DevNode(root, 0) == CR_SUCCESS ? static_cast<uint32_t>(SVC_OK)
                                                       : SVC_OS_ERROR;
}
