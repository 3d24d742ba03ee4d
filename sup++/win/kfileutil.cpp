// Windows part of the class layer's file utilities: attributes, opens for backup, restore and
// attribute queries, times, directories, renames, final paths and deletion, each on the path as
// mapped for Windows.
#include "sup++/kfileutil.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "kglobal.h"
#include "klibrary.h"
#include "kwin_int.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kbackupfileenum.h"
#include "sup++/win/kvolume.h"
#include "sup++/win/kwinutil.h"
#include "sup++/kerror.h"
#include "sup++/kvariant.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "winapi.h"

namespace KB {
namespace KFileUtil {

namespace {

constexpr char kSourceFile[] = "sup++/win/kfileutil";
constexpr ::TRACE_MESSAGE kFileUtilTrace = 29;
// Attribute queries: others may read and write.
constexpr DWORD kStatShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The fallback of an attribute open: sequential scan, backup semantics, the reparse point
// itself.
constexpr DWORD kBackupFlags = 0x0A200000;
constexpr DWORD kFinalPathUnits = 4096;

// Backup opens: sequential reads, backup semantics, a link itself.
constexpr DWORD kOpenForBackupFlags = 0x0A200000;
// GENERIC_READ, ACCESS_SYSTEM_SECURITY and READ_CONTROL; GENERIC_WRITE, ACCESS_SYSTEM_SECURITY,
// WRITE_OWNER, WRITE_DAC, FILE_WRITE_DATA and FILE_READ_DATA.
constexpr DWORD kBackupReadAccess = 0x81020000;
constexpr DWORD kBackupWriteAccess = 0x410C0003;
// MOVEFILE_REPLACE_EXISTING and MOVEFILE_DELAY_UNTIL_REBOOT.
constexpr DWORD kAtRebootFlags = 0x5;

// The path as Windows is to see it: where Windows PE's restore map places it, else with
// "\\?\" in front (unless it is shorter than two characters or begins with two backslashes).
KString MappedText(KString const& path) {
  KGlobal* global = SvcGetGlobal();
  if (global != nullptr && global->GetWinpeUtil().IsWinpeMode()) {
    return global->GetWinpeUtil().MapWinpeRestorePath(path);
  }
  return KWinUtil::PrependLongPathPrefix(path);
}

std::u16string LongPath(KString const& path) {
  const KString mapped = MappedText(path);
  const auto* wide = reinterpret_cast<char16_t const*>(mapped.CreateCachedUtf16String());
  return wide != nullptr ? std::u16string(wide) : std::u16string();
}

KError Failure(TRACE_MESSAGE mask, unsigned int code, KErrorBase::ERROR_TYPE type,
               char const* function) {
  KError error(mask, code, type, __LINE__, kSourceFile, function, nullptr);
  Msg(mask, "%s", static_cast<char const*>(error.GetSummary()));
  return error;
}

[[noreturn]] void ThrowWindowsError(TRACE_MESSAGE mask, DWORD code, char const* function,
                                    KString const* path) {
  KError error(mask, code, KErrorBase::WIN32_ERROR, __LINE__, kSourceFile, function, nullptr);
  if (path != nullptr) error.SetInfo(KVariant(*path));
  Msg(mask, "%s", static_cast<char const*>(error.GetSummary()));
  throw error;
}

// The thread's last error thrown; a failure that left none is status 122, never success.
[[noreturn]] void ThrowLastError(TRACE_MESSAGE mask, char const* function, KString const* path) {
  const DWORD error = GetLastError();
  if (error != ERROR_SUCCESS) ThrowWindowsError(mask, error, function, path);
  KError failure = Failure(mask, SVC_OS_ERROR, KErrorBase::KB_ERROR, function);
  if (path != nullptr) failure.SetInfo(KVariant(*path));
  throw failure;
}

bool Transacted(void* const transaction) {
  return transaction != INVALID_HANDLE_VALUE;
}

bool FileUtilTraced() {
  return SvcIsMessageEnabled(kFileUtilTrace) != 0;
}

// An open with backup semantics of the mapped path; throws under SUP_EXC with the mapped path.
void* OpenWithBackupSemantics(KString const& path, DWORD access, DWORD share, DWORD disposition,
                              void* const transaction) {
  constexpr char kFunction[] = "KB::KFileUtil::OpenForBackup";
  const KString mapped = MappedText(path);
  const std::u16string wide = WideText(mapped);
  const HANDLE handle =
      Transacted(transaction)
          ? KV6Api().CreateFileTransactedW(wide.c_str(), access, share, nullptr, disposition,
                                           kOpenForBackupFlags, nullptr, transaction, nullptr,
                                           nullptr)
          : ::CreateFileW(wide.c_str(), access, share, nullptr, disposition, kOpenForBackupFlags,
                          nullptr);
  if (handle == INVALID_HANDLE_VALUE) ThrowLastError(TRACE_SUP_EXC, kFunction, &mapped);
  return handle;
}

// A Windows path with one trailing separator, or with none (a drive's root keeps its own).
KString WithSeparator(KString const& path) {
  std::string text = static_cast<char const*>(path);
  if (text.empty() || (text.back() != '\\' && text.back() != '/')) text.push_back('\\');
  return KString(text);
}

KString WithoutSeparator(KString const& path) {
  std::string text = static_cast<char const*>(path);
  while (!text.empty() && (text.back() == '\\' || text.back() == '/') &&
         !(text.size() == 3 && text[1] == ':')) {
    text.pop_back();
  }
  return KString(text);
}

FILETIME FileTimeOf(KQword const& value) {
  const unsigned long long ticks = value.GetDword64();
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

unsigned long GetFileAttributesNoException(KString const& path, void* const transaction) {
  const std::u16string mapped = LongPath(path);
  if (!Transacted(transaction)) return ::GetFileAttributesW(mapped.c_str());
  try {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return KV6Api().GetFileAttributesTransactedW(mapped.c_str(), GetFileExInfoStandard, &data,
                                                 transaction)
               ? data.dwFileAttributes
               : INVALID_FILE_ATTRIBUTES;
  } catch (KError const&) {
    return INVALID_FILE_ATTRIBUTES;
  }
}

bool DoesFileExist(KString const& path, void* const transaction) {
  return GetFileAttributesNoException(path, transaction) != INVALID_FILE_ATTRIBUTES;
}

unsigned long GetFileAttributesW(KString const& path, void* const transaction) {
  constexpr char kFunction[] = "KB::KFileUtil::GetFileAttributesW";
  const std::u16string mapped = LongPath(path);
  if (Transacted(transaction)) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (KV6Api().GetFileAttributesTransactedW(mapped.c_str(), GetFileExInfoStandard, &data,
                                              transaction)) {
      return data.dwFileAttributes;
    }
    ThrowLastError(TRACE_CRITICAL, kFunction, nullptr);
  }
  const DWORD attributes = ::GetFileAttributesW(mapped.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    ThrowWindowsError(TRACE_SUP_EXC, GetLastError(), kFunction, &path);
  }
  return attributes;
}

void SetAttributes(KString const& path, unsigned long attributes, void* const transaction) {
  constexpr char kFunction[] = "KB::KFileUtil::SetAttributes";
  const std::u16string mapped = LongPath(path);
  const auto value = static_cast<DWORD>(attributes);
  const BOOL set = Transacted(transaction)
                       ? KV6Api().SetFileAttributesTransactedW(mapped.c_str(), value, transaction)
                       : ::SetFileAttributesW(mapped.c_str(), value);
  if (!set) ThrowLastError(TRACE_SUP_EXC, kFunction, nullptr);
}

void* OpenForBackup(KString const& path, unsigned long access, unsigned long share,
                    void* const transaction) {
  return OpenWithBackupSemantics(path, static_cast<DWORD>(access), static_cast<DWORD>(share),
                                 OPEN_ALWAYS, transaction);
}

void* OpenForBackupRead(KString const& path, void* const transaction) {
  // A backup changes nothing: a missing path is not created.
  try {
    return OpenWithBackupSemantics(path, kBackupReadAccess, kStatShare, OPEN_EXISTING,
                                   transaction);
  } catch (KError const& error) {
    if (FileUtilTraced()) {
      Msg(kFileUtilTrace, "Failed to open file for read %s %s",
          static_cast<char const*>(MappedText(path)), static_cast<char const*>(error.GetSummary()));
    }
    throw;
  }
}

void* OpenForBackupWrite(KString const& path, void* const transaction, bool shareWriting) {
  return OpenForBackup(path, kBackupWriteAccess, shareWriting ? kStatShare : FILE_SHARE_READ,
                       transaction);
}

void RemoveReadOnlyBit(KString const& path, void* const transaction) {
  SetAttributes(path, GetFileAttributesW(path, transaction) & ~FILE_ATTRIBUTE_READONLY,
                transaction);
}

void AddReadOnlyBit(KString const& path, void* const transaction) {
  SetAttributes(path, GetFileAttributesW(path, transaction) | FILE_ATTRIBUTE_READONLY,
                transaction);
}

void SetFileTime(void* const handle, KQword const& creation, KQword const& lastAccess,
                 KQword const& lastWrite) {
  const FILETIME times[3] = {FileTimeOf(creation), FileTimeOf(lastAccess), FileTimeOf(lastWrite)};
  const auto given = [&times](KQword const& value, int index) {
    return value.GetDword64() != 0 ? &times[index] : nullptr;
  };
  if (!::SetFileTime(handle, given(creation, 0), given(lastAccess, 1), given(lastWrite, 2))) {
    ThrowLastError(TRACE_CRITICAL, "KB::KFileUtil::SetFileTime", nullptr);
  }
}

void SetFileTime(KString const& path, KQword const& creation, KQword const& lastAccess,
                 KQword const& lastWrite) {
  // Setting times makes no file: the path must exist.
  const KWinUtil::KWinHandle handle(OpenWithBackupSemantics(
      path, kBackupWriteAccess, kStatShare, OPEN_EXISTING, INVALID_HANDLE_VALUE));
  SetFileTime(handle.Value(), creation, lastAccess, lastWrite);
}

void CreateDirectoryW(KString const& path, unsigned long attributes, void* const transaction) {
  constexpr char kFunction[] = "KB::KFileUtil::CreateDirectoryW";
  const std::u16string mapped = LongPath(WithoutSeparator(path));
  try {
    const BOOL created =
        Transacted(transaction)
            ? KV6Api().CreateDirectoryTransactedW(nullptr, mapped.c_str(), nullptr, transaction)
            : ::CreateDirectoryW(mapped.c_str(), nullptr);
    if (!created) ThrowLastError(TRACE_SUP_EXC, kFunction, nullptr);
    if (attributes == 0) return;
    const auto value = static_cast<DWORD>(attributes);
    const BOOL set =
        Transacted(transaction)
            ? KV6Api().SetFileAttributesTransactedW(mapped.c_str(), value, transaction)
            : ::SetFileAttributesW(mapped.c_str(), value);
    if (!set) ThrowLastError(TRACE_CRITICAL, kFunction, nullptr);
  } catch (KError const& error) {
    // What exists must be a directory: a file of that name is no success.
    const DWORD existing = ::GetFileAttributesW(mapped.c_str());
    if (error.GetOriginalCcode() == ERROR_ALREADY_EXISTS &&
        error.GetType() == KErrorBase::WIN32_ERROR && existing != INVALID_FILE_ATTRIBUTES &&
        (existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return;
    }
    throw;
  }
}

void RenameFile(KString const& oldPath, KString const& newPath, void* const transaction) {
  constexpr char kFunction[] = "KB::KFileUtil::RenameFile";
  try {
    const std::u16string to = LongPath(newPath);
    const std::u16string from = LongPath(oldPath);
    const BOOL moved = Transacted(transaction)
                           ? KV6Api().MoveFileTransactedW(from.c_str(), to.c_str(), nullptr,
                                                          nullptr, 0, transaction)
                           : ::MoveFileW(from.c_str(), to.c_str());
    if (!moved) ThrowLastError(TRACE_SUP_EXC, kFunction, nullptr);
  } catch (KError const& error) {
    if (FileUtilTraced()) {
      Msg(kFileUtilTrace, "Failed to rename file %s to %s %s", static_cast<char const*>(oldPath),
          static_cast<char const*>(newPath), static_cast<char const*>(error.GetSummary()));
    }
    throw;
  }
}

namespace {

// A move at the next start; no new name deletes.
void MoveAtReboot(KString const& oldPath, KString const* newPath, void* const transaction,
                  char const* function) {
  const std::u16string from = LongPath(oldPath);
  const std::u16string to = newPath != nullptr ? LongPath(*newPath) : std::u16string();
  LPCWSTR target = newPath != nullptr ? to.c_str() : nullptr;
  const BOOL moved = Transacted(transaction)
                         ? KV6Api().MoveFileTransactedW(from.c_str(), target, nullptr, nullptr,
                                                        kAtRebootFlags, transaction)
                         : ::MoveFileExW(from.c_str(), target, kAtRebootFlags);
  if (!moved) ThrowLastError(TRACE_CRITICAL, function, nullptr);
}

}  // namespace

void MoveFileAtReboot(KString const& oldPath, KString const& newPath, void* const transaction) {
  MoveAtReboot(oldPath, &newPath, transaction, "KB::KFileUtil::MoveFileAtReboot");
}

void DeleteFileAtReboot(KString const& path, void* const transaction) {
  MoveAtReboot(path, nullptr, transaction, "KB::KFileUtil::DeleteFileAtReboot");
}

bool IsPathVolume(KString const& path) {
  const KString volume = KWinUtil::GetVolumeFromPath(path, nullptr);
  return std::string_view(WithSeparator(path)) == std::string_view(WithSeparator(volume));
}

void* OpenForStat(KString const& path, void* const transaction, unsigned long flags) {
  constexpr char kFunction[] = "KB::KFileUtil::OpenForStat";
  const std::u16string mapped = LongPath(path);
  const auto open = [&mapped, transaction](DWORD access, DWORD share, DWORD openFlags) {
    if (!Transacted(transaction)) {
      return ::CreateFileW(mapped.c_str(), access, share, nullptr, OPEN_EXISTING, openFlags,
                           nullptr);
    }
    return KV6Api().CreateFileTransactedW(mapped.c_str(), access, share, nullptr, OPEN_EXISTING,
                                          openFlags, nullptr, transaction, nullptr, nullptr);
  };
  HANDLE handle = open(0, kStatShare, static_cast<DWORD>(flags));
  if (handle != INVALID_HANDLE_VALUE) return handle;
  // What refuses an attribute open (a directory without backup semantics) is opened with read
  // control; never created, as an open that may create would make a missing path.
  handle = open(READ_CONTROL, 0, kBackupFlags);
  if (handle == INVALID_HANDLE_VALUE) {
    ThrowWindowsError(TRACE_SUP_EXC, GetLastError(), kFunction, &path);
  }
  return handle;
}

KString GetFinalPathNameByHandleW(void* const handle, unsigned long flags) {
  constexpr char kFunction[] = "KB::KFileUtil::GetFinalPathNameByHandleW";
  std::u16string path(kFinalPathUnits, u'\0');
  const DWORD length = KV6Api().GetFinalPathNameByHandleW(handle, path.data(), kFinalPathUnits,
                                                          static_cast<DWORD>(flags));
  if (length == 0) ThrowWindowsError(TRACE_SUP_EXC, GetLastError(), kFunction, nullptr);
  // Windows answers the length it needs, writing nothing, where the path does not fit.
  if (length >= kFinalPathUnits) {
    throw Failure(TRACE_SUP_EXC, SVC_WIN_BUFFER_TOO_SMALL, KErrorBase::KB_ERROR, kFunction);
  }
  path.resize(length);
  return KString(reinterpret_cast<unsigned short const*>(path.c_str()));
}

namespace {

// Frees what a Windows security call allocated on the local heap.
struct LocalMemory {
  void* memory = nullptr;
  LocalMemory() = default;
  LocalMemory(LocalMemory const&) = delete;
  LocalMemory& operator=(LocalMemory const&) = delete;
  ~LocalMemory() {
    if (memory != nullptr) LocalFree(memory);
  }
};

}  // namespace

void TakeOwnershipAndGrantFullRights(KString const& path, void* const) {
  constexpr char kFunction[] = "KB::KFileUtil::TakeOwnershipAndGrantFullRights";
  // The account that runs the process, by its SID: a grant by account name alone could name
  // another account of that name in another domain.
  KWinUtil::KWinHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Pointer())) {
    ThrowLastError(TRACE_CRITICAL, kFunction, nullptr);
  }
  DWORD size = 0;
  (void)GetTokenInformation(token.Value(), TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) ThrowLastError(TRACE_CRITICAL, kFunction, nullptr);
  std::vector<uint64_t> user((size + 7) / 8);
  if (!GetTokenInformation(token.Value(), TokenUser, user.data(), size, &size)) {
    ThrowLastError(TRACE_CRITICAL, kFunction, nullptr);
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  const DWORD sidLength = GetLengthSid(sid);

  const KString mapped = MappedText(path);
  const std::u16string wide = WideText(mapped);
  LocalMemory descriptor;
  ACL* dacl = nullptr;
  DWORD result = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, &dacl, nullptr, &descriptor.memory);
  if (result != ERROR_SUCCESS) ThrowWindowsError(TRACE_CRITICAL, result, kFunction, nullptr);
  if (FileUtilTraced()) {
    LocalMemory text;
    LPWSTR sidText = nullptr;
    const bool named = ConvertSidToStringSidW(sid, &sidText) != FALSE;
    text.memory = sidText;
    Msg(kFileUtilTrace, "Taking ownership and giving full rights");
    Msg(kFileUtilTrace, "   File: %s", static_cast<char const*>(mapped));
    if (named) {
      const KString account(reinterpret_cast<unsigned short const*>(sidText));
      Msg(kFileUtilTrace, "   User: %s", static_cast<char const*>(account));
    }
  }
  // The grant first, then every entry the object had; an object without a DACL gets the grant
  // alone.
  const size_t kept = dacl != nullptr ? dacl->AclSize - sizeof(ACL) : 0;
  const size_t aclSize = sizeof(ACL) + offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength + kept;
  std::vector<uint64_t> list((aclSize + 7) / 8);
  ACL* acl = reinterpret_cast<ACL*>(list.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(aclSize), ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
      (kept > 0 && !AddAce(acl, ACL_REVISION, MAXDWORD, reinterpret_cast<BYTE*>(dacl) + sizeof(ACL),
                           static_cast<DWORD>(kept)))) {
    ThrowLastError(TRACE_CRITICAL, kFunction, nullptr);
  }
  std::u16string name = wide;
  result = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid,
                                 nullptr, nullptr, nullptr);
  if (result != ERROR_SUCCESS) ThrowWindowsError(TRACE_CRITICAL, result, kFunction, nullptr);
  result = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, sid,
                                 nullptr, acl, nullptr);
  if (result != ERROR_SUCCESS) ThrowWindowsError(TRACE_CRITICAL, result, kFunction, nullptr);
}

