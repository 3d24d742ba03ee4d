// Windows layer: volume and mount-point searches, mount points and volume paths, drive types,
// a volume's disk extents, locking, removal, dismount and eject, whether a volume is mounted,
// and the boot partition's drive letter. The volume functions of Windows are the bound ones
// (105 where a version lacks one).
#include <cstring>
#include <string>
#include <vector>

#include "oswin_int.h"
#include "sup/memory.h"
#include "sup/osdwin.h"
#include "sup/osdwindisk.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

using oswin::SystemFunction;

constexpr uint32_t kWindowsXp = 0x501;
constexpr DWORD kVolumeChars = 512;
constexpr DWORD kMountPointChars = 4097;
constexpr DWORD kVolumeNameChars = 51;
constexpr size_t kMostVolumeNameChars = 127;
constexpr uint32_t kPathBytes = 4096;
constexpr uint32_t kPathsStepChars = 512;
// The volume-path buffer grows at most this many times.
constexpr uint32_t kPathsGrowths = 3;
constexpr uint32_t kLockAttempts = 5;
constexpr uint32_t kLockWaitMs = 1000;
constexpr uint32_t kExtentHeadBytes = 32;
constexpr uint32_t kExtentBytes = 24;
// Read, full sharing; read and write, full sharing (also for an eject).
constexpr uint32_t kOpenReadShared = 13;
constexpr uint32_t kOpenReadWriteShared = 15;
constexpr uint32_t kOpenEject = 2063;
constexpr uint32_t kBootValueBytes = 4097;
constexpr DWORD kDeviceChars = 64;
constexpr char kSetupKey[] = "SYSTEM\\Setup";
constexpr char kSystemPartition[] = "SystemPartition";

template <typename Function>
Function* Bound(SystemFunction function) {
  return reinterpret_cast<Function*>(oswin::SystemSlot(function));
}

// 0 for what fitted its buffer, else 123.
uint32_t Fitted(bool fits) {
  return fits ? static_cast<uint32_t>(SVC_OK) : SVC_WIN_BUFFER_TOO_SMALL;
}

uint32_t Failed(uint32_t fallback = SVC_OS_ERROR) {
  return SvcExtMapOsError(GetLastError(), fallback);
}

std::u16string WithSeparator(std::u16string text) {
  if (text.empty() || text.back() != u'\\') text += u'\\';
  return text;
}

// A volume name from Windows into the caller's buffer, its trailing separator dropped.
uint32_t HandOutVolume(const WCHAR* name, uint32_t size, char* out) {
  std::u16string_view text = name;
  if (!text.empty() && text.back() == u'\\') text.remove_suffix(1);
  return Fitted(oswin::NameFromWide(text, out, size));
}

uint32_t Wide(const char* text, std::u16string* out) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  return oswin::WideFromUtf8(text, out);
}

// "%c:" with its separator, as the letter scans ask Windows.
std::u16string LetterRoot(char16_t letter) {
  return {letter, u':', u'\\'};
}

// The volume name of a mount point, without its trailing separator; false where Windows has
// none or the function is not bound.
bool NameOfMountPoint(const std::u16string& mountPoint, std::u16string* name) {
  const auto get =
      Bound<decltype(GetVolumeNameForVolumeMountPointW)>(oswin::kGetVolumeNameForVolumeMountPointW);
  WCHAR answer[kVolumeNameChars];
  if (get == nullptr || !get(mountPoint.c_str(), answer, kVolumeNameChars)) return false;
  *name = answer;
  if (!name->empty() && name->back() == u'\\') name->pop_back();
  return true;
}

std::u16string WithoutSeparator(std::u16string text) {
  if (!text.empty() && text.back() == u'\\') text.pop_back();
  return text;
}

}  // namespace

