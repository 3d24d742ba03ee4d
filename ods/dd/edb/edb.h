// The EDB layer: one online backup of a database of the storage engine (its database files,
// then its logs) as one run of records in an agent's backup object, and such a run replayed
// into a restore the database's service registers. The layer knows no backup library: the
// agent hands it a table of its library's calls and its bundle's stream calls (EDB_API_TABLE)
// and its parameters (EDB_PARAMETERS). The records are in edbfmt.h.
#pragma once

#include <cstdint>
#include <string>

#include "edbfmt.h"

struct _tagODSOBJECT;

enum : uint32_t {
  EDB_TRACE = 214,
  EDB_TRACE_CRITICAL = 1952,
  EDB_OPEN_INCREMENTAL = 0x10,
  EDB_OPEN_DIFFERENTIAL = 0x20,
  EDB_MODE_FULL = 0,
  EDB_MODE_INCREMENTAL = 1,
  EDB_MODE_DIFFERENTIAL = 2,  // logs only, kept
  EDB_ERROR_KIND_SYSTEM = 1,
  EDB_ERROR_KIND_SUPPORT = 2,
  EDB_MAP_CAPACITY = 1000,
};

struct EDB_PARAMETERS {
  uint32_t incrementalMode;
  uint32_t differentialMode;
  uint32_t reserved;
  char serverLabel[128];
  uint32_t restoreMapCapacity;
  uint32_t transferSize;  // bytes, from transferKib by EdbSetBufferSize
  uint32_t transferKib;
  char messageModule[4097];
};

// The library's restore map: the name as backed up and the path it goes to.
struct EDB_RESTORE_MAP_ENTRY {
  char16_t* backedUp;
  char16_t* target;
};

struct EDB_API_TABLE;

struct EDB_CONTEXT {
  _tagODSOBJECT* object;
  const EDB_PARAMETERS* parameters;
  const EDB_API_TABLE* api;
  uint32_t mode;
  uint64_t handle;
  uint32_t filesDone;
  uint8_t* buffer;  // transfer size bytes during a run
  uint64_t offset;
};

// Lists are UTF-16 multi-strings (edbfmt.h) of the given byte size that the table's FreeList
// releases. Every entry but GetData and PutData must be there.
struct EDB_API_TABLE {
  uint32_t (*PrepareBackup)(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t* handle,
                            uint32_t* mode, uint32_t* value);
  uint32_t (*PrepareRestore)(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t* handle);
  uint32_t (*OpenFile)(EDB_CONTEXT* ctx, uint64_t handle, const char16_t* name, uint32_t readHint,
                       uint64_t* size);
  uint32_t (*CloseFile)(EDB_CONTEXT* ctx, uint64_t handle);
  uint32_t (*GetDatabaseNames)(EDB_CONTEXT* ctx, uint64_t handle, uint32_t* bytes, char16_t** list);
  uint32_t (*GetLogNames)(EDB_CONTEXT* ctx, uint64_t handle, uint32_t* bytes, char16_t** list);
  uint32_t (*FreeList)(char16_t** list);
  uint32_t (*TruncateLogs)(EDB_CONTEXT* ctx, uint64_t handle);
  uint32_t (*GetBackupLocations)(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t handle,
                                 uint32_t* bytes, char16_t** list);
  uint32_t (*GetRestoreLocations)(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t handle,
                                  uint32_t* bytes, char16_t** list);
  uint32_t (*GetData)(_tagODSOBJECT* object, uint32_t count, void* buffer, uint64_t* offset);
  uint32_t (*PutData)(_tagODSOBJECT* object, uint32_t count, const void* buffer, uint64_t* offset);
  uint32_t (*ReadFileData)(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t handle,
                           uint64_t* remaining);
  uint32_t (*WriteFileData)(_tagODSOBJECT* object, EDB_CONTEXT* ctx, const char16_t* target,
                            uint64_t* remaining);
  uint32_t (*RegisterRestore)(EDB_CONTEXT* ctx, uint64_t handle, const char16_t* checkpointPath,
                              const char16_t* logPath, const EDB_RESTORE_MAP_ENTRY* map,
                              uint32_t entries, const char16_t* backupLogPath, uint32_t lowLog,
                              uint32_t highLog);
  uint32_t (*CompleteRestore)(EDB_CONTEXT* ctx, uint64_t handle, uint32_t state);
  uint32_t (*EndRestore)(EDB_CONTEXT* ctx, uint64_t* handle);
  uint32_t (*EndBackup)(EDB_CONTEXT* ctx, uint64_t* handle);
  uint32_t (*Initialize)(EDB_CONTEXT* ctx);
  uint32_t (*Deinitialize)(EDB_CONTEXT* ctx);
};

uint32_t EdbSetBufferSize(EDB_PARAMETERS* parameters);
[[nodiscard]] uint32_t EdbCheckApi(const EDB_CONTEXT* ctx);
[[nodiscard]] uint32_t EdbInit(_tagODSOBJECT* object, EDB_CONTEXT* ctx,
                               const EDB_PARAMETERS* parameters, const EDB_API_TABLE* api,
                               uint32_t openFlags);
[[nodiscard]] uint32_t EdbPrepareBackup(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint32_t* value);
[[nodiscard]] uint32_t EdbBackup(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint32_t callerValue,
                                 uint64_t* offset);
// A restore takes the run from the object through GetData. The header's first word, every
// length and count in the run and the names are checked before they are used; a run that
// does not hold up fails with 3136 and is not registered with the library.
[[nodiscard]] uint32_t EdbRestore(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t* offset);
// Ends an open library handle (EndBackup for an object opened for reading, else EndRestore),
// then the table's Deinitialize; the first failure.
[[nodiscard]] uint32_t EdbClose(_tagODSOBJECT* object, EDB_CONTEXT* ctx);
// 0 for code 0, else `status` after explaining a negative code in the trace.
[[nodiscard]] uint32_t EdbMapResult(int32_t code, uint32_t status, const EDB_CONTEXT* ctx);
void EdbLogError(int32_t code, uint32_t kind, const char* module);
// The text EdbLogError writes for a code: kind 1 the module's message table, else the system's,
// else "Edb: Unknown Database error"; kind 2 the support library's error text.
std::string EdbErrorText(int32_t code, uint32_t kind, const char* module);
// The default WriteFileData: the next `*remaining` bytes of the object as the file `target`,
// written to a temporary beside it and moved onto it once all are in; `*remaining` counts down
// as bytes are taken. Any failure leaves the previous file as it was.
[[nodiscard]] uint32_t EdbWriteTargetFile(_tagODSOBJECT* object, EDB_CONTEXT* ctx,
                                          const char16_t* target, uint64_t* remaining);
