// The terminal services licensing database agent "trm": the licensing server's database as one
// system-state object. The service's own library exports the database into
// "Export\TLSLic.edb" of the database directory, and the bundle carries that one file; a restore
// writes the file back to that place and has the library import it.
#pragma once

#include <cstdint>
#include <string>

#include "bnd.h"
#include "frame.h"
#include "sstobj.h"

namespace trm {

enum : uint32_t {
  kClass = 1840,
  kNameMessage = 0x42000A,
  kValue44 = 29990,
  kTrace = 246,
  kTraceCritical = 1952,
  kModuleValue = 0x1840,
  kStatusDefault = 59,
  kStatusEndOfObject = 3085,
};

enum : uint16_t { kSection = 0x261 };

extern const char kParametersKey[];

// The database directory, the value "DBPath"; its read's failure, or 3022 where it is empty.
[[nodiscard]] uint32_t DatabaseDirectory(std::string* directory);
// The export file: the directory followed by "Export" and "TLSLic.edb".
[[nodiscard]] uint32_t ExportPath(std::string* path);

// Binds tls236.dll and its two calls; `again` binds afresh (the probe), otherwise a binding
// there is kept. 0, or 59 where the library or a call is missing, nothing bound then.
[[nodiscard]] uint32_t BindLibrary(bool again);
// The library's export (or import) call, bound first where it is not: 0 with the call's
// Windows error code in `*code`, or the bind's failure, the call not made.
[[nodiscard]] uint32_t CallLibrary(bool import, uint32_t* code);
// Lets the library go (the module's stop).
void ReleaseLibrary();

// The object's restore once its bundle context is open (the fuzz target calls it directly).
[[nodiscard]] uint32_t Restore(_tagODSOBJECT* object, BND_CTX* ctx);

}  // namespace trm

AGENT_MODULE* PrvTrmModule();
