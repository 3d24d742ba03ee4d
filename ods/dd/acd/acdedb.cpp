// The directory agent's data (acd_int.h): the EDB layer's table over the directory's backup
// client and the bundle's stream calls, the expiry token kept in the object's tags, the backup
// of one section and its restore into the places the client names.
#include <cstdlib>
#include <cstring>

#include "acd_int.h"
#include "ods/classdrv.h"
#include "sup/attribute.h"
#include "sup/program.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utlwide.h"
#include "w32sim/ntdsbcli.h"

namespace acd {

namespace {

constexpr uint32_t kOpenBackup = 1;
constexpr uint32_t kOpenVerify = 2;
constexpr uint32_t kListSlack = 10;
constexpr char kServerLabel[] = "msAcdServer";
constexpr char kMessageModule[] = "edbbcli.dll";
constexpr uint32_t kTransferKib = 1024;

// Written at start, read by the objects' runs afterwards.
EDB_PARAMETERS g_parameters{};

HDSBC Handle(uint64_t handle) {
  return reinterpret_cast<HDSBC>(static_cast<uintptr_t>(handle));
}

bool OpenForBackup(const EDB_CONTEXT* ctx) {
  return ctx->object != nullptr &&
         (ctx->object->openMode == kOpenBackup || ctx->object->openMode == kOpenVerify);
}

std::u16string ServerName() {
  char name[256] = {};
  if (SvcGetLocalMachineName(sizeof name, name) != SVC_OK) return {};
  return utl::Wide(name);
}

uint32_t Map(HRESULT result, uint32_t status, const EDB_CONTEXT* ctx) {
  return EdbMapResult(static_cast<int32_t>(result), status, ctx);
}

// A list of the library's copied with room to spare, so that it ends in terminators whatever it
// held, and the library's freed.
uint32_t CopyList(char16_t* given, DWORD bytes, uint32_t* size, char16_t** list) {
  *size = 0;
  *list = nullptr;
  if (given == nullptr) return SVC_OK;
  auto* copy = static_cast<char16_t*>(std::calloc(1, size_t{bytes} + kListSlack));
  if (copy != nullptr) std::memcpy(copy, given, bytes);
  DsBackupFree(given);
  if (copy == nullptr) return SVC_NO_MEMORY;
  *list = copy;
  *size = bytes;
  return SVC_OK;
}

uint32_t PrepareBackup(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t* handle, uint32_t* mode,
                       uint32_t*) {
  const std::u16string server = ServerName();
  Msg(kTrace, "Acd: Preparing\tto backup Active Directory");
  Msg(kTrace, "Acd: Server Name:  %s", utl::Narrow(server).c_str());
  // The parameters make every mode full, so an incremental or differential job is told by
  // its open flags.
  if (*mode != EDB_MODE_FULL ||
      (object->objectFlags & (EDB_OPEN_INCREMENTAL | EDB_OPEN_DIFFERENTIAL)) != 0) {
    Msg(kTrace, "Acd: Log only backup disallowed.");
    *mode = EDB_MODE_FULL;
  }
  Msg(kTrace, "Acd: Attempting to prepare for full backup.");
  void* token = nullptr;
  DWORD tokenBytes = 0;
  HDSBC context = nullptr;
  const HRESULT result =
      DsBackupPrepareW(server.c_str(), 0, DS_BACKUP_FULL, &token, &tokenBytes, &context);
  if (result != 0) {
    Msg(kTraceCritical, "Acd: Failed to\topen for full backup:  %ld", static_cast<long>(result));
    DsBackupFree(token);
    return Map(result, kStatusPrepare, ctx);
  }
  *handle = reinterpret_cast<uintptr_t>(context);
  Msg(kTrace, "Acd: Successfully prepared Active Directory for full backup.");
  object->value20 = kValue20Prepared;
  uint32_t status = SvcPutTagDword(&object->attributes, kTagTokenSize, tokenBytes);
  if (status == SVC_OK) status = SvcPutTagBytes(&object->attributes, kTagToken, tokenBytes, token);
  DsBackupFree(token);
  Msg(kTrace, "Acd: Prepare Acd ending, server:%s (%ld)", utl::Narrow(server).c_str(),
      static_cast<long>(status));
  return status;
}

// The token's size and bytes from the object's tags, each missing or unreadable tag with the
// tag call's status; a size the restore's buffer does not hold, or bytes of another length,
// are no token of a backup (3136).
uint32_t ReadToken(_tagODSOBJECT* object, std::vector<uint8_t>* token) {
  uint32_t status = SvcSeekToTag(object->attributes, kTagTokenSize);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Acd: Unable to find expiration token size");
    return status;
  }
  uint32_t size = 0;
  status = SvcGetTagDword(object->attributes, &size);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Acd: Unable to read expiration token size");
    return status;
  }
  if (size > kTokenBytesMax) {
    Msg(kTraceCritical, "Acd: Expiration token of %lu bytes is too long",
        static_cast<unsigned long>(size));
    return kStatusBadRecord;
  }
  status = SvcSeekToTag(object->attributes, kTagToken);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Acd: Unable to find expiration token");
    return status;
  }
  token->assign(kTokenBytesMax, 0);
  uint32_t length = kTokenBytesMax;
  status = SvcGetTagBytes(object->attributes, &length, token->data());
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Acd: Unable to read expiration token");
    return status;
  }
  if (length != size) {
    Msg(kTraceCritical, "Acd: Expiration token holds %lu bytes, not %lu",
        static_cast<unsigned long>(length), static_cast<unsigned long>(size));
    return kStatusBadRecord;
  }
  token->resize(size);
  return SVC_OK;
}

