// The Exchange 5.5 agent "exc" (krwinexc.dll): the machine's Exchange 5.5 root with its two
// databases, the information store and the directory.
//
// Module state (EXC55_STATE) lives from the start to the stop; the backup modes are guarded by
// its one lock and read as a copy.
#pragma once

#include <cstdint>

#include "frame.h"
#include "sup/base.h"
#include "sup/semaphore.h"
#include "sup/threadsafety.h"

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
  kTraceCritical = 1952,
  kStatusNoMore = 2,
  kStatusNotApplicable = 3,
  kStatusUnsupportedClass = 3000,
  kStatusBadArgument = 3022,
  kStatusNoData = 3085,
};

struct MODES {
  uint32_t full = kDefaultFull;
  uint32_t differential = kDefaultDifferential;
  uint32_t incremental = kDefaultIncremental;
};

struct EXC55_STATE {
  SVC_HANDLE lockHandle = 0;
  SVC_SEMAPHORE* lock = nullptr;
  MODES modes SUP_GUARDED_BY(lock);
};

// A copy of the running agent's modes (the defaults when it is not running).
MODES Modes();
// The machine counts as running Exchange 5.5: the directory service, or where it cannot be
// opened the information store, is running.
bool ExchangeRunning();

}  // namespace exc55

AGENT_MODULE* PrvExc55Module();
