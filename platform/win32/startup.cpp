// The stand-in's answers to the Windows start-up: the single-byte version record, the product
// type, the profiles folder, the error mode, the system's own DLL kernel32 where a world does
// not describe it (and the shadow-copy service's vsstrace.dll, vss.cpp), each thread's COM
// apartment and the process's COM security.
#include <atomic>
#include <cstring>

#include "w32sim/com.h"
#include "w32sim/osinfo.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

constexpr char kKernelName[] = "kernel32.dll";
constexpr std::string_view kBaseKernelExports[] = {
    "GetVersionExA", "GetProductInfo", "CreateToolhelp32Snapshot", "Module32First", "Module32Next"};

std::atomic<UINT> gErrorMode{0};

// The calling thread's apartment: how often it joined and the kind it joined.
struct Apartment {
  uint32_t depth = 0;
  DWORD model = 0;
};
thread_local Apartment tApartment;

bool Faulted(std::string_view call) {
  const DWORD error = EnterCall(call);
  if (error == ERROR_SUCCESS) return false;
  SetLastError(error);
  return true;
}

std::u16string SystemDirectory(World& world) {
  std::u16string root;
  if (!Utf16FromWtf8(world.files["identity"].Value("machine", "systemRoot", "C:\\Windows"),
                     &root)) {
    return {};
  }
  return root + u"\\System32";
}

}  // namespace

namespace w32sim {

bool IsSystemDll(World& world, std::u16string_view path, std::string_view name) {
  const std::u16string directory = SystemDirectory(world);
  if (directory.empty()) return false;
  std::u16string dll = directory + u"\\";
  for (const char c : name) dll.push_back(static_cast<char16_t>(c));
  return FoldCase(path) == FoldCase(dll);
}

bool IsBaseKernel(World& world, std::u16string_view path) {
  return IsSystemDll(world, path, kKernelName);
}

bool BaseKernelExports(std::string_view name) {
  for (const std::string_view exported : kBaseKernelExports) {
    if (exported == name) return true;
  }
  return false;
}

bool ReadAcl(const ACL* acl, std::vector<AceText>* entries) {
  entries->clear();
  const auto* base = reinterpret_cast<const BYTE*>(acl);
  const size_t end = acl->AclSize;
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER header;
    if (at + sizeof(ACCESS_ALLOWED_ACE) > end) return false;
    std::memcpy(&header, base + at, sizeof header);
    if (header.AceSize < sizeof(ACCESS_ALLOWED_ACE) || at + header.AceSize > end ||
        header.AceType > ACCESS_DENIED_ACE_TYPE) {
      return false;
    }
    AceText entry;
    entry.allow = header.AceType == ACCESS_ALLOWED_ACE_TYPE;
    std::memcpy(&entry.mask, base + at + sizeof header, sizeof entry.mask);
    const size_t sidAt = at + offsetof(ACCESS_ALLOWED_ACE, SidStart);
    entry.sid = SidText(base + sidAt, header.AceSize - (sidAt - at));
    if (entry.sid.empty()) return false;
    entries->push_back(std::move(entry));
    at += header.AceSize;
  }
  return true;
}

}  // namespace w32sim

BOOL GetVersionExA(OSVERSIONINFOEXA* info) {
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (Faulted("GetVersionExA")) return FALSE;
  }
  OSVERSIONINFOEXW wide = {};
  wide.dwOSVersionInfoSize = sizeof wide;
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&wide))) return FALSE;
  info->dwMajorVersion = wide.dwMajorVersion;
  info->dwMinorVersion = wide.dwMinorVersion;
  info->dwBuildNumber = wide.dwBuildNumber;
  info->dwPlatformId = wide.dwPlatformId;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  if (WideCharToMultiByte(CP_ACP, 0, wide.szCSDVersion, -1, info->szCSDVersion,
                          sizeof info->szCSDVersion, nullptr, nullptr) == 0) {
    return FALSE;
  }
  info->wServicePackMajor = wide.wServicePackMajor;
  info->wServicePackMinor = wide.wServicePackMinor;
  info->wSuiteMask = wide.wSuiteMask;
  info->wProductType = wide.wProductType;
  info->wReserved = 0;
  return TRUE;
}

