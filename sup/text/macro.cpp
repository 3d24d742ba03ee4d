// The macro manager: custom keys in macro contexts (typed handles), the built-in placeholders
// of the whole system, and the in-place expansion of texts from them and the environment.
//
// Locking. Each context has its own resource lock around every read and change of its keys,
// so no expansion copies a value that another thread is freeing; a value is copied out under
// the lock and expanded after it is released, so no lock is held across a nested lookup.
// Lock order: a context's lock, then the memory lock. The global context stays pinned while
// the manager runs; like every manager's stop, PrvDeinitMacroManager must not race other
// calls into the manager.
#include "sup/macro.h"

#include <atomic>
#include <cstring>

#include "global_int.h"
#include "handle_int.h"
#include "macro_int.h"
#include "osd_int.h"
#include "semaphore_int.h"
#include "sup/datetime.h"
#include "sup/environment.h"
#include "sup/event.h"
#include "sup/format.h"
#include "sup/handle.h"
#include "sup/identity.h"
#include "sup/kernel.h"
#include "sup/memory.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/utf8.h"

namespace {

// These tags go with the allocations of this manager, separate ones for names and values, so the
// two kinds of block can be told apart.
constexpr char kKeyNameTag[] = "Sup: Key Name";
constexpr char kKeyValueTag[] = "Sup: Key Value";
constexpr char kGlobalContextTag[] = "Sup: Global macro context";
constexpr char kEventHandlerName[] = "Sup: Macro manager event handler";
constexpr char kOverridesSection[] = "macroOverrides";
constexpr char kWebsiteKey[] = "website";
constexpr uint32_t kOverrideBytes = 512;
constexpr char kGenericText[] = "...";
constexpr char kTimePattern[] = "%h%n%s";
constexpr char kDatePattern[] = "%y%m%d";
// Room for a placeholder name and its terminator in ExpandText. Names shorter than
// MACRO_NAME_LIMIT are copied there, so that limit must not be raised above this size.
constexpr uint32_t kNameBytes = 64;

// An entry in use owns both strings, each a separate block from CopyText, and neither pointer is
// null. ReplaceValue relies on that when it compares the value without a check.
struct CustomKey {
  char* name;  // null for a free entry
  char* value;
  // Set when the key is added and kept when its value changes. It selects keys for bulk removal
  // and does not restrict who may replace or remove a single key.
  SVC_HANDLE owner;
};

// Lives in the memory of its handle, and AllocateContext fills it with zero bytes instead of
// running constructors. A new member must therefore be valid as all zeros, and ReleaseContext must
// undo whatever it acquires.
struct MacroTable {
  SVC_SEMAPHORE lock;
  CustomKey keys[MACRO_KEY_COUNT];  // lock
};

// The table pointer is kept beside its handle so that global lookups reach the keys without
// pinning anew for each call.
struct ManagerState {
  std::atomic<SVC_HANDLE> globalContext;
  std::atomic<MacroTable*> globalTable;  // pinned while the manager runs
  std::atomic<bool> handlerRegistered;   // 0 as its handle: the event manager's built-in slot
  std::atomic<SVC_HANDLE> eventHandler;
  std::atomic<uint32_t> generic;
};

// Constant initialisation gives the state its zero values before any dynamic initialiser runs, so
// an early call finds a null global table instead of an unset one.
constinit ManagerState g_macro{};

// An array type that is passed by reference, so "sizeof out" in the routines below is the size of
// the whole area. With a plain char pointer it would shrink to the size of a pointer.
typedef char Replacement[MACRO_VALUE_BYTES];

// One expansion call: where its lookups may draw from (the full form for the product's own
// texts, the restricted one, built-ins only, for text from outside) and how many lookups it
// has left.
struct Expansion {
  // Zero means that there is no context of its own, and custom keys then come from the global
  // table alone.
  SVC_HANDLE context;
  bool customKeys;
  bool environment;
  // Shared by all nesting levels, because the same object is passed down by reference.
  uint32_t lookupsLeft;
};

// Holds a table's lock for one scope. The wait can fail, so a caller must check status() before it
// touches the keys, and the destructor unlocks only what was really taken.
class TableLock {
 public:
  explicit TableLock(MacroTable* table) : table_(table), status_(OsdWaitSemaphore(&table->lock)) {}
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  ~TableLock() {
    if (status_ == SVC_OK) PrvUnlockOrDie(&table_->lock);
  }
  uint32_t status() const { return status_; }

