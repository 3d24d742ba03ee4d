// The bundle engine of the agents: writes files into an agent bundle while the data stream
// reads an object for backup, and reads a bundle back into files while it writes one at
// restore. Each call works on the agent's bundle context of one open object; a bundle offset
// (bytes of the bundle so far) is kept by the caller and advanced by every put and get.
#pragma once

#include <cstdint>

#include "bndfmt.h"
#include "sup/base.h"
#include "sup/pathmap.h"

// The object's data stream: the data stream service's put, get and flush of the object the
// context stands for. `object` is passed back unchanged.
struct BND_STREAM_CALLS {
  uint32_t (*put)(void* object, uint32_t length, const void* data);
  uint32_t (*get)(void* object, uint32_t length, void* destination);
  uint32_t (*flush)(void* object);
  // Sends a class command with the variants [number: shared, data pointer: object] to the
  // driver registered for the class id.
  uint32_t (*callClass)(uint32_t classId, uint32_t command, uint32_t shared, void* object);
};

// The data stream service's calls over its object context (_tagODSOBJECT).
const BND_STREAM_CALLS* BndDataStreamCalls();

struct BUNDLE_WORK_AREA {
  uint32_t restoreStatus;  // set by the agent at the end of a restore
  uint8_t* buffer;         // owned here; freed by BndReleaseBuffer, BndFinish, BndCloseObject
  uint32_t bufferSize;
  char sectionName[bnd::kSectionNameBytes];  // first name of the last section record read
};

// Files of a restore written but not yet in place.
struct BND_PENDING;

struct BND_CTX {
  void* object;
  const BND_STREAM_CALLS* stream;
  BUNDLE_WORK_AREA work;
  // Where a restore puts the recorded paths: a file recorded beneath its section's first name
  // goes to the same place beneath this directory. Set by the agent; recorded paths are
  // refused while it is empty.
  char restoreRoot[SVC_PATH_BYTES];
  BND_PENDING* pending;
  // Where set, a recorded path goes to the live place the agent's check names for it (0, the
  // place in `target` of `size` bytes); any other status refuses the file, nothing of it
  // written. For agents whose recorded paths are the live places they back up.
  uint32_t (*checkRecorded)(void* user, const char* recorded, uint32_t size, char* target);
  void* checkUser;
};

// The three Windows file times of a file record (100 ns since 1601).
struct BND_FILE_TIMES {
  uint64_t creation;
  uint64_t access;
  uint64_t write;
};

enum : uint32_t {
  BND_STATUS_BUFFER_TOO_BIG = 14,
  BND_STATUS_SHORT_WRITE = 19,
  BND_STATUS_NO_FILTER_MATCH = 28,
  BND_STATUS_BAD_ARGUMENT = bnd::kStatusBadArgument,
  BND_STATUS_END_OF_OBJECT = bnd::kStatusEndOfObject,
  BND_STATUS_BAD_RECORD = bnd::kStatusBadRecord,
  BND_STATUS_TIMED_OUT = 3016,
  BND_MAX_BUFFER = 0x100000,
};

// Flags of BndRestoreFile and PrvRestoreBundle.
enum : uint32_t {
  BND_RESTORE_OVERWRITE = 0x1,
  BND_RESTORE_DEFERRED_MOVE = 0x2,  // a Windows restore beside the file; 3 here
  BND_RESTORE_KEEP_SECURITY = 0x80000000u,
};

// Flags of BndAddDirectory.
enum : uint32_t {
  BND_DIRECTORY_RECURSE = 0x1,
  BND_DIRECTORY_ONLY = 0x2,       // take only the entries that match the filter list
  BND_DIRECTORY_LEAVE_OUT = 0x4,  // leave out the entries that match it (else they are stubs)
  BND_DIRECTORY_TREE = BND_DIRECTORY_RECURSE | BND_DIRECTORY_LEAVE_OUT,
};

// Open and close of an object: the work area is cleared at open and its buffer freed at close;
// a class id other than 0 takes and gives back that class's lock through its driver
// (commands 0x6000018 and 0x6000019 of clslock.h).
[[nodiscard]] uint32_t BndOpenObject(BND_CTX* ctx, uint32_t classId, uint32_t shared);
uint32_t BndCloseObject(BND_CTX* ctx, uint32_t classId, uint32_t shared);

// Object life: the context's work area is cleared at open; the buffer and any restore not
// completed are let go at close.
void BndInitContext(BND_CTX* ctx, void* object, const BND_STREAM_CALLS* stream);
void BndCloseContext(BND_CTX* ctx);

// Buffers and raw data.
[[nodiscard]] uint32_t BndGetBuffer(BND_CTX* ctx, uint32_t size, uint8_t** buffer);
void BndReleaseBuffer(BND_CTX* ctx);
[[nodiscard]] uint32_t BndPutData(BND_CTX* ctx, uint32_t size, const void* data, uint64_t* offset);
[[nodiscard]] uint32_t BndGetData(BND_CTX* ctx, uint32_t size, void* data, uint64_t* offset);
[[nodiscard]] uint32_t BndSkipData(BND_CTX* ctx, uint64_t from, uint64_t to, uint64_t* offset);
[[nodiscard]] uint32_t BndFinish(BND_CTX* ctx);

