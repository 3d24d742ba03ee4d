// The EDB layer's restore run: a run read back from the object, each file handed to the
// table's WriteFileData at the place the library's locations give it, and the restore
// registered with the library (edb.h). Everything the run says is checked before use.
#include <new>
#include <string>
#include <vector>

#include "edb_int.h"

namespace {

// Replays a run from the object in the order it was written: backup header, location block,
// database files, log count, log files. RestoreRun drives this and collects locations, file map
// and log range in one RestoreState, while RestoreFile handles one file from its header to its
// last byte. The reads share ctx->offset, so a step that is skipped or read short would shift the
// records after it. The library is told of the files by RegisterRestore once they are all written,
// and EdbRestore then reports the outcome to it.
constexpr size_t kPartUnitsMax = 256;

// What the run gathers for RegisterRestore. mapNames and mapTargets run in parallel, one pair for
// each database file. lowLog starts at the highest value so that the first numbered log lowers it;
// a run with no such log registers 0xFFFFFFFF and 0.
struct RestoreState {
  std::vector<EDB_ENTRY> locations;
  std::vector<std::u16string> mapNames;
  std::vector<std::u16string> mapTargets;
  uint32_t lowLog = EDB_NO_LOW_LOG;
  uint32_t highLog = 0;
  std::u16string backupLogPath;
};

uint32_t Get(_tagODSOBJECT* object, EDB_CONTEXT* ctx, void* to, uint32_t count) {
  return ctx->api->GetData(object, count, to, &ctx->offset);
}

// The first entry of a type wins when the list holds several. The pointer leads into
// state.locations and is good as long as that list isn't changed.
const EDB_ENTRY* Location(const RestoreState& state, char16_t type) {
  for (const EDB_ENTRY& entry : state.locations)
    if (entry.type == type) return &entry;
  return nullptr;
}

// A file name from the run that is one plain component of a directory.
bool PlainFileName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  // A separator or a colon could turn the name into another folder, drive or stream once it is
  // appended to the log directory.
  for (const char16_t unit : name)
    if (unit == u':' || unit == u'\\' || unit == u'/' || unit < 0x20) return false;
  return true;
}

// A location of exactly the file's type names the complete target file. Otherwise a log goes by
// its own name into the log directory: type 0x20, EDB0001A.log and the location D:\logs give
// D:\logs\EDB0001A.log. A database file without an exact match is refused, as its name alone
// doesn't tell where it belongs.
uint32_t TargetOf(const RestoreState& state, char16_t type, const EDB_PATH_PARTS& parts,
                  std::u16string* target) {
  if (const EDB_ENTRY* exact = Location(state, type)) {
    *target = exact->path;
    return EDB_STATUS_OK;
  }
  if ((type & EDB_TYPE_LOG_DIRECTORY) != 0) {
    const EDB_ENTRY* logs = Location(state, EDB_LOCATION_LOGS);
    if (logs == nullptr) {
      EdbTraceFailure("Edb: No log directory to restore a log file to");
      return EDB_STATUS_NOTHING;
    }
    const std::u16string file = parts.name + parts.extension;
    if (!PlainFileName(file)) {
      EdbTraceFailure("Edb: Log file name %s is not a plain name", EdbTraceText(file).c_str());
      return EDB_STATUS_BAD_RUN;
    }
    *target = logs->path;
    // Adds the separator just where the location doesn't already end in one, such as D:\.
    if (target->back() != u'\\' && target->back() != u'/') target->push_back(u'\\');
    *target += file;
    return EDB_STATUS_OK;
  }
  if ((type & EDB_TYPE_DATABASE_DIRECTORY) != 0)
    EdbTraceFailure("Edb: Don't support inexact match in datbase directory");
  else
    EdbTraceFailure("Edb: No location for file type 0x%x", static_cast<unsigned>(type));
  return EDB_STATUS_BAD_RUN;
}

