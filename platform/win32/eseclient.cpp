// The steps the storage engine's restore-registering backup clients share (the Exchange 5.5
// client and the directory's): names as the server's administrative shares, the instance a
// context works on, a restore's registration checked against the instance and its replay.
#include <algorithm>

#include "ese_int.h"

namespace w32sim {

// Only the colon in second place marks a drive path. "D:\db\a.edb" on machine SRV becomes
// "\\SRV\D$\db\a.edb"; anything else, such as an empty string or a path already in share form,
// comes back unchanged.
std::u16string EseShare(const std::u16string& machine, const std::u16string& local) {
  if (local.size() < 2 || local[1] != u':') return local;
  return u"\\\\" + machine + u"\\" + local[0] + u"$" + local.substr(2);
}

// Undoes EseShare. For "\\SRV\D$\logs", `host` is 5, the name checked is "SRV", the drive letter
// stands at 6 and the "$" at 7, so the result is "D:" plus everything from 8 on. A path without
// the leading "\\" is taken as local already and returned as given.
std::u16string EseLocal(World& world, const std::u16string& path) {
  if (!path.starts_with(u"\\\\")) return path;
  const size_t host = path.find(u'\\', 2);
  // The length test has to come before the look at `path[host + 2]`. A bare "\\SRV\D$" just meets
  // it and gives "D:". Callers take the empty result as a refusal.
  if (host == std::u16string::npos || !EseServesName(world, path.substr(2, host - 2)) ||
      path.size() < host + 3 || path[host + 2] != u'$') {
    return {};
  }
  return std::u16string(1, path[host + 1]) + u":" + path.substr(host + 3);
}

std::vector<std::pair<BYTE, std::u16string>> EseDatabaseShares(const EseInstance& instance,
                                                               const std::u16string& machine) {
  std::vector<std::pair<BYTE, std::u16string>> list;
  for (const EseDatabase& database : instance.databases) {
    for (const std::u16string& file : database.files) {
      // The type is worked out from the list's size before the entry goes in, and the count runs
      // on across databases: two databases of two files each get 0x41 to 0x44. The order of the
      // instance's databases and files therefore decides the types.
      list.emplace_back(static_cast<BYTE>(kEseTypeDatabase + list.size() + 1),
                        EseShare(machine, file));
    }
  }
  return list;
}

// `*instance` points into `*instances`, so the caller must keep that vector alive and unresized
// while using it. A restore context is looked up by its target, a backup context by the instance
// set up. The world lock is taken here and is not recursive, so a caller already holding it would
// deadlock.
HRESULT EseContextInstance(const W32EseContext& context, std::vector<EseInstance>* instances,
                           EseInstance** instance, std::u16string* machine) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  *instances = ReadEseInstances(world);
  *instance = FindEseInstance(*instances, context.restore ? context.target : context.instance);
  Utf16FromWtf8(EseMachineName(world), machine);
  return *instance == nullptr ? ESE_E_DATABASE_NOT_FOUND : 0;
}

// Nothing is written to the context until every check has passed, so a refused call leaves an
// earlier registration as it was. An empty target list passes and registers no files.
HRESULT EseRegister(W32EseContext& context, const std::u16string& logPath,
                    const std::vector<std::u16string>& targets, uint32_t lowGeneration,
                    uint32_t highGeneration, bool logsThere) {
  std::vector<EseInstance> instances;
  EseInstance* instance = nullptr;
  std::u16string machine;
  if (const HRESULT error = EseContextInstance(context, &instances, &instance, &machine)) {
    return error;
  }
  std::u16string folder;
  std::vector<std::u16string> restored;
  {
    // EseLocal needs the world lock, which EseContextInstance has released again. The block ends
    // before the log folder is looked at, because file calls take that lock themselves.
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    folder = EseLocal(world, logPath);
    for (const std::u16string& name : targets) {
      const std::u16string path = EseLocal(world, name);
      bool known = false;
      for (const EseDatabase& database : instance->databases) {
        for (const std::u16string& file : database.files) {
          // Paths are compared with case folded, against every file of every database of the
          // instance. One target that matches none refuses the whole registration.
          known = known || FoldCase(file) == FoldCase(path);
        }
      }
      if (!known) return E_INVALIDARG;
      restored.push_back(path);
    }
  }
  // Empty here means a share of another server or no folder given. The trimming that follows stops
  // at three characters, so "C:\" keeps the backslash that makes it a root.
  if (folder.empty()) return E_INVALIDARG;
  while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  // A low generation of 0 stands for a restore without logs, so there is nothing to look for.
  // Otherwise both ends count: 5 to 7 needs the logs 5, 6 and 7, and a gap gives
  // ESE_E_LOG_SEQUENCE.
  if (logsThere && lowGeneration != 0) {
    const std::map<uint32_t, std::u16string> logs = EseClosedLogs(folder, instance->prefix);
    for (uint32_t generation = lowGeneration; generation <= highGeneration; ++generation) {
      if (logs.count(generation) == 0) return ESE_E_LOG_SEQUENCE;
    }
  }
  context.registered = true;
  context.registeredLogPath = folder;
  context.lowGeneration = lowGeneration;
  context.highGeneration = highGeneration;
  context.restored = std::move(restored);
  return 0;
}

