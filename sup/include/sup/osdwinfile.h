// The Windows build's file primitives: files and devices opened from UTF-8 paths and read and
// written at 64-bit offsets, the standard directories, environment expansion, moves, version
// records, links, final paths, UNC names and device I/O controls. Failures map through
// SvcExtMapOsError with the default each names. Only the Windows build (libkrwinsup.so)
// carries them; the Linux build's file calls of these names are in "sup/osdfile.h".
#pragma once

#include "sup/base.h"
#include "sup/txtutil.h"

// A Windows file handle; SVC_INVALID_FILE_HANDLE is the one no open hands out.
typedef void* SVC_FILE_HANDLE;
inline SVC_FILE_HANDLE const SVC_INVALID_FILE_HANDLE =
    reinterpret_cast<SVC_FILE_HANDLE>(~uintptr_t{0});

// The status of every failed move.
constexpr uint32_t SVC_WIN_MOVE_FAILED = 82;
// Windows lacks the resources to record a pending move.
constexpr uint32_t SVC_WIN_NO_SYSTEM_RESOURCES = 156;

// The file-open flags of the file layer, as the Windows calls take them.
enum : uint32_t {
  SVC_WIN_OPEN_ACCESS_MASK = 0x803,  // 1 read, 2 write, 0x800 no data access, else both
  SVC_WIN_OPEN_READ = 0x1,
  SVC_WIN_OPEN_WRITE = 0x2,
  SVC_WIN_OPEN_NO_ACCESS = 0x800,
  SVC_WIN_OPEN_SHARE_MASK = 0x1C,  // 0x04 read, 0x08 write, 0x0C or 0x10 both, else none
  SVC_WIN_OPEN_CREATE = 0x20,      // open, creating when missing
  SVC_WIN_OPEN_REPLACE = 0x40,     // create, replacing an existing file
  SVC_WIN_OPEN_SYNCHRONOUS = 0x100,
  SVC_WIN_OPEN_WRITE_THROUGH = 0x200,
  SVC_WIN_OPEN_SEQUENTIAL = 0x400,
  SVC_WIN_OPEN_LOCK = 0x1000,  // no other open of the file while this one stands
};
// The size of the fixed version record of a file.
constexpr uint32_t SVC_FIXED_VERSION_BYTES = 52;

// CreateFileW (CreateFileA on the Windows 95 family) with its own arguments; the handle, or
// SVC_INVALID_FILE_HANDLE with the thread's last error set.
SUP_EXPORT SVC_FILE_HANDLE SvcExtCreateFile(const char* path, uint32_t access, uint32_t share,
                                            void* security, uint32_t disposition, uint32_t flags,
                                            SVC_FILE_HANDLE templateFile);
// Opens by file-open flags: 0x100 writes synchronously (write-through, never unbuffered, which
// would refuse transfers that are not whole sectors) and 0x1000 shares with no other open.
// *handle is SVC_INVALID_FILE_HANDLE on failure; default 17, 36 for text that is not UTF-8.
SUP_STATUS SvcExtOpenFileEx(const char* path, void* security, uint32_t openFlags,
                            SVC_FILE_HANDLE* handle);
SUP_STATUS SvcExtOpenFile(const char* path, uint32_t openFlags, SVC_FILE_HANDLE* handle);
// Always 0.
SUP_STATUS SvcExtCloseFile(SVC_FILE_HANDLE handle);
// Transfers at the offset, which travels with the call: no file pointer is shared between
// callers of one handle. *count is the bytes moved, 0 on failure; a read at or past the end
// moves 0 bytes and succeeds. 20 for an offset Windows cannot place; else default 18 for
// reading, 19 for writing.
SUP_STATUS SvcExtReadFile(SVC_FILE_HANDLE handle, const SVC_QWORD* offset, uint32_t* count,
                          void* buffer);
SUP_STATUS SvcExtWriteFile(SVC_FILE_HANDLE handle, const SVC_QWORD* offset, uint32_t* count,
                           const void* buffer);
// 36 for a null record.
SUP_STATUS SvcExtGetOffsetFromQword(SVC_QWORD* offset, uint64_t value);
SUP_STATUS SvcExtGetQwordFromOffset(uint64_t* value, const SVC_QWORD* offset);

