// Internal side of the system manager: the support texts it shows and the seed of its
// fallback random accumulator.
#pragma once

#include <cstdint>

// Support texts.
enum : uint32_t {
  MSG_START_BANNER = 0x2800B8,
  MSG_DEFAULT_DOMAIN_NAME = 0x2805E4,
};

// Start value of the random accumulator, which stands in only when the operating system's
// random source fails.
constexpr uint32_t kRandomSeedStart = 0x2F6B1D35u;

// Labels of the support instance's diagnostic items.
enum : uint32_t {
  MSG_DIAG_SYSTEM = 0x28007F,
  MSG_DIAG_NODE_GUID = 0x280080,
  MSG_DIAG_NODE_NAME = 0x280081,
  MSG_DIAG_PROGRAM_DIRECTORY = 0x280082,
  MSG_DIAG_LANGUAGE = 0x280084,
  MSG_DIAG_OS_TYPE = 0x280085,
  MSG_DIAG_OS_MAJOR_VERSION = 0x280086,
  MSG_DIAG_OS_MINOR_VERSION = 0x280087,
  MSG_DIAG_OS_FLAGS = 0x280088,
  MSG_DIAG_MEMORY = 0x2800AC,
  MSG_DIAG_BYTES_IN_USE = 0x2800AD,
  MSG_DIAG_BLOCKS_IN_USE = 0x2800AE,
  MSG_DIAG_PEAK_BYTES_IN_USE = 0x2800AF,
  MSG_DIAG_PEAK_BLOCKS_IN_USE = 0x2800B0,
  MSG_DIAG_FAILED_ALLOCATIONS = 0x2800B1,
  MSG_DIAG_INVALID_RELEASES = 0x2800B2,
};

// The support instance's registration words that carry the node's build and OS version.
enum : uint32_t {
  SUP_WORD_BUILD_NUMBER = 6,
  SUP_WORD_OS_VERSION = 7,
};

// Kind of the catalog's object ids, in their first word.
constexpr uint32_t kCatalogObjectIdKind = 0x1002;
