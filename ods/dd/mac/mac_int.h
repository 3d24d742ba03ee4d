// The machine agent "mac" (krwinmac.dll): the machine object (class 1027) at the top of a
// Windows host's objects. It has no data and lists no children (the data stream's machine
// walker asks every agent); at the machine's open it enables the privilege the job needs (a
// missing one is a line of the job log with 3265, the open still succeeds), and a backup walk
// with the job option 0x100000 refreshes the machine's disaster-recovery image in the catalog
// and says how that went in the job log before the machine's children are walked.
#pragma once

#include <cstdint>

#include "frame.h"

namespace mac {

enum : uint32_t {
  kClassMachine = 1027,
  kMessageGroup = 64,
  kMessageImageUpdated = 0x2800DD,
  kMessageImageFailed = 0x2800DE,
  kJobBackup = 832,
  kJobRestore = 833,
  kJobVerify = 834,
  kJobOptionsBytes = 31,
  kOptionRefreshImage = 0x100000,  // in the options' first word
  kStatusNoPrivilege = 3265,
  kStatusNoMore = 2,
  kStatusNotSupported = 36,
  kStatusEndOfStream = 3003,
  kStatusEndOfObject = 3085,
  kTraceCritical = 1952,
};

}  // namespace mac

AGENT_MODULE* PrvMacModule();