// Reads header and name, finds the target, and lets WriteFileData take the file's bytes. On
// success the object stands at the next record. A failure ends the whole run, because the position
// of the next header is then no longer known.
uint32_t RestoreFile(_tagODSOBJECT* object, EDB_CONTEXT* ctx, RestoreState& state, bool log) {
  uint8_t bytes[EDB_FILE_HEADER_SIZE];
  uint32_t status = Get(object, ctx, bytes, sizeof bytes);
  if (status != EDB_STATUS_OK) {
    EdbTraceFailure("Edb: Unable to read file header from backup (%ld)", static_cast<long>(status));
    return status;
  }
  EDB_FILE_HEADER header{};
  if (EdbDecodeFileHeader(bytes, sizeof bytes, &header) != EDB_STATUS_OK) {
    // The decoder fills the header before checking it, so the signature tells the two failures
    // apart.
    if (header.signature != EDB_FILE_SIGNATURE)
      EdbTraceFailure("Edb: File header signature does not match");
    else
      EdbTraceFailure("Edb: File header is malformed");
    return EDB_STATUS_BAD_RUN;
  }
  // The decoder has limited this size to 4 to 8,194 bytes, so the run can't ask for a huge buffer
  // here.
  std::vector<uint8_t> nameBytes(header.nameBytes);
  status = Get(object, ctx, nameBytes.data(), header.nameBytes);
  if (status != EDB_STATUS_OK) {
    EdbTraceFailure("Edb: Unable to read file header from backup (%ld)", static_cast<long>(status));
    return status;
  }
  std::u16string name;
  if (EdbParseName(nameBytes.data(), nameBytes.size(), &name) != EDB_STATUS_OK) {
    EdbTraceFailure("Edb: File name in backup is malformed");
    return EDB_STATUS_BAD_RUN;
  }
  EdbTrace("Edb: Restore file %s", EdbTraceText(name).c_str());
  const EDB_PATH_PARTS parts = EdbSplitPath(name);
  // Each part is held to 256 units on its own, before a target is chosen or a file created.
  if (parts.directory.size() > kPartUnitsMax || parts.name.size() > kPartUnitsMax ||
      parts.extension.size() > kPartUnitsMax) {
    EdbTraceFailure("Edb: File name in backup is too long");
    return EDB_STATUS_BAD_RUN;
  }
  const char16_t type = header.type;
  std::u16string target;
  status = TargetOf(state, type, parts, &target);
  if (status != EDB_STATUS_OK) return status;
  EdbTrace("Edb: Restore to %s", EdbTraceText(target).c_str());
  if ((type & EDB_TYPE_DATABASE_DIRECTORY) != 0) {
    // The database count was checked up front, but the type comes from each file's own record, so
    // a file in the log loop can add to the map too. The limit is therefore checked again for each
    // entry.
    if (state.mapNames.size() >= ctx->parameters->restoreMapCapacity) {
      EdbTraceFailure("Edb: More database files than the restore map holds");
      return EDB_STATUS_BAD_RUN;
    }
    state.mapNames.push_back(name);
    // The map takes the target as the location gives it. The local form worked out below is just
    // for writing: the library is told \\srv\D$\db\a.edb while the bytes go to D:\db\a.edb.
    state.mapTargets.push_back(target);
  }
  std::u16string local;
  if (EdbLocalTarget(target, &local) != EDB_STATUS_OK) {
    EdbTraceFailure("Edb: Target %s is not a local path", EdbTraceText(target).c_str());
    return EDB_STATUS_BAD_RUN;
  }
  uint64_t remaining = header.fileSize;
  status = ctx->api->WriteFileData(object, ctx, local.c_str(), &remaining);
  // What follows must start at a file header: bytes left unread fail the run.
  if (status == EDB_STATUS_OK && remaining != 0) {
    EdbTraceFailure("Edb: File %s left %lu bytes unread", EdbTraceText(local).c_str(),
                    static_cast<unsigned long>(remaining));
    status = EDB_STATUS_BAD_RUN;
  }
  EdbTrace("Edb: Closing file");
  // log says which loop the file came from, not what its type is; files of the database loop never
  // change the log range.
  if (status != EDB_STATUS_OK || !log) return status;
  uint32_t number = 0;
  // Logs with other names are restored but don't count towards the range. Logs 1A and 1B give 26
  // as lowest and 27 as highest, in whatever order they arrive. The backup's log path is the
  // folder of the last numbered log.
  if (EdbLogNumber(name, &number)) {
    if (number < state.lowLog) state.lowLog = number;
    if (number > state.highLog) state.highLog = number;
    state.backupLogPath = parts.directory;
  }
  return EDB_STATUS_OK;
}

