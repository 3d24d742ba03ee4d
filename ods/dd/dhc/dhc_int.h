// The DHCP database agent "dhc": the DHCP server's folder as one system-state object. The
// service "DHCPServer" keeps the folder's files open while it runs, so a backup and a restore
// stop it for the copy and start it again where the agent was the one that stopped it.
#pragma once

#include <cstdint>
#include <string>

#include "bnd.h"
#include "frame.h"
#include "sstobj.h"

namespace dhc {

enum : uint32_t {
  kClass = 1848,
  kNameMessage = 0x42000B,
  kValue44 = 29990,
  kTrace = 244,
  kTraceCritical = 1952,
  kModuleValue = 0x1848,
  kStatusEndOfObject = 3085,
  kStatusNothing = 16,
};

enum : uint16_t { kSection = 0x222 };

extern const char kService[];

// The DHCP folder, "%SYSTEMROOT%\SYSTEM32\DHCP" expanded, without a separator at its end.
[[nodiscard]] uint32_t DatabaseDirectory(std::string* directory);

// The object's restore once its bundle context is open (the fuzz target calls it directly).
[[nodiscard]] uint32_t Restore(_tagODSOBJECT* object, BND_CTX* ctx);

}  // namespace dhc

AGENT_MODULE* PrvDhcModule();
