// Windows layer: the kernel's own file calls. A place on the world's volumes (a Windows path
// "X:\...", or a path of this machine beneath a volume's directory) is reached through the
// Windows file calls; any other place, where the Windows build's kernel keeps what is not on a
// volume, through the Linux layer's calls (their second names, linuxcalls.txt). A file opened
// through Windows travels through the kernel as a descriptor with the tag bit set, which no
// descriptor of this machine carries.
#include "oswinkfile.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "file_int.h"
#include "oswinacl.h"
#include "replace_int.h"
#include "sup/osdfile.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/utf8.h"
#include "trace_int.h"
#include "winapi.h"

// The Linux layer's bodies, by their second names; hidden, as the library exports none of them.
#pragma GCC visibility push(hidden)
extern "C" {
uint32_t PrvLinuxOpenFile(const char* path, uint32_t openFlags, int32_t* descriptor,
                          uint32_t* locked);
uint32_t PrvLinuxCloseFile(int32_t descriptor, uint32_t locked);
uint32_t PrvLinuxGetFileLength(int32_t descriptor, SVC_QWORD* length);
uint32_t PrvLinuxSetEndOfFile(int32_t descriptor, const SVC_QWORD* length);
uint32_t PrvLinuxFlushFile(int32_t descriptor);
uint32_t PrvLinuxDeleteFile(const char* path);
uint32_t PrvLinuxRemoveDirectory(const char* path);
uint32_t PrvLinuxRenameEntry(const char* oldPath, const char* newPath);
uint32_t PrvLinuxCreateDirectory(const char* path);
uint32_t PrvLinuxGetEntryAttributes(const char* path, uint32_t* attributes);
uint32_t PrvLinuxSetEntryAttributes(const char* path, uint32_t attributes);
uint32_t PrvLinuxReadFileAt(int32_t descriptor, const SVC_QWORD* offset, void* buffer,
                            uint32_t* count);
uint32_t PrvLinuxWriteFileAt(int32_t descriptor, const SVC_QWORD* offset, const void* data,
                             uint32_t* count);
void PrvLinuxStartWriteBack(int32_t descriptor, uint64_t offset, uint32_t count);
uint32_t PrvLinuxCopyFileMode(int32_t from, int32_t to);
uint32_t PrvLinuxMapFileForReading(int32_t descriptor, uint64_t length, const uint8_t** bytes);
uint32_t PrvLinuxReadLogFile(int32_t descriptor, uint64_t offset, void* buffer, uint32_t count,
                             uint32_t* done);
uint32_t PrvLinuxWriteLogFile(int32_t descriptor, uint64_t offset, const void* data,
                              uint32_t count);
uint32_t PrvLinuxReplaceFile(const char* path, const void* data, uint64_t size,
                             const OSD_REPLACE_OPTIONS* options);
uint32_t PrvLinuxOpenDirectory(const char* path, void** stream);
uint32_t PrvLinuxReadDirectory(void* stream, uint32_t nameSize, char* name, uint32_t* attributes,
                               SVC_QWORD* size);
uint32_t PrvLinuxReadDirectoryEntry(void* stream, uint32_t nameSize, char* name, uint32_t* kind);
uint32_t PrvLinuxCloseDirectory(void* stream);
uint32_t PrvLinuxPlaceFile(const char* temporary, const char* destination);
uint32_t PrvLinuxMergeProfileFile(const char* path, uint32_t ownerOnly, OSD_PROFILE_MERGE merge,
                                  void* context);
uint32_t PrvLinuxOpenFileBeneath(const char* directory, const char* path, uint32_t openFlags,
                                 uint32_t links, int32_t* descriptor, uint32_t* locked);
uint32_t PrvLinuxGetEntryStatus(const char* path, OSD_ENTRY_STATUS* status);
uint32_t PrvLinuxSetEntryTimes(const char* path, uint64_t accessTime, uint64_t modifyTime);
uint32_t PrvLinuxGetEntryIdentity(const char* path, uint64_t* device, uint64_t* inode);
uint32_t PrvLinuxFlushDirectory(const char* path);
bool PrvLinuxIsSymbolicLink(const char* path);
uint32_t PrvLinuxMergeProfileFileBeneath(const char* directory, const char* path,
                                         uint32_t ownerOnly, OSD_PROFILE_MERGE merge,
                                         void* context);
uint32_t PrvLinuxCreateUniqueFile(const char* path, uint32_t size, char* name, int32_t* descriptor,
                                  const char* modeFrom);
}
#pragma GCC visibility pop

namespace oswin {

bool HasDrive(const char* path) {
  const char letter = static_cast<char>(path[0] & ~0x20);
  return letter >= 'A' && letter <= 'Z' && path[1] == ':';
}

bool WorldPath(const char* path, std::u16string* windows) {
  if (path == nullptr || path[0] == '\0') return false;
  if (HasDrive(path) || (path[0] == '\\' && path[1] == '\\')) {
    return WideFromUtf8(path, windows) == SVC_OK;
  }
  if (path[0] != '/') return false;
  WCHAR buffer[SVC_PATH_BYTES];
  if (W32SimWindowsPathOf(path, buffer, SVC_PATH_BYTES) != ERROR_SUCCESS) return false;
  windows->assign(buffer);
  return true;
}

// A call that failed without saying why still failed.
uint32_t LastError(uint32_t defaultCode) {
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? defaultCode : SvcExtMapOsError(error, defaultCode);
}

}  // namespace oswin

