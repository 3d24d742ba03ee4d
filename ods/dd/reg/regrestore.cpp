// The registry agent's restore (reg_int.h): each hive of the bundle into a ".NEW" file beside
// the live one, merged and moved over the live file where nothing holds it, else registered to
// replace the hive at the next start. Only a hive of this machine whose file lies beneath a
// live location of the registry is restored.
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
#include "w32sim/backup.h"
#include "w32sim/file.h"
#include "w32sim/registry.h"

namespace reg {

namespace {

constexpr char kProfileList[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The components of a drive path ("C:" first); false for an entry "." or "..", an empty one in
// the middle, a second ":" or anything but a drive path.
bool Components(const std::string& path, std::vector<std::string>* parts) {
  parts->clear();
  if (path.size() < 2 || path[1] != ':') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "." || part == ".." || (start > 0 && part.find(':') != std::string::npos)) {
      return false;
    }
    if (part.empty() && end != path.size()) return false;
    if (!part.empty()) parts->push_back(part);
    start = end + 1;
  }
  return !parts->empty();
}

// Whether `path` is beneath `base` by whole components, without case, no entry on the way below
// the base a link (a reparse point), so that no link leads the file out of the location. The
// place in *target: the base as the live location spells it and the path's entries below it.
bool Beneath(const std::string& path, const std::string& base, std::string* target) {
  std::vector<std::string> file;
  std::vector<std::string> root;
  if (!Components(path, &file) || !Components(base, &root) || file.size() <= root.size()) {
    return false;
  }
  for (size_t i = 0; i < root.size(); ++i) {
    if (!SameText(file[i], root[i])) return false;
  }
  std::string walked = root[0];
  for (size_t i = 1; i < root.size(); ++i) {
    walked += '\\';
    walked += root[i];
  }
  for (size_t i = root.size(); i < file.size(); ++i) {
    // An entry that is there is named as the machine names it.
    UTL_ENTRY entry{};
    const std::string at = walked + "\\" + file[i];
    if (UtlGetEntryInfo(at.c_str(), &entry) != SVC_OK) {
      walked = at;
      continue;
    }
    if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    walked += '\\';
    walked += entry.name;
  }
  *target = walked;
  return true;
}

// The folder a profile's hive lives in: its ProfileImagePath, expanded.
std::string ProfileFolder(const std::string& sid) {
  const std::string key = std::string(kProfileList) + "\\" + sid;
  char image[kPathBytes] = {};
  char expanded[kPathBytes] = {};
  if (SvcExtRegGetSubValueString(0, HKEY_LOCAL_MACHINE, key.c_str(), "ProfileImagePath",
                                 sizeof image, image) != SVC_OK ||
      UtlExpandEnvironment(image, sizeof expanded, expanded) != SVC_OK) {
    return std::string();
  }
  return expanded;
}

// A hive of the machine's configuration folder: HKLM's keys, the SYSTEM hive and the default
// user's hive.
bool IsMachineHive(uint64_t root, const std::string& name) {
  if (root == kRootUsers && SameText(name, ".DEFAULT")) return true;
  for (const auto& [hiveRoot, hiveName] : MachineHives()) {
    if (hiveRoot == root && SameText(hiveName, name)) return true;
  }
  return root == kRootMachine && SameText(name, "SYSTEM");
}

// A file's user classes name its profile's classes hive: "<sid>_Classes" beneath the profile.
bool IsClassesOf(const std::string& sid, const std::string& name) {
  return SameText(name, sid + "_Classes");
}

// Makes the missing folders of a file's path.
uint32_t CreateParents(const std::string& file) {
  for (size_t at = file.find('\\', 3); at != std::string::npos; at = file.find('\\', at + 1)) {
    const std::u16string folder = utl::Wide(file.substr(0, at));
    // A folder there in another letter case is the same folder.
    if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return UtlMapOsError(GetLastError(), kStatusNotFound);
    }
  }
  return kStatusOk;
}

uint32_t DeleteSide(const std::string& path) {
  return UtlPathExists(path.c_str()) != 0 ? UtlDeleteFile(path.c_str(), 1) : kStatusOk;
}

}  // namespace

uint32_t CheckRestorePlace(uint64_t root, const char* keyName, const char* hivePath,
                           std::string* target) {
  const std::string name = keyName;
  const std::string path = hivePath;
  if (root != kRootMachine && root != kRootUsers) return kStatusBadRecord;
  if (IsMachineHive(root, name)) {
    char system[kPathBytes] = {};
    if (SvcExtGetSystemDirectory(sizeof system, system) == 0) return kStatusBadRecord;
    return Beneath(path, std::string(system) + "\\CONFIG", target) ? kStatusOk : kStatusBadRecord;
  }
  if (root != kRootUsers) return kStatusBadRecord;
  for (const std::string& sid : ProfileSids()) {
    if (!SameText(sid, name) && !IsClassesOf(sid, name)) continue;
    const std::string folder = ProfileFolder(sid);
    return !folder.empty() && Beneath(path, folder, target) ? kStatusOk : kStatusBadRecord;
  }
  return kStatusBadRecord;
}

