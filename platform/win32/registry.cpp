// The stand-in's registry: keys of the world's "registry" file, opened through handles that
// carry the access their open was granted. Every open is checked against the process token and
// the key's DACL; the backup option opens by privilege instead. Changes are saved whole before
// a call returns, and a change whose save fails is taken back.
#include "w32sim/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "w32sim_int.h"

namespace w32sim {

bool ParseRegistryValue(std::string_view text, RegistryValue* value) {
  const size_t first = text.find('\t');
  const size_t second = first == std::string_view::npos ? first : text.find('\t', first + 1);
  if (second == std::string_view::npos || !ParseNumber(text.substr(0, first), &value->type)) {
    return false;
  }
  const std::string_view hex = text.substr(first + 1, second - first - 1);
  if (hex.size() % 2 != 0) return false;
  value->data.clear();
  value->data.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    value->data.push_back(static_cast<char>(high * 16 + low));
  }
  value->name = text.substr(second + 1);
  return true;
}

std::string FormatRegistryValue(DWORD type, std::string_view data, std::string_view name) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = std::to_string(type) + "\t";
  out.reserve(out.size() + 2 * data.size() + 1 + name.size());
  for (const char c : data) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return out + "\t" + std::string(name);
}

}  // namespace w32sim

namespace {

using namespace w32sim;

constexpr char kRegistryFile[] = "registry";
constexpr char kKeySection[] = "key";
constexpr char kPathEntry[] = "path";
constexpr char kOwnerEntry[] = "owner";
constexpr char kAllowEntry[] = "allow";
constexpr char kDenyEntry[] = "deny";
constexpr char kValueEntry[] = "value";
constexpr DWORD ERROR_BAD_PATHNAME = 161;
// What the owner of a key may always do, whatever its DACL says.
constexpr ACCESS_MASK kOwnerRights = READ_CONTROL | WRITE_DAC;

const char* RootName(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (key == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (key == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (key == HKEY_USERS) return "HKEY_USERS";
  if (key == HKEY_CURRENT_CONFIG) return "HKEY_CURRENT_CONFIG";
  return nullptr;
}

TextFile& Registry(World& world) {
  return world.files[kRegistryFile];
}

const std::string* EntryOf(const Section& section, std::string_view key) {
  for (const Entry& entry : section.entries) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

char Folded(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether `text` begins with `prefix`, letters folded; without copies, as every lookup walks
// every key.
bool StartsFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Folded(text[i]) != Folded(prefix[i])) return false;
  }
  return true;
}

bool EqualsFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsFolded(a, b);
}

Section* FindKey(World& world, std::string_view path) {
  std::vector<Section>& sections = Registry(world).sections;
  if (!world.keyIndexValid) {
    world.keyIndex.clear();
    for (size_t i = 0; i < sections.size(); ++i) {
      const std::string* keyPath =
          sections[i].name == kKeySection ? EntryOf(sections[i], kPathEntry) : nullptr;
      if (keyPath != nullptr) world.keyIndex.emplace(FoldBytes(*keyPath), i);
    }
    world.keyIndexValid = true;
  }
  const auto found = world.keyIndex.find(FoldBytes(path));
  return found == world.keyIndex.end() ? nullptr : &sections[found->second];
}

bool IsRemoteMachine(World& world, std::string_view machine) {
  const Section* remote = world.files["identity"].Find("remote");
  if (remote == nullptr) return false;
  for (const Entry& entry : remote->entries) {
    if (entry.key == "machine" && EqualsFolded(entry.value, machine)) return true;
  }
  return false;
}

// A root: a predefined key's name, or "\\machine\" and one of the roots a connection reaches.
bool IsRoot(World& world, std::string_view path) {
  for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS,
                    HKEY_CURRENT_CONFIG}) {
    if (EqualsFolded(path, RootName(root))) return true;
  }
  if (!path.starts_with("\\\\")) return false;
  const size_t slash = path.find('\\', 2);
  if (slash == std::string_view::npos) return false;
  const std::string_view root = path.substr(slash + 1);
  return (EqualsFolded(root, "HKEY_LOCAL_MACHINE") || EqualsFolded(root, "HKEY_USERS")) &&
         IsRemoteMachine(world, path.substr(2, slash - 2));
}

bool KeyExists(World& world, std::string_view path) {
  return IsRoot(world, path) || FindKey(world, path) != nullptr;
}

// The path of `subkey` beneath `key`: the key's own path for a null or empty subkey.
DWORD Resolve(World& world, HKEY key, LPCWSTR subkey, std::string* path) {
  if (const char* root = RootName(key)) {
    *path = root;
  } else {
    const auto found = world.keys.find(key);
    if (found == world.keys.end()) return ERROR_INVALID_HANDLE;
    *path = found->second->path;
  }
  if (subkey == nullptr || *subkey == u'\0') return ERROR_SUCCESS;
  std::string relative = Wtf8FromUtf16(subkey);
  if (relative.back() == '\\') relative.pop_back();
  if (relative.empty() || !IsKeyPath(relative)) return ERROR_BAD_PATHNAME;
  *path += "\\" + relative;
  return ERROR_SUCCESS;
}

std::string ParentOf(std::string_view path) {
  return std::string(path.substr(0, path.rfind('\\')));
}

ACCESS_MASK MapGeneric(ACCESS_MASK access) {
  ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if ((access & (GENERIC_READ | GENERIC_EXECUTE)) != 0) mapped |= KEY_READ;
  if ((access & GENERIC_WRITE) != 0) mapped |= KEY_WRITE;
  if ((access & GENERIC_ALL) != 0) mapped |= KEY_ALL_ACCESS;
  return mapped;
}

bool HasDacl(const Section& key) {
  return EntryOf(key, kAllowEntry) != nullptr || EntryOf(key, kDenyEntry) != nullptr;
}

