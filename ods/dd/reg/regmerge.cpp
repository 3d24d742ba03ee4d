// The registry agent's merge of live keys into a restored SYSTEM hive (reg_int.h): the keys not
// to restore of the live system and of the restored hive, and those other agents announced, are
// copied from the live registry into the hive loaded as "$TmpLoadedRestore". A merge never fails
// the restore; each step traces and goes on.
#include <cstring>
#include <string>
#include <vector>

#include "reg_int.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/registry.h"

namespace reg {

namespace {

constexpr char kLoadPoint[] = "$TmpLoadedRestore";
constexpr char kEnum[] = "CurrentControlSet\\Enum\\";
constexpr char kCurrentSet[] = "CurrentControlSet\\";
constexpr char kKeepKey[] = "Control\\BackupRestore\\KeysNotToRestore";
constexpr char kHardwareKey[] = "Control\\BackupRestore\\HardwareKeys";
constexpr const char* kHardwareLabels[] = {"Installed Services", "Plug & Play", "Mount Manager",
                                           "Windows Setup"};
constexpr DWORD kFirstNameUnits = 1024;
constexpr DWORD kFirstDataBytes = 2048;
constexpr DWORD kMostNameUnits = 16384;

struct AddedList {
  std::mutex lock;
  REG_KEY_LIST list;  // guarded by lock
};

AddedList& Added() {
  static AddedList added;
  return added;
}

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

bool StartsWith(const std::string& text, const char* prefix) {
  const size_t length = std::strlen(prefix);
  return text.size() >= length && SameText(text.substr(0, length), prefix);
}

bool Contains(const std::vector<std::string>& list, const std::string& text) {
  for (const std::string& one : list) {
    if (SameText(one, text)) return true;
  }
  return false;
}

std::string SetName(uint32_t controlSet) {
  char name[32];
  std::snprintf(name, sizeof name, "ControlSet%03u", controlSet);
  return name;
}

HKEY OpenKey(const std::string& path, REGSAM access) {
  HKEY key = nullptr;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, utl::Wide(path).c_str(), 0, access, &key) ==
                 ERROR_SUCCESS
             ? key
             : nullptr;
}

HKEY OpenOrCreate(const std::string& path, bool* created) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, utl::Wide(path).c_str(), 0, nullptr, 0,
                                         KEY_ALL_ACCESS, nullptr, &key, &disposition);
  if (created != nullptr) *created = disposition == REG_CREATED_NEW_KEY;
  return status == ERROR_SUCCESS ? key : nullptr;
}

// The source key is read, never made: a key missing from the live system is nothing to copy.
uint32_t ReplaceKeyContents(HKEY source, HKEY destination) {
  char directory[kPathBytes];
  char temporary[kPathBytes];
  uint32_t status = UtlGetTempDirectory(kTraceMerge, sizeof directory, directory);
  if (status == SVC_OK) {
    status = UtlMakeTempName(nullptr, directory, "RG$", "TMP", sizeof temporary, temporary);
  }
  if (status != SVC_OK) {
    Msg(kTraceMerge, "Reg: Replace registry keys, get temp path failed (%ld) prefix:%s temp:%s",
        static_cast<long>(status), "RG$", directory);
    return status;
  }
  const std::u16string file = utl::Wide(temporary);
  LSTATUS result = RegSaveKeyW(source, file.c_str(), nullptr);
  if (result != ERROR_SUCCESS) {
    Msg(kTraceMerge, "Reg: Replace registry keys, RegSave failed, (%ld) osEr:%ld tmp:%s",
        static_cast<long>(kStatusRegistry), static_cast<long>(result), temporary);
    SUP_IGNORE_STATUS(UtlDeleteFile(temporary, 1));
    return kStatusRegistry;
  }
  result = RegRestoreKeyW(destination, file.c_str(), 0);
  if (result != ERROR_SUCCESS) {
    Msg(kTraceMerge, "Reg: Replace registry keys, RegRestoreKey failed, osRtn:%ld osEr:%ld temp:%s",
        static_cast<long>(result), static_cast<long>(result), temporary);
    status = kStatusRegistry;
  }
  SUP_IGNORE_STATUS(UtlDeleteFile(temporary, 1));
  return status;
}

