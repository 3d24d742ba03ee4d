// The stand-in's Exchange 5.5 backup client over its storage engine: backups of a database
// named by its annotation, files named as the server's administrative shares, and the offline
// restore that registers the restored files and logs and replays them at its completion.
#include "w32sim/edbbcli.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ese_int.h"

namespace {

using namespace w32sim;

std::u16string FromAnsi(LPCSTR text) {
  std::u16string out;
  if (text == nullptr) return out;
  const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (units <= 1) return out;
  out.resize(static_cast<size_t>(units));
  MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), units);
  out.pop_back();
  return out;
}

std::string ToAnsi(const std::u16string& text) {
  const int bytes = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();
  return out;
}

// "C:\dir" as the server's administrative share "\\SERVER\C$\dir".
std::u16string Share(const std::u16string& machine, const std::u16string& local) {
  if (local.size() < 2 || local[1] != u':') return local;
  return u"\\\\" + machine + u"\\" + local[0] + u"$" + local.substr(2);
}

// A path of this server's administrative share as the local path; a local path as it is;
// empty for any other.
std::u16string Local(World& world, const std::u16string& path) {
  if (!path.starts_with(u"\\\\")) return path;
  const size_t host = path.find(u'\\', 2);
  if (host == std::u16string::npos || !EseServesName(world, path.substr(2, host - 2)) ||
      path.size() < host + 3 || path[host + 2] != u'$') {
    return {};
  }
  return std::u16string(1, path[host + 1]) + u":" + path.substr(host + 3);
}

// A list of names, each after its type byte, as the client hands it out.
HRESULT HandOut(const std::vector<std::pair<BYTE, std::u16string>>& names, LPSTR* list,
                DWORD* bytes) {
  std::string block;
  for (const auto& [type, name] : names) {
    block.push_back(static_cast<char>(type));
    block += ToAnsi(name);
    block.push_back('\0');
  }
  block.push_back('\0');
  auto* copy = static_cast<char*>(std::malloc(block.size()));
  if (copy == nullptr) return EseWin32Error(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(copy, block.data(), block.size());
  *list = copy;
  *bytes = static_cast<DWORD>(block.size());
  return 0;
}

// The instance's database files as shares, each typed by its place among them.
std::vector<std::pair<BYTE, std::u16string>> DatabaseFiles(const EseInstance& instance,
                                                           const std::u16string& machine) {
  std::vector<std::pair<BYTE, std::u16string>> list;
  for (const EseDatabase& database : instance.databases) {
    for (const std::u16string& file : database.files) {
      list.emplace_back(static_cast<BYTE>(EDB_TYPE_DATABASE + list.size() + 1),
                        Share(machine, file));
    }
  }
  return list;
}

// The instance that answers to an annotation.
EseInstance* Annotated(std::vector<EseInstance>& instances, std::string_view annotation) {
  for (EseInstance& instance : instances) {
    if (FoldBytes(instance.annotation) == FoldBytes(annotation)) return &instance;
  }
  return nullptr;
}

W32EseContext* Context(HBC handle, bool restore) {
  W32EseContext* context = EseFindContext(handle);
  return context != nullptr && context->restore == restore ? context : nullptr;
}

// The instance a context works on, with the machine's name for its shares.
HRESULT Instance(const W32EseContext& context, std::vector<EseInstance>* instances,
                 EseInstance** instance, std::u16string* machine) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  *instances = ReadEseInstances(world);
  *instance = FindEseInstance(*instances, context.restore ? context.target : context.instance);
  Utf16FromWtf8(EseMachineName(world), machine);
  return *instance == nullptr ? ESE_E_DATABASE_NOT_FOUND : 0;
}

bool ServedServer(LPCSTR server) {
  if (server == nullptr || *server == '\0') return true;
  const std::u16string name = FromAnsi(server);
  const std::lock_guard<std::mutex> lock(WorldLock());
  return EseServesName(CurrentWorld(), name);
}

}  // namespace

