// The agent utility library's Windows helpers, in the Windows build alone (agentlib_win):
// directory searches and entry facts, attributes, deletes, writable and temporary directories,
// volume facts and labels, moves and deletes at the next start with the pending-rename values
// kept from a registry restore, and the safe-boot test. Paths are UTF-8; the calls take them as
// UTF-16. On failure outputs are cleared (attributes all ones where a Part says so).
#pragma once

#include <cstdint>

#include "utl.h"
#include "w32sim/file.h"

enum : uint32_t {
  UTL_STATUS_NO_MORE_ENTRIES = 2,
  UTL_STATUS_SEARCH_FAILED = 64,
  UTL_STATUS_DELETE_FAILED = 98,
  UTL_STATUS_NO_FEATURE = 3027,
  UTL_NAME_BYTES = 256,
  UTL_INVALID_ATTRIBUTES = 0xFFFFFFFF,
  // Windows' version of 2000 and of XP, as the support library counts them.
  UTL_VERSION_2000 = 0x500,
  UTL_VERSION_XP = 0x501,
};

// A directory entry of the searches and of UtlGetEntryInfo; callers clear it to zero first.
struct UTL_ENTRY {
  uint32_t attributes;
  uint64_t size;
  char name[UTL_NAME_BYTES];
  char pattern[UTL_NAME_BYTES];  // empty: "*"
  uint32_t searching;            // a search is open on `search`
  HANDLE search;
  WIN32_FIND_DATAW find;
};

// Searches dir for the entry's pattern, "." and ".." passed over; 2 after the last entry, other
// failures mapped (default 64). A first search that fails is closed.
[[nodiscard]] uint32_t UtlFindFirst(const char* dir, UTL_ENTRY* entry);
[[nodiscard]] uint32_t UtlFindNext(UTL_ENTRY* entry);
void UtlFindClose(UTL_ENTRY* entry);
// The facts of one entry: a root from its handle opened with backup semantics, not following a
// reparse point (else its attributes alone; else attributes all ones and 16); any other path by
// a search of its parent. A root's entry name is the path given. 3022 for missing arguments.
[[nodiscard]] uint32_t UtlGetEntryInfo(const char* path, UTL_ENTRY* entry);
// The raw attributes (all ones on failure): 0, 99 when access was denied, else 16.
[[nodiscard]] uint32_t UtlGetFileAttributes(const char* path, uint32_t* attributes);
[[nodiscard]] uint32_t UtlSetFileAttributes(const char* path, uint32_t attributes);
// 1 unless reading the attributes gives 16.
uint32_t UtlPathExists(const char* path);
// Deletes a file, its attributes first set to normal with resetAttributes; 3022 for an empty
// path, a failure mapped with default 98.
[[nodiscard]] uint32_t UtlDeleteFile(const char* path, uint32_t resetAttributes);
// 0 when a file can be made in the directory and deleted again, else 16.
[[nodiscard]] uint32_t UtlIsDirectoryWritable(const char* dir);
// The system's temporary directory, or the product's (path map 5) where that is unreadable,
// longer than 4097 bytes or not writable; always ending with a separator.
[[nodiscard]] uint32_t UtlGetTempDirectory(uint32_t traceClass, uint32_t size, char* out);

// A volume's label, serial, longest name, file-system flags and name, into outputs of the given
// sizes in bytes (each may be null): 1 on success, else 0 with "Ofs: Failed to get volume
// label on %s (%d)" (class 212).
uint32_t UtlGetVolumeInformation(const char* root, char* label, uint32_t labelSize,
                                 uint32_t* serial, uint32_t* maxComponent, uint32_t* fsFlags,
                                 char* fsName, uint32_t fsNameSize);
// 0 or the mapped last error.
[[nodiscard]] uint32_t UtlSetVolumeLabel(const char* root, const char* label);
// The volume-path function a module binds (the file-system agent at its start); null unbinds.
using UTL_VOLUME_PATH_FUNCTION = BOOL (*)(LPCWSTR path, LPWSTR root, DWORD units);
void UtlBindVolumePathFunction(UTL_VOLUME_PATH_FUNCTION function);
// The root of the volume that holds a path by the bound function: 40 before Windows 2000 or
// unbound, else the mapped last error.
[[nodiscard]] uint32_t UtlGetVolumeNameForPath(const char* path, uint32_t size, char* out);
// 0 when the volume holding the path has any of the file-system flags, else 3027 (also when its
// root cannot be read).
[[nodiscard]] uint32_t UtlVolumeSupports(const char* path, uint32_t flags);
// The value in KiB; all ones when that needs more than 32 bits.
void UtlToKilobytes(uint64_t value, uint32_t* out);

