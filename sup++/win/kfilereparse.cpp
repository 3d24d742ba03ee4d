// The reparse records of links, junctions and mounted folders, read through the file system's
// control (the record itself is read in kreparserecord.cpp).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "kreparserecord.h"
#include "kwin_int.h"
#include "sup++/kfileutil.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"

namespace KB {
namespace KFileUtil {

namespace {

constexpr char kSourceFile[] = "sup++/win/kfileutil";
constexpr char kFunction[] = "KB::KFileUtil::GetReparseInfo";
constexpr DWORD kGetReparsePoint = 0x900A8;
constexpr DWORD kBufferBytes = 16384;

}  // namespace

void GetReparseInfo(void* const handle, unsigned long& tag, KString& target) {
  tag = 0;
  target.Empty();
  std::vector<uint8_t> bytes(kBufferBytes);
  DWORD returned = 0;
  if (!DeviceIoControl(handle, kGetReparsePoint, nullptr, 0, bytes.data(), kBufferBytes, &returned,
                       nullptr)) {
    // A failure that left no error is status 122, never a file without a record.
    const DWORD error = GetLastError();
    if (error != ERROR_SUCCESS) {
      RaiseWin(TRACE_CRITICAL, error, KErrorBase::WIN32_ERROR, kSourceFile, kFunction, __LINE__);
    }
    RaiseWin(TRACE_CRITICAL, SVC_OS_ERROR, KErrorBase::KB_ERROR, kSourceFile, kFunction, __LINE__);
  }
  ParseReparseRecord(bytes.data(), std::min<size_t>(returned, bytes.size()), tag, target);
}

void GetReparseInfo(KString const& path, unsigned long& tag, KString& target) {
  const KWinUtil::KWinHandle handle(OpenForBackupRead(path, INVALID_HANDLE_VALUE));
  GetReparseInfo(handle, tag, target);
}

}  // namespace KFileUtil
}  // namespace KB
