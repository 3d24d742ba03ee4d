// The file layer: files as FILE handles (local, or on another node through a connection),
// entries by path map and path, secure erasing, directory searches and walks, and whole-file
// replacement. Paths are resolved with SvcGetPathName ("sup/pathmap.h"); paths that come from
// outside go through SvcGetCheckedPathName first and are then used with map 0.
//
// 64-bit offsets, lengths and sizes travel as SVC_QWORD (low half first).
#pragma once

#include "sup/base.h"
#include "sup/osdfile.h"
#include "sup/pathmap.h"
#include "sup/txtutil.h"
#include "sup/variant.h"

// Open flags beside those of "sup/osdfile.h". Sharing and write-through mean something only
// on other systems; access 0x800 is read and write here. The sequential hint says the file
// is written from start to end: here its writes go on to the disk window by window as they
// finish one, so that its flush waits only for the last of them (a flush still decides what
// has reached the disk).
enum : uint32_t {
  SVC_OPEN_NO_DATA_ACCESS = 0x800,
  SVC_OPEN_SHARE_READ = 0x4,
  SVC_OPEN_SHARE_WRITE = 0x8,
  SVC_OPEN_SHARE_BOTH = 0x10,
  SVC_OPEN_WRITE_THROUGH = 0x200,
  SVC_OPEN_SEQUENTIAL = 0x400,
};

// Files by handle. Every form pins the handle for its duration; two threads that share a
// handle each transfer at their own offset.

// On any failure *file is 0 and no handle remains. A lock that cannot be taken at once is 99.
SUP_STATUS SvcOpenFileEx(SVC_HANDLE connection, PATH_MAP map, const char* path, uint32_t flags,
                         SVC_HANDLE* file);
SUP_STATUS SvcOpenFile(PATH_MAP map, const char* path, uint32_t flags, SVC_HANDLE* file);
// Closes (and with SVC_OPEN_DELETE_ON_CLOSE then deletes) the file and releases the handle;
// the status is the close's.
SUP_STATUS SvcCloseFile(SVC_HANDLE file);
// One read at the offset: *count becomes the bytes read, 0 at the end of the file.
SUP_STATUS SvcReadFileEx(SVC_HANDLE file, uint32_t offset, uint32_t* count, void* buffer);
SUP_STATUS SvcReadFile64Ex(SVC_HANDLE file, const SVC_QWORD* offset, uint32_t* count, void* buffer);
// The same; 18 when fewer bytes than asked were read.
SUP_STATUS SvcReadFile(SVC_HANDLE file, uint32_t offset, uint32_t count, void* buffer);
SUP_STATUS SvcReadFile64(SVC_HANDLE file, const SVC_QWORD* offset, uint32_t count, void* buffer);
// One write at the offset: *count becomes the bytes written; 105 for a remote file.
SUP_STATUS SvcWriteFileEx(SVC_HANDLE file, uint32_t offset, uint32_t* count, const void* data);
SUP_STATUS SvcWriteFile64Ex(SVC_HANDLE file, const SVC_QWORD* offset, uint32_t* count,
                            const void* data);
// The same; 19 when fewer bytes than asked were written.
SUP_STATUS SvcWriteFile(SVC_HANDLE file, uint32_t offset, uint32_t count, const void* data);
SUP_STATUS SvcWriteFile64(SVC_HANDLE file, const SVC_QWORD* offset, uint32_t count,
                          const void* data);
// The 32-bit form gives the low half. 105 for a remote file here and below.
SUP_STATUS SvcGetFileLength(SVC_HANDLE file, uint32_t* length);
SUP_STATUS SvcGetFileLength64(SVC_HANDLE file, SVC_QWORD* length);
SUP_STATUS SvcSetEndOfFile(SVC_HANDLE file, uint32_t length);
SUP_STATUS SvcSetEndOfFile64(SVC_HANDLE file, const SVC_QWORD* length);
// A flush that fails reports its error.
SUP_STATUS SvcFlushFile(SVC_HANDLE file);
// The numbers of read and write calls made through the handle; either pointer may be null.
SUP_STATUS SvcGetFileInfo(SVC_HANDLE file, uint32_t* reads, uint32_t* writes);

