// The stand-in's file calls: files, directories, attributes, searches and device controls on
// the world's volumes, each a directory of this machine beneath the world's own directory.
//
// World files:
//   "drives"      [drives] one key per drive letter: the volume's directory, relative to the
//                 world's directory ("C=volumes/c"); an absolute directory or one with ".."
//                 names no volume
//   "attributes"  one section per drive letter: "<path on the volume>=<hex attributes>" for
//                 the read-only, hidden, system, archive and temporary bits the volume's files
//                 cannot hold themselves; a file without an entry is an archive, a directory
//                 has none
//   "devices"     one section per DOS device ("\\.\Tape0"): "control.<hex code>" answers that
//                 control with the value's bytes, "error.<hex code>" fails it with that error
//                 (0 as well: a driver that fails without one)
//   "versions"    one section per file path: "fixed" the bytes of the file's fixed version
//                 record, which the version calls hand out as the root block
//
// Paths are "C:\dir\name" (either separator, "\\?\" in front allowed) or "\\.\Device". Every
// path opens beneath its volume's directory, entry by entry: ".." and symbolic links are
// refused, so nothing outside the volume is reached. Names fold letter case, unless the open
// asks for FILE_FLAG_POSIX_SEMANTICS. A name Windows cannot hold maps reversibly: a byte that
// is not UTF-8 is the unit U+DC00 + byte, and a character Windows reserves in names
// (< > : " / \ | ? * and the control characters) is U+F000 + character.
// Reads and writes with an OVERLAPPED record carry their own offset; a read at or past the end
// fails with ERROR_HANDLE_EOF. Handles are small multiples of four, as Windows' are, so that a
// handle fits 32 bits.
#pragma once

#include "w32sim/system.h"

using PLONG = LONG*;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};
struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 32 && offsetof(OVERLAPPED, Offset) == 16);
constexpr DWORD MAX_PATH = 260;
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAW) == 592 && offsetof(WIN32_FIND_DATAW, cFileName) == 44);

// GetFileInformationByHandle's record: the volume's serial number as GetVolumeInformationW
// gives it and the entry's inode as its file index, so together they name one entry.
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);

// The attribute record of the attribute queries (level GetFileExInfoStandard).
constexpr int32_t GetFileExInfoStandard = 0;
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36);

// Errors of the file calls.
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_BAD_NETPATH = 53;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// Access rights, the generic ones and those of files.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD FILE_READ_DATA = 0x1;
constexpr DWORD FILE_WRITE_DATA = 0x2;
constexpr DWORD FILE_APPEND_DATA = 0x4;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x80;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x100;
constexpr DWORD DELETE = 0x10000;
constexpr DWORD READ_CONTROL = 0x20000;
constexpr DWORD SYNCHRONIZE = 0x100000;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
// What a volume holds that is no file, directory or link (a FIFO, a socket, a device node):
// searches find it with this attribute alone.
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x1000;
constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000;
// The sector size of a volume whose disk gives no other; unbuffered transfers move whole
// sectors of the file's volume, offsets, sizes and buffers aligned to them.
constexpr DWORD W32SIM_SECTOR_SIZE = 512;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// GetFinalPathNameByHandleW's volume forms.
constexpr DWORD VOLUME_NAME_DOS = 0x0;
constexpr DWORD VOLUME_NAME_NONE = 0x4;

// A new object's security and whether its handle is inherited. For CreateFileW the
// descriptor (absolute or self-relative, as registry.h and security.h build them) is the new
// file's security and is ignored when the file exists: its owner, where given, must be the
// process (ERROR_INVALID_OWNER), and its DACL's allow entries for the owner (the token's user,
// the world's SID of this machine's user, or OWNER RIGHTS), the process's group and Everyone
// give the mode of the file beneath the volume, as SetNamedSecurityInfoW maps them (security.h).
// A descriptor without a DACL leaves the default, 0644; a null DACL lets everyone in (0777).
// The file never carries more than that mode on its way.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};

W32SIM_API HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share,
                              SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                              HANDLE templateFile);
