// The COM+ catalog agent "com": the machine's COM+ registration database as one system-state
// object. The COM+ administration catalog exports the database into a temporary file, which
// the bundle carries; a restore writes each file of the bundle into a temporary file of its own,
// imports the last one through the catalog and deletes them all.
#pragma once

#include <cstdint>
#include <string>

#include "bnd.h"
#include "frame.h"
#include "sstobj.h"

namespace com {

enum : uint32_t {
  kClass = 1832,
  kNameMessage = 0x420008,
  kValue44 = 29990,
  kTrace = 242,
  kTraceCritical = 1952,
  kModuleValue = 0x1832,
  kStatusDefault = 59,
  kStatusEndOfObject = 3085,
  kLocusCreate = 10001,
  kLocusCall = 10002,
  kRescanEvery = 50,
};

enum : uint16_t { kSection = 386 };

// The catalog's export of the database into `path`, and its import from there.
[[nodiscard]] uint32_t Export(const std::string& path);
[[nodiscard]] uint32_t Import(const std::string& path);
// A fresh temporary file name of the product ("COMP.TMP").
[[nodiscard]] uint32_t TempName(std::string* path);
// The size of an export; nothing in disaster-recovery mode.
[[nodiscard]] uint32_t Measure(uint64_t* bytes, const uint32_t* stop);
[[nodiscard]] uint32_t Backup(BND_CTX* ctx, uint64_t* offset);
// Waits for the measurement the start began (its export's temporary file gone once it ends).
[[nodiscard]] uint32_t WaitForSizeThread();
[[nodiscard]] uint32_t Restore(BND_CTX* ctx, uint64_t* offset, uint32_t* processed,
                               uint32_t* sections);

}  // namespace com

AGENT_MODULE* PrvComModule();