// Writes the data as the whole new content of the file: into a fresh file beside it, flushed,
// closed and renamed over the old one, whose content stays until the rename. Any failure is
// reported and leaves no temporary file; after the rename a failed flush of the directory is
// still reported.
SUP_STATUS SvcReplaceFileContents(PATH_MAP map, const char* path, const SVC_QWORD* size,
                                  const void* data);

// The same for content written in pieces: a FILE handle, open for reading and writing, on a
// fresh file beside the path. It takes the permission bits of the file it replaces, or where
// there is none those of the regular file at `modeFrom` (same map; null: owner only). Closing
// the handle with SvcCloseFile abandons the replacement and deletes the fresh file; the old
// file is never touched before the commit.
SUP_STATUS SvcOpenReplacementFile(PATH_MAP map, const char* path, const char* modeFrom,
                                  SVC_HANDLE* file);
// Flushes and closes the handle and renames its file over the path (an empty directory there
// gives way), then flushes the directory. The handle is gone in every case; any failure before
// the rename deletes the fresh file and leaves the old one as it was.
SUP_STATUS SvcCommitReplacementFile(SVC_HANDLE file, PATH_MAP map, const char* path);

// Entries by path.

// Clears the read-only attribute (ignoring a failure), then deletes.
SUP_STATUS SvcDeleteFile(PATH_MAP map, const char* path);
// With `recursive` everything inside goes first; the first failure ends the walk and leaves
// the directory. 36 for a recursive delete of an empty path or of "/".
SUP_STATUS SvcDeleteDirectory(PATH_MAP map, const char* path, uint32_t recursive);
// Deletes every entry directly in the map's directory whose name matches, directories with
// everything inside; failures are skipped. Does nothing when directory changes are switched
// off or the map's directory is empty. Always 0.
SUP_EXPORT uint32_t SvcDeleteDirectoryPattern(PATH_MAP map, const char* pattern);
// Deletes a file or an empty directory at once.
SUP_STATUS SvcDeferredDeleteEntry(PATH_MAP map, const char* path);
// Creates every missing directory on the path; the last entry only with `lastIsDirectory`.
SUP_STATUS SvcCreateDirectory(PATH_MAP map, const char* path, uint32_t lastIsDirectory);
// Both paths under the same map.
SUP_STATUS SvcRenameEntry(PATH_MAP map, const char* oldPath, const char* newPath);
// 0 when both paths (same map, links followed) lead to one entry, 64 when they lead to two,
// else the failure of reaching one (16 when it does not exist).
SUP_STATUS SvcIsSameEntry(PATH_MAP map, const char* first, const char* second);
// 0 when the file or directory exists, 16 otherwise.
SUP_STATUS SvcDoesFileExist(PATH_MAP map, const char* path);
SUP_STATUS SvcDoesFileExistEx(PATH_MAP map, const char* directory, const char* name);
// Attributes are the SVC_ATTRIBUTE_* bits of "sup/osdfile.h"; the pointer may be null.
SUP_STATUS SvcGetEntryAttributes(PATH_MAP map, const char* path, uint32_t* attributes);
SUP_STATUS SvcSetEntryAttributes(PATH_MAP map, const char* path, uint32_t attributes);
SUP_STATUS SvcAddEntryAttribute(PATH_MAP map, const char* path, uint32_t bits);
SUP_STATUS SvcClearEntryAttribute(PATH_MAP map, const char* path, uint32_t bits);
// *size is 0 first; 0 for a directory, else the file's length (low half).
SUP_STATUS SvcGetEntrySize(PATH_MAP map, const char* path, uint32_t* size);
// 0 with length 0 for a directory; the file is opened read-write to be measured.
SUP_STATUS SvcGetFileLengthByPath(PATH_MAP map, const char* path, uint32_t* length);
SUP_STATUS SvcGetFileLengthByPath64(PATH_MAP map, const char* path, SVC_QWORD* length);
// 16 when the entry does not exist.
SUP_STATUS SvcSetEndOfFileByPath(PATH_MAP map, const char* path, uint32_t length);
SUP_STATUS SvcSetEndOfFile64ByPath(PATH_MAP map, const char* path, const SVC_QWORD* length);