// Works on a copy of the instances: read under the world lock, used without it while the logs are
// replayed, and saved under it again. The engine lock the caller holds covers the whole span
// between read and save.
HRESULT EseReplayRestore(const std::string& instanceName, const std::u16string& logPath,
                         uint32_t lowGeneration, uint32_t highGeneration,
                         const std::vector<std::u16string>& restored) {
  std::vector<EseInstance> instances;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    instances = ReadEseInstances(CurrentWorld());
  }
  EseInstance* instance = FindEseInstance(instances, instanceName);
  if (instance == nullptr) return ESE_E_DATABASE_NOT_FOUND;
  // Each restored database takes the changes its logs hold for it.
  std::vector<std::pair<GUID, std::vector<std::u16string>>> targets;
  for (const EseDatabase& database : instance->databases) {
    // One restored file is enough to take the database in, and then all of its files are handed to
    // the replay, not just the restored ones.
    const bool taken = std::any_of(database.files.begin(), database.files.end(),
                                   [&restored](const std::u16string& file) {
                                     for (const std::u16string& path : restored) {
                                       if (FoldCase(path) == FoldCase(file)) return true;
                                     }
                                     return false;
                                   });
    if (taken) targets.emplace_back(database.guid, database.files);
  }
  const std::map<uint32_t, std::u16string> logs = EseClosedLogs(logPath, instance->prefix);
  // With a low generation of 0 no log is replayed, but the generation below is still raised and
  // the instances are still saved.
  if (lowGeneration != 0) {
    // The whole sequence is checked before the first change is written.
    for (const bool replay : {false, true}) {
      for (uint32_t generation = lowGeneration; generation <= highGeneration; ++generation) {
        const auto found = logs.find(generation);
        if (found == logs.end()) return ESE_E_LOG_SEQUENCE;
        // The first pass gives EseReplayLog no targets, so each log is checked without a database
        // file being changed. A damaged log 7 is thus found before the changes of log 5 are
        // written, which would leave the databases half replayed.
        if (const DWORD error =
                EseReplayLog(found->second, replay ? targets : decltype(targets){})) {
          // A log that does not parse is reported like a missing one; other Win32 errors keep
          // their own code.
          return error == ERROR_INVALID_DATA ? ESE_E_LOG_SEQUENCE : EseWin32Error(error);
        }
      }
    }
  }
  // The log goes on after the restored ones.
  instance->generation = std::max(instance->generation, highGeneration + 1);
  // `instance` points into `instances`, so saving the vector stores the new generation. An
  // instance at 4 with logs restored up to 7 goes on at 8; one already at 12 stays at 12.
  const std::lock_guard<std::mutex> lock(WorldLock());
  return EseWin32Error(SaveEseInstances(CurrentWorld(), instances));
}

// A handle of the wrong direction looks the same as an unknown one, so the callers answer both
// with E_INVALIDARG. The engine lock must be held, which each caller's EseCall sees to.
W32EseContext* EseClientContext(HCCX handle, bool restore) {
  W32EseContext* context = EseFindContext(handle);
  return context != nullptr && context->restore == restore ? context : nullptr;
}

