// The EDB layer's entry points but the restore: the table check, the context's life and the
// backup run (edb.h).
#include <cstdarg>
#include <cstdio>
#include <new>
#include <vector>

#include "edb_int.h"
#include "ods/classdrv.h"
#include "sup/trace.h"

namespace {

// Formats into a fixed line, so text beyond 1023 characters is cut. The result goes on as an
// argument of "%s", because a percent sign in a file name would otherwise be read as a format
// again. The argument list is used up afterwards.
void TraceTo(uint32_t traceClass, const char* format, va_list arguments) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, arguments);
  Msg(traceClass, "%s", line);
}

// A list the library handed out, released through the table at the end of its scope.
class LibraryList {
 public:
  explicit LibraryList(const EDB_API_TABLE* api) : api_(api) {}
  ~LibraryList() {
    // The result is dropped, as a destructor has nobody to report to. The table must outlive the
    // list.
    if (list_ != nullptr) (void)api_->FreeList(&list_);
  }
  // A copy would hand the same list to FreeList twice.
  LibraryList(const LibraryList&) = delete;
  LibraryList& operator=(const LibraryList&) = delete;
  char16_t** out() { return &list_; }
  uint32_t* bytesOut() { return &bytes_; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(list_); }
  // Gives 0 when no list came, whatever count the library wrote, so the size put in the backup
  // header agrees with what present() lets through.
  uint32_t bytes() const { return list_ == nullptr ? 0 : bytes_; }
  bool present() const { return list_ != nullptr && bytes_ != 0; }

 private:
  const EDB_API_TABLE* api_;
  char16_t* list_ = nullptr;
  uint32_t bytes_ = 0;
};

// Keeps the earlier failure. Both arguments are evaluated before the call, so a closing call
// passed as `next` is made even when `status` is already a failure.
uint32_t First(uint32_t status, uint32_t next) {
  return status != EDB_STATUS_OK ? status : next;
}

// ctx->offset goes by address as the run's position, which EdbRun sets at the start and hands back
// at the end. PutData may be null in a table that passed EdbCheckApi; EdbBackup tests for it.
uint32_t Put(_tagODSOBJECT* object, EDB_CONTEXT* ctx, const void* bytes, uint32_t count) {
  return ctx->api->PutData(object, count, bytes, &ctx->offset);
}

// The entries of a list from the library; a list that does not hold up would make a run no
// restore can read.
uint32_t Entries(const LibraryList& list, std::vector<EDB_ENTRY>* entries) {
  entries->clear();
  // No list is a valid answer and means no entries: a run without logs gets a log header with
  // count 0 and no files.
  if (!list.present()) return EDB_STATUS_OK;
  const uint32_t status = EdbParseList(list.data(), list.bytes(), entries);
  if (status != EDB_STATUS_OK) EdbTraceFailure("Edb: Name list from the library is malformed");
  return status;
}

// Writes one file as header, name and data, in that order. Once the file is open, each failure
// runs on to CloseFile instead of returning, so the library's file does not stay open.
uint32_t BackupFile(_tagODSOBJECT* object, EDB_CONTEXT* ctx, const EDB_ENTRY& entry) {
  const std::string text = EdbTraceText(entry.path);
  EdbTrace("Edb: Backup file %s", text.c_str());
  uint64_t size = 0;
  uint32_t status = ctx->api->OpenFile(ctx, ctx->handle, entry.path.c_str(),
                                       ctx->parameters->transferSize, &size);
  if (status != EDB_STATUS_OK) {
    EdbTraceFailure("Edb: File open %s failed (%ld)", text.c_str(), static_cast<long>(status));
    return status;
  }
  const std::vector<uint8_t> name = EdbNameBytes(entry.path);
  uint8_t header[EDB_FILE_HEADER_SIZE];
  // The size is announced before any data is read, so exactly that many bytes must follow.
  EdbEncodeFileHeader({EDB_FILE_SIGNATURE, size, entry.type, static_cast<uint32_t>(name.size())},
                      header);
  status = Put(object, ctx, header, sizeof header);
  if (status == EDB_STATUS_OK)
    status = Put(object, ctx, name.data(), static_cast<uint32_t>(name.size()));
  // ReadFileData counts this down. With a size of 100 and 60 bytes read, 40 remain and the file
  // fails.
  uint64_t remaining = size;
  if (status == EDB_STATUS_OK)
    status = ctx->api->ReadFileData(object, ctx, ctx->handle, &remaining);
  // Fewer bytes than the header announces would leave the run unreadable after this file.
  if (status == EDB_STATUS_OK && remaining != 0) {
    EdbTraceFailure("Edb: File %s ended %lu bytes short", text.c_str(),
                    static_cast<unsigned long>(remaining));
    status = EDB_STATUS_BAD_RUN;
  }
  status = First(status, ctx->api->CloseFile(ctx, ctx->handle));
  // Counted only after a good close; EdbBackup reads a total of 0 as nothing backed up.
  if (status == EDB_STATUS_OK) ++ctx->filesDone;
  return status;
}

