// The restore half of the Exchange backup client over the stand-in's storage engine: restore
// environments, their databases and files, and the completion that replays restored logs.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ese_int.h"

namespace {

using namespace w32sim;

// The environment a restore saves into its log folder, in the world's text format:
// [environment] source, target; [database] name, guid, destination per path.
constexpr char16_t kEnvironmentName[] = u"restore.env";

// Text that does not convert comes back empty rather than as an error. A saved destination that
// fails here is therefore an empty path, and SameFiles then refuses it because it differs from the
// database's real file path.
std::u16string Wide(std::string_view text) {
  std::u16string out;
  return Utf16FromWtf8(text, &out) ? out : std::u16string();
}

// Makes paths comparable whatever their letter case and slash direction: e:/db/priv.edb and
// E:\DB\priv.edb fold to the same text. The result is for comparison only; files are opened under
// the spelling the instance gives.
std::u16string Folded(std::u16string_view path) {
  std::u16string folded = FoldCase(path);
  std::replace(folded.begin(), folded.end(), u'/', u'\\');
  return folded;
}

std::u16string Trimmed(std::u16string path) {
  while (path.size() > 3 && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
  return path;
}

// Gives null for an unknown handle and also for a context that was not opened as a restore, so the
// restore calls answer both with E_INVALIDARG. Callers make this check before they return an
// injected call fault, so a bad handle is reported as such even when a fault is set.
W32EseContext* RestoreContext(HCCX handle) {
  W32EseContext* context = EseFindContext(handle);
  return context != nullptr && context->restore ? context : nullptr;
}

// The instance a restore of `source` goes to: the one of that name; else the recovery storage
// group. The recovery storage group also takes a database it holds (TargetDatabase).
const EseInstance* RestoreTarget(const std::vector<EseInstance>& instances,
                                 std::string_view source) {
  // Stays null when no instance is a recovery group, and the caller then reports the database as
  // not found. The loop cannot stop at a recovery group, because a later instance may still match
  // by name, and the name wins.
  const EseInstance* recovery = nullptr;
  for (const EseInstance& instance : instances) {
    if (FoldBytes(instance.name) == FoldBytes(source)) return &instance;
    if (instance.recovery) recovery = &instance;
  }
  return recovery;
}

// Whether the server is this machine or a node of its tree (world lock held).
HRESULT CheckServer(World& world, LPCWSTR server) {
  // A null server name is refused like an unknown one; it does not mean the local machine.
  if (server == nullptr || !EseServesName(world, server)) {
    return EseWin32Error(RPC_S_SERVER_UNAVAILABLE);
  }
  return 0;
}

// Builds the text in memory, writes it to a .tmp file beside the final name, flushes it and
// renames it into place. An earlier restore.env thus stays whole until the new one is complete.
// Returns a Win32 code, which the caller turns into an HRESULT.
DWORD WriteEnvironment(const W32EseContext& context) {
  TextFile file;
  file.sections.push_back(
      {"environment", {{"source", context.source}, {"target", context.target}}});
  // One section is written for each added database, with its destinations in file order.
  // ReadEnvironment appends them in the order read and SameFiles compares by position, so the
  // order must survive the round trip.
  for (const W32EseContext::Added& added : context.added) {
    Section section{"database", {{"name", added.name}, {"guid", EseGuidText(added.guid)}}};
    for (const std::u16string& path : added.destinations) {
      section.entries.push_back({"destination", Wtf8FromUtf16(path)});
    }
    file.sections.push_back(std::move(section));
  }
  const std::string bytes = FormatTextFile(file);
  const std::u16string path = Trimmed(context.logPath) + u"\\" + kEnvironmentName;
  const std::u16string temporary = path + u".tmp";
  const EseOwnCalls own;
  const HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  DWORD error = ERROR_SUCCESS;
  if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      !FlushFileBuffers(handle)) {
    // The error is taken before CloseHandle, which could replace the thread's last error.
    error = GetLastError();
  } else if (written != bytes.size()) {
    // A write can succeed and still store fewer bytes than asked; that counts as a full disk, so a
    // cut environment is never moved into place.
    error = ERROR_DISK_FULL;
  }
  // The handle was opened without sharing, so it has to be closed before the file can be renamed
  // or deleted.
  CloseHandle(handle);
  if (error == ERROR_SUCCESS &&
      !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = GetLastError();
  }
  if (error != ERROR_SUCCESS) DeleteFileW(temporary.c_str());
  return error;
}

// The saved environment of a log folder into the context; ESE_E_LOG_SEQUENCE for none or one
// that is not whole.
HRESULT ReadEnvironment(W32EseContext* context) {
  std::string bytes;
  const EseOwnCalls own;
  const DWORD read = ReadWholeFile(Trimmed(context->logPath) + u"\\" + kEnvironmentName, &bytes);
  if (read == ERROR_FILE_NOT_FOUND || read == ERROR_PATH_NOT_FOUND) return ESE_E_LOG_SEQUENCE;
  if (read != ERROR_SUCCESS) return EseWin32Error(read);
  TextFile file;
  if (!ParseTextFile(bytes, &file) || file.Find("environment") == nullptr) {
    return ESE_E_LOG_SEQUENCE;
  }
  context->source = file.Value("environment", "source");
  context->target = file.Value("environment", "target");
  for (const Section& section : file.sections) {
    // Sections of other names are passed over, among them the environment section read above.
    if (section.name != "database") continue;
    W32EseContext::Added added;
    for (const Entry& entry : section.entries) {
      if (entry.key == "name") added.name = entry.value;
      if (entry.key == "guid" && !ParseGuidText(entry.value, &added.guid)) {
        return ESE_E_LOG_SEQUENCE;
      }
      if (entry.key == "destination") added.destinations.push_back(Wide(entry.value));
    }
    if (added.name.empty() || added.destinations.empty()) return ESE_E_LOG_SEQUENCE;
    context->added.push_back(std::move(added));
  }
  // Without a target there is no instance to go back to, so the environment counts as not whole.
  return context->target.empty() ? ESE_E_LOG_SEQUENCE : 0;
}

// Whether the instance holds the database with exactly these files, in order.
bool SameFiles(const EseInstance& instance, const W32EseContext::Added& added) {
  for (const EseDatabase& database : instance.databases) {
    if (FoldBytes(database.name) != FoldBytes(added.name)) continue;
    if (database.files.size() != added.destinations.size()) return false;
    for (size_t i = 0; i < database.files.size(); ++i) {
      if (Folded(database.files[i]) != Folded(added.destinations[i])) return false;
    }
    return true;
  }
  return false;
}

// The common path of open and reopen. A new restore takes its source from the caller and finds the
// target from it; a reopened one takes both from the saved environment and looks the target up by
// its saved name. The context is registered, and *handle set, only after every check has passed,
// so each early return simply destroys it.
HRESULT OpenRestore(LPCWSTR server, LPCWSTR annotation, LPCWSTR source, LPCWSTR logPath,
                    HCCX* handle, bool reopen) {
  auto context = std::make_unique<W32EseContext>();
  context->restore = true;
  context->annotation =
      annotation == nullptr ? std::string(kStoreAnnotation) : Wtf8FromUtf16(annotation);
  context->logPath = logPath;
  {
    const EseOwnCalls own;
    // The log folder must already exist and be a directory, as nothing here creates it. A plain
    // file of that name gives the same error as a missing path.
    const DWORD attributes = GetFileAttributesW(logPath);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return EseWin32Error(ERROR_PATH_NOT_FOUND);
    }
  }
  if (reopen) {
    // Reading the environment comes before the world lock is taken, because opening a file can
    // itself need that lock.
    if (const HRESULT error = ReadEnvironment(context.get())) return error;
  }
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (const HRESULT error = CheckServer(world, server)) return error;
    const std::vector<EseInstance> instances = ReadEseInstances(world);
    if (!reopen) context->source = Wtf8FromUtf16(source);
    // For a source SG1 with no instance of that name, a new restore lands in the recovery group,
    // and context->target becomes that group's name while context->source stays SG1.
    // HrESERestoreComplete accepts either name for this reason.
    const EseInstance* target =
        RestoreTarget(instances, reopen ? context->target : context->source);
    // The annotation has to match as well as the name, so a caller asking for one kind of store is
    // not given an instance of another.
    if (target == nullptr || FoldBytes(target->annotation) != FoldBytes(context->annotation)) {
      return ESE_E_DATABASE_NOT_FOUND;
    }
    if (!EseServiceRuns(world, *target)) return ESE_E_SERVICE_NOT_ACTIVE;
    if (!reopen) context->target = target->name;
    // A saved environment names nothing but the target's own databases and their files: one
    // that was changed on the disk must not lead writes anywhere else.
    for (const W32EseContext::Added& added : context->added) {
      if (!SameFiles(*target, added)) return ESE_E_LOG_SEQUENCE;
    }
  }
  *handle = EseAddContext(std::move(context));
  return 0;
}

}  // namespace