BOOL GetProductInfo(DWORD, DWORD, DWORD, DWORD, DWORD* type) {
  if (type == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (Faulted("GetProductInfo")) return FALSE;
  const TextFile& version = CurrentWorld().files["version"];
  uint32_t major = 0;
  uint32_t product = 0;
  if (!ParseNumber(version.Value("version", "major", "6"), &major) || major < 6 ||
      !ParseNumber(version.Value("version", "productInfo", "0"), &product)) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  *type = product;
  return TRUE;
}

BOOL GetProfilesDirectoryW(LPWSTR buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string path;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (Faulted("GetProfilesDirectoryW")) return FALSE;
    if (!Utf16FromWtf8(CurrentWorld().files["identity"].Value("machine", "profiles", "C:\\Users"),
                       &path)) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
  }
  if (buffer == nullptr || *size <= path.size()) {
    *size = static_cast<DWORD>(path.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  *size = static_cast<DWORD>(path.size() + 1);
  return TRUE;
}

UINT SetErrorMode(UINT mode) {
  return gErrorMode.exchange(mode);
}

UINT W32SimErrorMode(void) {
  return gErrorMode.load();
}

HRESULT CoInitializeEx(void*, DWORD model) {
  if (model != COINIT_MULTITHREADED && model != COINIT_APARTMENTTHREADED) return E_INVALIDARG;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("CoInitializeEx")) return static_cast<HRESULT>(error);
  }
  Apartment& apartment = tApartment;
  if (apartment.depth > 0 && apartment.model != model) return RPC_E_CHANGED_MODE;
  apartment.model = model;
  return ++apartment.depth == 1 ? S_OK : S_FALSE;
}

void CoUninitialize(void) {
  if (tApartment.depth > 0) --tApartment.depth;
}

uint32_t W32SimApartmentDepth(BOOL* singleThreaded) {
  if (singleThreaded != nullptr) {
    *singleThreaded = tApartment.depth > 0 && tApartment.model == COINIT_APARTMENTTHREADED;
  }
  return tApartment.depth;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR descriptor, LONG, void*, void*, DWORD level,
                             DWORD impersonation, void*, DWORD, void*) {
  std::vector<AceText> entries;
  if (descriptor != nullptr) {
    const auto* security = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
    if ((security->Control & SE_DACL_PRESENT) == 0 || security->Dacl == nullptr ||
        !ReadAcl(security->Dacl, &entries)) {
      return E_INVALIDARG;
    }
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterCall("CoInitializeSecurity")) return static_cast<HRESULT>(error);
  World& world = CurrentWorld();
  if (world.comSecurity.set) return RPC_E_TOO_LATE;
  world.comSecurity.set = true;
  world.comSecurity.level = level;
  world.comSecurity.impersonation = impersonation;
  world.comSecurity.sids.clear();
  for (const AceText& entry : entries) {
    if (entry.allow) world.comSecurity.sids += entry.sid + "\n";
  }
  return S_OK;
}

BOOL W32SimComSecurity(DWORD* level, DWORD* impersonation, char* sids, DWORD size) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  const World& world = CurrentWorld();
  if (!world.comSecurity.set) return FALSE;
  if (level != nullptr) *level = world.comSecurity.level;
  if (impersonation != nullptr) *impersonation = world.comSecurity.impersonation;
  if (sids != nullptr && size > 0) {
    const size_t length = std::min<size_t>(world.comSecurity.sids.size(), size - 1);
    std::memcpy(sids, world.comSecurity.sids.data(), length);
    sids[length] = '\0';
  }
  return TRUE;
}

BOOL W32SimPrivilegeEnabled(LPCSTR name) {
  if (name == nullptr) return FALSE;
  const std::lock_guard<std::mutex> lock(WorldLock());
  return PrivilegeEnabled(CurrentWorld(), name) ? TRUE : FALSE;
}