namespace {

using namespace oswin;

// Stand-in handles are multiples of 4 well below 2^32; a descriptor carries one shifted right
// by two beneath the tag.
constexpr int32_t kWindowsTag = 0x40000000;
constexpr uintptr_t kMostHandle = uintptr_t{0x3FFFFFFF} << 2;
constexpr uint32_t kTransferBytes = 1u << 20;
// Another commit holds the temporary for as long as one write of the file takes.
constexpr auto kCommitLockWait = std::chrono::seconds(30);
constexpr DWORD kCommitRetryMs = 5;
constexpr char16_t kTemporarySuffix[] = u".tmp";
// What the owner of a file only it may read holds: reading, writing and removal, no running.
constexpr ACCESS_MASK kOwnerAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
constexpr char kOwnerRightsSid[] = "S-1-3-4";
// A unique file's name: the path, a dot and six characters drawn at random.
constexpr char kUniqueCharacters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kUniqueLength = 7;
constexpr int kUniqueTries = 100;

bool IsWindows(int32_t descriptor) {
  return descriptor > 0 && (descriptor & kWindowsTag) != 0;
}

HANDLE HandleOf(int32_t descriptor) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(descriptor & ~kWindowsTag) << 2);
}

bool DescriptorOf(HANDLE handle, int32_t* descriptor) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  if ((value & 3) != 0 || value == 0 || value > kMostHandle) return false;
  *descriptor = kWindowsTag | static_cast<int32_t>(value >> 2);
  return true;
}

bool SameSid(PSID one, PSID other) {
  const DWORD length = GetLengthSid(one);
  return length != 0 && length == GetLengthSid(other) && std::memcmp(one, other, length) == 0;
}

// The security a file is made with, kept for its open's attributes.
class NewFileSecurity {
 public:
  NewFileSecurity() = default;
  NewFileSecurity(const NewFileSecurity&) = delete;
  NewFileSecurity& operator=(const NewFileSecurity&) = delete;