uint32_t SvcExtFindFirstVolume(uint32_t size, char* name, SVC_FILE_HANDLE* search) {
  if (search == nullptr || name == nullptr) return SVC_BAD_ARGUMENT;
  *search = SVC_INVALID_FILE_HANDLE;
  const auto first = Bound<decltype(FindFirstVolumeW)>(oswin::kFindFirstVolumeW);
  if (first == nullptr) return SVC_NOT_SUPPORTED;
  WCHAR found[kVolumeChars];
  const HANDLE handle = first(found, kVolumeChars);
  if (handle == INVALID_HANDLE_VALUE) return Failed();
  const uint32_t status = HandOutVolume(found, size, name);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcExtFindVolumeClose(handle));
    return status;
  }
  *search = handle;
  return SVC_OK;
}

uint32_t SvcExtFindNextVolume(SVC_FILE_HANDLE search, uint32_t size, char* name) {
  const auto next = Bound<decltype(FindNextVolumeW)>(oswin::kFindNextVolumeW);
  if (next == nullptr) return SVC_NOT_SUPPORTED;
  WCHAR found[kVolumeChars];
  if (!next(search, found, kVolumeChars)) return Failed();
  return HandOutVolume(found, size, name);
}

uint32_t SvcExtFindVolumeClose(SVC_FILE_HANDLE search) {
  const auto close = Bound<decltype(FindVolumeClose)>(oswin::kFindVolumeClose);
  if (close == nullptr) return SVC_NOT_SUPPORTED;
  SUP_IGNORE_STATUS(close(search));
  return SVC_OK;
}

uint32_t SvcExtFindFirstVolumeMountPoint(const char* volume, uint32_t size, char* path,
                                         SVC_WIN_MOUNT_POINT_FIND* find) {
  if (find == nullptr || path == nullptr) return SVC_BAD_ARGUMENT;
  find->handle = SVC_INVALID_FILE_HANDLE;
  std::u16string root;
  if (const uint32_t status = Wide(volume, &root)) return status;
  if (root.size() > kMostVolumeNameChars) return SVC_BAD_ARGUMENT;
  const auto first =
      Bound<decltype(FindFirstVolumeMountPointW)>(oswin::kFindFirstVolumeMountPointW);
  if (first == nullptr) return SVC_NOT_SUPPORTED;
  std::vector<WCHAR> found(kMountPointChars);
  const HANDLE handle = first(WithSeparator(root).c_str(), found.data(), kMountPointChars);
  if (handle == INVALID_HANDLE_VALUE) return Failed();
  if (!oswin::NameFromWide(found.data(), path, size)) {
    SUP_IGNORE_STATUS(SvcExtFindVolumeMountPointClose(handle));
    return SVC_WIN_BUFFER_TOO_SMALL;
  }
  find->handle = handle;
  return SVC_OK;
}

uint32_t SvcExtFindNextVolumeMountPoint(SVC_FILE_HANDLE search, uint32_t size, char* path) {
  const auto next = Bound<decltype(FindNextVolumeMountPointW)>(oswin::kFindNextVolumeMountPointW);
  if (next == nullptr) return SVC_NOT_SUPPORTED;
  std::vector<WCHAR> found(kMountPointChars);
  if (!next(search, found.data(), kMountPointChars)) return Failed();
  return Fitted(oswin::NameFromWide(found.data(), path, size));
}

uint32_t SvcExtFindVolumeMountPointClose(SVC_FILE_HANDLE search) {
  const auto close = Bound<decltype(FindVolumeMountPointClose)>(oswin::kFindVolumeMountPointClose);
  if (close == nullptr) return SVC_NOT_SUPPORTED;
  SUP_IGNORE_STATUS(close(search));
  return SVC_OK;
}

uint32_t SvcExtGetVolumeNameForVolumeMountPoint(const char* mountPoint, uint32_t size, char* name) {
  std::u16string point;
  if (const uint32_t status = Wide(mountPoint, &point)) return status;
  const auto get =
      Bound<decltype(GetVolumeNameForVolumeMountPointW)>(oswin::kGetVolumeNameForVolumeMountPointW);
  if (get == nullptr) return SVC_NOT_SUPPORTED;
  WCHAR answer[kVolumeNameChars];
  if (!get(WithSeparator(point).c_str(), answer, kVolumeNameChars)) return Failed();
  return Fitted(oswin::NameFromWide(answer, name, size));
}

