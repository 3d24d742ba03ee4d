// The agent utility library's disks and devices in the Windows build (utlwin.h): a volume's
// space and extents, the targets of DOS device names and the drive of a device path.
#include <cstring>
#include <string>
#include <vector>

#include "sup/memory.h"
#include "sup/osdwindisk.h"
#include "sup/trace.h"
#include "utl_int.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/backup.h"
#include "w32sim/disk.h"

namespace {

constexpr uint32_t kDosDeviceUnits = 4098;
constexpr char kExtentTag[] = "Utl(Ofs): Extent Memory";
constexpr uint32_t kStatusBufferTooSmall = 14;
constexpr uint32_t kStatusDeviceFailed = 15;
constexpr uint32_t kDriveFixed = 3;
// More extents than the array holds.
constexpr uint32_t kStatusMoreExtents = 123;

std::string WithSeparator(std::string path) {
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '\\';
  return path;
}

// The volume path that holds a path, else the path itself, with a separator.
std::string VolumeRootOf(const char* path) {
  char root[UTL_PATH_BYTES];
  if (SvcExtGetVolumePathName(path, sizeof root, root) == UTL_STATUS_OK) return WithSeparator(root);
  return WithSeparator(path);
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Whether the device path begins with the target as whole entries: "\Device\HarddiskVolume1"
// begins "\Device\HarddiskVolume1\x", never "\Device\HarddiskVolume10\x".
bool BeginsPath(const std::string& path, const std::string& target) {
  if (target.empty() || !StartsWithNoCase(path, target)) return false;
  return path.size() == target.size() || target.back() == '\\' || path[target.size()] == '\\';
}

}  // namespace

uint32_t UtlGetDiskFreeSpace(const char* path, uint64_t* freeToCaller, uint64_t* total,
                             uint64_t* free) {
  if (path == nullptr || *path == '\0') return UTL_STATUS_BAD_ARGUMENT;
  const std::u16string root = utl::Wide(VolumeRootOf(path));
  ULARGE_INTEGER caller{}, whole{}, left{};
  if (GetDiskFreeSpaceExW(root.c_str(), &caller, &whole, &left)) {
    if (freeToCaller != nullptr) *freeToCaller = caller.QuadPart;
    if (total != nullptr) *total = whole.QuadPart;
    if (free != nullptr) *free = left.QuadPart;
    return UTL_STATUS_OK;
  }
  // The classic call: clusters of sectors.
  DWORD sectors = 0, bytes = 0, freeClusters = 0, clusters = 0;
  if (!GetDiskFreeSpaceW(root.c_str(), &sectors, &bytes, &freeClusters, &clusters)) {
    return UtlMapOsError(GetLastError(), 0);
  }
  const uint64_t cluster = uint64_t{sectors} * bytes;
  if (freeToCaller != nullptr) *freeToCaller = cluster * freeClusters;
  if (total != nullptr) *total = cluster * clusters;
  if (free != nullptr) *free = cluster * freeClusters;
  return UTL_STATUS_OK;
}

uint32_t UtlGetDiskTotals(const char* path, uint64_t* freeToCaller, uint64_t* free) {
  return UtlGetDiskFreeSpace(path, freeToCaller, nullptr, free);
}

uint32_t UtlGetVolumeExtentsSize(const char* path, uint64_t* size) {
  if (path == nullptr || size == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  *size = 0;
  if (SvcExtGetDriveType(path) != kDriveFixed) return UTL_STATUS_NOT_SUPPORTED;
  if (UtlIsOsVersionAtLeast(UTL_VERSION_XP) == 0) return UTL_STATUS_NO_FUNCTION;
  // Through the volume's device, "\\.\X:".
  char device[UTL_PATH_BYTES];
  uint32_t status = UtlVolumeDevicePath(VolumeRootOf(path).c_str(), sizeof device, device);
  if (status != UTL_STATUS_OK) return status;
  uint32_t count = 0;
  SVC_WIN_DISK_EXTENT first{};
  status = SvcExtGetVolumeDiskExtents(device, &count, 1, &first);
  if (status == UTL_STATUS_OK) {
    *size = count == 0 ? 0 : first.length;
    return UTL_STATUS_OK;
  }
  if (status != kStatusMoreExtents) return status;
  void* block = nullptr;
  status = SvcAllocateMemory(count * static_cast<uint32_t>(sizeof(SVC_WIN_DISK_EXTENT)), 0,
                             kExtentTag, &block);
  if (status != UTL_STATUS_OK) return status;
  auto* extents = static_cast<SVC_WIN_DISK_EXTENT*>(block);
  const uint32_t room = count;
  status = SvcExtGetVolumeDiskExtents(device, &count, room, extents);
  if (status == UTL_STATUS_OK) {
    for (uint32_t i = 0; i < count; ++i) *size += extents[i].length;
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status;
}

uint32_t UtlGetVolumeSize(const char* path, uint64_t* total, uint64_t* size) {
  if (total == nullptr || size == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  const uint32_t status = UtlGetDiskFreeSpace(path, nullptr, total, nullptr);
  if (status != UTL_STATUS_OK) return status;
  if (UtlGetVolumeExtentsSize(path, size) != UTL_STATUS_OK || *size == 0) *size = *total;
  return UTL_STATUS_OK;
}

uint32_t UtlQueryDosDevice(const char* name, char** list) {
  if (name == nullptr || list == nullptr || *name == '\0') return UTL_STATUS_BAD_ARGUMENT;
  *list = nullptr;
  std::string device = name;
  while (device.size() > 1 && (device.back() == '\\' || device.back() == '/')) device.pop_back();
  std::vector<WCHAR> targets(kDosDeviceUnits);
  const DWORD units = QueryDosDeviceW(utl::Wide(device).c_str(), targets.data(), kDosDeviceUnits);
  if (units == 0) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return UTL_STATUS_NO_PATH;
    Msg(UTL_TRACE_OFS, "Utl: Unable to query dos device (%ld)", static_cast<long>(error));
    return error == ERROR_INSUFFICIENT_BUFFER ? kStatusBufferTooSmall : kStatusDeviceFailed;
  }
  uint32_t size = 0;
  const uint32_t status =
      UtlWideListToUtf8(1, units, reinterpret_cast<const uint16_t*>(targets.data()), &size, list);
  if (status == UTL_STATUS_NO_MEMORY) {
    Msg(UTL_TRACE_CRITICAL, "Utl: Failed to allocate memory for dos device path");
  }
  return status;
}

uint32_t UtlFindDriveOfDevice(const char* devicePath, uint32_t targetSize, char* target,
                              uint32_t driveSize, char* drive) {
  if (devicePath == nullptr || target == nullptr || drive == nullptr) {
    return UTL_STATUS_BAD_ARGUMENT;
  }
  if (UtlIsNtFamily() == 0) return UTL_STATUS_NOT_SUPPORTED;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string name{letter, ':'};
    char* list = nullptr;
    if (UtlQueryDosDevice(name.c_str(), &list) != UTL_STATUS_OK) continue;
    std::string found;
    for (const char* entry = list; *entry != '\0'; entry += std::strlen(entry) + 1) {
      if (BeginsPath(devicePath, entry)) {
        found = entry;
        break;
      }
    }
    SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(list));
    if (found.empty()) continue;
    uint32_t status = utl::Store(name + '\\', driveSize, drive);
    if (status == UTL_STATUS_OK) status = utl::Store(WithSeparator(found), targetSize, target);
    return status;
  }
  return UTL_STATUS_NOT_FOUND;
}

uint32_t UtlDevicePathToDrivePath(uint32_t size, char* path) {
  if (path == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  char target[UTL_PATH_BYTES];
  char drive[8];
  if (UtlFindDriveOfDevice(path, sizeof target, target, sizeof drive, drive) != UTL_STATUS_OK) {
    return UTL_STATUS_NOT_IN_LIST;
  }
  // The target ends with a separator the device path may not have at its very end.
  const std::string given = path;
  const size_t prefix = std::min(std::strlen(target), given.size());
  return utl::Store(std::string(drive) + given.substr(prefix), size, path);
}