void DeleteFileW(KString const& path, void* const transaction) {
  constexpr char kFunction[] = "KB::KFileUtil::DeleteFileW";
  // In a transaction whose calls this Windows lacks, nothing can be known: that is thrown.
  if (Transacted(transaction)) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!KV6Api().GetFileAttributesTransactedW(LongPath(path).c_str(), GetFileExInfoStandard, &data,
                                               transaction)) {
      return;
    }
  } else if (!DoesFileExist(path, transaction)) {
    return;
  }
  KError recorded;
  bool directory = false;
  try {
    directory = (GetFileAttributesW(path, transaction) & FILE_ATTRIBUTE_DIRECTORY) != 0;
  } catch (KError const& error) {
    recorded = error;
  }
  // A link or junction is taken over, cleared and removed as itself, never what it names.
  try {
    TakeOwnershipAndGrantFullRights(path, transaction);
  } catch (KError const& error) {
    recorded = error;
  }
  try {
    SetAttributes(path, 0, transaction);
  } catch (KError const& error) {
    recorded = error;
  }
  const std::u16string mapped = LongPath(path);
  try {
    const BOOL removed =
        !Transacted(transaction)
            ? (directory ? ::RemoveDirectoryW(mapped.c_str()) : ::DeleteFileW(mapped.c_str()))
            : (directory ? KV6Api().RemoveDirectoryTransactedW(mapped.c_str(), transaction)
                         : KV6Api().DeleteFileTransactedW(mapped.c_str(), transaction));
    if (!removed) ThrowLastError(TRACE_SUP_EXC, kFunction, &path);
  } catch (KError const& failure) {
    recorded = failure;
  }
  if (!recorded.IsErrorSet()) return;
  // What went wrong before a removal that succeeded has been traced; the path is gone.
  if (!DoesFileExist(path, transaction)) return;
  if (FileUtilTraced()) {
    Msg(kFileUtilTrace, "Failed to delete file %s %s", static_cast<char const*>(path),
        static_cast<char const*>(recorded.GetSummary()));
  }
  throw recorded;
}

