// Windows layer: the message catalogs' files. A resource directory on the world's volumes (a
// Windows path, or a path of this machine beneath a volume's directory) is read through the
// Windows file calls; any other through the Linux layer's (their second names, linuxcalls.txt).
// A catalog opened through Windows travels as its handle with a tag bit that no value of the
// Linux layer's (a descriptor plus one) carries.
#include <cstdint>
#include <cstring>
#include <string>

#include "message_int.h"
#include "oswinkfile.h"
#include "sup/status.h"
#include "winapi.h"

// The Linux layer's bodies, by their second names; hidden, as the library exports none of them.
#pragma GCC visibility push(hidden)
extern "C" {
uint32_t PrvLinuxOpenCatalogFile(const char* name, uint64_t* file);
uint32_t PrvLinuxGetCatalogFileSize(uint64_t file, uint64_t* size);
uint32_t PrvLinuxReadCatalogFile(uint64_t file, uint64_t offset, uint32_t count, void* buffer,
                                 uint32_t* done);
void PrvLinuxCloseCatalogFile(uint64_t file);
}
#pragma GCC visibility pop

namespace {

constexpr uint64_t kWindowsTag = uint64_t{1} << 62;
constexpr uint32_t kPathBytes = 4096;

bool IsWindows(uint64_t file) {
  return (file & kWindowsTag) != 0;
}

HANDLE HandleOf(uint64_t file) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(file & ~kWindowsTag));
}

// The catalog's path as Windows names it; false where the resource directory is beneath no
// volume. A Windows path is joined with Windows' separator.
bool WorldCatalog(const char* name, std::u16string* windows) {
  char directory[kPathBytes];
  if (!PrvResourceDirectory(directory, sizeof directory)) return false;
  const bool drive = directory[0] != '\0' && directory[1] == ':';
  const bool share = directory[0] == '\\' && directory[1] == '\\';
  const std::string path = std::string(directory) + (drive || share ? "\\" : "/") + name;
  return oswin::WorldPath(path.c_str(), windows);
}

}  // namespace

uint32_t OsdOpenCatalogFile(const char* name, uint64_t* file) {
  std::u16string windows;
  if (!WorldCatalog(name, &windows)) return PrvLinuxOpenCatalogFile(name, file);
  *file = 0;
  const HANDLE opened =
      CreateFileW(windows.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return SVC_CATALOG_OPEN;
  const auto value = reinterpret_cast<uintptr_t>(opened);
  if (value == 0 || (value & kWindowsTag) != 0) {
    (void)CloseHandle(opened);
    return SVC_CATALOG_OPEN;
  }
  *file = kWindowsTag | value;
  return SVC_OK;
}

uint32_t OsdGetCatalogFileSize(uint64_t file, uint64_t* size) {
  if (!IsWindows(file)) return PrvLinuxGetCatalogFileSize(file, size);
  *size = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD high = 0;
  const DWORD low = GetFileSize(HandleOf(file), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return SVC_LENGTH_FAILED;
  *size = (uint64_t{high} << 32) | low;
  return SVC_OK;
}

uint32_t OsdReadCatalogFile(uint64_t file, uint64_t offset, uint32_t count, void* buffer,
                            uint32_t* done) {
  if (!IsWindows(file)) return PrvLinuxReadCatalogFile(file, offset, count, buffer, done);
  *done = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (*done < count) {
    const uint64_t place = offset + *done;
    const SVC_QWORD at{static_cast<uint32_t>(place), static_cast<uint32_t>(place >> 32)};
    uint32_t moved = count - *done;
    if (oswin::ReadAt(HandleOf(file), &at, &moved, bytes + *done) != SVC_OK) return SVC_SHORT_READ;
    if (moved == 0) break;
    *done += moved;
  }
  return SVC_OK;
}

void OsdCloseCatalogFile(uint64_t file) {
  if (!IsWindows(file)) {
    PrvLinuxCloseCatalogFile(file);
    return;
  }
  (void)CloseHandle(HandleOf(file));
}
