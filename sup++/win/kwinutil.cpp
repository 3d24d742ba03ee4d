// The Windows classes' utility functions: handle owners, privileges, environment and path
// forms, encodings and the safe-boot mode.
#include "sup++/win/kwinutil.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kglobal.h"
#include "kwin_int.h"
#include "sup++/kfileutil.h"
#include "sup++/kglobalapi.h"
#include "sup++/kutil.h"
#include "sup++/win/kdrivelayout.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kvolume.h"
#include "sup/convert.h"
#include "sup/osdwin.h"
#include "sup/status.h"

namespace KB {
namespace KWinUtil {

namespace {

constexpr char kSourceFile[] = "sup++\\win\\kwinutil";
// The longest text the environment calls give back, terminator included.
constexpr DWORD kMostUnits = 32767;
constexpr DWORD kExpandUnits = 260;
constexpr DWORD kShortUnits = 520;
constexpr DWORD kReparsePoint = 0x400;
constexpr DWORD kStatFlags = 0x02200000;  // backup semantics, the reparse point itself
constexpr char16_t const* kPrivileges[] = {u"SeBackupPrivilege", u"SeRestorePrivilege",
                                           u"SeSecurityPrivilege", u"SeTakeOwnershipPrivilege",
                                           u"SeCreateSymbolicLinkPrivilege"};

// Runs `call` (buffer, room in units; returns the units Windows wrote or asks for) with the
// room Windows asks for until the text fits, up to 32,767 units. The text, or empty with the
// last call's result 0.
template <typename Call>
std::u16string CallGrowing(DWORD room, Call call, DWORD* result) {
  std::u16string buffer(room, u'\0');
  for (;;) {
    *result = call(buffer.data(), room);
    if (*result == 0) return std::u16string();
    if (*result < room || (*result == room && buffer[room - 1] == u'\0')) {
      buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
      return buffer;
    }
    if (room >= kMostUnits) return std::u16string(buffer.c_str(), room - 1);
    room = std::min<DWORD>(*result + 1, kMostUnits);
    buffer.assign(room, u'\0');
  }
}

}  // namespace

KWinHandle& KWinHandle::operator=(KWinHandle&& other) noexcept {
  // Its own operator& gives the field's address.
  if (std::addressof(other) == this) return *this;
  Release();
  m_handle = other.m_handle;
  other.m_handle = INVALID_HANDLE_VALUE;
  return *this;
}

void KWinHandle::Release() {
  if (m_handle == INVALID_HANDLE_VALUE) return;
  (void)CloseHandle(m_handle);
  m_handle = INVALID_HANDLE_VALUE;
}

KWinHandle& KWinHandle::operator=(HANDLE handle) {
  if (handle == m_handle) return *this;
  Release();
  m_handle = handle;
  return *this;
}

KFindHandle& KFindHandle::operator=(KFindHandle&& other) noexcept {
  if (&other == this) return *this;
  if (m_handle != INVALID_HANDLE_VALUE) (void)FindClose(m_handle);
  m_handle = other.m_handle;
  other.m_handle = INVALID_HANDLE_VALUE;
  return *this;
}

KFindHandle::~KFindHandle() {
  if (m_handle != INVALID_HANDLE_VALUE) (void)FindClose(m_handle);
  m_handle = INVALID_HANDLE_VALUE;
}

void AdjustPrivileges() {
  for (char16_t const* privilege : kPrivileges) {
    SUP_IGNORE_STATUS(SvcExtAdjustPrivilege(privilege, SE_PRIVILEGE_ENABLED));
  }
}

KString ExpandEnvironmentMacros(KString const& text) {
  const std::u16string source = WideText(text);
  DWORD result = 0;
  const std::u16string expanded = CallGrowing(
      kExpandUnits,
      [&source](WCHAR* buffer, DWORD room) {
        return ExpandEnvironmentStringsW(source.c_str(), buffer, room);
      },
      &result);
  return TextOfUnits(expanded.c_str(), expanded.size());
}

KString PrependLongPathPrefix(KString const& path) {
  if (path.GetLength() < 2 || (path[0] == '\\' && path[1] == '\\')) return path;
  return KString("\\\\?\\") + path;
}

KString Shortify(KString const& path) {
  KString bare = path;
  bare.TrimRight('\\');
  const std::u16string source = WideText(bare);
  DWORD result = 0;
  const std::u16string shortened = CallGrowing(
      kShortUnits,
      [&source](WCHAR* buffer, DWORD room) {
        return GetShortPathNameW(source.c_str(), buffer, room);
      },
      &result);
  if (result == 0 && GetLastError() != ERROR_SUCCESS) {
    RaiseWin(TRACE_CRITICAL, GetLastError(), KErrorBase::WIN32_ERROR, kSourceFile,
             "KB::KWinUtil::Shortify", __LINE__);
  }
  return TextOfUnits(shortened.c_str(), shortened.size());
}

KString GetSymbolicLinkTarget(KString const& path) {
  const unsigned long attributes = KFileUtil::GetFileAttributesW(path, INVALID_HANDLE_VALUE);
  if ((attributes & kReparsePoint) == 0) {
    RaiseWin(TRACE_SUP_EXC, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kSourceFile,
             "KB::KWinUtil::GetSymbolicLinkTarget", __LINE__);
  }
  KWinHandle handle(KFileUtil::OpenForStat(path, INVALID_HANDLE_VALUE, kStatFlags));
  return KFileUtil::GetFinalPathNameByHandleW(handle, 0);
}

KString GetWindowsOsProc() {
  const KString processor = KUtil::ExpandMacros("$osproc$");
  if (processor.Compare("x86", false) == 0) return "x86";
  if (processor.Compare("x86_64", false) == 0) return "amd64";
  return KString();
}

bool IsValidEncoding(unsigned char const* text) {
  const auto* source = reinterpret_cast<char const*>(text);
  const size_t bytes = std::char_traits<char>::length(source);
  std::vector<uint16_t> wide(4 * bytes + 4);
  Utf8ToUtf16(wide.data(), source, static_cast<uint32_t>(wide.size()));
  size_t units = 0;
  while (wide[units] != 0) ++units;
  std::vector<char> back(7 * units + 7);
  Utf16ToUtf8(back.data(), wide.data(), static_cast<uint32_t>(back.size()));
  return std::char_traits<char>::compare(back.data(), source, bytes + 1) == 0;
}

bool IsValidEncoding(WCHAR const* text) {
  const auto* source = reinterpret_cast<uint16_t const*>(text);
  const size_t units = std::char_traits<char16_t>::length(text);
  std::vector<char> narrow(7 * units + 7);
  Utf16ToUtf8(narrow.data(), source, static_cast<uint32_t>(narrow.size()));
  const size_t bytes = std::char_traits<char>::length(narrow.data());
  std::vector<uint16_t> back(4 * bytes + 4);
  Utf8ToUtf16(back.data(), narrow.data(), static_cast<uint32_t>(back.size()));
  return std::char_traits<char16_t>::compare(reinterpret_cast<char16_t const*>(back.data()), text,
                                             units + 1) == 0;
}

KString BSTR2WString(WCHAR const* text) {
  if (text == nullptr) return KString();
  return TextOfUnits(text, std::char_traits<char16_t>::length(text));
}

bool IsActiveDirectoryRestoreMode() {
  try {
    KRegistry key;
    key.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Option", 0,
             KEY_READ);
    return (key.GetValueDWORD("OptionValue") & 3) != 0;
  } catch (KError const&) {
    return false;
  }
}

KString GetBootVolume() {
  KGlobal* global = SvcGetGlobal();
  if (global != nullptr && global->GetWinpeUtil().IsWinpeMode() &&
      !KUtil::GlobalCheckCommandlineOption("-drDebug")) {
    return "X:\\";
  }
  KRegistry key;
  key.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\Setup", 0, KEY_READ);
  const std::string partition(static_cast<char const*>(key.GetValueString("SystemPartition")));
  const size_t start = partition.empty() || partition[0] != '\\' ? 0 : 1;
  const KString device = KString("\\\\?\\GLOBALROOT\\") + partition.substr(start).c_str();
  return KVolume(device).GetGuidPath();
}

unsigned long GetBootDriveId() {
  const std::string volume(static_cast<char const*>(GetBootVolume()));
  // A volume opens as a device without its trailing separator; a drive is named "\\.\X:".
  std::string device = volume;
  if (!device.empty() && device.back() == '\\') device.pop_back();
  if (device.size() == 2 && device[1] == ':') device = "\\\\.\\" + device;
  KDriveLayout layout;
  layout.GetDriveLayout(KString(device.c_str()));
  if (!layout.IsMbr()) {
    RaiseWin(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kSourceFile,
             "KB::KWinUtil::GetBootDriveId", __LINE__);
  }
  return layout.GetMbrDiskSignature();
}

}  // namespace KWinUtil
}  // namespace KB
