// Single files and directories on Windows with the rights backup and restore need: attributes,
// opens for attribute queries, final paths and deletion (the Windows build alone). Paths are
// UTF-8; each is handed to Windows with the long-path prefix. A transaction handle other than
// INVALID_HANDLE_VALUE (all bits set) asks for the transacted calls, reached through KV6Api,
// which throws 105 where Windows lacks them. Failures throw KB::KError with the Windows error
// (type WIN32_ERROR) unless a member says otherwise.
#pragma once

#include "sup++/kstring.h"

namespace KB {
namespace KFileUtil {

// The attributes, or 0xFFFFFFFF where they cannot be read: never throws for that.
KB_EXPORT unsigned long GetFileAttributesNoException(KString const& path, void* const transaction);
// True for a file or a directory of that path.
KB_EXPORT bool DoesFileExist(KString const& path, void* const transaction);
// The attributes; throws (trace class SUP_EXC, the path attached) where they cannot be read.
KB_EXPORT unsigned long GetFileAttributesW(KString const& path, void* const transaction);
// Sets the attributes as given; throws under SUP_EXC.
KB_EXPORT void SetAttributes(KString const& path, unsigned long attributes,
                             void* const transaction);
// A handle for attribute queries (no data access, others may read and write) of an existing
// entry, opened with `flags`; where that is refused, one with read-control access and backup
// semantics, which opens directories too. A missing entry is never created: it throws with
// Windows error 2 (SUP_EXC, the path attached). The caller closes the handle.
KB_EXPORT void* OpenForStat(KString const& path, void* const transaction, unsigned long flags);
// The final path of an open handle; throws under SUP_EXC, 105 where Windows lacks the call and
// 123 where the path is longer than 4,095 UTF-16 units.
KB_EXPORT KString GetFinalPathNameByHandleW(void* const handle, unsigned long flags);
// Deletes a file or an empty directory: a missing path is no error. Its attributes are cleared
// first, so that a read-only, hidden or system file goes too; every step is tried, and the
// last failure is thrown after the "Failed to delete file " line (a directory with entries:
// Windows error 145).
KB_EXPORT void DeleteFileW(KString const& path, void* const transaction);

}  // namespace KFileUtil
}  // namespace KB