uint32_t SvcExtGetVolumePathName(const char* path, uint32_t size, char* root) {
  std::u16string given;
  if (const uint32_t status = Wide(path, &given)) return status;
  const auto get = Bound<decltype(GetVolumePathNameW)>(oswin::kGetVolumePathNameW);
  if (get == nullptr) return SVC_NOT_SUPPORTED;
  std::vector<WCHAR> answer(kPathBytes);
  if (!get(given.c_str(), answer.data(), kPathBytes)) return Failed();
  return Fitted(oswin::NameFromWide(answer.data(), root, size));
}

uint32_t SvcExtGetVolumePathNamesForVolumeName(const char* volume, char16_t* paths, uint32_t length,
                                               uint32_t* needed) {
  std::u16string name;
  if (const uint32_t status = Wide(volume, &name)) return status;
  const auto get =
      Bound<decltype(GetVolumePathNamesForVolumeNameW)>(oswin::kGetVolumePathNamesForVolumeNameW);
  if (get == nullptr) return SVC_NOT_SUPPORTED;
  DWORD asked = 0;
  const BOOL done = get(WithSeparator(name).c_str(), paths, length, &asked);
  if (needed != nullptr) *needed = asked;
  if (done) return SVC_OK;
  return GetLastError() == ERROR_MORE_DATA ? SVC_WIN_BUFFER_TOO_SMALL : Failed();
}

uint32_t SvcExtSetVolumeMountPoint(const char* mountPoint, const char* volume) {
  std::u16string point;
  std::u16string name;
  if (const uint32_t status = Wide(mountPoint, &point)) return status;
  if (const uint32_t status = Wide(volume, &name)) return status;
  const auto set = Bound<decltype(SetVolumeMountPointW)>(oswin::kSetVolumeMountPointW);
  if (set == nullptr) return SVC_NOT_SUPPORTED;
  point = WithSeparator(point);
  // The folder is made first; one that is there, or a drive root, is no error.
  const bool driveRoot = point.size() == 3 && point[1] == u':';
  if (!driveRoot && !CreateDirectoryW(point.c_str(), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    return Failed();
  }
  return set(point.c_str(), WithSeparator(name).c_str()) ? SVC_OK : Failed();
}

uint32_t SvcExtGetUseableVolumePath(const char* volume, uint32_t size, char* path) {
  std::u16string name;
  if (const uint32_t status = Wide(volume, &name)) return status;
  if (path == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  path[0] = '\0';
  const std::u16string wanted = WithoutSeparator(name);
  if (SvcGetOSVersion() < kWindowsXp) {
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
      std::u16string found;
      if (NameOfMountPoint(std::u16string{letter, u':', u'\\'}, &found) && found == wanted) {
        return Fitted(oswin::NameFromWide(LetterRoot(letter), path, size));
      }
    }
    return SVC_NOT_FOUND;
  }
  std::vector<char16_t> list;
  uint32_t status = SVC_WIN_BUFFER_TOO_SMALL;
  for (uint32_t growth = 0; growth <= kPathsGrowths && status == SVC_WIN_BUFFER_TOO_SMALL;
       ++growth) {
    list.assign((growth + 1) * kPathsStepChars, u'\0');
    uint32_t needed = 0;
    status = SvcExtGetVolumePathNamesForVolumeName(volume, list.data(),
                                                   static_cast<uint32_t>(list.size()), &needed);
  }
  if (status != SVC_OK) return status;
  // The first drive root, else the last path: the list ends at an empty path and never runs
  // past what Windows wrote, which the terminator at the buffer's end bounds.
  list.back() = u'\0';
  std::u16string_view chosen;
  for (size_t at = 0; at < list.size() && list[at] != u'\0';) {
    const std::u16string_view one(&list[at]);
    chosen = one;
    if (one.size() == 3) break;
    at += one.size() + 1;
  }
  if (chosen.empty()) return SVC_NOT_FOUND;
  // The output takes at most its size.
  if (!oswin::NameFromWide(chosen, path, size)) {
    std::string whole(chosen.size() * 3 + 1, '\0');
    (void)oswin::NameFromWide(chosen, whole.data(), static_cast<uint32_t>(whole.size()));
    std::strncpy(path, whole.c_str(), size - 1);
    path[size - 1] = '\0';
  }
  return SVC_OK;
}

uint32_t SvcExtGetVolumeInfo(const char* volume, uint32_t* disk, uint32_t* driveType, uint32_t size,
                             char* path) {
  if (volume == nullptr) return SVC_BAD_ARGUMENT;
  if (path != nullptr) {
    if (const uint32_t status = SvcExtGetUseableVolumePath(volume, size, path)) return status;
  }
  if (disk != nullptr) {
    // A volume opens by its name without the trailing separator.
    std::string device = volume;
    if (!device.empty() && device.back() == '\\') device.pop_back();
    if (const uint32_t status = SvcExtGetDiskIndexByPath(device.c_str(), disk)) return status;
  }
  if (driveType != nullptr) *driveType = SvcExtGetDriveType(volume);
  return SVC_OK;
}

uint32_t SvcExtGetDriveType(const char* path) {
  std::u16string given;
  if (Wide(path, &given) != SVC_OK || given.size() >= kPathBytes) return DRIVE_UNKNOWN;
  return GetDriveTypeW(WithSeparator(given).c_str());
}

uint32_t SvcExtGetVolumeDiskExtents(const char* path, uint32_t* count, uint32_t arraySize,
                                    SVC_WIN_DISK_EXTENT* extents) {
  if (path == nullptr || (arraySize > 0 && extents == nullptr)) return SVC_BAD_ARGUMENT;
  std::string device = path;
  if (device.size() >= kPathBytes) return SVC_BAD_ARGUMENT;
  if (!device.empty() && device.back() == '\\') device.pop_back();
  SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
  if (const uint32_t status = SvcExtOpenFile(device.c_str(), kOpenReadShared, &handle)) {
    return status;
  }
  void* buffer = nullptr;
  uint32_t size = arraySize * kExtentBytes + kExtentHeadBytes;
  uint32_t status =
      SvcExtIoctlWithAlloc(handle, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, &buffer, &size);
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
  if (status != SVC_OK) return status;
  // The count, and the extents the answer holds: never more than its bytes carry.
  uint32_t total = 0;
  if (!oswin::CopyDiskExtents(buffer, size, arraySize, extents, &total)) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(buffer));
    return SVC_BAD_ARGUMENT;
  }
  if (count != nullptr) *count = total;
  status = Fitted(total <= arraySize);
  SUP_IGNORE_STATUS(SvcReleaseMemory(buffer));
  return status;
}

