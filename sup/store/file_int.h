// Internal side of the file layer: the record behind a FILE handle, the start values of the
// path maps, the state that the kernel's later managers hand over, and the Linux calls the
// layer adds to the OS layer.
#pragma once

#include <atomic>
#include <cstdint>

#include "sup/file.h"

// The object of a FILE handle.
struct _tagSYSFILE {
  uint32_t pathMap;
  char relativePath[256];         // as given at open, cut at a whole character
  char fullPath[SVC_PATH_BYTES];  // local files only
  // Opened beneath its map: where the path beneath the map's directory begins in fullPath, and
  // whether links beneath it are followed; 0 for other files.
  uint32_t beneathAt;
  uint32_t beneathLinks;
  uint32_t openFlags;
  std::atomic<uint32_t> readCount;   // read calls made through the handle
  std::atomic<uint32_t> writeCount;  // write calls made through the handle
  int32_t descriptor;
  uint32_t locked;  // 1 when the open took the file lock
  SVC_HANDLE remoteFile;
  SVC_HANDLE connection;  // 0 for a local file
};
typedef _tagSYSFILE SVC_SYSFILE;

// Files of another node. The remote-file client installs its calls here; until it does, a
// handle opened with a connection fails with 3.
struct PRV_REMOTE_FILE_CALLS {
  uint32_t (*open)(SVC_HANDLE connection, PATH_MAP map, const char* path, SVC_HANDLE* remote);
  uint32_t (*read64)(SVC_HANDLE connection, SVC_HANDLE remote, const SVC_QWORD* offset,
                     uint32_t* count, void* buffer);
  uint32_t (*close)(SVC_HANDLE connection, SVC_HANDLE remote);
};
// Null removes them. The table must outlive every remote handle.
void PrvSetRemoteFileCalls(const PRV_REMOTE_FILE_CALLS* calls);

// A local FILE handle for a relative path opened beneath the map's directory
// (OsdOpenFileBeneath, links as there): for paths from outside, which no link swapped in after
// a check may lead out of the map. 36 for map 0 or one without a directory.
[[nodiscard]] uint32_t PrvOpenFileBeneath(PATH_MAP map, const char* path, uint32_t flags,
                                          uint32_t links, SVC_HANDLE* file);

// Entries at a place a path from outside names: map 0 takes the path as the absolute one it is,
// by the path; any other map a relative path resolved beneath the map's directory, links that
// stay beneath followed (OsdOpenFileBeneath and its kin), so that no link swapped in after a
// check leads out. 36 for a map without a directory and for a path that leads out.
[[nodiscard]] uint32_t PrvOpenFileAt(PATH_MAP map, const char* path, uint32_t flags,
                                     SVC_HANDLE* file);
// A link as the entry is deleted itself.
[[nodiscard]] uint32_t PrvDeleteFileAt(PATH_MAP map, const char* path);
// Both paths at the same place.
[[nodiscard]] uint32_t PrvRenameEntryAt(PATH_MAP map, const char* from, const char* to);
// The directory and its missing parents. Under a map the map's own directory, an absolute one,
// is made by its path (an installation's target need not exist yet); what lies beneath it is
// made beneath it.
[[nodiscard]] uint32_t PrvCreateDirectoryAt(PATH_MAP map, const char* path);

// Copies a file between two places, each either an absolute path (map 0) or a relative path
// opened beneath its map's directory as PrvOpenFileBeneath opens it, links beneath followed:
// the data go into a new file beside the destination, flushed and renamed over it where it
// lies, so that a failed copy leaves the destination as it was and no new file. The
// destination's missing parents are made, beneath the map for a map (its own directory by
// its path). With decompress the source is decompressed as SvcCopyFileEx does. 36 for a path
// that leads out of its map or does not fit with the temporary's suffix.
[[nodiscard]] uint32_t PrvCopyFileBeneath(PATH_MAP sourceMap, const char* sourcePath,
                                          PATH_MAP destinationMap, const char* destinationPath,
                                          uint32_t decompress);

// SvcFindFirst on the directory of a relative path beneath the map's directory (the map's
// directory itself for an empty path), opened as OsdOpenDirectoryBeneath opens it; the record's
// directory names it as a full path. Later steps read from the directory's descriptor. 36 for
// map 0, one without a directory, or a path OsdOpenDirectoryBeneath refuses.
[[nodiscard]] uint32_t PrvFindFirstBeneath(PATH_MAP map, const char* path, const char* pattern,
                                           uint32_t links, SVC_FIND* find);

// The directories derived from the program path (argument 0) at start-up: 3 its directory,
// 2 that with two more entries removed (the install root), 4 root + "resource", 1 the root
// with its last entry removed, then 7, 25, 6 and 11 the root + "log", "help", "config",
// "scripts". 11 is a table copy, so the memory manager must run; the first failure is the
// result. 36 for a null path, with nothing changed.
[[nodiscard]] uint32_t PrvSetPathMapsFromProgramPath(const char* programPath);
// Sets one of the directories that SvcSetPathMap may not or does not change visibly: 1, 2, 3
// and 4 (the resource directory's own setter uses this); 36 for other numbers or a null text.
[[nodiscard]] uint32_t PrvSetFixedPathMap(PATH_MAP map, const char* text);