// The directory into `buffer` of `length` bytes whole, and its length in bytes; 0 and an empty
// buffer where it does not fit or the call fails. These and the expansion take the single-byte
// calls (code page 1252) on the Windows 95 family, as the open and the move do.
SUP_EXPORT uint32_t SvcExtGetTempPath(uint32_t length, char* buffer);
SUP_EXPORT uint32_t SvcExtGetSystemDirectory(uint32_t length, char* buffer);
SUP_EXPORT uint32_t SvcExtGetWindowsDirectory(uint32_t length, char* buffer);
// The text with its "%name%" variables expanded, into `buffer` of `size` bytes whole, and its
// length in bytes; 0 and an empty buffer where it does not fit.
SUP_EXPORT uint32_t SvcExtExpandEnvironmentStrings(const char* text, char* buffer, uint32_t size);
// MoveFileW; 0, or 82 for any failure.
SUP_STATUS SvcExtMoveFile(const char* existing, const char* newPath);
// Asks Windows to move the file to the new path (null: to delete it) at its next start,
// replacing a file of the new name where `replace` is set or the file is deleted. On Windows
// 2000 and older a leading "\\?\" is dropped from both paths. 0; 156 where Windows lacks the
// resources to record it; else the mapped error (default 82). 105 on the Windows 95 family.
SUP_STATUS SvcExtDeferredMoveFile(const char* existing, const char* newPath, uint32_t replace);
// SvcExtDeferredMoveFile(path, null, 1).
SUP_STATUS SvcExtDeferredDeleteFile(const char* path);
// Takes every pending move or deletion of the path of the map (0: the path as it is; a null path
// is empty), or of an entry beneath it, out of the moves Windows carries out at its next start.
// Always 0: a list that cannot be read or written stays as it was.
SUP_STATUS SvcExtRemoveDefferedDeletePath(uint32_t map, const char* path);
// The fixed version record (SVC_FIXED_VERSION_BYTES) of a file's version resource; the Windows
// error itself, unmapped, when either version call fails; 13 (Windows' invalid data) when the
// root block is missing or not a whole record, nothing copied; 36 for a null argument or text
// that is not UTF-8.
SUP_STATUS SvcExtGetFileInfo(const char* path, void* record);
// Through the system's run-time binding: 105 when the function is missing; default 122.
SUP_STATUS SvcExtCreateSymbolicLink(const char* link, const char* target, uint32_t flags);
// The handle's final path into `buffer` of `length` bytes, whole: 123 where it does not fit
// in `length` characters or bytes (the buffer left empty).
SUP_STATUS SvcExtGetFinalPathNameByHandle(SVC_FILE_HANDLE handle, char* buffer, uint32_t length,
                                          uint32_t flags);
SUP_STATUS SvcExtGetFileInformationByHandleEx(SVC_FILE_HANDLE handle, uint32_t informationClass,
                                              void* buffer, uint32_t size);
// The UNC name of a path on a mapped drive into `buffer` of `size` bytes, whole: the call is
// tried three times at most, each with a buffer grown to the size it asked for; 123 where the
// name does not fit `buffer` or the call kept asking for more.
SUP_STATUS SvcExtWNetGetUniversalName(const char* localPath, uint32_t size, char* buffer);
// One DeviceIoControl: 0 when it succeeds, else the last error mapped (default 122, also when
// it fails without one).
SUP_STATUS SvcExtIoctl(SVC_FILE_HANDLE handle, uint32_t code, void* in, uint32_t inSize, void* out,
                       uint32_t outSize, uint32_t* returned, void* overlapped);
// A control without input into *buffer (null or tracked memory), from *size bytes (0: 512)
// doubling while the answer does not fit, up to 16 MiB: 0 with the buffer, which the caller
// releases, and the bytes returned in *size; on failure *buffer is null, 123 past 16 MiB.
SUP_STATUS SvcExtIoctlWithAlloc(SVC_FILE_HANDLE handle, uint32_t code, void** buffer,
                                uint32_t* size);
