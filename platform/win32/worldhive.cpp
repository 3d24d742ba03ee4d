// The world's live hives: each key the hive list names (a value per hive under HKLM
// "SYSTEM\CurrentControlSet\Control\hivelist": its native key name and the device path of its
// file) is the hive of that file, which the world holds in use while it runs, with its ".LOG"
// (and ".ALT"). An entry without a file (HARDWARE) is a hive in memory alone. A world whose
// identity says "offline=yes" (a copy of a machine's disk seen from another system) loads no
// hive and holds no file. A reboot writes every hive to its file, swaps in the replacements a
// hive call asked for, and reads each hive back from its file.
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "w32sim/disk.h"
#include "w32sim/file.h"
#include "w32sim/registry.h"
#include "w32sim_int.h"

namespace w32sim {

namespace {

constexpr char16_t kHiveList[] = u"SYSTEM\\CurrentControlSet\\Control\\hivelist";
constexpr char kSystemHive[] = "HKEY_LOCAL_MACHINE\\SYSTEM";
constexpr DWORD kNameUnits = 1024;
constexpr DWORD kValueBytes = 4096;

struct LiveHive {
  std::string key;      // the registry path, "HKEY_LOCAL_MACHINE\SOFTWARE"
  std::u16string file;  // the drive path of its file
};

bool Offline() {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return FoldBytes(CurrentWorld().files["identity"].Value("machine", "offline")) ==
         FoldBytes("yes");
}

// The drive path of a device path, by the DOS devices' targets as whole entries.
bool DrivePath(const std::u16string& device, std::u16string* path) {
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    const char16_t drive[] = {letter, u':', u'\0'};
    std::u16string targets(kNameUnits, u'\0');
    const DWORD units = QueryDosDeviceW(drive, targets.data(), kNameUnits);
    for (size_t at = 0; at < units && targets[at] != u'\0';) {
      const std::u16string target(targets.c_str() + at);
      at += target.size() + 1;
      if (device.size() > target.size() && device[target.size()] == u'\\' &&
          FoldCase(device.substr(0, target.size())) == FoldCase(target)) {
        *path = std::u16string(drive) + device.substr(target.size());
        return true;
      }
    }
  }
  return false;
}

// The hives of the list that have a file a drive reaches, in the list's order.
std::vector<LiveHive> ListedHives() {
  std::vector<LiveHive> hives;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHiveList, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return hives;
  }
  for (DWORD index = 0;; ++index) {
    std::u16string name(kNameUnits, u'\0');
    std::u16string value(kValueBytes / 2, u'\0');
    DWORD nameUnits = kNameUnits;
    DWORD bytes = kValueBytes;
    DWORD type = 0;
    const LSTATUS read = RegEnumValueW(key, index, name.data(), &nameUnits, nullptr, &type,
                                       reinterpret_cast<BYTE*>(value.data()), &bytes);
    if (read == ERROR_NO_MORE_ITEMS) break;
    if (read != ERROR_SUCCESS || type != REG_SZ) continue;
    value.resize(bytes / 2);
    while (!value.empty() && value.back() == u'\0') value.pop_back();
    LiveHive hive;
    hive.key = RegistryPathOfNative(Wtf8FromUtf16(name.substr(0, nameUnits)));
    if (hive.key.empty() || value.empty() || !DrivePath(value, &hive.file)) continue;
    hives.push_back(std::move(hive));
  }
  RegCloseKey(key);
  return hives;
}

void Hold(const std::u16string& file, DWORD disposition) {
  const HANDLE held = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return;
  const std::lock_guard<std::mutex> lock(WorldLock());
  CurrentWorld().heldHives.push_back(held);
}

// Writes a hive's bytes over its file whole: beside it, then renamed over it.
DWORD WriteHiveFile(const std::u16string& file, const std::string& bytes) {
  const std::u16string temporary = file + u".tmp";
  DeleteFileW(temporary.c_str());
  if (const DWORD error = WriteNewFile(temporary.c_str(), bytes)) return error;
  if (!MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    return error;
  }
  return ERROR_SUCCESS;
}