void CreatePath(KString const& path, unsigned long attributes, bool isDirectory,
                void* const transaction) {
  const std::string root = static_cast<char const*>(KWinUtil::GetVolumeFromPath(path, nullptr));
  std::string text = static_cast<char const*>(path);
  for (char& unit : text) {
    if (unit == '/') unit = '\\';
  }
  text = static_cast<char const*>(isDirectory ? WithSeparator(KString(text))
                                              : WithoutSeparator(KString(text)));
  // Past the root and the first unit of the first entry.
  size_t separator = text.find('\\', root.size() + 1);
  while (true) {
    if (!isDirectory && separator == std::string::npos) return;
    const KString prefix(separator == std::string::npos ? text : text.substr(0, separator));
    try {
      CreateDirectoryW(prefix, attributes, transaction);
    } catch (KError const& error) {
      Msg(TRACE_CRITICAL, "Failed to create directory during path creation ");
      Msg(TRACE_CRITICAL, "%s %s", static_cast<char const*>(prefix),
          static_cast<char const*>(error.GetSummary()));
      throw;
    }
    if (separator == std::string::npos) return;
    separator = text.find('\\', separator + 1);
    if (separator == std::string::npos && isDirectory) return;
  }
}

KString GetTempFilePath(void* const transaction) {
  const KVolume volume(KString("%WINDIR%"), "KVolume");
  const KString path = WithSeparator(WithSeparator(volume.GetGuidPath()) +
                                     KWinUtil::GetGuidString());
  CreateDirectoryW(path, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, transaction);
  return path;
}

