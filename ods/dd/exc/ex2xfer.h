// The Exchange 2000/2003 agent's transfers over the data stream: the stream writer and reader
// of an open object (each write in stream buffers of its own; the reader's held buffer kept in
// the object's transfer between calls), the storage-group restore, and the MTA object's open,
// close, backup and restore.
#pragma once

#include <cstdint>
#include <string>

#include "ex2_int.h"
#include "excread.h"

namespace ex2 {

enum : uint32_t {
  kStatusStreamRead = 18,  // the restore stream gave no more buffers
  kStatusNoService = 3,
};

// The object's backup stream. The first write puts the object's attribute record first.
class StreamWriter : public ExcSink {
 public:
  StreamWriter(_tagODSOBJECT* object, TRANSFER* transfer) : object_(object), transfer_(transfer) {}
  EXC_RESULT Write(const uint8_t* from, uint32_t size) override;
  // The attribute record, once; the writer's offset then starts at 0.
  EXC_RESULT PutAttributes();

 private:
  _tagODSOBJECT* object_;
  TRANSFER* transfer_;
};

// The object's restore stream, never depending on where buffers end.
class StreamReader : public ExcSource {
 public:
  StreamReader(_tagODSOBJECT* object, TRANSFER* transfer) : object_(object), transfer_(transfer) {}
  EXC_RESULT Read(uint8_t* to, uint32_t size) override;

 private:
  _tagODSOBJECT* object_;
  TRANSFER* transfer_;
};

// Gives back a buffer the reader still holds (the end of a standard write object).
void ReleaseHeld(_tagODSOBJECT* object, TRANSFER* transfer);

// What one storage-group restore works with, fixed before its stream is read.
struct RESTORE_JOB {
  std::u16string server;
  std::u16string storageGroup;  // the object's: its catalog path's last component, plain
  uint32_t format = EXC_FORMAT_CURRENT;
  bool finalize = true;
  bool redirect = false;
  std::u16string redirectFolder;  // ends with a separator
  bool installedKnown = false;
  uint32_t installedBuild = 0;
};
// LclEseRestoreWork over a restore stream: the first failure, else the completion's and the
// close's; `databaseInUse` when the client found a database still mounted.
EXC_RESULT RestoreWork(ExcSource& source, const RESTORE_JOB& job, bool* databaseInUse);

// Open for restore of a storage group or the MTA: the finalize flag and the data format.
uint32_t OpenForRestore(_tagODSOBJECT* object, TRANSFER* transfer);
// The standard write object of a storage group: the whole restore, its mapped status.
uint32_t RestoreStorageGroup(_tagODSOBJECT* object, TRANSFER* transfer);

// The MTA object: its open (service query and stop, then the backup or restore open), its
// close (the service started again where it ran), its backup and its restore. Each returns
// its status.
uint32_t OpenMta(_tagODSOBJECT* object, TRANSFER* transfer);
uint32_t CloseMta(_tagODSOBJECT* object, TRANSFER* transfer);
uint32_t BackupMta(_tagODSOBJECT* object, TRANSFER* transfer);
uint32_t RestoreMta(_tagODSOBJECT* object, TRANSFER* transfer);

}  // namespace ex2
