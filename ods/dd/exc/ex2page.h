// The Exchange 2000/2003 agent's configuration pages: their records field by field and the
// configuration command's get and set over the agent defaults and the storage groups' settings.
//
// Configuration page 0x80F8501 (also answered as 0x80F7501; 12 bytes, little-endian), the agent
// defaults:
//    0 u32 incremental permitted (1)   4 u32 differential permitted (2)   8 u32 kept as written
// Configuration page 0x80F9501 (542 bytes, little-endian), one storage group's settings:
//    0 u32 incremental permitted (1)   4 u32 differential permitted (2)   8 u32 kept as written
//   12 u32 use own settings (0)       16 261 storage-group name (UTF-8, terminated)
//  277 u32 redirect (0)              281 261 redirect directory (UTF-8, terminated)
//
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sup/sysctl.h"

namespace ex2 {

enum : uint32_t {
  // Configuration pages.
  kPageDefaultsOld = 0x80F7501,
  kPageDefaults = 0x80F8501,
  kPageStorageGroup = 0x80F9501,
  kPageDefaultsBytes = 12,
  kPageStorageGroupBytes = 542,
  kPageIncremental = 0,
  kPageDifferential = 4,
  kPageThird = 8,
  kPageOwnSettings = 12,
  kPageName = 16,
  kPageRedirect = 277,
  kPageRedirectDir = 281,
  kPageTextBytes = 261,
  kConfigGet = 1,
  kConfigSet = 2,
  // The node's configuration request from the catalog carries no page id: its second variant
  // counts the property records its data holds, always one.
  kConfigRequestRecords = SYS_CONFIG_ONE_RECORD,
  // Defaults of the agent and of every storage group.
  kDefaultIncremental = 1,
  kDefaultDifferential = 2,
};

// One storage group's settings: the 542-byte page's fields.
struct SG_SETTINGS {
  uint32_t incremental = kDefaultIncremental;
  uint32_t differential = kDefaultDifferential;
  uint32_t third = 0;
  uint32_t ownSettings = 0;
  std::string name;  // UTF-8, at most 260 bytes
  uint32_t redirect = 0;
  std::string redirectDir;  // UTF-8, at most 260 bytes
};

// The agent defaults: the 12-byte page.
struct AGENT_DEFAULTS {
  uint32_t incremental = kDefaultIncremental;
  uint32_t differential = kDefaultDifferential;
  uint32_t third = 0;
};

// A text field of `bytes` bytes holds a terminator inside it.
bool TextTerminated(const uint8_t* field, uint32_t bytes);
// The pages field by field; a text is cut to its field and always terminated.
void EncodeDefaults(const AGENT_DEFAULTS& defaults, uint8_t* page);
AGENT_DEFAULTS DecodeDefaults(const uint8_t* page);
void EncodeSettings(const SG_SETTINGS& settings, uint8_t* page);
// 3022 when a text of the page is not terminated inside its field.
uint32_t DecodeSettings(const uint8_t* page, SG_SETTINGS* settings);

// Case-insensitive comparison of ASCII letters, as Exchange compares storage-group names.
bool SameNoCase(const std::string& a, const std::string& b);

// The page a configuration command names: the given id, or for the catalog's request, which
// gives the count of one record in its place, the agent's page of that size (the two differ).
uint32_t PageOfCommand(uint32_t given, uint32_t bytes);

// The configuration command over the state: `kind` 1 get, 2 set (else 3); an empty name 0 with
// nothing done; the defaults page under either id; the storage-group page of the entry named
// `name` in any case (none: the page unchanged, 0); another page id 0 and nothing done. A page
// shorter than its size or a set page whose texts are not terminated in their fields: 3022,
// nothing changed. A get writes the page; a set writes the page's name field alone (the
// object's name).
uint32_t ApplyPage(uint32_t kind, uint32_t pageId, uint8_t* page, uint32_t bytes,
                   const std::string& name, AGENT_DEFAULTS* defaults,
                   std::vector<SG_SETTINGS>* settings);

}  // namespace ex2