// What the token's SIDs are let do by the key's entries, walked in order: a right is denied
// by the first entry naming it for one of the SIDs when that entry denies it.
ACCESS_MASK DaclGrants(World& world, const Section& key) {
  const std::vector<std::string> sids = TokenSids(world);
  ACCESS_MASK granted = 0;
  ACCESS_MASK denied = 0;
  for (const Entry& entry : key.entries) {
    const bool allow = entry.key == kAllowEntry;
    if (!allow && entry.key != kDenyEntry) continue;
    const size_t tab = entry.value.find('\t');
    uint32_t mask = 0;
    if (tab == std::string::npos || !ParseNumber(entry.value.substr(tab + 1), &mask)) continue;
    const std::string sid = FoldBytes(entry.value.substr(0, tab));
    const bool mine = std::any_of(sids.begin(), sids.end(),
                                  [&](const std::string& own) { return FoldBytes(own) == sid; });
    if (!mine) continue;
    mask = MapGeneric(mask);
    if (allow) {
      granted |= mask & ~denied;
    } else {
      denied |= mask & ~granted;
    }
  }
  const std::string* owner = EntryOf(key, kOwnerEntry);
  const std::string user = TokenUserSid(world);
  if (owner != nullptr && !user.empty() && FoldBytes(*owner) == FoldBytes(user)) {
    granted |= kOwnerRights;
  }
  return granted;
}

// The access an open of the key at `path` is granted for `wanted`; ERROR_ACCESS_DENIED where
// the DACL does not give all of it.
DWORD CheckAccess(World& world, const std::string& path, ACCESS_MASK wanted, ACCESS_MASK* granted) {
  wanted = MapGeneric(wanted) & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  const ACCESS_MASK needed = wanted & ~MAXIMUM_ALLOWED;
  const Section* key = IsRoot(world, path) ? nullptr : FindKey(world, path);
  ACCESS_MASK allowed =
      key == nullptr || !HasDacl(*key) ? KEY_ALL_ACCESS | WRITE_OWNER : DaclGrants(world, *key);
  // The take-ownership privilege grants the owner's change whatever the DACL says.
  if (PrivilegeEnabled(world, "SeTakeOwnershipPrivilege")) allowed |= WRITE_OWNER;
  if ((needed & ~allowed) != 0) return ERROR_ACCESS_DENIED;
  *granted = (wanted & MAXIMUM_ALLOWED) != 0 ? allowed : needed;
  return ERROR_SUCCESS;
}

// The access the backup option opens with: reading by the backup privilege, writing by the
// restore privilege; ERROR_PRIVILEGE_NOT_HELD with neither enabled.
DWORD BackupAccess(World& world, ACCESS_MASK* granted) {
  *granted = 0;
  if (PrivilegeEnabled(world, "SeBackupPrivilege")) *granted |= KEY_READ;
  if (PrivilegeEnabled(world, "SeRestorePrivilege")) {
    *granted |= KEY_WRITE | DELETE | WRITE_DAC | WRITE_OWNER;
  }
  return *granted != 0 ? ERROR_SUCCESS : ERROR_PRIVILEGE_NOT_HELD;
}

HKEY NewHandle(World& world, std::string path, ACCESS_MASK granted) {
  auto key = std::make_unique<W32Key>();
  key->path = std::move(path);
  key->granted = granted;
  HKEY handle = key.get();
  world.keys[handle] = std::move(key);
  return handle;
}

// The path of an open key that grants `needed`.
DWORD Opened(World& world, HKEY key, ACCESS_MASK needed, std::string* path) {
  if (const char* root = RootName(key)) {
    *path = root;
    return ERROR_SUCCESS;
  }
  const auto found = world.keys.find(key);
  if (found == world.keys.end()) return ERROR_INVALID_HANDLE;
  if ((found->second->granted & needed) != needed) return ERROR_ACCESS_DENIED;
  if (!KeyExists(world, found->second->path)) return ERROR_KEY_DELETED;
  *path = found->second->path;
  return ERROR_SUCCESS;
}

// Applies `change` to the registry and saves it; where the save fails the registry is put back
// as it was and the save's error returned.
template <typename Change>
DWORD Commit(World& world, Change change) {
  TextFile before = Registry(world);
  const DWORD changed = change(Registry(world));
  world.keyIndexValid = false;
  if (changed != ERROR_SUCCESS) return changed;
  const DWORD saved = SaveWorldFile(world, kRegistryFile);
  if (saved != ERROR_SUCCESS) {
    Registry(world) = std::move(before);
    world.keyIndexValid = false;
  }
  return saved;
}

// The values of a key in order; entries that do not parse are not values.
std::vector<std::pair<Entry*, RegistryValue>> ValuesOf(Section& key) {
  std::vector<std::pair<Entry*, RegistryValue>> values;
  for (Entry& entry : key.entries) {
    RegistryValue value;
    if (entry.key == kValueEntry && ParseRegistryValue(entry.value, &value)) {
      values.emplace_back(&entry, std::move(value));
    }
  }
  return values;
}

std::string ValueName(LPCWSTR name) {
  return name == nullptr ? std::string() : Wtf8FromUtf16(name);
}

constexpr char kLinkEntry[] = "link";
// A key made volatile lives in memory alone: no hive file receives it or what lies beneath it.
constexpr char kVolatileEntry[] = "volatile";
// Links followed in one open before it fails, as a loop of links would go on for ever.
constexpr int kMostLinks = 32;

// The registry path a link key leads to ("" where the key is no link or leads nowhere).
std::string LinkTarget(Section& key) {
  if (EntryOf(key, kLinkEntry) == nullptr) return std::string();
  for (const auto& [entry, value] : ValuesOf(key)) {
    if (value.type != REG_LINK || !EqualsFolded(value.name, "SymbolicLinkValue")) continue;
    std::u16string target(value.data.size() / 2, u'\0');
    std::memcpy(target.data(), value.data.data(), target.size() * 2);
    return RegistryPathOfNative(Wtf8FromUtf16(target));
  }
  return std::string();
}

