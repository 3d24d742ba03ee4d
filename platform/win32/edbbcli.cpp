// The stand-in's Exchange 5.5 backup client over its storage engine: backups of a database
// named by its annotation, files named as the server's administrative shares, and the offline
// restore that registers the restored files and logs and replays them at its completion; one
// registered but not completed is kept, per instance, for a later logs-only set to go on from.
#include "w32sim/edbbcli.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ese_int.h"

namespace {

// The lowest generation of a restore that brought no log (the highest is then 0).
constexpr DWORD kNoLowGeneration = 0xFFFFFFFF;

using namespace w32sim;

// The world's file keeping an instance's restore registered but not completed.
std::string LeftFile(const std::string& instance) {
  std::string name = "edbleft-";
  for (const char c : instance) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

static_assert(EDB_TYPE_DATABASE == kEseTypeDatabase);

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

// The instance that answers to an annotation.
EseInstance* Annotated(std::vector<EseInstance>& instances, std::string_view annotation) {
  for (EseInstance& instance : instances) {
    if (FoldBytes(instance.annotation) == FoldBytes(annotation)) return &instance;
  }
  return nullptr;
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
  EseNames list;
  if (const HRESULT error = EseClientDatabaseNames("HrBackupGetDatabaseNamesA", handle, &list)) {
    return error;
  }
  return HandOut(list, names, bytes);
}

HRESULT HrBackupOpenFileA(HBC handle, LPCSTR name, DWORD, uint64_t* size) {
  if (size == nullptr || name == nullptr) return E_INVALIDARG;
  *size = 0;
  return EseClientOpenFile("HrBackupOpenFileA", handle, FromAnsi(name), size);
}

HRESULT HrBackupRead(HBC handle, void* buffer, DWORD size, DWORD* read) {
  if (read == nullptr || buffer == nullptr) return E_INVALIDARG;
  *read = 0;
  return EseClientRead("HrBackupRead", handle, buffer, size, read);
}

HRESULT HrBackupClose(HBC handle) {
  return EseClientClose("HrBackupClose", handle);
}

HRESULT HrBackupGetBackupLogsA(HBC handle, LPSTR* names, DWORD* bytes) {
  if (names == nullptr || bytes == nullptr) return E_INVALIDARG;
  *names = nullptr;
  *bytes = 0;
  EseNames list;
  if (const HRESULT error = EseClientLogs("HrBackupGetBackupLogsA", handle, EDB_TYPE_LOG, &list)) {
    return error;
  }
  return HandOut(list, names, bytes);
}

HRESULT HrBackupTruncateLogs(HBC handle) {
  return EseClientTruncate("HrBackupTruncateLogs", handle);
}

HRESULT HrBackupEnd(HBC handle) {
  return EseClientEnd("HrBackupEnd", handle);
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
  EseNames list;
  if (const HRESULT error =
          EseClientLocations("HrRestoreGetDatabaseLocationsA", handle, EDB_LOCATION_LOG_PATH,
                             EDB_LOCATION_CHECKPOINT_PATH, &list)) {
    return error;
  }
  // None at all: no list handed out.
  if (list.empty()) return 0;
  return HandOut(list, locations, bytes);
}

HRESULT HrRestoreRegisterA(HBC handle, LPCSTR, LPCSTR logPath, const EDB_RESTORE_MAP* map,
                           DWORD mapCount, LPCSTR, DWORD lowGeneration, DWORD highGeneration) {
  // A restore that brought no log passes the generations as it began counting them.
  const bool noLogs = lowGeneration == kNoLowGeneration && highGeneration == 0;
  if (noLogs) lowGeneration = 0;
  if (logPath == nullptr || (map == nullptr && mapCount != 0) || lowGeneration > highGeneration) {
    return E_INVALIDARG;
  }
  const EseCall call("HrRestoreRegisterA");
  W32EseContext* context = EseClientContext(handle, true);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  // The names in this machine's code page first: its conversions take the world lock.
  std::vector<std::u16string> given;
  for (DWORD i = 0; i < mapCount; ++i) given.push_back(FromAnsi(map[i].newDatabaseName));
  if (const HRESULT error =
          EseRegister(*context, FromAnsi(logPath), given, lowGeneration, highGeneration, true)) {
    return error;
  }
  if (mapCount != 0) return 0;
  // A logs-only set goes on from the databases an earlier restore of this instance left
  // registered but not completed, into the same log folder: its logs from their lowest.
  EseRegistration left;
  if (EseReadRegistered(LeftFile(context->target), &left) != ERROR_SUCCESS ||
      left.instance != context->target ||
      FoldCase(left.logPath) != FoldCase(context->registeredLogPath)) {
    return 0;
  }
  const uint32_t low = left.low != 0 ? left.low : context->lowGeneration;
  const uint32_t high = std::max(left.high, context->highGeneration);
  return EseRegister(*context, left.logPath, left.files, low, high, true);
}

HRESULT HrRestoreRegisterComplete(HBC handle, HRESULT restoreState) {
  const EseCall call("HrRestoreRegisterComplete");
  W32EseContext* context = EseClientContext(handle, true);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  if (!context->registered) return ESE_E_OUT_OF_ORDER;
  // Completed either way: the end keeps nothing; a failed one leaves an earlier one kept.
  context->completed = true;
  if (restoreState != 0) return 0;
  if (const HRESULT error =
          EseReplayRestore(context->target, context->registeredLogPath, context->lowGeneration,
                           context->highGeneration, context->restored)) {
    return error;
  }
  return EseWin32Error(EseDropRegistered(LeftFile(context->target)));
}

HRESULT HrRestoreEnd(HBC handle) {
  return EseClientRestoreEnd("HrRestoreEnd", handle, LeftFile);
}
