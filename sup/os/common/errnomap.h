// The run-time library's errno values by symbolic name onto the errno-derived statuses (3011
// to 3056), 0 onto 0: the table the Linux layer maps its calls' errors through and the Windows
// layer offers for the run-time library's, so the two libraries' different numbers give the
// same status.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "sup/status.h"

namespace osmap {

struct ErrorMapping {
  int32_t error;
  uint32_t status;
};

inline constexpr ErrorMapping kErrnoStatuses[] = {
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

template <typename Code, std::size_t N>
constexpr uint32_t Lookup(const ErrorMapping (&table)[N], Code error, uint32_t defaultCode) {
  for (const ErrorMapping& entry : table) {
    if (static_cast<Code>(entry.error) == error) return entry.status;
  }
  return defaultCode;
}

}  // namespace osmap