uint32_t SvcExtLockVolume(SVC_FILE_HANDLE volume) {
  uint32_t status = SVC_OK;
  for (uint32_t attempt = 0; attempt < kLockAttempts; ++attempt) {
    status = SvcExtIoctl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr, nullptr);
    if (status == SVC_OK) return SVC_OK;
    SUP_IGNORE_STATUS(SvcDelay(kLockWaitMs));
  }
  return status;
}

uint32_t SvcExtUnlockVolume(SVC_FILE_HANDLE volume) {
  return SvcExtIoctl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr, nullptr);
}

uint32_t SvcExtLockVolumeByPath(const char* path, SVC_FILE_HANDLE* volume) {
  if (volume == nullptr) return SVC_BAD_ARGUMENT;
  if (const uint32_t status = SvcExtOpenFile(path, kOpenReadWriteShared, volume)) return status;
  const uint32_t status = SvcExtLockVolume(*volume);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcExtCloseFile(*volume));
    *volume = SVC_INVALID_FILE_HANDLE;
  }
  return status;
}

uint32_t SvcExtPreventVolumeRemoval(SVC_FILE_HANDLE volume, uint32_t prevent) {
  BYTE flag = prevent != 0 ? 1 : 0;
  return SvcExtIoctl(volume, IOCTL_STORAGE_MEDIA_REMOVAL, &flag, sizeof flag, nullptr, 0, nullptr,
                     nullptr);
}

