// Tests of block decompression into an owned buffer: round trips of compressed and stored
// blocks, blocks that decode to another length than announced, announced lengths beyond a
// data area, and damaged blocks.
#include "sup++/kcompression.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kbase_fixture.h"
#include "sup++/kiobuffer.h"
#include "sup/compress.h"

namespace {

using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;

using Block = std::vector<unsigned char>;

// Compress makes a block with the kernel's own compressor, and Decode feeds it to KB::KCompression
// with an announced length that the test chooses. Decode returns what was raised and copies the
// bytes out when nothing was, so the round trips compare data and the failure cases compare code,
// class and function. Text supplies repetitive input and Noise random input.
class KCompressionTest : public kbase_fixture::ClassLayerTest {
 protected:
  Block Compress(Block const& input) {
    SVC_HANDLE context = 0;
    EXPECT_EQ(SvcAllocateCompressionContext(&context), SVC_OK);
    // The output may be larger than the input when data does not compress, so the buffer has extra
    // room.
    Block block(input.size() + SVC_COMPRESS_EXPAND_BYTES);
    uint32_t length = 0;
    EXPECT_EQ(SvcCompress(context, input.data(), static_cast<uint32_t>(input.size()), block.data(),
                          &length),
              SVC_OK);
    EXPECT_EQ(SvcReleaseCompressionContext(context), SVC_OK);
    // Cut to the bytes actually written, because Decode passes block.size() as the length of the
    // compressed data.
    block.resize(length);
    return block;
  }

  // What Decompress raised, and the bytes when it did not.
  Raised Decode(Block const& block, uint32_t announced, Block* out) {
    return RaisedBy([&] {
      KB::KCompression compression("KCompression");
      KB::KHeapPtr<unsigned char> decoded =
          compression.Decompress(block.data(), static_cast<uint32_t>(block.size()), announced);
      auto const* bytes = static_cast<unsigned char const*>(decoded.GetVoidPtr());
      // The bytes are copied while `decoded` still owns them; it is destroyed when the lambda
      // ends. After a throw `out` is left as it was.
      out->assign(bytes, bytes + decoded.Size());
    });
  }
};

Block Text(size_t size) {
  Block text(size);
  // The pattern has 19 characters; the remainder wraps before its terminating zero, so that byte
  // does not enter the text.
  for (size_t i = 0; i < size; ++i) text[i] = "backup data stream "[i % 19];
  return text;
}

Block Noise(size_t size, uint32_t seed) {
  // With a given seed this generator yields the same sequence everywhere, so the noise does not
  // change between runs.
  std::mt19937 random(seed);
  Block noise(size);
  for (auto& byte : noise) byte = static_cast<unsigned char>(random());
  return noise;
}

struct RoundTripCase {
  char const* name;
  Block input;
};

class KCompressionRoundTripTest : public KCompressionTest,
                                  public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(KCompressionRoundTripTest, GivesBackTheBytes) {
  Block const& input = GetParam().input;
  Block decoded;
  Raised raised = Decode(Compress(input), static_cast<uint32_t>(input.size()), &decoded);
  ASSERT_EQ(raised.code, 0u);
  EXPECT_EQ(decoded, input);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, KCompressionRoundTripTest,
    ::testing::Values(RoundTripCase{"OneByte", Text(1)}, RoundTripCase{"Text", Text(5000)},
                      RoundTripCase{"StoredNoise", Noise(3000, 7)},
                      RoundTripCase{"FullDataArea", Text(KB::KIoBuffer::DATA_BYTES)}),
    [](auto const& info) { return info.param.name; });

struct FailureCase {
  char const* name;
  uint32_t inputSize;
  int64_t announcedDelta;  // added to the input size
  bool damage;
  unsigned int code;
};

class KCompressionFailureTest : public KCompressionTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(KCompressionFailureTest, RaisesUnderSupExc) {
  FailureCase const& c = GetParam();
  Block block = Compress(Text(c.inputSize));
  if (c.damage) block[0] = 9;  // no such method
  Block decoded;
  // The sum is formed in 64 bits and then narrowed: 1000 - 1 gives 999, and 1000 + (0xFFFFFFFF -
  // 1000) gives 0xFFFFFFFF, the largest length that can be announced.
  auto announced = static_cast<uint32_t>(c.inputSize + c.announcedDelta);
  Raised raised = Decode(block, announced, &decoded);
  EXPECT_EQ(raised.code, c.code);
  EXPECT_EQ(raised.mask, KB::TRACE_SUP_EXC);
  EXPECT_EQ(raised.function, "Decompress");
}

// A block of 1000 bytes announced as 1001 comes out short and counts as damaged; announced as 999
// it does not fit. In DataBeyondADataArea the announcement is true, but the data is one byte
// larger than a data area, where the buffer stops.
INSTANTIATE_TEST_SUITE_P(
    Blocks, KCompressionFailureTest,
    ::testing::Values(
        FailureCase{"DecodesShorterThanAnnounced", 1000, 1, false, SVC_DAMAGED},
        FailureCase{"DecodesLongerThanAnnounced", 1000, -1, false, SVC_BUFFER_TOO_SMALL},
        // A peer's length is not allocated as it stands: the buffer stops at a data area.
        FailureCase{"AnnouncedBeyondADataArea", 1000, 0xFFFFFFFFll - 1000, false, SVC_DAMAGED},
        FailureCase{"DataBeyondADataArea", KB::KIoBuffer::DATA_BYTES + 1, 0, false,
                    SVC_BUFFER_TOO_SMALL},
        FailureCase{"UnknownMethod", 1000, 0, true, SVC_DAMAGED}),
    [](auto const& info) { return info.param.name; });

TEST_F(KCompressionTest, ABlockCutInsideAnItemIsDamaged) {
  Block block = Compress(Text(5000));
  // Makes sure that a real body is left after the last byte is cut off.
  ASSERT_GT(block.size(), 8u);
  block.resize(block.size() - 1);
  Block decoded;
  // The announced 5000 is the true length, so the missing byte is the sole cause of the failure.
  EXPECT_EQ(Decode(block, 5000, &decoded).code, SVC_DAMAGED);
}

}  // namespace