  // Only the owner may reach the file.
  bool OwnerOnly() {
    std::vector<BYTE> owner;
    if (!Owner(&owner) || !AllowDescriptor({owner}, kOwnerAccess, &list_)) return false;
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &list_.descriptor, FALSE};
    return true;
  }

  // Who may reach the regular file at the path: its DACL, with its owner's entries the new
  // owner's, as a new file takes the permissions of the one it replaces or is made from. False
  // where there is no such file or its security cannot be read.
  bool Like(const std::u16string& model) {
    const DWORD attributes = GetFileAttributesW(model.c_str());
    constexpr DWORD kNotRegular =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & kNotRegular) != 0) return false;
    PSID owner = nullptr;
    ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR read = nullptr;
    if (GetNamedSecurityInfoW(model.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &read) != ERROR_SUCCESS) {
      return false;
    }
    const bool taken = Take(owner, dacl);
    LocalFree(read);
    return taken;
  }

  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }
  ACL* Dacl() const {
    BOOL present = FALSE;
    ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = attributes_.lpSecurityDescriptor;
    return descriptor != nullptr && GetSecurityDescriptorDacl(descriptor, &present, &dacl, nullptr)
               ? dacl
               : nullptr;
  }

 private:
  // The process's user, or where its token names none, whoever owns the file.
  static bool Owner(std::vector<BYTE>* sid) {
    return ProcessUser(sid) || WellKnownSid(kOwnerRightsSid, sid);
  }

  bool Take(PSID oldOwner, ACL* dacl) {
    std::vector<BYTE> owner;
    if (!InitializeSecurityDescriptor(&list_.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !Owner(&owner)) {
      return false;
    }
    ACL* copy = nullptr;
    if (dacl != nullptr) {
      const size_t bytes = dacl->AclSize + size_t{dacl->AceCount} * owner.size();
      list_.storage.assign((bytes + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
      copy = reinterpret_cast<ACL*>(list_.storage.data());
      if (!InitializeAcl(copy, static_cast<DWORD>(list_.storage.size() * sizeof(DWORD)),
                         ACL_REVISION)) {
        return false;
      }
      for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return false;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        const bool owners = allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                            oldOwner != nullptr && SameSid(&allowed->SidStart, oldOwner);
        const bool added =
            owners ? AddAccessAllowedAce(copy, ACL_REVISION, allowed->Mask, owner.data())
                   : AddAce(copy, ACL_REVISION, MAXDWORD, ace, allowed->Header.AceSize);
        if (!added) return false;
      }
    }
    // No DACL lets everyone in, as the model does.
    if (!SetSecurityDescriptorDacl(&list_.descriptor, TRUE, copy, FALSE)) return false;
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &list_.descriptor, FALSE};
    return true;
  }

  AllowList list_{};
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// The kernel's open flags as Windows takes them. Other opens of the file share reading,
// writing and removal, as this machine's files do. The lock flag shares no writing: another
// lock of the file, or another writer, is refused while it stands, as this machine's lock
// refuses another lock; readers, and a rename of the file, still pass. A new file is new only
// where no entry of its name is there.
HANDLE OpenWindows(const std::u16string& path, uint32_t openFlags, bool itself = false) {
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  if ((openFlags & SVC_OPEN_ACCESS_MASK) == SVC_OPEN_READ) access = GENERIC_READ;
  if ((openFlags & SVC_OPEN_ACCESS_MASK) == SVC_OPEN_WRITE) access = GENERIC_WRITE;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if ((openFlags & SVC_OPEN_LOCK) != 0) share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  DWORD disposition = OPEN_EXISTING;
  if ((openFlags & SVC_OPEN_CREATE) != 0) disposition = OPEN_ALWAYS;
  if ((openFlags & SVC_OPEN_CREATE_TRUNCATE) != 0) disposition = CREATE_ALWAYS;
  if ((openFlags & SVC_OPEN_CREATE_NEW) != 0) disposition = CREATE_NEW;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  // Synchronous data writes are written through; unbuffered, Windows would refuse every
  // transfer that is not whole sectors.
  if ((openFlags & SVC_OPEN_UNBUFFERED) != 0) attributes |= FILE_FLAG_WRITE_THROUGH;
  if (itself) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileW(path.c_str(), access, share, nullptr, disposition, attributes, nullptr);
}

uint32_t OpenStatus() {
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return SVC_OS_EXISTS;
  // The lock of this machine's files is refused as 99 when another holds it.
  if (error == ERROR_SHARING_VIOLATION) return SVC_ACCESS_DENIED;
  return SvcExtMapOsError(error, SVC_OPEN_FAILED);
}

// An open through Windows handed to the kernel as a tagged descriptor. Where no link may be
// followed (`linkStatus` its refusal), the entry opens as itself and a link that opened is
// refused, so that one swapped in after a look leads nowhere.
uint32_t OpenDescriptor(const std::u16string& windows, uint32_t openFlags, int32_t* descriptor,
                        uint32_t* locked, uint32_t linkStatus = SVC_OK) {
  const bool itself = linkStatus != SVC_OK;
  const HANDLE file = OpenWindows(windows, openFlags, itself);
  if (file == INVALID_HANDLE_VALUE) return OpenStatus();
  BY_HANDLE_FILE_INFORMATION opened{};
  if (itself && (!GetFileInformationByHandle(file, &opened) ||
                 (opened.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    (void)CloseHandle(file);
    return linkStatus;
  }
  if (!DescriptorOf(file, descriptor)) {
    (void)CloseHandle(file);
    return SVC_OS_TOO_MANY_FILES;
  }
  *locked = (openFlags & SVC_OPEN_LOCK) != 0 ? 1 : 0;
  return SVC_OK;
}

// The file's whole content, or nothing where there is no file; a link is refused with
// `linkStatus` where it is not to be followed.
uint32_t ReadWhole(const std::u16string& path, std::string* bytes, bool* exists,
                   uint32_t linkStatus = SVC_OK) {
  bytes->clear();
  *exists = false;
  const HANDLE file = OpenWindows(path, SVC_OPEN_READ, linkStatus != SVC_OK);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? uint32_t{SVC_OK} : OpenStatus();
  }
  BY_HANDLE_FILE_INFORMATION opened{};
  if (linkStatus != SVC_OK && (!GetFileInformationByHandle(file, &opened) ||
                               (opened.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    (void)CloseHandle(file);
    return linkStatus;
  }
  *exists = true;
  std::string chunk(kTransferBytes, '\0');
  uint32_t status = SVC_OK;
  for (;;) {
    const uint64_t offset = bytes->size();
    const SVC_QWORD at{static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32)};
    uint32_t count = kTransferBytes;
    status = ReadAt(file, &at, &count, chunk.data());
    if (status != SVC_OK || count == 0) break;
    bytes->append(chunk.data(), count);
  }
  (void)CloseHandle(file);
  return status;
}

uint32_t WriteWhole(HANDLE file, const void* data, uint64_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint64_t offset = 0; offset < size;) {
    SVC_QWORD at{static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32)};
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size - offset, kTransferBytes));
    const uint32_t status = WriteAt(file, &at, &count, bytes + offset);
    if (status != SVC_OK) return status;
    if (count == 0) return SVC_SHORT_WRITE;
    offset += count;
  }
  return SVC_OK;
}

// A whole-file commit on a world volume. The temporary beside the file, held open by this
// commit alone (others may only read or remove it), is the commit's lock: another commit of the
// file waits for it. Readers are let in because the handle is still held once the rename has
// made the temporary the file: without read sharing, every reader of the file in that moment
// was refused. The new bytes are written and flushed into it and it is renamed over the file
// in one replacing, written-through rename while still held, so that no other commit can
// truncate it in between; every failure before the rename removes it and leaves the file.
class WorldCommit {
 public:
  explicit WorldCommit(std::u16string path) : path_(std::move(path)) {}
  WorldCommit(const WorldCommit&) = delete;
  WorldCommit& operator=(const WorldCommit&) = delete;
  ~WorldCommit() {
    if (temporary_ == INVALID_HANDLE_VALUE) return;
    (void)DeleteFileW(temporaryPath_.c_str());
    (void)CloseHandle(temporary_);
  }