 private:
  MacroTable* table_;
  uint32_t status_;
};

using PinnedContext = PrvPinned<MacroTable, HANDLE_TYPE_MACRO>;

// Key tables.

uint32_t CopyText(const char* text, const char* tag, char** copy) {
  // The terminator is counted in. The check comes before the cast because the allocator takes a
  // 32-bit size, and a longer text would otherwise get a block that is too small for the copy. On
  // failure *copy stays as it was; on success the caller owns the block.
  size_t bytes = std::strlen(text) + 1;
  if (bytes > UINT32_MAX) return SVC_BAD_ARGUMENT;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(static_cast<uint32_t>(bytes), 0, tag, &block);
  if (status != SVC_OK) return status;
  std::memcpy(block, text, bytes);
  *copy = static_cast<char*>(block);
  return SVC_OK;
}

// Frees an entry in use and makes it a free one again. Resetting the whole entry matters: a name
// pointer left behind would mark the entry as used and lead to freed memory.
void ClearKey(CustomKey& key) {
  SUP_IGNORE_STATUS(SvcReleaseMemory(key.name));
  if (key.value != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(key.value));
  key = CustomKey{};
}

// Searches the entire table, since removals leave free entries between used ones and a gap does
// not mean the end. With firstFree given, it also reports the first gap, so SetKey needs one pass
// for both questions. The caller holds the table's lock for as long as it uses either pointer.
CustomKey* FindKey(MacroTable& table, const char* name, CustomKey** firstFree) {
  for (CustomKey& key : table.keys) {
    if (key.name == nullptr) {
      if (firstFree != nullptr && *firstFree == nullptr) *firstFree = &key;
      continue;
    }
    if (Utf8icmp(key.name, name) == 0) return &key;
  }
  return nullptr;
}

// The owner of a key that exists is kept; a value that cannot be copied removes the key.
uint32_t ReplaceValue(CustomKey& key, const char* value) {
  // Setting the same value again costs no allocation, and so cannot fail and lose the key.
  if (std::strcmp(key.value, value) == 0) return SVC_OK;
  char* copy = nullptr;
  uint32_t status = CopyText(value, kKeyValueTag, &copy);
  if (status != SVC_OK) {
    // With the key gone, a lookup goes on to the next source instead of giving the outdated value.
    ClearKey(key);
    return status;
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(key.value));
  key.value = copy;
  return SVC_OK;
}

// A null slot means that FindKey met no free entry. The entry is written only after both copies
// exist, so a failed allocation leaves it free.
uint32_t AddKey(CustomKey* slot, SVC_HANDLE owner, const char* name, const char* value) {
  if (slot == nullptr) return SVC_KEYS_FULL;
  char* nameCopy = nullptr;
  uint32_t status = CopyText(name, kKeyNameTag, &nameCopy);
  if (status != SVC_OK) return status;
  char* valueCopy = nullptr;
  status = CopyText(value, kKeyValueTag, &valueCopy);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(nameCopy));
    return status;
  }
  *slot = CustomKey{nameCopy, valueCopy, owner};
  return SVC_OK;
}

// Covers four cases in one critical section. A known name gets the new value, or is removed when
// the value is null; an unknown name is added, or gives SVC_NOT_FOUND when the value is null.
// Search and change share the lock so that two threads cannot add the same name twice.
uint32_t SetKey(MacroTable& table, SVC_HANDLE owner, const char* name, const char* value) {
  TableLock lock(&table);
  if (lock.status() != SVC_OK) return lock.status();
  // Must start as null, since FindKey fills it only while it is null.
  CustomKey* firstFree = nullptr;
  CustomKey* key = FindKey(table, name, &firstFree);
  if (key == nullptr)
    return value == nullptr ? SVC_NOT_FOUND : AddKey(firstFree, owner, name, value);
  if (value != nullptr) return ReplaceValue(*key, value);
  ClearKey(*key);
  return SVC_OK;
}

// Takes no lock itself. The caller either holds it, as RemoveKeysLocked does, or has already
// withdrawn the handle, as ReleaseContext does.
void RemoveKeysOf(MacroTable& table, SVC_HANDLE owner) {
  for (CustomKey& key : table.keys) {
    if (key.name != nullptr && (owner == MACRO_OWNER_ALL || key.owner == owner)) ClearKey(key);
  }
}

uint32_t RemoveKeysLocked(MacroTable& table, SVC_HANDLE owner) {
  TableLock lock(&table);
  if (lock.status() != SVC_OK) return lock.status();
  RemoveKeysOf(table, owner);
  return SVC_OK;
}