// Replaces each link key on the path by where it leads, the last key too unless `keepLast`.
DWORD FollowLinks(World& world, std::string* path, bool keepLast) {
  for (int followed = 0;; ++followed) {
    bool replaced = false;
    for (size_t end = path->find('\\'); end != std::string::npos || !replaced;
         end = path->find('\\', end + 1)) {
      const bool last = end == std::string::npos;
      if (last && keepLast) break;
      const std::string prefix = path->substr(0, end);
      Section* key = FindKey(world, prefix);
      const std::string target = key == nullptr ? std::string() : LinkTarget(*key);
      if (!target.empty()) {
        if (followed == kMostLinks) return ERROR_CANT_RESOLVE_FILENAME;
        *path = target + (last ? std::string() : path->substr(end));
        replaced = true;
        break;
      }
      if (last) break;
    }
    if (!replaced) return ERROR_SUCCESS;
  }
}

// The names of the key's subkeys, in the order of their folded names: the index's keys from
// the folded path and a backslash up to those beneath the subkeys.
std::vector<std::string> ChildrenOf(World& world, const std::string& path) {
  FindKey(world, path);  // the index, built where a change dropped it
  const std::string prefix = FoldBytes(path) + "\\";
  std::vector<std::string> names;
  for (auto at = world.keyIndex.lower_bound(prefix);
       at != world.keyIndex.end() && at->first.starts_with(prefix); ++at) {
    if (at->first.find('\\', prefix.size()) != std::string::npos) continue;
    const std::string* keyPath = EntryOf(Registry(world).sections[at->second], kPathEntry);
    if (at->first.size() > prefix.size()) names.push_back(keyPath->substr(prefix.size()));
  }
  return names;
}