// Starts a new restore. *context is null after any failure that follows the first check. An empty
// source name is refused here, before it could fall through to the recovery group in
// RestoreTarget.
HRESULT HrESERestoreOpen(LPCWSTR server, LPCWSTR annotation, LPCWSTR sourceInstance,
                         LPCWSTR restoreLogPath, HCCX* context) {
  if (context == nullptr) return E_INVALIDARG;
  *context = nullptr;
  if (sourceInstance == nullptr || *sourceInstance == u'\0' || restoreLogPath == nullptr) {
    return E_INVALIDARG;
  }
  const EseCall call("HrESERestoreOpen");
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  return OpenRestore(server, annotation, sourceInstance, restoreLogPath, context, false);
}

// Takes up a restore from the environment that HrESERestoreSaveEnvironment left in the log folder.
// No source is passed, since it comes from that file.
HRESULT HrESERestoreReopen(LPCWSTR server, LPCWSTR annotation, LPCWSTR restoreLogPath,
                           HCCX* context) {
  if (context == nullptr) return E_INVALIDARG;
  *context = nullptr;
  if (restoreLogPath == nullptr) return E_INVALIDARG;
  const EseCall call("HrESERestoreReopen");
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  return OpenRestore(server, annotation, nullptr, restoreLogPath, context, true);
}

