// Windows layer: registry hives and key security. A hive file named by a path map stays
// beneath the map's directory. A save goes to a temporary name beside its target and is
// renamed over it only once whole, and a replace moves an earlier old-hive file aside until
// Windows took the new one, so that a failure leaves the files that were there.
#include <string>
#include <vector>

#include "oswin_int.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

constexpr uint32_t kRegistryFailed = SVC_WIN_REGISTRY;
constexpr uint32_t kPathBytes = 4096;
// Windows 2000; later versions save in the latest format where asked.
constexpr uint32_t kWindows2000 = 0x500;
// The names beside a target that a save writes to and an old hive waits under.
constexpr char kSaveSuffix[] = ".krsave";
constexpr char16_t kAsideSuffix[] = u".krold";

using SaveKeyEx = LONG (*)(HKEY, LPCWSTR, const SECURITY_ATTRIBUTES*, DWORD);

HKEY AsKey(SVC_HKEY key) {
  return static_cast<HKEY>(key);
}

// A hive path from a path map, beneath the map's directory.
uint32_t MappedPath(PATH_MAP map, const char* path, std::string* out) {
  char full[kPathBytes];
  const uint32_t status = SvcGetCheckedPathName(map, path, sizeof full, full);
  if (status != SVC_OK) return status;
  *out = full;
  return SVC_OK;
}

uint32_t FilePath(const char* path, std::string* out) {
  char full[kPathBytes];
  const uint32_t status = SvcGetPathName(PATH_MAP_NONE, path, sizeof full, full);
  if (status != SVC_OK) return status;
  *out = full;
  return SVC_OK;
}

// Removes a file whatever its attributes; a file that is not there is no failure.
void RemoveFile(const std::u16string& path) {
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(path.c_str());
}

// The key saved into the file; the latest format where asked and Windows has it.
LSTATUS SaveKeyFile(HKEY key, const oswin::CallText& file, bool latest) {
  if (file.single()) return RegSaveKeyA(key, file.A(), nullptr);
  const auto saveKeyEx = reinterpret_cast<SaveKeyEx>(oswin::SystemSlot(oswin::kRegSaveKeyExW));
  return latest && SvcGetOSVersion() > kWindows2000 && saveKeyEx != nullptr
             ? saveKeyEx(key, file.W(), nullptr, REG_LATEST_FORMAT)
             : RegSaveKeyW(key, file.W(), nullptr);
}

uint32_t SaveHive(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                  const std::string& target, bool latest) {
  std::u16string wideTarget;
  std::u16string temporary;
  oswin::CallText sub;
  oswin::CallText saved;
  if (oswin::WideFromUtf8(target.c_str(), &wideTarget) != SVC_OK ||
      oswin::WideFromUtf8((target + kSaveSuffix).c_str(), &temporary) != SVC_OK ||
      !sub.Set(subkey) || !saved.Set((target + kSaveSuffix).c_str())) {
    return SVC_BAD_ARGUMENT;
  }
  HKEY key = AsKey(root);
  if (subkey != nullptr) {
    DWORD disposition = 0;
    const LSTATUS error =
        sub.single() ? RegCreateKeyExA(AsKey(root), sub.A(), 0, nullptr, REG_OPTION_BACKUP_RESTORE,
                                       KEY_ALL_ACCESS, nullptr, &key, &disposition)
                     : RegCreateKeyExW(AsKey(root), sub.W(), 0, nullptr, REG_OPTION_BACKUP_RESTORE,
                                       KEY_ALL_ACCESS, nullptr, &key, &disposition);
    if (error != ERROR_SUCCESS) {
      Msg(traceClass, "Wrg: Unable to open key %s (%ld)", subkey, static_cast<long>(error));
      return kRegistryFailed;
    }
  }
  RemoveFile(temporary);
  LSTATUS error = SaveKeyFile(key, saved, latest);
  if (subkey != nullptr) SUP_IGNORE_STATUS(RegCloseKey(key));
  if (error == ERROR_SUCCESS) {
    // A read-only earlier save is replaced as any other.
    SetFileAttributesW(wideTarget.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileExW(temporary.c_str(), wideTarget.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      error = static_cast<LSTATUS>(GetLastError());
    }
  }
  if (error != ERROR_SUCCESS) {
    RemoveFile(temporary);
    Msg(TRACE_CRITICAL, "Wrg: Unable to save hive %s to %s (%ld)", subkey != nullptr ? subkey : "",
        target.c_str(), static_cast<long>(error));
    return kRegistryFailed;
  }
  SetFileAttributesW(wideTarget.c_str(), FILE_ATTRIBUTE_NORMAL);
  return SVC_OK;
}

}  // namespace

uint32_t SvcExtRegLoadHive(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* name, PATH_MAP map,
                           const char* path) {
  std::string full;
  const uint32_t status = MappedPath(map, path, &full);
  if (status != SVC_OK) return status;
  oswin::CallText keyName;
  oswin::CallText file;
  if (name == nullptr || !keyName.Set(name) || !file.Set(full.c_str())) return SVC_BAD_ARGUMENT;
  const LSTATUS error = keyName.single() ? RegLoadKeyA(AsKey(root), keyName.A(), file.A())
                                         : RegLoadKeyW(AsKey(root), keyName.W(), file.W());
  if (error == ERROR_SUCCESS) return SVC_OK;
  Msg(traceClass, "Wrg: Unable to load hive %s as %s (%ld)", full.c_str(), name,
      static_cast<long>(error));
  return kRegistryFailed;
}