uint32_t CopyValue(const std::string& name, HKEY source, HKEY destination) {
  const std::u16string wide = utl::Wide(name);
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS result = RegQueryValueExW(source, wide.c_str(), nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size);
  if (result == ERROR_SUCCESS) {
    result = RegQueryValueExW(source, wide.c_str(), nullptr, &type, data.data(), &size);
  }
  if (result == ERROR_SUCCESS) {
    result = RegSetValueExW(destination, wide.c_str(), 0, type, data.data(), size);
  }
  const uint32_t status =
      result == ERROR_SUCCESS ? uint32_t{kStatusOk} : UtlMapOsError(result, kStatusValueCopy);
  Msg(kTraceMerge, "Reg: Copy Value, Er%ld Pth:%s", static_cast<long>(status), name.c_str());
  return status;
}

// A path's parent and last component; false past 513 bytes for either.
bool Split(const std::string& path, std::string* parent, std::string* last) {
  const size_t cut = path.find_last_of('\\');
  *parent = cut == std::string::npos ? std::string() : path.substr(0, cut);
  *last = cut == std::string::npos ? path : path.substr(cut + 1);
  return parent->size() <= 513 && last->size() <= 513;
}

uint32_t CopyKeyOrValue(const std::string& source, const std::string& destination) {
  std::string sourceParent;
  std::string valueName;
  std::string destinationParent;
  std::string ignored;
  if (!Split(source, &sourceParent, &valueName) ||
      !Split(destination, &destinationParent, &ignored)) {
    return kStatusBadArgument;
  }
  const bool wholeKey = valueName.empty();
  HKEY from = OpenKey(sourceParent, KEY_READ);
  if (from == nullptr) {
    Msg(kTraceMerge, "Reg: Merge keys open source failed (%ld) key:%s",
        static_cast<long>(kStatusSourceMissing), sourceParent.c_str());
    return kStatusSourceMissing;
  }
  HKEY to = OpenOrCreate(destinationParent, nullptr);
  uint32_t status = kStatusOk;
  if (to == nullptr) {
    status = kStatusRegistry;
    Msg(kTraceMerge, "Reg: Merge keys open destination failed (%ld) key:%s",
        static_cast<long>(status), destinationParent.c_str());
  } else if (wholeKey) {
    status = ReplaceKeyContents(from, to);
    Msg(kTraceMerge, "Reg: Replace Key, (trailbackslash) Er%ld Src:%s", static_cast<long>(status),
        source.c_str());
  } else {
    status = CopyValue(valueName, from, to);
    Msg(kTraceMerge, "Reg: Copy Value, Er%ld Src:%s Lf:%s", static_cast<long>(status),
        source.c_str(), valueName.c_str());
  }
  if (to != nullptr) RegCloseKey(to);
  RegCloseKey(from);
  Msg(kTraceMerge, "Reg: Copy Key, Er%ld Src:%s", static_cast<long>(status), source.c_str());
  return status;
}

