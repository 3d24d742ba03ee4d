// Tests of the restore's backup-stream filter: the reparse data dropped and everything else
// passed on in order, however buffer boundaries cut the stream.
#include "wofsstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sup/bytes.h"
#include "sup/status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One stream of a backup stream: its header, then its name and its data.
Bytes Stream(uint32_t id, const std::string& name, const std::string& data,
             uint64_t declaredData = UINT64_MAX) {
  Bytes out(wofs::kStreamHeaderBytes);
  bytes::PutU32(out.data(), id);
  bytes::PutU32(out.data() + 4, 0);
  bytes::PutU64(out.data() + 8, declaredData == UINT64_MAX ? data.size() : declaredData);
  bytes::PutU32(out.data() + 16, static_cast<uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct Kept {
  Bytes bytes;
  size_t calls = 0;
  size_t failAt = SIZE_MAX;  // the call that fails, with 19
};

uint32_t Keep(void* context, uint8_t* data, uint32_t length) {
  auto* kept = static_cast<Kept*>(context);
  if (kept->calls++ == kept->failAt) return 19;
  kept->bytes.insert(kept->bytes.end(), data, data + length);
  return SVC_OK;
}

// The stream handed to the filter in buffers of `cut` bytes.
Bytes FilterInCuts(Bytes stream, size_t cut) {
  wofs::StreamFilter filter;
  Kept kept;
  for (size_t at = 0; at < stream.size(); at += cut) {
    const auto length = static_cast<uint32_t>(std::min(cut, stream.size() - at));
    EXPECT_EQ(wofs::FilterStream(&filter, stream.data() + at, length, Keep, &kept), SVC_OK);
  }
  return kept.bytes;
}

TEST(WofsStreamFilterTest, ReparseDataIsDroppedWhereverBuffersCutTheStream) {
  const Bytes data = Stream(1, "", "file data of the default stream");
  const Bytes named = Stream(4, ":alt:$DATA", "alternate");
  const Bytes empty = Stream(2, "", "");
  const Bytes reparse = Stream(8, "rp", "reparse buffer bytes");
  const Bytes bareReparse = Stream(8, "", "");
  struct Case {
    const char* what;
    Bytes stream;
    Bytes kept;
  } cases[] = {
      {"no reparse data", Join({data, named, empty}), Join({data, named, empty})},
      {"reparse data between", Join({data, reparse, named}), Join({data, named})},
      {"reparse data first and last", Join({reparse, empty, data, bareReparse}),
       Join({empty, data})},
      {"only reparse data", Join({bareReparse, reparse}), {}},
  };
  for (const Case& c : cases) {
    for (size_t cut = 1; cut <= c.stream.size(); ++cut) {
      EXPECT_EQ(FilterInCuts(c.stream, cut), c.kept) << c.what << ", cut " << cut;
    }
  }
}

TEST(WofsStreamFilterTest, AHeaderCutAtTheEndIsHeldNotPassedOn) {
  const Bytes data = Stream(1, "", "abc");
  Bytes stream = Join({data, Stream(1, "", "more")});
  stream.resize(data.size() + wofs::kStreamHeaderBytes - 1);
  EXPECT_EQ(FilterInCuts(stream, 7), data);
}

// A dropped stream whose name and data pass 2^64 bytes together runs to the end: the sum must
// not wrap into a short skip that reads the rest of its data as further headers.
TEST(WofsStreamFilterTest, AReparseStreamOfEndlessDataDropsTheRest) {
  const Bytes huge = Stream(8, "0123456789abcdef", "", UINT64_MAX - 7);
  const Bytes stream = Join({Stream(1, "", "kept"), huge, Bytes(8, 0xEE), Stream(1, "", "leak")});
  EXPECT_EQ(FilterInCuts(stream, stream.size()), Stream(1, "", "kept"));
}

TEST(WofsStreamFilterTest, ASinkFailureEndsTheBufferWithItsStatus) {
  Bytes stream = Join({Stream(1, "", "abc"), Stream(3, "n", "def")});
  for (size_t failAt = 0; failAt < 4; ++failAt) {
    wofs::StreamFilter filter;
    Kept kept;
    kept.failAt = failAt;
    EXPECT_EQ(wofs::FilterStream(&filter, stream.data(), static_cast<uint32_t>(stream.size()), Keep,
                                 &kept),
              19u)
        << failAt;
    EXPECT_EQ(kept.calls, failAt + 1) << failAt;
  }
}

}  // namespace