// A lock that cannot be taken counts as an unknown name, so the lookup goes on to the next source.
// The value is copied because the key may be changed or freed as soon as the lock is released on
// return.
bool CopyKeyValue(MacroTable& table, const char* name, Replacement& out) {
  TableLock lock(&table);
  if (lock.status() != SVC_OK) return false;
  const CustomKey* key = FindKey(table, name, nullptr);
  if (key == nullptr) return false;
  Utf8ncpy(out, key->value, sizeof out);
  return true;
}

// Contexts.

uint32_t AllocateContext(const char* tag, SVC_HANDLE* handle) {
  // The handle is made ready last, when the entries are cleared and the lock exists, so a table is
  // not offered for use half built. Each failure undoes the steps before it, and *handle is
  // written only on success.
  SVC_HANDLE allocated = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_MACRO, sizeof(MacroTable), tag, &allocated, &object);
  if (status != SVC_OK) return status;
  auto* table = static_cast<MacroTable*>(object);
  // Null names mark every entry as free.
  std::memset(static_cast<void*>(table), 0, sizeof *table);
  status = PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &table->lock);
  if (status == SVC_OK) {
    status = SvcSetHandleReady(HANDLE_TYPE_MACRO, allocated);
    if (status != SVC_OK) SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&table->lock));
  }
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_MACRO, allocated));
    return status;
  }
  *handle = allocated;
  return SVC_OK;
}

// Withdrawing the handle waits for the pins of running lookups, so nothing else reaches the
// keys afterwards.
uint32_t ReleaseContext(SVC_HANDLE handle) {
  // The caller must not hold a pin on this handle itself, or the wait below would not end. If the
  // handle cannot be withdrawn, the table is left untouched.
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_MACRO, handle, &object);
  if (status != SVC_OK) return status;
  auto* table = static_cast<MacroTable*>(object);
  RemoveKeysOf(*table, MACRO_OWNER_ALL);
  // The lock goes before the handle, because it lies in the memory that belongs to the handle.
  SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&table->lock));
  return SvcReleaseHandle(HANDLE_TYPE_MACRO, handle);
}

// The pin lasts until the action has returned, which keeps ReleaseContext from freeing the table
// under it. If the handle cannot be pinned, the action does not run and the caller gets the pin's
// status.
template <typename Action>
uint32_t WithContext(SVC_HANDLE context, Action action) {
  PinnedContext pinned(context);
  if (pinned.status() != SVC_OK) return pinned.status();
  return action(*pinned.get());
}

// Needs no pin of its own, because the one taken in PrvInitMacroManager holds the table. Before
// that call and after the manager's stop the pointer is null and the answer is SVC_NOT_HANDLED.
template <typename Action>
uint32_t WithGlobalContext(Action action) {
  MacroTable* table = g_macro.globalTable.load(std::memory_order_acquire);
  if (table == nullptr) return SVC_NOT_HANDLED;
  return action(*table);
}

// Built-in placeholders. Each writes its text into a replacement area.

const _tagOEMDATA& Oem() {
  return *PrvGetOEMData();
}

void Give(Replacement& out, const char* text) {
  Utf8ncpy(out, text, sizeof out);
}

// The format must consume exactly one 32-bit number.
void GiveNumber(Replacement& out, const char* format, uint32_t value) {
  Txtsnprintf(out, sizeof out, format, value);
}

// verminor packs two numbers, the minor version times 100 plus the patch. With vermajor 3 and
// verminor 1205 the short form is "3.12.05", and with service pack "SP1" it is "3.12.05-SP1". The
// form with the build number separates the pack by a blank instead, and pads the build number to
// five places.
void GiveVersion(Replacement& out, bool withBuild, bool debugSuffix) {
  const _tagOEMDATA& d = Oem();
  uint32_t minor = d.verminor / 100;
  uint32_t patch = d.verminor % 100;
  bool pack = d.servicepack[0] != '\0';
  if (withBuild) {
    // Without a service pack the format has no "%s", and the last argument is simply not used.
    Txtsnprintf(out, sizeof out, pack ? "%d.%d.%2.2d.%5d %s" : "%d.%d.%2.2d.%5d", d.vermajor, minor,
                patch, d.buildnumber, d.servicepack);
  } else {
    Txtsnprintf(out, sizeof out, pack ? "%d.%d.%2.2d-%s" : "%d.%d.%2.2d", d.vermajor, minor, patch,
                d.servicepack);
  }
  if (debugSuffix && SvcIsDebugBuild() != 0) Utf8ncat(out, "-dbg", sizeof out);
}