bool StartValue(HKEY key, uint32_t* value) {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  if (RegQueryValueExW(key, u"Start", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof data) {
    return false;
  }
  *value = data;
  return true;
}

uint32_t CopyByWildcard(std::string source, std::string destination) {
  source.erase(source.size() - 2);
  destination.erase(destination.size() - 2);
  HKEY from = OpenKey(source, KEY_READ);
  if (from == nullptr) return kStatusSourceMissing;
  HKEY to = OpenOrCreate(destination, nullptr);
  uint32_t status = to != nullptr ? uint32_t{kStatusOk} : uint32_t{kStatusRegistry};
  for (DWORD index = 0; to != nullptr; ++index) {
    std::u16string name(kMostNameUnits, u'\0');
    DWORD units = kMostNameUnits;
    if (RegEnumKeyExW(from, index, name.data(), &units, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    name.resize(units);
    const std::string sub = utl::Narrow(name);
    HKEY subFrom = OpenKey(source + "\\" + sub, KEY_READ);
    bool created = false;
    HKEY subTo = OpenOrCreate(destination + "\\" + sub, &created);
    uint32_t step = kStatusOk;
    if (subFrom == nullptr || subTo == nullptr) {
      step = kStatusRegistry;
    } else if (created) {
      step = ReplaceKeyContents(subFrom, subTo);
      Msg(kTraceMerge, "Reg: Replace Key, not in dest, Er%ld sub:%s", static_cast<long>(step),
          sub.c_str());
    } else {
      uint32_t live = 0;
      uint32_t restored = 0xFFFFFFFF;
      if (StartValue(subFrom, &live)) {
        StartValue(subTo, &restored);
        if (live < restored) step = ReplaceKeyContents(subFrom, subTo);
        Msg(kTraceMerge, "Reg: Replace Key, Er:%ld SSt:%ld DSt:%ld sub:%s", static_cast<long>(step),
            static_cast<long>(live), static_cast<long>(restored), sub.c_str());
      }
    }
    if (subFrom != nullptr) RegCloseKey(subFrom);
    if (subTo != nullptr) RegCloseKey(subTo);
  }
  if (to != nullptr) RegCloseKey(to);
  RegCloseKey(from);
  Msg(kTraceMerge, "Reg: Copy key by wildCard, Er%ld Src:%s", static_cast<long>(status),
      source.c_str());
  Msg(kTraceMerge, "Reg: Copy key by wildCard, Er%ld Dst:%s", static_cast<long>(status),
      destination.c_str());
  return status;
}

uint32_t CopyKeepEntry(const std::string& path, uint32_t controlSet) {
  const std::string source = "SYSTEM\\" + path;
  const std::string destination = StartsWith(path, kCurrentSet)
                                      ? std::string(kLoadPoint) + "\\" + SetName(controlSet) +
                                            "\\" + path.substr(std::strlen(kCurrentSet))
                                      : std::string(kLoadPoint) + "\\" + path;
  const char* kind = StartsWith(path, "Setup\\")                   ? "Skip Setup key"
                     : (path.size() >= 2 && path.ends_with("\\*")) ? "Copy By Wildcard key"
                                                                   : "Copy Registry key";
  Msg(kTraceMerge, "Reg: --------KeyCopy----------%s", kind);
  Msg(kTraceMerge, "Reg:  src:%s", source.c_str());
  Msg(kTraceMerge, "Reg:  dst:%s", destination.c_str());
  if (StartsWith(path, "Setup\\")) return kStatusOk;
  const uint32_t status = path.size() >= 2 && path.ends_with("\\*")
                              ? CopyByWildcard(source, destination)
                              : CopyKeyOrValue(source, destination);
  // Nothing there to copy is no failure.
  switch (status) {
    case 2:
    case kStatusNotFound:
    case kStatusNoResult:
    case kStatusValueCopy:
    case kStatusSourceMissing:
      return kStatusOk;
    default:
      return status;
  }
}

uint32_t ApplyKeepList(const REG_KEY_LIST& keep, uint32_t controlSet) {
  Msg(kTraceMerge, "Reg: --------KeyList(Names)----------%s", "");
  for (const std::string& name : keep.names) Msg(kTraceMerge, "Reg:  KeyNam:%s", name.c_str());
  Msg(kTraceMerge, "Reg: --------KeyList(Values)----------%s", "");
  for (const std::string& value : keep.values) Msg(kTraceMerge, "Reg:  KeyVal:%s", value.c_str());
  for (const std::string& value : keep.values) {
    const uint32_t status = CopyKeepEntry(value, controlSet);
    if (status != SVC_OK) return status;
  }
  return kStatusOk;
}

void ReadHardwareKeys(REG_KEY_LIST* hardware) {
  const std::string key = std::string("SYSTEM\\") + kCurrentSet + kHardwareKey;
  RegReadKeyLists(hardware, nullptr, key.c_str());
  if (hardware->names.empty()) {
    for (const char* label : kHardwareLabels) hardware->names.emplace_back(label);
  }
  Msg(kTraceMerge, "Reg: Setup hardware list, (%ld) Size:%ld dstKeyName:%s", 0L,
      static_cast<long>(hardware->names.size()), key.c_str());
}

}  // namespace

bool REG_KEY_LIST::HasName(const std::string& name) const {
  return Contains(names, name);
}

bool REG_KEY_LIST::HasValue(const std::string& value) const {
  return Contains(values, value);
}

void REG_KEY_LIST::AppendValues(const std::vector<std::string>& strings) {
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i == 0 && strings[0] == kEnum) continue;
    values.push_back(strings[i]);
  }
}

