// Linux OS layer for files: single system calls on descriptors and paths, the Linux side
// of the file layer (open flags, lengths, entries, directory reading), and the disk behind
// a mount point.
//
// SvcExt* wrap one system call each: repeated while it fails with EINTR unless noted, new
// descriptors close-on-exec, a failure mapped through SvcExtMapOsError with default 122.
// Descriptor 0 means "no file". 64-bit offsets and sizes travel as SVC_QWORD (low half
// first).
#pragma once

#include "sup/base.h"
#include "sup/txtutil.h"

struct stat;
struct statvfs;

// flags and mode are the system's open flags and creation mode; *descriptor is 0 on failure.
// A new descriptor is never 0, so that it cannot be taken for "no file".
SUP_STATUS SvcExtOpenFile(const char* path, int32_t flags, uint32_t mode, int32_t* descriptor);
// Descriptor 0 succeeds without a system call. EINTR from close is success: Linux has
// released the descriptor by then, and a repeated close could hit one reused meanwhile.
SUP_STATUS SvcExtCloseFile(int32_t descriptor);
// One transfer; *count becomes the bytes moved (0 at end of file). Short ones are not resumed.
SUP_STATUS SvcExtReadFile(int32_t descriptor, void* buffer, uint32_t* count);
SUP_STATUS SvcExtWriteFile(int32_t descriptor, const void* data, uint32_t* count);

enum : uint32_t {
  SVC_SEEK_START = 0,
  SVC_SEEK_CURRENT = 1,
  SVC_SEEK_END = 2,
};
// *position becomes the new position; from the start, 20 when it is not the one asked for.
SUP_STATUS SvcExtSeekFile(int32_t descriptor, SVC_QWORD* position, uint32_t origin);

enum : uint32_t {
  SVC_LOCK_SHARED = 1,
  SVC_LOCK_EXCLUSIVE = 2,
};
// Advisory whole-file lock, never waiting, made once: 99 when it cannot be taken.
SUP_STATUS SvcExtLockFile(int32_t descriptor, uint32_t kind);
SUP_STATUS SvcExtUnlockFile(int32_t descriptor);

// The system's 64-bit status records. The two status queries are made once.
SUP_STATUS SvcExtStatFile(const char* path, struct stat* record);
SUP_STATUS SvcExtLstatFile(const char* path, struct stat* record);
SUP_STATUS SvcExtStatvfsFile(const char* path, struct statvfs* record);

// Copies between the two-halves form and the system's 64-bit offset; always 0.
SUP_STATUS SvcExtGetOfftFromQword(const SVC_QWORD* source, int64_t* destination);
SUP_STATUS SvcExtGetQwordFromOfft(const int64_t* source, SVC_QWORD* destination);

// Index of the whole disk behind a mount point, counted in the kernel's partition list:
// 17 when the mount table or the list cannot be read, 64 when nothing matches, 126 for a
// device name without "/". *diskIndex is not written unless the partition list was read.
SUP_STATUS SvcExtGetMountPointPhysicalDiskId(const char* mountPoint, uint32_t* diskIndex);

// The file layer's side on Linux. Errors map through the second table (SvcExtMapOsErrorToSoftbus)
// with the default each comment names, unless it says otherwise.

// Open flags of the file layer.
enum : uint32_t {
  SVC_OPEN_ACCESS_MASK = 0x803,  // 1 read, 2 write, anything else read and write
  SVC_OPEN_READ = 0x1,
  SVC_OPEN_WRITE = 0x2,
  SVC_OPEN_CREATE = 0x20,           // create when missing
  SVC_OPEN_CREATE_TRUNCATE = 0x40,  // create, or truncate an existing file
  SVC_OPEN_DELETE_ON_CLOSE = 0x80,  // the file layer deletes the file after its close
  SVC_OPEN_UNBUFFERED = 0x100,      // synchronous data writes
  SVC_OPEN_LOCK = 0x1000,           // advisory lock: shared for read access, else exclusive
  SVC_OPEN_NO_FOLLOW = 0x2000,      // a symbolic link as the last entry fails the open
  SVC_OPEN_CREATE_NEW = 0x4000,     // create; an entry of the name already there fails (3012)
};
// New files get permissions 0600. With SVC_OPEN_LOCK the lock is taken without waiting; when
// it fails the file is closed and the result is 99. *locked tells whether a lock was taken.
// Failures of the open itself as SvcExtOpenFile.
SUP_STATUS OsdOpenFile(const char* path, uint32_t openFlags, int32_t* descriptor, uint32_t* locked);
// The same for a relative path that must stay beneath the directory (a path map's): it is
// resolved from a descriptor of the directory, so that no "..", absolute link or link swapped
// in between a check and the open leads out; links (0 or 1) allows links that stay beneath.
// Where the kernel lacks openat2, the path is walked entry by entry without following any
// link. 36 for an empty or absolute path, an entry "..", and a path that would leave the
// directory or meet a link it may not follow.
SUP_STATUS OsdOpenFileBeneath(const char* directory, const char* path, uint32_t openFlags,
                              uint32_t links, int32_t* descriptor, uint32_t* locked);
// Deletes the entry of a relative path beneath the directory, resolved as the open beneath it
// resolves it; a link as the entry is deleted itself. 36 as for the open.
SUP_STATUS OsdDeleteFileBeneath(const char* directory, const char* path, uint32_t links);
// Removes the empty directory of a relative path beneath the directory, resolved as the open
// beneath it resolves it; a link as the entry is never followed. 36 as for the open; 101 when
// it cannot be removed.
SUP_STATUS OsdRemoveDirectoryBeneath(const char* directory, const char* path, uint32_t links);
// The attributes of the entry of a relative path beneath the directory, read and set as
// OsdGetEntryAttributes and OsdSetEntryAttributes do, on the entry the path resolves to as the
// open beneath the directory resolves it. 36 as for the open.
SUP_STATUS OsdGetEntryAttributesBeneath(const char* directory, const char* path, uint32_t links,
                                        uint32_t* attributes);
