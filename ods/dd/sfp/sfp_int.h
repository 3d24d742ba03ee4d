// The boot and protected-files agent "sfp": one system-state object holding, as a bundle of six
// sections in a fixed order, the system partition's boot files, the protected files' catalog,
// the protected files themselves and their cache, the performance-counter files, and the web
// server's metabase (exported) with the machine's key stores. A restore writes the boot files
// in place and every other file beside its target, moved onto it at the next start.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bnd.h"
#include "frame.h"
#include "sstobj.h"

namespace sfp {

enum : uint32_t {
  kClass = 1812,
  kNameMessage = 0x420005,
  kValue44 = 2,
  kTrace = 240,
  kTraceCritical = 1952,
  kModuleValue = 0x1812,
  kStatusBootIncomplete = 16,
  kStatusFilterTooLong = 96,
  kStatusEndOfObject = 3085,
  kFilterBytes = 2080,
  kRescanEvery = 100,
};

enum : uint16_t {
  kSectionBoot = 785,
  kSectionCatalog = 801,
  kSectionProtected = 817,
  kSectionCache = 802,
  kSectionPerformance = 833,
  kSectionMetabase = 849,
};

// The groups in bundle order.
enum Group : uint32_t { kBoot, kCatalog, kProtected, kCache, kPerformance, kMetabase, kGroups };

extern const uint16_t kSectionTypes[kGroups];
extern const char* const kGroupNames[kGroups];
extern const char kRestoreTemplate[];

// Where each group's files are on this machine, found afresh for every count and restore.
struct Sources {
  std::vector<std::string> bootFiles;  // the three names in the system partition's root
  std::string catalogTree;
  std::vector<std::string> listed;  // every protected file the system lists
  std::string cacheTree;
  std::string system32;                // holds the performance-counter files
  uint32_t iisVersion = 0;             // 0: no web server
  std::vector<std::string> metabase;   // the live metabase files of that version
  std::vector<std::string> keyStores;  // the three key-store trees
  std::string filterList;              // the files written as stubs, a multi-string
};

// What a count found: files per group and the bytes of all.
struct Counts {
  uint32_t files[kGroups] = {};
  uint64_t bytes = 0;
  std::vector<std::string> protectedFiles;  // the listed ones that exist
  std::vector<std::string> performance[2];  // the files of each pattern
};

extern const char* const kPerformancePatterns[2];

[[nodiscard]] uint32_t FindSources(Sources* sources);
// Counts every group; stops early (what was counted kept) once `stop` reads 2.
void Count(const Sources& sources, Counts* counts, const uint32_t* stop);
// The whole bundle of a backup, written into the context; the first failure, else 3085. The
// bytes its count found go to *counted.
[[nodiscard]] uint32_t Backup(BND_CTX* ctx, uint64_t* offset, uint64_t* counted);
// Reads a bundle back: boot files in place, others beside their targets with deferred moves (in
// place in disaster-recovery mode), each recorded path checked against its section's places.
// `beside` tells whether any file went beside its target.
[[nodiscard]] uint32_t Restore(BND_CTX* ctx, bool drMode, uint64_t* offset, bool* beside,
                               uint32_t* processed, uint32_t* sections);
// The places a restore of one section type may write, of these sources.
std::vector<SST_PLACE> Places(const Sources& sources, uint16_t sectionType);

}  // namespace sfp

AGENT_MODULE* PrvSfpModule();
