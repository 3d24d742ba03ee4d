// The content indexing agent "cis": each catalog of the indexing service, as the registry lists
// it, is one system-state object; its "catalog.wci" directory tree is bundled while the catalog
// is made read-only, and restored while it is stopped, the catalog put back into its earlier
// state after either.
#pragma once

#include <cstdint>
#include <string>

#include "bnd.h"
#include "frame.h"
#include "sstobj.h"

struct _tagDTBPATH;

namespace cis {

enum : uint32_t {
  kClass = 1852,
  kMapMessage = 0x420006,  // the result mapping's trace text
  kValue44 = 29990,
  kWord76 = 2,
  kTrace = 241,
  kTraceCritical = 1952,
  kModuleValue = 0x1852,
  kStatusBadPath = 3011,
  kStatusInvalid = 3022,
  kStatusDefault = 3028,
  kStatusEndOfObject = 3085,
  kStatusNotRunning = 3124,
  kStatusNotFound = 3125,
  kStatusTimeout = 3126,
  kRetries = 60,
  kPollMilliseconds = 1001,
};

enum : uint16_t { kSection = 0x222 };

// Catalog states of the indexing service.
enum : uint32_t {
  kStopped = 1,
  kReadOnly = 2,
  kWritable = 4,
  kNoQuery = 8,
  kGetState = 16,
};

enum : uint32_t {
  kCiNotFound = 0x80041815,
  kCiTimeout = 0x8004181F,
  kCiNotRunning = 0x80041820,
  kBrokenPipe = 0x8007006D,
  kInvalidArgument = 0x80070057,
};

extern const char kCatalogsKey[];
extern const char kObjectPrefix[];

// The catalog's registry key name from an object's path: the components from the catalog's
// joined by "\", the text after the first " - "; it must be one registry name. 3011 otherwise.
[[nodiscard]] uint32_t CatalogKeyFromPath(const _tagDTBPATH& path, std::string* key);
// The catalog's "catalog.wci" directory from its "Location" value.
[[nodiscard]] uint32_t CatalogDirectory(const std::string& key, std::string* directory);
// Files and bytes of a catalog's directory tree; nothing in disaster-recovery mode.
[[nodiscard]] uint32_t CatalogSize(const std::string& key, uint64_t* bytes, uint32_t* count);

// Moves a catalog toward `target` (direction 1: quieter than it runs, 0: livelier), polling up
// to `limit` times on the kernel's clock; `*old` the state it had (16 when not learned). 0 or
// the mapped status.
[[nodiscard]] uint32_t SetCatalogState(const std::string& catalog, uint32_t target, uint32_t limit,
                                       uint32_t direction, uint32_t* old);
// The status of an indexing service result (0 for 0).
uint32_t MapResult(uint32_t result);
// Lets the indexing service's library go (the module's stop).
void ReleaseLibrary();

[[nodiscard]] uint32_t Backup(_tagODSOBJECT* object, BND_CTX* ctx);
[[nodiscard]] uint32_t Restore(_tagODSOBJECT* object, BND_CTX* ctx);

}  // namespace cis

AGENT_MODULE* PrvCisModule();