// Secure erasing. The callback is asked to write a chunk (operation 1: offset, size, data) or
// to flush (operation 2, no data); it answers 3 for an operation it does not know.
enum : uint32_t {
  SVC_ERASE_WRITE = 1,
  SVC_ERASE_FLUSH = 2,
};
typedef uint32_t (*SVC_ERASE_CALLBACK)(uint32_t operation, const SVC_QWORD* offset, uint32_t size,
                                       const void* data, SVC_VARIANT* user);
// Each pass makes two sweeps over the range: random bytes, then their inverse, each sweep in
// chunks of 1024 bytes and then flushed. The first failing write or flush ends the erase and
// is the result. A length or pass count of 0 does nothing.
SUP_STATUS SvcSecureEraseData64Ex(const SVC_QWORD* offset, const SVC_QWORD* length, uint32_t passes,
                                  SVC_ERASE_CALLBACK callback, SVC_VARIANT* user);
// The same over an open file; a short write fails with 19.
SUP_STATUS SvcSecureEraseData64(SVC_HANDLE file, const SVC_QWORD* offset, const SVC_QWORD* length,
                                uint32_t passes);
SUP_STATUS SvcSecureEraseData(SVC_HANDLE file, uint32_t offset, uint32_t length, uint32_t passes);
// Erases the whole file, then deletes it, also when the erase failed. The result is the first
// failure of measuring, erasing, closing and deleting.
SUP_STATUS SvcSecureDeleteFile(PATH_MAP map, const char* path, uint32_t passes);

// Directory searches. The record belongs to one thread. A name holds a whole entry's name of
// any file system the kernel reads: 255 UTF-16 units of a Windows volume take up to 765 bytes.
enum : uint32_t { SVC_FIND_NAME_BYTES = 766 };
struct _tagSYSFIND {
  uint32_t attributes;             // SVC_ATTRIBUTE_DIRECTORY for a directory, else 0
  SVC_QWORD size;                  // of a file entry; not written for a directory
  char name[SVC_FIND_NAME_BYTES];  // the current entry, without directory
  char pattern[256];    // empty: every entry
  uint32_t open;        // 1 while the directory is open
  void* stream;
  char directory[SVC_PATH_BYTES];  // native path of the searched directory
};
typedef _tagSYSFIND SVC_FIND;

// Patterns are ";"-separated wildcard lists compared without case, where "*" stops at a "."
// of the name; "/" makes the next character literal.

// Clears the record and yields the first matching entry; 64 when there is none. "." and "..",
// and symbolic links, are never reported.
SUP_STATUS SvcFindFirst(PATH_MAP map, const char* directory, const char* pattern, SVC_FIND* find);
// The next matching entry; at the end 64, and the search is closed.
SUP_STATUS SvcFindNext(SVC_FIND* find);
// Closes the search when it is open. Always 0.
SUP_EXPORT uint32_t SvcFindClose(SVC_FIND* find);
// The first entry of the path's directory that matches its last entry (which may hold
// wildcards); the search is closed and the record keeps the entry.
SUP_STATUS SvcFindFile(PATH_MAP map, const char* path, SVC_FIND* find);

enum : uint32_t { SVC_ENUM_RECURSIVE = 0x1 };
// Called for each entry with the map and directory as given, the entry's full path and the
// search record; a result other than 0 ends the walk and becomes its result.
typedef uint32_t (*SVC_ENUM_CALLBACK)(PATH_MAP map, const char* directory, const char* fullPath,
                                      SVC_FIND* find, void* user);
// Calls back for each entry whose full path matches the pattern (every entry for a null or
// empty one); with SVC_ENUM_RECURSIVE it also walks every subdirectory, matching or not.
SUP_STATUS SvcEnumDirectory(PATH_MAP map, const char* directory, const char* pattern,
                            uint32_t flags, SVC_ENUM_CALLBACK callback, void* user);
