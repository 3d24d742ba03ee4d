// Linux OS layer: the two tables that turn errno values into the kernel's status codes.
#include <cerrno>

#include "errnomap.h"
#include "sup/osd.h"
#include "sup/status.h"

namespace {

using osmap::ErrorMapping;
using osmap::Lookup;

// Onto the kernel's general codes, as the file layer reports them; 0 is not special here.
constexpr ErrorMapping kKernelErrors[] = {
    {EPERM, SVC_ACCESS_DENIED}, {ENOENT, SVC_NOT_FOUND},     {EBADF, SVC_INVALID_HANDLE},
    {ENOMEM, SVC_NO_MEMORY},    {EACCES, SVC_ACCESS_DENIED}, {EFAULT, SVC_BAD_ARGUMENT},
    {ENOTDIR, SVC_BAD_PATH},    {EROFS, SVC_ACCESS_DENIED},  {ENAMETOOLONG, SVC_BAD_PATH},
    {ELOOP, SVC_BAD_PATH},
};

}  // namespace

uint32_t SvcExtMapOsError(int32_t error, uint32_t defaultCode) {
  return Lookup(osmap::kErrnoStatuses, error, defaultCode);
}

uint32_t SvcExtMapOsErrorToSoftbus(int32_t error, uint32_t defaultCode) {
  return Lookup(kKernelErrors, error, defaultCode);
}
