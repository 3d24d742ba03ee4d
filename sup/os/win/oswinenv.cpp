// Windows layer: the environment manager's start and stop. The start identifies the Windows that
// runs (version, platform, product type, suite and edition), sets the process's error mode and
// COM security, enables the start-up privileges, sets the path maps of the Windows, system and
// profiles folders and binds the system DLLs' functions last; the stop unbinds them, after the
// kernel's threads have ended. Beneath it the Linux layer still sets up the environment its
// threads need.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "hosted.h"
#include "kernel_int.h"
#include "osd_int.h"
#include "oswin_int.h"
#include "sup/environment.h"
#include "sup/identity.h"
#include "sup/machinfo.h"
#include "sup/osdwinfile.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

// Operating-system types as SvcGetOSType reports them.
enum : uint32_t {
  kOsTypeNtServer = 2,
  kOsTypeNtWorkstation = 3,
  kOsTypeSmallBusiness = 4,
  kOsTypeWindows95 = 5,
};
constexpr char kOsName[] = "win";
constexpr char kModulePattern[] = "$prefix$win%s.dll";

// Path maps of the Windows folders.
constexpr PATH_MAP kWindowsMap = PATH_MAP_FILE_SYSTEM_ROOT;
constexpr auto kSystemMap = static_cast<PATH_MAP>(14);
constexpr PATH_MAP kProfilesMap = PATH_MAP_OS_PROFILES;
constexpr uint32_t kSystemMapBytes = 512;
constexpr char kSystemEntry[] = "system32";
constexpr char kSeparators[] = "\\/";

// Environment reads and their limits.
constexpr uint32_t kProcessorBytes = 56;
constexpr uint32_t kVariableBytes = 260;
constexpr uint32_t kSystemRootBytes = 1024;

// Suite mask bits, ProductOptions' key and values, and GetProductInfo's business server types.
constexpr WORD kSuiteSmallBusiness = 0x1;
constexpr WORD kSuiteEnterprise = 0x2;
constexpr WORD kSuiteBackOffice = 0x4;
constexpr WORD kSuiteTerminal = 0x10;
constexpr WORD kSuiteSmallBusinessRestricted = 0x20;
constexpr WORD kSuiteDatacenter = 0x80;
constexpr char kProductOptionsKey[] = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
constexpr uint32_t kProductSuiteBytes = 2048;
constexpr uint32_t kProductTypeBytes = 256;
constexpr DWORD kProductManagement = 30;
constexpr DWORD kProductSecurity = 31;
constexpr DWORD kProductMessaging = 32;

// The edition names by GetProductInfo's type; a type not listed leaves the name as it was.
struct Edition {
  DWORD type;
  const char* name;
};
constexpr Edition kEditions[] = {
    {0, "An unknown product"},
    {1, "Ultimate"},
    {2, "Home Basic"},
    {3, "Home Premium"},
    {4, "Enterprise"},
    {5, "Home Basic N"},
    {6, "Business"},
    {7, "Server Standard (full installation)"},
    {8, "Server Datacenter (full installation)"},
    {9, "Windows Small Business Server"},
    {10, "Server Enterprise (full installation)"},
    {11, "Starter"},
    {12, "Server Datacenter (core installation)"},
    {13, "Server Standard (core installation)"},
    {14, "Server Enterprise (core installation)"},
    {15, "Server Enterprise for Itanium-based Systems"},
    {16, "Business N"},
    {17, "Web Server (full installation)"},
    {18, "HPC Edition"},
    {20, "Storage Server Express"},
    {21, "Storage Server Standard"},
    {22, "Storage Server Workgroup"},
    {23, "Storage Server Enterprise"},
    {24, "Windows Server 2008 for Windows Essential Server Solutions"},
    {26, "Home Premium N"},
    {27, "Enterprise N"},
    {28, "Ultimate N"},
    {29, "Web Server (core installation)"},
    {30, "Windows Essential Business Server Management Server"},
    {31, "Windows Essential Business Server Security Server"},
    {32, "Windows Essential Business Server Messaging Server"},
    {35, "Windows Server 2008 without Hyper-V for Windows Essential Server Solutions"},
    {36, "Server Standard without Hyper-V (full installation)"},
    {37, "Server Datacenter without Hyper-V (full installation)"},
    {38, "Server Enterprise without Hyper-V (full installation)"},
    {39, "Server Datacenter without Hyper-V (core installation)"},
    {40, "Server Standard without Hyper-V (core installation)"},
    {41, "Server Enterprise without Hyper-V (core installation)"},
    {42, "Microsoft Hyper-V Server"},
};

// COM's process security allows these and the process's own user: never everyone, as a null
// descriptor would.
constexpr const char* kComSecuritySids[] = {"S-1-5-18", "S-1-5-32-544"};
// COM's execute right in a security descriptor's masks.
constexpr ACCESS_MASK kComExecute = 0x1;
constexpr LONG kComChoosesServices = -1;