KQword GetFileSize(KString const& path, void* const transaction) {
  try {
    const KWinUtil::KWinHandle handle(OpenForBackupRead(path, transaction));
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle.Value(), &size)) {
      ThrowLastError(TRACE_CRITICAL, "KB::KFileUtil::GetFileSize", nullptr);
    }
    return KQword(static_cast<unsigned long long>(size.QuadPart));
  } catch (KError const& error) {
    if (FileUtilTraced()) {
      Msg(kFileUtilTrace, "Failed to get file size for file %s %s", static_cast<char const*>(path),
          static_cast<char const*>(error.GetSummary()));
    }
    return KQword(0);
  }
}

void CreateHardlink(KString const& link, KString const& existing, void* const transaction) {
  constexpr char kFunction[] = "KB::KFileUtil::CreateHardlink";
  const KString mappedLink = MappedText(link);
  const KString mappedExisting = MappedText(existing);
  try {
    CreatePath(mappedLink, 0, false, transaction);
    if (FileUtilTraced()) {
      Msg(kFileUtilTrace, "Creating hard link %s=>%s", static_cast<char const*>(mappedLink),
          static_cast<char const*>(mappedExisting));
    }
    const std::u16string to = WideText(mappedLink);
    const std::u16string from = WideText(mappedExisting);
    const BOOL made = Transacted(transaction)
                          ? KV6Api().CreateHardLinkTransactedW(to.c_str(), from.c_str(), nullptr,
                                                               transaction)
                          : ::CreateHardLinkW(to.c_str(), from.c_str(), nullptr);
    if (!made) ThrowLastError(TRACE_CRITICAL, kFunction, nullptr);
  } catch (KError const& error) {
    Msg(TRACE_CRITICAL, "Failed to create hardlink %s=>%s %s", static_cast<char const*>(mappedLink),
        static_cast<char const*>(mappedExisting), static_cast<char const*>(error.GetSummary()));
    throw;
  }
}

