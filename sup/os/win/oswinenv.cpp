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

}  // namespace

const _tagSVCOSIDENTITY* PrvGetOsIdentity(void) {
  return &gIdentity;
}

uint32_t OsdInitEnvironmentManager(void) {
  const uint32_t status = PrvInitHostEnvironment();
  if (status != SVC_OK) return status;
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExW(&version)) return SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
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
  return oswin::BindSystemImports();
}

uint32_t OsdDeinitEnvironmentManager(void) {
  return oswin::UnbindSystemImports();
}