_tagSVCOSIDENTITY gIdentity;
oswin::WindowsIdentity gWindows;
// userenv.dll while the manager runs; null otherwise.
HMODULE gUserEnvironment = nullptr;
// The folders of the path maps, found by the start and set once the file manager runs; empty
// where none was found.
char gWindowsFolder[kSystemRootBytes];
char gSystemFolder[kSystemMapBytes];
char gProfilesFolder[SVC_PATH_BYTES];

// The privileges the kernel enables for the whole process on the NT family, in this order; one
// the account lacks stays off. The debug privilege is left to the calls that need it.
constexpr const char16_t* kStartPrivileges[] = {u"SeSecurityPrivilege", u"SeBackupPrivilege",
                                                u"SeRestorePrivilege", u"SeTakeOwnershipPrivilege",
                                                u"SeCreateSymbolicLinkPrivilege"};

void SetComSecurity() {
  std::vector<std::vector<BYTE>> sids;
  for (const char* text : kComSecuritySids) {
    std::vector<BYTE> sid;
    if (oswin::WellKnownSid(text, &sid)) sids.push_back(std::move(sid));
  }
  std::vector<BYTE> user;
  if (oswin::ProcessUser(&user)) sids.push_back(std::move(user));
  oswin::AllowList list;
  HRESULT result = E_INVALIDARG;
  if (oswin::AllowDescriptor(sids, kComExecute, &list)) {
    result = CoInitializeSecurity(&list.descriptor, kComChoosesServices, nullptr, nullptr,
                                  RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
                                  EOAC_NONE, nullptr);
  }
  if (result < 0) {
    Msg(TRACE_CRITICAL, "Osd: Failed to initialize com security (%lu)",
        static_cast<unsigned long>(static_cast<uint32_t>(result)));
  }
}

// The processor from the environment: a 32-bit process on 64-bit Windows reads the machine's
// own first. 122 when neither variable is set.
uint32_t ReadProcessor() {
  char value[kProcessorBytes];
  SUP_IGNORE_STATUS(OsdGetEnvironmentString("PROCESSOR_ARCHITEW6432", sizeof value, value));
  if (value[0] == '\0') {
    SUP_IGNORE_STATUS(OsdGetEnvironmentString("PROCESSOR_ARCHITECTURE", sizeof value, value));
  }
  if (value[0] == '\0') return SVC_OS_ERROR;
  Utf8ncpy(gIdentity.osProcessor, value, sizeof gIdentity.osProcessor);
  if (strcasecmp(gIdentity.osProcessor, "AMD64") == 0 ||
      strcasecmp(gIdentity.osProcessor, "EM64T") == 0) {
    Utf8ncpy(gIdentity.osProcessor, "x86_64", sizeof gIdentity.osProcessor);
  } else if (std::strcmp(gIdentity.osProcessor, "X86") == 0) {
    Utf8ncpy(gIdentity.osProcessor, "x86", sizeof gIdentity.osProcessor);
  }
  return SVC_OK;
}

// The suite and product type from the extended version record: 36 without it.
uint32_t ReadSuite() {
  OSVERSIONINFOEXA version = {};
  version.dwOSVersionInfoSize = sizeof version;
  const bool read = oswin::WithSystemFunction<BOOL(OSVERSIONINFOEXA*)>(
      u"kernel32.dll", "GetVersionExA",
      [&version](auto* function) { return function(&version) != FALSE; });
  if (!read) return SVC_BAD_ARGUMENT;
  const WORD suite = version.wSuiteMask;
  gWindows.terminalServices = (suite & kSuiteTerminal) != 0;
  gWindows.smallBusiness = (suite & (kSuiteSmallBusiness | kSuiteSmallBusinessRestricted)) != 0;
  gWindows.enterprise = suite == kSuiteEnterprise;
  gWindows.datacenter = suite == kSuiteDatacenter;
  gWindows.backOffice = suite == kSuiteBackOffice;
  gWindows.workstationProduct = version.wProductType == VER_NT_WORKSTATION;
  gWindows.domainController = version.wProductType == VER_NT_DOMAIN_CONTROLLER;
  gWindows.serverProduct = !gWindows.workstationProduct && !gWindows.domainController;
  return SVC_OK;
}