std::string SideFile(const std::string& hivePath, const char* extension) {
  const size_t dot = hivePath.find_last_of('.');
  const size_t separator = hivePath.find_last_of("\\/");
  std::string base = hivePath;
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) {
    base.erase(dot);
  }
  return base + extension;
}

uint32_t RegInstallHive(uint32_t flags, const std::string& oldPath, const std::string& newPath,
                        const char* keyName, const char* hivePath, uint64_t root) {
  const bool recovery = SvcIsDrMode() != 0;
  if (!recovery) {
    const std::string log = newPath + ".LOG";
    const uint32_t status = UtlDeferredDeleteFile(kTraceReg, log.c_str());
    if (status != SVC_OK) {
      Msg(kTraceCritical, "Reg: Deferred delete of log failed (%ld) %s", static_cast<long>(status),
          log.c_str());
      return status;
    }
  }
  RegMergeKeys(flags, keyName, newPath);
  // The live file is never deleted first. In recovery it goes aside to ".OLD" (kept until the
  // whole set is in place, so that a later failure can put it back) and the ".NEW" file takes
  // its name, or it comes back; on a running system the ".NEW" file replaces it in one move, or
  // it stays as it was and the replacement waits for the restart.
  const std::u16string live = utl::Wide(hivePath);
  const std::u16string fresh = utl::Wide(newPath);
  const std::u16string aside = utl::Wide(oldPath);
  const DWORD attributes = GetFileAttributesW(live.c_str());
  const bool readOnly =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly) SetFileAttributesW(live.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (recovery) {
    const bool present = attributes != INVALID_FILE_ATTRIBUTES;
    if (present && !MoveFileExW(live.c_str(), aside.c_str(), 0)) {
      const uint32_t failed = UtlMapOsError(GetLastError(), kStatusRegistry);
      if (readOnly) SetFileAttributesW(live.c_str(), attributes);
      return failed;
    }
    if (MoveFileExW(fresh.c_str(), live.c_str(), 0)) return kStatusOk;
    const uint32_t failed = UtlMapOsError(GetLastError(), kStatusRegistry);
    if (present && MoveFileExW(aside.c_str(), live.c_str(), 0) && readOnly) {
      SetFileAttributesW(live.c_str(), attributes);
    }
    return failed;
  }
  if (MoveFileExW(fresh.c_str(), live.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    SUP_IGNORE_STATUS(DeleteSide(std::string(hivePath) + ".LOG"));
    return kStatusOk;
  }
  if (readOnly) SetFileAttributesW(live.c_str(), attributes);
  const uint32_t status =
      SvcExtRegReplaceKey(0, RootKey(root), keyName, newPath.c_str(), oldPath.c_str());
  if (status == SVC_OK) return kStatusOk;
  return UtlIsHiveReplacePending() != 0 ? uint32_t{kStatusReplacePending} : status;
}

uint32_t RegRestoreHive(BND_CTX* ctx, uint64_t root, const char* keyName, const char* hivePath,
                        std::string* placed, uint64_t* offset) {
  uint32_t status = CheckRestorePlace(root, keyName, hivePath, placed);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Reg: Restore place refused (%ld) key:%s '%s'", static_cast<long>(status),
        keyName, hivePath);
    return status;
  }
  const std::string newPath = SideFile(*placed, ".NEW");
  const std::string oldPath = SideFile(*placed, ".OLD");
  status = CreateParents(*placed);
  if (status == SVC_OK) status = DeleteSide(newPath);
  if (status == SVC_OK) status = DeleteSide(oldPath);
  if (status == SVC_OK) status = BndRestoreFile(ctx, newPath.c_str(), nullptr, 0, offset);
  if (status == kStatusComplete) status = kStatusBadRecord;
  if (status != SVC_OK) SUP_IGNORE_STATUS(DeleteSide(newPath));
  return status;
}