uint32_t PrepareRestore(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t* handle) {
  Msg(kTrace, "Acd: Preparing\tto restore Active Directory.");
  std::vector<uint8_t> token;
  const uint32_t status = ReadToken(object, &token);
  if (status != SVC_OK) return status;
  const std::u16string server = ServerName();
  Msg(kTrace, "Acd: Computer Name:  %s", utl::Narrow(server).c_str());
  HDSBC context = nullptr;
  const HRESULT result = DsRestorePrepareW(server.c_str(), kRestoreFlags, token.data(),
                                           static_cast<DWORD>(token.size()), &context);
  if (result != 0) return Map(result, kStatusPrepare, ctx);
  *handle = reinterpret_cast<uintptr_t>(context);
  return SVC_OK;
}

uint32_t OpenFile(EDB_CONTEXT* ctx, uint64_t handle, const char16_t* name, uint32_t readHint,
                  uint64_t* size) {
  Msg(kTrace, "Acd: Opening file %s for backup.", utl::Narrow(name).c_str());
  return Map(DsBackupOpenFileW(Handle(handle), name, readHint, size), kStatusPrepare, ctx);
}

uint32_t CloseFile(EDB_CONTEXT* ctx, uint64_t handle) {
  return Map(DsBackupClose(Handle(handle)), kStatusEnd, ctx);
}

uint32_t GetDatabaseNames(EDB_CONTEXT* ctx, uint64_t handle, uint32_t* bytes, char16_t** list) {
  Msg(kTrace, "Acd: Getting the list of database files to back up.");
  char16_t* given = nullptr;
  DWORD size = 0;
  const HRESULT result = DsBackupGetDatabaseNamesW(Handle(handle), &given, &size);
  if (result != 0) return Map(result, kStatusPrepare, ctx);
  return CopyList(given, size, bytes, list);
}

uint32_t GetLogNames(EDB_CONTEXT* ctx, uint64_t handle, uint32_t* bytes, char16_t** list) {
  Msg(kTrace, "Acd: Getting the list of log files to back up.");
  char16_t* given = nullptr;
  DWORD size = 0;
  const HRESULT result = DsBackupGetBackupLogsW(Handle(handle), &given, &size);
  if (result != 0) return Map(result, kStatusPrepare, ctx);
  return CopyList(given, size, bytes, list);
}