// Copies a name into a caller's buffer of `*size` characters, terminator included; the
// characters copied, without it, come back in `*size`.
LSTATUS CopyName(const std::string& name, LPWSTR buffer, DWORD* size) {
  std::u16string wide;
  if (!Utf16FromWtf8(name, &wide)) return ERROR_INVALID_DATA;
  if (buffer == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  if (wide.size() + 1 > *size) return ERROR_MORE_DATA;
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = u'\0';
  *size = static_cast<DWORD>(wide.size());
  return ERROR_SUCCESS;
}

// Copies value data into a caller's buffer: only the size where `data` is null.
LSTATUS CopyData(const std::string& bytes, BYTE* data, DWORD* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  if (size == nullptr) return ERROR_SUCCESS;
  const DWORD room = *size;
  *size = static_cast<DWORD>(bytes.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (bytes.size() > room) return ERROR_MORE_DATA;
  std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

// Adds the key at `path` and every missing key above it, each owned by the token's user and
// taking the DACL of the key above it.
DWORD AddKeys(World& world, const std::string& path) {
  std::vector<std::string> missing;
  for (std::string at = path; !KeyExists(world, at); at = ParentOf(at)) {
    if (at.find('\\') == std::string::npos) return ERROR_FILE_NOT_FOUND;
    missing.push_back(at);
  }
  const std::string owner = TokenUserSid(world);
  return Commit(world, [&](TextFile& registry) {
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
      Section key{kKeySection, {{kPathEntry, *at}}};
      if (!owner.empty()) key.entries.push_back({kOwnerEntry, owner});
      if (const Section* parent = FindKey(world, ParentOf(*at))) {
        for (const Entry& entry : parent->entries) {
          if (entry.key == kAllowEntry || entry.key == kDenyEntry) key.entries.push_back(entry);
        }
      }
      registry.sections.push_back(std::move(key));
      world.keyIndexValid = false;
    }
    return ERROR_SUCCESS;
  });
}

DWORD OpenPath(World& world, const std::string& path, DWORD options, REGSAM access,
               ACCESS_MASK* granted) {
  if ((options & REG_OPTION_BACKUP_RESTORE) != 0) return BackupAccess(world, granted);
  return CheckAccess(world, path, access, granted);
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM access, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("RegOpenKeyExW")) return static_cast<LSTATUS>(error);
  std::string path;
  if (const DWORD error = Resolve(world, key, subkey, &path)) return static_cast<LSTATUS>(error);
  if (const DWORD error = FollowLinks(world, &path, (options & REG_OPTION_OPEN_LINK) != 0)) {
    return static_cast<LSTATUS>(error);
  }
  if (!KeyExists(world, path)) return ERROR_FILE_NOT_FOUND;
  ACCESS_MASK granted = 0;
  if (const DWORD error =
          OpenPath(world, path, options & REG_OPTION_BACKUP_RESTORE, access, &granted)) {
    return static_cast<LSTATUS>(error);
  }
  *result = NewHandle(world, std::move(path), granted);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subkey, DWORD, LPWSTR, DWORD options, REGSAM access,
                        const SECURITY_ATTRIBUTES*, HKEY* result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("RegCreateKeyExW")) return static_cast<LSTATUS>(error);
  std::string path;
  if (const DWORD error = Resolve(world, key, subkey, &path)) return static_cast<LSTATUS>(error);
  const bool makesLink = (options & REG_OPTION_CREATE_LINK) != 0;
  if (const DWORD error = FollowLinks(world, &path, makesLink)) return static_cast<LSTATUS>(error);
  ACCESS_MASK granted = 0;
  const bool existed = KeyExists(world, path);
  if (existed) {
    if (const DWORD error = OpenPath(world, path, options, access, &granted)) {
      return static_cast<LSTATUS>(error);
    }
  } else {
    std::string above = ParentOf(path);
    while (!KeyExists(world, above) && above.find('\\') != std::string::npos) {
      above = ParentOf(above);
    }
    ACCESS_MASK parentGranted = 0;
    const DWORD allowed = (options & REG_OPTION_BACKUP_RESTORE) != 0
                              ? BackupAccess(world, &parentGranted)
                              : CheckAccess(world, above, KEY_CREATE_SUB_KEY, &parentGranted);
    if (allowed != ERROR_SUCCESS) return static_cast<LSTATUS>(allowed);
    if ((parentGranted & (KEY_CREATE_SUB_KEY | KEY_WRITE)) == 0) return ERROR_ACCESS_DENIED;
    if (const DWORD error = AddKeys(world, path)) return static_cast<LSTATUS>(error);
    const bool isVolatile = (options & REG_OPTION_VOLATILE) != 0;
    if (makesLink || isVolatile) {
      const DWORD marked = Commit(world, [&](TextFile&) {
        Section* made = FindKey(world, path);
        if (makesLink) made->entries.push_back({kLinkEntry, "1"});
        if (isVolatile) made->entries.push_back({kVolatileEntry, "1"});
        return DWORD{ERROR_SUCCESS};
      });
      if (marked != ERROR_SUCCESS) return static_cast<LSTATUS>(marked);
    }
    // The creator gets what it asked for on the key it made.
    granted = (options & REG_OPTION_BACKUP_RESTORE) != 0 ? parentGranted
                                                         : MapGeneric(access) & ~MAXIMUM_ALLOWED;
  }
  if (disposition != nullptr)
    *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *result = NewHandle(world, std::move(path), granted);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (RootName(key) != nullptr) return ERROR_SUCCESS;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("RegCloseKey")) return static_cast<LSTATUS>(error);
  return world.keys.erase(key) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegConnectRegistryW(LPCWSTR machine, HKEY key, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (key != HKEY_LOCAL_MACHINE && key != HKEY_USERS) return ERROR_INVALID_HANDLE;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("RegConnectRegistryW")) return static_cast<LSTATUS>(error);
  std::string name = machine == nullptr ? std::string() : Wtf8FromUtf16(machine);
  if (name.starts_with("\\\\")) name.erase(0, 2);
  const std::string local = world.files["identity"].Value("machine", "name");
  std::string path = RootName(key);
  if (!name.empty() && FoldBytes(name) != FoldBytes(local)) {
    if (!IsRemoteMachine(world, name)) return ERROR_BAD_NETPATH;
    path = "\\\\" + name + "\\" + path;
  }
  *result = NewHandle(world, std::move(path), KEY_ALL_ACCESS);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("RegQueryValueExW")) return static_cast<LSTATUS>(error);
  std::string path;
  if (const DWORD error = Opened(world, key, KEY_QUERY_VALUE, &path)) {
    return static_cast<LSTATUS>(error);
  }
  Section* section = FindKey(world, path);
  if (section == nullptr) return ERROR_FILE_NOT_FOUND;
  const std::string wanted = FoldBytes(ValueName(name));
  for (const auto& [entry, value] : ValuesOf(*section)) {
    if (FoldBytes(value.name) != wanted) continue;
    if (type != nullptr) *type = value.type;
    return CopyData(value.data, data, size);
  }
  return ERROR_FILE_NOT_FOUND;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("RegSetValueExW")) return static_cast<LSTATUS>(error);
  std::string path;
  if (const DWORD error = Opened(world, key, KEY_SET_VALUE, &path)) {
    return static_cast<LSTATUS>(error);
  }
  if (FindKey(world, path) == nullptr) return ERROR_ACCESS_DENIED;  // a root holds no values
  const std::string valueName = ValueName(name);
  return static_cast<LSTATUS>(Commit(world, [&](TextFile&) {
    Section& section = *FindKey(world, path);
    const std::string text = FormatRegistryValue(
        type, std::string_view(reinterpret_cast<const char*>(data), size), valueName);
    for (const auto& [entry, value] : ValuesOf(section)) {
      if (FoldBytes(value.name) == FoldBytes(valueName)) {
        entry->value = text;
        return ERROR_SUCCESS;
      }
    }
    section.entries.push_back({kValueEntry, text});
    return ERROR_SUCCESS;
  }));
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("RegDeleteValueW")) return static_cast<LSTATUS>(error);
  std::string path;
  if (const DWORD error = Opened(world, key, KEY_SET_VALUE, &path)) {
    return static_cast<LSTATUS>(error);
  }
  if (FindKey(world, path) == nullptr) return ERROR_FILE_NOT_FOUND;
  const std::string wanted = FoldBytes(ValueName(name));
  return static_cast<LSTATUS>(Commit(world, [&](TextFile&) {
    Section& section = *FindKey(world, path);
    for (const auto& [entry, value] : ValuesOf(section)) {
      if (FoldBytes(value.name) != wanted) continue;
      section.entries.erase(section.entries.begin() + (entry - section.entries.data()));
      return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
  }));
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD*, LPWSTR, DWORD*,
                      void*) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("RegEnumKeyExW")) return static_cast<LSTATUS>(error);
  std::string path;
  if (const DWORD error = Opened(world, key, KEY_ENUMERATE_SUB_KEYS, &path)) {
    return static_cast<LSTATUS>(error);
  }
  const std::vector<std::string> children = ChildrenOf(world, path);
  if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
  return CopyName(children[index], name, nameSize);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD*, DWORD* type,
                      BYTE* data, DWORD* size) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("RegEnumValueW")) return static_cast<LSTATUS>(error);
  std::string path;
  if (const DWORD error = Opened(world, key, KEY_QUERY_VALUE, &path)) {
    return static_cast<LSTATUS>(error);
  }
  Section* section = FindKey(world, path);
  if (section == nullptr) return ERROR_NO_MORE_ITEMS;
  const auto values = ValuesOf(*section);
  if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
  const RegistryValue& value = values[index].second;
  if (const LSTATUS copied = CopyName(value.name, name, nameSize)) return copied;
  if (type != nullptr) *type = value.type;
  return CopyData(value.data, data, size);
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subkey) {
  if (subkey == nullptr) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("RegDeleteKeyW")) return static_cast<LSTATUS>(error);
  std::string path;
  if (const DWORD error = Resolve(world, key, subkey, &path)) return static_cast<LSTATUS>(error);
  if (IsRoot(world, path)) return ERROR_ACCESS_DENIED;
  if (FindKey(world, path) == nullptr) return ERROR_FILE_NOT_FOUND;
  ACCESS_MASK granted = 0;
  if (const DWORD error = CheckAccess(world, path, DELETE, &granted)) {
    return static_cast<LSTATUS>(error);
  }
  if (!ChildrenOf(world, path).empty()) return ERROR_ACCESS_DENIED;
  return static_cast<LSTATUS>(Commit(world, [&](TextFile& registry) {
    Section* section = FindKey(world, path);
    registry.sections.erase(registry.sections.begin() + (section - registry.sections.data()));
    return ERROR_SUCCESS;
  }));
}

LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor) {
  const auto* security = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  if (security == nullptr || security->Revision != SECURITY_DESCRIPTOR_REVISION ||
      (information & ~(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("RegSetKeySecurity")) return static_cast<LSTATUS>(error);
  ACCESS_MASK needed = 0;
  if ((information & DACL_SECURITY_INFORMATION) != 0) needed |= WRITE_DAC;
  if ((information & OWNER_SECURITY_INFORMATION) != 0) needed |= WRITE_OWNER;
  std::string path;
  if (const DWORD error = Opened(world, key, needed, &path)) return static_cast<LSTATUS>(error);
  if (FindKey(world, path) == nullptr) return ERROR_ACCESS_DENIED;
  // The new entries, read within the list's own size.
  std::vector<Entry> dacl;
  const bool setDacl = (information & DACL_SECURITY_INFORMATION) != 0;
  if (setDacl && (security->Control & SE_DACL_PRESENT) != 0 && security->Dacl != nullptr) {
    std::vector<AceText> entries;
    if (!ReadAcl(security->Dacl, &entries)) return ERROR_INVALID_PARAMETER;
    for (const AceText& entry : entries) {
      char number[16];
      std::snprintf(number, sizeof number, "0x%X", entry.mask);
      dacl.push_back({entry.allow ? kAllowEntry : kDenyEntry, entry.sid + "\t" + number});
    }
  }
  std::string owner;
  if ((information & OWNER_SECURITY_INFORMATION) != 0) {
    owner = SidText(static_cast<const BYTE*>(security->Owner), SECURITY_MAX_SID_SIZE);
    if (owner.empty()) return ERROR_INVALID_PARAMETER;
  }
  return static_cast<LSTATUS>(Commit(world, [&](TextFile&) {
    Section& section = *FindKey(world, path);
    // Laid out again: the path, the owner, the DACL's entries, then everything else.
    std::vector<Entry> head;
    std::vector<Entry> aces;
    std::vector<Entry> rest;
    for (Entry& entry : section.entries) {
      if (entry.key == kPathEntry) {
        head.insert(head.begin(), std::move(entry));
      } else if (entry.key == kOwnerEntry) {
        if (owner.empty()) head.push_back(std::move(entry));
      } else if (entry.key == kAllowEntry || entry.key == kDenyEntry) {
        if (!setDacl) aces.push_back(std::move(entry));
      } else {
        rest.push_back(std::move(entry));
      }
    }
    if (!owner.empty()) head.push_back({kOwnerEntry, owner});
    if (setDacl) aces = std::move(dacl);
    std::vector<Entry> entries = std::move(head);
    entries.insert(entries.end(), aces.begin(), aces.end());
    entries.insert(entries.end(), rest.begin(), rest.end());
    section.entries = std::move(entries);
    return ERROR_SUCCESS;
  }));
}

uint32_t W32SimOpenKeyCount(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return static_cast<uint32_t>(CurrentWorld().keys.size());
}

namespace w32sim {

// Writes a file that must not exist yet, flushed; a file cut short is removed again. The world
// lock is not held: the file calls take it.
DWORD WriteNewFile(LPCWSTR path, const std::string& bytes) {
  HANDLE file =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // The registry's calls name a file in the way as existing, not as a file's own calls do.
    return GetLastError() == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : GetLastError();
  }
  DWORD error = ERROR_SUCCESS;
  for (size_t done = 0; error == ERROR_SUCCESS && done < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) error = GetLastError();
    done += written;
  }
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) error = GetLastError();
  if (!CloseHandle(file) && error == ERROR_SUCCESS) error = GetLastError();
  if (error != ERROR_SUCCESS) DeleteFileW(path);
  return error;
}

std::string FollowRegistryLinks(World& world, std::string_view path) {
  std::string followed(path);
  return FollowLinks(world, &followed, false) == ERROR_SUCCESS ? followed : std::string(path);
}

}  // namespace w32sim

namespace {

constexpr char kHiveEntry[] = "hive";
constexpr char kReplacementEntry[] = "replacement";
// Where a replaced hive's file goes at the reboot: the old file its replace named.
constexpr char kReplacedEntry[] = "replaced";
constexpr char kBackupPrivilege[] = "SeBackupPrivilege";
constexpr char kRestorePrivilege[] = "SeRestorePrivilege";
// The most of a hive file the stand-in reads.
constexpr int64_t kMostHiveBytes = 64 << 20;

// The key at `path` and everything beneath it, the key first and each key after its parent;
// a volatile key below it is left out with everything beneath it.
std::vector<HiveKey> Subtree(World& world, const std::string& path) {
  std::vector<HiveKey> keys;
  const Section* top = FindKey(world, path);
  keys.push_back({"", top != nullptr ? top->entries : std::vector<Entry>{}});
  const std::string prefix = FoldBytes(path) + "\\";
  // The folded paths of the volatile keys met, each with its separator: a sibling's name may
  // sort between a key and its sub-keys, so every one is kept.
  std::vector<std::string> skipped;
  const auto beneathSkipped = [&skipped](const std::string& folded) {
    for (const std::string& volatileKey : skipped) {
      if (folded.starts_with(volatileKey)) return true;
    }
    return false;
  };
  for (auto at = world.keyIndex.lower_bound(prefix);
       at != world.keyIndex.end() && at->first.starts_with(prefix); ++at) {
    if (beneathSkipped(at->first)) continue;
    const Section& section = Registry(world).sections[at->second];
    if (EntryOf(section, kVolatileEntry) != nullptr) {
      skipped.push_back(at->first + "\\");
      continue;
    }
    keys.push_back({EntryOf(section, kPathEntry)->substr(prefix.size()), section.entries});
  }
  return keys;
}

// Drops the key at `path` and everything beneath it from the registry file.
void RemoveSubtree(World& world, TextFile& registry, const std::string& path) {
  const std::string prefix = FoldBytes(path) + "\\";
  std::erase_if(registry.sections, [&](const Section& section) {
    const std::string* keyPath =
        section.name == kKeySection ? EntryOf(section, kPathEntry) : nullptr;
    return keyPath != nullptr && (EqualsFolded(*keyPath, path) || StartsFolded(*keyPath, prefix));
  });
  world.keyIndexValid = false;
}

// Adds a hive's keys beneath `path`, the first one at `path` itself with `extra` entries.
void AddSubtree(World& world, TextFile& registry, const std::string& path,
                const std::vector<HiveKey>& keys, const std::vector<Entry>& extra) {
  for (const HiveKey& key : keys) {
    Section section{kKeySection, {{kPathEntry, key.path.empty() ? path : path + "\\" + key.path}}};
    section.entries.insert(section.entries.end(), key.entries.begin(), key.entries.end());
    if (key.path.empty()) section.entries.insert(section.entries.end(), extra.begin(), extra.end());
    registry.sections.push_back(std::move(section));
  }
  world.keyIndexValid = false;
}

// Reads and decodes a hive file (the world lock not held).
DWORD ReadHive(LPCWSTR path, std::vector<HiveKey>* keys) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  LARGE_INTEGER size{};
  DWORD error = GetFileSizeEx(file, &size) ? ERROR_SUCCESS : GetLastError();
  if (error == ERROR_SUCCESS && size.QuadPart > kMostHiveBytes) error = ERROR_BADDB;
  std::string bytes(error == ERROR_SUCCESS ? static_cast<size_t>(size.QuadPart) : 0, '\0');
  for (size_t done = 0; error == ERROR_SUCCESS && done < bytes.size();) {
    DWORD read = 0;
    if (!ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &read,
                  nullptr)) {
      error = GetLastError();
    } else if (read == 0) {
      error = ERROR_BADDB;  // shorter than its size said
    }
    done += read;
  }
  CloseHandle(file);
  if (error != ERROR_SUCCESS) return error;
  return DecodeHive(bytes, keys) ? ERROR_SUCCESS : ERROR_BADDB;
}