bool Exists(const std::u16string& file) {
  return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsSystemHive(const std::string& key) {
  return FoldBytes(key) == FoldBytes(kSystemHive);
}

// Marks, writes where missing and holds every listed hive.
DWORD Attach(const std::vector<LiveHive>& hives, bool reload) {
  DWORD first = ERROR_SUCCESS;
  for (const LiveHive& hive : hives) {
    DWORD error = ERROR_SUCCESS;
    if (reload && Exists(hive.file)) {
      error = AttachLiveHive(hive.key, hive.file, true);
    } else {
      std::string bytes;
      error = AttachLiveHive(hive.key, hive.file, false);
      if (error == ERROR_SUCCESS && !Exists(hive.file)) {
        error = LiveHiveBytes(hive.key, &bytes, nullptr);
        if (error == ERROR_SUCCESS) error = WriteHiveFile(hive.file, bytes);
      }
    }
    if (error != ERROR_SUCCESS) {
      if (first == ERROR_SUCCESS) first = error;
      continue;
    }
    Hold(hive.file, OPEN_EXISTING);
    Hold(hive.file + u".LOG", OPEN_ALWAYS);
    if (IsSystemHive(hive.key)) Hold(hive.file + u".ALT", OPEN_ALWAYS);
    std::string bytes;
    std::string replacement;
    std::u16string newFile;
    if (!reload && LiveHiveBytes(hive.key, &bytes, &replacement) == ERROR_SUCCESS &&
        !replacement.empty() && Utf16FromWtf8(replacement, &newFile)) {
      HoldReplacementLog(hive.key, newFile);
    }
  }
  return first;
}

// Claims the one attach of an open world.
bool ClaimAttach() {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (world.hivesAttached) return false;
  world.hivesAttached = true;
  return true;
}

// The file without its extension, plus `suffix`: "ntuser.dat" gives "ntuser.OLD".
std::u16string Beside(const std::u16string& file, std::u16string_view suffix) {
  const size_t dot = file.find_last_of(u'.');
  const size_t separator = file.find_last_of(u'\\');
  std::u16string base = file;
  if (dot != std::u16string::npos && (separator == std::u16string::npos || dot > separator)) {
    base.erase(dot);
  }
  return base + std::u16string(suffix);
}

// As Windows starts: the system hive's "CurrentControlSet" is a volatile link to the control
// set its "Select" key's "Current" names. A hive without "Select", or that has the key already,
// is left as it is.
DWORD LinkCurrentControlSet() {
  HKEY select = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Select", 0, KEY_QUERY_VALUE, &select) !=
      ERROR_SUCCESS) {
    return ERROR_SUCCESS;
  }
  DWORD current = 0;
  DWORD size = sizeof current;
  DWORD type = REG_NONE;
  const LSTATUS read = RegQueryValueExW(select, u"Current", nullptr, &type,
                                        reinterpret_cast<BYTE*>(&current), &size);
  RegCloseKey(select);
  if (read != ERROR_SUCCESS || type != REG_DWORD || current == 0 || current > 999) {
    return ERROR_SUCCESS;
  }
  HKEY existing = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", REG_OPTION_OPEN_LINK,
                    KEY_QUERY_VALUE, &existing) == ERROR_SUCCESS) {
    RegCloseKey(existing);
    return ERROR_SUCCESS;
  }
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(current));
  std::u16string target = u"\\Registry\\Machine\\SYSTEM\\ControlSet";
  for (const char digit : std::string_view(digits)) target.push_back(static_cast<char16_t>(digit));
  HKEY link = nullptr;
  LSTATUS made = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", 0, nullptr,
                                 REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK, KEY_ALL_ACCESS,
                                 nullptr, &link, nullptr);
  if (made != ERROR_SUCCESS) return static_cast<DWORD>(made);
  made = RegSetValueExW(link, u"SymbolicLinkValue", 0, REG_LINK,
                        reinterpret_cast<const BYTE*>(target.data()),
                        static_cast<DWORD>(target.size() * sizeof(char16_t)));
  RegCloseKey(link);
  return static_cast<DWORD>(made);
}

}  // namespace

void AttachLiveHivesOnce() {
  if (!ClaimAttach() || Offline()) return;
  (void)Attach(ListedHives(), false);
}