// Matches a database by name, records where its files go and hands those paths to the caller as a
// multi-string. The destinations come from the instance, and the source streams serve only for
// their count. Adding the same name again, in any letter case, replaces the earlier entry instead
// of making a second one.
HRESULT HrESERestoreAddDatabase(HCCX handle, LPCWSTR displayName, const GUID* guid,
                                LPCWSTR sourceStreams, LPWSTR* destinationStreams) {
  if (destinationStreams == nullptr) return E_INVALIDARG;
  *destinationStreams = nullptr;
  if (displayName == nullptr || guid == nullptr || sourceStreams == nullptr) return E_INVALIDARG;
  const EseCall call("HrESERestoreAddDatabase");
  W32EseContext* context = RestoreContext(handle);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  const std::string name = Wtf8FromUtf16(displayName);
  const std::vector<std::u16string> sources = EseSplitMultiString(sourceStreams);
  std::vector<std::u16string> destinations;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    std::vector<EseInstance> instances = ReadEseInstances(world);
    // The instances are read afresh on each call, so a database added or dismounted since the open
    // is seen.
    EseInstance* target = FindEseInstance(instances, context->target);
    EseDatabase* database = target == nullptr ? nullptr : FindEseDatabase(*target, name);
    // A recovery storage group that holds the database takes its restore.
    for (EseInstance& instance : instances) {
      // A recovery group holding the database wins even when the current target holds it too, so a
      // restore leaves the production copy alone whenever a recovery copy is set up.
      if (!instance.recovery || &instance == target) continue;
      if (EseDatabase* held = FindEseDatabase(instance, name)) {
        target = &instance;
        database = held;
      }
    }
    if (database == nullptr) return ESE_E_DATABASE_NOT_FOUND;
    // Each stream goes to the file at the same position, so a database of two files needs exactly
    // two source names.
    if (database->files.size() != sources.size()) return E_INVALIDARG;
    // A mounted database blocks the restore only while its service runs; with the service stopped,
    // the stored mounted flag does not count.
    if (database->mounted && EseServiceRuns(world, *target)) return ESE_E_DATABASE_IN_USE;
    // The context follows the instance that took the database: the saved environment, the log
    // prefix and the final attach all use this name.
    context->target = target->name;
    destinations = database->files;
  }
  // The list is allocated before the added entry changes, so running out of memory leaves
  // context->added as it was.
  LPWSTR list = EseMultiString(destinations);
  if (list == nullptr) return EseWin32Error(ERROR_NOT_ENOUGH_MEMORY);
  auto same = std::find_if(context->added.begin(), context->added.end(),
                           [&name](const W32EseContext::Added& added) {
                             return FoldBytes(added.name) == FoldBytes(name);
                           });
  if (same == context->added.end()) same = context->added.emplace(context->added.end());
  *same = {name, *guid, destinations};
  *destinationStreams = list;
  return 0;
}

