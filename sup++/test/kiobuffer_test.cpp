// Tests of data-stream buffers: the header fields as bytes in the packet, sizing and growth
// with the contents kept, the limits of the kernel's buffers, operations without a buffer,
// a stored size that claims more than the buffer holds, exchange of buffers, and a queue of
// them.
#include "sup++/kiobuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "iobuf_int.h"
#include "kbase_fixture.h"

namespace {

using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;

using KB::KIoBuffer;

// The helpers read the raw packet behind a buffer, so the accessors are checked against actual
// bytes and not just against each other. The tests set sizes and data through the object, then
// look at the packet, the capacity or the buffer's address to see whether it was kept, replaced or
// exchanged. Refused calls are followed by a look at the old values, which must still be there.
// The parameterized suites derive from this fixture to share the helpers.
class KIoBufferTest : public kbase_fixture::ClassLayerTest {
 protected:
  static unsigned char* Packet(KIoBuffer& buffer) { return PrvIOBufferPacket(buffer.operator->()); }

  // The value is put together from single bytes, lowest first, so the result does not depend on
  // the machine's byte order. The top byte is widened to unsigned before the shift, because 0x80
  // or more shifted by 24 does not fit a signed int.
  static uint32_t FieldBytes(KIoBuffer& buffer, uint32_t offset) {
    unsigned char const* p = Packet(buffer) + offset;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
};

TEST_F(KIoBufferTest, ANewBufferHoldsAFullDataAreaBehindTheHeader) {
  KIoBuffer buffer("KIoBuffer");
  EXPECT_GE(buffer->capacity, KIoBuffer::HEADER_BYTES + KIoBuffer::DATA_BYTES);
  EXPECT_EQ(buffer->mark, SVC_IOBUFFER_MARK);
  EXPECT_EQ(buffer.GetDataPtr(), Packet(buffer) + KIoBuffer::HEADER_BYTES);
}

TEST_F(KIoBufferTest, FieldsAreLittleEndianAtTheirPacketOffsets) {
  KIoBuffer buffer("KIoBuffer");
  unsigned char const data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

  // Ten bytes are stored for 40 uncompressed ones. The id 0x01020304 must begin with byte 0x04 at
  // offset 64, and the data starts at offset 92, directly behind the header.
  buffer.SetData(data, 10, 40, 0x01020304);

  EXPECT_EQ(FieldBytes(buffer, 64), 0x01020304u);
  EXPECT_EQ(Packet(buffer)[64], 0x04);
  EXPECT_EQ(FieldBytes(buffer, 76), 10u);
  EXPECT_EQ(FieldBytes(buffer, 80), 40u);
  EXPECT_EQ(std::memcmp(Packet(buffer) + 92, data, sizeof data), 0);
  EXPECT_EQ(buffer.GetLogicalStreamId(), 0x01020304u);
  EXPECT_EQ(buffer.GetCmpSize(), 10u);
  EXPECT_EQ(buffer.GetUncSize(), 40u);
}

TEST_F(KIoBufferTest, SetDataWithoutBytesChangesNothing) {
  KIoBuffer buffer("KIoBuffer");
  buffer.SetData("abc", 3, 7);
  // The missing data pointer is refused before any field is written, so the id stays 7 and not 9,
  // and the size stays 3 and not 5.
  Raised raised = RaisedBy([&] { buffer.SetData(nullptr, 5, 9); });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(buffer.GetLogicalStreamId(), 7u);
  EXPECT_EQ(buffer.GetCmpSize(), 3u);
}

// An uncompressed size of 0 means that the data is not compressed; the stored size is then
// recorded for both.
struct SizeCase {
  char const* name;
  uint32_t stored;
  uint32_t uncompressed;
  uint32_t expectedUncompressed;
};

class KIoBufferSizeTest : public KIoBufferTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(KIoBufferSizeTest, RecordsBothSizes) {
  SizeCase const& c = GetParam();
  KIoBuffer buffer("KIoBuffer");
  buffer.SetSize(c.stored, c.uncompressed);
  EXPECT_EQ(buffer.GetCmpSize(), c.stored);
  EXPECT_EQ(buffer.GetUncSize(), c.expectedUncompressed);
  EXPECT_GE(buffer->capacity, c.stored + KIoBuffer::HEADER_BYTES);
}

// The largest case fills the packet limit exactly: the header and the stored bytes together give
// SVC_PACKET_MAX_LENGTH.
INSTANTIATE_TEST_SUITE_P(
    Sizes, KIoBufferSizeTest,
    ::testing::Values(SizeCase{"UncompressedDefaultsToStored", 100, 0, 100},
                      SizeCase{"Compressed", 100, 4000, 4000}, SizeCase{"Empty", 0, 0, 0},
                      SizeCase{"LargestPacket", SVC_PACKET_MAX_LENGTH - KIoBuffer::HEADER_BYTES, 0,
                               SVC_PACKET_MAX_LENGTH - KIoBuffer::HEADER_BYTES}),
    [](auto const& info) { return info.param.name; });

TEST_F(KIoBufferTest, GrowingKeepsTheHeaderAndTheData) {
  KIoBuffer buffer("KIoBuffer");
  std::vector<unsigned char> data(1000);
  // The factor 7 makes neighbouring bytes differ, so data that is shifted during the move to a
  // larger buffer would be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  buffer.SetData(data.data(), static_cast<uint32_t>(data.size()), 5);

  // This asks for twice the data area that a new buffer is sure to have. SetSize rewrites the
  // sizes, but the stream id and the data must be carried over.
  buffer.SetSize(2 * KIoBuffer::DATA_BYTES, 0);

  EXPECT_GE(buffer->capacity, 2 * KIoBuffer::DATA_BYTES + KIoBuffer::HEADER_BYTES);
  EXPECT_EQ(buffer.GetLogicalStreamId(), 5u);
  EXPECT_EQ(std::memcmp(buffer.GetDataPtr(), data.data(), data.size()), 0);
}

struct LimitCase {
  char const* name;
  uint32_t stored;
};

class KIoBufferLimitTest : public KIoBufferTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(KIoBufferLimitTest, ASizeBeyondTheLargestPacketLeavesTheBuffer) {
  KIoBuffer buffer("KIoBuffer");
  buffer.SetSize(10, 20);
  // The address is remembered because a refused size must not even replace the buffer with another
  // one of equal content.
  _tagSYSIO* before = buffer.operator->();

