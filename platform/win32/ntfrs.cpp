// The stand-in's file replication service backup interface over the world's "ntfrs" file: the
// replica sets a context lists, their roots and filters, and a restore context's completion,
// which records its flags and hands back the service's key.
#include "w32sim/ntfrs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "w32sim/registry.h"
#include "w32sim/service.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// Keeps backup and restore contexts as opaque pointers and answers about replica sets from the
// "set" sections of the "ntfrs" file. A caller initializes a context, loads its sets, walks them
// by index, asks for each one's paths and then destroys the context. Contexts are checked against
// the set of live handles, and replica sets against the context that owns them, before either is
// used. Destroying a restore context that did not fail records its flags in the file and the
// registry and returns the service's key. The W32Sim functions write and read the file's sections
// directly.
constexpr char kFrsFile[] = "ntfrs";
constexpr char kLibrary[] = "ntfrsapi.dll";
constexpr char kService[] = "NtFrs";

// One loaded "set" section. The context owns it, and its address is the handle the caller gets
// from the enumeration.
struct ReplicaSet {
  std::u16string name;
  bool sysvol = false;
  std::u16string roots;    // a list: each entry ended, the list ended again
  std::u16string filters;  // the same
};

// The loaded flag separates a context whose sets were never read, where enumerating is an error,
// from one that was read and has none.
struct Context {
  DWORD flags = 0;
  bool loaded = false;
  std::vector<std::unique_ptr<ReplicaSet>> sets;
};

// Holds the contexts that are alive. A pointer is looked up here before it is cast, so a destroyed
// or foreign one is refused without being read.
HandleSet gContexts;

bool Restores(DWORD flags) {
  return (flags & NTFRSAPI_BUR_FLAGS_RESTORE) != 0;
}

// A backup must be exactly BACKUP with NORMAL. A restore needs exactly one of NON_AUTHORITATIVE
// and PRIMARY: with both or neither, kinds equals neither constant and the flags fail. SYSTEM and
// ACTIVE_DIRECTORY may be added to a restore, and other bits are refused.
bool ValidFlags(DWORD flags) {
  if (flags == (NTFRSAPI_BUR_FLAGS_BACKUP | NTFRSAPI_BUR_FLAGS_NORMAL)) return true;
  const DWORD kinds = flags & (NTFRSAPI_BUR_FLAGS_NON_AUTHORITATIVE | NTFRSAPI_BUR_FLAGS_PRIMARY);
  const DWORD known = NTFRSAPI_BUR_FLAGS_RESTORE | NTFRSAPI_BUR_FLAGS_NON_AUTHORITATIVE |
                      NTFRSAPI_BUR_FLAGS_PRIMARY | NTFRSAPI_BUR_FLAGS_SYSTEM |
                      NTFRSAPI_BUR_FLAGS_ACTIVE_DIRECTORY;
  return Restores(flags) && (flags & ~known) == 0 &&
         (kinds == NTFRSAPI_BUR_FLAGS_NON_AUTHORITATIVE || kinds == NTFRSAPI_BUR_FLAGS_PRIMARY);
}

Context* Find(void* context) {
  return gContexts.Has(context) ? static_cast<Context*>(context) : nullptr;
}

