// The stand-in's encryption switch of a file or directory (backup.h): the side table's encrypted
// mark set or cleared on an entry of a volume that supports encryption. The bytes stay as they
// are on this machine; only the raw form scrambles them.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "file_int.h"
#include "w32sim/backup.h"
#include "w32sim/world.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// Sets or clears the encrypted attribute for EncryptFileW and DecryptFileW, which both go through
// SetEncrypted. That resolves the path, refuses a root and whatever is neither file nor directory,
// asks the volume whether it supports encryption, and then changes the stored attributes. Failures
// leave through FailWith, which sets the last error and returns FALSE, except a failed
// GetVolumeInformationW, whose own error stands.
BOOL FailWith(DWORD error) {
  SetLastError(error == W32SIM_FAIL_WITHOUT_ERROR ? ERROR_SUCCESS : error);
  return FALSE;
}

BOOL SetEncrypted(const char* call, LPCWSTR path, bool encrypted) {
  {
    // Held for the entry of the call alone; it is free again before the path and volume calls
    // below.
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall(call)) return FailWith(error);
  }
  WindowsPath parsed;
  DWORD error = path != nullptr ? ParseWindowsPath(path, &parsed) : ERROR_INVALID_PARAMETER;
  if (error == ERROR_SUCCESS && parsed.drive == 0) error = ERROR_FILE_NOT_FOUND;
  ResolvedPath entry;
  if (error == ERROR_SUCCESS) error = ResolvePath(parsed, true, &entry);
  if (error != ERROR_SUCCESS) return FailWith(error);
  if (entry.IsRoot()) return FailWith(ERROR_ACCESS_DENIED);
  struct stat status {};
  if (fstatat(entry.parent, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailWith(ErrorFromErrno(errno));
  }
  // The status is that of the last name itself, so a symbolic link there is refused as well.
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return FailWith(ERROR_ACCESS_DENIED);
  const char16_t root[] = {entry.drive, u':', u'\\', 0};
  DWORD flags = 0;
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return FALSE;
  if ((flags & FILE_SUPPORTS_ENCRYPTION) == 0) return FailWith(ERROR_NOT_SUPPORTED);
  const bool directory = S_ISDIR(status.st_mode);
  const DWORD held =
      StoredAttributes(entry.drive, entry.relative, directory ? 0 : FILE_ATTRIBUTE_ARCHIVE);
  if ((held & FILE_ATTRIBUTE_READONLY) != 0) return FailWith(ERROR_FILE_READ_ONLY);
  const DWORD attributes =
      encrypted ? held | FILE_ATTRIBUTE_ENCRYPTED : held & ~DWORD{FILE_ATTRIBUTE_ENCRYPTED};
  // An entry already in the wanted state succeeds without a write.
  if (attributes == held) return TRUE;
  error = StoreAttributes(entry.drive, entry.relative, attributes, true);
  return error == ERROR_SUCCESS ? TRUE : FailWith(error);
}

}  // namespace

BOOL EncryptFileW(LPCWSTR path) {
  return SetEncrypted("EncryptFileW", path, true);
}

BOOL DecryptFileW(LPCWSTR path, DWORD) {
  return SetEncrypted("DecryptFileW", path, false);
}
