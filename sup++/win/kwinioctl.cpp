// The Windows classes' device controls: one synchronous DeviceIoControl whose failure is thrown,
// also a failure that leaves no Windows error, so that no caller takes it for an answer.
#include "kwin_int.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"

namespace KB {
namespace KWinUtil {

namespace {

constexpr char kSourceFile[] = "sup++/win/kwinutil";

unsigned long Control(HANDLE handle, unsigned long code, void* in, unsigned long inSize, void* out,
                      unsigned long outSize, char const* function) {
  DWORD returned = 0;
  if (DeviceIoControl(handle, static_cast<DWORD>(code), in, static_cast<DWORD>(inSize), out,
                      static_cast<DWORD>(outSize), &returned, nullptr)) {
    return returned;
  }
  if (const DWORD error = GetLastError()) {
    RaiseWin(TRACE_CRITICAL, error, KErrorBase::WIN32_ERROR, kSourceFile, function, __LINE__);
  }
  RaiseWin(TRACE_CRITICAL, SVC_OS_ERROR, KErrorBase::KB_ERROR, kSourceFile, function, __LINE__);
}

}  // namespace

unsigned long Ioctl(HANDLE handle, unsigned long code, void* in, unsigned long inSize, void* out,
                    unsigned long outSize) {
  return Control(handle, code, in, inSize, out, outSize, "KB::KWinUtil::Ioctl");
}

unsigned long IoctlIn(HANDLE handle, unsigned long code, void* out, unsigned long outSize) {
  return Control(handle, code, nullptr, 0, out, outSize, "KB::KWinUtil::IoctlIn");
}

unsigned long IoctlOut(HANDLE handle, unsigned long code, void* in, unsigned long inSize) {
  return Control(handle, code, in, inSize, nullptr, 0, "KB::KWinUtil::IoctlOut");
}

}  // namespace KWinUtil
}  // namespace KB
