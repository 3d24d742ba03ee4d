// The stand-in's indexing service client over the world's "contentindex" file: the catalog
// state call, changes that take their scripted number of reports to show, and the hold a
// catalog keeps on its files while it is writable.
#include "w32sim/query.h"

#include <cstdio>
#include <cstdlib>

#include "w32sim/service.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// Plays a catalog's state changes from numbers and answers kept in its section of the world.
// SetCatalogState first uses up a scripted answer, if one is left; otherwise Request records a
// wanted state and Report counts it down until it shows. HeldByIndexing reads the same "state"
// entry, so files stay held until a change has shown. The W32Sim calls add catalogs and write the
// script. Everything works on the shared world under its lock, and calls that change a section
// save the file before they return.
constexpr char kCatalogFile[] = "contentindex";
constexpr char kLibrary[] = "query.dll";
constexpr char kService[] = "cisvc";
constexpr char kDirectory[] = "\\catalog.wci";
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);

// CICAT_GET_STATE passes as known because SetCatalogState takes it as a question; W32SimAddCatalog
// refuses it separately, since no catalog can be in it.
bool KnownState(DWORD state) {
  return state == CICAT_STOPPED || state == CICAT_READONLY || state == CICAT_WRITABLE ||
         state == CICAT_NO_QUERY || state == CICAT_GET_STATE;
}