// Windows NT 4 names its suites and product type in the registry alone: the open's or the
// type's read status when either fails.
uint32_t ReadProductOptions() {
  SVC_HKEY key = nullptr;
  char suites[kProductSuiteBytes] = "";
  uint32_t length = 0;
  if (SvcExtRegOpenKeyEx(TRACE_INIT, nullptr, HKEY_LOCAL_MACHINE, kProductOptionsKey, KEY_READ,
                         &key) == SVC_OK) {
    if (SvcExtRegGetValueMultiString(TRACE_INIT, key, "ProductSuite", sizeof suites, &length,
                                     suites) != SVC_OK) {
      suites[0] = '\0';
    }
    SUP_IGNORE_STATUS(SvcExtRegCloseKey(TRACE_INIT, key));
  }
  for (const char* entry = suites; *entry != '\0'; entry += std::strlen(entry) + 1) {
    if (std::strcmp(entry, "Terminal Server") == 0) gWindows.terminalServices = 1;
    if (std::strcmp(entry, "Small Business") == 0) gWindows.smallBusiness = 1;
  }
  char type[kProductTypeBytes];
  const uint32_t status = SvcExtRegGetSubValueString(
      TRACE_INIT, HKEY_LOCAL_MACHINE, kProductOptionsKey, "ProductType", sizeof type, type);
  if (status != SVC_OK) return status;
  gWindows.workstationProduct = strcasecmp(type, "WinNT") == 0;
  gWindows.serverProduct = !gWindows.workstationProduct;
  return SVC_OK;
}

// Version 6's edition, from the product type asked for version 6.0 whatever the minor version.
void ReadEdition() {
  DWORD type = 0;
  const bool read = oswin::WithSystemFunction<BOOL(DWORD, DWORD, DWORD, DWORD, DWORD*)>(
      u"kernel32.dll", "GetProductInfo",
      [&type](auto* function) { return function(6, 0, 0, 0, &type) != FALSE; });
  if (!read) return;
  for (const Edition& edition : kEditions) {
    if (edition.type == type) Utf8ncpy(gWindows.edition, edition.name, sizeof gWindows.edition);
  }
  gWindows.businessManagement = type == kProductManagement;
  gWindows.businessSecurity = type == kProductSecurity;
  gWindows.businessMessaging = type == kProductMessaging;
}

uint32_t IdentifyNt(const OSVERSIONINFOW& version) {
  gIdentity.osType = kOsTypeNtServer;
  gWindows.buildNumber = version.dwBuildNumber;
  for (const char16_t* privilege : kStartPrivileges) {
    SUP_IGNORE_STATUS(SvcExtAdjustPrivilege(privilege, SE_PRIVILEGE_ENABLED));
  }
  const uint32_t status = version.dwMajorVersion > 4 ? ReadSuite() : ReadProductOptions();
  if (status != SVC_OK) return status;
  if (version.dwMajorVersion == 6) ReadEdition();
  gWindows.server = gWindows.serverProduct || gWindows.domainController || gWindows.enterprise ||
                    gWindows.datacenter || gWindows.terminalServices || gWindows.backOffice;
  if (gWindows.smallBusiness || gWindows.businessManagement || gWindows.businessMessaging ||
      gWindows.businessSecurity) {
    gIdentity.osType = kOsTypeSmallBusiness;
  } else {
    gIdentity.osType = gWindows.server ? kOsTypeNtServer : kOsTypeNtWorkstation;
  }
  return SVC_OK;
}

void IdentifyWindows95(const OSVERSIONINFOW& version) {
  gIdentity.osType = kOsTypeWindows95;
  gWindows.buildNumber = version.dwBuildNumber & 0xFFFF;
  gWindows.windows95 = version.dwMinorVersion < 10;
  gWindows.windows98 = version.dwMinorVersion >= 10 && version.dwMinorVersion < 90;
  gWindows.windowsMe = version.dwMinorVersion >= 90;
}

// The profiles folder from userenv.dll of the system directory (the NT family's alone), else
// the parent of the user's own profile, else the Windows folder.
void FindProfilesFolder(bool nt) {
  char* path = gProfilesFolder;
  const uint32_t size = sizeof gProfilesFolder;
  WCHAR wide[MAX_PATH];
  const UINT length = nt ? GetSystemDirectoryW(wide, MAX_PATH) : 0;
  if (length != 0 && length < MAX_PATH) {
    const std::u16string library = std::u16string(wide, length) + u"\\userenv.dll";
    gUserEnvironment = LoadLibraryW(library.c_str());
  }
  if (gUserEnvironment != nullptr) {
    using GetProfiles = BOOL(LPWSTR, DWORD*);
    const FARPROC address = GetProcAddress(gUserEnvironment, "GetProfilesDirectoryW");
    DWORD units = MAX_PATH;
    if (address != nullptr &&
        reinterpret_cast<GetProfiles*>(reinterpret_cast<void (*)()>(address))(wide, &units)) {
      oswin::NameFromWide(std::u16string_view(wide), path, size);
    }
  }
  if (path[0] == '\0') {
    char profile[kVariableBytes];
    SUP_IGNORE_STATUS(OsdGetEnvironmentString("USERPROFILE", sizeof profile, profile));
    if (profile[0] == '\0' || SvcParsePathEx(profile, kSeparators, size, path) != SVC_OK) {
      path[0] = '\0';
    }
  }
  if (path[0] == '\0' && SvcExtGetWindowsDirectory(size, path) == 0) path[0] = '\0';
}