void ReleaseLiveHives() {
  std::vector<HANDLE> held;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    held.swap(CurrentWorld().heldHives);
  }
  for (HANDLE handle : held) CloseHandle(handle);
}

void HoldReplacementLog(const std::string& key, const std::u16string& newFile) {
  if (IsSystemHive(key)) Hold(newFile + u".LOG", OPEN_ALWAYS);
}

DWORD SaveLiveHives() {
  AttachLiveHivesOnce();
  if (Offline()) return ERROR_SUCCESS;
  const std::vector<LiveHive> hives = ListedHives();
  if (hives.empty()) return ERROR_SUCCESS;
  ReleaseLiveHives();
  DWORD first = ERROR_SUCCESS;
  for (const LiveHive& hive : hives) {
    std::string bytes;
    std::string replacement;
    DWORD error = LiveHiveBytes(hive.key, &bytes, &replacement);
    if (error == ERROR_SUCCESS) error = WriteHiveFile(hive.file, bytes);
    if (error != ERROR_SUCCESS && first == ERROR_SUCCESS) first = error;
    if (!replacement.empty()) {
      std::u16string newFile;
      if (Utf16FromWtf8(replacement, &newFile)) HoldReplacementLog(hive.key, newFile);
    }
  }
  const DWORD held = Attach(hives, false);
  return first != ERROR_SUCCESS ? first : held;
}

DWORD RebootLiveHives(const std::function<DWORD()>& atStart) {
  AttachLiveHivesOnce();
  if (Offline()) return ERROR_SUCCESS;
  const std::vector<LiveHive> hives = ListedHives();
  ReleaseLiveHives();
  DWORD first = ERROR_SUCCESS;
  const auto keep = [&first](DWORD error) {
    if (first == ERROR_SUCCESS) first = error;
  };
  for (const LiveHive& hive : hives) {
    std::string bytes;
    std::string replacement;
    std::string replaced;
    DWORD error = LiveHiveBytes(hive.key, &bytes, &replacement, &replaced);
    if (error == ERROR_SUCCESS && replacement.empty()) error = WriteHiveFile(hive.file, bytes);
    if (error != ERROR_SUCCESS || replacement.empty()) {
      if (error != ERROR_SUCCESS) keep(error);
      continue;
    }
    // The current file goes to the old file its replace named (which held a copy since the
    // call); the replacement takes its name. A swap that cannot be made leaves the current file
    // in place.
    std::u16string newFile;
    if (!Utf16FromWtf8(replacement, &newFile) || !Exists(newFile)) continue;
    std::u16string oldFile;
    if (replaced.empty() || !Utf16FromWtf8(replaced, &oldFile)) oldFile = Beside(newFile, u".OLD");
    DeleteFileW(oldFile.c_str());
    if (!MoveFileExW(hive.file.c_str(), oldFile.c_str(), 0)) {
      keep(GetLastError());
      continue;
    }
    if (!MoveFileExW(newFile.c_str(), hive.file.c_str(), 0)) {
      keep(GetLastError());
      (void)MoveFileExW(oldFile.c_str(), hive.file.c_str(), 0);
      continue;
    }
    // The replacement's log served the replacement alone; the hive's own log is held again.
    if (IsSystemHive(hive.key)) DeleteFileW((newFile + u".LOG").c_str());
  }
  // Each hive comes back from its file; the list is read again from the SYSTEM hive now loaded.
  for (const LiveHive& hive : hives) {
    if (IsSystemHive(hive.key) && Exists(hive.file)) {
      keep(AttachLiveHive(hive.key, hive.file, true));
    }
  }
  // The list lies beneath the control set link. The start's work on files is done with the
  // system hive alone loaded, as the other hives' files are taken only after it (a user's hive
  // replaced at the restart must be loaded from its new file); the system hive is not read again,
  // which would bring back what that work changed in it.
  keep(LinkCurrentControlSet());
  std::vector<LiveHive> system;
  std::vector<LiveHive> others;
  for (LiveHive& hive : ListedHives()) {
    (IsSystemHive(hive.key) ? system : others).push_back(std::move(hive));
  }
  keep(atStart());
  keep(Attach(system, false));
  keep(Attach(others, true));
  keep(LinkCurrentControlSet());
  return first;
}

}  // namespace w32sim