// Returns the first match. The pointer is good only until entries are added to or erased from the
// section.
Entry* Find(Section& section, std::string_view key) {
  for (Entry& entry : section.entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// The fallback serves only an absent entry; text that is no number reads as 0. Base 0 accepts
// decimal as well as a 0x prefix.
DWORD Number(Section& section, std::string_view key, DWORD fallback) {
  const Entry* entry = Find(section, key);
  return entry == nullptr ? fallback
                          : static_cast<DWORD>(std::strtoul(entry->value.c_str(), nullptr, 0));
}

// Overwrites in place or appends, so a key set this way does not pile up.
void SetNumber(Section& section, std::string_view key, DWORD value) {
  Entry* entry = Find(section, key);
  if (entry == nullptr) {
    section.entries.push_back({std::string(key), std::to_string(value)});
  } else {
    entry->value = std::to_string(value);
  }
}

// Removes every entry with the key, which matters for "result", where one catalog may hold
// several.
void Erase(Section& section, std::string_view key) {
  std::erase_if(section.entries, [key](const Entry& entry) { return entry.key == key; });
}

// Names are compared with letters folded. Indexing the map creates an empty file entry if the
// world has none yet.
Section* FindCatalog(World& world, std::string_view name) {
  const std::string folded = FoldBytes(name);
  for (Section& section : world.files[kCatalogFile].sections) {
    if (FoldBytes(section.name) == folded) return &section;
  }
  return nullptr;
}

// A path as the catalogs' folders are compared: letters folded, one kind of separator.
std::string PathKey(std::string text) {
  for (char& c : text) c = c == '/' ? '\\' : c;
  return FoldBytes(text);
}

// The next scripted answer, taken from the catalog; false where none is left.
bool ScriptedAnswer(Section& catalog, HRESULT* answer) {
  // Answers are used in the order they stand, one per call, and read as hexadecimal, the way
  // W32SimScriptCatalog writes them. Erasing invalidates the iterator, so the loop is left at
  // once.
  for (auto it = catalog.entries.begin(); it != catalog.entries.end(); ++it) {
    if (it->key != "result") continue;
    *answer = static_cast<HRESULT>(std::strtoul(it->value.c_str(), nullptr, 16));
    catalog.entries.erase(it);
    return true;
  }
  return false;
}

// One state report: a change on its way counts it and shows once its reports are done.
DWORD Report(Section& catalog) {
  // Unknown reports come first and do not shorten the wait of a pending change. With unknown 1 and
  // a wait of 2, the first report is unknown, the second gives the old state and the third the new
  // one.
  const DWORD unknown = Number(catalog, "unknown", 0);
  if (unknown > 0) {
    SetNumber(catalog, "unknown", unknown - 1);
    return CICAT_GET_STATE;
  }
  if (Find(catalog, "pending") != nullptr) {
    const DWORD wait = Number(catalog, "wait", 0);
    // The last counted report already shows the new state: a wait of 2 becomes 1 with the old
    // state, and at 1 the pending state takes over. The leftovers are erased so that the next
    // report finds no change on its way.
    if (wait <= 1) {
      SetNumber(catalog, "state", Number(catalog, "pending", CICAT_WRITABLE));
      Erase(catalog, "pending");
      Erase(catalog, "wait");
    } else {
      SetNumber(catalog, "wait", wait - 1);
    }
  }
  return Number(catalog, "state", CICAT_WRITABLE);
}

// A new request replaces one still on its way. Asking for the state already shown therefore
// cancels the pending change, and with no polls scripted the new state shows at once.
void Request(Section& catalog, DWORD state) {
  Erase(catalog, "pending");
  Erase(catalog, "wait");
  const DWORD polls = Number(catalog, "polls", 0);
  if (polls == 0 || Number(catalog, "state", CICAT_WRITABLE) == state) {
    SetNumber(catalog, "state", state);
    return;
  }
  SetNumber(catalog, "pending", state);
  SetNumber(catalog, "wait", polls);
}

// A null name, "." and the world's own machine name, letters folded, all mean this machine.
bool LocalMachine(World& world, LPCWSTR machine) {
  if (machine == nullptr) return true;
  const std::string name = Wtf8FromUtf16(machine);
  return name == "." ||
         FoldBytes(name) == FoldBytes(world.files["identity"].Value("machine", "name"));
}

// A value with its high bit set is already a failure HRESULT and passes unchanged; any other is
// wrapped as a Win32 error, so 5 becomes 0x80070005.
HRESULT Answer(DWORD fault) {
  return (fault & 0x80000000u) != 0 ? static_cast<HRESULT>(fault)
                                    : static_cast<HRESULT>(0x80070000u | (fault & 0xFFFF));
}

}  // namespace

namespace w32sim {

void ListWorldModule(World& world, std::string_view library,
                     const std::vector<std::string_view>& exports) {
  // The path is built from the world's system root, with C:\Windows where none is set.
  const std::string path = world.files["identity"].Value("machine", "systemRoot", "C:\\Windows") +
                           "\\System32\\" + std::string(library);
  std::vector<Section>& modules = world.files["modules"].sections;
  // A module already listed is left as it is, its exports included, so repeated calls add nothing.
  // Saving the file is left to the caller.
  for (const Section& section : modules) {
    if (FoldBytes(section.name) == FoldBytes(path)) return;
  }
  Section section{path, {}};
  for (std::string_view function : exports)
    section.entries.push_back({"export", std::string(function)});
  modules.push_back(std::move(section));
}

void ListWorldService(World& world, std::string_view name) {
  std::vector<Section>& services = world.files["services"].sections;
  // A service already listed keeps its state, so adding a catalog does not restart one that was
  // stopped. A new one starts out running.
  for (const Section& section : services) {
    if (FoldBytes(section.name) == FoldBytes(name)) return;
  }
  const std::string key(name);
  services.push_back({key, {{"display", key}, {"start", "2"}, {"state", "running"}}});
}

// Takes the world lock itself, so it must not be called with the lock held.
DWORD HeldByIndexing(const std::u16string& path) {
  const std::string wanted = PathKey(Wtf8FromUtf16(path));
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const auto catalogs = world.files.find(kCatalogFile);
  // Looks with find, so a mere question does not create the file entry. Without a running service
  // nothing is held, whatever state the catalogs are in.
  if (catalogs == world.files.end() || ServiceStateOf(world, kService) != SERVICE_RUNNING) {
    return ERROR_SUCCESS;
  }
  for (Section& catalog : catalogs->second.sections) {
    const DWORD state = Number(catalog, "state", CICAT_WRITABLE);
    // Only the writable and no-query states hold files; a catalog without a state entry counts as
    // writable.
    if (state != CICAT_WRITABLE && state != CICAT_NO_QUERY) continue;
    const Entry* location = Find(catalog, "location");
    if (location == nullptr) continue;
    const std::string folder = PathKey(location->value + kDirectory);
    // The separator added to the folder keeps a sibling such as "catalog.wci2" from matching,
    // while the folder itself and everything below it do.
    if (wanted == folder || wanted.starts_with(folder + "\\")) return ERROR_SHARING_VIOLATION;
  }
  return ERROR_SUCCESS;
}

}  // namespace w32sim

HRESULT SetCatalogState(LPCWSTR catalog, LPCWSTR machine, DWORD state, DWORD* oldState) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD fault = EnterCall("SetCatalogState")) return Answer(fault);
  if (catalog == nullptr || oldState == nullptr || !KnownState(state) ||
      !LocalMachine(world, machine)) {
    return kInvalidArgument;
  }
  Section* found = FindCatalog(world, Wtf8FromUtf16(catalog));
  HRESULT answer = 0;
  // Scripted answers come before the service check, so they are given even while the service is
  // stopped. Such a call leaves the catalog's state and the caller's old state untouched, but the
  // used-up answer must be saved.
  if (found != nullptr && ScriptedAnswer(*found, &answer)) {
    const DWORD error = SaveWorldFile(world, kCatalogFile);
    return error != ERROR_SUCCESS ? Answer(error) : answer;
  }
  if (ServiceStateOf(world, kService) != SERVICE_RUNNING) return CI_E_NOT_RUNNING;
  if (found == nullptr) return CI_E_NOT_FOUND;
  // Asking counts as a report and may complete a pending change. Setting a state returns the one
  // shown so far and does not count as a report.
  if (state == CICAT_GET_STATE) {
    *oldState = Report(*found);
  } else {
    *oldState = Number(*found, "state", CICAT_WRITABLE);
    Request(*found, state);
  }
  // Saved after a question too, because Report may have changed the counters.
  if (const DWORD error = SaveWorldFile(world, kCatalogFile)) return Answer(error);
  return 0;
}