// A path that cannot be found gives an empty text. The name still counts as known, so the
// placeholder disappears instead of staying in the result.
void GivePathMap(Replacement& out, PATH_MAP map) {
  if (SvcGetPathMap(map, sizeof out, out) != SVC_OK) out[0] = '\0';
}

void GiveTime(Replacement& out, const char* pattern) {
  // Cleared first because both results below are ignored, while the caller goes on to measure this
  // area as a terminated text.
  out[0] = '\0';
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  SUP_IGNORE_STATUS(SvcFormatDateTimeString(now, pattern, sizeof out, out));
}

// A shared text that the global record holds once its manager has set it; until then the
// identity record's value stands.
void GiveGlobalText(Replacement& out, const char* field, const char* fallback) {
  PrvCopyGlobalText(field, sizeof out, out);
  if (out[0] == '\0') Give(out, fallback);
}

// The system manager names the node; until it has, the machine's name is the node name.
void GiveNodeName(Replacement& out) {
  PrvCopyGlobalText(SvcGetGlobalDataEx()->nodeName, sizeof out, out);
  if (out[0] == '\0') SUP_IGNORE_STATUS(OsdGetLocalMachineName(sizeof out, out));
}

// Settled when the code is compiled, unlike "osproc", which comes from the identity record of the
// running system.
const char* BuildProcessor() {
#if defined(__x86_64__)
  return "x86_64";
#else
  return "x86";
#endif
}

// A plain function pointer; lambdas without captures convert to it, which lets the table below be
// a constant.
typedef void (*BuiltInRoutine)(Replacement& out);

// One built-in name and the routine that produces its text at the time of the lookup, so values
// such as the time or the language are current in each expansion.
struct BuiltIn {
  const char* name;
  bool namesMaker;  // "..." in generic mode
  BuiltInRoutine routine;
};

