// Linux OS layer: the two tables that turn errno values into the kernel's status codes.
#include <cerrno>

#include "sup/osd.h"
#include "sup/status.h"

namespace {

struct ErrorMapping {
  int32_t error;
  uint32_t status;
};

// Onto the errno-derived range; no error is success.
constexpr ErrorMapping kOsErrors[] = {
    {0, SVC_OK},
    {EPERM, SVC_OS_NOT_PERMITTED},
    {ENOENT, SVC_OS_NO_ENTRY},
    {E2BIG, SVC_OS_ARGUMENTS_TOO_LONG},
    {EBADF, SVC_OS_BAD_DESCRIPTOR},
    {ENOMEM, SVC_NO_MEMORY},
    {EACCES, SVC_OS_ACCESS},
    {EFAULT, SVC_OS_INVALID},
    {EBUSY, SVC_OS_ACCESS},
    {EEXIST, SVC_OS_EXISTS},
    {ENOTDIR, SVC_OS_NOT_DIRECTORY},
    {EINVAL, SVC_OS_INVALID},
    {ENFILE, SVC_OS_TOO_MANY_FILES},
    {EMFILE, SVC_OS_TOO_MANY_FILES},
    {EFBIG, SVC_OS_FILE_TOO_LARGE},
    {ENOSPC, SVC_OS_NO_SPACE},
    {EROFS, SVC_READ_ONLY},
    {EDEADLK, SVC_OS_DEADLOCK},
    {ENAMETOOLONG, SVC_OS_NAME_TOO_LONG},
    {ENOSYS, SVC_OS_NOT_IMPLEMENTED},
};

// Onto the kernel's general codes, as the file layer reports them; 0 is not special here.
constexpr ErrorMapping kKernelErrors[] = {
    {EPERM, SVC_ACCESS_DENIED}, {ENOENT, SVC_NOT_FOUND},     {EBADF, SVC_INVALID_HANDLE},
    {ENOMEM, SVC_NO_MEMORY},    {EACCES, SVC_ACCESS_DENIED}, {EFAULT, SVC_BAD_ARGUMENT},
    {ENOTDIR, SVC_BAD_PATH},    {EROFS, SVC_ACCESS_DENIED},  {ENAMETOOLONG, SVC_BAD_PATH},
    {ELOOP, SVC_BAD_PATH},
};

template <size_t N>
uint32_t Lookup(const ErrorMapping (&table)[N], int32_t error, uint32_t defaultCode) {
  for (const ErrorMapping& entry : table) {
    if (entry.error == error) return entry.status;
  }
  return defaultCode;
}

}  // namespace

uint32_t SvcExtMapOsError(int32_t error, uint32_t defaultCode) {
  return Lookup(kOsErrors, error, defaultCode);
}

uint32_t SvcExtMapOsErrorToSoftbus(int32_t error, uint32_t defaultCode) {
  return Lookup(kKernelErrors, error, defaultCode);
}
