// The stand-in's Exchange server laid out in a world: setup values, services, the backup
// client libraries and their message tables.
#include "w32sim/exchange.h"

#include <cstdio>
#include <cstring>

#include "ese_int.h"
#include "w32sim/ntdsbcli.h"

namespace {

using namespace w32sim;

// One row of a client library's message table; EsePutModule writes every row into each module it
// adds.
struct Message {
  HRESULT code;
  const char* text;
};
// The texts of the engine's codes, as the client libraries' message tables hold them.
constexpr Message kMessages[] = {
    {ESE_E_SERVICE_NOT_ACTIVE, "The Microsoft Information Store service is not running."},
    {ESE_E_FULL_BACKUP_REQUIRED, "A full backup must be taken before a log backup."},
    {ESE_E_CIRCULAR_LOGGING, "Log backups are not possible while circular logging is enabled."},
    {ESE_E_DATABASE_IN_USE, "The database is mounted and cannot be restored."},
    {ESE_E_DATABASE_NOT_FOUND, "The server holds no such storage group or database."},
    {ESE_E_OUT_OF_ORDER, "The backup or restore call came out of its order."},
    {ESE_E_WRITE_BY_CALLER, "The caller writes this file itself."},
    {ESE_E_LOG_SEQUENCE, "The restored logs do not form one sequence."},
    {static_cast<HRESULT>(0xC7FF000B),
     "Circular logging is enabled: only full backups are possible."},
    {static_cast<HRESULT>(0xC7FF0009), "Incremental and differential backups are disabled."},
    {DS_E_NOT_ONLINE, "The directory service is not running on this domain controller."},
    {DS_E_ONLINE, "The directory service is running: restore it in its restore mode."},
    {DS_E_BAD_TOKEN, "The backup's expiry token is missing or not valid."},
};

// The size is in bytes, not characters, and for text it has to cover the terminating null.
LSTATUS SetValue(HKEY key, const char16_t* name, DWORD type, const void* data, DWORD size) {
  return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
}

// Stores the text with its terminator: "M" goes in as 4 bytes, two for the letter and two for the
// null.
LSTATUS SetText(HKEY key, const char16_t* name, const std::u16string& text) {
  return SetValue(key, name, REG_SZ, text.c_str(),
                  static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

LSTATUS SetNumber(HKEY key, const char16_t* name, DWORD number) {
  return SetValue(key, name, REG_DWORD, &number, sizeof number);
}

// Opens (making it) a key of HKEY_LOCAL_MACHINE, runs `fill` on it and closes it.
template <typename Fill>
DWORD WithKey(const char16_t* path, Fill fill) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                   &key, nullptr);
  // A key that could not be opened returns before `fill` runs, so there is nothing to close.
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  status = fill(key);
  // Closes the key whether or not `fill` succeeded; the status returned is that of `fill`.
  RegCloseKey(key);
  return static_cast<DWORD>(status);
}

// "<bin>" appended to the world's PATH, saved with the world.
void PutOnPath(World& world, const std::u16string& bin) {
  // The environment map is keyed by the folded name, while the pair's first member keeps the
  // spelling. A new entry has an empty name, which marks that PATH was not set before.
  const std::u16string folded = FoldCase(u"PATH");
  auto& [name, value] = world.environment[folded];
  if (name.empty()) name = u"PATH";
  // A separator goes in only where one is needed: "C:\Windows" gains ";" before the folder, while
  // an empty value or one already ending in ";" does not.
  if (!value.empty() && value.back() != u';') value += u';';
  value += bin;
  Section* variables = nullptr;
  for (Section& section : world.files["environment"].sections) {
    if (section.name == "variables") variables = &section;
  }
  if (variables == nullptr) {
    world.files["environment"].sections.push_back({"variables", {}});
    variables = &world.files["environment"].sections.back();
  }
  // The variable lives both in the map and in the saved section, so both are brought in line.
  // Every spelling of PATH is erased before the one new entry is added, which leaves a single PATH
  // in the file.
  for (auto it = variables->entries.begin(); it != variables->entries.end();) {
    it = FoldBytes(it->key) == FoldBytes("PATH") ? variables->entries.erase(it) : it + 1;
  }
  variables->entries.push_back({Wtf8FromUtf16(name), Wtf8FromUtf16(value)});
}

}  // namespace