// The space of the volume that holds a path (its volume path, else the path, with a separator):
// free to the caller, in all and free in all; 0 or the mapped failure. UtlGetDiskTotals gives
// the first and the last.
[[nodiscard]] uint32_t UtlGetDiskFreeSpace(const char* path, uint64_t* freeToCaller,
                                           uint64_t* total, uint64_t* free);
[[nodiscard]] uint32_t UtlGetDiskTotals(const char* path, uint64_t* freeToCaller, uint64_t* free);
// The sum of the lengths of the disk extents of a fixed drive's volume: 3 for a drive of another
// type, 40 before XP. UtlGetVolumeSize: the volume's bytes in all, and the extent sum as its
// size where that is known, else the total.
[[nodiscard]] uint32_t UtlGetVolumeExtentsSize(const char* path, uint64_t* size);
[[nodiscard]] uint32_t UtlGetVolumeSize(const char* path, uint64_t* total, uint64_t* size);
// The targets of a DOS device name (a trailing separator dropped) as a UTF-8 multi-string the
// caller frees with Rel_SvcReleaseMemory: 16 for a name that is not defined, else 14 where the
// targets do not fit 4,098 units and 15 for any other failure, each with its line.
[[nodiscard]] uint32_t UtlQueryDosDevice(const char* name, char** list);
// The first drive, "A:" to "Z:", one of whose targets begins the device path as whole entries:
// the drive with a separator and that target with one. 3 outside the NT family, 2 when no drive
// maps it.
[[nodiscard]] uint32_t UtlFindDriveOfDevice(const char* devicePath, uint32_t targetSize,
                                            char* target, uint32_t driveSize, char* drive);
// The path's device prefix replaced by its drive, in place; 3020 when no drive maps it.
[[nodiscard]] uint32_t UtlDevicePathToDrivePath(uint32_t size, char* path);
// The index-th hive of the machine's hive list (the values of HKLM
// "SYSTEM\\CurrentControlSet\\Control\\hivelist", in their order, counting from 0): its key and its
// file's drive path, expanded; a hive held in memory alone (no file) or whose device no drive maps
// is passed over. Outside the NT family 0 is the Windows directory's "SYSTEM.DAT" and 1 its
// "USER.DAT". 2 past the last.
[[nodiscard]] uint32_t UtlGetHivePath(uint32_t index, uint32_t keySize, char* key, uint32_t size,
                                      char* path);
// The file of the first hive whose last component (of its key with byKey, else of its file)
// is `name`, without case; 2 for none.
[[nodiscard]] uint32_t UtlFindHivePath(const char* name, uint32_t byKey, uint32_t size, char* path);
[[nodiscard]] uint32_t UtlFindHiveByFileName(const char* name, uint32_t size, char* path);
[[nodiscard]] uint32_t UtlFindHiveByKeyName(const char* name, uint32_t size, char* path);
// 1 when the hive list holds the hive `name` (its key's last component) without a file, held
// in memory alone; else 0.
uint32_t UtlIsVolatileHive(const char* name);
// 1 when a replacement of the SYSTEM hive waits for the next start: its ".NEW" file's log
// (the hive's file with the extension ".NEW", then ".LOG") held by the system (a sharing or
// lock violation when opened for reading without sharing); outside the NT family when the
// ".NEW" file exists. Else 0.
uint32_t UtlIsHiveReplacePending();

// Whether both paths stand as entries of the pending renames Windows carries out at its next
// start ("PendingFileRenameOperations", then "...2" and "...3", stopping at the first result
// other than 2); each entry compared without case past a leading "\??\" or "\\?\" (and a
// "!" of a replacing move). 0 when both occur, 2 when not (with its line), else the read's
// status; 14 past 983,339 bytes of one value.
[[nodiscard]] uint32_t UtlFindPendingRename(const char* destination, const char* source);

// Moves `source` onto `destination` at the next start (3022 for a missing path), then keeps the
// pending-rename values from a registry restore; a failure writes its CRITICAL line and the
// same at traceClass.
[[nodiscard]] uint32_t UtlDeferredMoveFile(uint32_t traceClass, const char* source,
                                           const char* destination, uint32_t resetAttributes);
// Deletes `path` at the next start, its attributes reset, the same way.
[[nodiscard]] uint32_t UtlDeferredDeleteFile(uint32_t traceClass, const char* path);
// Resets the path's attributes (with resetAttributes) and asks the registry agent to keep both
// pending-rename values, the second only when the first notice went through. Always 0.
uint32_t UtlProtectPendingRenames(uint32_t traceClass, const char* path, uint32_t resetAttributes);
// 1 when Windows started in a safe mode (its clean-boot metric above 0).
uint32_t UtlIsSafeBoot();