// The empty name stands for "$$", which gives one "$": "cost $$5" becomes "cost $5". A routine may
// give a text with further placeholders, as "executeScript" does, because Lookup expands whatever
// it gets.
constexpr BuiltIn kBuiltIns[] = {
    {"", false, [](Replacement& out) { Give(out, "$"); }},
    {"os", false, [](Replacement& out) { Give(out, PrvGetOsIdentity()->osName); }},
    {"tracefile", false, [](Replacement& out) { Give(out, Oem().tracefile); }},
    {"osproc", false, [](Replacement& out) { Give(out, PrvGetOsIdentity()->osProcessor); }},
    {"buildproc", false, [](Replacement& out) { Give(out, BuildProcessor()); }},
    {"mfg", true, [](Replacement& out) { Give(out, Oem().mfg); }},
    {"mfgRegistry", true, [](Replacement& out) { Give(out, Oem().mfgRegistry); }},
    {"mfgshort", true, [](Replacement& out) { Give(out, Oem().mfgshort); }},
    {"mfgDir", false,
     [](Replacement& out) { GiveGlobalText(out, SvcGetGlobalDataEx()->mfgDir, Oem().mfgDirName); }},
    {"productDir", false,
     [](Replacement& out) {
       GiveGlobalText(out, SvcGetGlobalDataEx()->productDir, Oem().productDirName);
     }},
    {"product", true, [](Replacement& out) { Give(out, Oem().product); }},
    {"productNameOld", true, [](Replacement& out) { Give(out, Oem().productNameOld); }},
    {"productRegistry", true, [](Replacement& out) { Give(out, Oem().productRegistry); }},
    {"programGroup", true, [](Replacement& out) { Give(out, Oem().programGroup); }},
    {"prefix", false, [](Replacement& out) { Give(out, Oem().prefix); }},
    {"oldprefix", false, [](Replacement& out) { Give(out, Oem().oldprefix); }},
    {"inifile", false, [](Replacement& out) { Give(out, Oem().inifile); }},
    {"lngId", false,
     [](Replacement& out) {
       GiveGlobalText(out, SvcGetGlobalDataEx()->languageId, Oem().defaultLngId);
     }},
    {"verdate", false, [](Replacement& out) { Give(out, Oem().verdate); }},
    {"vermajor", false, [](Replacement& out) { GiveNumber(out, "%d", Oem().vermajor); }},
    {"verminor", false, [](Replacement& out) { GiveNumber(out, "%2.2d", Oem().verminor / 100); }},
    {"servicepack", false, [](Replacement& out) { Give(out, Oem().servicepack); }},
    {"verinfo", false, [](Replacement& out) { GiveVersion(out, false, true); }},
    {"verinfowithbuild", false, [](Replacement& out) { GiveVersion(out, true, true); }},
    {"verinforegistry", false, [](Replacement& out) { GiveVersion(out, false, false); }},
    {"copyright1", true, [](Replacement& out) { Give(out, Oem().copyright1); }},
    // The second notice is shown only on Windows.
    {"copyright2", false, [](Replacement& out) { Give(out, ""); }},
    {"supportphone", true, [](Replacement& out) { Give(out, Oem().supportphone); }},
    {"supportemail", true, [](Replacement& out) { Give(out, Oem().supportemail); }},
    {"salesphone", true, [](Replacement& out) { Give(out, Oem().salesphone); }},
    {"salesemail", true, [](Replacement& out) { Give(out, Oem().salesemail); }},
    {"website", true, [](Replacement& out) { Give(out, Oem().website); }},
    {"webinventory", true, [](Replacement& out) { Give(out, Oem().webinventory); }},
    {"webupgrade", true, [](Replacement& out) { Give(out, Oem().webupgrade); }},
    {"webupdate", true, [](Replacement& out) { Give(out, Oem().webupdate); }},
    {"websupport", true, [](Replacement& out) { Give(out, Oem().websupport); }},
    {"webDocumentation", true, [](Replacement& out) { Give(out, Oem().webDocumentation); }},
    {"webReleaseNotes", true,
     [](Replacement& out) {
       // The version placeholder is left for Lookup to resolve, which costs one more nesting level
       // and one more lookup from the budget.
       Txtsnprintf(out, sizeof out,
                   "%s/cgi-bin/view_release_notes.cgi?type=qtv&version=$verinfowithbuild$",
                   Oem().releaseNotesServer);
     }},
    {"dbgcrt", false, [](Replacement& out) { Give(out, SvcIsDebugBuild() != 0 ? "d" : ""); }},
    {"pathSep", false, [](Replacement& out) { Give(out, "/"); }},
    {"pathApp", false, [](Replacement& out) { GivePathMap(out, PATH_MAP_INSTALL); }},
    {"pathRoot", false, [](Replacement& out) { GivePathMap(out, PATH_MAP_PROGRAM); }},
    {"pathResource", false, [](Replacement& out) { GivePathMap(out, PATH_MAP_RESOURCE); }},
    {"pathTemp", false, [](Replacement& out) { GivePathMap(out, PATH_MAP_TEMP); }},
    {"pathConfig", false, [](Replacement& out) { GivePathMap(out, PATH_MAP_CONFIG); }},
    {"pathLog", false, [](Replacement& out) { GivePathMap(out, PATH_MAP_LOG); }},
    {"pathDatabase", false, [](Replacement& out) { GivePathMap(out, PATH_MAP_DATABASE); }},
    {"pathVirtualDevices", false,
     [](Replacement& out) { GivePathMap(out, PATH_MAP_VIRTUAL_DEVICES); }},
    {"pathScripts", false, [](Replacement& out) { GivePathMap(out, PATH_MAP_SCRIPTS); }},
    {"pathInstallFrom", false, [](Replacement& out) { GivePathMap(out, PATH_MAP_INSTALL_FROM); }},
    {"pathInstallTo", false, [](Replacement& out) { GivePathMap(out, PATH_MAP_INSTALL_TO); }},
    {"pathOsProfiles", false, [](Replacement& out) { GivePathMap(out, PATH_MAP_OS_PROFILES); }},
    {"time", false, [](Replacement& out) { GiveTime(out, kTimePattern); }},
    {"date", false, [](Replacement& out) { GiveTime(out, kDatePattern); }},
    {"buildnumber", false, [](Replacement& out) { GiveNumber(out, "%d", Oem().buildnumber); }},
    {"serviceName", false, [](Replacement& out) { Give(out, Oem().serviceName); }},
    {"osvermajor", false,
     [](Replacement& out) { GiveNumber(out, "%d", PrvGetOsIdentity()->osMajorVersion); }},
    {"osverminor", false,
     [](Replacement& out) { GiveNumber(out, "%d", PrvGetOsIdentity()->osMinorVersion); }},
    {"nodename", false, GiveNodeName},
    {"currentHostName", false, GiveNodeName},
    {"quickaccess", false, [](Replacement& out) { Give(out, Oem().quickaccess); }},
    {"sessionInstance", false,
     [](Replacement& out) {
       Give(out, SvcGetGlobalDataEx()->isSecondary.load() != 0 ? "secondary" : "primary");
     }},
    {"masterPort", false,
     [](Replacement& out) { GiveNumber(out, "%u", SvcGetGlobalDataEx()->masterPort.load()); }},
    {"threadId", false, [](Replacement& out) { GiveNumber(out, "%u", SvcGetCurrentThreadIdEx()); }},
    {"executeScript", false,
     [](Replacement& out) { Give(out, "$pathRoot$$pathSep$$prefix$$os$csc -script"); }},
    {"producttv", false, [](Replacement& out) { Give(out, Oem().producttv); }},
    {"prefixtv", false, [](Replacement& out) { Give(out, Oem().prefixtv); }},
    {"userguide", false, [](Replacement& out) { Give(out, Oem().userguide); }},
    {"userguideeng", false, [](Replacement& out) { Give(out, Oem().userguideeng); }},
};

