// Tests of stream 4's codec: the header's golden bytes, the restore's reader taking a stream
// whole whatever buffers cut it and refusing headers and bytes that are not a quota stream, and
// the entries checked and linked into one chain for the set call.
#include "wofsquota.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sup/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An entry as the query lays it out, padded to 8.
Bytes Entry(uint32_t next, const std::vector<uint32_t>& subs, int64_t threshold, int64_t limit,
            bool padded = true) {
  Bytes entry(wofs::kQuotaEntryBytes + 8 + 4 * subs.size(), 0);
  bytes::PutU32(entry.data(), next);
  bytes::PutU32(entry.data() + 4, static_cast<uint32_t>(8 + 4 * subs.size()));
  bytes::PutU64(entry.data() + 8, 131000000000000000);
  bytes::PutU64(entry.data() + 16, 4096);
  bytes::PutU64(entry.data() + 24, static_cast<uint64_t>(threshold));
  bytes::PutU64(entry.data() + 32, static_cast<uint64_t>(limit));
  entry[40] = 1;
  entry[41] = static_cast<uint8_t>(subs.size());
  entry[47] = 5;
  for (size_t i = 0; i < subs.size(); ++i) bytes::PutU32(entry.data() + 48 + 4 * i, subs[i]);
  if (padded) entry.resize((entry.size() + 7) & ~size_t{7}, 0);
  return entry;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Stream(const Bytes& entries) {
  Bytes stream(wofs::kQuotaHeaderBytes);
  wofs::PutQuotaHeader(stream.data(), static_cast<uint32_t>(stream.size() + entries.size()));
  stream.insert(stream.end(), entries.begin(), entries.end());
  return stream;
}

// Two query calls' runs: one of two linked entries, one of a single entry, the last unpadded.
Bytes TwoRuns() {
  return Join({Entry(64, {21, 7, 1001}, -1, 1048576), Entry(0, {32, 544}, 500, 1000),
               Entry(0, {21, 7, 1002}, -1, -1, false)});
}

TEST(WofsQuotaTest, TheHeaderIsItsGoldenBytes) {
  uint8_t header[wofs::kQuotaHeaderBytes];
  wofs::PutQuotaHeader(header, 0x1234);
  const Bytes golden = {0x02, 0x02, 0x05, 0x05, 0x10, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(header, header + sizeof header), golden);
}

TEST(WofsQuotaTest, EntriesAreLinkedIntoOneChain) {
  const Bytes chained = Join({Entry(64, {21, 7, 1001}, -1, 1048576),
                              Entry(56, {32, 544}, 500, 1000), Entry(0, {21, 7, 1002}, -1, -1)});
  struct Case {
    const char* what;
    Bytes entries;
    Bytes chain;
    size_t count;
  };
  const Case cases[] = {
      {"no entries", {}, {}, 0},
      {"one chain as it is", chained, chained, 3},
      {"two runs of the query", TwoRuns(), chained, 3},
      {"the last entry padded",
       Join({Entry(64, {21, 7, 1001}, -1, 1048576), Entry(0, {32, 544}, 500, 1000),
             Entry(0, {21, 7, 1002}, -1, -1)}),
       chained, 3},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    Bytes chain;
    size_t count = 99;
    ASSERT_TRUE(wofs::ChainQuotaEntries(one.entries.data(), one.entries.size(), &chain, &count));
    EXPECT_EQ(chain, one.chain);
    EXPECT_EQ(count, one.count);
  }
}

TEST(WofsQuotaTest, EntriesThatDoNotLieWholeWithinTheBytesAreRefused) {
  const Bytes good = Entry(0, {32, 544}, 1, 1);
  Bytes shortSid = good;
  bytes::PutU32(shortSid.data() + 4, 12);  // not the length of its two sub-authorities
  Bytes longSid = good;
  bytes::PutU32(longSid.data() + 4, 20);  // past the entry's bytes
  Bytes revision = good;
  revision[40] = 2;
  Bytes huge = good;
  bytes::PutU32(huge.data() + 4, 0xFFFFFFF8);
  struct Case {
    const char* what;
    Bytes entries;
  };
  const Case cases[] = {
      {"shorter than an entry's fixed part", Bytes(good.begin(), good.begin() + 39)},
      {"a SID cut short", Bytes(good.begin(), good.begin() + 50)},
      {"a SID length not its sub-authorities'", shortSid},
      {"a SID length past the bytes", longSid},
      {"a SID length near 2^32", huge},
      {"another SID revision", revision},
      {"a next offset inside the entry", Join({Entry(40, {32, 544}, 1, 1), good})},
      {"a next offset past the bytes", Join({Entry(120, {32, 544}, 1, 1), good})},
      {"a next offset not 8-aligned", Join({Entry(60, {32, 544}, 1, 1), Bytes(4, 0), good})},
      {"a good entry before a bad one", Join({Entry(56, {32, 544}, 1, 1), shortSid})},
      {"stray bytes after the last", Join({good, Bytes(8, 0)})},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    Bytes chain;
    size_t count = 0;
    EXPECT_FALSE(wofs::ChainQuotaEntries(one.entries.data(), one.entries.size(), &chain, &count));
  }
}

TEST(WofsQuotaTest, TheReaderTakesTheStreamWholeWhereverBuffersCutIt) {
  const Bytes entries = TwoRuns();
  const Bytes stream = Stream(entries);
  // Every first cut (a first buffer shorter than the header among them), and the rest in
  // buffers of every size from 1 to 40.
  for (size_t first = 0; first <= stream.size(); ++first) {
    for (size_t size = 1; size <= 40; size += first < 24 ? 1 : 13) {
      SCOPED_TRACE(testing::Message() << "first " << first << " then " << size);
      wofs::QuotaReader reader;
      uint32_t answer = wofs::ReadQuota(&reader, stream.data(), static_cast<uint32_t>(first));
      for (size_t at = first; at < stream.size(); at += size) {
        ASSERT_EQ(answer, 0u);
        const size_t length = std::min(size, stream.size() - at);
        answer = wofs::ReadQuota(&reader, stream.data() + at, static_cast<uint32_t>(length));
      }
      ASSERT_EQ(answer, wofs::kQuotaWhole);
      EXPECT_EQ(reader.entries, entries);
    }
  }
  // No entries: the header alone is whole.
  wofs::QuotaReader empty;
  const Bytes header = Stream({});
  EXPECT_EQ(wofs::ReadQuota(&empty, header.data(), 7), 0u);
  EXPECT_EQ(wofs::ReadQuota(&empty, header.data() + 7, 9), wofs::kQuotaWhole);
  EXPECT_TRUE(empty.entries.empty());
  // An empty buffer after it changes nothing; a byte after it lies past the total.
  EXPECT_EQ(wofs::ReadQuota(&empty, header.data(), 0), wofs::kQuotaWhole);
  EXPECT_EQ(wofs::ReadQuota(&empty, header.data(), 1), wofs::kQuotaBadData);
  // A longer header is passed over up to its own size.
  Bytes longer(24, 0xEE);
  wofs::PutQuotaHeader(longer.data(), static_cast<uint32_t>(24 + entries.size()));
  bytes::PutU32(longer.data() + 4, 24);
  longer.insert(longer.end(), entries.begin(), entries.end());
  wofs::QuotaReader skipping;
  EXPECT_EQ(wofs::ReadQuota(&skipping, longer.data(), 20), 0u);
  EXPECT_EQ(
      wofs::ReadQuota(&skipping, longer.data() + 20, static_cast<uint32_t>(longer.size() - 20)),
      wofs::kQuotaWhole);
  EXPECT_EQ(skipping.entries, entries);
}

TEST(WofsQuotaTest, TheReaderRefusesWhatIsNoQuotaStream) {
  const Bytes stream = Stream(TwoRuns());
  auto with = [&stream](size_t at, uint32_t value) {
    Bytes changed = stream;
    bytes::PutU32(changed.data() + at, value);
    return changed;
  };
  Bytes past = stream;
  past.push_back(0);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"another magic", with(0, 0x05050203)},
      {"a header size below 16", with(4, 15)},
      {"a header size above 0x4000", with(4, 0x4001)},
      {"a total below the header", with(8, 15)},
      {"a total above 64 MiB", with(8, (64u << 20) + 1)},
      {"bytes past the total", past},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    wofs::QuotaReader reader;
    uint32_t answer = 0;
    for (size_t at = 0; at < one.bytes.size() && answer == 0; at += 10) {
      const size_t length = std::min<size_t>(10, one.bytes.size() - at);
      answer = wofs::ReadQuota(&reader, one.bytes.data() + at, static_cast<uint32_t>(length));
    }
    EXPECT_EQ(answer, wofs::kQuotaBadData);
    // It keeps its answer for whatever follows.
    EXPECT_EQ(wofs::ReadQuota(&reader, stream.data(), 4), wofs::kQuotaBadData);
  }
}

}  // namespace
