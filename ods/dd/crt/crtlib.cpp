// The certificate services agent's EDB table (crt_int.h): each entry one call of the
// certificate server's backup library or of the object's bundle, its result mapped to the
// agent's statuses; the library check; and the check of a restore's recorded locations.
#include <cstring>

#include "crt_int.h"
#include "edbfmt.h"
#include "ods/classdrv.h"
#include "sup/osdwin.h"
#include "sup/program.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "w32sim/certadm.h"
#include "w32sim/loader.h"

namespace crt {

namespace {

// Connects the EDB layer to the certificate server's library: the layer calls through kTable, and
// the entries that need the agent's own state find it by the data stream object. During a restore
// GetData and GetLocations work together as a small state machine that compares the recorded
// locations with the live ones before the run goes on. RegisterRestore and CompleteRestore merely
// note what the layer asked for; RegisterWaiting and CompleteRegistered make the library calls
// later, when RestoreObject has read the whole bundle. The names listed here are the calls
// CheckApi looks for.
constexpr const char* kCalls[] = {"CertSrvIsServerOnlineW",
                                  "CertSrvBackupPrepareW",
                                  "CertSrvBackupOpenFileW",
                                  "CertSrvBackupRead",
                                  "CertSrvBackupClose",
                                  "CertSrvBackupGetDatabaseNamesW",
                                  "CertSrvRestoreGetDatabaseLocationsW",
                                  "CertSrvBackupGetBackupLogsW",
                                  "CertSrvBackupFree",
                                  "CertSrvBackupTruncateLogs",
                                  "CertSrvBackupEnd",
                                  "CertSrvRestorePrepareW",
                                  "CertSrvRestoreRegisterW",
                                  "CertSrvRestoreRegisterComplete",
                                  "CertSrvRestoreEnd"};
constexpr char kCertName[] = "<CERT>";

HCSBC Handle(uint64_t handle) {
  // The layer carries the library's handle as a 64-bit number; this undoes the conversion made
  // where the backup or restore was prepared.
  return reinterpret_cast<HCSBC>(static_cast<uintptr_t>(handle));
}

// A library result: 0 for success, else `status` with a negative code explained in the trace.
uint32_t Result(HRESULT code, uint32_t status, const EDB_CONTEXT* ctx) {
  return EdbMapResult(static_cast<int32_t>(code), status, ctx);
}
// Where only a negative result fails.
uint32_t NegativeResult(HRESULT code, uint32_t status, const EDB_CONTEXT* ctx) {
  // Positive codes such as S_FALSE (1) pass as success here.
  return code < 0 ? Result(code, status, ctx) : uint32_t{SVC_OK};
}

// A list the library handed out, copied into the agent's own block (released by FreeList), the
// library's freed.
uint32_t CopyList(WCHAR* list, DWORD bytes, uint32_t* size, char16_t** out) {
  // No list is a success that leaves both outputs untouched, so the caller has to set them
  // beforehand.
  if (list == nullptr) return SVC_OK;
  // Ten spare bytes hold five zero characters, so a reader of the copy finds an end even if the
  // list lacked one. A list of 40 bytes takes a block of 50, and the size reported stays 40.
  auto* copy = static_cast<char16_t*>(std::malloc(bytes + 10));
  if (copy == nullptr) {
    // The library's list is freed on this path as well, since the caller has no way to reach it
    // afterwards.
    CertSrvBackupFree(list);
    return SVC_NO_MEMORY;
  }
  std::memcpy(copy, list, bytes);
  std::memset(reinterpret_cast<uint8_t*>(copy) + bytes, 0, 10);
  CertSrvBackupFree(list);
  *out = copy;
  *size = bytes;
  return SVC_OK;
}

uint32_t PrepareBackup(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t* handle, uint32_t* mode,
                       uint32_t*) {
  const std::u16string server = ServerName();
  Msg(kTrace, "Crt: Backup Prepare %s", utl::Narrow(server).c_str());
  HCSBC context = nullptr;
  if (*mode == EDB_MODE_FULL) {
    // The attribute is set before the call, so it names the kind of backup that was tried even
    // when the preparation fails.
    object->value20 = kPrepareFullPrepared;
    const HRESULT result = CertSrvBackupPrepareW(server.c_str(), 0, CSBACKUP_TYPE_FULL, &context);
    if (result < 0) return Result(result, kStatusPrepare, ctx);
    *handle = reinterpret_cast<uintptr_t>(context);
    return SVC_OK;
  }
  object->value20 = kPrepareLogsPrepared;
  HRESULT result = CertSrvBackupPrepareW(server.c_str(), CSBACKUP_JET_INCREMENTAL,
                                         CSBACKUP_TYPE_LOGS_ONLY, &context);
  if (result == 0) {
    *handle = reinterpret_cast<uintptr_t>(context);
    return SVC_OK;
  }
  // Two refusals, disabled log backups and circular logging, are answered with a full backup. Any
  // other code, a positive one included, ends the preparation.
  if (result != CSBACKUP_E_LOG_BACKUPS_DISABLED && result != CSBACKUP_E_CIRCULAR_LOGGING) {
    return Result(result, kStatusPrepare, ctx);
  }
  // The refusal is explained, then the backup goes on in full.
  EdbLogError(static_cast<int32_t>(result), EDB_ERROR_KIND_SYSTEM, ctx->parameters->messageModule);
  const HRESULT full = CertSrvBackupPrepareW(server.c_str(), 0, CSBACKUP_TYPE_FULL, &context);
  if (full != 0) return Result(full, kStatusPrepare, ctx);
  // The logs backup set value20 to 5 above; it goes back to 4 and the mode to full, so that the
  // attribute and the layer both follow what is really being backed up.
  object->value20 = kPrepareFullPrepared;
  *mode = EDB_MODE_FULL;
  *handle = reinterpret_cast<uintptr_t>(context);
  Msg(kTraceCritical, "Edb: Database %s can only be backed up in full mode", kCertName);
  if (result == CSBACKUP_E_CIRCULAR_LOGGING) {
    Msg(kTraceCritical, "Edb: because circular logging is enabled. The backup");
    Msg(kTraceCritical, "Edb: will proceed in full backup mode.");
  } else {
    Msg(kTraceCritical, "Edb: because incremental/differential backup is currently");
    Msg(kTraceCritical, "Edb: disabled. The backup will proceed in full backup mode.");
  }
  return SVC_OK;
}

uint32_t PrepareRestore(_tagODSOBJECT*, EDB_CONTEXT* ctx, uint64_t* handle) {
  Msg(kTrace, "Crt: Preparing Restore");
  // The library restores offline: the service and what depends on it stop first, and stay
  // stopped until the next start takes the restore.
  uint32_t count = 0;
  uint32_t sent = 0;
  std::vector<uint8_t> dependents(SVC_DEPENDENTS_BYTES);
  // A failed stop is not reported here; the preparation that follows decides whether the restore
  // can go on.
  SUP_IGNORE_STATUS(
      SvcExtStopWindowsServiceAndDep(nullptr, kService, &count, dependents.data(), &sent));
  HCSBC context = nullptr;
  const HRESULT result =
      CertSrvRestorePrepareW(ServerName().c_str(), CSRESTORE_TYPE_FULL, &context);
  if (result != 0) return Result(result, kStatusPrepare, ctx);
  *handle = reinterpret_cast<uintptr_t>(context);
  return SVC_OK;
}

uint32_t OpenFile(EDB_CONTEXT* ctx, uint64_t handle, const char16_t* name, uint32_t readHint,
                  uint64_t* size) {
  Msg(kTrace, "Crt: Opening file %s for backup.", EdbTraceText(name).c_str());
  // Starting from zero gives the size a defined value even when the open fails and the library
  // leaves the length alone.
  LARGE_INTEGER length{};
  const HRESULT result = CertSrvBackupOpenFileW(Handle(handle), name, readHint, &length);
  *size = static_cast<uint64_t>(length.QuadPart);
  return Result(result, kStatusPrepare, ctx);
}

uint32_t CloseFile(EDB_CONTEXT* ctx, uint64_t handle) {
  return Result(CertSrvBackupClose(Handle(handle)), kStatusClose, ctx);
}

uint32_t GetDatabaseNames(EDB_CONTEXT* ctx, uint64_t handle, uint32_t* bytes, char16_t** list) {
  Msg(kTrace, "Crt: Getting the list of database files to back up.");
  WCHAR* names = nullptr;
  DWORD size = 0;
  const HRESULT result = CertSrvBackupGetDatabaseNamesW(Handle(handle), &names, &size);
  // A failure returns before the copy, so the caller's list stays as it was.
  if (result < 0) return NegativeResult(result, kStatusPrepare, ctx);
  return CopyList(names, size, bytes, list);
}

uint32_t GetLogNames(EDB_CONTEXT* ctx, uint64_t handle, uint32_t* bytes, char16_t** list) {
  Msg(kTrace, "Crt: Getting the list of log files to back up.");
  WCHAR* names = nullptr;
  DWORD size = 0;
  const HRESULT result = CertSrvBackupGetBackupLogsW(Handle(handle), &names, &size);
  if (result < 0) return NegativeResult(result, kStatusPrepare, ctx);
  return CopyList(names, size, bytes, list);
}

uint32_t FreeList(char16_t** list) {
  // The block came from malloc in CopyList, so it goes back through free and not through the
  // library. The caller's pointer is cleared, which makes a second call harmless to the block.
  if (*list != nullptr) std::free(*list);
  *list = nullptr;
  return SVC_OK;
}

uint32_t TruncateLogs(EDB_CONTEXT* ctx, uint64_t handle) {
  Msg(kTrace, "Crt: Truncating log files");
  return Result(CertSrvBackupTruncateLogs(Handle(handle)), kStatusClose, ctx);
}

// During a backup the library's locations are recorded; during a restore the recorded block is
// used, and the library's are kept to check it against.
uint32_t GetLocations(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t handle, uint32_t* bytes,
                      char16_t** list) {
  Msg(kTrace, "Crt: Getting the database restore locations");
  CRT_OBJECT* state = Find(object);
  if (state == nullptr) return kStatusBadArgument;
  WCHAR* locations = nullptr;
  DWORD size = 0;
  const HRESULT result = CertSrvRestoreGetDatabaseLocationsW(Handle(handle), &locations, &size);
  if (result < 0) return NegativeResult(result, kStatusPrepare, ctx);
  // For a backup the library's block goes to the layer, which records it in the run.
  if (!state->restore) return CopyList(locations, size, bytes, list);
  const auto* from = reinterpret_cast<const uint8_t*>(locations);
  // A missing list leaves live empty, and SameLocations matches nothing against an empty list, so
  // the restore is then refused.
  state->live.assign(from, from + (locations != nullptr ? size : 0));
  if (locations != nullptr) CertSrvBackupFree(locations);
  // The phase moves on just from kAwaitLive, that is, after the header was read. In any other
  // phase the call renews the live list and changes nothing else.
  if (state->phase == CRT_OBJECT::kAwaitLive) state->phase = CRT_OBJECT::kLive;
  return SVC_OK;
}

uint32_t GetData(_tagODSOBJECT* object, uint32_t count, void* buffer, uint64_t* offset) {
  CRT_OBJECT* state = Find(object);
  if (state == nullptr) return kStatusBadArgument;
  const uint32_t status = BndGetData(&state->bnd, count, buffer, offset);
  // A backup's or verify's reads pass through unchecked; the steps below are for a restore.
  if (status != SVC_OK || !state->restore) return status;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  switch (state->phase) {
    case CRT_OBJECT::kHeader: {
      EDB_BACKUP_HEADER header{};
      // A record that does not decode as the header is passed on and the phase stays, so the next
      // record is tried in its turn.
      if (EdbDecodeBackupHeader(bytes, count, &header) == EDB_STATUS_OK) {
        state->recordedBytes = header.locationBytes;
        state->phase = CRT_OBJECT::kAwaitLive;
      }
      return SVC_OK;
    }
    case CRT_OBJECT::kLive: {
      // The block the backup recorded, or, when it recorded none, the first record after it.
      std::vector<uint8_t> recorded;
      // When the header announced no location block, this record is something else, so the
      // recorded list stays empty. SameLocations refuses an empty list, and the restore ends with
      // 3136.
      if (state->recordedBytes != 0) recorded.assign(bytes, bytes + count);
      // Set before the comparison, so that the check is made once and the file data that follows
      // is never taken for locations.
      state->phase = CRT_OBJECT::kChecked;
      std::vector<uint8_t> spelled;
      if (SameLocations(recorded, state->live, &spelled)) {
        // The layer writes to the live places as the library spells them, so that no folder
        // of another letter case is made beside the live one.
        std::memcpy(buffer, spelled.data(), count);
        return SVC_OK;
      }
      Msg(kTraceCritical,
          "Crt: The database locations of the backup are not this server's; nothing restored");
      return kStatusBadRecord;
    }
    default:
      return SVC_OK;
  }
}

uint32_t PutData(_tagODSOBJECT* object, uint32_t count, const void* buffer, uint64_t* offset) {
  CRT_OBJECT* state = Find(object);
  if (state == nullptr) return kStatusBadArgument;
  return BndPutData(&state->bnd, count, buffer, offset);
}

uint32_t ReadFileData(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t handle,
                      uint64_t* remaining) {
  if (remaining == nullptr) return kStatusBadArgument;
  uint32_t status = SVC_OK;
  // Each round reads at most one transfer buffer: with a buffer of 1000 bytes, a file of 2500
  // takes reads of 1000, 1000 and 500 when the library fills each request. A shorter read is put
  // as it came and the loop asks again.
  while (*remaining != 0) {
    const auto want = static_cast<DWORD>(
        *remaining < ctx->parameters->transferSize ? *remaining : ctx->parameters->transferSize);
    DWORD read = 0;
    const HRESULT result = CertSrvBackupRead(Handle(handle), ctx->buffer, want, &read);
    if (result != 0) {
      status = Result(result, kStatusRead, ctx);
      break;
    }
    // A read of nothing ends the loop without a failure; the caller sees the missing bytes in
    // *remaining, which is then not 0.
    if (read == 0) break;
    *remaining -= read;
    status = PutData(object, read, ctx->buffer, &ctx->offset);
    if (status != SVC_OK) {
      Msg(kTraceCritical, "Crt: Failure reading Certificate Services bundle from tape, ecode:%ld.",
          static_cast<long>(status));
      break;
    }
  }
  // 3003 stands for the end of the data and not for an error, so it becomes success.
  if (status == kStatusReadEnd) status = SVC_OK;
  if (status != SVC_OK) {
    Msg(EDB_TRACE, "Edb: Unable to read database (%ld)", static_cast<long>(status));
  }
  return status;
}

// Each file goes beside its target; the agent puts the set in place once the whole bundle was
// read (RestoreObject).
uint32_t WriteFileData(_tagODSOBJECT* object, EDB_CONTEXT* ctx, const char16_t* target,
                       uint64_t* remaining) {
  CRT_OBJECT* state = Find(object);
  if (state == nullptr) return kStatusBadArgument;
  const std::string live = utl::Narrow(target);
  // A target ending in ca.edb is written as ca.edb.CRT.NEW in the same folder, so the live file is
  // untouched while the bundle is still being read.
  const uint32_t status =
      EdbWriteTargetFile(object, ctx, utl::Wide(live + kStageSuffix).c_str(), remaining);
  // Just a file written with success joins the set, under its live name, from which the staged one
  // is found by the suffix.
  if (status == SVC_OK) SstStage(&state->staged, live);
  return status;
}

// The layer registers once the run is read; the agent does once the whole bundle was, before
// its files go in place (RegisterWaiting).
uint32_t RegisterRestore(EDB_CONTEXT* ctx, uint64_t, const char16_t* checkpointPath,
                         const char16_t* logPath, const EDB_RESTORE_MAP_ENTRY* map,
                         uint32_t entries, const char16_t* backupLogPath, uint32_t lowLog,
                         uint32_t highLog) {
  Msg(kTrace, "Crt: Registering Restore");
  // The strings below are built from these pointers, and building one from null is undefined, so
  // they are checked first.
  if (checkpointPath == nullptr || logPath == nullptr || map == nullptr ||
      backupLogPath == nullptr) {
    return kStatusBadArgument;
  }
  CRT_OBJECT* state = Find(ctx->object);
  if (state == nullptr) return kStatusBadArgument;
  CRT_OBJECT::Registration& registration = state->registration;
  // The paths are copied because they are used after this call has returned, when the layer's own
  // buffers may be gone. The assignment also empties the map of an earlier request.
  registration = {checkpointPath, logPath, backupLogPath, {}, lowLog, highLog};
  for (uint32_t i = 0; i < entries; ++i) {
    registration.map.emplace_back(map[i].backedUp, map[i].target);
  }
  state->registerPending = true;
  return SVC_OK;
}

// The layer's completion comes before the bundle's closing record is read; the agent completes
// once it has been (CompleteRegistered).
uint32_t CompleteRestore(EDB_CONTEXT* ctx, uint64_t, uint32_t) {
  CRT_OBJECT* state = Find(ctx->object);
  if (state == nullptr) return kStatusBadArgument;
  // The status the layer passes is not kept: RestoreObject supplies its own, which also covers the
  // closing record and the placing of the files.
  state->completePending = true;
  return SVC_OK;
}

uint32_t EndRestore(EDB_CONTEXT* ctx, uint64_t* handle) {
  Msg(kTrace, "Crt: Ending Restore api");
  // A handle of 0 means no session is open, so ending twice makes one library call. The handle is
  // cleared even when that call fails.
  if (*handle == 0) return SVC_OK;
  const HRESULT result = CertSrvRestoreEnd(Handle(*handle));
  *handle = 0;
  return Result(result, kStatusClose, ctx);
}

uint32_t EndBackup(EDB_CONTEXT* ctx, uint64_t* handle) {
  Msg(kTrace, "Crt: Ending the backup");
  // Ends a backup session once, by the same rule as EndRestore.
  if (*handle == 0) return SVC_OK;
  const HRESULT result = CertSrvBackupEnd(Handle(*handle));
  *handle = 0;
  return Result(result, kStatusClose, ctx);
}

uint32_t Nothing(EDB_CONTEXT*) {
  return SVC_OK;
}

// The entries are matched to the table's fields by position alone. Neighbours of the same
// signature, such as GetDatabaseNames and GetLogNames, could change places without an error from
// the compiler. GetLocations serves two fields, and the last two need no work.
constexpr EDB_API_TABLE kTable = {
    PrepareBackup,   PrepareRestore, OpenFile,     CloseFile,     GetDatabaseNames,
    GetLogNames,     FreeList,       TruncateLogs, GetLocations,  GetLocations,
    GetData,         PutData,        ReadFileData, WriteFileData, RegisterRestore,
    CompleteRestore, EndRestore,     EndBackup,    Nothing,       Nothing,
};

char16_t Fold(char16_t unit) {
  // Folds the letters A to Z and no others: 'C' (67) becomes 'c' (99), while an accented letter
  // has to match exactly.
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit;
}

bool SamePath(const std::u16string& a, const std::u16string& b) {
  // Paths that count as the same always have the same length; SameLocations relies on this when it
  // replaces one spelling with another.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// Every entry of `from` has one of the same type and path in `in`.
bool Within(const std::vector<EDB_ENTRY>& from, const std::vector<EDB_ENTRY>& in) {
  // An empty list lies within any other, and repeated entries are not counted, which is why
  // SameLocations also checks for emptiness, compares the sizes and asks in both directions.
  for (const EDB_ENTRY& entry : from) {
    bool found = false;
    for (const EDB_ENTRY& other : in) {
      found = found || (entry.type == other.type && SamePath(entry.path, other.path));
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

uint32_t RegisterWaiting(CRT_OBJECT* state) {
  // With nothing asked for, or no session open, there is nothing to register and the restore goes
  // on.
  if (!state->registerPending || state->edb.handle == 0) return SVC_OK;
  // Cleared before the call, so a registration is tried once even when the library refuses it.
  state->registerPending = false;
  CRT_OBJECT::Registration& registration = state->registration;
  std::vector<CSEDB_RSTMAPW> library;
  // The library's entries point into these strings, so the pairs are taken by reference; pointers
  // into copies would dangle before the call below. The map must not change until the library has
  // returned.
  for (auto& [backedUp, target] : registration.map) {
    library.push_back({backedUp.data(), target.data()});
  }
  const HRESULT result = CertSrvRestoreRegisterW(
      Handle(state->edb.handle), registration.checkpointPath.c_str(), registration.logPath.c_str(),
      library.data(), static_cast<LONG>(library.size()), registration.backupLogPath.c_str(),
      registration.lowLog, registration.highLog);
  return NegativeResult(result, kStatusClose, &state->edb);
}

uint32_t CompleteRegistered(CRT_OBJECT* state, uint32_t status) {
  // completePending is left set on purpose of the second call: RestoreObject completes with 0 and,
  // if the files then fail to go in place, completes again with the failure.
  if (!state->completePending || state->edb.handle == 0) return SVC_OK;
  Msg(kTrace, "Crt: Completing the registration.");
  return Result(
      CertSrvRestoreRegisterComplete(Handle(state->edb.handle), static_cast<HRESULT>(status)),
      kStatusClose, &state->edb);
}

const EDB_API_TABLE* ApiTable() {
  return &kTable;
}

bool SameLocations(const std::vector<uint8_t>& recorded, const std::vector<uint8_t>& live,
                   std::vector<uint8_t>* spelled) {
  std::vector<EDB_ENTRY> a, b;
  // A block that cannot be parsed on either side counts as different, so the restore is refused
  // instead of going on unchecked.
  if (EdbParseList(recorded.data(), recorded.size(), &a) != EDB_STATUS_OK ||
      EdbParseList(live.data(), live.size(), &b) != EDB_STATUS_OK) {
    return false;
  }
  // The order of the entries does not matter, but every recorded location has to be live and every
  // live one recorded.
  if (a.empty() || a.size() != b.size() || !Within(a, b) || !Within(b, a)) return false;
  // The recorded entries in their order, each with the live path's spelling: the same length,
  // as the paths differ only in letter case.
  spelled->clear();
  // Appends one 16-bit unit with its low byte first, as the list stores it: 'C' (0x0043) becomes
  // 43 00.
  const auto unit = [spelled](char16_t c) {
    spelled->push_back(static_cast<uint8_t>(c & 0xFF));
    spelled->push_back(static_cast<uint8_t>(c >> 8));
  };
  for (const EDB_ENTRY& entry : a) {
    for (const EDB_ENTRY& other : b) {
      // Recorded C:\DB and live c:\db of the same type match, and the live spelling is written:
      // the type, five characters and a zero, 7 units or 14 bytes, as many as the recorded entry
      // took.
      if (entry.type != other.type || !SamePath(entry.path, other.path)) continue;
      unit(entry.type);
      for (const char16_t c : other.path) unit(c);
      unit(0);
      break;
    }
  }
  if (spelled->size() > recorded.size()) return false;
  // The rest of the block is filled with zeros, which ends the list and restores the recorded
  // length that GetData copies back.
  spelled->resize(recorded.size(), 0);
  return true;
}

std::u16string ServerName() {
  // Room for 15 characters and the closing zero, the length of a NetBIOS computer name. If the
  // name cannot be had, an empty one is returned and handed to the library.
  char name[16] = {};
  if (SvcGetLocalMachineName(sizeof name, name) != SVC_OK) return {};
  return utl::Wide(name);
}

uint32_t CheckApi() {
  void* module = nullptr;
  uint32_t status = SvcExtLoadLibrary(kTrace, kLibrary, &module);
  if (status == SVC_OK) {
    for (const char* call : kCalls) {
      if (GetProcAddress(static_cast<HMODULE>(module), call) == nullptr) {
        // The first call not found settles the answer as 40; the names after it are not tried.
        status = kStatusMissingCall;
        break;
      }
    }
  }
  if (status != SVC_OK) {
    // Logged before the library is released, because FreeLibrary may replace the error code that
    // GetLastError returns here.
    Msg(kTraceCritical, "Crt: Failed to get Certificate Services Api, os error:%ld, module:'%s'",
        static_cast<long>(GetLastError()), kLibrary);
  }
  // The library is held just for the check, and after a failed load there is nothing to release.
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
  return status;
}

bool IsOnline() {
  // The check comes first so that a machine without the library, or with one that lacks a call, is
  // answered as offline and no library call is made.
  if (CheckApi() != SVC_OK) return false;
  BOOL online = FALSE;
  // Both are needed: the query itself has to succeed with 0, and its answer has to be true. A
  // failed query counts as offline.
  return CertSrvIsServerOnlineW(ServerName().c_str(), &online) == 0 && online != FALSE;
}

}  // namespace crt
