// The registry agent's backup (reg_int.h): the hive files of the profiles and of the machine,
// the size estimate with its backup filters, and the bundle of saved hives.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reg_int.h"
#include "sup/identity.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/registry.h"

namespace reg {

namespace {

constexpr char kProfileList[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr char kDefaultUser[] = ".DEFAULT";
constexpr char kHardware[] = "HARDWARE";
constexpr char kSystem[] = "SYSTEM";
constexpr char kUserClasses[] =
    "\\Local Settings\\Application Data\\Microsoft\\Windows\\UsrClass.dat";

bool Same(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> SubkeysOf(SVC_HKEY root, const char* path) {
  std::vector<std::string> names;
  SVC_HKEY key = nullptr;
  if (SvcExtRegOpenKey(0, root, path, KEY_READ, &key) != SVC_OK) return names;
  for (uint32_t index = 0;; ++index) {
    char name[kKeyNameBytes] = {};
    if (SvcExtRegEnumKey(0, key, index, sizeof name, name) != SVC_OK) break;
    names.emplace_back(name);
  }
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(0, key));
  return names;
}

uint32_t FileSize(const char* path, uint64_t* size) {
  UTL_ENTRY entry{};
  const uint32_t status = UtlGetEntryInfo(path, &entry);
  if (status == SVC_OK) *size = entry.size;
  return status;
}

uint32_t Store(const std::string& text, uint32_t size, char* out) {
  if (text.size() + 1 > size) return kStatusNoMemory;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return kStatusOk;
}

// The profile's folder of a user hive's file.
std::string FolderOf(const std::string& hivePath) {
  const size_t cut = hivePath.find_last_of('\\');
  return cut == std::string::npos ? std::string() : hivePath.substr(0, cut);
}

}  // namespace

uint32_t LoadHive(SVC_HKEY root, const char* name, const char* path) {
  const LSTATUS error =
      RegLoadKeyW(static_cast<HKEY>(root), utl::Wide(name).c_str(), utl::Wide(path).c_str());
  if (error == ERROR_SUCCESS) return kStatusOk;
  Msg(kTraceReg, "Reg: Unable to load hive %s as %s (%ld)", path, name, static_cast<long>(error));
  return kStatusRegistry;
}

uint32_t UnloadHive(SVC_HKEY root, const char* name) {
  const LSTATUS error = RegUnLoadKeyW(static_cast<HKEY>(root), utl::Wide(name).c_str());
  if (error == ERROR_SUCCESS) return kStatusOk;
  Msg(kTraceReg, "Reg: Unable to unload hive %s (%ld)", name, static_cast<long>(error));
  return kStatusRegistry;
}

SVC_HKEY RootKey(uint64_t root) {
  if (root == kRootMachine) return HKEY_LOCAL_MACHINE;
  if (root == kRootUsers) return HKEY_USERS;
  return nullptr;
}

std::vector<std::string> ProfileSids() {
  std::vector<std::string> sids;
  for (std::string& name : SubkeysOf(HKEY_LOCAL_MACHINE, kProfileList)) {
    if (!Same(name, kDefaultUser)) sids.push_back(std::move(name));
  }
  return sids;
}

std::vector<std::pair<uint64_t, std::string>> MachineHives() {
  std::vector<std::pair<uint64_t, std::string>> hives;
  for (std::string& name : SubkeysOf(HKEY_LOCAL_MACHINE, nullptr)) {
    if (Same(name, kSystem)) continue;
    if (Same(name, kHardware)) {
      hives.emplace_back(kRootUsers, kDefaultUser);
    } else {
      hives.emplace_back(kRootMachine, std::move(name));
    }
  }
  return hives;
}

uint32_t RegFindUserHive(const char* sid, uint32_t size, char* path) {
  *path = '\0';
  if (Same(sid, kDefaultUser)) return kStatusNotApplicable;
  const std::string key = std::string(kProfileList) + "\\" + sid;
  char image[kPathBytes] = {};
  uint32_t status = SvcExtRegGetSubValueString(0, HKEY_LOCAL_MACHINE, key.c_str(),
                                               "ProfileImagePath", sizeof image, image);
  char expanded[kPathBytes] = {};
  if (status == SVC_OK) status = UtlExpandEnvironment(image, sizeof expanded, expanded);
  std::string file = expanded;
  if (status == SVC_OK) {
    UTL_ENTRY entry{};
    if (UtlGetEntryInfo(expanded, &entry) == SVC_OK &&
        (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      file += "\\ntuser.dat";
    }
    status = UtlPathExists(file.c_str()) != 0 ? Store(file, size, path) : kStatusNotFound;
  }
  if (status != SVC_OK) {
    Msg(kTraceReg, "Reg: Didn't get user hive path (%ld) '%s'", static_cast<long>(status), sid);
  }
  return status;
}

uint32_t RegFindSystemHive(const char* keyName, uint32_t size, char* path) {
  *path = '\0';
  std::string name = keyName;
  if (UtlIsVolatileHive(name.c_str()) != 0) {
    Msg(kTraceReg, "Reg: Didn't get system hive path (%ld) '%s'",
        static_cast<long>(kStatusNoResult), keyName);
    return kStatusNoResult;
  }
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  char system[kPathBytes] = {};
  if (SvcExtGetSystemDirectory(sizeof system, system) == 0) return kStatusNotFound;
  const std::string file = std::string(system) + "\\CONFIG\\" + name;
  if (UtlPathExists(file.c_str()) == 0) {
    Msg(kTraceReg, "Reg: Didn't find system hive path (%ld) key:%s '%s'",
        static_cast<long>(kStatusNotFound), keyName, file.c_str());
    return kStatusNotFound;
  }
  return Store(file, size, path);
}

uint32_t RegOpenUserHive(const char* sid, const char* path, bool* loaded, SVC_HKEY* key) {
  *loaded = false;
  *key = nullptr;
  if (SvcExtRegOpenKey(0, HKEY_USERS, sid, KEY_READ, key) == SVC_OK) return kStatusOk;
  Msg(kTraceReg, "Reg: Failed to open user hive key, osErr:%ld ccode:%ld path:%s key:%s", 0L,
      static_cast<long>(kStatusRegistry), path, sid);
  const uint32_t status = LoadHive(HKEY_USERS, sid, path);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Reg: Failed to load user hive, osErr:%ld ccode:%ld path:%s key:%s", 0L,
        static_cast<long>(status), path, sid);
    return status;
  }
  *loaded = true;
  return kStatusOk;
}

void RegCloseUserHive(const char* sid, const char* path, bool loaded, SVC_HKEY key) {
  const uint32_t status = loaded ? UnloadHive(HKEY_USERS, sid) : SvcExtRegCloseKey(kTraceReg, key);
  if (status != SVC_OK) {
    Msg(kTraceReg, "Reg: Failed to unload or close user hive, osErr:%ld ccode:%ld path:%s key:%s",
        0L, static_cast<long>(status), path, sid);
  }
}

void RegMeasure(uint64_t* size, uint32_t* count, SVC_HANDLE instance) {
  *size = 0;
  *count = 0;
  if (SvcIsDrMode() != 0) return;
  const bool win2000 = UtlIsOsVersionAtLeast(UTL_VERSION_2000) != 0;
  const auto announce = [instance](const std::string& file, uint32_t flags) {
    if (instance != 0) SUP_IGNORE_STATUS(UtlAddBackupFilter(file.c_str(), flags, instance));
  };
  for (const std::string& sid : ProfileSids()) {
    char path[kPathBytes];
    uint32_t status = RegFindUserHive(sid.c_str(), sizeof path, path);
    if (status != SVC_OK) {
      Msg(kTraceReg, "Reg: Unable to get user hive image path, osErr:%ld, ccode:%ld key:%s", 0L,
          static_cast<long>(status), sid.c_str());
      continue;
    }
    bool loaded = false;
    SVC_HKEY key = nullptr;
    if (RegOpenUserHive(sid.c_str(), path, &loaded, &key) != SVC_OK) continue;
    RegCloseUserHive(sid.c_str(), path, loaded, key);
    uint64_t bytes = 0;
    status = FileSize(path, &bytes);
    if (status != SVC_OK) {
      Msg(kTraceReg, "Reg: Unable to get user hive image size, osErr:%ld, ccode:%ld path:%s key:%s",
          0L, static_cast<long>(status), path, sid.c_str());
      continue;
    }
    ++*count;
    *size += bytes;
    announce(path, 0);
    announce(std::string(path) + ".LOG", 0);
    if (win2000) {
      announce(FolderOf(path) + kUserClasses, 0);
      announce(FolderOf(path) + kUserClasses + ".log", 0);
    }
  }
  std::vector<std::pair<uint64_t, std::string>> machine = MachineHives();
  machine.emplace_back(kRootMachine, kSystem);
  for (const auto& [root, name] : machine) {
    char path[kPathBytes];
    if (RegFindSystemHive(name.c_str(), sizeof path, path) != SVC_OK) continue;
    uint64_t bytes = 0;
    if (FileSize(path, &bytes) != SVC_OK) continue;
    ++*count;
    *size += bytes;
    for (const char* suffix : {"", ".ALT", ".LOG"}) announce(std::string(path) + suffix, 0);
  }
  if (instance != 0) {
    for (uint32_t index = 0;; ++index) {
      char path[kPathBytes];
      if (UtlGetHivePath(index, 0, nullptr, sizeof path, path) != SVC_OK) break;
      for (const char* suffix : {"", ".LOG"}) {
        const std::string file = std::string(path) + suffix;
        if (UtlPathExists(file.c_str()) != 0) announce(file, 0x80000000u);
      }
    }
  }
  if (*size == 0) Msg(kTraceReg, "Reg: Found zero size for registry (%ld)", 0L);
}

uint32_t RegSaveHive(BND_CTX* ctx, uint64_t root, const char* keyName, const char* hivePath,
                     uint32_t* count, uint64_t* offset) {
  const auto failed = [&](long location, uint32_t status) {
    Msg(kTraceCritical, "Reg: Copying Registry hive to backup media failed, loc:%ld (%ld) '%s'",
        location, static_cast<long>(status), hivePath != nullptr ? hivePath : "");
    return status;
  };
  if (hivePath == nullptr || *hivePath == '\0' || keyName == nullptr || *keyName == '\0') {
    return failed(53457, kStatusBadArgument);
  }
  char directory[kPathBytes];
  char temporary[kPathBytes];
  uint32_t status = UtlGetTempDirectory(kTraceReg, sizeof directory, directory);
  if (status == SVC_OK) {
    status = UtlMakeTempName(nullptr, directory, "RegHive", "TMP", sizeof temporary, temporary);
  }
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Reg: Failed getting temporary name (%ld) path:%s",
        static_cast<long>(status), hivePath);
    return status;
  }
  status = SvcExtRegSaveKeyExHive(kTraceReg, RootKey(root), keyName, temporary);
  if (status == SVC_OK) {
    status = BndWriteHiveRecord(ctx, root, keyName, hivePath, offset);
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(failed(1, status));
    } else {
      status = BndAddFile(ctx, hivePath, temporary, nullptr, offset);
      if (status != SVC_OK) SUP_IGNORE_STATUS(failed(2, status));
    }
  }
  if (status == SVC_OK) {
    ++*count;
    Msg(kTraceReg, "Reg: Saved key to bundle, key:%s", keyName);
    Msg(kTraceReg, "Reg:  Saved key's hive to bundle, hive:%s", hivePath);
  }
  SUP_IGNORE_STATUS(UtlDeleteFile(temporary, 1));
  return status;
}

