// The stand-in's backup calls over the world's volumes: a file's Win32 backup stream read and
// written back, reparse data, hard-link names, short names, encrypted files' raw form and the
// volumes' information.
//
// The backup stream of an entry, in this order, each stream a 20-byte header then its bytes:
//   3 (security)  with process-security: a self-relative descriptor of the entry's owner and
//                 group (the SIDs the world's "accounts" file gives the uid and gid) and a DACL of
//                 allow entries for the owner, the group and Everyone from the permission bits
//                 (read 0x120089, write 0x120116, execute 0x1200A0), then, where any of setuid,
//                 setgid and sticky is set, an allow entry of mask 0 for "S-1-22-3-<bits>"
//   8 (reparse)   a symbolic link's or junction's reparse data, as FSCTL_GET_REPARSE_POINT gives it
//   1 (data)      a file's bytes; none for a file of 0 bytes, a directory or a link
//   9 (sparse)    in place of 1 for a file with holes: one block per data extent (its offset, 8
//                 bytes, then its bytes), and a last block of the offset alone at the file's size;
//                 each header carries STREAM_SPARSE_ATTRIBUTE
// BackupWrite takes the same streams: every header and every descriptor, entry and reparse record
// is checked against its bytes (ERROR_INVALID_DATA); the mode is always applied, the owner and
// group where this machine lets the process. Stream 8 turns the entry the handle opened, an empty
// file or directory, into the link, and a folder mount point's (a volume's name) mounts that
// volume at the directory, which must be empty; a stream of an id it does not know is skipped.
//
// World files:
//   "accounts"   [users] "<uid>=<SID>", [groups] "<gid>=<SID>"; an id without a row is
//                "S-1-22-1-<uid>" or "S-1-22-2-<gid>", and such a SID names the id back
//   "junctions"  one section per drive letter: "<path on the volume>=yes" for each of the volume's
//                symbolic links that is a junction (tag 0xA0000003, a directory) rather than a
//                symbolic link (0xA000000C)
//   "shortnames" one section per drive letter: "<path on the volume>=<short name>", the entries'
//                8.3 names (FindFirstFileW's alternate name, GetShortPathNameW)
//   "attributes" FILE_ATTRIBUTE_ENCRYPTED marks an encrypted file (file.h)
// A link's target maps as its names do: a relative target "../a/b" is "..\a\b" with the relative
// flag, an absolute one beneath a volume "\??\C:\a\b" (print name "C:\a\b"), any other absolute
// one its own path with backslashes. A folder mount point of the world's "volumeset" reads as a
// junction to "\??\Volume{GUID}\" with an empty print name.
#pragma once

#include "w32sim/file.h"
#include "w32sim/security.h"
#include "w32sim/volume.h"

constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD FILE_ATTRIBUTE_ENCRYPTED = 0x4000;
// Opens a link or junction itself, not what it names.
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

constexpr DWORD ERROR_FILE_NOT_ENCRYPTED = 6007;
constexpr DWORD ERROR_INVALID_ACL = 1336;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;

constexpr DWORD BACKUP_DATA = 1;
constexpr DWORD BACKUP_SECURITY_DATA = 3;
constexpr DWORD BACKUP_REPARSE_DATA = 8;
constexpr DWORD BACKUP_SPARSE_BLOCK = 9;
constexpr DWORD STREAM_SPARSE_ATTRIBUTE = 0x8;
// A stream's header; the name's bytes (dwStreamNameSize) follow at byte 20, then the data.
struct WIN32_STREAM_ID {
  DWORD dwStreamId;
  DWORD dwStreamAttributes;
  LARGE_INTEGER Size;
  DWORD dwStreamNameSize;
  WCHAR cStreamName[1];
};
constexpr DWORD W32SIM_STREAM_HEADER_SIZE = 20;
static_assert(offsetof(WIN32_STREAM_ID, cStreamName) == W32SIM_STREAM_HEADER_SIZE);

// The context is made by the first call and freed by a call with `abort` TRUE. A read gives 0
// bytes at the end of the stream.
W32SIM_API BOOL BackupRead(HANDLE file, BYTE* buffer, DWORD count, DWORD* read, BOOL abort,
                           BOOL processSecurity, LPVOID* context);
W32SIM_API BOOL BackupWrite(HANDLE file, BYTE* buffer, DWORD count, DWORD* written, BOOL abort,
                            BOOL processSecurity, LPVOID* context);

constexpr DWORD FSCTL_GET_REPARSE_POINT = 0x900A8;
constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;
constexpr ULONG SYMLINK_FLAG_RELATIVE = 0x1;
constexpr DWORD MAXIMUM_REPARSE_DATA_BUFFER_SIZE = 16384;
// The reparse record: tag, data length (the bytes after these 8), reserved; then, for a symbolic
// link, substitute-name offset and length, print-name offset and length (bytes into the path
// buffer), flags, the path buffer; a mount point has no flags.
struct REPARSE_DATA_BUFFER {
  ULONG ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  ULONG Flags;  // the mount point's path buffer begins here
};
constexpr DWORD W32SIM_REPARSE_HEADER_SIZE = 8;

// Every name of the file's hard links beneath its volume, "\dir\name" without the drive; the
// given path's first. Lengths count units with the terminator; ERROR_MORE_DATA with the length
// needed, ERROR_HANDLE_EOF after the last. FindClose ends the search.
W32SIM_API HANDLE FindFirstFileNameW(LPCWSTR path, DWORD flags, DWORD* length, LPWSTR name);
W32SIM_API BOOL FindNextFileNameW(HANDLE find, DWORD* length, LPWSTR name);

