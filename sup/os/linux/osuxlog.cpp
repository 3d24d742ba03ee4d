// Linux calls behind the log file: writes and reads at an offset, and the program directory
// that holds the log until another directory is set.
#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "osux_int.h"
#include "osuxcall_int.h"
#include "sup/osd.h"
#include "sup/osdproc.h"
#include "sup/status.h"
#include "trace_int.h"

uint32_t OsdWriteLogFile(int32_t descriptor, uint64_t offset, const void* data, uint32_t count) {
  const auto* bytes = static_cast<const char*>(data);
  uint32_t written = 0;
  while (written < count) {
    ssize_t moved = osux::RetryOnInterrupt([&] {
      return osux::sys::pwrite(descriptor, bytes + written, count - written,
                               static_cast<off_t>(offset + written));
    });
    if (moved < 0) return SvcExtMapOsErrorToSoftbus(errno, SVC_OS_ERROR);
    if (moved == 0) return SVC_SHORT_WRITE;
    written += static_cast<uint32_t>(moved);
  }
  return SVC_OK;
}

uint32_t OsdReadLogFile(int32_t descriptor, uint64_t offset, void* buffer, uint32_t count,
                        uint32_t* done) {
  *done = 0;
  ssize_t got = osux::RetryOnInterrupt(
      [&] { return osux::sys::pread(descriptor, buffer, count, static_cast<off_t>(offset)); });
  if (got < 0) return SvcExtMapOsErrorToSoftbus(errno, SVC_SHORT_READ);
  *done = static_cast<uint32_t>(got);
  return SVC_OK;
}

uint32_t OsdGetProgramDirectory(uint32_t size, char* directory) {
  if (size < 2) return SVC_BUFFER_TOO_SMALL;
  uint32_t status = OsdGetProgramPath(size, directory);
  if (status != SVC_OK) return status;
  char* slash = std::strrchr(directory, '/');
  if (slash == nullptr) return SVC_BAD_PATH;
  slash[slash == directory ? 1 : 0] = '\0';
  return SVC_OK;
}