HRESULT HrBackupPrepareA(LPCSTR server, LPCSTR annotation, DWORD, DWORD type, HBC* context) {
  if (context == nullptr) return E_INVALIDARG;
  *context = nullptr;
  if (annotation == nullptr || (type != EDB_BACKUP_FULL && type != EDB_BACKUP_LOGS)) {
    return E_INVALIDARG;
  }
  const EseCall call("HrBackupPrepareA");
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  if (!ServedServer(server)) return EseWin32Error(RPC_S_SERVER_UNAVAILABLE);
  auto record = std::make_unique<W32EseContext>();
  record->annotation = Wtf8FromUtf16(FromAnsi(annotation));
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    std::vector<EseInstance> instances = ReadEseInstances(world);
    const EseInstance* instance = Annotated(instances, record->annotation);
    if (instance == nullptr) return ESE_E_DATABASE_NOT_FOUND;
    if (!EseServiceRuns(world, *instance)) return ESE_E_SERVICE_NOT_ACTIVE;
    if (type == EDB_BACKUP_LOGS && instance->circular) return EDB_E_CIRCULAR_LOGGING;
    if (type == EDB_BACKUP_LOGS && instance->noLogBackups) return EDB_E_LOG_BACKUPS_DISABLED;
    EseSetUp(*record, *instance, type == EDB_BACKUP_FULL ? ESE_BACKUP_FULL : ESE_BACKUP_LOGS);
  }
  *context = EseAddContext(std::move(record));
  return 0;
}