namespace w32sim {

// Builds the whole section first, then replaces a service of the same name, ignoring case, or
// appends a new one. A replaced service loses all its old entries. Nothing is saved here: the
// caller holds the world lock and saves "services" afterwards.
void EsePutService(World& world, const std::u16string& name, bool running,
                   const std::vector<std::u16string>& depends,
                   const std::vector<std::u16string>& holds) {
  std::vector<Section>& sections = world.files["services"].sections;
  const std::string key = Wtf8FromUtf16(name);
  Section section{key,
                  {{"display", key}, {"start", "2"}, {"state", running ? "running" : "stopped"}}};
  for (const std::u16string& depend : depends)
    section.entries.push_back({"depends", Wtf8FromUtf16(depend)});
  for (const std::u16string& hold : holds)
    section.entries.push_back({"holds", Wtf8FromUtf16(hold)});
  for (Section& existing : sections) {
    if (FoldBytes(existing.name) == FoldBytes(key)) {
      existing = std::move(section);
      return;
    }
  }
  sections.push_back(std::move(section));
}

// Works as EsePutService does, on the "modules" file: the section named by the path is replaced or
// appended whole, and saving is left to the caller. An empty export list still gives the module
// its messages.
void EsePutModule(World& world, const std::u16string& path,
                  const std::vector<std::string>& exports) {
  std::vector<Section>& sections = world.files["modules"].sections;
  Section section{Wtf8FromUtf16(path), {}};
  for (const std::string& name : exports) section.entries.push_back({"export", name});
  for (const Message& message : kMessages) {
    char id[24];
    // The code is printed as eight unsigned hex digits, as in "message.0xC7FF0009": 18 characters
    // and a null, within the 24 bytes of `id`.
    std::snprintf(id, sizeof id, "message.0x%08X", static_cast<uint32_t>(message.code));
    section.entries.push_back({id, message.text});
  }
  for (Section& existing : sections) {
    if (FoldBytes(existing.name) == FoldBytes(section.name)) {
      existing = std::move(section);
      return;
    }
  }
  sections.push_back(std::move(section));
}

}  // namespace w32sim