// Returns a heap record built from the context and the log folder. Every part is allocated
// separately and belongs to the caller, who releases the whole with ESERestoreFreeEnvironment.
HRESULT HrESERestoreGetEnvironment(HCCX handle, ESE_RESTORE_ENVIRONMENT** environment) {
  if (environment == nullptr) return E_INVALIDARG;
  *environment = nullptr;
  const EseCall call("HrESERestoreGetEnvironment");
  W32EseContext* context = RestoreContext(handle);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  // This prefix serves when the target instance can no longer be found; otherwise the instance's
  // own prefix picks the log files.
  std::string prefix = "E00";
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    std::vector<EseInstance> instances = ReadEseInstances(CurrentWorld());
    if (const EseInstance* target = FindEseInstance(instances, context->target)) {
      prefix = target->prefix;
    }
  }
  const std::map<uint32_t, std::u16string> logs = EseClosedLogs(Trimmed(context->logPath), prefix);
  // The zeroed record is what makes cleanup possible at any point: parts not reached yet are null,
  // and the generations stay 0 when the folder has no closed logs.
  auto* record =
      static_cast<ESE_RESTORE_ENVIRONMENT*>(std::calloc(1, sizeof(ESE_RESTORE_ENVIRONMENT)));
  if (record == nullptr) return EseWin32Error(ERROR_NOT_ENOUGH_MEMORY);
  record->restoreLogPath = EseMultiString({context->logPath});
  record->sourceInstance = EseMultiString({Wide(context->source)});
  record->targetInstance = EseMultiString({Wide(context->target)});
  record->databaseCount = static_cast<DWORD>(context->added.size());
  record->databaseNames =
      static_cast<LPWSTR*>(std::calloc(context->added.size() + 1, sizeof(LPWSTR)));
  record->destinations =
      static_cast<LPWSTR*>(std::calloc(context->added.size() + 1, sizeof(LPWSTR)));
  bool whole = record->restoreLogPath != nullptr && record->sourceInstance != nullptr &&
               record->targetInstance != nullptr && record->databaseNames != nullptr &&
               record->destinations != nullptr;
  // Stops at the first failed allocation; the remaining slots are still null from calloc.
  for (size_t i = 0; whole && i < context->added.size(); ++i) {
    record->databaseNames[i] = EseMultiString({Wide(context->added[i].name)});
    record->destinations[i] = EseMultiString(context->added[i].destinations);
    whole = record->databaseNames[i] != nullptr && record->destinations[i] != nullptr;
  }
  if (!logs.empty()) {
    // The map is ordered by generation, so its two ends are the lowest and highest.
    record->lowGeneration = logs.begin()->first;
    record->highGeneration = logs.rbegin()->first;
  }
  if (!whole) {
    ESERestoreFreeEnvironment(record);
    return EseWin32Error(ERROR_NOT_ENOUGH_MEMORY);
  }
  *environment = record;
  return 0;
}

// Also takes a record that HrESERestoreGetEnvironment could only partly build. databaseCount is
// set before the arrays are allocated, so either array may be null while the count is not, hence
// the tests inside the loop.
void ESERestoreFreeEnvironment(ESE_RESTORE_ENVIRONMENT* environment) {
  if (environment == nullptr) return;
  for (DWORD i = 0; i < environment->databaseCount; ++i) {
    if (environment->databaseNames != nullptr) std::free(environment->databaseNames[i]);
    if (environment->destinations != nullptr) std::free(environment->destinations[i]);
  }
  std::free(environment->databaseNames);
  std::free(environment->destinations);
  std::free(environment->restoreLogPath);
  std::free(environment->sourceInstance);
  std::free(environment->targetInstance);
  std::free(environment);
}

