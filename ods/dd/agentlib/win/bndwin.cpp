// The Windows build's bundle seam's own helpers (bndwin.h).
#include "bndwin.h"

#include <new>

#include "bnd_int.h"
#include "kglobal.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kwinpeutil.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "w32sim/backup.h"

namespace bndwin {

std::string AddressedPath(const std::string& path) {
  KB::KGlobal* global = SvcGetGlobal();
  const KB::KString given(path.c_str());
  if (global != nullptr && global->GetWinpeUtil().IsWinpeMode()) {
    return static_cast<char const*>(global->GetWinpeUtil().MapWinpeRestorePath(given));
  }
  return static_cast<char const*>(KB::KWinUtil::PrependLongPathPrefix(given));
}

std::u16string OpenName(const std::string& path) {
  return utl::Wide(AddressedPath(path));
}

uint64_t FileTimeOf(const FILETIME& time) {
  return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

FILETIME FileTimeFrom(uint64_t value) {
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

uint32_t StatusOfException() {
  try {
    throw;
  } catch (const KB::KError& error) {
    if (error.GetType() == KB::KErrorBase::WIN32_ERROR) return UtlMapOsError(error.GetCcode(), 0);
    return error.GetCcode() != 0 ? error.GetCcode() : SVC_BAD_ARGUMENT;
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    Msg(BND_TRACE_CRITICAL, "Bnd: Unexpected exception");
    return SVC_BAD_ARGUMENT;
  }
}

uint32_t CloseStreamContext(HANDLE handle, bool writing, void** context) {
  if (*context == nullptr) return SVC_OK;
  const BOOL closed = writing ? BackupWrite(handle, nullptr, 0, nullptr, TRUE, FALSE, context)
                              : BackupRead(handle, nullptr, 0, nullptr, TRUE, FALSE, context);
  if (closed) return SVC_OK;
  const DWORD error = GetLastError();
  const uint32_t status = UtlMapOsError(error, 0);
  Msg(BND_TRACE_CRITICAL, "Bnd: Close data stream failed, os error:%ld ccode:%ld",
      static_cast<long>(error), static_cast<long>(status));
  return status;
}

}  // namespace bndwin