// Returns null for an absent key, which lets callers tell it from an empty value. The pointer
// lives as long as the section's entries stay unchanged.
const Entry* FindEntry(const Section& section, std::string_view key) {
  for (const Entry& entry : section.entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// Entries "a" and "b" give a, null, b, null, null. Without entries the list is one null, so its
// size is never zero. An entry that does not convert is left out.
std::u16string ListOf(const Section& section, std::string_view key) {
  std::u16string list;
  for (const Entry& entry : section.entries) {
    std::u16string text;
    if (entry.key == key && Utf16FromWtf8(entry.value, &text)) list += text + u'\0';
  }
  return list + u'\0';
}

// The reverse of ListOf: each step skips the name and its null until an empty name ends the list.
// A null list gives no names, which is how W32SimAddReplicaSet accepts absent filters.
std::vector<std::u16string> Names(LPCWSTR list) {
  std::vector<std::u16string> names;
  while (list != nullptr && *list != u'\0') {
    names.emplace_back(list);
    list += names.back().size() + 1;
  }
  return names;
}

// Adds the section on first use. The reference goes into the vector, so it must not be kept across
// another push_back or after the lock is released.
Section& ServiceSection(World& world) {
  std::vector<Section>& sections = world.files[kFrsFile].sections;
  for (Section& section : sections) {
    if (section.name == "service") return section;
  }
  sections.push_back({"service", {}});
  return sections.back();
}

// The old entries go first, so the key appears at most once afterwards. An empty value just
// removes the key, which puts the default back in force.
void SetEntry(Section& section, std::string_view key, const std::string& value) {
  std::erase_if(section.entries, [key](const Entry& entry) { return entry.key == key; });
  if (!value.empty()) section.entries.push_back({std::string(key), value});
}

// Completes a restore: its flags recorded, and the key the service hands back.
// The restore's flags as the service keeps them for its next start: "BurFlags" under its key.
DWORD RecordFlags(const std::u16string& path, DWORD flags) {
  // The path lies under HKEY_LOCAL_MACHINE and is the same text Complete hands back as the key. It
  // is created where absent, and the right to set values is all that is asked for.
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  status = RegSetValueExW(key, u"BurFlags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags),
                          sizeof flags);
  RegCloseKey(key);
  return static_cast<DWORD>(status);
}

DWORD Complete(const Context& context, DWORD* keyLength, DWORD* keySize, WCHAR* key) {
  Section service;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    std::vector<Section>& sections = world.files[kFrsFile].sections;
    // Only the last restore is kept, so an earlier record goes before the new one is added.
    std::erase_if(sections, [](const Section& section) { return section.name == "restored"; });
    char flags[16];
    // Written in hexadecimal without a prefix, as W32SimLastReplicaRestore reads it with base 16.
    // A DWORD takes at most 8 digits and the null, which fits the 16 bytes.
    std::snprintf(flags, sizeof flags, "%X", context.flags);
    sections.push_back({"restored", {{"flags", flags}}});
    // A copy, because the service's entries are read further down after the lock has been
    // released.
    service = ServiceSection(world);
    if (const DWORD error = SaveWorldFile(world, kFrsFile)) return error;
  }
  const Entry* named = FindEntry(service, "key");
  std::u16string text;
  if (!Utf16FromWtf8(named != nullptr ? named->value : W32SIM_FRS_DEFAULT_KEY, &text)) {
    return ERROR_INVALID_DATA;
  }
  if (const DWORD error = RecordFlags(text, context.flags)) return error;
  const Entry* unterminated = FindEntry(service, "unterminated");
  // The script can ask for a key without its closing null, to test callers that rely on it. The
  // byte count shrinks with it.
  if (unterminated == nullptr || unterminated->value != "yes") text += u'\0';
  const auto bytes = static_cast<DWORD>(text.size() * sizeof(WCHAR));
  // Tested only after the flags are recorded, so a caller that passes no key pointers still
  // completes the restore but gets this error.
  if (keyLength == nullptr || keySize == nullptr) return ERROR_INVALID_PARAMETER;
  const DWORD room = *keySize;
  *keySize = bytes;
  // The needed size is already in *keySize here. The context has gone by now, so the caller cannot
  // repeat the call on it with a larger buffer.
  if (key == nullptr || room < bytes) {
    *keyLength = 0;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(key, text.data(), bytes);
  // A scripted claim replaces only the reported length. For the key "AB" the copy is 6 bytes and
  // *keySize says 6, but with a claim of 100 *keyLength says 100.
  const Entry* claim = FindEntry(service, "claim");
  *keyLength =
      claim != nullptr ? static_cast<DWORD>(std::strtoul(claim->value.c_str(), nullptr, 0)) : bytes;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD NtFrsApiInitializeBackupRestore(void* completion, DWORD flags, void** context) {
  if (context == nullptr) return ERROR_INVALID_PARAMETER;
  *context = nullptr;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    // An error from EnterCall comes before the flags are judged, so it wins over
    // ERROR_INVALID_PARAMETER.
    if (const DWORD error = EnterCall("NtFrsApiInitializeBackupRestore")) return error;
  }
  if (completion != nullptr || !ValidFlags(flags)) return ERROR_INVALID_PARAMETER;
  // Allocated raw because the caller holds it as a plain pointer; NtFrsApiDestroyBackupRestore
  // takes ownership back and deletes it.
  auto* made = new Context{flags, false, {}};
  gContexts.Add(made);
  *context = made;
  return ERROR_SUCCESS;
}

DWORD NtFrsApiGetBackupRestoreSets(void* context) {
  Context* found = Find(context);
  if (found == nullptr) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("NtFrsApiGetBackupRestoreSets")) return error;
  // Loading the sets needs the service running. The later calls do not test this and work from
  // what was loaded.
  if (ServiceStateOf(world, kService) != SERVICE_RUNNING) return ERROR_SERVICE_NOT_ACTIVE;
  // A second load frees the earlier sets, so set pointers handed out before it are no longer
  // valid.
  found->sets.clear();
  for (const Section& section : world.files[kFrsFile].sections) {
    if (section.name != "set") continue;
    auto set = std::make_unique<ReplicaSet>();
    const Entry* name = FindEntry(section, "name");
    if (name != nullptr && !Utf16FromWtf8(name->value, &set->name)) return ERROR_INVALID_DATA;
    const Entry* sysvol = FindEntry(section, "sysvol");
    set->sysvol = sysvol != nullptr && sysvol->value == "yes";
    set->roots = ListOf(section, "root");
    set->filters = ListOf(section, "filter");
    found->sets.push_back(std::move(set));
  }
  found->loaded = true;
  return ERROR_SUCCESS;
}

DWORD NtFrsApiEnumBackupRestoreSets(void* context, DWORD index, void** set) {
  Context* found = Find(context);
  if (found == nullptr || set == nullptr || !found->loaded) return ERROR_INVALID_PARAMETER;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("NtFrsApiEnumBackupRestoreSets")) return error;
  }
  // Indexes count from 0, and this error is how a caller's loop learns it has passed the last set.
  if (index >= found->sets.size()) return ERROR_NO_MORE_ITEMS;
  *set = found->sets[index].get();
  return ERROR_SUCCESS;
}