HRESULT HrESERestoreSaveEnvironment(HCCX handle) {
  const EseCall call("HrESERestoreSaveEnvironment");
  W32EseContext* context = RestoreContext(handle);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  return EseWin32Error(WriteEnvironment(*context));
}

// Opens one destination for writing. The path must be a destination of a database already added;
// any other path is answered with ESE_E_WRITE_BY_CALLER, and the caller writes that file itself.
// Only a section count of 1 is accepted.
HRESULT HrESERestoreOpenFile(HCCX handle, LPCWSTR path, DWORD sections, HANDLE* file) {
  if (file == nullptr) return E_INVALIDARG;
  *file = nullptr;
  if (path == nullptr || sections != 1) return E_INVALIDARG;
  const EseCall call("HrESERestoreOpenFile");
  W32EseContext* context = RestoreContext(handle);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  const std::u16string folded = Folded(path);
  const std::u16string* target = nullptr;
  for (const W32EseContext::Added& added : context->added) {
    for (const std::u16string& destination : added.destinations) {
      if (Folded(destination) == folded) target = &destination;
    }
  }
  if (target == nullptr) return ESE_E_WRITE_BY_CALLER;
  for (const auto& [open, names] : context->writing) {
    // A destination can have one writer at a time, as two would share the same temporary name. It
    // can be opened again after its close.
    if (Folded(names.second) == folded) return ESE_E_OUT_OF_ORDER;
  }
  // Written beside its place and moved over it whole at the close.
  const std::u16string temporary = *target + u".restoring";
  const EseOwnCalls own;
  // CREATE_ALWAYS empties a temporary left by an interrupted restore, so no old bytes remain
  // behind the new ones.
  const HANDLE opened = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return EseWin32Error(GetLastError());
  // The handle is the key that write and close look up, and the pair holds the temporary and the
  // final path.
  context->writing[opened] = {temporary, *target};
  *file = opened;
  return 0;
}

// Writes at the handle's current position, so the caller must send the file in order. Only handles
// still listed in context->writing are accepted, which rules out closed files and those of another
// context.
HRESULT HrESERestoreWriteFile(HCCX handle, HANDLE file, const void* buffer, DWORD size,
                              DWORD* written) {
  if (written == nullptr) return E_INVALIDARG;
  *written = 0;
  if (buffer == nullptr && size != 0) return E_INVALIDARG;
  const EseCall call("HrESERestoreWriteFile");
  W32EseContext* context = RestoreContext(handle);
  if (context == nullptr || context->writing.count(file) == 0) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  const EseOwnCalls own;
  if (!WriteFile(file, buffer, size, written, nullptr)) return EseWin32Error(GetLastError());
  // A short write is reported as a full disk, with *written still telling how much was stored.
  return *written == size ? 0 : EseWin32Error(ERROR_DISK_FULL);
}

// Finishes a file: flush, close, then move the temporary over the destination. Any failure, an
// injected fault included, deletes the temporary and leaves the old destination in place. The
// handle is gone in either case, so a failed close cannot be repeated; the file must be opened and
// written again.
HRESULT HrESERestoreCloseFile(HCCX handle, HANDLE file) {
  const EseCall call("HrESERestoreCloseFile");
  W32EseContext* context = RestoreContext(handle);
  if (context == nullptr) return E_INVALIDARG;
  const auto found = context->writing.find(file);
  if (found == context->writing.end()) return E_INVALIDARG;
  // The two paths are copied out, because erasing the entry destroys the originals.
  const auto [temporary, target] = found->second;
  context->writing.erase(found);
  const EseOwnCalls own;
  DWORD error = call.fault;
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) error = GetLastError();
  // The close is tried even after an earlier error, and the first error is the one kept.
  if (!CloseHandle(file) && error == ERROR_SUCCESS) error = GetLastError();
  if (error == ERROR_SUCCESS &&
      !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = GetLastError();
  }
  if (error != ERROR_SUCCESS) {
    DeleteFileW(temporary.c_str());
    return EseFaultCode(error);
  }
  return 0;
}

