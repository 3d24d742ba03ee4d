// Catalog files on Linux: the resource directory they live in, and read-only access to them
// by offset. Stands in for the file layer's path map 4 until that layer exists.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "message_int.h"
#include "osuxcall_int.h"
#include "sup/status.h"
#include "sup/utf8.h"
#include "trace_int.h"

namespace {

constexpr uint32_t kPathSize = 4096;

// Set by tests; empty means the directory of the running program.
char g_resourceDirectory[kPathSize];

int Descriptor(uint64_t file) {
  return static_cast<int>(file - 1);
}

}  // namespace

bool PrvResourceDirectory(char* directory, uint32_t size) {
  if (g_resourceDirectory[0] == '\0') return OsdGetProgramDirectory(size, directory) == SVC_OK;
  Utf8ncpy(directory, g_resourceDirectory, size);
  return true;
}

void PrvSetResourceDirectory(const char* directory) {
  if (directory == nullptr) {
    g_resourceDirectory[0] = '\0';
    return;
  }
  Utf8ncpy(g_resourceDirectory, directory, kPathSize);
}

uint32_t OsdOpenCatalogFile(const char* name, uint64_t* file) {
  *file = 0;
  char directory[kPathSize];
  if (!PrvResourceDirectory(directory, sizeof directory)) return SVC_CATALOG_OPEN;
  char path[kPathSize];
  int length = std::snprintf(path, sizeof path, "%s/%s", directory, name);
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return SVC_CATALOG_OPEN;
  int descriptor = -1;
  do {
    descriptor = osux::sys::open(path, O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return SVC_CATALOG_OPEN;
  *file = static_cast<uint64_t>(descriptor) + 1;
  return SVC_OK;
}

uint32_t OsdGetCatalogFileSize(uint64_t file, uint64_t* size) {
  *size = 0;
  struct stat status;
  if (osux::sys::fstat(Descriptor(file), &status) != 0) return SVC_LENGTH_FAILED;
  *size = static_cast<uint64_t>(status.st_size);
  return SVC_OK;
}

uint32_t OsdReadCatalogFile(uint64_t file, uint64_t offset, uint32_t count, void* buffer,
                            uint32_t* done) {
  *done = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (*done < count) {
    ssize_t got = osux::sys::pread(Descriptor(file), bytes + *done, count - *done,
                                   static_cast<off_t>(offset + *done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return SVC_SHORT_READ;
    if (got == 0) break;
    *done += static_cast<uint32_t>(got);
  }
  return SVC_OK;
}

void OsdCloseCatalogFile(uint64_t file) {
  osux::sys::close(Descriptor(file));
}