DWORD W32SimAddCatalog(LPCWSTR name, LPCWSTR location, DWORD state) {
  if (name == nullptr || *name == u'\0' || location == nullptr || !KnownState(state) ||
      state == CICAT_GET_STATE) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const std::string key = Wtf8FromUtf16(name);
  Section section{key, {{"location", Wtf8FromUtf16(location)}, {"state", std::to_string(state)}}};
  // A catalog of the same name is replaced whole, so its pending change, polls and scripted
  // answers go with it.
  if (Section* existing = FindCatalog(world, key)) {
    *existing = std::move(section);
  } else {
    world.files[kCatalogFile].sections.push_back(std::move(section));
  }
  // The module and the service are listed too, since SetCatalogState answers for a catalog only
  // while the service runs.
  ListWorldModule(world, kLibrary, {"SetCatalogState"});
  ListWorldService(world, kService);
  for (const char* file : {kCatalogFile, "modules", "services"}) {
    if (const DWORD error = SaveWorldFile(world, file)) return error;
  }
  return ERROR_SUCCESS;
}

// Reads the state without counting a report, so a look here does not move a pending change along.
// A null or unknown name gives 0.
DWORD W32SimCatalogState(LPCWSTR name) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  Section* found = name == nullptr ? nullptr : FindCatalog(CurrentWorld(), Wtf8FromUtf16(name));
  return found == nullptr ? 0 : Number(*found, "state", CICAT_WRITABLE);
}

DWORD W32SimScriptCatalog(LPCWSTR name, DWORD polls, DWORD unknown, const HRESULT* answers,
                          DWORD count) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  Section* found = name == nullptr ? nullptr : FindCatalog(world, Wtf8FromUtf16(name));
  // Null answers are allowed with a count of 0, which clears the earlier ones.
  if (found == nullptr || (answers == nullptr && count != 0)) return ERROR_INVALID_PARAMETER;
  SetNumber(*found, "polls", polls);
  SetNumber(*found, "unknown", unknown);
  Erase(*found, "result");
  // Eight digits and the terminator fit the buffer; appending in order keeps the answers in the
  // order they will be given.
  for (DWORD i = 0; i < count; ++i) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<uint32_t>(answers[i]));
    found->entries.push_back({"result", hex});
  }
  return SaveWorldFile(world, kCatalogFile);
}