void FindWindowsFolders() {
  SUP_IGNORE_STATUS(OsdGetEnvironmentString("SYSTEMROOT", sizeof gWindowsFolder, gWindowsFolder));
  const std::string_view root = gWindowsFolder;
  if (root.empty()) return;
  const std::string system = std::string(root) + (root.back() == '\\' ? "" : "\\") + kSystemEntry;
  if (system.size() < sizeof gSystemFolder)
    Utf8ncpy(gSystemFolder, system.c_str(), sizeof gSystemFolder);
}

void Forget() {
  gIdentity = _tagSVCOSIDENTITY{};
  gWindows = oswin::WindowsIdentity{};
  if (gUserEnvironment != nullptr) FreeLibrary(gUserEnvironment);
  gUserEnvironment = nullptr;
  gWindowsFolder[0] = gSystemFolder[0] = gProfilesFolder[0] = '\0';
}

uint32_t Identify() {
  SetErrorMode(SEM_FAILCRITICALERRORS);
  if (SvcIsDrMode() == 0) SetComSecurity();
  uint32_t status = ReadProcessor();
  if (status != SVC_OK) return status;
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExW(&version)) return SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
  gIdentity.osMajorVersion = version.dwMajorVersion;
  gIdentity.osMinorVersion = version.dwMinorVersion;
  // The service pack's text, cut on a character boundary.
  oswin::Utf8FromWide(version.szCSDVersion, gIdentity.osIssue, sizeof gIdentity.osIssue);
  Utf8ncpy(gIdentity.osName, kOsName, sizeof gIdentity.osName);
  Utf8ncpy(gIdentity.modulePattern, kModulePattern, sizeof gIdentity.modulePattern);
  if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) IdentifyWindows95(version);
  if (version.dwPlatformId == VER_PLATFORM_WIN32_NT) status = IdentifyNt(version);
  if (status != SVC_OK) return status;
  FindProfilesFolder(version.dwPlatformId == VER_PLATFORM_WIN32_NT);
  FindWindowsFolders();
  status = oswin::BindSystemImports();
  return status == SVC_OK ? PrvGetComputerModel() : status;
}

// A variable that is not set answers as on every system, so that a macro of that name stays in
// a text; any other failure leaves the text empty.
uint32_t NoValue() {
  return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? SVC_NO_MORE : SVC_OK;
}

}  // namespace

const _tagSVCOSIDENTITY* PrvGetOsIdentity(void) {
  return &gIdentity;
}

const oswin::WindowsIdentity& oswin::Identity() {
  return gWindows;
}

uint32_t OsdInitEnvironmentManager(void) {
  uint32_t status = PrvInitHostEnvironment();
  if (status != SVC_OK) return status;
  Forget();
  status = Identify();
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(oswin::UnbindSystemImports());
    Forget();
  }
  return status;
}

uint32_t OsdSetSystemPathMaps(void) {
  const struct {
    PATH_MAP map;
    const char* folder;
  } maps[] = {
      {kProfilesMap, gProfilesFolder}, {kWindowsMap, gWindowsFolder}, {kSystemMap, gSystemFolder}};
  for (const auto& entry : maps) {
    if (entry.folder[0] == '\0') continue;
    const uint32_t status = SvcSetPathMap(entry.map, entry.folder);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t SvcExtIsDomainController(void) {
  return gWindows.domainController;
}

uint32_t OsdDeinitEnvironmentManager(void) {
  // What the start found goes with it, so that a later start reads the system afresh.
  Forget();
  return oswin::UnbindSystemImports();
}

uint32_t OsdGetEnvironmentString(const char* name, uint32_t size, char* buffer) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (name == nullptr) return SVC_OK;
  // A variable whose value does not fit whole leaves the text empty.
  if (oswin::UsesSingleByteCalls()) {
    const std::string single = oswin::SingleByteFromUtf8(name);
    const DWORD needed = GetEnvironmentVariableA(single.c_str(), nullptr, 0);
    if (needed == 0) return NoValue();
    std::string value(needed, '\0');
    if (GetEnvironmentVariableA(single.c_str(), value.data(), needed) + 1 != needed) return SVC_OK;
    oswin::NameFromSingleByte(value.c_str(), buffer, size);
    return SVC_OK;
  }
  std::u16string wide;
  if (oswin::WideFromUtf8(name, &wide) != SVC_OK) return SVC_OK;
  const DWORD needed = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (needed == 0) return NoValue();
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