KString GetParentPath(KString const& path) {
  const std::string text = static_cast<char const*>(WithoutSeparator(path));
  const size_t cut = text.find_last_of("\\/");
  std::string parent = cut == std::string::npos ? std::string() : text.substr(0, cut);
  // A drive's root keeps its separator.
  if (parent.size() == 2 && parent[1] == ':') parent.push_back('\\');
  if (FileUtilTraced()) {
    Msg(kFileUtilTrace, "Got parent path from path %s %s", parent.c_str(),
        static_cast<char const*>(path));
  }
  return !parent.empty() && DoesFileExist(KString(parent), INVALID_HANDLE_VALUE) ? KString(parent)
                                                                                : KString();
}

KQword GetFileInode(KString const& path) {
  constexpr unsigned long kOpenReparsePoint = 0x200000;
  if (FileUtilTraced()) Msg(kFileUtilTrace, "Getting file inode %s", static_cast<char const*>(path));
  const KWinUtil::KWinHandle handle(OpenForStat(path, INVALID_HANDLE_VALUE, kOpenReparsePoint));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle.Value(), &information)) {
    ThrowLastError(TRACE_CRITICAL, "KB::KFileUtil::GetFileInode", nullptr);
  }
  return KQword((static_cast<unsigned long long>(information.nFileIndexHigh) << 32) |
                information.nFileIndexLow);
}

