// The stand-in's directory service backup client over its storage engine: the online backup of
// a domain controller's directory, names as the server's administrative shares, the expiry
// token, and the offline restore that is registered at its completion and takes effect at the
// directory's next start.
#include "w32sim/ntdsbcli.h"

#include <cstdlib>
#include <cstring>

#include "ese_int.h"
#include "w32sim/registry.h"

namespace {

using namespace w32sim;

// Checks the callers' arguments and the directory's state, then leaves contexts, file reading and
// log handling to the shared EseClient functions. A backup starts at DsBackupPrepareW, which needs
// the directory online and hands out a context and a token; a restore starts at DsRestorePrepareW,
// which needs it stopped and takes that token back. The restore's completion stores it under the
// pending file's name, and W32SimSetDirectoryRestoreMode applies it when the mode is switched off.
// W32SimAddDirectory sets up the instance, database and service the other calls look for.
constexpr char16_t kDirectoryInstanceWide[] = u"NTDS";
constexpr char16_t kDirectoryPrefix[] = u"edb";
// Only the four letters are written and compared; the closing null is not part of the token.
constexpr char kTokenMagic[] = "DSXT";
// DsRestoreRegisterComplete and W32SimSetDirectoryRestoreMode must pass the same name, or a
// registered restore would not be found at the directory's start.
constexpr char kPendingFile[] = "ntds";
constexpr char kDomainController[] = "2";
constexpr char16_t kParametersKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Ntds\\Parameters";
constexpr char16_t kSafeBootKey[] = u"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Option";
// GetSystemMetrics reads this value back from the same key and answers 1 for it.
constexpr DWORD kRestoreModeValue = 3;
constexpr GUID kDirectoryGuid = {0x4E544453, 0x1, 0x1, {0x4E, 0x54, 0x44, 0x53, 0, 0, 0, 1}};
constexpr uint32_t kNoLowLog = 0xFFFFFFFF;

// A null or empty server name means the local machine and is accepted without a lookup.
bool ServedServer(World& world, LPCWSTR server) {
  return server == nullptr || *server == u'\0' || EseServesName(world, server);
}

// The directory's instance; null when the machine has none (world lock held).
const EseInstance* Directory(const std::vector<EseInstance>& instances) {
  // The directory is known by its annotation, compared without regard to case, and not by its
  // instance name. The result points into the caller's vector, so that vector must outlive it.
  for (const EseInstance& instance : instances) {
    if (FoldBytes(instance.annotation) == FoldBytes(kDirectoryAnnotation)) return &instance;
  }
  return nullptr;
}

// The subscript adds an empty "version" file to the world where there is none, so the world cannot
// be const here.
bool IsDomainController(World& world) {
  return world.files["version"].Value("version", "product") == kDomainController;
}

// Online: a domain controller whose directory's service runs (world lock held).
bool Online(World& world) {
  const std::vector<EseInstance> instances = ReadEseInstances(world);
  const EseInstance* directory = Directory(instances);
  return IsDomainController(world) && directory != nullptr && EseServiceRuns(world, *directory);
}

// A list of names, each after its type unit, as the client hands it out.
HRESULT HandOut(const std::vector<std::pair<BYTE, std::u16string>>& names, LPWSTR* list,
                DWORD* bytes) {
  // The type goes in as one UTF-16 unit before the name. A single name "abc" makes 1 + 3 + 1 units
  // and the list's own end one more: 6 units, 12 bytes. An empty list is one null unit, 2 bytes.
  std::u16string block;
  for (const auto& [type, name] : names) {
    block.push_back(static_cast<char16_t>(type));
    block += name;
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  const size_t size = block.size() * sizeof(char16_t);
  // Allocated with malloc because the caller owns the block and gives it back through
  // DsBackupFree, which calls free.
  auto* copy = static_cast<char16_t*>(std::malloc(size));
  if (copy == nullptr) return EseWin32Error(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(copy, block.data(), size);
  *list = copy;
  *bytes = static_cast<DWORD>(size);
  return 0;
}

// Writes the low byte first whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
// GetU32 reads it back the same way.
void PutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t GetU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The token: "DSXT", the directory's instance id and the generation at the backup's prepare.
HRESULT MakeToken(const EseInstance& instance, void** token, DWORD* tokenBytes) {
  // The layout is the magic at 0, the instance id at 4, the generation at 8 and zero at 12.
  // TokenOf relies on the first two places, so both must change together.
  auto* bytes = static_cast<uint8_t*>(std::malloc(DS_TOKEN_BYTES));
  if (bytes == nullptr) return EseWin32Error(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(bytes, kTokenMagic, 4);
  PutU32(bytes + 4, static_cast<uint32_t>(instance.id));
  PutU32(bytes + 8, instance.generation);
  PutU32(bytes + 12, 0);
  *token = bytes;
  *tokenBytes = DS_TOKEN_BYTES;
  return 0;
}

// The length is compared first, so nothing is read from a token of another size. After that the
// magic and the instance id decide; the generation is not compared.
bool TokenOf(const EseInstance& instance, const void* token, DWORD tokenBytes) {
  if (token == nullptr || tokenBytes != DS_TOKEN_BYTES) return false;
  const auto* bytes = static_cast<const uint8_t*>(token);
  return std::memcmp(bytes, kTokenMagic, 4) == 0 &&
         GetU32(bytes + 4) == static_cast<uint32_t>(instance.id);
}

// The world's "ntds" file holds the restore registered for the next start.

LSTATUS WithKey(const char16_t* path, LSTATUS (*fill)(HKEY, const void*), const void* user) {
  // Opens the key, or creates it where it is absent, runs the callback on it and closes it
  // whatever the callback returns. The callback is a plain function pointer, so lambdas passed
  // here cannot capture and get their data through the user pointer.
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                   &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = fill(key, user);
  RegCloseKey(key);
  return status;
}

// The size counts the closing null, as a REG_SZ value expects: "ab" is stored as 6 bytes.
LSTATUS SetText(HKEY key, const char16_t* name, const std::u16string& text) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// The folder of a file's path.
std::u16string FolderOf(const std::u16string& path) {
  // The separator is not kept, and a bare file name gives an empty folder: "C:\NTDS\ntds.dit"
  // gives "C:\NTDS", "ntds.dit" gives nothing.
  const size_t at = path.find_last_of(u"\\/");
  return at == std::u16string::npos ? std::u16string() : path.substr(0, at);
}

}  // namespace

// The answer is set to FALSE before anything can fail, so a caller that ignores the result does
// not read an old value.
HRESULT DsIsNTDSOnlineW(LPCWSTR server, BOOL* online) {
  if (online == nullptr) return E_INVALIDARG;
  *online = FALSE;
  const EseCall call("DsIsNTDSOnlineW");
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (!ServedServer(world, server)) return EseWin32Error(RPC_S_SERVER_UNAVAILABLE);
  *online = Online(world) ? TRUE : FALSE;
  return 0;
}

HRESULT DsBackupPrepareW(LPCWSTR server, ULONG, ULONG type, void** token, DWORD* tokenBytes,
                         HDSBC* context) {
  if (context == nullptr || token == nullptr || tokenBytes == nullptr) return E_INVALIDARG;
  *context = nullptr;
  *token = nullptr;
  *tokenBytes = 0;
  // Only full and log backups are taken; another type fails before the call is entered or a
  // context is made.
  if (type != DS_BACKUP_FULL && type != DS_BACKUP_LOGS) return E_INVALIDARG;
  const EseCall call("DsBackupPrepareW");
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  auto record = std::make_unique<W32EseContext>();
  record->annotation = kDirectoryAnnotation;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (!ServedServer(world, server)) return EseWin32Error(RPC_S_SERVER_UNAVAILABLE);
    // Online has also proved, under this same lock, that the directory's instance exists, which is
    // why the pointer below is used without a null test.
    if (!Online(world)) return DS_E_NOT_ONLINE;
    const std::vector<EseInstance> instances = ReadEseInstances(world);
    const EseInstance* directory = Directory(instances);
    // A log backup needs logs that were kept since a full backup: circular logging overwrites
    // them, and without an earlier full backup there is nothing for them to build on.
    if (type == DS_BACKUP_LOGS && directory->circular) return ESE_E_CIRCULAR_LOGGING;
    if (type == DS_BACKUP_LOGS && !directory->fullBackup) return ESE_E_FULL_BACKUP_REQUIRED;
    // The token is made after the last check that can refuse the backup. No later step returns an
    // error, so a caller never gets a failure together with a token to free.
    if (const HRESULT error = MakeToken(*directory, token, tokenBytes)) return error;
    EseSetUp(*record, *directory, type == DS_BACKUP_FULL ? ESE_BACKUP_FULL : ESE_BACKUP_LOGS);
  }
  *context = EseAddContext(std::move(record));
  return 0;
}

// Clears both outputs before the engine is asked, so after a failure the caller holds a null list
// that needs no freeing.
HRESULT DsBackupGetDatabaseNamesW(HDSBC handle, LPWSTR* names, DWORD* bytes) {
  if (names == nullptr || bytes == nullptr) return E_INVALIDARG;
  *names = nullptr;
  *bytes = 0;
  EseNames list;
  if (const HRESULT error = EseClientDatabaseNames("DsBackupGetDatabaseNamesW", handle, &list)) {
    return error;
  }
  return HandOut(list, names, bytes);
}

HRESULT DsBackupOpenFileW(HDSBC handle, LPCWSTR name, DWORD, uint64_t* size) {
  if (size == nullptr || name == nullptr) return E_INVALIDARG;
  *size = 0;
  return EseClientOpenFile("DsBackupOpenFileW", handle, name, size);
}

HRESULT DsBackupRead(HDSBC handle, void* buffer, DWORD size, DWORD* read) {
  if (read == nullptr || buffer == nullptr) return E_INVALIDARG;
  *read = 0;
  return EseClientRead("DsBackupRead", handle, buffer, size, read);
}

HRESULT DsBackupClose(HDSBC handle) {
  return EseClientClose("DsBackupClose", handle);
}

// Both kinds of list leave through HandOut, so a caller parses log names like database names; here
// DS_TYPE_LOG is passed as the type for the entries.
HRESULT DsBackupGetBackupLogsW(HDSBC handle, LPWSTR* names, DWORD* bytes) {
  if (names == nullptr || bytes == nullptr) return E_INVALIDARG;
  *names = nullptr;
  *bytes = 0;
  EseNames list;
  if (const HRESULT error = EseClientLogs("DsBackupGetBackupLogsW", handle, DS_TYPE_LOG, &list)) {
    return error;
  }
  return HandOut(list, names, bytes);
}

HRESULT DsBackupTruncateLogs(HDSBC handle) {
  return EseClientTruncate("DsBackupTruncateLogs", handle);
}

HRESULT DsBackupEnd(HDSBC handle) {
  return EseClientEnd("DsBackupEnd", handle);
}

// Releases what HandOut and MakeToken allocated, so the lists and the token alike. A null pointer
// is accepted, as free ignores it.
void DsBackupFree(void* memory) {
  std::free(memory);
}

HRESULT DsRestorePrepareW(LPCWSTR server, ULONG, const void* token, DWORD tokenBytes,
                          HDSBC* context) {
  if (context == nullptr) return E_INVALIDARG;
  *context = nullptr;
  const EseCall call("DsRestorePrepareW");
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  auto record = std::make_unique<W32EseContext>();
  record->restore = true;
  record->annotation = kDirectoryAnnotation;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (!ServedServer(world, server)) return EseWin32Error(RPC_S_SERVER_UNAVAILABLE);
    const std::vector<EseInstance> instances = ReadEseInstances(world);
    const EseInstance* directory = Directory(instances);
    if (directory == nullptr || !IsDomainController(world)) return ESE_E_DATABASE_NOT_FOUND;
    // The reverse of the backup's condition: the database files can be replaced only while the
    // directory's service is stopped.
    if (EseServiceRuns(world, *directory)) return DS_E_ONLINE;
    // Tested last, so a running directory reports DS_E_ONLINE even when the token is bad too.
    if (!TokenOf(*directory, token, tokenBytes)) return DS_E_BAD_TOKEN;
    // Target and source are the same instance, since the directory is restored onto itself.
    record->target = directory->name;
    record->source = directory->name;
  }
  *context = EseAddContext(std::move(record));
  return 0;
}

HRESULT DsRestoreGetDatabaseLocationsW(HDSBC handle, LPWSTR* locations, DWORD* bytes) {
  if (locations == nullptr || bytes == nullptr) return E_INVALIDARG;
  *locations = nullptr;
  *bytes = 0;
  EseNames list;
  if (const HRESULT error = EseClientLocations(
          "DsRestoreGetDatabaseLocationsW", handle, static_cast<BYTE>(DS_LOCATION_LOG_PATH),
          static_cast<BYTE>(DS_LOCATION_CHECKPOINT_PATH), &list)) {
    return error;
  }
  return HandOut(list, locations, bytes);
}

HRESULT DsRestoreRegisterW(HDSBC handle, LPCWSTR, LPCWSTR logPath, const DS_RESTORE_MAP* map,
                           DWORD mapCount, LPCWSTR, ULONG lowGeneration, ULONG highGeneration) {
  // A restore without logs names the empty range as the layer counts it.
  if (lowGeneration == kNoLowLog && highGeneration == 0) lowGeneration = 0;
  // Ranges 0 to 0 (no logs) and 5 to 9 pass; 9 to 5 fails as reversed, and 0 to 3 fails because
  // generation 0 stands only for the empty range. A null map is accepted only with a count of
  // zero.
  if (logPath == nullptr || (map == nullptr && mapCount != 0) || lowGeneration > highGeneration ||
      (lowGeneration == 0 && highGeneration != 0)) {
    return E_INVALIDARG;
  }
  // The new names are copied before the engine is called, and one null name refuses the whole map
  // with nothing registered.
  std::vector<std::u16string> targets;
  for (DWORD i = 0; i < mapCount; ++i) {
    if (map[i].newDatabaseName == nullptr) return E_INVALIDARG;
    targets.emplace_back(map[i].newDatabaseName);
  }
  // The logs are looked for when the restore takes effect, at the directory's next start.
  return EseClientRegister("DsRestoreRegisterW", handle, logPath, targets, lowGeneration,
                           highGeneration, false);
}

// The pending file's name makes this a deferred restore: it is stored there and waits for
// W32SimSetDirectoryRestoreMode(FALSE).
HRESULT DsRestoreRegisterComplete(HDSBC handle, HRESULT restoreState) {
  return EseClientComplete("DsRestoreRegisterComplete", handle, restoreState, kPendingFile);
}

HRESULT DsRestoreEnd(HDSBC handle) {
  return EseClientRestoreEnd("DsRestoreEnd", handle);
}

DWORD W32SimAddDirectory(const W32SIM_DIRECTORY* directory) {
  if (directory == nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string root;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    // The lock is held just for this lookup and released before the folder and engine calls below;
    // it is taken again once they and the registry are done.
    if (!Utf16FromWtf8(
            CurrentWorld().files["identity"].Value("machine", "systemRoot", "C:\\Windows"),
            &root)) {
      return ERROR_INVALID_DATA;
    }
  }
  // With the default root the database is C:\Windows\NTDS\ntds.dit and the logs go to
  // C:\Windows\NTDS, unless the caller names its own paths.
  const std::u16string database =
      directory->databaseFile != nullptr ? directory->databaseFile : root + u"\\NTDS\\ntds.dit";
  const std::u16string logs =
      directory->logPath != nullptr ? directory->logPath : FolderOf(database);
  // Reached with an empty path when the database is a bare file name and no log path was given.
  if (logs.empty()) return ERROR_INVALID_PARAMETER;
  if (const DWORD error = EseMakeFolders(FolderOf(database))) return error;
  if (const DWORD error = W32SimAddEseInstance(kDirectoryInstanceWide, logs.c_str(),
                                               kDirectoryPrefix, W32SIM_ESE_DIRECTORY)) {
    return error;
  }
  // The added null and the one c_str supplies end the list twice, so it reads as a list of one
  // file.
  const std::u16string files = database + u'\0';
  if (const DWORD error = W32SimAddEseDatabase(kDirectoryInstanceWide, u"ntds", &kDirectoryGuid,
                                               files.c_str(), TRUE)) {
    return error;
  }
  if (directory->registryValues != FALSE) {
    // Carries both paths through WithKey's user pointer, as the callback cannot capture them.
    struct Values {
      std::u16string database, logs;
    } values{database, logs};
    const LSTATUS status = WithKey(
        kParametersKey,
        [](HKEY key, const void* user) -> LSTATUS {
          const auto* given = static_cast<const Values*>(user);
          const LSTATUS set = SetText(key, u"DSA Database file", given->database);
          return set != ERROR_SUCCESS ? set : SetText(key, u"Database log files path", given->logs);
        },
        &values);
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  Section* version = nullptr;
  for (Section& section : world.files["version"].sections) {
    if (section.name == "version") version = &section;
  }
  // The pointer is taken again after push_back, since the vector may move its sections when it
  // grows.
  if (version == nullptr) {
    world.files["version"].sections.push_back({"version", {}});
    version = &world.files["version"].sections.back();
  }
  bool product = false;
  // Every "product" entry is rewritten rather than just the first, so a file with duplicates
  // cannot still name another product.
  for (Entry& entry : version->entries) {
    if (entry.key != "product") continue;
    entry.value = kDomainController;
    product = true;
  }
  if (!product) version->entries.push_back({"product", kDomainController});
  EsePutService(world, kDirectoryInstanceWide, true, {}, {});
  const std::u16string system = root + u"\\System32\\";
  EsePutModule(world, system + u"ntdsbcli.dll", {});
  // Compared in folded case, so a client library listed as "EDBBCLI.DLL" counts as present and its
  // entry stays as it is.
  const std::string client = FoldBytes(Wtf8FromUtf16(system + u"edbbcli.dll"));
  bool hasClient = false;
  for (const Section& section : world.files["modules"].sections) {
    hasClient = hasClient || FoldBytes(section.name) == client;
  }
  if (!hasClient) EsePutModule(world, system + u"edbbcli.dll", {});
  // The first failed save ends the loop; files saved before it stay saved, and the world in memory
  // keeps all the changes.
  for (const char* name : {"version", "services", "modules"}) {
    if (const DWORD saved = SaveWorldFile(world, name)) return saved;
  }
  return ERROR_SUCCESS;
}

DWORD W32SimSetDirectoryRestoreMode(BOOL on) {
  const LSTATUS status = WithKey(
      kSafeBootKey,
      [](HKEY key, const void* user) -> LSTATUS {
        if (*static_cast<const BOOL*>(user) != FALSE) {
          return RegSetValueExW(key, u"OptionValue", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&kRestoreModeValue),
                                sizeof kRestoreModeValue);
        }
        // An absent value already means the mode is off, so switching it off twice succeeds.
        const LSTATUS removed = RegDeleteValueW(key, u"OptionValue");
        return removed == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : removed;
      },
      &on);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  // The engine lock is taken before the world lock, and the world lock is not yet held while the
  // registered restore is applied. Keep this order in other code that needs both.
  const std::lock_guard<std::mutex> engine(EngineLock());
  // The directory's start takes the registered restore first; one that does not replay keeps
  // the directory down.
  if (on == FALSE) {
    // Returning here leaves the service's entry untouched, so a failed restore does not mark the
    // directory as running. The safe-boot value is already gone by then.
    if (const DWORD error = EseTakeRegistered(kPendingFile)) return error;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  // The service runs exactly when the restore mode is off, which is the state Online and
  // DsRestorePrepareW test.
  EsePutService(world, kDirectoryInstanceWide, on == FALSE, {}, {});
  return SaveWorldFile(world, "services");
}