namespace {

// Compares addresses without reading through the caller's pointer, so a set of another context
// gives null. A null context, as Find returns for an unknown one, is passed straight on as null.
const ReplicaSet* FindSet(Context* context, void* set) {
  if (context == nullptr) return nullptr;
  for (const auto& one : context->sets) {
    if (one.get() == set) return one.get();
  }
  return nullptr;
}

}  // namespace

DWORD NtFrsApiIsBackupRestoreSetASysvol(void* context, void* set, BOOL* isSysvol) {
  const ReplicaSet* found = FindSet(Find(context), set);
  if (found == nullptr || isSysvol == nullptr) return ERROR_INVALID_PARAMETER;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("NtFrsApiIsBackupRestoreSetASysvol")) return error;
  }
  *isSysvol = found->sysvol ? TRUE : FALSE;
  return ERROR_SUCCESS;
}

DWORD NtFrsApiGetBackupRestoreSetPaths(void* context, void* set, DWORD* pathBytes, WCHAR* paths,
                                       DWORD* filterBytes, WCHAR* filters) {
  const ReplicaSet* found = FindSet(Find(context), set);
  if (found == nullptr || pathBytes == nullptr || filterBytes == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("NtFrsApiGetBackupRestoreSetPaths")) return error;
  }
  const auto rootsSize = static_cast<DWORD>(found->roots.size() * sizeof(WCHAR));
  const auto filtersSize = static_cast<DWORD>(found->filters.size() * sizeof(WCHAR));
  // Both buffers must be present and large enough, or neither is filled. The sizes are computed
  // first because the lines below overwrite the caller's capacities with the needed bytes, also
  // when it fits. A call with null buffers therefore asks for the sizes: one root "C:\A" needs 6
  // units, 12 bytes.
  const bool fits = paths != nullptr && filters != nullptr && *pathBytes >= rootsSize &&
                    *filterBytes >= filtersSize;
  *pathBytes = rootsSize;
  *filterBytes = filtersSize;
  if (!fits) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(paths, found->roots.data(), rootsSize);
  std::memcpy(filters, found->filters.data(), filtersSize);
  return ERROR_SUCCESS;
}

