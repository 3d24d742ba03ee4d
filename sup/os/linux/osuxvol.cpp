// Free disk space on Linux: statvfs of the file system that holds a path, in whole MiB.
#include <errno.h>
#include <sys/statvfs.h>

#include <cstring>

#include "osuxcall_int.h"
#include "sup/status.h"
#include "sup/volume.h"
#include "volume_int.h"

namespace {

constexpr uint32_t kPathSize = 4096;

// Path map 0, and any path that begins with "/" after blanks, stand as given; the other
// path maps are the file layer's, which is not there yet, and are not set.
uint32_t ResolvePath(uint32_t pathMap, const char* path, char* resolved) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  const char* start = path + std::strspn(path, " ");
  if (pathMap != 0 && *start != '/') return SVC_BAD_ARGUMENT;
  size_t length = std::strlen(path);
  if (length >= kPathSize) return SVC_BUFFER_TOO_SMALL;
  std::memcpy(resolved, path, length + 1);
  return SVC_OK;
}

}  // namespace

// More than fits is the most that fits: read as 0, a file system of 4 PiB free or more would
// be refused every write for being below its minimum free space.
uint32_t PrvFreeMegabytes(uint64_t blocks, uint64_t blockSize) {
  unsigned __int128 bytes = static_cast<unsigned __int128>(blocks) * blockSize;
  unsigned __int128 megabytes = bytes >> 20;
  return megabytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(megabytes);
}

// Errors of the query are not told apart yet: every failure is a bad path.
uint32_t OsdGetDiskFreeSpace(const char* path, uint32_t* megabytes) {
  *megabytes = 0;
  struct statvfs info;
  int result = 0;
  do {
    result = osux::sys::statvfs(path, &info);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return SVC_BAD_PATH;
  uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  *megabytes = PrvFreeMegabytes(info.f_bavail, unit);
  return SVC_OK;
}

uint32_t SvcGetDiskFreeSpace(uint32_t pathMap, const char* path, uint32_t* megabytes) {
  *megabytes = 0;
  char resolved[kPathSize];
  uint32_t status = ResolvePath(pathMap, path, resolved);
  if (status != SVC_OK) return status;
  return OsdGetDiskFreeSpace(resolved, megabytes);
}