// Works in two phases: registry values and folders first, without the world lock, then services,
// the client library and PATH under it, saved at the end. The first error ends the call, and what
// earlier steps wrote stays in place.
DWORD W32SimAddExchange(const W32SIM_EXCHANGE* server) {
  if (server == nullptr) return ERROR_INVALID_PARAMETER;
  const DWORD version = server->version;
  if (version != W32SIM_EXCHANGE_55 && version != W32SIM_EXCHANGE_2000 &&
      version != W32SIM_EXCHANGE_2003 && version != W32SIM_EXCHANGE_2007 &&
      version != W32SIM_EXCHANGE_2010) {
    return ERROR_INVALID_PARAMETER;
  }
  // Each null member gets a default, and the order matters: the MTA database falls back to a
  // folder under the install path, and the run directory falls back to the MTA database.
  const std::u16string install =
      server->installPath != nullptr ? server->installPath : u"C:\\Program Files\\Exchsrvr";
  const std::u16string mtaDatabase =
      server->mtaDatabasePath != nullptr ? server->mtaDatabasePath : install + u"\\mtadata";
  const std::u16string mtaRun =
      server->mtaRunDirectory != nullptr ? server->mtaRunDirectory : mtaDatabase;
  const std::u16string drive = server->exifsDrive != nullptr ? server->exifsDrive : u"M";
  // Relies on the version constants rising with the releases; 5.5, 2000 and 2003 get an MTA, 2007
  // and 2010 do not.
  const bool hasMta = version <= W32SIM_EXCHANGE_2003;

  // Each write runs only while the status is still good, so the first failure is the one returned
  // and no later value is written.
  DWORD error = WithKey(u"SOFTWARE\\Microsoft\\Exchange\\Setup", [&](HKEY key) -> LSTATUS {
    LSTATUS status = SetText(key, u"Services", install);
    if (version == W32SIM_EXCHANGE_55) {
      const BYTE servicesVersion[4] = {55, 0, 0, 0};
      if (status == ERROR_SUCCESS) status = SetText(key, u"AdminDest", install);
      if (status == ERROR_SUCCESS) {
        status = SetValue(key, u"Services Version", REG_BINARY, servicesVersion, 4);
      }
      return status;
    }
    // For 2010 this key holds the install path alone; the product version goes under the v14 key
    // in a step of its own.
    if (version == W32SIM_EXCHANGE_2010) return status;
    if (status == ERROR_SUCCESS) {
      // With the minor number below, 2000 reads as 6.0, 2003 as 6.5 and 2007 as 8.0.
      status = SetNumber(key, u"MsiProductMajor", version == W32SIM_EXCHANGE_2007 ? 8 : 6);
    }
    if (status == ERROR_SUCCESS) {
      status = SetNumber(key, u"MsiProductMinor", version == W32SIM_EXCHANGE_2003 ? 5 : 0);
    }
    // A build of zero means that none was given, and the value is then left out rather than
    // written as 0.
    if (status == ERROR_SUCCESS && server->servicePackBuild != 0) {
      status = SetNumber(key, u"ServicePackBuild", server->servicePackBuild);
    }
    return status;
  });
  if (error == ERROR_SUCCESS && version == W32SIM_EXCHANGE_2010) {
    error = WithKey(u"SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup",
                    [](HKEY key) { return SetNumber(key, u"MsiProductMajor", 14); });
  }
  if (error == ERROR_SUCCESS &&
      (version == W32SIM_EXCHANGE_2000 || version == W32SIM_EXCHANGE_2003)) {
    error = WithKey(u"SYSTEM\\CurrentControlSet\\Services\\EXIFS\\Parameters",
                    [&](HKEY key) { return SetText(key, u"DriveLetter", drive); });
  }
  if (error == ERROR_SUCCESS && hasMta) {
    error =
        WithKey(u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeMTA\\Parameters", [&](HKEY key) {
          LSTATUS status = SetText(key, u"MTA database path", mtaDatabase);
          if (status == ERROR_SUCCESS) {
            status = SetText(key, u"MTA Run Directory", mtaRun);
          }
          return status;
        });
    if (error == ERROR_SUCCESS) error = EseMakeFolders(mtaDatabase);
    if (error == ERROR_SUCCESS) error = EseMakeFolders(mtaRun);
  }
  if (error == ERROR_SUCCESS) error = EseMakeFolders(install + u"\\bin");
  if (error != ERROR_SUCCESS) return error;

  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const bool running = server->running != FALSE;
  EsePutService(world, W32SIM_EXCHANGE_ATTENDANT_SERVICE, running, {}, {});
  // Sets the dependency chain: in 5.5 the store depends on the directory service and that on the
  // attendant, while later versions have no directory service here and the store depends on the
  // attendant directly.
  if (version == W32SIM_EXCHANGE_55) {
    EsePutService(world, W32SIM_EXCHANGE_DIRECTORY_SERVICE, running,
                  {W32SIM_EXCHANGE_ATTENDANT_SERVICE}, {});
    EsePutService(world, W32SIM_EXCHANGE_STORE_SERVICE, running,
                  {W32SIM_EXCHANGE_DIRECTORY_SERVICE}, {});
  } else {
    EsePutService(world, W32SIM_EXCHANGE_STORE_SERVICE, running,
                  {W32SIM_EXCHANGE_ATTENDANT_SERVICE}, {});
  }
  if (hasMta) {
    // The folders the MTA service holds. The run directory is added only when it differs from the
    // database folder, ignoring case, so the default layout lists one folder and not the same one
    // twice.
    std::vector<std::u16string> holds = {mtaDatabase};
    if (FoldCase(mtaRun) != FoldCase(mtaDatabase)) holds.push_back(mtaRun);
    EsePutService(world, W32SIM_EXCHANGE_MTA_SERVICE, running,
                  {version == W32SIM_EXCHANGE_55 ? W32SIM_EXCHANGE_DIRECTORY_SERVICE
                                                 : W32SIM_EXCHANGE_ATTENDANT_SERVICE},
                  holds);
  }
  // The 5.5 client library goes into the system folder under the machine's own system root,
  // "C:\Windows" when none is recorded; later versions keep theirs in the install's bin folder.
  if (version == W32SIM_EXCHANGE_55) {
    std::u16string root;
    if (!Utf16FromWtf8(world.files["identity"].Value("machine", "systemRoot", "C:\\Windows"),
                       &root)) {
      return ERROR_INVALID_DATA;
    }
    EsePutModule(world, root + u"\\System32\\edbbcli.dll", {});
  } else {
    EsePutModule(world, install + u"\\bin\\esebcli2.dll", {});
  }
  if (server->binOnPath != FALSE) PutOnPath(world, install + u"\\bin");
  // A file the world does not hold is skipped, as "environment" may be when PATH was not touched.
  // The first failed save ends the loop and its error is returned.
  for (const char* name : {"services", "modules", "environment"}) {
    if (world.files.count(name) == 0) continue;
    if (const DWORD saved = SaveWorldFile(world, name)) return saved;
  }
  return ERROR_SUCCESS;
}
