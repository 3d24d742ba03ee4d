// The agent utility library's registry hive files in the Windows build (utlwin.h): the hive
// list of the running system, the file of a hive by its key or file name, hives held in memory
// alone and a replacement of the SYSTEM hive waiting for the next start.
#include <cstring>
#include <string>
#include <vector>

#include "sup/osdwinfile.h"
#include "sup/trace.h"
#include "utl_int.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/file.h"
#include "w32sim/registry.h"

namespace {

constexpr char16_t kHiveList[] = u"SYSTEM\\CurrentControlSet\\Control\\hivelist";
constexpr char kSystemHive[] = "SYSTEM";
constexpr DWORD kNameUnits = 1024;
constexpr DWORD kValueBytes = 2 * UTL_PATH_BYTES;
// Windows' lock violation, beside its sharing violation.
constexpr DWORD kLockViolation = 33;

struct Hive {
  std::string key;
  std::string file;  // the device path as listed; empty for a hive in memory alone
  bool read;         // the value could be read
};

// Every value of the hive list, in its order; none where the list cannot be opened.
std::vector<Hive> HiveList() {
  std::vector<Hive> hives;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHiveList, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return hives;
  }
  for (DWORD index = 0;; ++index) {
    std::vector<WCHAR> name(kNameUnits);
    std::vector<BYTE> value(kValueBytes);
    DWORD nameUnits = kNameUnits;
    DWORD bytes = kValueBytes;
    DWORD type = 0;
    const LSTATUS read =
        RegEnumValueW(key, index, name.data(), &nameUnits, nullptr, &type, value.data(), &bytes);
    if (read == ERROR_NO_MORE_ITEMS) break;
    Hive hive;
    hive.key = utl::Narrow(std::u16string_view(name.data(), nameUnits));
    hive.read = read == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
    if (hive.read) {
      std::u16string text(reinterpret_cast<const char16_t*>(value.data()), bytes / 2);
      while (!text.empty() && text.back() == 0) text.pop_back();
      hive.file = utl::Narrow(text);
    }
    hives.push_back(std::move(hive));
  }
  RegCloseKey(key);
  return hives;
}

std::string LastComponent(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The 9x family's hives: the Windows directory's two files.
uint32_t NinetyFiveHive(uint32_t index, uint32_t keySize, char* key, uint32_t size, char* path) {
  static constexpr const char* kFiles[] = {"SYSTEM.DAT", "USER.DAT"};
  if (index >= 2) return UTL_STATUS_NOT_FOUND;
  char windows[UTL_PATH_BYTES];
  if (SvcExtGetWindowsDirectory(sizeof windows, windows) == 0) return UTL_STATUS_NOT_FOUND;
  utl::StoreCut(kFiles[index], keySize, key);
  return utl::Store(std::string(windows) + "\\" + kFiles[index], size, path);
}

}  // namespace

uint32_t UtlGetHivePath(uint32_t index, uint32_t keySize, char* key, uint32_t size, char* path) {
  if (path == nullptr || size == 0) return UTL_STATUS_BAD_ARGUMENT;
  *path = '\0';
  if (key != nullptr && keySize != 0) *key = '\0';
  if (UtlIsNtFamily() == 0) return NinetyFiveHive(index, keySize, key, size, path);
  uint32_t counted = 0;
  for (const Hive& hive : HiveList()) {
    if (hive.file.empty()) continue;
    char drivePath[UTL_PATH_BYTES];
    if (utl::Store(hive.file, sizeof drivePath, drivePath) != UTL_STATUS_OK ||
        UtlDevicePathToDrivePath(sizeof drivePath, drivePath) != UTL_STATUS_OK) {
      continue;
    }
    if (counted++ != index) continue;
    char expanded[UTL_PATH_BYTES];
    uint32_t status = UtlExpandEnvironment(drivePath, sizeof expanded, expanded);
    if (status != UTL_STATUS_OK) return status;
    if (key != nullptr) utl::StoreCut(hive.key, keySize, key);
    return utl::Store(expanded, size, path);
  }
  return UTL_STATUS_NOT_FOUND;
}

uint32_t UtlFindHivePath(const char* name, uint32_t byKey, uint32_t size, char* path) {
  if (name == nullptr || path == nullptr || size == 0) return UTL_STATUS_BAD_ARGUMENT;
  for (uint32_t index = 0;; ++index) {
    char key[UTL_PATH_BYTES];
    const uint32_t status = UtlGetHivePath(index, sizeof key, key, size, path);
    if (status != UTL_STATUS_OK) {
      *path = '\0';
      return status;
    }
    const std::string component = LastComponent(byKey != 0 ? key : path);
    if (component.empty()) {
      Msg(UTL_TRACE_OFS, "Utl: Failed to get path, key:%s path:%s", key, path);
      continue;
    }
    if (SameName(component, name)) return UTL_STATUS_OK;
  }
}

uint32_t UtlFindHiveByFileName(const char* name, uint32_t size, char* path) {
  return UtlFindHivePath(name, 0, size, path);
}

uint32_t UtlFindHiveByKeyName(const char* name, uint32_t size, char* path) {
  return UtlFindHivePath(name, 1, size, path);
}

uint32_t UtlIsVolatileHive(const char* name) {
  if (name == nullptr || UtlIsNtFamily() == 0) return 0;
  for (const Hive& hive : HiveList()) {
    if (SameName(LastComponent(hive.key), name) && (!hive.read || hive.file.empty())) return 1;
  }
  return 0;
}

uint32_t UtlIsHiveReplacePending() {
  char path[UTL_PATH_BYTES];
  const bool nt = UtlIsNtFamily() != 0;
  if ((nt ? UtlFindHiveByKeyName(kSystemHive, sizeof path, path)
          : UtlGetHivePath(0, 0, nullptr, sizeof path, path)) != UTL_STATUS_OK) {
    return 0;
  }
  std::string replacement = path;
  const size_t dot = replacement.find_last_of('.');
  const size_t separator = replacement.find_last_of("\\/");
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) {
    replacement.erase(dot);
  }
  replacement += ".NEW";
  if (!nt) return UtlPathExists(replacement.c_str());
  const std::u16string log = utl::Wide(replacement + ".LOG");
  const HANDLE file = CreateFileW(log.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return 0;
  }
  const DWORD error = GetLastError();
  return error == ERROR_SHARING_VIOLATION || error == kLockViolation ? 1 : 0;
}