uint32_t FreeList(char16_t** list) {
  if (list != nullptr && *list != nullptr) std::free(*list);
  if (list != nullptr) *list = nullptr;
  return SVC_OK;
}

uint32_t TruncateLogs(EDB_CONTEXT* ctx, uint64_t handle) {
  Msg(kTrace, "Acd: Truncating log files");
  return Map(DsBackupTruncateLogs(Handle(handle)), kStatusTruncate, ctx);
}

// The places a restore may write: each database file the client names, and the log files of
// its log folder.
void KeepPlaces(_tagODSOBJECT* object, const char16_t* list, uint32_t bytes) {
  Object* state = Find(object);
  if (state == nullptr) return;
  state->places.clear();
  std::vector<EDB_ENTRY> entries;
  if (EdbParseList(reinterpret_cast<const uint8_t*>(list), bytes, &entries) != SVC_OK) return;
  for (const EDB_ENTRY& entry : entries) {
    std::u16string local;
    if (EdbLocalTarget(entry.path, &local) != SVC_OK) continue;
    if ((entry.type & EDB_TYPE_DATABASE_DIRECTORY) != 0 && entry.type < EDB_LOCATION_LOGS) {
      state->places.push_back({SST_PLACE::kFile, utl::Narrow(local), ""});
    } else if (entry.type == EDB_LOCATION_LOGS) {
      state->places.push_back({SST_PLACE::kPattern, utl::Narrow(local), "*.log"});
    }
  }
}

uint32_t GetLocations(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t handle, uint32_t* bytes,
                      char16_t** list) {
  Msg(kTrace, "Acd: Getting the database restore locations");
  *bytes = 0;
  *list = nullptr;
  if (OpenForBackup(ctx)) return SVC_OK;
  char16_t* given = nullptr;
  DWORD size = 0;
  const HRESULT result = DsRestoreGetDatabaseLocationsW(Handle(handle), &given, &size);
  if (result != 0) return Map(result, kStatusPrepare, ctx);
  const uint32_t status = CopyList(given, size, bytes, list);
  if (status == SVC_OK) KeepPlaces(object, *list, *bytes);
  return status;
}

uint32_t GetData(_tagODSOBJECT* object, uint32_t count, void* buffer, uint64_t* offset) {
  Object* state = Find(object);
  if (state == nullptr || state->bundle == nullptr) return kStatusBadArgument;
  return BndGetData(state->bundle, count, buffer, offset);
}

uint32_t PutData(_tagODSOBJECT* object, uint32_t count, const void* buffer, uint64_t* offset) {
  Object* state = Find(object);
  if (state == nullptr || state->bundle == nullptr) return kStatusBadArgument;
  return BndPutData(state->bundle, count, buffer, offset);
}

uint32_t ReadDatabase(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t handle,
                      uint64_t* remaining) {
  if (remaining == nullptr) return kStatusBadArgument;
  uint32_t status = SVC_OK;
  while (*remaining > 0) {
    const auto want =
        static_cast<DWORD>(std::min<uint64_t>(ctx->parameters->transferSize, *remaining));
    DWORD read = 0;
    const HRESULT result = DsBackupRead(Handle(handle), ctx->buffer, want, &read);
    if (result != 0 && result != ESE_END_OF_FILE) {
      status = Map(result, kStatusRead, ctx);
      break;
    }
    if (read == 0) break;
    *remaining -= std::min<uint64_t>(read, *remaining);
    status = ctx->api->PutData(object, read, ctx->buffer, &ctx->offset);
    if (status != SVC_OK) {
      Msg(kTraceCritical, "Acd: Failure reading active directory bundle from tape, ecode:%ld.",
          static_cast<long>(status));
      break;
    }
  }
  if (status == kStatusPutFailed) status = SVC_OK;
  if (status != SVC_OK) Msg(kTraceCritical, "Edb: Unable to read database (%ld)", long(status));
  return status;
}