KQword GetParentInode(KString const& path) {
  const KString parent = GetParentPath(path);
  return parent.GetLength() == 0 ? KQword(0) : GetFileInode(parent);
}

void DeletePattern(KString const& directory, KString const& pattern) {
  KBackupFileEnum walk("KBackupFileEnum");
  walk.Begin(directory, pattern, false, true);
  while (walk.Enum()) {
    try {
      DeleteFileW(walk.GetFilePath(), INVALID_HANDLE_VALUE);
    } catch (KError const&) {
      // Traced by the deletion; the other entries still go.
    }
  }
}

void DeleteDirectory(KString const& directory, bool recurse) {
  {
    KBackupFileEnum walk("KBackupFileEnum");
    walk.Begin(directory, KString("*"), recurse, true);
    while (walk.Enum()) {
      try {
        DeleteFileW(walk.GetFilePath(), INVALID_HANDLE_VALUE);
      } catch (KError const&) {
        // A directory not yet empty goes below, once its entries have.
      }
    }
  }
  // What is left, every path before any that begins it: contents before their directory.
  std::vector<std::string> left;
  KBackupFileEnum walk("KBackupFileEnum");
  walk.Begin(directory, KString("*"), recurse, true);
  while (walk.Enum()) left.emplace_back(static_cast<char const*>(walk.GetFilePath()));
  std::sort(left.begin(), left.end(), std::greater<>());
  for (const std::string& path : left) {
    (void)::RemoveDirectoryW(LongPath(KString(path)).c_str());
  }
  (void)::RemoveDirectoryW(LongPath(directory).c_str());
}

