// The removable storage agent "rsm": the removable storage service's database as one
// system-state object. The service exports a consistent copy into its data folder's "Export"
// folder, which is bundled; a restore writes that folder back and has the service import it.
#pragma once

#include <cstdint>
#include <string>

#include "bnd.h"
#include "frame.h"
#include "sstobj.h"

namespace rsm {

enum : uint32_t {
  kClass = 1836,
  kNameMessage = 0x420007,
  kValue44 = 29990,
  kTrace = 239,
  kTraceCritical = 1952,
  kModuleValue = 0x1836,
  kStatusNotApplicable = 59,
  kStatusNothing = 16,
  kStatusExport = 19,
  kStatusImport = 18,
  kStatusEndOfObject = 3085,
};

enum : uint16_t { kSection = 0x172 };

extern const char kNtmsKey[];

// The data folder (the registry's "NtmsData", expanded, else the system root's
// "System32\NtmsData") and its export folder.
std::string DataDirectory();
std::string ExportDirectory();
// Whether the service runs.
bool ServiceRuns();
// The service's export and import of its database, each in a session of its own: 0 or the
// mapped failure (a session that does not open: 16 for an export, 59 for an import).
[[nodiscard]] uint32_t Export();
[[nodiscard]] uint32_t Import();
// The object's name, as the catalogs give it.
const char* ObjectText();
// Lets the service's library go (the module's stop).
void ReleaseLibrary();

[[nodiscard]] uint32_t Backup(_tagODSOBJECT* object, BND_CTX* ctx);
[[nodiscard]] uint32_t Restore(_tagODSOBJECT* object, BND_CTX* ctx);

}  // namespace rsm

AGENT_MODULE* PrvRsmModule();