SUP_STATUS OsdSetEntryAttributesBeneath(const char* directory, const char* path, uint32_t links,
                                        uint32_t attributes);
// Renames one relative path beneath the directory to another, both resolved as the open
// beneath it resolves them; a link as either last entry is renamed or replaced itself. 36 as
// for the open.
SUP_STATUS OsdRenameBeneath(const char* directory, const char* from, const char* to,
                            uint32_t links);
// Creates the directory of a relative path beneath the directory and its missing parents, each
// made in its parent resolved beneath; one already there is fine, unless it is no directory or
// is reached only through a link leading out (36 as for the open).
SUP_STATUS OsdCreateDirectoryBeneath(const char* directory, const char* path, uint32_t links);
// Removes the directory of a relative path beneath the directory with everything in it,
// resolved as the open beneath it resolves it; inside, each entry is reached from its
// directory's descriptor and no link is ever followed: links are removed themselves. 36 as for
// the open; 101 when the path's last entry is a link or a directory cannot be removed; 96 when
// the tree is deeper than a path can name.
SUP_STATUS OsdDeleteDirectoryTreeBeneath(const char* directory, const char* path, uint32_t links);
// Opens the directory of a relative path beneath the directory for reading as OsdOpenDirectory
// does ("." for the directory itself), resolved as the open beneath it resolves it; entries are
// then read from its descriptor. 36 as for the open; other failures default 64.
SUP_STATUS OsdOpenDirectoryBeneath(const char* directory, const char* path, uint32_t links,
                                   void** stream);
// Releases the lock when one was taken, then closes; the status is the close's.
SUP_STATUS OsdCloseFile(int32_t descriptor, uint32_t locked);
// Default 21.
SUP_STATUS OsdGetFileLength(int32_t descriptor, SVC_QWORD* length);
// Truncates or extends; default 20.
SUP_STATUS OsdSetEndOfFile(int32_t descriptor, const SVC_QWORD* length);
// Forces data and metadata to disk; default 122.
SUP_STATUS OsdFlushFile(int32_t descriptor);

// Entry attributes, the bits of the DOS attribute byte that mean something here.
enum : uint32_t {
  SVC_ATTRIBUTE_READ_ONLY = 0x01,
  SVC_ATTRIBUTE_DIRECTORY = 0x10,
  SVC_ATTRIBUTE_ARCHIVE = 0x20,
};
// Reports 0x10 for a directory and 0x01 when the owner may not write; default 16.
SUP_STATUS OsdGetEntryAttributes(const char* path, uint32_t* attributes);
// 0x01 clears or sets the owner's write permission; 0x20 sets the modification time to now
// (the access time is kept; that change is not checked). Other bits are ignored; default 16.
SUP_STATUS OsdSetEntryAttributes(const char* path, uint32_t attributes);
// An entry as it stands, a symbolic link not followed: its kind, size and times (nanoseconds
// since 1970). Default 16.
enum : uint32_t {
  SVC_ENTRY_FILE = 1,
  SVC_ENTRY_DIRECTORY = 2,
  SVC_ENTRY_LINK = 3,
  SVC_ENTRY_OTHER = 4,
};
struct OSD_ENTRY_STATUS {
  uint32_t kind;
  uint64_t size;
  uint64_t accessTime;
  uint64_t modifyTime;
  uint64_t changeTime;
};
SUP_STATUS OsdGetEntryStatus(const char* path, OSD_ENTRY_STATUS* status);
// Sets the access and modification times of the entry itself, a symbolic link not followed;
// SVC_ENTRY_TIME_KEEP leaves a time as it is. Default 16.
enum : uint64_t { SVC_ENTRY_TIME_KEEP = ~uint64_t{0} };
SUP_STATUS OsdSetEntryTimes(const char* path, uint64_t accessTime, uint64_t modifyTime);
// Default 15.
SUP_STATUS OsdDeleteFile(const char* path);
// Any failure is 101.
SUP_STATUS OsdRemoveDirectory(const char* path);
// Renames or moves within one file system; default 101.
SUP_STATUS OsdRenameEntry(const char* oldPath, const char* newPath);
// Mode 0755; the first table (SvcExtMapOsError), default 102.
SUP_STATUS OsdCreateDirectory(const char* path);

// Directory reading. An empty path opens "/". Open failure: default 64.
SUP_STATUS OsdOpenDirectory(const char* path, void** stream);
// The next entry other than "." and "..", symbolic links skipped: its name cut to nameSize
// bytes at a whole character, attributes 0x10 for a directory (size not written), else 0
// and the size. 64 at the end; a failing read or status query maps with default 64.
SUP_STATUS OsdReadDirectory(void* stream, uint32_t nameSize, char* name, uint32_t* attributes,
                            SVC_QWORD* size);
// The next entry other than "." and "..", symbolic links included: its name and its kind as
// OsdGetEntryStatus gives it (a link not followed), kind 0 for an entry whose status cannot be
// read. 64 at the end; 96 with an empty name for a name that does not fit nameSize (the walk
// may go on); a failing read maps with default 64.
SUP_STATUS OsdReadDirectoryEntry(void* stream, uint32_t nameSize, char* name, uint32_t* kind);
// A null stream succeeds.
SUP_STATUS OsdCloseDirectory(void* stream);
