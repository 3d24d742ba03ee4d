// Stream 4's header and the restore's reader of it (wofsquota.h).
#include <algorithm>
#include <cstring>

#include "sup/bytes.h"
#include "wofsquota.h"

namespace wofs {

namespace {

// Rounds up to the next multiple of 8 and leaves a multiple as it is: 68 gives 72, 72 stays 72.
size_t Padded(size_t bytes) {
  return (bytes + 7) & ~size_t{7};
}

// Whether `length` bytes are a whole SID of that length.
bool WholeSid(const uint8_t* sid, uint32_t length) {
  // The length test comes first so that sid[0] and sid[1] are read only where they exist. A count
  // of 5 sub-authorities asks for 8 + 4 x 5 = 28 bytes.
  return length >= 8 && length <= kQuotaLargestSid && sid[0] == 1 &&
         length == 8 + 4 * uint32_t{sid[1]};
}

}  // namespace

void PutQuotaHeader(uint8_t header[kQuotaHeaderBytes], uint32_t total) {
  bytes::PutU32(header, kQuotaMagic);
  bytes::PutU32(header + 4, kQuotaHeaderBytes);
  bytes::PutU32(header + 8, total);
  bytes::PutU32(header + 12, 0);
}

bool ChainQuotaEntries(const uint8_t* data, size_t length, std::vector<uint8_t>* chain,
                       size_t* count) {
  // Both outputs start empty, but a false answer leaves the entries linked before the bad one in
  // them, so only a true answer makes them usable.
  chain->clear();
  *count = 0;
  size_t last = 0;
  for (size_t at = 0; at < length;) {
    // `at` never passes `length`, since each step below is at most the bytes left; the subtraction
    // can't wrap.
    if (length - at < kQuotaEntryBytes) return false;
    const uint8_t* entry = data + at;
    const uint32_t next = bytes::GetU32(entry);
    const uint32_t sidLength = bytes::GetU32(entry + 4);
    if (sidLength > length - at - kQuotaEntryBytes ||
        !WholeSid(entry + kQuotaEntryBytes, sidLength)) {
      return false;
    }
    const size_t own = kQuotaEntryBytes + sidLength;
    size_t size = next;
    if (next == 0) {
      // The step is never below `own`, so the loop moves on.
      size = std::min(Padded(own), length - at);
    } else if (next < own || next % 8 != 0 || next > length - at) {
      return false;
    }
    last = chain->size();
    chain->insert(chain->end(), entry, entry + own);
    chain->resize(Padded(chain->size()), 0);
    // Runs are joined here: two runs of one 68-byte entry each, both with offset 0, become offsets
    // 72 and 0.
    bytes::PutU32(chain->data() + last, static_cast<uint32_t>(chain->size() - last));
    ++*count;
    at += size;
  }
  // With no entries the chain has no bytes to write to; empty input is a true answer with count 0.
  if (*count != 0) bytes::PutU32(chain->data() + last, 0);
  return true;
}

uint32_t ReadQuota(QuotaReader* reader, const uint8_t* data, uint32_t length) {
  // Bytes after a whole stream lie past its total.
  if (reader->status == kQuotaWhole && length != 0) reader->status = kQuotaBadData;
  if (reader->status != 0) return reader->status;
  if (data == nullptr && length != 0) return reader->status = kQuotaBadData;
  uint32_t at = 0;
  while (reader->headerSize == 0 || reader->have < reader->headerSize) {
    if (at == length) return 0;
    if (reader->headerSize == 0) {
      const uint32_t step = std::min(kQuotaHeaderBytes - reader->have, length - at);
      std::memcpy(reader->header + reader->have, data + at, step);
      reader->have += step;
      at += step;
      // A header may come split, say 10 bytes and then 6; `have` carries the place to the next
      // call.
      if (reader->have < kQuotaHeaderBytes) return 0;
      const uint32_t size = bytes::GetU32(reader->header + 4);
      const uint32_t total = bytes::GetU32(reader->header + 8);
      if (bytes::GetU32(reader->header) != kQuotaMagic || size < kQuotaHeaderBytes ||
          size > kQuotaLargestHeader || total < size || total > kQuotaLargestData) {
        return reader->status = kQuotaBadData;
      }
      reader->headerSize = size;
      reader->total = total;
    } else {
      // The rest of a longer header is passed over.
      const uint32_t step = std::min(reader->headerSize - reader->have, length - at);
      reader->have += step;
      at += step;
    }
  }
  const uint32_t due =
      reader->total - reader->headerSize - static_cast<uint32_t>(reader->entries.size());
  // Tested before the insert, so `entries` never outgrows the total and `due` can't wrap.
  if (length - at > due) return reader->status = kQuotaBadData;
  reader->entries.insert(reader->entries.end(), data + at, data + length);
  // A stream of a header alone is whole at once. Whole speaks of the byte count only;
  // ChainQuotaEntries checks the entries.
  if (reader->entries.size() == reader->total - reader->headerSize) reader->status = kQuotaWhole;
  return reader->status;
}

}  // namespace wofs
