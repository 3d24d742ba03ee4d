// Windows layer: the functions that some Windows versions lack, bound at run time by name from
// the system directory's DLLs and never imported, so the library loads on every version and a
// wrapper whose function is missing answers 105.
#include <atomic>
#include <string>

#include "oswin_int.h"
#include "sup/status.h"

namespace {

using namespace oswin;

// Written by the binding and its undoing, read by the wrappers: atomically.
void* gSystemSlots[kSystemFunctionCount];

#define OSWIN_LIBRARY(name) \
  { name, nullptr, nullptr, SVC_IMPORT_NOT_LOADED }
#define OSWIN_FUNCTION(name) \
  { nullptr, #name, &gSystemSlots[k##name], 0 }
SVC_IMPORT gSystemImports[kSystemImportRows] = {
    OSWIN_LIBRARY(u"kernel32.dll"),
    OSWIN_FUNCTION(FindFirstVolumeW),
    OSWIN_FUNCTION(FindNextVolumeW),
    OSWIN_FUNCTION(FindVolumeClose),
    OSWIN_FUNCTION(FindFirstVolumeMountPointW),
    OSWIN_FUNCTION(FindNextVolumeMountPointW),
    OSWIN_FUNCTION(FindVolumeMountPointClose),
    OSWIN_FUNCTION(GetVolumeNameForVolumeMountPointW),
    OSWIN_FUNCTION(GetVolumePathNameW),
    OSWIN_FUNCTION(SetVolumeMountPointW),
    OSWIN_FUNCTION(GetVolumePathNamesForVolumeNameW),
    OSWIN_FUNCTION(CreateSymbolicLinkW),
    OSWIN_FUNCTION(GetFinalPathNameByHandleW),
    OSWIN_FUNCTION(GetFileInformationByHandleEx),
    OSWIN_LIBRARY(u"netapi32.dll"),
    OSWIN_FUNCTION(NetShareAdd),
    OSWIN_FUNCTION(NetShareDel),
    OSWIN_FUNCTION(NetServerEnum),
    OSWIN_FUNCTION(NetApiBufferFree),
    OSWIN_LIBRARY(u"Advapi32.dll"),
    OSWIN_FUNCTION(ConvertSidToStringSidW),
    OSWIN_FUNCTION(RegSaveKeyExW),
    OSWIN_LIBRARY(u"Mpr.dll"),
    OSWIN_FUNCTION(WNetGetUniversalNameW),
    OSWIN_LIBRARY(u"Setupapi.dll"),
    OSWIN_FUNCTION(SetupDiGetDriverInfoDetailW),
    OSWIN_FUNCTION(SetupDiGetDeviceInterfaceDetailW),
    OSWIN_FUNCTION(SetupDiEnumDeviceInterfaces),
    OSWIN_FUNCTION(SetupDiEnumDriverInfoW),
    OSWIN_FUNCTION(SetupDiBuildDriverInfoList),
    OSWIN_FUNCTION(SetupDiGetClassDevsW),
    OSWIN_FUNCTION(SetupDiDestroyDeviceInfoList),
    OSWIN_FUNCTION(SetupDiGetDeviceInstanceIdW),
    OSWIN_FUNCTION(SetupDiOpenDeviceInfoW),
    OSWIN_FUNCTION(SetupDiGetDeviceRegistryPropertyW),
    OSWIN_FUNCTION(SetupDiEnumDeviceInfo),
    OSWIN_FUNCTION(SetupDiOpenDevRegKey),
    OSWIN_LIBRARY(u"cfgmgr32.dll"),
    OSWIN_FUNCTION(CM_Get_Parent),
    OSWIN_FUNCTION(CM_Get_Device_IDW),
    OSWIN_FUNCTION(CM_Get_DevNode_Registry_PropertyW),
    OSWIN_LIBRARY(u"iphlpapi.dll"),
    OSWIN_FUNCTION(GetIfTable),
    OSWIN_FUNCTION(GetBestInterface),
    OSWIN_FUNCTION(GetBestRoute),
    OSWIN_FUNCTION(GetAdaptersInfo),
};
#undef OSWIN_LIBRARY
#undef OSWIN_FUNCTION

void StoreSlot(void** slot, void* address) {
  std::atomic_ref<void*>(*slot).store(address, std::memory_order_release);
}

// A system DLL's full path: never a bare name, which Windows would look for elsewhere first.
bool SystemPath(const char16_t* library, std::u16string* path) {
  WCHAR directory[1024];
  const UINT length = GetSystemDirectoryW(directory, sizeof directory / sizeof directory[0]);
  if (length == 0 || length >= sizeof directory / sizeof directory[0]) return false;
  *path = std::u16string(directory, length) + u"\\" + library;
  return true;
}

}  // namespace

uint32_t SvcExtImportTable(SVC_IMPORT* table, uint32_t rows) {
  HMODULE current = nullptr;
  for (uint32_t i = 0; i < rows; ++i) {
    SVC_IMPORT& row = table[i];
    if (row.library != nullptr) {
      std::u16string path;
      current = SystemPath(row.library, &path) ? LoadLibraryW(path.c_str()) : nullptr;
      row.module = reinterpret_cast<uintptr_t>(current);
      continue;
    }
    if (row.slot == nullptr) continue;
    void* address = nullptr;
    if (current != nullptr && row.function != nullptr) {
      address = reinterpret_cast<void*>(GetProcAddress(current, row.function));
    }
    StoreSlot(row.slot, address);
  }
  return SVC_OK;
}

uint32_t SvcExtUnimportTable(SVC_IMPORT* table, uint32_t rows) {
  for (uint32_t i = 0; i < rows; ++i) {
    SVC_IMPORT& row = table[i];
    if (row.library != nullptr) {
      if (row.module != SVC_IMPORT_NOT_LOADED && row.module != 0) {
        FreeLibrary(reinterpret_cast<HMODULE>(row.module));
      }
      row.module = SVC_IMPORT_NOT_LOADED;
    } else if (row.slot != nullptr) {
      StoreSlot(row.slot, nullptr);
    }
  }
  return SVC_OK;
}

namespace oswin {

uint32_t BindSystemImports() {
  return SvcExtImportTable(gSystemImports, kSystemImportRows);
}

uint32_t UnbindSystemImports() {
  return SvcExtUnimportTable(gSystemImports, kSystemImportRows);
}

SVC_IMPORT* SystemImportTable() {
  return gSystemImports;
}

void* SystemSlot(SystemFunction function) {
  return std::atomic_ref<void*>(gSystemSlots[function]).load(std::memory_order_acquire);
}

}  // namespace oswin