uint32_t BackupFiles(_tagODSOBJECT* object, EDB_CONTEXT* ctx,
                     const std::vector<EDB_ENTRY>& entries) {
  for (const EDB_ENTRY& entry : entries) {
    const uint32_t status = BackupFile(object, ctx, entry);
    if (status != EDB_STATUS_OK) return status;
  }
  return EDB_STATUS_OK;
}

// Writes the run in a fixed order: backup header, location block, database files, log header, log
// files. Names and locations are fetched before the header because it carries their count and
// size. Any failure returns at once; the lists free themselves and EdbBackup ends the backup.
uint32_t BackupRun(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint32_t callerValue) {
  const EDB_API_TABLE* api = ctx->api;
  LibraryList databases(api);
  std::vector<EDB_ENTRY> databaseEntries;
  // In the other modes the list stays empty, so the header says 0 databases and the run holds only
  // locations and logs.
  if (ctx->mode == EDB_MODE_FULL) {
    EdbTrace("Edb: Getting database names");
    uint32_t status =
        api->GetDatabaseNames(ctx, ctx->handle, databases.bytesOut(), databases.out());
    if (status == EDB_STATUS_OK) status = Entries(databases, &databaseEntries);
    if (status != EDB_STATUS_OK) return status;
    EdbTrace("Edb: %ld databases to backup", static_cast<long>(databaseEntries.size()));
  }
  LibraryList locations(api);
  uint32_t status =
      api->GetBackupLocations(object, ctx, ctx->handle, locations.bytesOut(), locations.out());
  if (status != EDB_STATUS_OK) return status;
  std::vector<EDB_ENTRY> locationEntries;
  // Checked before the block is parsed or any byte of the run is written.
  if (locations.bytes() > EDB_LOCATION_BLOCK_MAX) {
    EdbTraceFailure("Edb: Location list of %lu bytes is too large",
                    static_cast<unsigned long>(locations.bytes()));
    return EDB_STATUS_BAD_RUN;
  }
  // Parsed only to prove the list well formed; the block itself is written as the library gave it.
  status = Entries(locations, &locationEntries);
  if (status != EDB_STATUS_OK) return status;
  uint8_t header[EDB_BACKUP_HEADER_SIZE];
  EdbEncodeBackupHeader(
      {EDB_BACKUP_SIGNATURE, EDB_VERSION, static_cast<uint32_t>(databaseEntries.size()),
       callerValue, locations.bytes()},
      header);
  status = Put(object, ctx, header, sizeof header);
  if (status == EDB_STATUS_OK && locations.present())
    status = Put(object, ctx, locations.data(), locations.bytes());
  if (status == EDB_STATUS_OK) status = BackupFiles(object, ctx, databaseEntries);
  if (status != EDB_STATUS_OK) return status;

  EdbTrace("Edb: Getting log names");
  LibraryList logs(api);
  std::vector<EDB_ENTRY> logEntries;
  status = api->GetLogNames(ctx, ctx->handle, logs.bytesOut(), logs.out());
  if (status == EDB_STATUS_OK) status = Entries(logs, &logEntries);
  if (status != EDB_STATUS_OK) return status;
  EdbTrace("Edb: %ld logs to backup", static_cast<long>(logEntries.size()));
  uint8_t logHeader[EDB_LOG_HEADER_SIZE];
  EdbEncodeLogHeader({EDB_LOG_SIGNATURE, static_cast<uint32_t>(logEntries.size())}, logHeader);
  status = Put(object, ctx, logHeader, sizeof logHeader);
  if (status == EDB_STATUS_OK) status = BackupFiles(object, ctx, logEntries);
  if (status != EDB_STATUS_OK) return status;

  // Last on purpose: every log is in the run by now, and a failure above returns before any log is
  // dropped. A differential run leaves the logs in place. A failed truncation fails the backup
  // although its data is complete.
  if (ctx->mode != EDB_MODE_DIFFERENTIAL) {
    EdbTrace("Edb: Truncating logs");
    status = api->TruncateLogs(ctx, ctx->handle);
    if (status != EDB_STATUS_OK)
      EdbTraceFailure("Edb: Unable to truncate logs (%ld)", static_cast<long>(status));
  }
  return status;
}

}  // namespace