  Raised raised = RaisedBy([&] { buffer.SetSize(GetParam().stored, 0); });

  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(buffer.operator->(), before);
  EXPECT_EQ(buffer.GetCmpSize(), 10u);
  EXPECT_EQ(buffer.GetUncSize(), 20u);
}

// The second value only looks small after the header is added: 0xFFFFFFF5 + 92 wraps to 81 in 32
// bits. The limit must therefore be checked without relying on that sum.
INSTANTIATE_TEST_SUITE_P(Limits, KIoBufferLimitTest,
                         ::testing::Values(LimitCase{"OneBeyond", SVC_PACKET_MAX_LENGTH -
                                                                      KIoBuffer::HEADER_BYTES + 1},
                                           LimitCase{"WrapsWithTheHeader", 0xFFFFFFFFu - 10}),
                         [](auto const& info) { return info.param.name; });

TEST_F(KIoBufferTest, AStoredSizeBeyondTheBufferIsDamage) {
  KIoBuffer buffer("KIoBuffer");
  // This is one byte more than the capacity leaves behind the header, the smallest size that has
  // to be rejected.
  uint32_t beyond = buffer->capacity - KIoBuffer::HEADER_BYTES + 1;
  // The size goes straight into the packet at offset 76, low byte first, because SetSize would
  // enlarge the buffer to match. The shift amount is 8 * i, as multiplication binds tighter than
  // the shift.
  for (int i = 0; i < 4; ++i) Packet(buffer)[76 + i] = static_cast<unsigned char>(beyond >> 8 * i);

  Raised raised = RaisedBy([&] { buffer.GetCmpSize(); });

  EXPECT_EQ(raised.code, SVC_DAMAGED);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
}

struct NoBufferCase {
  char const* name;
  std::function<void(KIoBuffer&)> call;
};

class KIoBufferNoBufferTest : public KIoBufferTest,
                              public ::testing::WithParamInterface<NoBufferCase> {};

TEST_P(KIoBufferNoBufferTest, Raises36) {
  KIoBuffer buffer("KIoBuffer");
  // This conversion gives access to the object's pointer field and leaves the buffer in place, so
  // the pointer can be saved before it is cleared.
  _tagSYSIO** slot = buffer;
  // The saved buffer is put back at the end, so that the object again holds it when it is
  // destroyed.
  _tagSYSIO* held = *slot;
  *slot = nullptr;

  Raised raised = RaisedBy([&] { GetParam().call(buffer); });

  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  // Unlike the calls in the table, GetDataPtr answers a missing buffer with null and raises
  // nothing.
  EXPECT_EQ(buffer.GetDataPtr(), nullptr);
  *slot = held;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, KIoBufferNoBufferTest,
    ::testing::Values(
        NoBufferCase{"SetLogicalStreamId", [](KIoBuffer& b) { b.SetLogicalStreamId(1); }},
        NoBufferCase{"GetLogicalStreamId", [](KIoBuffer& b) { b.GetLogicalStreamId(); }},
        NoBufferCase{"GetCmpSize", [](KIoBuffer& b) { b.GetCmpSize(); }},
        NoBufferCase{"GetUncSize", [](KIoBuffer& b) { b.GetUncSize(); }},
        NoBufferCase{"Arrow", [](KIoBuffer& b) { b.operator->(); }},
        NoBufferCase{"SetSize", [](KIoBuffer& b) { b.SetSize(10, 0); }},
        NoBufferCase{"SetData", [](KIoBuffer& b) { b.SetData("x", 1, 1); }}),
    [](auto const& info) { return info.param.name; });

// Each object frees the buffer it holds after the exchange; a wrong exchange frees one twice.
TEST_F(KIoBufferTest, SwapExchangesTheBuffersWithoutCopying) {
  KIoBuffer a("KIoBuffer");
  KIoBuffer b("KIoBuffer");
  a.SetData("aaaa", 4, 1);
  b.SetData("bb", 2, 2);
  // The addresses are taken before the exchange; finding them swapped afterwards shows that the
  // pointers moved and no data was copied.
  _tagSYSIO* bufferA = a.operator->();
  _tagSYSIO* bufferB = b.operator->();

  a.Swap(b);

  EXPECT_EQ(a.operator->(), bufferB);
  EXPECT_EQ(b.operator->(), bufferA);
  EXPECT_EQ(a.GetLogicalStreamId(), 2u);
  EXPECT_EQ(std::memcmp(b.GetDataPtr(), "aaaa", 4), 0);
}

TEST_F(KIoBufferTest, AllocateReplacesAnOwnedBuffer) {
  KIoBuffer buffer("KIoBuffer");
  // A request below the minimum is raised to SVC_IOBUFFER_MIN_CAPACITY.
  buffer.Allocate(100);
  EXPECT_EQ(buffer->capacity, SVC_IOBUFFER_MIN_CAPACITY);
  // The refused request must leave a usable buffer behind, so the limit has to be checked before
  // the old one is given up.
  Raised raised = RaisedBy([&] { buffer.Allocate(SVC_PACKET_MAX_LENGTH + 1); });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(buffer->capacity, SVC_IOBUFFER_MIN_CAPACITY);
}

TEST_F(KIoBufferTest, AQueueCirculatesFullSizeBuffers) {
  // The queue works with this section, so the section is declared first and thereby destroyed
  // last.
  KB::KCriticalSection section("KCriticalSection");
  KB::KQueue<KIoBuffer> queue(section, "KQueue");
  queue.Initialize(2, false);

  KIoBuffer* entry = queue.GetFreeEntry(false);
  ASSERT_NE(entry, nullptr);
  EXPECT_GE((*entry)->capacity, KIoBuffer::HEADER_BYTES + KIoBuffer::DATA_BYTES);
  // Between taking a free entry and submitting it as used, the entry is in the caller's hands and
  // can be filled.
  entry->SetData("data", 4, 3);
  queue.SubmitUsedEntry(entry, false);

  KIoBuffer* used = queue.GetUsedEntry(false);
  // The same address comes back, so the entry itself travels through the queue and its buffer is
  // not copied.
  ASSERT_EQ(used, entry);
  EXPECT_EQ(used->GetLogicalStreamId(), 3u);
  queue.SubmitFreeEntry(used, false);
  // With the entry returned, both entries created by Initialize(2) are free again.
  EXPECT_EQ(queue.GetFreeEntryCount(), 2u);
}

}  // namespace