  // `security` null: the file takes the default security; else that one, which a temporary
  // left by an earlier commit is given before anything is written into it.
  uint32_t Lock(NewFileSecurity* security = nullptr) {
    temporaryPath_ = path_ + kTemporarySuffix;
    const auto until = std::chrono::steady_clock::now() + kCommitLockWait;
    for (;;) {
      temporary_ = CreateFileW(
          temporaryPath_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
          security != nullptr ? security->Attributes() : nullptr, CREATE_ALWAYS,
          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
      if (temporary_ != INVALID_HANDLE_VALUE) {
        if (security == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return SVC_OK;
        const DWORD error =
            SetNamedSecurityInfoW(temporaryPath_.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, security->Dacl(), nullptr);
        return error == ERROR_SUCCESS ? SVC_OK : SvcExtMapOsError(error, SVC_OS_ERROR);
      }
      if (GetLastError() != ERROR_SHARING_VIOLATION) return LastError(SVC_OPEN_FAILED);
      if (std::chrono::steady_clock::now() >= until) return SVC_TIMEOUT;
      // Another process's commit: Windows gives no event for its end.
      Sleep(kCommitRetryMs);
    }
  }

  uint32_t Land(const void* data, uint64_t size) {
    uint32_t status = WriteWhole(temporary_, data, size);
    if (status != SVC_OK) return status;
    if (!FlushFileBuffers(temporary_)) return LastError(SVC_OS_ERROR);
    if (!MoveFileExW(temporaryPath_.c_str(), path_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return LastError(SVC_OS_ERROR);
    }
    (void)CloseHandle(temporary_);
    temporary_ = INVALID_HANDLE_VALUE;
    return SVC_OK;
  }

 private:
  std::u16string path_;
  std::u16string temporaryPath_;
  HANDLE temporary_ = INVALID_HANDLE_VALUE;
};

}  // namespace

uint32_t OsdOpenFile(const char* path, uint32_t openFlags, int32_t* descriptor, uint32_t* locked) {
  std::u16string windows;
  if (!WorldPath(path, &windows)) return PrvLinuxOpenFile(path, openFlags, descriptor, locked);
  *descriptor = 0;
  *locked = 0;
  const bool follows = (openFlags & SVC_OPEN_NO_FOLLOW) == 0;
  if (!follows) {
    const DWORD attributes = GetFileAttributesW(windows.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return SVC_BAD_PATH;
    }
  }
  return OpenDescriptor(windows, openFlags, descriptor, locked,
                        follows ? uint32_t{SVC_OK} : uint32_t{SVC_BAD_PATH});
}

uint32_t OsdCloseFile(int32_t descriptor, uint32_t locked) {
  if (!IsWindows(descriptor)) return PrvLinuxCloseFile(descriptor, locked);
  return CloseHandle(HandleOf(descriptor)) ? uint32_t{SVC_OK} : LastError(SVC_OS_ERROR);
}

// A size whose low part reads as all ones is a size unless the call says it failed.
uint32_t OsdGetFileLength(int32_t descriptor, SVC_QWORD* length) {
  if (!IsWindows(descriptor)) return PrvLinuxGetFileLength(descriptor, length);
  SetLastError(ERROR_SUCCESS);
  DWORD high = 0;
  const DWORD low = GetFileSize(HandleOf(descriptor), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
    return LastError(SVC_LENGTH_FAILED);
  }
  *length = SVC_QWORD{low, high};
  return SVC_OK;
}

uint32_t OsdSetEndOfFile(int32_t descriptor, const SVC_QWORD* length) {
  if (!IsWindows(descriptor)) return PrvLinuxSetEndOfFile(descriptor, length);
  const HANDLE file = HandleOf(descriptor);
  LONG high = static_cast<LONG>(length->high);
  SetLastError(ERROR_SUCCESS);
  const DWORD low = SetFilePointer(file, static_cast<LONG>(length->low), &high, FILE_BEGIN);
  if (low != length->low || static_cast<DWORD>(high) != length->high) return SVC_SEEK_FAILED;
  return SetEndOfFile(file) ? uint32_t{SVC_OK} : uint32_t{SVC_SEEK_FAILED};
}

// A failed flush is reported: what the caller thinks is on disk may not be.
uint32_t OsdFlushFile(int32_t descriptor) {
  if (!IsWindows(descriptor)) return PrvLinuxFlushFile(descriptor);
  return FlushFileBuffers(HandleOf(descriptor)) ? uint32_t{SVC_OK} : LastError(SVC_OS_ERROR);
}

uint32_t OsdReadFileAt(int32_t descriptor, const SVC_QWORD* offset, void* buffer, uint32_t* count) {
  if (!IsWindows(descriptor)) return PrvLinuxReadFileAt(descriptor, offset, buffer, count);
  return ReadAt(HandleOf(descriptor), offset, count, buffer);
}

uint32_t OsdWriteFileAt(int32_t descriptor, const SVC_QWORD* offset, const void* data,
                        uint32_t* count) {
  if (!IsWindows(descriptor)) return PrvLinuxWriteFileAt(descriptor, offset, data, count);
  return WriteAt(HandleOf(descriptor), offset, count, data);
}

// Windows hands written data to the disk on its own; a flush waits for it.
void OsdStartWriteBack(int32_t descriptor, uint64_t offset, uint32_t count) {
  if (!IsWindows(descriptor)) PrvLinuxStartWriteBack(descriptor, offset, count);
}

// A file through Windows has no permission bits of this machine to give or take.
uint32_t OsdCopyFileMode(int32_t from, int32_t to) {
  if (IsWindows(from) || IsWindows(to)) return SVC_OK;
  return PrvLinuxCopyFileMode(from, to);
}

// No map of a file through Windows: its reader reads it from the file.
uint32_t OsdMapFileForReading(int32_t descriptor, uint64_t length, const uint8_t** bytes) {
  if (!IsWindows(descriptor)) return PrvLinuxMapFileForReading(descriptor, length, bytes);
  *bytes = nullptr;
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdReadLogFile(int32_t descriptor, uint64_t offset, void* buffer, uint32_t count,
                        uint32_t* done) {
  if (!IsWindows(descriptor)) return PrvLinuxReadLogFile(descriptor, offset, buffer, count, done);
  *done = count;
  const SVC_QWORD at{static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32)};
  return ReadAt(HandleOf(descriptor), &at, done, buffer);
}

uint32_t OsdWriteLogFile(int32_t descriptor, uint64_t offset, const void* data, uint32_t count) {
  if (!IsWindows(descriptor)) return PrvLinuxWriteLogFile(descriptor, offset, data, count);
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t written = 0; written < count;) {
    const uint64_t place = offset + written;
    const SVC_QWORD at{static_cast<uint32_t>(place), static_cast<uint32_t>(place >> 32)};
    uint32_t moved = count - written;
    const uint32_t status = WriteAt(HandleOf(descriptor), &at, &moved, bytes + written);
    if (status != SVC_OK) return status;
    if (moved == 0) return SVC_SHORT_WRITE;
    written += moved;
  }
  return SVC_OK;
}

uint32_t OsdDeleteFile(const char* path) {
  std::u16string windows;
  if (!WorldPath(path, &windows)) return PrvLinuxDeleteFile(path);
  return DeleteFileW(windows.c_str()) ? uint32_t{SVC_OK} : LastError(SVC_WIN_DELETE_FAILED);
}

uint32_t OsdRemoveDirectory(const char* path) {
  std::u16string windows;
  if (!WorldPath(path, &windows)) return PrvLinuxRemoveDirectory(path);
  return RemoveDirectoryW(windows.c_str()) ? uint32_t{SVC_OK} : LastError(SVC_WIN_DELETE_FAILED);
}

// A new name that is taken fails, as on this machine's calls only a replacing rename does not.
uint32_t OsdRenameEntry(const char* oldPath, const char* newPath) {
  std::u16string from;
  std::u16string to;
  const bool fromWorld = WorldPath(oldPath, &from);
  const bool toWorld = WorldPath(newPath, &to);
  if (!fromWorld && !toWorld) return PrvLinuxRenameEntry(oldPath, newPath);
  if (fromWorld != toWorld) return SvcExtMapOsError(ERROR_NOT_SAME_DEVICE, SVC_NO_ENTRY);
  return MoveFileW(from.c_str(), to.c_str()) ? uint32_t{SVC_OK} : LastError(SVC_NO_ENTRY);
}

uint32_t OsdCreateDirectory(const char* path) {
  std::u16string windows;
  if (!WorldPath(path, &windows)) return PrvLinuxCreateDirectory(path);
  return CreateDirectoryW(windows.c_str(), nullptr) ? uint32_t{SVC_OK}
                                                    : LastError(SVC_MKDIR_FAILED);
}

// Windows' attribute bits pass through; its read-only and directory bits are the kernel's.
uint32_t OsdGetEntryAttributes(const char* path, uint32_t* attributes) {
  std::u16string windows;
  if (!WorldPath(path, &windows)) return PrvLinuxGetEntryAttributes(path, attributes);
  const DWORD found = GetFileAttributesW(windows.c_str());
  if (found == INVALID_FILE_ATTRIBUTES) {
    if (attributes != nullptr) *attributes = 0;
    return LastError(SVC_NO_ENTRY);
  }
  if (attributes != nullptr) *attributes = found;
  return SVC_OK;
}

uint32_t OsdSetEntryAttributes(const char* path, uint32_t attributes) {
  std::u16string windows;
  if (!WorldPath(path, &windows)) return PrvLinuxSetEntryAttributes(path, attributes);
  return SetFileAttributesW(windows.c_str(), attributes) ? uint32_t{SVC_OK}
                                                         : LastError(SVC_NO_ENTRY);
}

// A copy's new file replaces its destination in one written-through rename, where this
// machine's rename replaces by itself; an empty directory there gives way first.
uint32_t PrvPlaceFile(const char* temporary, const char* destination) {
  std::u16string from;
  std::u16string to;
  const bool fromWorld = WorldPath(temporary, &from);
  const bool toWorld = WorldPath(destination, &to);
  if (!fromWorld && !toWorld) return PrvLinuxPlaceFile(temporary, destination);
  if (fromWorld != toWorld) return SvcExtMapOsError(ERROR_NOT_SAME_DEVICE, SVC_READ_ONLY);
  const DWORD attributes = GetFileAttributesW(to.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    (void)RemoveDirectoryW(to.c_str());
  }
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? uint32_t{SVC_OK}
             : LastError(SVC_READ_ONLY);
}

// A new file beside the path, made by this call alone (a name taken is drawn again): with the
// permissions of the file at the path, else of the regular file at `modeFrom` on a world
// volume, else its owner's alone.
uint32_t OsdCreateUniqueFile(const char* path, uint32_t size, char* name, int32_t* descriptor,
                             const char* modeFrom) {
  std::u16string windows;
  if (!WorldPath(path, &windows)) {
    return PrvLinuxCreateUniqueFile(path, size, name, descriptor, modeFrom);
  }
  *descriptor = 0;
  const size_t length = std::strlen(path);
  if (size < length + kUniqueLength + 1) return SVC_BUFFER_TOO_SMALL;
  NewFileSecurity security;
  std::u16string model;
  const bool secured =
      security.Like(windows) ||
      (modeFrom != nullptr && WorldPath(modeFrom, &model) && security.Like(model)) ||
      security.OwnerOnly();
  if (!secured) return LastError(SVC_OS_ERROR);
  for (int attempt = 0; attempt < kUniqueTries; ++attempt) {
    uint8_t drawn[kUniqueLength - 1];
    uint32_t status = OsdFillRandom(drawn, sizeof drawn);
    if (status != SVC_OK) return status;
    char suffix[kUniqueLength + 1] = ".";
    for (size_t i = 0; i < sizeof drawn; ++i) {
      suffix[i + 1] = kUniqueCharacters[drawn[i] % (sizeof kUniqueCharacters - 1)];
    }
    const std::u16string candidate = windows + std::u16string(suffix, suffix + kUniqueLength);
    const HANDLE file =
        CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.Attributes(),
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      status = OpenStatus();
      if (status == SVC_OS_EXISTS) continue;
      return status;
    }
    if (!DescriptorOf(file, descriptor)) {
      (void)CloseHandle(file);
      (void)DeleteFileW(candidate.c_str());
      *descriptor = 0;
      return SVC_OS_TOO_MANY_FILES;
    }
    std::memcpy(name, path, length);
    std::memcpy(name + length, suffix, kUniqueLength + 1);
    return SVC_OK;
  }
  return SVC_OS_EXISTS;
}

