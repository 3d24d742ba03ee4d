// The Exchange 5.5 agent "exc" (krwinexc.dll): the machine's Exchange 5.5 root with its two
// databases, the information store and the directory.
//
// Module state (EXC55_STATE) lives from the start to the stop; the backup modes and the map of
// open database objects are guarded by its one lock (held only to read or change them), and
// the modes are read as a copy. An open object's EXC55_OBJECT belongs to the data stream's
// thread of that object, apart from the fields its transfer thread shares, which are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "excread.h"
#include "frame.h"
#include "ods/classdrv.h"
#include "sup/base.h"
#include "sup/semaphore.h"
#include "sup/threadsafety.h"
#include "w32sim/win32.h"

namespace exc55 {

enum : uint32_t {
  kClassMachine = 1027,
  kClassRoot = 1617,
  kClassInfoStore = 1618,
  kClassDirStore = 1619,
  kMessageRootName = 0x280579,
  kMessageDirectoryService = 0x1F0011,
  kMessageStoreService = 0x1F0012,
  kObjectFlags = 32,
  kObjectAttributes = 32,
  kNameSpace = 5,
  kSizeUnknown = 0xFFFFFFFF,
  // Backup modes (nonzero: enabled) and their defaults.
  kDefaultFull = 0,
  kDefaultDifferential = 32,
  kDefaultIncremental = 16,
  // Configuration page, 12 bytes, little-endian: incremental, differential, full mode.
  kPageBytes = 12,
  kPageIncremental = 0,
  kPageDifferential = 4,
  kPageFull = 8,
  kConfigGet = 1,
  kConfigSet = 2,
  kTrace = 208,
  kTraceDetail = 209,
  kTraceCritical = 1952,
  // Backup methods.
  kMethodFull = 0,
  kMethodIncremental = 16,
  kMethodDifferential = 32,
  kStatusNoMore = 2,
  kStatusNotApplicable = 3,
  kStatusUnsupportedClass = 3000,
  kStatusBadArgument = 3022,
  kStatusNoData = 3085,
  kStatusThreadFailed = 3130,
  kStatusPipeCreate = 3202,
  kStatusPipeRead = 3204,
  kStatusPipeWrite = 3205,
};

struct MODES {
  uint32_t full = kDefaultFull;
  uint32_t differential = kDefaultDifferential;
  uint32_t incremental = kDefaultIncremental;
};

// One open database object: its transfer through the pipe and the thread at the pipe's other
// end (none for a verify open). The thread writes the error pair and clears `running` before
// it signals `event`; the data stream's side reads them after the event or a broken pipe.
struct EXC55_OBJECT {
  _tagODSOBJECT* object = nullptr;
  uint32_t classId = 0;
  bool backup = false;
  uint32_t method = kMethodFull;
  bool complete = true;         // a restore completed, not left for a later set to go on from
  HANDLE serviceEnd = nullptr;  // the data stream's end of the pipe
  HANDLE threadEnd = nullptr;   // the thread's end, closed by the thread
  SVC_HANDLE event = 0;
  bool threadStarted = false;
  uint64_t total = 0;  // bytes the backup's reads handed on
  std::atomic<bool> running{false};
  std::atomic<bool> prepared{false};
  std::atomic<uint32_t> errorKind{0};  // EXC_KIND_*
  std::atomic<uint32_t> errorCode{0};
};

struct EXC55_STATE {
  SVC_HANDLE lockHandle = 0;
  SVC_SEMAPHORE* lock = nullptr;
  MODES modes SUP_GUARDED_BY(lock);
  std::map<_tagODSOBJECT*, EXC55_OBJECT*> objects SUP_GUARDED_BY(lock);
};

// A copy of the running agent's modes (the defaults when it is not running).
MODES Modes();
// The machine counts as running Exchange 5.5: the directory service, or where it cannot be
// opened the information store, is running.
bool ExchangeRunning();

// The transfers (exc55xfer.cpp). The open of a database object: the method and the object's
// words, then (not for a verify open) the pipe and the thread; a backup's open returns once
// the backup is prepared (3130 when the thread ended first). `made` is null on failure.
uint32_t OpenDatabase(_tagODSOBJECT* object, EXC55_OBJECT** made);
// One buffer of logical stream 1 (else 3005) read from or written into the pipe.
uint32_t ReadDatabase(EXC55_OBJECT* state, _tagSYSIO* buffer);
uint32_t WriteDatabase(EXC55_OBJECT* state, _tagSYSIO* buffer);
// The close: the pipe's end closed, the thread's end awaited (a line every 180 s), the
// backup's total into the object's size words; the thread's error as the status. Frees state.
uint32_t CloseDatabase(_tagODSOBJECT* object, EXC55_OBJECT* state);
// The same at the agent's stop for an object never closed; frees state.
void AbandonDatabase(EXC55_OBJECT* state);
// The restore thread's sequence over its stream, for the database of that class: a stream
// refused before the prepare stops no service; a failed restore completes with a failed state,
// so nothing is replayed; one not to be `complete` (the job leaves it not recovered) registers
// and ends uncompleted, for a later set's logs to replay onto its databases.
EXC_RESULT RestoreStream(ExcSource& source, uint32_t classId, bool complete);

}  // namespace exc55

AGENT_MODULE* PrvExc55Module();
