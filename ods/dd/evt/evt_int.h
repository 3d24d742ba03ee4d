// The event log agent "evt": the machine's event logs as one system-state object. Each log
// (a subkey of the EventLog services key, its "File" value the log file) is exported by the
// event log service into a temporary file, which the bundle carries under the live file's
// path; a restore writes each log beside its live file, moved onto it at the next start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bnd.h"
#include "frame.h"
#include "sstobj.h"

namespace evt {

enum : uint32_t {
  kClass = 1844,
  kNameMessage = 0x420004,
  kValue44 = 29990,
  kTrace = 247,
  kTraceCritical = 1952,
  kModuleValue = 0x1844,
  kStatusNoLog = 16,
  kStatusExportFailed = 19,
  kStatusOpenFailed = 59,
  kStatusHivePending = 3014,
  kStatusEndOfObject = 3085,
  kVista = 0x600,
};

enum : uint16_t { kSection = 402 };

extern const char kRestoreTemplate[];

// One log: its subkey's name and its file, expanded.
struct Log {
  std::string name;
  std::string file;
};

// The logs whose file can be named and exists; the others are skipped with their line.
[[nodiscard]] uint32_t ListLogs(std::vector<Log>* logs);
// Sum of the logs' file sizes; nothing in disaster-recovery mode.
[[nodiscard]] uint32_t Measure(uint64_t* bytes, uint32_t* count);
[[nodiscard]] uint32_t Backup(BND_CTX* ctx, uint64_t* offset);
[[nodiscard]] uint32_t Restore(BND_CTX* ctx, bool drMode, uint64_t* offset, uint32_t* processed,
                               uint32_t* sections);

}  // namespace evt

AGENT_MODULE* PrvEvtModule();