uint32_t RegBackupBundle(BND_CTX* ctx, uint64_t* offset) {
  *offset = 0;
  uint64_t estimate = 0;
  uint32_t found = 0;
  RegMeasure(&estimate, &found, 0);
  uint32_t status = PrvWriteBundleCountHeader(ctx, 1, offset);
  if (status == SVC_OK) {
    status = PrvWriteBundleHeader(ctx, kSectionRegistry, kSectionAllObjects, 0, 0, "", "", offset);
  }
  if (status != SVC_OK) return status;
  uint32_t saved = 0;
  uint32_t users = 0;
  uint32_t remembered = SVC_OK;
  for (const std::string& sid : ProfileSids()) {
    char path[kPathBytes];
    if (RegFindUserHive(sid.c_str(), sizeof path, path) != SVC_OK) continue;
    bool loaded = false;
    SVC_HKEY key = nullptr;
    uint32_t step = RegOpenUserHive(sid.c_str(), path, &loaded, &key);
    if (step == SVC_OK) {
      step = RegSaveHive(ctx, kRootUsers, sid.c_str(), path, &users, offset);
      RegCloseUserHive(sid.c_str(), path, loaded, key);
    }
    if (step != SVC_OK && remembered == SVC_OK) remembered = step;
  }
  saved = users;
  uint32_t failure = SVC_OK;
  std::vector<std::pair<uint64_t, std::string>> machine = MachineHives();
  machine.emplace_back(kRootMachine, kSystem);
  for (const auto& [root, name] : machine) {
    char path[kPathBytes];
    const uint32_t where = RegFindSystemHive(name.c_str(), sizeof path, path);
    // A hive in memory alone has no file to save.
    if (where == kStatusNoResult) continue;
    failure = where != SVC_OK ? where : RegSaveHive(ctx, root, name.c_str(), path, &saved, offset);
    if (failure != SVC_OK) break;
  }
  status = failure;
  if (status == SVC_OK && saved == 0) {
    status = remembered != SVC_OK ? remembered : kStatusNotFound;
    Msg(kTraceCritical,
        "Reg: Missing REGISTRY hive files, Counts: [Backup]:%ld [Pre-BackupScan]:%ld loc:%ld "
        "code:%ld",
        static_cast<long>(saved), static_cast<long>(found), 1L, static_cast<long>(status));
  } else if (status == SVC_OK && users == 0) {
    Msg(kTraceReg,
        "Reg: Missing REGISTRY hive files, Counts: [Backup]:%ld [Pre-BackupScan]:%ld loc:%ld "
        "code:%ld",
        static_cast<long>(saved), static_cast<long>(found), 2L, 0L);
  }
  const uint32_t ended = BndEndSection(ctx, kSectionRegistry, status, offset);
  if (status == SVC_OK) status = ended;
  const uint32_t finished = BndFinish(ctx);
  if (status == SVC_OK) status = finished;
  return status == SVC_OK ? uint32_t{kStatusComplete} : status;
}

}  // namespace reg