namespace {

// The security of a commit's new file: only its owner may reach it, else who may reach the
// file it replaces, as this machine's replacement keeps it, else the default.
uint32_t CommitSecurity(const std::u16string& windows, uint32_t ownerOnly,
                        NewFileSecurity* security, NewFileSecurity** used) {
  *used = nullptr;
  if (ownerOnly != 0) {
    if (!security->OwnerOnly()) return LastError(SVC_OS_ERROR);
    *used = security;
  } else if (security->Like(windows)) {
    *used = security;
  }
  return SVC_OK;
}

// A profile's merge on a world volume: the current bytes read under the commit's lock.
uint32_t MergeWorld(const std::u16string& windows, uint32_t ownerOnly, OSD_PROFILE_MERGE merge,
                    void* context, uint32_t linkStatus = SVC_OK) {
  NewFileSecurity security;
  NewFileSecurity* used = nullptr;
  uint32_t status = CommitSecurity(windows, ownerOnly, &security, &used);
  if (status != SVC_OK) return status;
  WorldCommit commit(windows);
  status = commit.Lock(used);
  if (status != SVC_OK) return status;
  std::string current;
  bool exists = false;
  status = ReadWhole(windows, &current, &exists, linkStatus);
  if (status != SVC_OK) return status;
  const void* data = nullptr;
  uint64_t size = 0;
  status = merge(context, current.data(), current.size(), exists ? 1 : 0, &data, &size);
  return status != SVC_OK ? status : commit.Land(data, size);
}

}  // namespace