DWORD NtFrsApiDestroyBackupRestore(void** context, DWORD flags, DWORD* keyLength, DWORD* keySize,
                                   WCHAR* key) {
  if (context == nullptr) return ERROR_INVALID_PARAMETER;
  Context* found = Find(*context);
  // The only flag accepted at the end is FAILED; zero means the work succeeded.
  if (found == nullptr || (flags & ~NTFRSAPI_BUR_FLAGS_FAILED) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    // Comes before the context is taken out of the live set, so after an error here the context
    // still exists and can be destroyed again.
    if (const DWORD error = EnterCall("NtFrsApiDestroyBackupRestore")) return error;
  }
  gContexts.Remove(found);
  *context = nullptr;
  // From here the context is deleted on every return, whatever Complete answers.
  const std::unique_ptr<Context> ended(found);
  if (keyLength != nullptr) *keyLength = 0;
  // Backups and failed restores end here: no flags are recorded, no key is returned and *keySize
  // stays as it was.
  if (!Restores(found->flags) || flags == NTFRSAPI_BUR_FLAGS_FAILED) return ERROR_SUCCESS;
  return Complete(*found, keyLength, keySize, key);
}

DWORD W32SimAddReplicaSet(LPCWSTR name, BOOL sysvol, LPCWSTR roots, LPCWSTR filters) {
  // At least one root is required, while filters may be null.
  if (name == nullptr || roots == nullptr || *roots == u'\0') return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  // The section is always added as a new one, so calling twice with the same name lists two sets.
  Section set{"set", {{"name", Wtf8FromUtf16(name)}, {"sysvol", sysvol ? "yes" : "no"}}};
  for (const std::u16string& root : Names(roots))
    set.entries.push_back({"root", Wtf8FromUtf16(root)});
  for (const std::u16string& filter : Names(filters)) {
    set.entries.push_back({"filter", Wtf8FromUtf16(filter)});
  }
  world.files[kFrsFile].sections.push_back(std::move(set));
  ListWorldModule(world, kLibrary,
                  {"NtFrsApiInitializeBackupRestore", "NtFrsApiGetBackupRestoreSets",
                   "NtFrsApiEnumBackupRestoreSets", "NtFrsApiIsBackupRestoreSetASysvol",
                   "NtFrsApiGetBackupRestoreSetPaths", "NtFrsApiDestroyBackupRestore"});
  ListWorldService(world, kService);
  for (const char* file : {kFrsFile, "modules", "services"}) {
    if (const DWORD error = SaveWorldFile(world, file)) return error;
  }
  return ERROR_SUCCESS;
}

DWORD W32SimScriptReplicaKey(LPCWSTR key, DWORD claim, BOOL unterminated) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  Section& service = ServiceSection(world);
  // Null, zero and false each remove their entry, so calling with all three brings back the
  // default key, its true length and its closing null.
  SetEntry(service, "key", key != nullptr ? Wtf8FromUtf16(key) : std::string());
  SetEntry(service, "claim", claim != 0 ? std::to_string(claim) : std::string());
  SetEntry(service, "unterminated", unterminated ? "yes" : "");
  return SaveWorldFile(world, kFrsFile);
}

DWORD W32SimLastReplicaRestore(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  // Without a recorded restore the text defaults to "0", so the answer is 0.
  const TextFile& file = CurrentWorld().files[kFrsFile];
  return static_cast<DWORD>(
      std::strtoul(file.Value("restored", "flags", "0").c_str(), nullptr, 16));
}