KString GetShortFilePath(KString const& path) {
  constexpr char kFunction[] = "KB::KFileUtil::GetShortFilePath";
  const KString mapped = WithoutSeparator(MappedText(path));
  const std::u16string wide = WideText(mapped);
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(wide.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) ThrowLastError(TRACE_CRITICAL, kFunction, &mapped);
  FindClose(search);
  return TextOfUnits(found.cAlternateFileName, sizeof found.cAlternateFileName / sizeof(WCHAR));
}

KString GetLongFilePath(KString const& path) {
  constexpr char kFunction[] = "KB::KFileUtil::GetLongFilePath";
  std::u16string buffer(kFinalPathUnits, u'\0');
  const DWORD length = ::GetLongPathNameW(WideText(path).c_str(), buffer.data(), kFinalPathUnits);
  if (length == 0) ThrowLastError(TRACE_SUP_EXC, kFunction, &path);
  // Windows answers the room it needs, writing nothing, where the form does not fit.
  if (length >= kFinalPathUnits) {
    throw Failure(TRACE_SUP_EXC, SVC_WIN_BUFFER_TOO_SMALL, KErrorBase::KB_ERROR, kFunction);
  }
  return TextOfUnits(buffer.data(), length);
}

namespace {

// The next replacement short name: "%8.8lx.RPL" of a counter shared by the whole process.
std::atomic<uint32_t> gReplacementName{0};

KString NextReplacementName() {
  char name[16];
  std::snprintf(name, sizeof name, "%8.8lx.RPL",
                static_cast<unsigned long>(gReplacementName.fetch_add(1)));
  return KString(name);
}

// The directory part of a Windows path with its trailing separator.
KString DirectoryOf(KString const& path) {
  const std::string text = static_cast<char const*>(WithoutSeparator(path));
  const size_t cut = text.find_last_of("\\/");
  return KString(cut == std::string::npos ? std::string() : text.substr(0, cut + 1));
}

}  // namespace