// Locations come from the library when it returns a list, else from the block recorded at backup
// time. The library's list wins because it describes where the databases are now.
uint32_t ReadLocations(_tagODSOBJECT* object, EDB_CONTEXT* ctx, const EDB_BACKUP_HEADER& header,
                       RestoreState& state) {
  EdbTrace("Edb: Getting restore locations");
  char16_t* list = nullptr;
  uint32_t listBytes = 0;
  uint32_t status = ctx->api->GetRestoreLocations(object, ctx, ctx->handle, &listBytes, &list);
  std::vector<uint8_t> live;
  // Noted before the list is freed, as FreeList gets the pointer's address and may clear it. An
  // empty list from the library still counts as its answer.
  const bool fromLibrary = list != nullptr;
  if (fromLibrary) {
    const auto* from = reinterpret_cast<const uint8_t*>(list);
    // Copying lets the library's list be released at once, before the status is looked at, so a
    // failed call that returned a list doesn't leak it.
    live.assign(from, from + listBytes);
    (void)ctx->api->FreeList(&list);
  }
  if (status != EDB_STATUS_OK) return status;
  // The recorded block is read in any case, so that the files after it are where they are.
  std::vector<uint8_t> recorded(header.locationBytes);
  if (!recorded.empty()) {
    status = Get(object, ctx, recorded.data(), header.locationBytes);
    if (status != EDB_STATUS_OK) {
      EdbTraceFailure("Edb: Unable to read locations from backup (%ld)", static_cast<long>(status));
      return status;
    }
  }
  const std::vector<uint8_t>& use = fromLibrary ? live : recorded;
  if (EdbParseList(use.data(), use.size(), &state.locations) != EDB_STATUS_OK) {
    EdbTraceFailure("Edb: Restore locations are malformed");
    return EDB_STATUS_BAD_RUN;
  }
  return EDB_STATUS_OK;
}