// Returns true for a known name even if its text is empty, so an environment variable of the same
// name is not consulted for it.
bool FindBuiltIn(const char* name, Replacement& out) {
  for (const BuiltIn& entry : kBuiltIns) {
    if (Utf8icmp(entry.name, name) != 0) continue;
    // Relaxed order is enough, since no other data is published through this flag.
    if (entry.namesMaker && g_macro.generic.load(std::memory_order_relaxed) != 0) {
      Give(out, kGenericText);
    } else {
      entry.routine(out);
    }
    return true;
  }
  return false;
}

// Expansion.

bool FindCustomKey(const Expansion& expansion, const char* name, Replacement& out) {
  // The expansion's own context comes before the global one, so it can override a global key. If
  // its handle cannot be pinned, the global keys still apply. The pin is gone before the global
  // table is read.
  if (!expansion.customKeys) return false;
  if (expansion.context != 0) {
    PinnedContext pinned(expansion.context);
    if (pinned.status() == SVC_OK && CopyKeyValue(*pinned.get(), name, out)) return true;
  }
  MacroTable* global = g_macro.globalTable.load(std::memory_order_acquire);
  return global != nullptr && CopyKeyValue(*global, name, out);
}

// The last source. The flag is tested first, so a restricted expansion does not read the
// environment at all.
bool FindEnvironment(const Expansion& expansion, const char* name, Replacement& out) {
  return expansion.environment && OsdGetEnvironmentString(name, sizeof out, out) == SVC_OK;
}

// Declared here because Lookup and ExpandText call each other.
void ExpandText(Expansion& expansion, uint32_t depth, uint32_t size, char* text);