// The layer's writer, for targets among the places the client named.
uint32_t WriteTarget(_tagODSOBJECT* object, EDB_CONTEXT* ctx, const char16_t* target,
                     uint64_t* remaining) {
  Object* state = Find(object);
  if (state == nullptr) return kStatusBadArgument;
  const std::string recorded = utl::Narrow(target);
  std::string live;
  if (SstCheckPlace(recorded.c_str(), state->places, &live) != SVC_OK) {
    Msg(kTraceCritical, "Acd: Restore refused for the place '%s'", recorded.c_str());
    return kStatusBadRecord;
  }
  const uint32_t status =
      EdbWriteTargetFile(object, ctx, utl::Wide(live + kStageSuffix).c_str(), remaining);
  if (status == SVC_OK) SstStage(&state->staged, live);
  return status;
}

uint32_t RegisterRestore(EDB_CONTEXT* ctx, uint64_t handle, const char16_t* checkpointPath,
                         const char16_t* logPath, const EDB_RESTORE_MAP_ENTRY* map,
                         uint32_t entries, const char16_t* backupLogPath, uint32_t lowLog,
                         uint32_t highLog) {
  Msg(kTrace, "Acd: Registering the restored files with Active Directory.");
  std::vector<DS_RESTORE_MAP> restoreMap(entries);
  for (uint32_t i = 0; i < entries; ++i) restoreMap[i] = {map[i].backedUp, map[i].target};
  const HRESULT result = DsRestoreRegisterW(Handle(handle), checkpointPath, logPath,
                                            restoreMap.empty() ? nullptr : restoreMap.data(),
                                            entries, backupLogPath, lowLog, highLog);
  return result < 0 ? Map(result, kStatusEnd, ctx) : uint32_t{SVC_OK};
}

// The directory learns of the restore's end once the whole bundle was read (Restore).
uint32_t CompleteRestore(EDB_CONTEXT* ctx, uint64_t, uint32_t) {
  Object* state = Find(ctx->object);
  if (state == nullptr) return kStatusBadArgument;
  state->completing = true;
  return SVC_OK;
}

uint32_t EndRestore(EDB_CONTEXT* ctx, uint64_t* handle) {
  if (OpenForBackup(ctx) || *handle == 0) return SVC_OK;
  Msg(kTrace, "Acd: Active Directory restore, ending, (%ld)  sections:%ld", 0l, 1l);
  const HRESULT result = DsRestoreEnd(Handle(*handle));
  *handle = 0;
  return Map(result, kStatusEnd, ctx);
}

uint32_t EndBackup(EDB_CONTEXT* ctx, uint64_t* handle) {
  if (!OpenForBackup(ctx) || *handle == 0) return SVC_OK;
  Msg(kTrace, "Acd: Ending the backup");
  const HRESULT result = DsBackupEnd(Handle(*handle));
  *handle = 0;
  return Map(result, kStatusEnd, ctx);
}

uint32_t Complete(Object* state, uint32_t status) {
  Msg(kTrace, "Acd: Completing the registration of Active Directory.");
  return Map(DsRestoreRegisterComplete(Handle(state->edb.handle), static_cast<HRESULT>(status)),
             kStatusEnd, &state->edb);
}

uint32_t Nothing(EDB_CONTEXT*) {
  return SVC_OK;
}

}  // namespace

const EDB_PARAMETERS& Parameters() {
  return g_parameters;
}

void FillParameters() {
  Msg(kTrace, "Acd: PrvAcdGetParameters");
  g_parameters = EDB_PARAMETERS{};
  std::snprintf(g_parameters.serverLabel, sizeof g_parameters.serverLabel, "%s", kServerLabel);
  g_parameters.restoreMapCapacity = EDB_MAP_CAPACITY;
  g_parameters.transferKib = kTransferKib;
  std::snprintf(g_parameters.messageModule, sizeof g_parameters.messageModule, "%s",
                kMessageModule);
  EdbSetBufferSize(&g_parameters);
}