// A file only its owner may read (a node's key) is made so from its temporary on; any other
// keeps who may read the file it replaces.
uint32_t OsdReplaceFile(const char* path, const void* data, uint64_t size,
                        const OSD_REPLACE_OPTIONS* options) {
  std::u16string windows;
  if (!WorldPath(path, &windows)) return PrvLinuxReplaceFile(path, data, size, options);
  NewFileSecurity security;
  NewFileSecurity* used = nullptr;
  uint32_t status = CommitSecurity(windows, options->ownerOnly, &security, &used);
  if (status != SVC_OK) return status;
  WorldCommit commit(std::move(windows));
  status = commit.Lock(used);
  return status != SVC_OK ? status : commit.Land(data, size);
}

uint32_t OsdMergeProfileFile(const char* path, uint32_t ownerOnly, OSD_PROFILE_MERGE merge,
                             void* context) {
  std::u16string windows;
  if (!WorldPath(path, &windows)) return PrvLinuxMergeProfileFile(path, ownerOnly, merge, context);
  return MergeWorld(windows, ownerOnly, merge, context);
}

namespace {

// A search of a directory on a world volume. The search handle is closed as soon as the last
// entry is read, so that none stays open past the walk's end; the streams live in a set of
// their own, since a stream of this machine's calls (OsdOpenDirectoryBeneath's) is read
// through the same calls.
struct WorldSearch {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW found{};
  bool pending = false;  // `found` holds an entry not handed out yet
};

std::mutex gSearchLock;
std::unordered_set<void*>* gSearches = nullptr;  // guarded by gSearchLock; never freed

bool IsWorldSearch(void* stream) {
  const std::lock_guard<std::mutex> hold(gSearchLock);
  return gSearches != nullptr && gSearches->count(stream) != 0;
}

void EndSearch(WorldSearch* search) {
  if (search->find != INVALID_HANDLE_VALUE) (void)FindClose(search->find);
  search->find = INVALID_HANDLE_VALUE;
  search->pending = false;
}

bool IsDots(const WCHAR* name) {
  return (name[0] == u'.' && name[1] == u'\0') ||
         (name[0] == u'.' && name[1] == u'.' && name[2] == u'\0');
}

// The next entry other than "." and ".."; 64 at the end.
uint32_t NextFound(WorldSearch* search, const WIN32_FIND_DATAW** entry) {
  for (;;) {
    if (search->find == INVALID_HANDLE_VALUE) return SVC_NOT_FOUND;
    if (!search->pending) {
      if (!FindNextFileW(search->find, &search->found)) {
        const DWORD error = GetLastError();
        EndSearch(search);
        return error == ERROR_NO_MORE_FILES || error == ERROR_SUCCESS
                   ? uint32_t{SVC_NOT_FOUND}
                   : SvcExtMapOsError(error, SVC_NOT_FOUND);
      }
    }
    search->pending = false;
    if (IsDots(search->found.cFileName)) continue;
    *entry = &search->found;
    return SVC_OK;
  }
}

bool IsLink(const WIN32_FIND_DATAW& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

uint32_t oswin::OpenWorldSearch(std::u16string windows, void** stream) {
  *stream = nullptr;
  if (windows.back() != u'\\') windows.push_back(u'\\');
  windows.push_back(u'*');
  auto* search = new (std::nothrow) WorldSearch;
  if (search == nullptr) return SVC_NO_MEMORY;
  search->find = FindFirstFileW(windows.c_str(), &search->found);
  if (search->find == INVALID_HANDLE_VALUE) {
    delete search;
    return LastError(SVC_NOT_FOUND);
  }
  search->pending = true;
  {
    const std::lock_guard<std::mutex> hold(gSearchLock);
    if (gSearches == nullptr) gSearches = new (std::nothrow) std::unordered_set<void*>;
    if (gSearches == nullptr || !gSearches->insert(search).second) {
      EndSearch(search);
      delete search;
      return SVC_NO_MEMORY;
    }
  }
  *stream = search;
  return SVC_OK;
}

uint32_t OsdOpenDirectory(const char* path, void** stream) {
  std::u16string windows;
  if (!WorldPath(path, &windows)) return PrvLinuxOpenDirectory(path, stream);
  return OpenWorldSearch(std::move(windows), stream);
}

// Links are passed over; a name is cut to the buffer at a whole character.
uint32_t OsdReadDirectory(void* stream, uint32_t nameSize, char* name, uint32_t* attributes,
                          SVC_QWORD* size) {
  if (!IsWorldSearch(stream))
    return PrvLinuxReadDirectory(stream, nameSize, name, attributes, size);
  auto* search = static_cast<WorldSearch*>(stream);
  for (;;) {
    const WIN32_FIND_DATAW* entry = nullptr;
    const uint32_t status = NextFound(search, &entry);
    if (status != SVC_OK) return status;
    if (IsLink(*entry)) continue;
    char whole[SVC_PATH_BYTES * 3] = "";
    if (!NameFromWide(entry->cFileName, whole, sizeof whole)) continue;
    Utf8ncpy(name, whole, nameSize);
    if ((entry->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      *attributes = SVC_ATTRIBUTE_DIRECTORY;
    } else {
      *attributes = 0;
      *size = SVC_QWORD{entry->nFileSizeLow, entry->nFileSizeHigh};
    }
    return SVC_OK;
  }
}

uint32_t OsdReadDirectoryEntry(void* stream, uint32_t nameSize, char* name, uint32_t* kind) {
  if (stream == nullptr || name == nullptr || nameSize == 0 || kind == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  if (!IsWorldSearch(stream)) return PrvLinuxReadDirectoryEntry(stream, nameSize, name, kind);
  const WIN32_FIND_DATAW* entry = nullptr;
  const uint32_t status = NextFound(static_cast<WorldSearch*>(stream), &entry);
  if (status != SVC_OK) return status;
  if (!NameFromWide(entry->cFileName, name, nameSize)) {
    *kind = 0;
    return SVC_BUFFER_TOO_SMALL;
  }
  const DWORD found = entry->dwFileAttributes;
  if (IsLink(*entry)) {
    *kind = SVC_ENTRY_LINK;
  } else if ((found & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *kind = SVC_ENTRY_DIRECTORY;
  } else if ((found & FILE_ATTRIBUTE_DEVICE) != 0) {
    *kind = SVC_ENTRY_OTHER;
  } else {
    *kind = SVC_ENTRY_FILE;
  }
  return SVC_OK;
}

uint32_t OsdCloseDirectory(void* stream) {
  if (stream == nullptr) return SVC_OK;
  {
    const std::lock_guard<std::mutex> hold(gSearchLock);
    if (gSearches == nullptr || gSearches->erase(stream) == 0)
      return PrvLinuxCloseDirectory(stream);
  }
  auto* search = static_cast<WorldSearch*>(stream);
  EndSearch(search);
  delete search;
  return SVC_OK;
}

namespace {

// Windows counts 100 ns from 1601; the kernel nanoseconds from 1970.
constexpr uint64_t kTicksTo1970 = 116444736000000000ull;

uint64_t NanosecondsOf(const LARGE_INTEGER& ticks) {
  const auto value = static_cast<uint64_t>(ticks.QuadPart);
  return value <= kTicksTo1970 ? 0 : (value - kTicksTo1970) * 100;
}

FILETIME FileTimeOf(uint64_t nanoseconds) {
  const uint64_t ticks = nanoseconds / 100 + kTicksTo1970;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The entry itself, a link not followed, open for its status (or its times as well).
HANDLE OpenEntry(const std::u16string& path, DWORD access, bool itself) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (itself) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

// A handle closed on every path.
class EntryHandle {
 public:
  explicit EntryHandle(HANDLE handle) : handle_(handle) {}
  EntryHandle(const EntryHandle&) = delete;
  EntryHandle& operator=(const EntryHandle&) = delete;
  ~EntryHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) (void)CloseHandle(handle_);
  }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

uint32_t OsdOpenFileBeneath(const char* directory, const char* path, uint32_t openFlags,
                            uint32_t links, int32_t* descriptor, uint32_t* locked) {
  std::u16string windows;
  size_t folder = 0;
  uint32_t status = SVC_OK;
  if (!WorldPathBeneath(directory, path, &windows, &folder, &status)) {
    return PrvLinuxOpenFileBeneath(directory, path, openFlags, links, descriptor, locked);
  }
  *descriptor = 0;
  *locked = 0;
  if (status != SVC_OK) return status;
  return BeneathStatus(OpenDescriptor(windows, openFlags, descriptor, locked, SVC_BAD_ARGUMENT),
                       windows, true);
}

uint32_t OsdGetEntryStatus(const char* path, OSD_ENTRY_STATUS* status) {
  std::u16string windows;
  if (status == nullptr || !WorldPath(path, &windows)) return PrvLinuxGetEntryStatus(path, status);
  *status = OSD_ENTRY_STATUS{};
  const EntryHandle entry(OpenEntry(windows, FILE_READ_ATTRIBUTES, true));
  if (!entry.ok()) return LastError(SVC_NO_ENTRY);
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(entry.get(), FileStandardInfo, &standard, sizeof standard)) {
    return LastError(SVC_NO_ENTRY);
  }
  const DWORD attributes = basic.FileAttributes;
  status->kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? SVC_ENTRY_LINK
                 : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? SVC_ENTRY_DIRECTORY
                 : (attributes & FILE_ATTRIBUTE_DEVICE) != 0      ? SVC_ENTRY_OTHER
                                                                  : SVC_ENTRY_FILE;
  status->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  status->accessTime = NanosecondsOf(basic.LastAccessTime);
  status->modifyTime = NanosecondsOf(basic.LastWriteTime);
  status->changeTime = NanosecondsOf(basic.ChangeTime);
  return SVC_OK;
}

// Windows keeps times in 100 ns steps: what lies between is dropped.
uint32_t OsdSetEntryTimes(const char* path, uint64_t accessTime, uint64_t modifyTime) {
  std::u16string windows;
  if (!WorldPath(path, &windows)) return PrvLinuxSetEntryTimes(path, accessTime, modifyTime);
  const EntryHandle entry(OpenEntry(windows, FILE_WRITE_ATTRIBUTES, true));
  if (!entry.ok()) return LastError(SVC_NO_ENTRY);
  const FILETIME access = FileTimeOf(accessTime);
  const FILETIME modify = FileTimeOf(modifyTime);
  const bool set =
      SetFileTime(entry.get(), nullptr, accessTime == SVC_ENTRY_TIME_KEEP ? nullptr : &access,
                  modifyTime == SVC_ENTRY_TIME_KEEP ? nullptr : &modify);
  return set ? uint32_t{SVC_OK} : LastError(SVC_NO_ENTRY);
}

// The volume's serial number and the entry's file index name one entry, as device and inode do.
uint32_t OsdGetEntryIdentity(const char* path, uint64_t* device, uint64_t* inode) {
  std::u16string windows;
  if (!WorldPath(path, &windows)) return PrvLinuxGetEntryIdentity(path, device, inode);
  *device = 0;
  *inode = 0;
  const EntryHandle entry(OpenEntry(windows, FILE_READ_ATTRIBUTES, false));
  if (!entry.ok()) return LastError(SVC_OS_ERROR);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(entry.get(), &information)) return LastError(SVC_OS_ERROR);
  *device = information.dwVolumeSerialNumber;
  *inode = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return SVC_OK;
}

// A directory's entries reach the disk through a flush of the directory opened for writing.
uint32_t OsdFlushDirectory(const char* path) {
  std::u16string windows;
  if (path == nullptr || !WorldPath(path, &windows)) return PrvLinuxFlushDirectory(path);
  const EntryHandle entry(OpenEntry(windows, GENERIC_READ | GENERIC_WRITE, false));
  if (!entry.ok()) return LastError(SVC_OS_ERROR);
  return FlushFileBuffers(entry.get()) ? uint32_t{SVC_OK} : LastError(SVC_OS_ERROR);
}

bool OsdIsSymbolicLink(const char* path) {
  std::u16string windows;
  if (!WorldPath(path, &windows)) return PrvLinuxIsSymbolicLink(path);
  const DWORD attributes = GetFileAttributesW(windows.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A profile beneath a folder on a world volume, committed as one outside any folder is.
uint32_t OsdMergeProfileFileBeneath(const char* directory, const char* path, uint32_t ownerOnly,
                                    OSD_PROFILE_MERGE merge, void* context) {
  std::u16string windows;
  size_t folder = 0;
  uint32_t status = SVC_OK;
  if (!WorldPathBeneath(directory, path, &windows, &folder, &status)) {
    return PrvLinuxMergeProfileFileBeneath(directory, path, ownerOnly, merge, context);
  }
  return status != SVC_OK
             ? status
             : BeneathStatus(MergeWorld(windows, ownerOnly, merge, context, SVC_BAD_ARGUMENT),
                             windows, true);
}