// The first source that knows the name wins; what it gives is expanded in turn.
bool Lookup(Expansion& expansion, uint32_t depth, const char* name, Replacement& out) {
  // The depth limit ends a key that names itself: with "a" set to "$a$", the innermost level is
  // refused and the text stays "$a$". It also bounds the stack, as each level holds a replacement
  // area. The budget bounds the width: a value "$a$$a$" would otherwise double the work at each
  // level.
  if (depth >= MACRO_DEPTH_LIMIT || expansion.lookupsLeft == 0) return false;
  // Counted before the search, so unknown names use up the budget too.
  --expansion.lookupsLeft;
  bool found = FindCustomKey(expansion, name, out) || FindBuiltIn(name, out) ||
               FindEnvironment(expansion, name, out);
  if (!found) return false;
  // Nested text grows inside the replacement area, so its limit there is MACRO_VALUE_BYTES,
  // whatever the size of the caller's buffer.
  ExpandText(expansion, depth + 1, sizeof out, out);
  return true;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// `text` is terminated within `size`. The search goes on after a whole replacement, which is
// expanded already.
void ExpandText(Expansion& expansion, uint32_t depth, uint32_t size, char* text) {
  // The length is tracked by hand from here on and must match the text after every replacement,
  // since all searches and moves are bounded by it.
  size_t length = std::strlen(text);
  size_t position = 0;
  while (position < length) {
    char* open = static_cast<char*>(std::memchr(text + position, '$', length - position));
    if (open == nullptr) return;
    size_t start = static_cast<size_t>(open - text);
    // A "$" before a digit does not open a placeholder, so an amount such as "$5" stays and cannot
    // pair with a later "$". Reading one byte further is within the text, as that byte is at worst
    // the terminator.
    if (IsDigit(open[1])) {
      position = start + 1;
      continue;
    }
    char* close = static_cast<char*>(std::memchr(open + 1, '$', length - start - 1));
    // Without a second "$" no placeholder can follow, so the rest stays as it is.
    if (close == nullptr) return;
    size_t end = static_cast<size_t>(close - text);
    size_t nameLength = end - start - 1;
    // If the name is not replaced, its closing "$" is tried as the next opening one. In "$foo$os$"
    // with "foo" unknown, the search goes on at the second "$" and still finds "$os$".
    position = end;
    // Keeps the copy and its terminator inside the name buffer.
    if (nameLength >= MACRO_NAME_LIMIT) continue;
    char name[kNameBytes];
    std::memcpy(name, open + 1, nameLength);
    name[nameLength] = '\0';
    Replacement replacement;
    if (!Lookup(expansion, depth, name, replacement)) continue;
    size_t replacementLength = std::strlen(replacement);
    size_t placeholderLength = nameLength + 2;
    size_t newLength = length - placeholderLength + replacementLength;
    // A replacement that does not fit with its terminator is left out whole, not cut. "x$os$y" has
    // 6 characters; with "Linux" for the 4 of "$os$" it has 7 and needs a size of 8. With a size
    // of 7 the placeholder stays.
    if (newLength + 1 > size) {
      position = start + 1;
      continue;
    }
    // Moves the tail together with its terminator, in that example 2 bytes from index 5 to index
    // 6. The ranges may overlap, hence memmove, and the tail must move before the replacement is
    // written over its old place.
    std::memmove(text + start + replacementLength, text + end + 1, length - end);
    std::memcpy(text + start, replacement, replacementLength);
    length = newLength;
    // Going on behind the replacement keeps a "$" that came out of "$$" from pairing with later
    // text.
    position = start + replacementLength;
  }
}

uint32_t Expand(SVC_HANDLE context, bool ownText, uint32_t size, char* text) {
  // The terminator must lie within the given size, as ExpandText measures the text with strlen. A
  // size of 0 fails here too. Placeholders that stay unresolved are no error.
  if (text == nullptr || std::memchr(text, '\0', size) == nullptr) return SVC_BAD_ARGUMENT;
  Expansion expansion{context, ownText, ownText, MACRO_LOOKUP_LIMIT};
  ExpandText(expansion, 0, size, text);
  return SVC_OK;
}

// Refusing the empty name also keeps "$$" for the built-in entry, since no custom key can take its
// place.
bool IsKeyName(const char* name) {
  return name != nullptr && name[0] != '\0';
}

// The system profile may name another web site; as a global key it wins over the built-in
// one everywhere, also inside the addresses built on it.
void ApplyProfileOverrides() {
  char commandLine[GLOBAL_COMMAND_LINE_BYTES];
  PrvCopyGlobalText(SvcGetGlobalDataEx()->commandLine, sizeof commandLine, commandLine);
  SVC_HANDLE profile = 0;
  if (SvcOpenProfile(PATH_MAP_CONFIG, PrvGetOEMData()->inifile, commandLine, &profile) != SVC_OK) {
    return;
  }
  char website[kOverrideBytes];
  SUP_IGNORE_STATUS(
      SvcGetProfileString(profile, kOverridesSection, kWebsiteKey, "", sizeof website, website));
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  // An empty text means that the profile names no site, and the built-in one stays in effect.
  if (website[0] != '\0') SUP_IGNORE_STATUS(SvcSetCustomKey(0, kWebsiteKey, website));
}

// Other handlers see the event too.
uint32_t MacroEventHandler(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  // The start flags come as the first argument. A start without the basic services leaves the
  // profile unread.
  bool basicServices =
      arguments != nullptr && (arguments[0].value.u32 & SVC_START_BASIC_SERVICES) != 0;
  if (eventId == SVC_EVENT_STARTUP_COMPLETE && basicServices) ApplyProfileOverrides();
  return SVC_NOT_HANDLED;
}

// Clearing the table pointer first makes later calls find no global table. The pin from the start
// must then be given back before ReleaseContext, which waits for pins and would wait for this one.
// A second call finds null and does nothing.
void ReleaseGlobalContext() {
  MacroTable* table = g_macro.globalTable.exchange(nullptr, std::memory_order_acq_rel);
  SVC_HANDLE handle = g_macro.globalContext.exchange(0, std::memory_order_acq_rel);
  if (table == nullptr) return;
  SUP_IGNORE_STATUS(PinnedContext::Adopt(handle, table).reset());
  SUP_IGNORE_STATUS(ReleaseContext(handle));
}

}  // namespace