// The key a hive call names beneath HKEY_LOCAL_MACHINE or HKEY_USERS: a single name.
DWORD HiveKeyPath(World& world, HKEY root, LPCWSTR subkey, std::string* path) {
  if ((root != HKEY_LOCAL_MACHINE && root != HKEY_USERS) || subkey == nullptr || *subkey == u'\0') {
    return ERROR_INVALID_PARAMETER;
  }
  if (const DWORD error = Resolve(world, root, subkey, path)) return error;
  return path->find('\\') == path->rfind('\\') ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// The file a loaded hive came from, or null for a key that is none.
const std::string* HiveFile(World& world, const std::string& path) {
  const Section* key = FindKey(world, path);
  return key == nullptr ? nullptr : EntryOf(*key, kHiveEntry);
}

LSTATUS SaveKey(std::string_view call, HKEY key, LPCWSTR file) {
  if (file == nullptr) return ERROR_INVALID_PARAMETER;
  std::string bytes;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (const DWORD error = EnterCall(call)) return static_cast<LSTATUS>(error);
    if (!PrivilegeEnabled(world, kBackupPrivilege)) return ERROR_PRIVILEGE_NOT_HELD;
    std::string path;
    if (const DWORD error = Opened(world, key, 0, &path)) return static_cast<LSTATUS>(error);
    bytes = EncodeHive(Subtree(world, path));
  }
  return static_cast<LSTATUS>(WriteNewFile(file, bytes));
}

// Checks a call's privilege and finds the path it acts on, under the world lock.
template <typename Find>
DWORD Prepare(std::string_view call, Find find) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall(call)) return error;
  if (!PrivilegeEnabled(world, kRestorePrivilege)) return ERROR_PRIVILEGE_NOT_HELD;
  return find(world);
}

}  // namespace

namespace w32sim {

DWORD LiveHiveBytes(const std::string& path, std::string* bytes, std::string* replacement,
                    std::string* replaced) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const Section* key = FindKey(world, path);
  if (key == nullptr) return ERROR_FILE_NOT_FOUND;
  const std::string* pending = EntryOf(*key, kReplacementEntry);
  if (replacement != nullptr) *replacement = pending != nullptr ? *pending : std::string();
  const std::string* old = EntryOf(*key, kReplacedEntry);
  if (replaced != nullptr) *replaced = old != nullptr ? *old : std::string();
  *bytes = EncodeHive(Subtree(world, path));
  return ERROR_SUCCESS;
}

DWORD AttachLiveHive(const std::string& path, const std::u16string& file, bool reload) {
  std::vector<HiveKey> keys;
  if (reload) {
    if (const DWORD error = ReadHive(file.c_str(), &keys)) return error;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const std::vector<Entry> marks = {{kHiveEntry, Wtf8FromUtf16(file)}};
  return Commit(world, [&](TextFile& registry) -> DWORD {
    if (!reload) {
      Section* key = FindKey(world, path);
      if (key == nullptr) {
        AddSubtree(world, registry, path, {{"", {}}}, marks);
        return ERROR_SUCCESS;
      }
      // A replacement a process asked for before this one opened the world still waits for
      // the reboot: only the reboot's reload takes it away.
      std::erase_if(key->entries, [](const Entry& entry) { return entry.key == kHiveEntry; });
      key->entries.insert(key->entries.end(), marks.begin(), marks.end());
      return ERROR_SUCCESS;
    }
    RemoveSubtree(world, registry, path);
    AddSubtree(world, registry, path, keys, marks);
    return ERROR_SUCCESS;
  });
}

}  // namespace w32sim

LSTATUS RegSaveKeyW(HKEY key, LPCWSTR file, const SECURITY_ATTRIBUTES*) {
  return SaveKey("RegSaveKeyW", key, file);
}

LONG RegSaveKeyExW(HKEY key, LPCWSTR file, const SECURITY_ATTRIBUTES*, DWORD flags) {
  if (flags != REG_STANDARD_FORMAT && flags != REG_LATEST_FORMAT && flags != REG_NO_COMPRESSION) {
    return ERROR_INVALID_PARAMETER;
  }
  return SaveKey("RegSaveKeyExW", key, file);
}