// The single-byte form takes code page 1252.
W32SIM_API HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                              DWORD disposition, DWORD flags, HANDLE templateFile);
// An anonymous pipe: its read and write ends as handles of ReadFile, WriteFile and
// CloseHandle, over a pipe of this machine whose buffer holds `size` bytes (0: 4,096; rounded up
// to whole pages). A read gives what the pipe holds, waiting for the first byte; a write waits
// until all its bytes are in. Once the other end is closed, ERROR_BROKEN_PIPE (a read: after
// the bytes left were read).
constexpr DWORD ERROR_BROKEN_PIPE = 109;
W32SIM_API BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, SECURITY_ATTRIBUTES* security,
                           DWORD size);
// For tests: the bytes a pipe end's buffer holds (0 for a handle that is none).
W32SIM_API DWORD W32SimPipeCapacity(HANDLE end);
W32SIM_API BOOL CloseHandle(HANDLE handle);
W32SIM_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, DWORD* read,
                         OVERLAPPED* overlapped);
W32SIM_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, DWORD* written,
                          OVERLAPPED* overlapped);
W32SIM_API DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
W32SIM_API BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position,
                                 DWORD method);
W32SIM_API DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);
W32SIM_API BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
W32SIM_API BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information);
// Ends the file at its file pointer.
W32SIM_API BOOL SetEndOfFile(HANDLE file);
// A file opened for writing, or a directory opened for writing with backup semantics (its
// entries).
W32SIM_API BOOL FlushFileBuffers(HANDLE file);

W32SIM_API DWORD GetFileAttributesW(LPCWSTR path);
// A path's attributes, times and size (GetFileExInfoStandard into WIN32_FILE_ATTRIBUTE_DATA).
W32SIM_API BOOL GetFileAttributesExW(LPCWSTR path, int32_t level, LPVOID information);
W32SIM_API BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);
W32SIM_API BOOL DeleteFileW(LPCWSTR path);
W32SIM_API BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* security);
W32SIM_API BOOL RemoveDirectoryW(LPCWSTR path);
// Within one volume; an existing new name fails with ERROR_ALREADY_EXISTS.
W32SIM_API BOOL MoveFileW(LPCWSTR existing, LPCWSTR newName);
W32SIM_API BOOL MoveFileA(LPCSTR existing, LPCSTR newName);
// With MOVEFILE_REPLACE_EXISTING an existing new name that is a file is replaced in one rename;
// a read-only one is refused (ERROR_ACCESS_DENIED). With MOVEFILE_DELAY_UNTIL_REBOOT nothing moves
// now: the pair "\??\<existing>", "\??\<new>" ("!" in front where it replaces; "" for no new
// name, a deletion) is appended to the REG_MULTI_SZ value "PendingFileRenameOperations" of
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Session Manager (a value of another
// type: ERROR_INVALID_DATA, left as it is); a long-path prefix "\\?\" gives way to "\??\",
// except on Windows 2000 and older, which keep it. With MOVEFILE_WRITE_THROUGH a move now
// returns once the directory that holds the new name is on disk. No other flag is taken.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;
W32SIM_API BOOL MoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags);
// The world's start of Windows as the session manager makes it: the pairs of
// "PendingFileRenameOperations" and then "PendingFileRenameOperations2" carried out in their
// order (a deletion takes a file, or an empty directory; a target marked "!" is replaced, any
// other is moved to only where it is free; a pair that fails is passed over), and the values
// removed. ERROR_SUCCESS, also without the key or values; else the registry's error.
W32SIM_API DWORD W32SimRebootWorld(void);

// A handle's times; a null time is left as it is. Setting needs write or attribute-write access;
// this machine's volumes keep no creation time of their own, so the creation time reads as the
// last write and is not set.
W32SIM_API BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                            const FILETIME* lastWrite);
W32SIM_API BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess,
                            FILETIME* lastWrite);

// The pattern's last entry may hold '*' and '?'; "." and ".." are found in every directory
// but a volume's root.
W32SIM_API HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* found);
W32SIM_API BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* found);
W32SIM_API BOOL FindClose(HANDLE find);
// Whether the name matches the pattern: patterns separated by ";", "*" and "?" wildcards, ASCII
// letters in either case, "*.*" every name.
W32SIM_API BOOL PathMatchSpecW(LPCWSTR name, LPCWSTR pattern);

