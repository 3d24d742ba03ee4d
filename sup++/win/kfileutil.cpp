// Windows part of the class layer's file utilities: attributes, opens for attribute queries,
// final paths and deletion, each on the path with the long-path prefix.
#include "sup++/kfileutil.h"

#include "sup++/kerror.h"
#include "sup++/kvariant.h"
#include "sup/osdwin.h"
#include "sup/osdwinfile.h"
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
constexpr DWORD kFinalPathBytes = 4096;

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

// Transacted calls need the run-time-bound transaction functions, which this build lacks.
void RefuseTransaction(void* const transaction, char const* function) {
  if (transaction != INVALID_HANDLE_VALUE) {
    throw Failure(TRACE_CRITICAL, SVC_NOT_SUPPORTED, KErrorBase::KB_ERROR, function);
  }
}

}  // namespace

unsigned long GetFileAttributesNoException(KString const& path, void* const transaction) {
  if (transaction != INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesW(LongPath(path).c_str());
}

bool DoesFileExist(KString const& path, void* const transaction) {
  return GetFileAttributesNoException(path, transaction) != INVALID_FILE_ATTRIBUTES;
}

unsigned long GetFileAttributesW(KString const& path, void* const transaction) {
  constexpr char kFunction[] = "KB::KFileUtil::GetFileAttributesW";
  RefuseTransaction(transaction, kFunction);
  const DWORD attributes = ::GetFileAttributesW(LongPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    ThrowWindowsError(TRACE_SUP_EXC, GetLastError(), kFunction, &path);
  }
  return attributes;
}

void SetAttributes(KString const& path, unsigned long attributes, void* const transaction) {
  constexpr char kFunction[] = "KB::KFileUtil::SetAttributes";
  RefuseTransaction(transaction, kFunction);
  if (!::SetFileAttributesW(LongPath(path).c_str(), static_cast<DWORD>(attributes))) {
    // A failure that leaves no error is taken as done.
    const DWORD error = GetLastError();
    if (error != ERROR_SUCCESS) ThrowWindowsError(TRACE_SUP_EXC, error, kFunction, nullptr);
  }
}

void* OpenForStat(KString const& path, void* const transaction, unsigned long flags) {
  constexpr char kFunction[] = "KB::KFileUtil::OpenForStat";
  RefuseTransaction(transaction, kFunction);
  const std::u16string mapped = LongPath(path);
  HANDLE handle = ::CreateFileW(mapped.c_str(), 0, kStatShare, nullptr, OPEN_EXISTING,
                                static_cast<DWORD>(flags), nullptr);
  if (handle != INVALID_HANDLE_VALUE) return handle;
  // What refuses an attribute open (a directory without backup semantics) is opened with read
  // control; never created, as an open that may create would make a missing path.
  handle =
      ::CreateFileW(mapped.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, kBackupFlags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    ThrowWindowsError(TRACE_SUP_EXC, GetLastError(), kFunction, &path);
  }
  return handle;
}

KString GetFinalPathNameByHandleW(void* const handle, unsigned long flags) {
  constexpr char kFunction[] = "KB::KFileUtil::GetFinalPathNameByHandleW";
  char path[kFinalPathBytes];
  SetLastError(ERROR_SUCCESS);
  const uint32_t status =
      SvcExtGetFinalPathNameByHandle(handle, path, sizeof path, static_cast<uint32_t>(flags));
  if (status == SVC_OK) return KString(path);
  const DWORD error = GetLastError();
  if (status == SVC_NOT_SUPPORTED || status == SVC_WIN_BUFFER_TOO_SMALL || error == ERROR_SUCCESS) {
    throw Failure(TRACE_SUP_EXC, status, KErrorBase::KB_ERROR, kFunction);
  }
  ThrowWindowsError(TRACE_SUP_EXC, error, kFunction, nullptr);
}

void DeleteFileW(KString const& path, void* const transaction) {
  constexpr char kFunction[] = "KB::KFileUtil::DeleteFileW";
  RefuseTransaction(transaction, kFunction);
  if (!DoesFileExist(path, transaction)) return;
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
  const BOOL removed =
      directory ? ::RemoveDirectoryW(mapped.c_str()) : ::DeleteFileW(mapped.c_str());
  const DWORD error = removed ? ERROR_SUCCESS : GetLastError();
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