namespace {

// A hive of the bundle restored beside its live file, waiting to be put in place.
struct Staged {
  uint64_t root;
  std::string key;
  std::string path;
  bool installed;
};

// The side files of the hives not put in place; a former file goes only where the live file is
// there, so that no hive's only copy is deleted.
void DropSides(const std::vector<Staged>& staged) {
  for (const Staged& hive : staged) {
    if (hive.installed) continue;
    SUP_IGNORE_STATUS(DeleteSide(SideFile(hive.path, ".NEW")));
    if (UtlPathExists(hive.path.c_str()) != 0) {
      SUP_IGNORE_STATUS(DeleteSide(SideFile(hive.path, ".OLD")));
    }
  }
}

// Recovery puts the whole set in place or none of it: the hives already moved get their files
// back from ".OLD".
void PutBack(std::vector<Staged>* staged) {
  for (auto it = staged->rbegin(); it != staged->rend(); ++it) {
    if (!it->installed) continue;
    const std::u16string aside = utl::Wide(SideFile(it->path, ".OLD"));
    if (GetFileAttributesW(aside.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    if (MoveFileExW(aside.c_str(), utl::Wide(it->path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      it->installed = false;
    } else {
      Msg(kTraceCritical, "Reg: Failed to put back hive (%ld) '%s'",
          static_cast<long>(GetLastError()), it->path.c_str());
    }
  }
}

// Reads every hive of the bundle into its ".NEW" file; the closing record ends the list.
uint32_t StageBundle(BND_CTX* ctx, uint64_t* offset, uint32_t* sections,
                     std::vector<Staged>* staged) {
  uint16_t type = 0;
  uint32_t count = 0;
  char name1[bnd::kSectionNameBytes] = {};
  char name2[bnd::kSectionNameBytes] = {};
  uint32_t status = BndReadBegin(ctx, sections, offset);
  if (status == SVC_OK) {
    status = BndReadSection(ctx, sizeof name1, &type, &count, name1, name2, offset);
  }
  if (status == kStatusComplete) status = kStatusBadRecord;
  while (status == SVC_OK) {
    uint64_t root = 0;
    char keyName[kKeyNameBytes] = {};
    char hivePath[kHivePathBytes] = {};
    const uint64_t before = *offset;
    status =
        BndReadHiveRecord(ctx, sizeof keyName, sizeof hivePath, &root, keyName, hivePath, offset);
    // The closing section record, read whole, ends the list; the stream's own end before it
    // (the same status) is a bundle cut short.
    if (status == kStatusComplete && *offset - before == bnd::kSectionBytes) return kStatusOk;
    if (status == kStatusComplete) status = kStatusBadRecord;
    if (status != SVC_OK) {
      Msg(kTraceReg, "Reg: Copying Registry hive from backup media failed, loc:%ld (%ld) '%s'", 1L,
          static_cast<long>(status), hivePath);
      return status;
    }
    std::string placed;
    status = RegRestoreHive(ctx, root, keyName, hivePath, &placed, offset);
    // A hive twice in one bundle would put one over the other.
    for (const Staged& hive : *staged) {
      if (status == SVC_OK && SameText(hive.path, placed)) status = kStatusBadRecord;
    }
    if (status != SVC_OK) {
      Msg(kTraceCritical, "Reg: Copying Registry hive from backup media failed, loc:%ld (%ld) '%s'",
          2L, static_cast<long>(status), hivePath);
      return status;
    }
    staged->push_back({root, keyName, placed, false});
  }
  return status;
}

}  // namespace

uint32_t RegRestoreBundle(BND_CTX* ctx, uint32_t taskOptions, uint64_t* offset) {
  Msg(kTraceReg, "Reg: Registry restore - starting");
  *offset = 0;
  uint32_t sections = 0;
  uint32_t processed = 0;
  std::vector<Staged> staged;
  // The whole bundle first: a bundle cut short or damaged puts nothing in place.
  uint32_t status = StageBundle(ctx, offset, &sections, &staged);
  const bool recovery = SvcIsDrMode() != 0;
  const uint32_t flags = taskOptions | (recovery ? uint32_t{kMergeDisasterRecovery} : 0u);
  uint32_t remembered = SVC_OK;
  for (size_t i = 0; status == SVC_OK && i < staged.size(); ++i) {
    Staged& hive = staged[i];
    const uint32_t installed =
        RegInstallHive(flags, SideFile(hive.path, ".OLD"), SideFile(hive.path, ".NEW"),
                       hive.key.c_str(), hive.path.c_str(), hive.root);
    if (installed == SVC_OK) {
      hive.installed = true;
      ++processed;
      continue;
    }
    Msg(kTraceCritical, "Reg: Copying Registry hive from backup media failed, loc:%ld (%ld) '%s'",
        2L, static_cast<long>(installed), hive.path.c_str());
    // On a running system a hive whose replacement was refused lets the next one go.
    if (!recovery && (installed == kStatusRegistry || installed == kStatusReplacePending)) {
      if (remembered == SVC_OK) remembered = installed;
      continue;
    }
    status = installed;
  }
  if (status != SVC_OK && recovery) PutBack(&staged);
  if (status == SVC_OK && recovery) {
    // The set is in place: the former files and the live hives' logs go.
    for (const Staged& hive : staged) {
      SUP_IGNORE_STATUS(DeleteSide(SideFile(hive.path, ".OLD")));
      SUP_IGNORE_STATUS(DeleteSide(hive.path + ".LOG"));
    }
  }
  DropSides(staged);
  if (status == SVC_OK) status = remembered;
  ctx->work.restoreStatus = status;
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Reg: Registry restore - ending, (%ld) processed:%ld sections:%ld",
        static_cast<long>(status), static_cast<long>(processed), static_cast<long>(sections));
  }
  return status;
}

}  // namespace reg
