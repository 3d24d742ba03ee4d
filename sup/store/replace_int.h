// The OS layer's whole-file replacement (every profile commit and the file layer's
// SvcReplaceFileContents), and the home directory of the process's user for the per-user
// settings.
#pragma once

#include <cstdint>

// How a file is replaced whole.
struct OSD_REPLACE_OPTIONS {
  // 1: under an advisory lock on the file's directory, through "<path>.tmp" (a stale one is
  // removed first). 0: no lock, through a temporary of a name of its own beside the file.
  uint32_t lockDirectory;
  uint32_t followLink;  // 1: a path that is a symbolic link is replaced where the link leads
  uint32_t ownerOnly;   // a new file is 0600 with 1, else 0666 less the process's umask
  // Turns an errno into the caller's status (its default SVC_OS_ERROR).
  uint32_t (*mapError)(int32_t error, uint32_t defaultCode);
};

// Replaces the file at `path` (beneath the OS layer's root prefix) with `size` bytes of
// `data`: the bytes go to a temporary file in the same directory, are flushed to disk and
// renamed over the file, and the directory is flushed. The previous file stays untouched until
// the rename; a failure before it removes the temporary file. The new file keeps the mode of
// the regular file it replaces. The lock is waited for, blocking, up to 30 s (52 after that); other
// failures are the mapped errno, 96 for a temporary name that does not fit.
[[nodiscard]] uint32_t OsdReplaceFile(const char* path, const void* data, uint64_t size,
                                      const OSD_REPLACE_OPTIONS* options);

// Makes a profile file's new content from its current bytes (`exists` 0 and no bytes when
// there is no file yet); `data` must stay valid until the merge's caller returns.
typedef uint32_t (*OSD_PROFILE_MERGE)(void* context, const char* current, uint64_t size,
                                      uint32_t exists, const void** data, uint64_t* newSize);

// A profile file, replaced as above with the lock, through "<path>.tmp", links followed and
// kernel statuses; under the lock its current content is read and handed to `merge`, so
// that another process's commit in between is not lost. A status from `merge` ends it with
// the file unchanged.
[[nodiscard]] uint32_t OsdMergeProfileFile(const char* path, uint32_t ownerOnly,
                                           OSD_PROFILE_MERGE merge, void* context);

// The same for a profile at a relative path beneath a map's directory: the profile's own
// directory is opened beneath the map's (as OsdOpenFileBeneath resolves, links that stay
// beneath followed) and carries the lock; the current file is read as OsdOpenFileBeneath
// opens it, and the new one is written beside it there and renamed over its entry, a link in
// its place replaced itself, never written through. 36 for a path that leads out.
[[nodiscard]] uint32_t OsdMergeProfileFileBeneath(const char* directory, const char* path,
                                                  uint32_t ownerOnly, OSD_PROFILE_MERGE merge,
                                                  void* context);

// Test point (sup/fault.h) of the bound of the wait for the directory lock (30 s).
constexpr char kPrvProfileLockWaitPoint[] = "profile lock wait";

// The home directory of the process's real user from the user database, cut at a whole
// character to size bytes with the terminator. 64 and an empty text when the database has no
// entry for the user or the entry has no home directory.
[[nodiscard]] uint32_t OsdGetUserHomeDirectory(uint32_t size, char* buffer);
