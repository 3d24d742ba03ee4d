// A volume's quota entries as logical stream 4 of its object: the header the backup puts before
// the entries as the system's query gave them, and the restore's reader, which takes the stream
// in whatever buffers it comes, checks the header and every entry within the bytes that arrived
// and gives the entries as one chain for the system's set call only once the stream is whole.
// Pure code, so that it runs apart from the volumes.
//
// Stream 4 (little-endian):
//    0 u32 0x05050202
//    4 u32 header size, 16 (a reader takes 16 to 0x4000 and the entries from this offset)
//    8 u32 total size in bytes, header included (at most 64 MiB)
//   12 u32 reserved, 0
//   16     the entries, each 8-aligned from the first:
//            0 u32 offset of the next entry from this one's start; 0 ends the run of one query
//              call, whose last entry then takes its own bytes rounded up to 8 (at the end of
//              the stream, its own bytes alone)
//            4 u32 SID length (8 + 4 x its sub-authorities, at most 68)
//            8 i64 change time   16 i64 used   24 i64 threshold   32 i64 limit
//           40     the SID (revision 1, sub-authority count, 6-byte authority, 4-byte parts)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wofs {

constexpr uint32_t kStreamQuota = 4;
constexpr uint32_t kQuotaMagic = 0x05050202;
constexpr uint32_t kQuotaHeaderBytes = 16;
constexpr uint32_t kQuotaLargestHeader = 0x4000;
constexpr uint32_t kQuotaEntryBytes = 40;
constexpr uint32_t kQuotaLargestSid = 68;
constexpr uint32_t kQuotaLargestData = 64u << 20;
// The reader's answers beyond 0: the stream is whole, or it is not a quota stream.
constexpr uint32_t kQuotaWhole = 1;
constexpr uint32_t kQuotaBadData = 3136;

void PutQuotaHeader(uint8_t header[kQuotaHeaderBytes], uint32_t total);

// The entries from the bytes after the header, checked and linked as one chain (each entry's
// next offset its padded size, the last's 0); false for entries that do not lie whole within
// the bytes or whose SID is not whole. `count` gets the number of entries.
bool ChainQuotaEntries(const uint8_t* data, size_t length, std::vector<uint8_t>* chain,
                       size_t* count);

// The restore's reader of one stream 4.
struct QuotaReader {
  uint8_t header[kQuotaHeaderBytes] = {};
  uint32_t have = 0;        // header bytes collected, and of a longer header those passed over
  uint32_t headerSize = 0;  // 0 until the first 16 bytes are here
  uint32_t total = 0;
  std::vector<uint8_t> entries;
  uint32_t status = 0;  // kQuotaWhole, kQuotaBadData, or 0 while it reads
};
// Takes the next buffer: 0 while more is due, kQuotaWhole once the total arrived (the entries
// whole in `entries`), kQuotaBadData for a header that is none or bytes past the total, also in
// a later buffer. Once it answered kQuotaBadData it keeps that answer.
uint32_t ReadQuota(QuotaReader* reader, const uint8_t* data, uint32_t length);

}  // namespace wofs
