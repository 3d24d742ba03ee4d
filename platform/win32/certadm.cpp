// The stand-in's certificate server backup library over its storage engine: online backups of
// the certificate authority's database and logs, named as the server's administrative shares,
// and the offline restore that registers the restored files and logs for the service's next
// start.
#include "w32sim/certadm.h"

#include <cstdlib>
#include <cstring>

#include "ese_int.h"

namespace {

using namespace w32sim;

// The world's file of the restore registered for CertSvc's next start.
constexpr char kPendingFile[] = "certsrv";

// A list of names, each after its type unit, as the library hands it out.
HRESULT HandOut(const EseNames& names, WCHAR** list, DWORD* bytes) {
  // A list is flat: for each name its type unit, the name's units and a NUL, then one more NUL to
  // end the list. A single name of five units makes 1 + 5 + 1 + 1 = 8 units, so 16 bytes are
  // reported. An empty list is still a block, of one NUL and 2 bytes.
  std::u16string block;
  for (const auto& [type, name] : names) {
    block.push_back(static_cast<char16_t>(type));
    block += name;
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  const size_t size = block.size() * sizeof(WCHAR);
  // The block belongs to the caller, who gives it back through CertSrvBackupFree. That function
  // calls std::free, so the memory must come from malloc and not from new.
  auto* copy = static_cast<WCHAR*>(std::malloc(size));
  if (copy == nullptr) return EseWin32Error(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(copy, block.data(), size);
  *list = copy;
  *bytes = static_cast<DWORD>(size);
  return 0;
}

// Hands the names out only when the call that gathered them succeeded. On a failure the outputs
// keep the null and 0 that NamesOut gave them, so a caller has nothing to free.
HRESULT HandOutIf(HRESULT result, const EseNames& names, WCHAR** list, DWORD* bytes) {
  return result != 0 ? result : HandOut(names, list, bytes);
}

// The authority of this world, the instance that answers to the certificate annotation, and
// whether its service runs (world lock held).
const EseInstance* Authority(World& world, std::vector<EseInstance>* instances, bool* running) {
  *instances = ReadEseInstances(world);
  // The first instance whose annotation matches after folding is taken. The pointer returned
  // points into the caller's vector, so it is good only while that vector lives unchanged. With no
  // match the result is null and *running is left as it was, which is why callers start it at
  // false.
  for (const EseInstance& instance : *instances) {
    if (FoldBytes(instance.annotation) != FoldBytes(kCertificateAnnotation)) continue;
    *running = EseServiceRuns(world, instance);
    return &instance;
  }
  return nullptr;
}

// Tells whether this world answers to the server name; null and the empty name mean the local
// machine. It takes the world lock itself and drops it on return, so callers must call it before
// they take that lock.
bool Served(LPCWSTR server) {
  if (server == nullptr || *server == u'\0') return true;
  std::u16string name = server;
  // A name may come with the two leading backslashes of a network path: "\\ca1" is looked up as
  // "ca1".
  if (name.starts_with(u"\\\\")) name.erase(0, 2);
  const std::lock_guard<std::mutex> lock(WorldLock());
  return EseServesName(CurrentWorld(), name);
}

// Checks and clears the two outputs of a list call. Every list function runs it before anything
// else, so each later failure leaves a null list of 0 bytes.
bool NamesOut(WCHAR** names, DWORD* bytes) {
  if (names == nullptr || bytes == nullptr) return false;
  *names = nullptr;
  *bytes = 0;
  return true;
}

}  // namespace

namespace w32sim {

void EseServiceStarted(std::string_view service) {
  // Starts of other services are ignored. For the certificate service this is the moment when a
  // restore registered by CertSrvRestoreRegisterComplete takes effect, as both use kPendingFile.
  if (FoldBytes(service) != FoldBytes(kCertificateService)) return;
  const std::lock_guard<std::mutex> engine(EngineLock());
  // A restore that does not replay stays registered for the next start.
  (void)EseTakeRegistered(kPendingFile);
}

}  // namespace w32sim

// Reports through *online whether the authority's service runs. A stopped service, or a world
// without an authority, is a success with FALSE; an error is returned only for a null output, a
// fault of the call or a server name that is not served.
HRESULT CertSrvIsServerOnlineW(LPCWSTR server, BOOL* online) {
  if (online == nullptr) return E_INVALIDARG;
  *online = FALSE;
  const EseCall call("CertSrvIsServerOnlineW");
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  if (!Served(server)) return EseWin32Error(RPC_S_SERVER_UNAVAILABLE);
  const std::lock_guard<std::mutex> lock(WorldLock());
  std::vector<EseInstance> instances;
  bool running = false;
  // Authority has to run before `running` is read, since it is what fills it in; the left side of
  // && is evaluated first.
  if (Authority(CurrentWorld(), &instances, &running) != nullptr && running) *online = TRUE;
  return 0;
}

// Opens a context for an online backup, full or of the logs alone. It needs the authority's
// service running, the reverse of CertSrvRestorePrepareW. *context stays null on every failure,
// and the unfinished record is freed by its unique_ptr.
HRESULT CertSrvBackupPrepareW(LPCWSTR server, ULONG jetFlags, ULONG type, HCSBC* context) {
  if (context == nullptr) return E_INVALIDARG;
  *context = nullptr;
  // The type and the incremental flag must agree: a full backup comes without
  // CSBACKUP_JET_INCREMENTAL and a logs-only backup with it. The two mixed pairs and any other
  // type are refused. Other bits of jetFlags are not looked at.
  const bool logsOnly = type == CSBACKUP_TYPE_LOGS_ONLY;
  if ((type != CSBACKUP_TYPE_FULL && !logsOnly) ||
      (logsOnly != ((jetFlags & CSBACKUP_JET_INCREMENTAL) != 0))) {
    return E_INVALIDARG;
  }
  const EseCall call("CertSrvBackupPrepareW");
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  if (!Served(server)) return EseWin32Error(RPC_S_SERVER_UNAVAILABLE);
  auto record = std::make_unique<W32EseContext>();
  record->annotation = std::string(kCertificateAnnotation);
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    std::vector<EseInstance> instances;
    bool running = false;
    // The instance lives in the local vector, so all that the record needs from it is set up
    // before this block ends.
    const EseInstance* instance = Authority(CurrentWorld(), &instances, &running);
    if (instance == nullptr) return ESE_E_DATABASE_NOT_FOUND;
    if (!running) return ESE_E_SERVICE_NOT_ACTIVE;
    // The three tests from here on concern logs-only backups, and their order decides the error
    // when several apply: circular logging is reported first, then disabled log backups, then the
    // lack of an earlier full backup.
    if (logsOnly && instance->circular) return CSBACKUP_E_CIRCULAR_LOGGING;
    if (logsOnly && instance->noLogBackups) return CSBACKUP_E_LOG_BACKUPS_DISABLED;
    if (logsOnly && !instance->fullBackup) return ESE_E_FULL_BACKUP_REQUIRED;
    EseSetUp(*record, *instance, logsOnly ? ESE_BACKUP_LOGS : ESE_BACKUP_FULL);
  }
  *context = EseAddContext(std::move(record));
  return 0;
}

HRESULT CertSrvBackupGetDatabaseNamesW(HCSBC handle, WCHAR** names, DWORD* bytes) {
  if (!NamesOut(names, bytes)) return E_INVALIDARG;
  EseNames list;
  // The list is passed by reference and read only inside HandOutIf, by which time the client call
  // in the first argument has filled it. The order in which the arguments are evaluated therefore
  // does not matter.
  return HandOutIf(EseClientDatabaseNames("CertSrvBackupGetDatabaseNamesW", handle, &list), list,
                   names, bytes);
}

HRESULT CertSrvBackupOpenFileW(HCSBC handle, LPCWSTR name, DWORD, LARGE_INTEGER* size) {
  if (size == nullptr || name == nullptr) return E_INVALIDARG;
  // The size is cleared first and then written whatever the result, so after a failure it holds 0
  // unless the client call set a length.
  size->QuadPart = 0;
  uint64_t length = 0;
  const HRESULT result = EseClientOpenFile("CertSrvBackupOpenFileW", handle, name, &length);
  size->QuadPart = static_cast<LONGLONG>(length);
  return result;
}

HRESULT CertSrvBackupRead(HCSBC handle, void* buffer, DWORD size, DWORD* read) {
  // A null buffer is refused even for a read of 0 bytes, and before *read is touched.
  if (read == nullptr || buffer == nullptr) return E_INVALIDARG;
  *read = 0;
  // The end of the file is a read of no bytes.
  const HRESULT result = EseClientRead("CertSrvBackupRead", handle, buffer, size, read);
  return result == ESE_END_OF_FILE ? 0 : result;
}

HRESULT CertSrvBackupClose(HCSBC handle) {
  return EseClientClose("CertSrvBackupClose", handle);
}

HRESULT CertSrvBackupGetBackupLogsW(HCSBC handle, WCHAR** names, DWORD* bytes) {
  if (!NamesOut(names, bytes)) return E_INVALIDARG;
  EseNames list;
  return HandOutIf(EseClientLogs("CertSrvBackupGetBackupLogsW", handle, CSBFT_LOG, &list), list,
                   names, bytes);
}

HRESULT CertSrvBackupTruncateLogs(HCSBC handle) {
  return EseClientTruncate("CertSrvBackupTruncateLogs", handle);
}

HRESULT CertSrvBackupEnd(HCSBC handle) {
  return EseClientEnd("CertSrvBackupEnd", handle);
}

// Frees the lists that HandOut allocated. Null is allowed, as std::free ignores it.
void CertSrvBackupFree(void* memory) {
  std::free(memory);
}

// Answers in the same list layout as the backup's name lists, each location after its type unit,
// and the caller frees it with CertSrvBackupFree.
HRESULT CertSrvRestoreGetDatabaseLocationsW(HCSBC handle, WCHAR** locations, DWORD* bytes) {
  if (!NamesOut(locations, bytes)) return E_INVALIDARG;
  EseNames list;
  return HandOutIf(EseClientLocations("CertSrvRestoreGetDatabaseLocationsW", handle, CSBFT_LOG_PATH,
                                      CSBFT_CHECKPOINT_PATH, &list, true),
                   list, locations, bytes);
}

// Opens a context for a full restore, the only type taken. CertSrvRestoreRegisterW and
// CertSrvRestoreRegisterComplete then work on this context, and CertSrvRestoreEnd ends it.
HRESULT CertSrvRestorePrepareW(LPCWSTR server, ULONG type, HCSBC* context) {
  if (context == nullptr) return E_INVALIDARG;
  *context = nullptr;
  if (type != CSRESTORE_TYPE_FULL) return E_INVALIDARG;
  const EseCall call("CertSrvRestorePrepareW");
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  if (!Served(server)) return EseWin32Error(RPC_S_SERVER_UNAVAILABLE);
  auto record = std::make_unique<W32EseContext>();
  record->restore = true;
  record->annotation = std::string(kCertificateAnnotation);
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    std::vector<EseInstance> instances;
    bool running = false;
    const EseInstance* instance = Authority(CurrentWorld(), &instances, &running);
    if (instance == nullptr) return ESE_E_DATABASE_NOT_FOUND;
    // The authority restores offline.
    if (running) return ESE_E_DATABASE_IN_USE;
    // Target and source are the same instance: the authority is restored over itself and not into
    // another instance.
    record->target = instance->name;
    record->source = instance->name;
  }
  *context = EseAddContext(std::move(record));
  return 0;
}