void EdbTrace(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  TraceTo(EDB_TRACE, format, arguments);
  va_end(arguments);
}

void EdbTraceFailure(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  // The first TraceTo uses up its list, so the second needs a copy of its own, made beforehand.
  va_copy(again, arguments);
  TraceTo(EDB_TRACE, format, arguments);
  TraceTo(EDB_TRACE_CRITICAL, format, again);
  va_end(again);
  va_end(arguments);
}

// Lends the context a transfer buffer and the caller's offset for the length of one run. The
// constructor reports through status(), which must be checked before the buffer is used: on
// failure ctx->buffer is not set.
EdbRun::EdbRun(EDB_CONTEXT* ctx, uint64_t* offset) : ctx_(ctx), offset_(offset) {
  ctx_->offset = offset_ != nullptr ? *offset_ : 0;
  const uint32_t size = ctx_->parameters->transferSize;
  if (size == 0) {
    status_ = EDB_STATUS_API;
    return;
  }
  // The nothrow form gives null instead of throwing, so the failure is traced and kept as a
  // status.
  buffer_.reset(new (std::nothrow) uint8_t[size]);
  if (!buffer_) {
    EdbTraceFailure("Edb: Unable to allocate memory, error:%ld",
                    static_cast<long>(EDB_STATUS_OUT_OF_MEMORY));
    status_ = EDB_STATUS_OUT_OF_MEMORY;
    return;
  }
  ctx_->buffer = buffer_.get();
}

// Clears the context's pointer before buffer_ is released, and returns the offset reached even
// when the run failed.
EdbRun::~EdbRun() {
  ctx_->buffer = nullptr;
  if (offset_ != nullptr) *offset_ = ctx_->offset;
}

// Belongs before a run: with transferSize still 0, EdbRun refuses with EDB_STATUS_API.
uint32_t EdbSetBufferSize(EDB_PARAMETERS* parameters) {
  parameters->transferSize = EdbTransferBytes(parameters->transferKib);
  return EDB_STATUS_OK;
}

// The entry points below call this before they use the table, so they need no null checks of their
// own for the functions named here. PutData is not among them; EdbBackup tests it separately.
uint32_t EdbCheckApi(const EDB_CONTEXT* ctx) {
  bool whole = ctx != nullptr && ctx->api != nullptr && ctx->parameters != nullptr;
  if (whole) {
    const EDB_API_TABLE& api = *ctx->api;
    whole = api.PrepareBackup && api.PrepareRestore && api.OpenFile && api.CloseFile &&
            api.GetDatabaseNames && api.GetLogNames && api.FreeList && api.TruncateLogs &&
            api.GetBackupLocations && api.GetRestoreLocations && api.ReadFileData &&
            api.WriteFileData && api.RegisterRestore && api.CompleteRestore && api.EndRestore &&
            api.EndBackup && api.Initialize && api.Deinitialize;
  }
  if (whole) return EDB_STATUS_OK;
  EdbTraceFailure("Edb: Full api to EDB object not loaded (%ld)",
                  static_cast<long>(EDB_STATUS_API));
  return EDB_STATUS_API;
}