// The handler is registered last, because it stores its override in the global table, which must
// exist by then.
uint32_t PrvInitMacroManager(void) {
  SVC_HANDLE handle = 0;
  uint32_t status = AllocateContext(kGlobalContextTag, &handle);
  if (status != SVC_OK) return status;
  PinnedContext pinned(handle);
  if (pinned.status() != SVC_OK) {
    SUP_IGNORE_STATUS(ReleaseContext(handle));
    return pinned.status();
  }
  g_macro.globalContext.store(handle, std::memory_order_release);
  // release() hands the pin over to the manager, so the end of this function does not drop it;
  // ReleaseGlobalContext takes it back.
  g_macro.globalTable.store(pinned.release(), std::memory_order_release);
  SVC_HANDLE handler = 0;
  status = SvcAllocateEventHandlerEx(MacroEventHandler, kEventHandlerName, SVC_EVENT_GROUP_KERNEL,
                                     0, 0, nullptr, &handler);
  if (status != SVC_OK) {
    ReleaseGlobalContext();
    return status;
  }
  // Stored before the flag, so that whoever sees the flag set also sees the handle.
  g_macro.eventHandler.store(handler, std::memory_order_release);
  g_macro.handlerRegistered.store(true, std::memory_order_release);
  return SVC_OK;
}

// The handler goes first, so that no event sets a key while the global context is taken down.
// After that, the contexts that their users did not release are released as well.
uint32_t PrvDeinitMacroManager(void) {
  if (g_macro.handlerRegistered.exchange(false)) {
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(g_macro.eventHandler.exchange(0)));
  }
  ReleaseGlobalContext();
  SVC_HANDLE left = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_MACRO, &left) == SVC_OK) {
    SUP_IGNORE_STATUS(ReleaseContext(left));
  }
  return SVC_OK;
}

uint32_t SvcAllocateMacroContext(const char* tag, SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  if (tag == nullptr) return SVC_BAD_ARGUMENT;
  return AllocateContext(tag, handle);
}

// The global context belongs to the manager: releasing it here would wait for its own pin.
uint32_t SvcReleaseMacroContext(SVC_HANDLE* handle) {
  // The caller's handle is cleared only on success, so after a failure it is still there for
  // another attempt. A zero handle is accepted and does nothing.
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  if (*handle == 0) return SVC_OK;
  if (*handle == g_macro.globalContext.load(std::memory_order_acquire)) return SVC_BAD_ARGUMENT;
  uint32_t status = ReleaseContext(*handle);
  if (status == SVC_OK) *handle = 0;
  return status;
}

// A null value removes the key. The owner matters only when the name is new.
uint32_t SvcSetCustomKeyEx(SVC_HANDLE context, SVC_HANDLE owner, const char* name,
                           const char* value) {
  if (!IsKeyName(name)) return SVC_BAD_ARGUMENT;
  return WithContext(context, [&](MacroTable& table) { return SetKey(table, owner, name, value); });
}

uint32_t SvcSetCustomKey(SVC_HANDLE owner, const char* name, const char* value) {
  if (!IsKeyName(name)) return SVC_BAD_ARGUMENT;
  return WithGlobalContext([&](MacroTable& table) { return SetKey(table, owner, name, value); });
}

uint32_t SvcRemoveAllCustomKeysEx(SVC_HANDLE context, SVC_HANDLE owner) {
  return WithContext(context,
                     [owner](MacroTable& table) { return RemoveKeysLocked(table, owner); });
}

// A web site override that was added from the profile has owner 0, so a removal for owner 0 takes
// it away too.
uint32_t SvcRemoveAllCustomKeys(SVC_HANDLE owner) {
  return WithGlobalContext([owner](MacroTable& table) { return RemoveKeysLocked(table, owner); });
}

// Sources in order: the keys of this context, the global keys, the built-in placeholders and the
// environment.
uint32_t SvcExpandStringEx(SVC_HANDLE context, uint32_t size, char* text) {
  return Expand(context, true, size, text);
}

uint32_t SvcExpandString(uint32_t size, char* text) {
  return Expand(0, true, size, text);
}

// Custom keys are left out at every nesting level, so "$website$" gives the built-in address here
// even when the profile has set another one.
uint32_t SvcExpandBuiltInString(uint32_t size, char* text) {
  return Expand(0, false, size, text);
}

// Takes effect with the next lookup. Custom keys are searched before the built-ins, so in texts
// that may use them they keep their values in generic mode too.
uint32_t SvcSetOemGeneric(uint32_t flag) {
  g_macro.generic.store(flag != 0 ? 1 : 0, std::memory_order_relaxed);
  return SVC_OK;
}