// The switch of programs that must not write to their medium: while set, the layer changes
// no directories on its own (SvcDeleteDirectoryPattern does nothing).
void PrvSetNoCreateDirectories(uint32_t noCreate);

// The wildcard match of searches (";"-separated list, without case, "*" stops at a "."):
// 0 on a match, 28 without. The name counts up to 258 bytes.
[[nodiscard]] uint32_t PrvMatchFileName(const char* name, const char* patterns);

// Gives the local file `file` the permission bits of the local file `model` (both open), so a
// copy of a program stays runnable and a replaced file keeps who may read it; 105 for a remote
// file.
[[nodiscard]] uint32_t PrvCopyFileMode(SVC_HANDLE model, SVC_HANDLE file);

// A read-only map of a local file as OsdMapFileForReading makes it; 105 for a remote file.
[[nodiscard]] uint32_t PrvMapFileForReading(SVC_HANDLE file, uint64_t length,
                                            const uint8_t** bytes);

// Hands the whole windows that a write of `count` bytes at the offset finished to the disk's
// writing-back without waiting, as every write of a file opened sequential does
// (OsdStartWriteBack); nothing for a remote file or a handle that is gone.
void PrvStartWriteBack(SVC_HANDLE file, uint64_t offset, uint32_t count);

// Start and stop of the file manager. The stop frees every table text of the path maps.
[[nodiscard]] uint32_t PrvInitFileManager(void);
uint32_t PrvDeinitFileManager(void);

// Linux side added by this layer (osuxfilemap.cpp).

// Start and stop of the Linux file layer; nothing to do, 0.
[[nodiscard]] uint32_t OsdInitFileManager(void);
uint32_t OsdDeinitFileManager(void);
// One positioned transfer that leaves the descriptor's position alone: *count becomes the
// bytes moved. An offset of 2^63 or more is 20; other failures as SvcExtReadFile.
[[nodiscard]] uint32_t OsdReadFileAt(int32_t descriptor, const SVC_QWORD* offset, void* buffer,
                                     uint32_t* count);
[[nodiscard]] uint32_t OsdWriteFileAt(int32_t descriptor, const SVC_QWORD* offset, const void* data,
                                      uint32_t* count);
// Hands the whole windows of 8 MiB that a write of `count` bytes at the offset finished to
// the disk's writing-back, without waiting for it: a file written from start to end is then
// on its way to the disk while its writer goes on, and a later flush waits only for the last
// of it. Nothing is reported: the flush that follows reports what failed.
void OsdStartWriteBack(int32_t descriptor, uint64_t offset, uint32_t count);
// Creates a new file named after the path with a unique suffix, in the same directory, with
// the permissions of the file at the path, or where there is none those of the regular file
// at `modeFrom` (null: none), else 0600. The name goes into the buffer; 96 when it does not
// fit; else as SvcExtOpenFile.
[[nodiscard]] uint32_t OsdCreateUniqueFile(const char* path, uint32_t size, char* name,
                                           int32_t* descriptor, const char* modeFrom = nullptr);
// The permission bits (0777) of the open file `from` given to the open file `to`; as
// SvcExtOpenFile on failure.
[[nodiscard]] uint32_t OsdCopyFileMode(int32_t from, int32_t to);
// Forces the directory that holds the path to disk.
[[nodiscard]] uint32_t PrvFlushParent(const char* path);
// Renames the file over the destination; an empty directory there gives way.
[[nodiscard]] uint32_t PrvPlaceFile(const char* temporary, const char* destination);
// The device and inode the path leads to (links followed); both 0 on failure.
[[nodiscard]] uint32_t OsdGetEntryIdentity(const char* path, uint64_t* device, uint64_t* inode);
// Forces the directory's entries to disk; default 122.
[[nodiscard]] uint32_t OsdFlushDirectory(const char* path);
// 0 when no symbolic link on `path` beyond `directory` (its prefix) leads outside the
// directory; 36 when one does or dangles. Entries that do not exist end the check.
[[nodiscard]] uint32_t OsdCheckLinksBeneath(const char* directory, const char* path);
// Deletes the symbolic links directly in the directory (the links, never their targets),
// which searches do not report; the first failure ends it (default 15).
[[nodiscard]] uint32_t OsdDeleteLinks(const char* directory);
// Whether the entry itself is a symbolic link.
bool OsdIsSymbolicLink(const char* path);
// Maps `length` bytes of the file from its start, read-only and shared, so that writes through
// the descriptor show in the map at once; the length may run past the file's end, but bytes
// beyond the end are read only through OsdCopyFromMap (the system faults on them).
[[nodiscard]] uint32_t OsdMapFileForReading(int32_t descriptor, uint64_t length,
                                            const uint8_t** bytes);
void OsdUnmapFile(const uint8_t* bytes, uint64_t length);
// Copies bytes out of such a map; 22 when they lie where the file no longer reaches (another
// program shortened it under the map), the buffer then written in part. The file manager's
// start takes the system's bus error for these copies.
[[nodiscard]] uint32_t OsdCopyFromMap(void* to, const uint8_t* from, uint32_t size);
// Fills the buffer from the system's random source; default 122.
[[nodiscard]] uint32_t OsdFillRandom(void* buffer, uint32_t size);
