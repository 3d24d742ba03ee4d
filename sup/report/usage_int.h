// Internals of the usage statistics report: the statistics key setting, the node's hardware
// address the request names, and the cipher and request-target steps on their own.
#pragma once

#include <cstdint>

#include "sup/trace.h"
#include "sup/usage.h"

constexpr TRACE_MESSAGE PRV_TRACE_ACTIVE = 122;
constexpr TRACE_MESSAGE PRV_TRACE_STATS = 123;

enum : uint32_t {
  PRV_STATS_KEY_BYTES = 8,
  PRV_STATS_HARDWARE_BYTES = 6,
  PRV_STATS_TARGET_BYTES = 512,
  PRV_STATS_LOG_LIMIT = 32513,  // hex texts this long or longer are not traced
};

// Section and key of the system profile that hold the statistics key (8 bytes of text).
constexpr char PRV_STATS_SECTION[] = "statistics";
constexpr char PRV_STATS_KEY_NAME[] = "key";
constexpr char PRV_STATS_DEFAULT_KEY[] = "TelvRBok";

// The node's network hardware address the report names. The first report looks it up unless
// it was set before.
void PrvSetStatsHardwareAddress(const uint8_t (&address)[PRV_STATS_HARDWARE_BYTES]);
// Sets the address of the node's first non-loopback interface (by name); all zero when none
// can be read.
void PrvLoadStatsHardwareAddress(void);
// The Linux side: 64 when no interface has one.
[[nodiscard]] uint32_t OsdGetHardwareAddress(uint8_t (&address)[PRV_STATS_HARDWARE_BYTES]);

// The key from the system profile (the default when the key is not set); 36 when the value
// is not 8 bytes long.
[[nodiscard]] uint32_t PrvGetStatsKey(uint8_t (&key)[PRV_STATS_KEY_BYTES]);
// The text's bytes padded with blanks to the next multiple of 8 (at least one blank),
// enciphered block by block and written as lower-case hex into an allocation the caller
// frees with SvcReleaseMemory. *hex is null on failure.
[[nodiscard]] uint32_t PrvStatsEncrypt(const uint8_t (&key)[PRV_STATS_KEY_BYTES], const char* text,
                                       char** hex);
// "/cgi-bin/stats.cgi?product=...&mac_addr=..." cut to the size; empty on failure.
[[nodiscard]] uint32_t PrvStatsRequestTarget(const uint8_t (&key)[PRV_STATS_KEY_BYTES],
                                             uint32_t size, char* target);