// The first of TMP, TEMP and USERPROFILE that is set, else the Windows directory, with a
// trailing backslash; sizes count characters.
W32SIM_API DWORD GetTempPathW(DWORD size, LPWSTR buffer);
W32SIM_API UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
// "%name%" of a set variable becomes its value, any other stays as it is. The result counts
// characters with the terminator, whether or not it fitted.
W32SIM_API DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR out, DWORD size);
// The short form of an existing path: the units written, or the room needed, terminator
// included, where it does not fit; 0 with the error for a path that is not there.
W32SIM_API DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD size);
// The single-byte forms, in code page 1252.
W32SIM_API DWORD GetTempPathA(DWORD size, LPSTR buffer);
W32SIM_API UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
// The short form in code page 1252, as the wide form gives it.
W32SIM_API DWORD GetShortPathNameA(LPCSTR longPath, LPSTR shortPath, DWORD size);
W32SIM_API UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
W32SIM_API DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR out, DWORD size);

W32SIM_API BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                DWORD outSize, DWORD* returned, OVERLAPPED* overlapped);

// The file-system controls of a file or directory handle beside FSCTL_GET_REPARSE_POINT
// (backup.h). The volumes compress nothing: FSCTL_GET_COMPRESSION answers the format (a WORD)
// COMPRESSION_FORMAT_NONE, and FSCTL_SET_COMPRESSION takes that format alone, any other failing
// with ERROR_NOT_SUPPORTED. FSCTL_SET_SPARSE takes a FILE_SET_SPARSE_BUFFER or no input (which
// sets the flag) for a file, not a directory (ERROR_INVALID_PARAMETER): this machine's files hold
// holes whatever the flag, and FILE_ATTRIBUTE_SPARSE_FILE shows while a file has one; clearing the
// flag gives the file's holes their blocks. The setting controls need write access
// (ERROR_ACCESS_DENIED); an input shorter than its record fails with ERROR_INVALID_PARAMETER, an
// output with ERROR_INSUFFICIENT_BUFFER.
constexpr DWORD FSCTL_GET_COMPRESSION = 0x9003C;
constexpr DWORD FSCTL_SET_COMPRESSION = 0x9C040;
constexpr DWORD FSCTL_SET_SPARSE = 0x900C4;
constexpr WORD COMPRESSION_FORMAT_NONE = 0;
constexpr WORD COMPRESSION_FORMAT_DEFAULT = 1;
constexpr WORD COMPRESSION_FORMAT_LZNT1 = 2;
struct FILE_SET_SPARSE_BUFFER {
  BOOLEAN SetSparse;
};

// GetFileInformationByHandleEx's classes the stand-in answers. Every directory of a volume is
// case-sensitive, as the volume's own directories are; names still fold where an open does not
// ask otherwise.
constexpr int32_t FileBasicInfo = 0;
constexpr int32_t FileStandardInfo = 1;
constexpr int32_t FileCaseSensitiveInfo = 23;
constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr ULONG FILE_CS_FLAG_CASE_SENSITIVE_DIR = 0x1;
struct FILE_BASIC_INFO {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
};
struct FILE_STANDARD_INFO {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  DWORD NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
struct FILE_CASE_SENSITIVE_INFO {
  ULONG Flags;
};
static_assert(sizeof(FILE_BASIC_INFO) == 40 && sizeof(FILE_STANDARD_INFO) == 24);

// WNetGetUniversalNameW's record of the universal name (system.h).
constexpr DWORD UNIVERSAL_NAME_INFO_LEVEL = 1;
struct UNIVERSAL_NAME_INFOW {
  LPWSTR lpUniversalName;
};

// The stand-in's own call, no Windows one: the path on the world's volumes of a place on this
// machine beneath one of their directories ("C:\\tree\\temp" for "<volume c>/tree/temp"), its
// names mapped as the file calls map them. Links lead the path onto a volume, but once it is on
// one every entry is named as given, a link on the way or as the last entry named itself, not
// what it leads to. The Windows build's kernel still keeps its install
// tree by this machine's paths; the Windows layer names its files to Windows so. 0, or
// ERROR_PATH_NOT_FOUND for a place beneath no volume, ERROR_INSUFFICIENT_BUFFER where `units`
// does not hold the path and its terminator (the buffer then empty).
W32SIM_API DWORD W32SimWindowsPathOf(const char* hostPath, WCHAR* buffer, DWORD units);

W32SIM_API DWORD GetFileVersionInfoSizeW(LPCWSTR path, DWORD* handle);
W32SIM_API BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD size, LPVOID data);
W32SIM_API BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* value, UINT* length);