uint32_t SvcExtEjectVolume(const char* path) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  std::string device = path;
  if (device.find("\\\\?\\") == std::string::npos) device = "\\\\?\\" + device;
  if (!device.empty() && device.back() == '\\') device.pop_back();
  SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
  if (const uint32_t status = SvcExtOpenFile(device.c_str(), kOpenEject, &handle)) return status;
  // A volume that will not lock has another writer: it is neither dismounted nor ejected.
  uint32_t status = SvcExtLockVolume(handle);
  if (status == SVC_OK) {
    status = SvcExtIoctl(handle, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, nullptr, nullptr);
    if (status == SVC_OK) status = SvcExtPreventVolumeRemoval(handle, 0);
    if (status == SVC_OK) {
      status =
          SvcExtIoctl(handle, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, nullptr, nullptr);
    }
    if (status != SVC_OK) SUP_IGNORE_STATUS(SvcExtUnlockVolume(handle));
  }
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
  return status;
}

uint32_t SvcExtIsVolumeMounted(const char* volume, uint32_t* mounted) {
  if (mounted == nullptr) return SVC_BAD_ARGUMENT;
  std::u16string name;
  if (const uint32_t status = Wide(volume, &name)) return status;
  if (oswin::SystemSlot(oswin::kGetVolumeNameForVolumeMountPointW) == nullptr) {
    return SVC_NOT_SUPPORTED;
  }
  const std::u16string wanted = WithoutSeparator(name);
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    std::u16string found;
    if (NameOfMountPoint(LetterRoot(letter), &found) && found == wanted) {
      *mounted = 1;
      return SVC_OK;
    }
  }
  // Where the volume is mounted: its paths, where Windows lists them. A folder mount point
  // search lists the folders on the volume that others are mounted at, which tells nothing of
  // the volume itself; it serves only where the paths cannot be asked.
  if (oswin::SystemSlot(oswin::kGetVolumePathNamesForVolumeNameW) != nullptr) {
    std::vector<char16_t> paths(kPathsStepChars);
    uint32_t needed = 0;
    uint32_t status = SvcExtGetVolumePathNamesForVolumeName(
        volume, paths.data(), static_cast<uint32_t>(paths.size()), &needed);
    if (status == SVC_WIN_BUFFER_TOO_SMALL && needed > paths.size()) {
      paths.assign(needed, u'\0');
      status = SvcExtGetVolumePathNamesForVolumeName(volume, paths.data(), needed, &needed);
    }
    if (status != SVC_OK) return status;
    *mounted = paths.front() != u'\0' ? 1 : 0;
    return SVC_OK;
  }
  char path[kPathBytes];
  SVC_WIN_MOUNT_POINT_FIND find{};
  const uint32_t status = SvcExtFindFirstVolumeMountPoint(volume, sizeof path, path, &find);
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(SvcExtFindVolumeMountPointClose(find.handle));
    *mounted = 1;
    return SVC_OK;
  }
  if (status == SVC_NOT_FOUND) {
    *mounted = 0;
    return SVC_OK;
  }
  return status;
}

uint32_t SvcExtGetBootDriveLetter(uint32_t size, char* letter) {
  if (letter == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  letter[0] = '\0';
  std::vector<char> value(kBootValueBytes);
  if (const uint32_t status =
          SvcExtRegFetchValueString(TRACE_CRITICAL, HKEY_LOCAL_MACHINE, kSetupKey, kSystemPartition,
                                    kBootValueBytes, value.data())) {
    return status;
  }
  for (char16_t drive = u'C'; drive <= u'Z'; ++drive) {
    const char16_t name[] = {drive, u':', u'\0'};
    WCHAR target[kDeviceChars];
    if (QueryDosDeviceW(name, target, kDeviceChars) == 0) continue;
    char text[kDeviceChars * 3];
    if (!oswin::NameFromWide(target, text, sizeof text) || std::strcmp(text, value.data()) != 0) {
      continue;
    }
    const char root[] = {static_cast<char>(drive), ':', '\\', '\0'};
    std::strncpy(letter, root, size - 1);
    letter[size - 1] = '\0';
    return SVC_OK;
  }
  return SVC_WIN_NO_DRIVE_LETTER;
}