HRESULT EseClientDatabaseNames(const char* name, HCCX handle, EseNames* names) {
  // The EseCall comes first because the context may only be looked up under the engine lock. The
  // handle is checked before the fault is returned, so a bad handle gives E_INVALIDARG even when a
  // fault is scripted.
  const EseCall call(name);
  W32EseContext* context = EseClientContext(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  // Database files belong to a full backup only, and only once it has been set up.
  if (!context->setUp || context->type != ESE_BACKUP_FULL) return ESE_E_OUT_OF_ORDER;
  std::vector<EseInstance> instances;
  EseInstance* instance = nullptr;
  std::u16string machine;
  if (const HRESULT error = EseContextInstance(*context, &instances, &instance, &machine)) {
    return error;
  }
  *names = EseDatabaseShares(*instance, machine);
  return 0;
}

HRESULT EseClientOpenFile(const char* name, HCCX handle, const std::u16string& given,
                          uint64_t* size) {
  const EseCall call(name);
  W32EseContext* context = EseClientContext(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  // A context reads one file at a time; the open one must go through EseClientClose first.
  if (context->current != nullptr) return ESE_E_OUT_OF_ORDER;
  std::u16string path;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    path = EseLocal(CurrentWorld(), given);
  }
  if (path.empty()) return E_INVALIDARG;
  HANDLE file = nullptr;
  // When the open fails, `current` stays null, so the client can go on to open another file.
  if (const HRESULT error = EseOpenForBackup(*context, path, &file, size)) return error;
  context->current = file;
  return 0;
}

HRESULT EseClientRead(const char* name, HCCX handle, void* buffer, DWORD size, DWORD* read) {
  const EseCall call(name);
  W32EseContext* context = EseClientContext(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  if (context->current == nullptr) return ESE_E_OUT_OF_ORDER;
  // The result is passed on as it is, end of file included. The file stays open until
  // EseClientClose.
  return EseReadForBackup(context->current, buffer, size, read);
}

HRESULT EseClientClose(const char* name, HCCX handle) {
  const EseCall call(name);
  W32EseContext* context = EseClientContext(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  if (context->current == nullptr) return ESE_E_OUT_OF_ORDER;
  // The handle leaves `files` before it is closed, so the set does not keep a dead handle. All
  // this happens even under a scripted fault, which changes only the result: a second close then
  // finds nothing open and gives ESE_E_OUT_OF_ORDER.
  context->files.erase(context->current);
  CloseHandle(context->current);
  context->current = nullptr;
  return call.fault != ERROR_SUCCESS ? EseFaultCode(call.fault) : 0;
}

HRESULT EseClientLogs(const char* name, HCCX handle, BYTE type, EseNames* names) {
  const EseCall call(name);
  W32EseContext* context = EseClientContext(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  std::vector<std::u16string> logs;
  if (const HRESULT error = EseListLogs(*context, &logs)) return error;
  std::u16string machine;
  {
    // The lock is taken only after EseListLogs has returned, since closing the current log works
    // with files and needs the world lock free.
    const std::lock_guard<std::mutex> lock(WorldLock());
    Utf16FromWtf8(EseMachineName(CurrentWorld()), &machine);
  }
  names->clear();
  for (const std::u16string& log : logs) names->emplace_back(type, EseShare(machine, log));
  return 0;
}

HRESULT EseClientTruncate(const char* name, HCCX handle) {
  const EseCall call(name);
  W32EseContext* context = EseClientContext(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  // A scripted fault returns before any log is touched and leaves the context in place.
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  return EseTruncateListed(*context);
}

HRESULT EseClientEnd(const char* name, HCCX handle) {
  const EseCall call(name);
  W32EseContext* context = EseClientContext(handle, false);
  if (context == nullptr) return E_INVALIDARG;
  // A backup whose logs were listed ended whole.
  const HRESULT ended = context->setUp ? EseEndInstance(*context, context->listed) : 0;
  // The context goes whether or not the end succeeded or a fault is scripted, so the handle is
  // finished after this call. The result had to be worked out before, while the context still
  // existed.
  EseDropContext(handle);
  return call.fault != ERROR_SUCCESS ? EseFaultCode(call.fault) : ended;
}

HRESULT EseClientLocations(const char* name, HCCX handle, BYTE logType, BYTE checkpointType,
                           EseNames* names, bool onBackup) {
  const EseCall call(name);
  // With `onBackup` a context of either direction is accepted; without it only a restore's.
  W32EseContext* context = onBackup ? EseFindContext(handle) : EseClientContext(handle, true);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  std::vector<EseInstance> instances;
  EseInstance* instance = nullptr;
  std::u16string machine;
  if (const HRESULT error = EseContextInstance(*context, &instances, &instance, &machine)) {
    return error;
  }
  names->clear();
  // An instance marked this way answers a restore with success and an empty list. The mark is not
  // looked at when `onBackup` is set.
  if (!onBackup && instance->noRestoreLocations) return 0;
  *names = EseDatabaseShares(*instance, machine);
  // The two folders are appended after the database files, because the assignment above replaces
  // the whole list.
  names->emplace_back(logType, EseShare(machine, instance->logPath));
  names->emplace_back(checkpointType, EseShare(machine, instance->systemPath));
  return 0;
}

namespace {

// Changes only the world in memory; the caller holds the world lock and calls SaveWorldFile
// afterwards. The restored files become repeated "file" entries, which EseReadRegistered gathers
// again in the same order.
void SaveRegistered(World& world, const std::string& file, const W32EseContext& context) {
  Section section{"restore",
                  {{"instance", context.target},
                   {"logPath", Wtf8FromUtf16(context.registeredLogPath)},
                   {"low", std::to_string(context.lowGeneration)},
                   {"high", std::to_string(context.highGeneration)}}};
  for (const std::u16string& restored : context.restored)
    section.entries.push_back({"file", Wtf8FromUtf16(restored)});
  // All the file's sections are replaced, so it holds one registration at most and the newest
  // wins.
  world.files[file].sections = {std::move(section)};
}

}  // namespace

HRESULT EseClientRestoreEnd(const char* name, HCCX handle,
                            std::string (*keepFile)(const std::string& instance)) {
  const EseCall call(name);
  W32EseContext* context = EseClientContext(handle, true);
  if (context == nullptr) return E_INVALIDARG;
  DWORD kept = ERROR_SUCCESS;
  // This must come before the context is dropped, since the registration lives only there until it
  // is written.
  if (keepFile != nullptr && context->registered && !context->completed) {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    const std::string file = keepFile(context->target);
    SaveRegistered(world, file, *context);
    kept = SaveWorldFile(world, file);
  }
  EseDropContext(handle);
  // A scripted fault hides a failed save. In both cases the context is already gone, so the call
  // cannot be repeated on this handle.
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  return EseWin32Error(kept);
}

HRESULT EseClientRegister(const char* name, HCCX handle, const std::u16string& logPath,
                          const std::vector<std::u16string>& targets, uint32_t lowGeneration,
                          uint32_t highGeneration, bool logsThere) {
  const EseCall call(name);
  W32EseContext* context = EseClientContext(handle, true);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  // The registration is noted on the context only; the world's file changes at EseClientComplete
  // or EseClientRestoreEnd.
  return EseRegister(*context, logPath, targets, lowGeneration, highGeneration, logsThere);
}

HRESULT EseClientComplete(const char* name, HCCX handle, HRESULT restoreState,
                          const std::string& file) {
  const EseCall call(name);
  W32EseContext* context = EseClientContext(handle, true);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  // This path needs no registration on the context, so a failed restore can be completed without
  // one. State 0 without a registration is out of order.
  if (restoreState != 0) {
    world.files[file].sections.clear();
    return EseWin32Error(SaveWorldFile(world, file));
  }
  if (!context->registered) return ESE_E_OUT_OF_ORDER;
  SaveRegistered(world, file, *context);
  return EseWin32Error(SaveWorldFile(world, file));
}
DWORD EseReadRegistered(const std::string& file, EseRegistration* registration) {
  *registration = EseRegistration{};
  Section registered;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    const Section* found = CurrentWorld().files[file].Find("restore");
    if (found == nullptr) return ERROR_FILE_NOT_FOUND;
    // `found` points into the world, so the section is copied and can be parsed after the lock is
    // released.
    registered = *found;
  }
  std::string logPath;
  for (const Entry& entry : registered.entries) {
    // Entries may come in any order and unknown keys are passed over. A repeated key keeps its
    // last value, except "file", which adds a path each time. A missing "low" stays 0, which the
    // replay takes as no logs. After an error the registration may be partly filled.
    if (entry.key == "instance") registration->instance = entry.value;
    if (entry.key == "logPath") logPath = entry.value;
    if (entry.key == "low" && !ParseNumber(entry.value, &registration->low))
      return ERROR_INVALID_DATA;
    if (entry.key == "high" && !ParseNumber(entry.value, &registration->high))
      return ERROR_INVALID_DATA;
    if (entry.key == "file") {
      std::u16string path;
      if (!Utf16FromWtf8(entry.value, &path)) return ERROR_INVALID_DATA;
      registration->files.push_back(std::move(path));
    }
  }
  return Utf16FromWtf8(logPath, &registration->logPath) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD EseDropRegistered(const std::string& file) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  // With nothing kept there is nothing to save, so the file is not written.
  if (world.files[file].sections.empty()) return ERROR_SUCCESS;
  world.files[file].sections.clear();
  return SaveWorldFile(world, file);
}

// No registration counts as success, so this can run at every start of the service.
DWORD EseTakeRegistered(const std::string& file) {
  EseRegistration registered;
  const DWORD read = EseReadRegistered(file, &registered);
  if (read == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (read != ERROR_SUCCESS) return read;
  const HRESULT replayed = EseReplayRestore(registered.instance, registered.logPath, registered.low,
                                            registered.high, registered.files);
  // The registration is dropped only after a replay that succeeded. Whatever the replay's own code
  // was, the caller gets ERROR_INVALID_DATA and the entry remains for a later start.
  if (replayed != 0) return ERROR_INVALID_DATA;
  return EseDropRegistered(file);
}

}  // namespace w32sim
