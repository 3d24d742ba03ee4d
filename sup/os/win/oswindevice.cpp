// Windows layer: a device's identity from its storage device descriptor.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "oswin_int.h"
#include "sup/osdwindevice.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kDescriptorBytes = 10000;
constexpr uint32_t kPathBytes = 4096;
// No data access, full sharing.
constexpr uint32_t kOpenQuery = 2060;

struct Text {
  uint32_t size;
  char* out;
  uint32_t offsetAt;
  bool serial;
};

}  // namespace

uint32_t SvcExtScsiGetInquiryInfoByHandle(SVC_FILE_HANDLE device, uint32_t vendorSize, char* vendor,
                                          uint32_t productSize, char* product,
                                          uint32_t revisionSize, char* revision,
                                          uint32_t serialSize, char* serial, uint32_t* busType) {
  const Text texts[] = {{vendorSize, vendor, 12, false},
                        {productSize, product, 16, false},
                        {revisionSize, revision, 20, false},
                        {serialSize, serial, 24, true}};
  for (const Text& text : texts) {
    if (text.size != 0 && text.out != nullptr) text.out[0] = '\0';
  }
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  std::vector<char> answer(kDescriptorBytes, '\0');
  uint32_t returned = 0;
  SetLastError(ERROR_SUCCESS);
  const uint32_t status = SvcExtIoctl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                      answer.data(), kDescriptorBytes, &returned, nullptr);
  if (status != SVC_OK) {
    return GetLastError() == ERROR_INVALID_PARAMETER ? static_cast<uint32_t>(SVC_NOT_SUPPORTED)
                                                     : status;
  }
  // Only the bytes the device answered are read.
  const uint32_t size = std::min(returned, kDescriptorBytes);
  const auto field = [&answer, size](uint32_t at) {
    uint32_t value = 0;
    if (at + sizeof value <= size) std::memcpy(&value, answer.data() + at, sizeof value);
    return value;
  };
  for (const Text& text : texts) {
    if (text.size == 0 || text.out == nullptr) continue;
    (void)oswin::DescriptorText(answer.data(), size, field(text.offsetAt), text.serial, text.size,
                                text.out);
  }
  if (busType != nullptr) *busType = field(28);
  return SVC_OK;
}

uint32_t SvcExtScsiGetInquiryInfo(const char* path, uint32_t vendorSize, char* vendor,
                                  uint32_t productSize, char* product, uint32_t revisionSize,
                                  char* revision, uint32_t serialSize, char* serial,
                                  uint32_t* busType) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  std::string device(path);
  if (device.size() >= kPathBytes) return SVC_BAD_ARGUMENT;
  if (!device.empty() && (device.back() == '\\' || device.back() == '/')) device.pop_back();
  SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
  if (const uint32_t status = SvcExtOpenFile(device.c_str(), kOpenQuery, &handle)) return status;
  const uint32_t status =
      SvcExtScsiGetInquiryInfoByHandle(handle, vendorSize, vendor, productSize, product,
                                       revisionSize, revision, serialSize, serial, busType);
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
  return status;
}