bool ParseMultiString(const uint8_t* data, uint32_t bytes, std::vector<std::string>* strings) {
  strings->clear();
  if (bytes > kMostListValue || bytes % 2 != 0) return false;
  std::u16string units(bytes / 2, u'\0');
  if (bytes != 0) std::memcpy(units.data(), data, bytes);
  size_t start = 0;
  while (start < units.size()) {
    const size_t end = units.find(u'\0', start);
    if (end == std::u16string::npos) return false;
    if (end == start) return true;
    strings->push_back(utl::Narrow(std::u16string_view(units).substr(start, end - start)));
    start = end + 1;
  }
  // An empty value, or one whose last string's terminator is its last unit.
  return units.empty() || units.back() == u'\0';
}

void RegReadKeyLists(REG_KEY_LIST* list, const REG_KEY_LIST* exclude, const char* keyPath) {
  HKEY key = OpenKey(keyPath, KEY_READ);
  if (key == nullptr) return;
  std::u16string name(kFirstNameUnits, u'\0');
  std::vector<uint8_t> data(kFirstDataBytes);
  for (DWORD index = 0;;) {
    DWORD units = static_cast<DWORD>(name.size());
    DWORD bytes = static_cast<DWORD>(data.size());
    DWORD type = 0;
    const LSTATUS read =
        RegEnumValueW(key, index, name.data(), &units, nullptr, &type, data.data(), &bytes);
    if (read == ERROR_MORE_DATA) {
      if (data.size() >= kMostListValue && name.size() >= kMostNameUnits) {
        Msg(kTraceMerge, "Reg: Keep list value too long, skipped, index:%ld",
            static_cast<long>(index));
        ++index;
        continue;
      }
      data.resize(std::min<size_t>(data.size() * 2, kMostListValue));
      name.resize(std::min<size_t>(name.size() * 2, kMostNameUnits));
      continue;
    }
    if (read != ERROR_SUCCESS) break;
    ++index;
    if (type != REG_MULTI_SZ) continue;
    const std::string label = utl::Narrow(std::u16string_view(name.data(), units));
    if (list->HasName(label) || (exclude != nullptr && exclude->HasName(label))) continue;
    std::vector<std::string> strings;
    if (bytes > data.size() || !ParseMultiString(data.data(), bytes, &strings)) {
      Msg(kTraceMerge, "Reg: Keep list value not a list, skipped: %s", label.c_str());
      continue;
    }
    list->AppendValues(strings);
    list->names.push_back(label);
  }
  RegCloseKey(key);
}

uint32_t RegBuildKeepLists(uint32_t flags, REG_KEY_LIST* keep, REG_KEY_LIST* hardware,
                           uint32_t* controlSet) {
  *controlSet = 1;
  if ((flags & kMergeNoHardware) == kMergeNoHardware) ReadHardwareKeys(hardware);
  const std::string select = std::string(kLoadPoint) + "\\Select";
  uint32_t status =
      SvcExtRegGetSubValueDword(0, HKEY_LOCAL_MACHINE, select.c_str(), "Default", controlSet);
  if (status != SVC_OK) return status;
  if ((flags & kMergeNoSystemLists) != kMergeNoSystemLists) {
    const std::string live = std::string("SYSTEM\\") + kCurrentSet + kKeepKey;
    const std::string restored =
        std::string(kLoadPoint) + "\\" + SetName(*controlSet) + "\\" + kKeepKey;
    RegReadKeyLists(keep, hardware, live.c_str());
    RegReadKeyLists(keep, hardware, restored.c_str());
  }
  const REG_KEY_LIST added = CopyAddedList();
  for (const std::string& name : added.names) {
    if (!keep->HasName(name)) keep->names.push_back(name);
  }
  for (const std::string& value : added.values) {
    if (!keep->HasValue(value)) keep->values.push_back(value);
  }
  return kStatusOk;
}