void CreateShortFilePath(void* const handle, KString const& path, KString const& shortName) {
  constexpr char kFunction[] = "KB::KFileUtil::CreateShortFilePath";
  if (shortName.GetLength() == 0) return;
  const std::u16string wanted = WideText(shortName);
  try {
    if (KV6Api().SetFileShortNameW(handle, wanted.c_str())) return;
    DWORD error = GetLastError();
    if (error == ERROR_SUCCESS) return;
    KError failure = Failure(TRACE_SUP_EXC, error, KErrorBase::WIN32_ERROR, kFunction);
    if (error != ERROR_ALREADY_EXISTS) throw failure;
    // Another entry of the directory holds the name: it moves to the first free replacement.
    const KString directory = DirectoryOf(path);
    const KString holder = GetLongFilePath(directory + shortName);
    KString replacement;
    while (true) {
      replacement = NextReplacementName();
      try {
        (void)GetLongFilePath(directory + replacement);
      } catch (KError const&) {
        break;
      }
    }
    CreateShortFilePath(holder, replacement, INVALID_HANDLE_VALUE);
    if (!KV6Api().SetFileShortNameW(handle, wanted.c_str())) {
      error = GetLastError();
      if (error != ERROR_SUCCESS) {
        throw Failure(TRACE_CRITICAL, error, KErrorBase::WIN32_ERROR, kFunction);
      }
    }
  } catch (KError const& error) {
    if (SvcIsMessageEnabled(TRACE_CRITICAL) != 0) {
      Msg(TRACE_CRITICAL, "Failed to set short file name %s %s %s", static_cast<char const*>(path),
          static_cast<char const*>(shortName), static_cast<char const*>(error.GetSummary()));
    }
  }
}

void CreateShortFilePath(KString const& path, KString const& shortName, void* const transaction) {
  const KReadOnlyScope writable(path, transaction);
  void* opened = nullptr;
  try {
    opened = OpenForBackup(path, GENERIC_ALL, kStatShare, transaction);
  } catch (KError const&) {
    TakeOwnershipAndGrantFullRights(path, transaction);
    try {
      opened = OpenForBackup(path, GENERIC_ALL, kStatShare, transaction);
    } catch (KError const& error) {
      if (FileUtilTraced()) {
        Msg(kFileUtilTrace, "Failed to open file for short path creation %s %s",
            static_cast<char const*>(path), static_cast<char const*>(error.GetSummary()));
      }
      throw;
    }
  }
  const KWinUtil::KWinHandle handle(opened);
  CreateShortFilePath(handle.Value(), path, shortName);
}

}  // namespace KFileUtil

KReadOnlyScope::KReadOnlyScope(KString const& path, void* const transaction)
    : KBase("KReadOnlyScope", true), m_path(path), m_transaction(transaction) {
  const unsigned long attributes = KFileUtil::GetFileAttributesW(path, transaction);
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return;
  KFileUtil::SetAttributes(path, attributes & ~FILE_ATTRIBUTE_READONLY, transaction);
  m_restore = true;
}

KReadOnlyScope::~KReadOnlyScope() {
  if (!m_restore) return;
  m_restore = false;
  try {
    KFileUtil::AddReadOnlyBit(m_path, m_transaction);
  } catch (KError const&) {
    // Traced where it was raised; a destructor throws nothing.
  }
}
}  // namespace KB
