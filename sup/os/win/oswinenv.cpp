// Windows layer: the environment manager's start and stop. The identity of the operating
// system comes from the version record; the system DLLs' functions are bound last and unbound
// at the stop, which comes after the kernel's threads have ended. Beneath it the Linux layer
// still sets up the environment its threads need.
#include <cstring>

#include "hosted.h"
#include "kernel_int.h"
#include "osd_int.h"
#include "oswin_int.h"
#include "sup/environment.h"
#include "sup/machinfo.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

// Operating-system types as SvcGetOSType reports them.
constexpr uint32_t kOsTypeNt = 2;
constexpr uint32_t kOsTypeWindows95 = 5;
constexpr char kOsName[] = "win";
constexpr char kModulePattern[] = "$prefix$win%s.dll";
constexpr char kProcessor[] = "x86_64";

_tagSVCOSIDENTITY gIdentity;
// Whether the NT system's product type is a domain controller's; written at the start only.
bool gDomainController = false;

// The privileges the kernel enables for the whole process on the NT family, in this order; one
// the account lacks stays off.
constexpr const char16_t* kStartPrivileges[] = {u"SeSecurityPrivilege",
                                                u"SeBackupPrivilege",
                                                u"SeRestorePrivilege",
                                                u"SeTakeOwnershipPrivilege",
                                                u"SeCreateSymbolicLinkPrivilege",
                                                u"SeDebugPrivilege"};

}  // namespace

const _tagSVCOSIDENTITY* PrvGetOsIdentity(void) {
  return &gIdentity;
}

uint32_t OsdInitEnvironmentManager(void) {
  const uint32_t status = PrvInitHostEnvironment();
  if (status != SVC_OK) return status;
  OSVERSIONINFOEXW extended = {};
  extended.dwOSVersionInfoSize = sizeof extended;
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&extended))) {
    return SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
  }
  OSVERSIONINFOW version = {};
  std::memcpy(&version, &extended, sizeof version);
  gIdentity = _tagSVCOSIDENTITY{};
  gIdentity.osType =
      version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS ? kOsTypeWindows95 : kOsTypeNt;
  gIdentity.osMajorVersion = version.dwMajorVersion;
  gIdentity.osMinorVersion = version.dwMinorVersion;
  Utf8ncpy(gIdentity.osName, kOsName, sizeof gIdentity.osName);
  Utf8ncpy(gIdentity.modulePattern, kModulePattern, sizeof gIdentity.modulePattern);
  Utf8ncpy(gIdentity.osProcessor, kProcessor, sizeof gIdentity.osProcessor);
  // The service pack's text, cut on a character boundary.
  oswin::Utf8FromWide(version.szCSDVersion, gIdentity.osIssue, sizeof gIdentity.osIssue);
  gDomainController =
      gIdentity.osType == kOsTypeNt && extended.wProductType == VER_NT_DOMAIN_CONTROLLER;
  if (gIdentity.osType == kOsTypeNt) {
    for (const char16_t* privilege : kStartPrivileges) {
      SUP_IGNORE_STATUS(SvcExtAdjustPrivilege(privilege, SE_PRIVILEGE_ENABLED));
    }
  }
  const uint32_t bound = oswin::BindSystemImports();
  if (bound != SVC_OK) return bound;
  return PrvGetComputerModel();
}

uint32_t SvcExtIsDomainController(void) {
  return gDomainController ? 1 : 0;
}

uint32_t OsdDeinitEnvironmentManager(void) {
  // What the start found goes with it, so that a later start reads the system afresh.
  gIdentity = _tagSVCOSIDENTITY{};
  gDomainController = false;
  return oswin::UnbindSystemImports();
}

uint32_t OsdGetEnvironmentString(const char* name, uint32_t size, char* buffer) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (name == nullptr) return SVC_OK;
  // A variable that is not set, or whose value does not fit whole, leaves the text empty.
  if (oswin::UsesSingleByteCalls()) {
    const std::string single = oswin::SingleByteFromUtf8(name);
    const DWORD needed = GetEnvironmentVariableA(single.c_str(), nullptr, 0);
    if (needed == 0) return SVC_OK;
    std::string value(needed, '\0');
    if (GetEnvironmentVariableA(single.c_str(), value.data(), needed) + 1 != needed) return SVC_OK;
    oswin::NameFromSingleByte(value.c_str(), buffer, size);
    return SVC_OK;
  }
  std::u16string wide;
  if (oswin::WideFromUtf8(name, &wide) != SVC_OK) return SVC_OK;
  const DWORD needed = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (needed == 0) return SVC_OK;
  std::u16string value(needed, u'\0');
  const DWORD length = GetEnvironmentVariableW(wide.c_str(), value.data(), needed);
  if (length + 1 != needed) return SVC_OK;
  oswin::NameFromWide(std::u16string_view(value.data(), length), buffer, size);
  return SVC_OK;
}

uint32_t OsdGetLocalMachineName(uint32_t size, char* buffer) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (oswin::UsesSingleByteCalls()) {
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD length = sizeof name;
    if (!GetComputerNameA(name, &length)) return SVC_NOT_HANDLED;
    return oswin::NameFromSingleByte(name, buffer, size) ? SVC_OK : SVC_NOT_HANDLED;
  }
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &length)) return SVC_NOT_HANDLED;
  return oswin::NameFromWide(std::u16string_view(name, length), buffer, size) ? SVC_OK
                                                                              : SVC_NOT_HANDLED;
}

uint32_t OsdGetUtcBiasTime(int32_t* bias) {
  if (bias == nullptr) return SVC_BAD_ARGUMENT;
  TIME_ZONE_INFORMATION zone;
  const DWORD state = GetTimeZoneInformation(&zone);
  if (state == TIME_ZONE_ID_INVALID) return SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
  // UTC is local time plus the bias, and plus the daylight bias while daylight time holds.
  *bias = zone.Bias + (state == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : 0);
  return SVC_OK;
}
