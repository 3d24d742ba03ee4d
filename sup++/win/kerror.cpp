// The class layer's exception on Windows: besides the system's statuses it maps Windows error
// codes (their system message as the description, the status SvcExtMapOsError gives) and COM
// results, a Windows error wrapped in a COM result as that error. The Linux build's mapping of
// the same class stands aside for this one in the Windows build.
#include "sup++/kerror.h"

#include <string>

#include "oswin_int.h"
#include "sup/errtext.h"
#include "sup/status.h"

namespace KB {

namespace {

// A COM result whose upper half is this wraps a Windows error in its lower half.
constexpr unsigned int kWin32Facility = 0x8007;
constexpr DWORD kSystemMessage = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
constexpr DWORD kMessageUnits = 1024;

// The system's message of a Windows error with its line breaks as blanks; empty where Windows
// has none.
std::string SystemMessage(unsigned int code) {
  WCHAR text[kMessageUnits] = {};
  if (FormatMessageW(kSystemMessage, nullptr, code, 0, text, kMessageUnits, nullptr) == 0) {
    text[0] = u'\0';
  }
  for (WCHAR& unit : text) {
    if (unit == u'\n' || unit == u'\r') unit = u' ';
  }
  // Text for display: cut between characters where it is longer than the description holds.
  char utf8[KErrorBase::TEXT_SIZE];
  oswin::Utf8FromWide(text, utf8, sizeof utf8);
  return utf8;
}

}  // namespace

void KError::MapError() const {
  if (IsMapped()) return;
  switch (GetType()) {
    case KB_ERROR:
      SetMappedCode(GetOriginalCcode());
      MapKBError();
      break;
    case COM_ERROR:
      if (GetOriginalCcode() >> 16 != kWin32Facility) {
        SetMappedCode(SVC_OS_ERROR);
        // The catalog's text reaches GetDescription, not what().
        KErrorBase::SetDescription(SvcGetErrorMessage(SVC_OS_ERROR));
        break;
      }
      const_cast<KError*>(this)->SetOriginal(WIN32_ERROR, GetOriginalCcode() & 0xFFFF);
      [[fallthrough]];
    case WIN32_ERROR:
      SetDescription(SystemMessage(GetOriginalCcode()).c_str());
      SetMappedCode(SvcExtMapOsError(GetOriginalCcode(), SVC_OS_ERROR));
      break;
    case ERRNO_ERROR:
      SetMappedCode(SvcExtMapErrno(static_cast<int32_t>(GetOriginalCcode()), SVC_OS_ERROR));
      break;
  }
  KErrorBase::MapError();
}

}  // namespace KB