// Clears the whole context first, so it must not hold an open handle. The object, parameters and
// table are kept as pointers and have to outlive the context. When the table check fails,
// Initialize is not called.
uint32_t EdbInit(_tagODSOBJECT* object, EDB_CONTEXT* ctx, const EDB_PARAMETERS* parameters,
                 const EDB_API_TABLE* api, uint32_t openFlags) {
  if (ctx == nullptr) return EDB_STATUS_API;
  *ctx = EDB_CONTEXT{};
  ctx->object = object;
  ctx->parameters = parameters;
  ctx->api = api;
  const uint32_t status = EdbCheckApi(ctx);
  if (status != EDB_STATUS_OK) return status;
  // Incremental wins if both flags are set; with neither, the mode keeps the context's default.
  if ((openFlags & EDB_OPEN_INCREMENTAL) != 0)
    ctx->mode = parameters->incrementalMode;
  else if ((openFlags & EDB_OPEN_DIFFERENTIAL) != 0)
    ctx->mode = parameters->differentialMode;
  return api->Initialize(ctx);
}

uint32_t EdbPrepareBackup(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint32_t* value) {
  uint32_t status = EdbCheckApi(ctx);
  if (status != EDB_STATUS_OK) return status;
  EdbTrace("Edb: Preparing for backup");
  // Handle and mode go by address, so the library can set both; the run uses them, which is why
  // this comes before EdbBackup.
  status = ctx->api->PrepareBackup(object, ctx, &ctx->handle, &ctx->mode, value);
  if (status != EDB_STATUS_OK)
    EdbTraceFailure("Edb: Unable to prepare database for backup (%ld)", static_cast<long>(status));
  return status;
}

uint32_t EdbBackup(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint32_t callerValue,
                   uint64_t* offset) {
  uint32_t status = EdbCheckApi(ctx);
  if (status != EDB_STATUS_OK) return status;
  if (ctx->api->PutData == nullptr) return EDB_STATUS_API;
  ctx->filesDone = 0;
  {
    // The block ends before EndBackup, so by then the buffer is released and the caller's offset
    // is written.
    EdbRun run(ctx, offset);
    status = run.status();
    try {
      // The vectors and strings in the run may throw; caught here, so that EndBackup is still
      // reached.
      if (status == EDB_STATUS_OK) status = BackupRun(object, ctx, callerValue);
    } catch (const std::bad_alloc&) {
      EdbTraceFailure("Edb: Unable to allocate memory, error:%ld",
                      static_cast<long>(EDB_STATUS_OUT_OF_MEMORY));
      status = EDB_STATUS_OUT_OF_MEMORY;
    }
    EdbTrace("Edb: Ending backup");
    if (status == EDB_STATUS_OK && ctx->filesDone == 0) status = EDB_STATUS_NOTHING;
  }
  // Reached on success and on every failure after the two checks at the top. The first failure is
  // the one returned.
  return First(status, ctx->api->EndBackup(ctx, &ctx->handle));
}

uint32_t EdbClose(_tagODSOBJECT* object, EDB_CONTEXT* ctx) {
  uint32_t status = EdbCheckApi(ctx);
  if (status != EDB_STATUS_OK) return status;
  // Zero means no backup or restore is open, and only the library remains to be shut down. A null
  // object is treated as a restore.
  if (ctx->handle != 0) {
    const bool backup = object != nullptr && object->readFlag != 0;
    status =
        backup ? ctx->api->EndBackup(ctx, &ctx->handle) : ctx->api->EndRestore(ctx, &ctx->handle);
    // Cleared even if the end call failed, so a second close does not end the same handle again.
    ctx->handle = 0;
  }
  return First(status, ctx->api->Deinitialize(ctx));
}