LSTATUS RegRestoreKeyW(HKEY key, LPCWSTR file, DWORD) {
  std::string path;
  const DWORD found = Prepare("RegRestoreKeyW", [&](World& world) -> DWORD {
    if (const DWORD error = Opened(world, key, 0, &path)) return error;
    return IsRoot(world, path) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  });
  if (found != ERROR_SUCCESS) return static_cast<LSTATUS>(found);
  std::vector<HiveKey> keys;
  if (const DWORD error = ReadHive(file, &keys)) return static_cast<LSTATUS>(error);
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (FindKey(world, path) == nullptr) return ERROR_KEY_DELETED;
  // The key keeps what marks it a loaded hive; the rest is the file's.
  std::vector<Entry> kept;
  for (const Entry& entry : FindKey(world, path)->entries) {
    if (entry.key == kHiveEntry || entry.key == kReplacementEntry || entry.key == kReplacedEntry) {
      kept.push_back(entry);
    }
  }
  return static_cast<LSTATUS>(Commit(world, [&](TextFile& registry) {
    RemoveSubtree(world, registry, path);
    AddSubtree(world, registry, path, keys, kept);
    return ERROR_SUCCESS;
  }));
}

namespace {

// The load and the replace, logged under the call name of the form the caller used.
LSTATUS LoadKey(std::string_view call, HKEY key, LPCWSTR subkey, LPCWSTR file) {
  std::string path;
  const DWORD found = Prepare(call, [&](World& world) -> DWORD {
    if (!PrivilegeEnabled(world, kBackupPrivilege)) return ERROR_PRIVILEGE_NOT_HELD;
    if (const DWORD error = HiveKeyPath(world, key, subkey, &path)) return error;
    return KeyExists(world, path) ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
  });
  if (found != ERROR_SUCCESS) return static_cast<LSTATUS>(found);
  std::vector<HiveKey> keys;
  if (const DWORD error = ReadHive(file, &keys)) return static_cast<LSTATUS>(error);
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (KeyExists(world, path)) return ERROR_ALREADY_EXISTS;
  return static_cast<LSTATUS>(Commit(world, [&](TextFile& registry) {
    AddSubtree(world, registry, path, keys, {{kHiveEntry, Wtf8FromUtf16(file)}});
    return ERROR_SUCCESS;
  }));
}

}  // namespace

LSTATUS RegLoadKeyW(HKEY key, LPCWSTR subkey, LPCWSTR file) {
  return LoadKey("RegLoadKeyW", key, subkey, file);
}

LSTATUS RegUnLoadKeyW(HKEY key, LPCWSTR subkey) {
  std::string path;
  std::u16string file;
  std::string bytes;
  const DWORD found = Prepare("RegUnLoadKeyW", [&](World& world) -> DWORD {
    if (const DWORD error = HiveKeyPath(world, key, subkey, &path)) return error;
    const std::string* hive = HiveFile(world, path);
    if (hive == nullptr || !Utf16FromWtf8(*hive, &file)) return ERROR_INVALID_PARAMETER;
    bytes = EncodeHive(Subtree(world, path));
    return ERROR_SUCCESS;
  });
  if (found != ERROR_SUCCESS) return static_cast<LSTATUS>(found);
  // The hive goes back to its file whole: written beside it and renamed over it.
  const std::u16string temporary = file + u".tmp";
  DeleteFileW(temporary.c_str());
  if (const DWORD error = WriteNewFile(temporary.c_str(), bytes))
    return static_cast<LSTATUS>(error);
  if (!MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    return static_cast<LSTATUS>(error);
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  return static_cast<LSTATUS>(Commit(world, [&](TextFile& registry) {
    RemoveSubtree(world, registry, path);
    return ERROR_SUCCESS;
  }));
}

namespace {

LSTATUS ReplaceKey(std::string_view call, HKEY key, LPCWSTR subkey, LPCWSTR newFile,
                   LPCWSTR oldFile) {
  if (newFile == nullptr || oldFile == nullptr) return ERROR_INVALID_PARAMETER;
  std::string path;
  std::string bytes;
  const DWORD found = Prepare(call, [&](World& world) -> DWORD {
    if (const DWORD error = HiveKeyPath(world, key, subkey, &path)) return error;
    if (HiveFile(world, path) == nullptr) return ERROR_INVALID_PARAMETER;
    bytes = EncodeHive(Subtree(world, path));
    return ERROR_SUCCESS;
  });
  if (found != ERROR_SUCCESS) return static_cast<LSTATUS>(found);
  std::vector<HiveKey> keys;
  if (const DWORD error = ReadHive(newFile, &keys)) return static_cast<LSTATUS>(error);
  if (const DWORD error = WriteNewFile(oldFile, bytes)) return static_cast<LSTATUS>(error);
  std::unique_lock<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (FindKey(world, path) == nullptr) return ERROR_KEY_DELETED;
  const std::string replacement = Wtf8FromUtf16(newFile);
  const std::string kept = Wtf8FromUtf16(oldFile);
  const DWORD committed = Commit(world, [&](TextFile&) {
    Section& section = *FindKey(world, path);
    std::erase_if(section.entries, [](const Entry& entry) {
      return entry.key == kReplacementEntry || entry.key == kReplacedEntry;
    });
    section.entries.push_back({kReplacementEntry, replacement});
    section.entries.push_back({kReplacedEntry, kept});
    return ERROR_SUCCESS;
  });
  lock.unlock();
  if (committed == ERROR_SUCCESS) HoldReplacementLog(path, newFile);
  return static_cast<LSTATUS>(committed);
}

}  // namespace

LSTATUS RegReplaceKeyW(HKEY key, LPCWSTR subkey, LPCWSTR newFile, LPCWSTR oldFile) {
  return ReplaceKey("RegReplaceKeyW", key, subkey, newFile, oldFile);
}

// The single-byte forms of the Windows 95 family: names and string data in code page 1252,
// converted at the boundary to the registry's own UTF-16.
namespace {

std::u16string FromAnsi(const char* text, size_t length) {
  std::u16string wide(length, u'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wide.data(),
                        static_cast<int>(length));
  }
  return wide;
}

std::string ToAnsi(std::u16string_view text) {
  std::string bytes(text.size(), '\0');
  if (!text.empty()) {
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                        static_cast<int>(bytes.size()), nullptr, nullptr);
  }
  return bytes;
}