void RegMergeKeys(uint32_t flags, const char* keyName, const std::string& newPath) {
  const auto skipped = [&](long reason) {
    Msg(kTraceMerge, "Reg: Merge keys skipped %ld Merge:%08X %ld %s", reason, flags, 0L,
        keyName != nullptr ? keyName : "");
  };
  if (keyName == nullptr || *keyName == '\0' || newPath.empty()) return skipped(1);
  if (UtlIsNtFamily() == 0) return skipped(3);
  if (!SameText(keyName, "SYSTEM")) return skipped(4);
  uint32_t status = LoadHive(HKEY_LOCAL_MACHINE, kLoadPoint, newPath.c_str());
  if (status != SVC_OK) {
    Msg(kTraceMerge, "Reg: Load hive merge keys error (%ld) key:%s type:%08X hive:%s",
        static_cast<long>(status), keyName, flags, newPath.c_str());
  } else {
    SUP_IGNORE_STATUS(SvcExtAdjustPrivilege(u"SeBackupPrivilege", 2));
    if (RegAddKeyNotToRestore("Pending Rename Operations",
                              "CurrentControlSet\\Control\\Session Manager\\"
                              "PendingFileRenameOperations") == SVC_OK) {
      SUP_IGNORE_STATUS(RegAddKeyNotToRestore(
          "Pending Rename Operations2",
          "CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations2"));
    }
    REG_KEY_LIST keep;
    REG_KEY_LIST hardware;
    uint32_t controlSet = 1;
    status = RegBuildKeepLists(flags, &keep, &hardware, &controlSet);
    if (status == SVC_OK) status = ApplyKeepList(keep, controlSet);
    HKEY machine = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &machine) == ERROR_SUCCESS) {
      RegFlushKey(machine);
      RegCloseKey(machine);
    }
    if (UnloadHive(HKEY_LOCAL_MACHINE, kLoadPoint) != SVC_OK) {
      Msg(kTraceMerge, "Reg: Merge keys unload hive error, winEr:%ld key:%s type:%08X hive:%s",
          static_cast<long>(kStatusRegistry), keyName, flags, newPath.c_str());
    }
  }
  Msg(kTraceMerge, "Reg: Merge registry keys, (%ld) %s", static_cast<long>(status), keyName);
}

uint32_t RegAddKeyNotToRestore(const char* label, const char* valuePath) {
  if (label == nullptr || valuePath == nullptr || *label == '\0') return kStatusBadArgument;
  std::string value = valuePath;
  if (StartsWith(value, "SYSTEM\\")) value.erase(0, 7);
  // A path that does not fit is refused rather than cut, which would keep another key.
  if (value.size() > kMostValuePath) return kStatusBadArgument;
  AddedList& added = Added();
  const std::lock_guard<std::mutex> hold(added.lock);
  if (added.list.HasName(label)) return kStatusOk;
  added.list.names.emplace_back(label);
  added.list.values.push_back(value);
  Msg(kTraceMerge, "Reg: --------KeyList(Names)----------%s", "ReelkeepKeysNotToRestore(NewAdd)");
  for (const std::string& name : added.list.names)
    Msg(kTraceMerge, "Reg:  KeyNam:%s", name.c_str());
  return kStatusOk;
}

REG_KEY_LIST CopyAddedList() {
  AddedList& added = Added();
  const std::lock_guard<std::mutex> hold(added.lock);
  return added.list;
}

void FreeAddedList() {
  AddedList& added = Added();
  const std::lock_guard<std::mutex> hold(added.lock);
  added.list = REG_KEY_LIST{};
}

}  // namespace reg