HRESULT CertSrvRestoreRegisterW(HCSBC handle, LPCWSTR checkpointPath, LPCWSTR logPath,
                                CSEDB_RSTMAPW* map, LONG mapCount, LPCWSTR backupLogPath,
                                ULONG lowGeneration, ULONG highGeneration) {
  // A null map is accepted only with a count of 0, which registers no new database names. A
  // negative count is refused here, as the loop below would take it for an empty map.
  if (checkpointPath == nullptr || logPath == nullptr || backupLogPath == nullptr || mapCount < 0 ||
      (map == nullptr && mapCount != 0)) {
    return E_INVALIDARG;
  }
  std::vector<std::u16string> targets;
  for (LONG i = 0; i < mapCount; ++i) {
    // The names are gathered before the handle is used, so a null name anywhere in the map fails
    // the call with nothing registered.
    if (map[i].pwszNewDatabaseName == nullptr) return E_INVALIDARG;
    targets.emplace_back(map[i].pwszNewDatabaseName);
  }
  // No logs: the lowest generation is all ones and the highest 0.
  if (lowGeneration == 0xFFFFFFFFu && highGeneration == 0) lowGeneration = 0;
  // The range includes both ends: 3 to 3 is one log, and 5 to 3 is refused. The pair that means no
  // logs has just become 0 to 0; without that step its low end of all ones would fail this test.
  if (lowGeneration > highGeneration || highGeneration == 0xFFFFFFFFu) return E_INVALIDARG;
  // The logs are looked for when the restore takes effect, at the service's next start.
  return EseClientRegister("CertSrvRestoreRegisterW", handle, logPath, targets, lowGeneration,
                           highGeneration, false);
}

