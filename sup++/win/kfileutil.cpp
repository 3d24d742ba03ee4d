// Windows part of the class layer's file utilities: attributes, opens for attribute queries,
// final paths and deletion, each on the path with the long-path prefix.
#include "sup++/kfileutil.h"

#include "klibrary.h"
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

// "\\?\" in front, unless the path is shorter than two characters or begins with two
// backslashes already.
std::u16string LongPath(KString const& path) {
  const auto* wide = reinterpret_cast<char16_t const*>(path.CreateCachedUtf16String());
  std::u16string text = wide != nullptr ? wide : u"";
  if (text.size() < 2 || (text[0] == u'\\' && text[1] == u'\\')) return text;
  return u"\\\\?\\" + text;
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

bool Transacted(void* const transaction) {
  return transaction != INVALID_HANDLE_VALUE;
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
    const DWORD error = GetLastError();
    if (error != ERROR_SUCCESS) ThrowWindowsError(TRACE_CRITICAL, error, kFunction, nullptr);
    return data.dwFileAttributes;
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
  if (!set) {
    // A failure that leaves no error is taken as done.
    const DWORD error = GetLastError();
    if (error != ERROR_SUCCESS) ThrowWindowsError(TRACE_SUP_EXC, error, kFunction, nullptr);
  }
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
  try {
    SetAttributes(path, 0, transaction);
  } catch (KError const& error) {
    recorded = error;
  }
  const std::u16string mapped = LongPath(path);
  DWORD error = ERROR_SUCCESS;
  try {
    const BOOL removed =
        !Transacted(transaction)
            ? (directory ? ::RemoveDirectoryW(mapped.c_str()) : ::DeleteFileW(mapped.c_str()))
            : (directory ? KV6Api().RemoveDirectoryTransactedW(mapped.c_str(), transaction)
                         : KV6Api().DeleteFileTransactedW(mapped.c_str(), transaction));
    error = removed ? ERROR_SUCCESS : GetLastError();
  } catch (KError const& missing) {
    recorded = missing;
  }
  if (error != ERROR_SUCCESS) {
    recorded = Failure(TRACE_SUP_EXC, error, KErrorBase::WIN32_ERROR, kFunction);
    recorded.SetInfo(KVariant(path));
  }
  if (!recorded.IsErrorSet()) return;
  if (SvcIsMessageEnabled(kFileUtilTrace) != 0) {
    Msg(kFileUtilTrace, "Failed to delete file %s %s", static_cast<char const*>(path),
        static_cast<char const*>(recorded.GetSummary()));
  }
  throw recorded;
}

}  // namespace KFileUtil
}  // namespace KB