// Records. BndReadRecord reads a record with a header into `record` (*size bytes on input,
// the record's length on output): 3136 for a wrong signature or type, a length below 16 or
// above 1 MiB; 3085 for a record of another type with bit 0 of its flags when `allowEnd`
// (that record is then read whole). Longer records are cut, shorter ones zero-filled.
[[nodiscard]] uint32_t BndReadRecord(BND_CTX* ctx, uint16_t signature, uint16_t type,
                                     uint32_t allowEnd, uint8_t* record, uint32_t* size,
                                     uint64_t* offset);
[[nodiscard]] uint32_t PrvWriteBundleCountHeader(BND_CTX* ctx, uint32_t sections, uint64_t* offset);
[[nodiscard]] uint32_t BndReadBegin(BND_CTX* ctx, uint32_t* sections, uint64_t* offset);
[[nodiscard]] uint32_t PrvWriteBundleHeader(BND_CTX* ctx, uint16_t type, uint32_t count,
                                            uint32_t flags, uint32_t status, const char* name1,
                                            const char* name2, uint64_t* offset);
[[nodiscard]] uint32_t BndReadSection(BND_CTX* ctx, uint32_t nameSize, uint16_t* type,
                                      uint32_t* count, char* name1, char* name2, uint64_t* offset);
bool BndHasSections(uint64_t offset);
[[nodiscard]] uint32_t BndEndSection(BND_CTX* ctx, uint16_t type, uint32_t status,
                                     uint64_t* offset);
[[nodiscard]] uint32_t BndWriteFileRecord(BND_CTX* ctx, uint16_t type, const char* path,
                                          uint32_t partSize, uint32_t stub, uint32_t attributes,
                                          const BND_FILE_TIMES* times, uint64_t* offset);
[[nodiscard]] uint32_t BndReadFileRecord(BND_CTX* ctx, uint16_t type, uint32_t pathSize, char* path,
                                         uint32_t* partSize, uint32_t* stub, uint32_t* attributes,
                                         BND_FILE_TIMES* times, uint64_t* offset);
[[nodiscard]] uint32_t BndWritePart(BND_CTX* ctx, uint32_t size, uint32_t status, uint32_t flags,
                                    uint64_t* offset);
// *status is 3136 until a part was read.
[[nodiscard]] uint32_t BndReadPart(BND_CTX* ctx, uint32_t* size, uint32_t* status, uint32_t* flags,
                                   uint64_t* offset);
[[nodiscard]] uint32_t BndWriteHiveRecord(BND_CTX* ctx, uint64_t root, const char* keyName,
                                          const char* hivePath, uint64_t* offset);
[[nodiscard]] uint32_t BndReadHiveRecord(BND_CTX* ctx, uint32_t keySize, uint32_t hiveSize,
                                         uint64_t* root, char* keyName, char* hivePath,
                                         uint64_t* offset);

// Backup of files. A file's data is its backup stream: one data stream (id 1) of its bytes
// when it has any, nothing for an empty file or a directory. Symbolic links are not opened.
// A path that matches the filter list (a multi-string of filter entries) is written as a stub:
// its file record flagged, no data. A directory's walk takes entries by its flags.
[[nodiscard]] uint32_t BndAddFile(BND_CTX* ctx, const char* path, const char* openPath,
                                  const char* filterList, uint64_t* offset);
[[nodiscard]] uint32_t BndWriteObjectData(BND_CTX* ctx, SVC_HANDLE file, uint64_t size,
                                          uint32_t partSize, uint8_t* buffer, uint64_t* offset);
[[nodiscard]] uint32_t BndAddDirectory(BND_CTX* ctx, uint32_t flags, const char* dir,
                                       const char* filterList, uint32_t* count, uint64_t* offset);
[[nodiscard]] uint32_t BndAddDirectoryTree(BND_CTX* ctx, const char* dir, const char* filterList,
                                           uint32_t* count, uint64_t* offset);

// Restore of files. Data go to a temporary name beside the target, are flushed, and replace
// the target only when the file (BndRestoreFile alone) or the whole bundle (PrvRestoreBundle)
// is complete; on any failure the previous files stay and the temporaries go. Targets and the
// directories below the restore root are never reached through a symbolic link.
[[nodiscard]] uint32_t BndRestoreFile(BND_CTX* ctx, const char* targetPath, const char* templ,
                                      uint32_t flags, uint64_t* offset);
[[nodiscard]] uint32_t BndRestoreNextFile(BND_CTX* ctx, const char* templ, uint32_t flags,
                                          uint64_t* offset);
[[nodiscard]] uint32_t PrvRestoreBundle(BND_CTX* ctx, const char* templ, uint32_t flags,
                                        uint64_t* offset);
// Makes the target of a file from the template: "$BUNDLEMGR_ORIG_PATH$" stands for the
// target's directory with a trailing separator, "$BUNDLEMGR_ORIG_FILE$" for its file name;
// everything else is taken literally. A directory or an empty template leaves the target.
// 3136 when the result holds an entry "..".
[[nodiscard]] uint32_t BndSetRestoreTarget(BND_CTX* ctx, uint32_t isDirectory, const char* templ,
                                           uint32_t size, char* target);
[[nodiscard]] uint32_t BndReadObjectData(BND_CTX* ctx, SVC_HANDLE file, uint32_t partSize,
                                         uint8_t* buffer, uint64_t* offset);