HRESULT CertSrvRestoreRegisterComplete(HCSBC handle, HRESULT restoreState) {
  // The file named here is the one EseServiceStarted takes the restore from. The two must stay the
  // same, or the service's next start would not find the restore.
  return EseClientComplete("CertSrvRestoreRegisterComplete", handle, restoreState, kPendingFile);
}

HRESULT CertSrvRestoreEnd(HCSBC handle) {
  return EseClientRestoreEnd("CertSrvRestoreEnd", handle);
}

// Builds an authority in the world in steps: the engine instance, its database, the registry
// configuration, then the service and the library modules. The first step that fails ends the call
// with its error, and the later steps are not tried.
DWORD W32SimAddCertificateAuthority(LPCWSTR name, LPCWSTR folder, DWORD flags, BOOL running) {
  if (name == nullptr || *name == u'\0' || folder == nullptr || *folder == u'\0') {
    return ERROR_INVALID_PARAMETER;
  }
  // W32SIM_ESE_CERTIFICATE is added to whatever flags the caller gave, so the instance is marked
  // as a certificate authority's in every case.
  if (const DWORD error =
          W32SimAddEseInstance(name, folder, u"edb", W32SIM_ESE_CERTIFICATE | flags)) {
    return error;
  }
  // The authority's database takes a GUID of its name's first units.
  GUID guid{0xCE27, 0x5E7, 0xDB, {}};
  const std::u16string authority = name;
  // Each unit gives its low byte, and a name shorter than eight units leaves the rest zero: "CA"
  // gives 43 41 and then six zero bytes.
  for (size_t i = 0; i < sizeof guid.Data4 && i < authority.size(); ++i) {
    guid.Data4[i] = static_cast<uint8_t>(authority[i]);
  }
  // The file list ends with two NULs, the one appended here and the one c_str() adds. For the
  // folder C:\CA and the name Corp its single entry is C:\CA\Corp.edb.
  const std::u16string files = std::u16string(folder) + u"\\" + authority + u".edb" + u'\0';
  if (const DWORD error = W32SimAddEseDatabase(name, name, &guid, files.c_str(), TRUE)) {
    return error;
  }
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                   u"SYSTEM\\CurrentControlSet\\Services\\CertSvc\\Configuration",
                                   0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  // A REG_SZ value is sized in bytes and counts its terminator: "Corp" is stored as (4 + 1) * 2 =
  // 10 bytes.
  const auto text = [key](const char16_t* value, const std::u16string& data) {
    return RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
  };
  status = text(u"DBDirectory", folder);
  if (status == ERROR_SUCCESS) status = text(u"Active", authority);
  // The key is closed before the status is looked at, so a failed write does not leave it open.
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  // The lock is taken only for the direct changes to the world below. The instance, database and
  // registry calls above are made without it.
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  std::u16string root;
  // The world keeps its text as WTF-8 while the module paths are UTF-16. A root that does not
  // convert ends the call before the service or a module is added.
  if (!Utf16FromWtf8(world.files["identity"].Value("machine", "systemRoot", "C:\\Windows"),
                     &root)) {
    return ERROR_INVALID_DATA;
  }
  // The service name is widened byte by byte, which is right for ASCII text only.
  EsePutService(world, std::u16string(kCertificateService.begin(), kCertificateService.end()),
                running != FALSE, {}, {});
  EsePutModule(
      world, root + u"\\System32\\certadm.dll",
      {"CertSrvIsServerOnlineW", "CertSrvBackupPrepareW", "CertSrvBackupOpenFileW",
       "CertSrvBackupRead", "CertSrvBackupClose", "CertSrvBackupGetDatabaseNamesW",
       "CertSrvRestoreGetDatabaseLocationsW", "CertSrvBackupGetBackupLogsW", "CertSrvBackupFree",
       "CertSrvBackupTruncateLogs", "CertSrvBackupEnd", "CertSrvRestorePrepareW",
       "CertSrvRestoreRegisterW", "CertSrvRestoreRegisterComplete", "CertSrvRestoreEnd"});
  EsePutModule(world, root + u"\\System32\\edbbcli.dll", {});
  // The service and the modules were changed in memory so far; this writes both files out and
  // stops at the first that cannot be saved.
  for (const char* file : {"services", "modules"}) {
    if (const DWORD saved = SaveWorldFile(world, file)) return saved;
  }
  return ERROR_SUCCESS;
}
