// The system volume agent "svl": the file replication service's system-volume replica set of a
// domain controller as one system-state object. Its roots' trees, minus the set's filters, are
// bundled; a restore writes them back inside a replication restore context and hands the key
// the service returns to the registry agent, so that the registry restore keeps it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bnd.h"
#include "frame.h"
#include "sstobj.h"

struct _tagODSTSK;

namespace svl {

enum : uint32_t {
  kClass = 1820,
  kNameMessage = 0x420009,
  kValue44 = 29990,
  kTrace = 245,
  kTraceCritical = 1952,
  kModuleValue = 0x1820,
  kStatusNoFile = 16,
  kStatusMissingCall = 40,
  kStatusNotApplicable = 59,
  kStatusEndOfObject = 3085,
  kStatusDirectoryOnline = 3128,
  kStatusNoSysvol = 3146,
  kBackupFlags = 0x120,
  kRestoreFlags = 0xCA,
  kPrimaryRestoreFlags = 0xCC,
  kPrimaryOption = 0x40000,  // the restore task's option: the system volume as primary replica
  kFailedFlags = 0x200,
  kListBytes = 10400,
  kKeyBytes = 512,
};

enum : uint16_t { kSection = 0x232 };

extern const char kKeepLabel[];

// The system volume set as the replication service names it: its roots without a long-path
// prefix, and its filters as a bundle filter list (a multi-string).
struct Sysvol {
  std::vector<std::string> roots;
  std::string filterList;
  std::vector<std::string> filters;
};

// The start of a restore task: 0 while the directory does not run, else the operator's answer
// where the task selects the system volume (sstalert.h).
[[nodiscard]] uint32_t BeginRestore(_tagODSTSK* task);
// The system volume set; 3146 when no set is it, 40 for a library lacking a call.
[[nodiscard]] uint32_t FindSysvol(Sysvol* sysvol);
// Files and bytes of the set's trees (nothing in disaster-recovery mode); with an instance the
// filters are announced to the other agents.
[[nodiscard]] uint32_t Measure(uint64_t* bytes, uint32_t* count, SVC_HANDLE instance);
// The key a completed restore's context hands back, read within its length: 0 and the key as
// UTF-8 (empty when none), or the status of a key that is not whole.
[[nodiscard]] uint32_t ReadKey(const char16_t* key, uint32_t length, std::string* text);
// Lets the libraries go (the module's stop).
void ReleaseLibraries();

[[nodiscard]] uint32_t Backup(_tagODSOBJECT* object, BND_CTX* ctx);
[[nodiscard]] uint32_t Restore(_tagODSOBJECT* object, BND_CTX* ctx);

}  // namespace svl

AGENT_MODULE* PrvSvlModule();
