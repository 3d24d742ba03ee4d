// Fuzzes the Windows file-system agent's reader of a volume's quota stream (logical stream 4):
// the bytes after the first four as the stream, those four as the seed of the buffer boundaries
// that cut it. The reader's answer, and the entries of a whole stream, must be the same whether
// the stream comes whole or cut; a stream it calls whole must hold exactly its header's total; and
// entries it links into a chain for the system's set call must each lie whole within the chain,
// their SIDs whole, the last entry's next offset 0.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sup/bytes.h"
#include "wofsquota.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

using Bytes = std::vector<uint8_t>;

// The reader's answer after the stream, given whole or in buffers a small generator draws.
uint32_t Read(const Bytes& stream, bool whole, uint32_t seed, wofs::QuotaReader* reader) {
  uint32_t answer = 0;
  size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t cut = whole ? stream.size() : 1 + (seed >> 16) % 48;
    cut = std::min(cut, stream.size() - at);
    // Each buffer on its own allocation, so that a read past it is caught.
    const Bytes buffer(stream.begin() + at, stream.begin() + at + cut);
    answer = wofs::ReadQuota(reader, buffer.data(), static_cast<uint32_t>(cut));
    at += cut;
  }
  return answer;
}

// An independent walk of a chain: every entry within it, its SID whole, linked to the end.
void CheckChain(const Bytes& chain, size_t count) {
  size_t at = 0;
  size_t seen = 0;
  while (at < chain.size()) {
    Require(chain.size() - at >= wofs::kQuotaEntryBytes && at % 8 == 0);
    const uint32_t next = bytes::GetU32(chain.data() + at);
    const uint32_t sid = bytes::GetU32(chain.data() + at + 4);
    Require(sid >= 8 && sid <= wofs::kQuotaLargestSid);
    Require(sid <= chain.size() - at - wofs::kQuotaEntryBytes);
    Require(chain[at + 40] == 1 && sid == 8 + 4 * uint32_t{chain[at + 41]});
    ++seen;
    if (next == 0) {
      Require(chain.size() - at == ((wofs::kQuotaEntryBytes + sid + 7) & ~size_t{7}));
      break;
    }
    Require(next >= wofs::kQuotaEntryBytes + sid && next < chain.size() - at);
    at += next;
  }
  Require(seen == count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t seed = bytes::GetU32(data);
  const Bytes stream(data + 4, data + size);
  wofs::QuotaReader whole;
  wofs::QuotaReader cut;
  const uint32_t answer = Read(stream, true, 0, &whole);
  Require(Read(stream, false, seed, &cut) == answer);
  Require(answer == 0 || answer == wofs::kQuotaWhole || answer == wofs::kQuotaBadData);
  if (answer != wofs::kQuotaWhole) return 0;
  Require(cut.entries == whole.entries);
  Require(whole.headerSize + whole.entries.size() == whole.total);
  Require(whole.total == stream.size());
  Bytes chain;
  size_t count = 0;
  if (wofs::ChainQuotaEntries(whole.entries.data(), whole.entries.size(), &chain, &count)) {
    CheckChain(chain, count);
  }
  return 0;
}