// Checks the log sequence, replays the logs into the added databases and, if asked, marks them
// mounted. It refuses to run while a file is open for writing, because that file's contents are
// not yet at its destination. The logs come from the logPath given here, not from the folder the
// context was opened with.
HRESULT HrESERestoreComplete(HCCX handle, LPCWSTR checkpointPath, LPCWSTR logPath,
                             LPCWSTR targetInstance, DWORD flags) {
  if (checkpointPath == nullptr || logPath == nullptr || targetInstance == nullptr) {
    return E_INVALIDARG;
  }
  const EseCall call("HrESERestoreComplete");
  W32EseContext* context = RestoreContext(handle);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  if (!context->writing.empty()) return ESE_E_OUT_OF_ORDER;
  const std::string named = Wtf8FromUtf16(targetInstance);
  if (FoldBytes(named) != FoldBytes(context->target) &&
      FoldBytes(named) != FoldBytes(context->source)) {
    return ESE_E_DATABASE_NOT_FOUND;
  }
  std::string prefix;
  {
    // The lock covers only the lookup of the prefix. It is released before the log files are
    // opened, since file calls can take it themselves.
    const std::lock_guard<std::mutex> lock(WorldLock());
    std::vector<EseInstance> instances = ReadEseInstances(CurrentWorld());
    const EseInstance* target = FindEseInstance(instances, context->target);
    if (target == nullptr) return ESE_E_DATABASE_NOT_FOUND;
    prefix = target->prefix;
  }
  // The restored logs must follow each other without a gap.
  const std::map<uint32_t, std::u16string> logs = EseClosedLogs(Trimmed(logPath), prefix);
  // Generations 5, 6, 8 fail at the third log, where 7 is expected. The first log may have any
  // number, and with no logs at all both loops do nothing and completion goes on.
  uint32_t expected = logs.empty() ? 0 : logs.begin()->first;
  for (const auto& [generation, path] : logs) {
    if (generation != expected++) return ESE_E_LOG_SEQUENCE;
  }
  std::vector<std::pair<GUID, std::vector<std::u16string>>> targets;
  for (const W32EseContext::Added& added : context->added) {
    targets.emplace_back(added.guid, added.destinations);
  }
  // Every log is read whole before any is replayed, so a damaged one changes no database.
  for (const bool replay : {false, true}) {
    for (const auto& [generation, path] : logs) {
      // The first pass hands over an empty target list, so logs are read and checked but nothing
      // is changed; the second pass applies them.
      if (const DWORD error = EseReplayLog(path, replay ? targets : decltype(targets){})) {
        return error == ERROR_INVALID_DATA ? ESE_E_LOG_SEQUENCE : EseWin32Error(error);
      }
    }
  }
  // Without the attach flag the databases keep their stored state, and mounting them is left to
  // the caller.
  if ((flags & ESE_RESTORE_COMPLETE_ATTACH_DBS) == 0) return 0;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  // Read again under the new lock, as the instances may have changed while the logs were replayed.
  // A database that has since disappeared is skipped.
  std::vector<EseInstance> instances = ReadEseInstances(world);
  EseInstance* target = FindEseInstance(instances, context->target);
  if (target == nullptr) return ESE_E_DATABASE_NOT_FOUND;
  for (const W32EseContext::Added& added : context->added) {
    if (EseDatabase* database = FindEseDatabase(*target, added.name)) database->mounted = true;
  }
  return EseWin32Error(SaveEseInstances(world, instances));
}

// The context is dropped even when a fault is then reported, so the handle is invalid after this
// call whichever code comes back, unless it was invalid before.
HRESULT HrESERestoreClose(HCCX handle, DWORD) {
  const EseCall call("HrESERestoreClose");
  if (RestoreContext(handle) == nullptr) return E_INVALIDARG;
  // Files still open are not whole: their temporaries go with the context.
  EseDropContext(handle);
  return call.fault != ERROR_SUCCESS ? EseFaultCode(call.fault) : 0;
}
