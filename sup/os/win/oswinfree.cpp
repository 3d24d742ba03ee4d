// Windows layer: the free space of the volume that holds a path, in whole MiB, for the file
// layer's free-space query.
#include <cstring>
#include <string>

#include "oswin_int.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "volume_int.h"

namespace {

constexpr uint32_t kVolumePathBytes = 4097;
constexpr unsigned kMegabyteShift = 20;

// The folder whose volume is asked: the volume's own path where Windows names it, else the
// path without its last entry; a trailing separator goes except from a drive's root ("C:\") and
// network paths.
uint32_t VolumeFolder(const char* path, std::string* folder) {
  folder->assign(kVolumePathBytes, '\0');
  if (SvcExtGetVolumePathName(path, kVolumePathBytes, folder->data()) != SVC_OK) {
    const size_t length = std::strlen(path);
    if (length >= kVolumePathBytes) return SVC_BUFFER_TOO_SMALL;
    std::memcpy(folder->data(), path, length + 1);
    SUP_IGNORE_STATUS(SvcRemovePathEntry(0, folder->data()));
  }
  if (std::strlen(folder->c_str()) > 3 && (*folder)[0] != '\\') {
    SUP_IGNORE_STATUS(SvcRemovePathSep(folder->data()));
  }
  folder->resize(std::strlen(folder->c_str()));
  return SVC_OK;
}

}  // namespace

uint32_t OsdGetDiskFreeSpace(const char* path, uint32_t* megabytes) {
  *megabytes = 0;
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  std::string folder;
  if (const uint32_t status = VolumeFolder(path, &folder)) return status;
  std::u16string wide;
  if (const uint32_t status = oswin::WideFromUtf8(folder.c_str(), &wide)) return status;
  ULARGE_INTEGER freeToCaller{};
  if (!GetDiskFreeSpaceExW(wide.c_str(), &freeToCaller, nullptr, nullptr)) {
    return SvcExtMapOsError(static_cast<int32_t>(GetLastError()), SVC_NOT_HANDLED);
  }
  // More than fits is the most that fits, as on Linux: 0 would read as a full volume.
  const uint64_t whole = freeToCaller.QuadPart >> kMegabyteShift;
  *megabytes = whole > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(whole);
  return SVC_OK;
}