// A name argument: null stays null.
struct AnsiName {
  explicit AnsiName(LPCSTR text) : null(text == nullptr) {
    if (text != nullptr) wide = FromAnsi(text, std::strlen(text));
  }
  LPCWSTR get() const { return null ? nullptr : wide.c_str(); }
  bool null;
  std::u16string wide;
};

bool IsText(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// A name the wide form found, into the caller's single-byte buffer as the wide forms copy.
LSTATUS CopyAnsiName(const WCHAR* name, DWORD units, LPSTR buffer, DWORD* size) {
  if (buffer == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string bytes = ToAnsi(std::u16string_view(name, units));
  if (bytes.size() + 1 > *size) return ERROR_MORE_DATA;
  std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
  *size = static_cast<DWORD>(bytes.size());
  return ERROR_SUCCESS;
}

// The longest key or value name Windows holds, in characters.
constexpr DWORD kMostNameUnits = 16384;

}  // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subkey, DWORD options, REGSAM access, HKEY* result) {
  return RegOpenKeyExW(key, AnsiName(subkey).get(), options, access, result);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subkey, DWORD reserved, LPSTR, DWORD options,
                        REGSAM access, const SECURITY_ATTRIBUTES* security, HKEY* result,
                        DWORD* disposition) {
  return RegCreateKeyExW(key, AnsiName(subkey).get(), reserved, nullptr, options, access, security,
                         result, disposition);
}

LSTATUS RegConnectRegistryA(LPCSTR machine, HKEY key, HKEY* result) {
  return RegConnectRegistryW(AnsiName(machine).get(), key, result);
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subkey) {
  return RegDeleteKeyW(key, AnsiName(subkey).get());
}

LSTATUS RegSaveKeyA(HKEY key, LPCSTR file, const SECURITY_ATTRIBUTES*) {
  return SaveKey("RegSaveKeyA", key, AnsiName(file).get());
}

LSTATUS RegLoadKeyA(HKEY key, LPCSTR subkey, LPCSTR file) {
  return LoadKey("RegLoadKeyA", key, AnsiName(subkey).get(), AnsiName(file).get());
}

LSTATUS RegReplaceKeyA(HKEY key, LPCSTR subkey, LPCSTR newFile, LPCSTR oldFile) {
  return ReplaceKey("RegReplaceKeyA", key, AnsiName(subkey).get(), AnsiName(newFile).get(),
                    AnsiName(oldFile).get());
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR name) {
  return RegDeleteValueW(key, AnsiName(name).get());
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size) {
  if (!IsText(type) || data == nullptr) {
    return RegSetValueExW(key, AnsiName(name).get(), reserved, type, data, size);
  }
  // Each byte of the code page is one unit, terminators included.
  const std::u16string wide = FromAnsi(reinterpret_cast<const char*>(data), size);
  return RegSetValueExW(key, AnsiName(name).get(), reserved, type,
                        reinterpret_cast<const BYTE*>(wide.data()),
                        static_cast<DWORD>(wide.size() * sizeof(WCHAR)));
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* size) {
  const AnsiName valueName(name);
  DWORD found = REG_NONE;
  DWORD needed = 0;
  LSTATUS error = RegQueryValueExW(key, valueName.get(), reserved, &found, nullptr, &needed);
  if (error != ERROR_SUCCESS) return error;
  std::string bytes(needed, '\0');
  error = RegQueryValueExW(key, valueName.get(), reserved, &found,
                           reinterpret_cast<BYTE*>(bytes.data()), &needed);
  if (error != ERROR_SUCCESS) return error;
  bytes.resize(needed);
  if (IsText(found)) {
    std::u16string units(bytes.size() / 2, u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    bytes = ToAnsi(units);
  }
  if (type != nullptr) *type = found;
  return CopyData(bytes, data, size);
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameSize, DWORD*, LPSTR, DWORD*,
                      void*) {
  std::u16string wide(kMostNameUnits, u'\0');
  DWORD units = kMostNameUnits;
  const LSTATUS error =
      RegEnumKeyExW(key, index, wide.data(), &units, nullptr, nullptr, nullptr, nullptr);
  return error != ERROR_SUCCESS ? error : CopyAnsiName(wide.data(), units, name, nameSize);
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, DWORD* nameSize, DWORD*, DWORD* type,
                      BYTE* data, DWORD* size) {
  if (data != nullptr) return ERROR_INVALID_PARAMETER;  // names and sizes only
  std::u16string wide(kMostNameUnits, u'\0');
  DWORD units = kMostNameUnits;
  const LSTATUS error =
      RegEnumValueW(key, index, wide.data(), &units, nullptr, type, nullptr, size);
  return error != ERROR_SUCCESS ? error : CopyAnsiName(wide.data(), units, name, nameSize);
}

namespace w32sim {

std::string RegistryPathOfNative(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kRoots[] = {
      {"\\Registry\\Machine\\", "HKEY_LOCAL_MACHINE\\"},
      {"\\Registry\\User\\", "HKEY_USERS\\"},
  };
  for (const auto& [native, root] : kRoots) {
    if (name.size() > native.size() && EqualsFolded(name.substr(0, native.size()), native)) {
      return std::string(root) + std::string(name.substr(native.size()));
    }
  }
  return std::string();
}

DWORD OpenKeyEntries(World& world, HKEY key, ACCESS_MASK needed, std::vector<Entry>* entries) {
  std::string path;
  if (const DWORD error = Opened(world, key, needed, &path)) return error;
  const Section* section = FindKey(world, path);
  // The roots hold no security of their own.
  if (section == nullptr) return ERROR_ACCESS_DENIED;
  *entries = section->entries;
  return ERROR_SUCCESS;
}

}  // namespace w32sim