uint32_t RestoreRun(_tagODSOBJECT* object, EDB_CONTEXT* ctx, RestoreState& state) {
  uint8_t bytes[EDB_BACKUP_HEADER_SIZE];
  uint32_t status = Get(object, ctx, bytes, sizeof bytes);
  if (status != EDB_STATUS_OK) {
    EdbTraceFailure("Edb: Unable to read header from backup (%ld)", static_cast<long>(status));
    return status;
  }
  EDB_BACKUP_HEADER header{};
  if (EdbDecodeBackupHeader(bytes, sizeof bytes, &header) != EDB_STATUS_OK) {
    if (header.signature != EDB_BACKUP_SIGNATURE)
      EdbTraceFailure("Edb: Header signature does not match");
    else
      EdbTraceFailure("Edb: Location block of %lu bytes is malformed",
                      static_cast<unsigned long>(header.locationBytes));
    return EDB_STATUS_BAD_RUN;
  }
  // Done before PrepareRestore, so a run with too many files is refused before the library is
  // asked for a handle, and before the count is used to reserve memory.
  if (header.databaseCount > ctx->parameters->restoreMapCapacity) {
    EdbTraceFailure("Edb: %lu database files exceed the restore map's %lu",
                    static_cast<unsigned long>(header.databaseCount),
                    static_cast<unsigned long>(ctx->parameters->restoreMapCapacity));
    return EDB_STATUS_BAD_RUN;
  }
  EdbTrace("Edb: Preparing for restore");
  // From here on ctx->handle may be open, and any early return leaves it to EdbRestore to report
  // the failure through CompleteRestore.
  status = ctx->api->PrepareRestore(object, ctx, &ctx->handle);
  if (status != EDB_STATUS_OK) return status;
  status = ReadLocations(object, ctx, header, state);
  if (status != EDB_STATUS_OK) return status;
  state.mapNames.reserve(header.databaseCount);
  state.mapTargets.reserve(header.databaseCount);

  EdbTrace("Edb: Restoring %ld databases", static_cast<long>(header.databaseCount));
  for (uint32_t i = 0; i < header.databaseCount; ++i) {
    status = RestoreFile(object, ctx, state, false);
    if (status != EDB_STATUS_OK) return status;
  }
  uint8_t logBytes[EDB_LOG_HEADER_SIZE];
  status = Get(object, ctx, logBytes, sizeof logBytes);
  if (status != EDB_STATUS_OK) {
    EdbTraceFailure("Edb: Unable to read header from backup (%ld)", static_cast<long>(status));
    return status;
  }
  // The buffer is exactly one record long and size is the one thing the decoder checks, so its
  // result can be dropped.
  EDB_LOG_HEADER logHeader{};
  (void)EdbDecodeLogHeader(logBytes, sizeof logBytes, &logHeader);
  EdbTrace("Edb: Restoring %ld logs", static_cast<long>(logHeader.logCount));
  // The count has no limit of its own, but each round must find a valid file header, so a count
  // that is too high fails at the first record that isn't there.
  for (uint32_t i = 0; i < logHeader.logCount; ++i) {
    status = RestoreFile(object, ctx, state, true);
    if (status != EDB_STATUS_OK) return status;
  }
  EdbTrace("Edb: %ld is lowest log", static_cast<long>(state.lowLog));
  EdbTrace("Edb: %ld is highest log", static_cast<long>(state.highLog));

  const EDB_ENTRY* logs = Location(state, EDB_LOCATION_LOGS);
  const EDB_ENTRY* checkpoint = Location(state, EDB_LOCATION_CHECKPOINT);
  // The entries point into the strings of the state, so the map is built after the last file: a
  // vector that grows can move its strings and leave such pointers dangling.
  std::vector<EDB_RESTORE_MAP_ENTRY> map(state.mapNames.size());
  for (size_t i = 0; i < map.size(); ++i)
    map[i] = {state.mapNames[i].data(), state.mapTargets[i].data()};
  EdbTrace("Edb: Registering this restore");
  // Reached when all files are in place. Whatever the run or the locations didn't provide is
  // passed as null, and the strings live until the state goes out of scope in EdbRestore.
  return ctx->api->RegisterRestore(
      ctx, ctx->handle, checkpoint != nullptr ? checkpoint->path.c_str() : nullptr,
      logs != nullptr ? logs->path.c_str() : nullptr, map.empty() ? nullptr : map.data(),
      static_cast<uint32_t>(map.size()),
      state.backupLogPath.empty() ? nullptr : state.backupLogPath.c_str(), state.lowLog,
      state.highLog);
}

}  // namespace

uint32_t EdbRestore(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t* offset) {
  uint32_t status = EdbCheckApi(ctx);
  if (status != EDB_STATUS_OK) return status;
  if (ctx->api->GetData == nullptr) return EDB_STATUS_API;
  {
    // The inner scope hands the offset back to the caller and releases the buffer on each way out,
    // before the library is told the result.
    EdbRun run(ctx, offset);
    status = run.status();
    // The run's sizes lead to allocations, and a failed one becomes status 14 here, so that the
    // library below still hears of it instead of an exception passing it by.
    try {
      RestoreState state;
      if (status == EDB_STATUS_OK) status = RestoreRun(object, ctx, state);
    } catch (const std::bad_alloc&) {
      EdbTraceFailure("Edb: Unable to allocate memory, error:%ld",
                      static_cast<long>(EDB_STATUS_OUT_OF_MEMORY));
      status = EDB_STATUS_OUT_OF_MEMORY;
    }
  }
  // The library learns how the restore went: a failed one is never completed as a success.
  if (ctx->handle != 0) {
    // A zero handle means there is no open restore to complete, as after a bad backup header. The
    // handle itself stays open here; EdbClose ends it.
    EdbTrace("Edb: Completing restore");
    (void)ctx->api->CompleteRestore(ctx, ctx->handle, status);
  }
  EdbTrace("Edb: Ending restore");
  return status;
}