// Gives the entry of a handle opened with DELETE or write access the short name (an empty name
// takes it away); needs SeRestorePrivilege enabled. A name that is no valid 8.3 name:
// ERROR_INVALID_PARAMETER; one another entry of the directory holds (its long or short name):
// ERROR_ALREADY_EXISTS.
W32SIM_API BOOL SetFileShortNameW(HANDLE file, LPCWSTR shortName);
// The long form of an existing path: each entry named by its long name, where the path gives its
// short name. Sizes count units; the units written, or the room needed with the terminator
// where it does not fit; 0 with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND for a path that is
// not there.
W32SIM_API DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD size);
// A new name for an existing file on the same volume (ERROR_NOT_SAME_DEVICE across volumes,
// ERROR_ALREADY_EXISTS for a name that is taken, ERROR_ACCESS_DENIED for a directory).
W32SIM_API BOOL CreateHardLinkW(LPCWSTR link, LPCWSTR existing, SECURITY_ATTRIBUTES* security);

// Raw form of an encrypted file: "W32SIMRAW" and a version byte 1, 6 bytes 0, the file's size
// (8 bytes, little-endian; 0 for a directory), then its bytes each XORed with 0xA5. Export blocks
// are at most 65536 bytes; the import callback is offered 65536 bytes at a time and ends the
// stream with a length of 0. A raw open to read a file the side table does not mark encrypted
// fails with ERROR_FILE_NOT_ENCRYPTED; an import makes the file (or directory) marked encrypted,
// replacing an existing one only with OVERWRITE_HIDDEN where it is hidden.
constexpr ULONG CREATE_FOR_IMPORT = 0x1;
constexpr ULONG CREATE_FOR_DIR = 0x2;
constexpr ULONG OVERWRITE_HIDDEN = 0x4;
constexpr DWORD W32SIM_RAW_HEADER_SIZE = 24;
constexpr DWORD W32SIM_RAW_BLOCK = 65536;
using PFE_EXPORT_FUNC = DWORD (*)(BYTE* data, void* context, ULONG length);
using PFE_IMPORT_FUNC = DWORD (*)(BYTE* data, void* context, ULONG* length);
W32SIM_API DWORD OpenEncryptedFileRawW(LPCWSTR path, ULONG flags, void** context);
W32SIM_API DWORD ReadEncryptedFileRaw(PFE_EXPORT_FUNC callback, void* callbackContext,
                                      void* context);
W32SIM_API DWORD WriteEncryptedFileRaw(PFE_IMPORT_FUNC callback, void* callbackContext,
                                       void* context);
W32SIM_API void CloseEncryptedFileRaw(void* context);
// Marks an existing file or directory encrypted, or no longer so: on a volume whose flags lack
// FILE_SUPPORTS_ENCRYPTION ERROR_NOT_SUPPORTED, a read-only entry ERROR_FILE_READ_ONLY, a
// volume's root ERROR_ACCESS_DENIED. Entries made in an encrypted directory later are not
// encrypted by it.
constexpr DWORD ERROR_FILE_READ_ONLY = 6009;
W32SIM_API BOOL EncryptFileW(LPCWSTR path);
W32SIM_API BOOL DecryptFileW(LPCWSTR path, DWORD reserved);

// A volume's root ("C:\", a folder mount point, "\\?\Volume{GUID}\"): its label, serial, longest
// name, flags and file system, from the volume's "volumeset" section ("label", "serial" hex,
// "filesystem" default "NTFS", "flags" default those below; the serial defaults to the GUID's
// first eight digits); a drive without a section has the defaults and serial 0x4B520000 + its
// letter.
constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x1;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x2;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x4;
constexpr DWORD FILE_PERSISTENT_ACLS = 0x8;
constexpr DWORD FILE_SUPPORTS_SPARSE_FILES = 0x40;
constexpr DWORD FILE_SUPPORTS_REPARSE_POINTS = 0x80;
constexpr DWORD FILE_SUPPORTS_ENCRYPTION = 0x20000;
constexpr DWORD FILE_SUPPORTS_HARD_LINKS = 0x400000;
W32SIM_API BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR label, DWORD labelSize, DWORD* serial,
                                      DWORD* maxComponent, DWORD* flags, LPWSTR fileSystem,
                                      DWORD fileSystemSize);
// Sets the label of a volume the world's "volumeset" records (its "label" key; a null or empty
// label removes it), at most W32SIM_LABEL_UNITS units (else ERROR_LABEL_TOO_LONG); a drive
// without a record keeps no label (ERROR_NOT_SUPPORTED).
constexpr DWORD W32SIM_LABEL_UNITS = 32;
constexpr DWORD ERROR_LABEL_TOO_LONG = 154;
W32SIM_API BOOL SetVolumeLabelW(LPCWSTR root, LPCWSTR label);
// The space of the volume's directory on this machine, in 4,096-byte clusters of 512-byte
// sectors (counts clamped to 32 bits); a volume record's "free" and "total" (bytes) stand in for
// this machine's figures.
W32SIM_API BOOL GetDiskFreeSpaceW(LPCWSTR root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                  DWORD* freeClusters, DWORD* totalClusters);
// The same in bytes for the volume that holds a directory (any path of it, as GetVolumePathNameW
// finds the volume), free to the caller, in all and free in all; a null answer is not written.
W32SIM_API BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* freeToCaller,
                                    ULARGE_INTEGER* total, ULARGE_INTEGER* totalFree);