HRESULT HrBackupGetDatabaseNamesA(HBC handle, LPSTR* names, DWORD* bytes) {
  if (names == nullptr || bytes == nullptr) return E_INVALIDARG;
  *names = nullptr;
  *bytes = 0;
  const EseCall call("HrBackupGetDatabaseNamesA");
  W32EseContext* context = Context(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  if (!context->setUp || context->type != ESE_BACKUP_FULL) return ESE_E_OUT_OF_ORDER;
  std::vector<EseInstance> instances;
  EseInstance* instance = nullptr;
  std::u16string machine;
  if (const HRESULT error = Instance(*context, &instances, &instance, &machine)) return error;
  return HandOut(DatabaseFiles(*instance, machine), names, bytes);
}

HRESULT HrBackupOpenFileA(HBC handle, LPCSTR name, DWORD, uint64_t* size) {
  if (size == nullptr || name == nullptr) return E_INVALIDARG;
  *size = 0;
  const EseCall call("HrBackupOpenFileA");
  W32EseContext* context = Context(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  if (context->current != nullptr) return ESE_E_OUT_OF_ORDER;
  const std::u16string given = FromAnsi(name);
  std::u16string path;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    path = Local(CurrentWorld(), given);
  }
  if (path.empty()) return E_INVALIDARG;
  HANDLE file = nullptr;
  if (const HRESULT error = EseOpenForBackup(*context, path, &file, size)) return error;
  context->current = file;
  return 0;
}

HRESULT HrBackupRead(HBC handle, void* buffer, DWORD size, DWORD* read) {
  if (read == nullptr || buffer == nullptr) return E_INVALIDARG;
  *read = 0;
  const EseCall call("HrBackupRead");
  W32EseContext* context = Context(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  if (context->current == nullptr) return ESE_E_OUT_OF_ORDER;
  return EseReadForBackup(context->current, buffer, size, read);
}

HRESULT HrBackupClose(HBC handle) {
  const EseCall call("HrBackupClose");
  W32EseContext* context = Context(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  if (context->current == nullptr) return ESE_E_OUT_OF_ORDER;
  context->files.erase(context->current);
  CloseHandle(context->current);
  context->current = nullptr;
  return call.fault != ERROR_SUCCESS ? EseFaultCode(call.fault) : 0;
}

HRESULT HrBackupGetBackupLogsA(HBC handle, LPSTR* names, DWORD* bytes) {
  if (names == nullptr || bytes == nullptr) return E_INVALIDARG;
  *names = nullptr;
  *bytes = 0;
  const EseCall call("HrBackupGetBackupLogsA");
  W32EseContext* context = Context(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  std::vector<std::u16string> logs;
  if (const HRESULT error = EseListLogs(*context, &logs)) return error;
  std::u16string machine;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    Utf16FromWtf8(EseMachineName(CurrentWorld()), &machine);
  }
  std::vector<std::pair<BYTE, std::u16string>> list;
  for (const std::u16string& log : logs) list.emplace_back(EDB_TYPE_LOG, Share(machine, log));
  return HandOut(list, names, bytes);
}

HRESULT HrBackupTruncateLogs(HBC handle) {
  const EseCall call("HrBackupTruncateLogs");
  W32EseContext* context = Context(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  return EseTruncateListed(*context);
}

HRESULT HrBackupEnd(HBC handle) {
  const EseCall call("HrBackupEnd");
  W32EseContext* context = Context(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  // A backup whose logs were listed ended whole.
  const HRESULT ended = context->setUp ? EseEndInstance(*context, context->listed) : 0;
  EseDropContext(handle);
  return call.fault != ERROR_SUCCESS ? EseFaultCode(call.fault) : ended;
}

void BackupFree(void* memory) {
  std::free(memory);
}

HRESULT HrRestorePrepareA(LPCSTR server, LPCSTR annotation, HBC* context) {
  if (context == nullptr) return E_INVALIDARG;
  *context = nullptr;
  if (annotation == nullptr) return E_INVALIDARG;
  const EseCall call("HrRestorePrepareA");
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  if (!ServedServer(server)) return EseWin32Error(RPC_S_SERVER_UNAVAILABLE);
  auto record = std::make_unique<W32EseContext>();
  record->restore = true;
  record->annotation = Wtf8FromUtf16(FromAnsi(annotation));
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    std::vector<EseInstance> instances = ReadEseInstances(world);
    const EseInstance* instance = Annotated(instances, record->annotation);
    if (instance == nullptr) return ESE_E_DATABASE_NOT_FOUND;
    // 5.5 restores offline: the database's service stopped, the attendant running.
    if (EseServiceRuns(world, *instance)) return ESE_E_DATABASE_IN_USE;
    if (ServiceStateOf(world, "MSExchangeSA") != SERVICE_RUNNING) return ESE_E_SERVICE_NOT_ACTIVE;
    record->target = instance->name;
    record->source = instance->name;
  }
  *context = EseAddContext(std::move(record));
  return 0;
}

HRESULT HrRestoreGetDatabaseLocationsA(HBC handle, LPSTR* locations, DWORD* bytes) {
  if (locations == nullptr || bytes == nullptr) return E_INVALIDARG;
  *locations = nullptr;
  *bytes = 0;
  const EseCall call("HrRestoreGetDatabaseLocationsA");
  W32EseContext* context = Context(handle, true);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  std::vector<EseInstance> instances;
  EseInstance* instance = nullptr;
  std::u16string machine;
  if (const HRESULT error = Instance(*context, &instances, &instance, &machine)) return error;
  std::vector<std::pair<BYTE, std::u16string>> list = DatabaseFiles(*instance, machine);
  list.emplace_back(EDB_LOCATION_LOG_PATH, Share(machine, instance->logPath));
  list.emplace_back(EDB_LOCATION_CHECKPOINT_PATH, Share(machine, instance->systemPath));
  return HandOut(list, locations, bytes);
}

HRESULT HrRestoreRegisterA(HBC handle, LPCSTR, LPCSTR logPath, const EDB_RESTORE_MAP* map,
                           DWORD mapCount, LPCSTR, DWORD lowGeneration, DWORD highGeneration) {
  if (logPath == nullptr || (map == nullptr && mapCount != 0) || lowGeneration > highGeneration) {
    return E_INVALIDARG;
  }
  const EseCall call("HrRestoreRegisterA");
  W32EseContext* context = Context(handle, true);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  std::vector<EseInstance> instances;
  EseInstance* instance = nullptr;
  std::u16string machine;
  if (const HRESULT error = Instance(*context, &instances, &instance, &machine)) return error;
  // The names in this machine's code page first: its conversions take the world lock.
  const std::u16string givenFolder = FromAnsi(logPath);
  std::vector<std::u16string> given;
  for (DWORD i = 0; i < mapCount; ++i) given.push_back(FromAnsi(map[i].newDatabaseName));
  std::u16string folder;
  std::vector<std::u16string> restored;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    folder = Local(world, givenFolder);
    for (const std::u16string& name : given) {
      const std::u16string path = Local(world, name);
      bool known = false;
      for (const EseDatabase& database : instance->databases) {
        for (const std::u16string& file : database.files) {
          known = known || FoldCase(file) == FoldCase(path);
        }
      }
      if (!known) return E_INVALIDARG;
      restored.push_back(path);
    }
  }
  if (folder.empty()) return E_INVALIDARG;
  while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  if (lowGeneration != 0) {
    const std::map<uint32_t, std::u16string> logs = EseClosedLogs(folder, instance->prefix);
    for (DWORD generation = lowGeneration; generation <= highGeneration; ++generation) {
      if (logs.count(generation) == 0) return ESE_E_LOG_SEQUENCE;
    }
  }
  context->registered = true;
  context->registeredLogPath = folder;
  context->lowGeneration = lowGeneration;
  context->highGeneration = highGeneration;
  context->restored = std::move(restored);
  return 0;
}

HRESULT HrRestoreRegisterComplete(HBC handle, HRESULT restoreState) {
  const EseCall call("HrRestoreRegisterComplete");
  W32EseContext* context = Context(handle, true);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  if (!context->registered) return ESE_E_OUT_OF_ORDER;
  if (restoreState != 0) return 0;
  std::vector<EseInstance> instances;
  EseInstance* instance = nullptr;
  std::u16string machine;
  if (const HRESULT error = Instance(*context, &instances, &instance, &machine)) return error;
  // Each restored database takes the changes its logs hold for it.
  std::vector<std::pair<GUID, std::vector<std::u16string>>> targets;
  for (const EseDatabase& database : instance->databases) {
    const bool restored = std::any_of(database.files.begin(), database.files.end(),
                                      [context](const std::u16string& file) {
                                        for (const std::u16string& path : context->restored) {
                                          if (FoldCase(path) == FoldCase(file)) return true;
                                        }
                                        return false;
                                      });
    if (restored) targets.emplace_back(database.guid, database.files);
  }
  const std::map<uint32_t, std::u16string> logs =
      EseClosedLogs(context->registeredLogPath, instance->prefix);
  if (context->lowGeneration != 0) {
    for (const bool replay : {false, true}) {
      for (uint32_t generation = context->lowGeneration; generation <= context->highGeneration;
           ++generation) {
        const auto found = logs.find(generation);
        if (found == logs.end()) return ESE_E_LOG_SEQUENCE;
        if (const DWORD error =
                EseReplayLog(found->second, replay ? targets : decltype(targets){})) {
          return error == ERROR_INVALID_DATA ? ESE_E_LOG_SEQUENCE : EseWin32Error(error);
        }
      }
    }
  }
  // The log goes on after the restored ones.
  instance->generation = std::max(instance->generation, context->highGeneration + 1);
  const std::lock_guard<std::mutex> lock(WorldLock());
  return EseWin32Error(SaveEseInstances(CurrentWorld(), instances));
}

HRESULT HrRestoreEnd(HBC handle) {
  const EseCall call("HrRestoreEnd");
  if (Context(handle, true) == nullptr) return E_INVALIDARG;
  EseDropContext(handle);
  return call.fault != ERROR_SUCCESS ? EseFaultCode(call.fault) : 0;
}