uint32_t SvcExtRegUnloadHive(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* name) {
  std::u16string wideName;
  if (name == nullptr || oswin::WideFromUtf8(name, &wideName) != SVC_OK) return SVC_BAD_ARGUMENT;
  const LSTATUS error = RegUnLoadKeyW(AsKey(root), wideName.c_str());
  if (error == ERROR_SUCCESS) return SVC_OK;
  Msg(traceClass, "Reg: Failed to unload hive %s (%lu)", name, static_cast<unsigned long>(error));
  return kRegistryFailed;
}

uint32_t SvcExtRegSaveKey(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                          const char* file) {
  std::string target;
  const uint32_t status = FilePath(file, &target);
  return status != SVC_OK ? status : SaveHive(traceClass, root, subkey, target, false);
}

uint32_t SvcExtRegSaveKeyToLocation(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                    PATH_MAP map, const char* path) {
  std::string target;
  const uint32_t status = MappedPath(map, path, &target);
  return status != SVC_OK ? status : SaveHive(traceClass, root, subkey, target, false);
}

uint32_t SvcExtRegSaveKeyExHive(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                const char* file) {
  std::string target;
  const uint32_t status = FilePath(file, &target);
  return status != SVC_OK ? status : SaveHive(traceClass, root, subkey, target, true);
}

uint32_t SvcExtRegRestoreKey(TRACE_MESSAGE traceClass, SVC_HKEY key, PATH_MAP map, const char* path,
                             uint32_t flags) {
  std::string full;
  const uint32_t status = MappedPath(map, path, &full);
  if (status != SVC_OK) return status;
  std::u16string wideFile;
  if (oswin::WideFromUtf8(full.c_str(), &wideFile) != SVC_OK) return SVC_BAD_ARGUMENT;
  const LSTATUS result = RegRestoreKeyW(AsKey(key), wideFile.c_str(), flags);
  if (result == ERROR_SUCCESS) return SVC_OK;
  Msg(traceClass, "Reg: Replace registry keys, RegRestoreKey failed, osRtn:%ld osEr:%ld temp:%s",
      static_cast<long>(result), static_cast<long>(GetLastError()), full.c_str());
  return kRegistryFailed;
}

uint32_t SvcExtRegReplaceKey(TRACE_MESSAGE, SVC_HKEY root, const char* subkey, const char* newFile,
                             const char* oldFile) {
  std::u16string wideOld;
  oswin::CallText sub;
  oswin::CallText newHive;
  oswin::CallText oldHive;
  if (subkey == nullptr || newFile == nullptr || oldFile == nullptr ||
      oswin::WideFromUtf8(oldFile, &wideOld) != SVC_OK || !sub.Set(subkey) ||
      !newHive.Set(newFile) || !oldHive.Set(oldFile)) {
    return SVC_BAD_ARGUMENT;
  }
  // Windows wants the old hive's file name free; an earlier file there waits aside until the
  // replace took, and comes back where it failed.
  const std::u16string aside = wideOld + kAsideSuffix;
  const bool moved = GetFileAttributesW(wideOld.c_str()) != INVALID_FILE_ATTRIBUTES;
  LSTATUS error = ERROR_SUCCESS;
  if (moved) {
    RemoveFile(aside);
    if (!MoveFileW(wideOld.c_str(), aside.c_str())) error = static_cast<LSTATUS>(GetLastError());
  }
  if (error == ERROR_SUCCESS) {
    error = sub.single() ? RegReplaceKeyA(AsKey(root), sub.A(), newHive.A(), oldHive.A())
                         : RegReplaceKeyW(AsKey(root), sub.W(), newHive.W(), oldHive.W());
    if (moved && error != ERROR_SUCCESS) {
      RemoveFile(wideOld);
      MoveFileW(aside.c_str(), wideOld.c_str());
    }
  }
  if (error != ERROR_SUCCESS) {
    Msg(TRACE_CRITICAL, "Wrg: Unable to restore hive %s from %s,%s (%ld)", subkey, newFile, oldFile,
        static_cast<long>(error));
    return kRegistryFailed;
  }
  if (moved) RemoveFile(aside);
  return SVC_OK;
}

namespace {

// Everyone's SID: the world authority and its one subauthority.
constexpr SID_IDENTIFIER_AUTHORITY kWorldAuthority = {{0, 0, 0, 0, 0, 1}};

// A DACL of full access for the token's user first, then for everyone: no null DACL, which
// would also let anyone take the key's ownership and its auditing.
bool SetEveryoneAccess(HKEY key) {
  std::vector<BYTE> user;
  PSID everyone = nullptr;
  if (!oswin::ProcessUser(&user) ||
      !AllocateAndInitializeSid(&kWorldAuthority, 1, 0, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
    return false;
  }
  const auto* world = static_cast<const BYTE*>(everyone);
  const std::vector<std::vector<BYTE>> sids = {user, {world, world + GetLengthSid(everyone)}};
  FreeSid(everyone);
  oswin::AllowList list;
  return oswin::AllowDescriptor(sids, KEY_ALL_ACCESS, &list) &&
         RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &list.descriptor) == ERROR_SUCCESS;
}

}  // namespace

uint32_t SvcExtRegEnableEveryoneAccessEx(TRACE_MESSAGE traceClass, const char* machine,
                                         SVC_HKEY root, const char* subkey) {
  SVC_HKEY key = nullptr;
  const uint32_t opened = SvcExtRegOpenKeyEx(traceClass, machine, root, subkey, WRITE_DAC, &key);
  if (opened != SVC_OK) return opened;
  const uint32_t status = SetEveryoneAccess(AsKey(key)) ? SVC_OK : kRegistryFailed;
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(traceClass, key));
  return status;
}

uint32_t SvcExtRegEnableEveryoneAccess(TRACE_MESSAGE traceClass, SVC_HKEY root,
                                       const char* subkey) {
  return SvcExtRegEnableEveryoneAccessEx(traceClass, nullptr, root, subkey);
}