EDB_API_TABLE FillApiTable() {
  return {PrepareBackup,   PrepareRestore, OpenFile,     CloseFile,    GetDatabaseNames,
          GetLogNames,     FreeList,       TruncateLogs, GetLocations, GetLocations,
          GetData,         PutData,        ReadDatabase, WriteTarget,  RegisterRestore,
          CompleteRestore, EndRestore,     EndBackup,    Nothing,      Nothing};
}

uint32_t Backup(_tagODSOBJECT* object, BND_CTX* ctx) {
  Object* state = Find(object);
  if (state == nullptr) return kStatusBadArgument;
  uint64_t offset = 0;
  Msg(kTrace, "Acd: Active Directory backup - starting");
  uint32_t value = 0;
  uint32_t status = EdbPrepareBackup(object, &state->edb, &value);
  if (status != SVC_OK) return status;
  status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) return status;
  uint64_t bytes = 0;
  uint32_t count = 0;
  DatabaseSize(&bytes, &count);
  state->bundle = ctx;
  status = PrvWriteBundleCountHeader(ctx, 1, &offset);
  if (status == SVC_OK) {
    status = PrvWriteBundleHeader(ctx, kSection, count, 0, 0, nullptr, nullptr, &offset);
  }
  if (status == SVC_OK) status = EdbBackup(object, &state->edb, kClass, &offset);
  const uint32_t ended = BndEndSection(ctx, kSection, status, &offset);
  if (status == SVC_OK) status = ended;
  const uint32_t finished = BndFinish(ctx);
  if (status == SVC_OK) status = finished;
  state->bundle = nullptr;
  return status == SVC_OK ? uint32_t{kStatusEndOfObject} : status;
}

uint32_t Restore(_tagODSOBJECT* object, BND_CTX* ctx) {
  Object* state = Find(object);
  if (state == nullptr) return kStatusBadArgument;
  Msg(kTrace, "Acd: Active Directory restore - starting");
  uint64_t offset = 0;
  uint32_t sections = 0, done = 0;
  state->bundle = ctx;
  state->staged.targets.clear();
  state->completing = false;
  uint32_t status = BndReadBegin(ctx, &sections, &offset);
  // One section: a second run would register a second restore over the first.
  if (status == SVC_OK && sections != 1) status = kStatusBadRecord;
  for (; status == SVC_OK && done < sections; ++done) {
    uint16_t type = 0;
    uint32_t count = 0;
    status = BndReadSection(ctx, 0, &type, &count, nullptr, nullptr, &offset);
    if (status == SVC_OK) status = EdbRestore(object, &state->edb, &offset);
    if (status == SVC_OK) status = SstReadSectionEnd(ctx, type, &offset);
  }
  state->bundle = nullptr;
  status = SstRestoreResult(status);
  // The directory completes the registered restore first, then the staged files go in place;
  // a failure of either (or before) takes the staged files away and tells the directory the
  // restore failed, which drops what it registered.
  const bool registered = state->completing && state->edb.handle != 0;
  if (registered && status == SVC_OK) status = Complete(state, SVC_OK);
  status = SstPutStagedSet(&state->staged, status);
  state->staged.targets.clear();
  if (registered && status != SVC_OK) SUP_IGNORE_STATUS(Complete(state, status));
  ctx->work.restoreStatus = status;
  if (status == SVC_OK) {
    object->restoreEndFlags |= SST_RESTART_NEEDED;
  } else {
    Msg(kTraceCritical, "Acd: Active Directory restore, ending, (%ld)  sections:%ld",
        static_cast<long>(status), static_cast<long>(done));
  }
  return status;
}

}  // namespace acd
