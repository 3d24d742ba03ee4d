// Reading version 7 headers and data through the stream: the end of the recorded data, bad
// headers, boot images passed over, session markers, and the data area's bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_store.h"
#include "handle_fixture.h"
#include "ltf7rec.h"
#include "trace_int.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one 64-byte header block with the library's own build and put calls, so these tests check
// that the reader agrees with the writer; the exact bytes are pinned in the record tests. The put
// is checked with EXPECT because an ASSERT cannot be used in a function that returns a value.
Bytes Header(const LTF_BUFFER& buffer, uint32_t sequence) {
  LTF7_HEADER header;
  Lf7BuildObjectHeader(buffer, sequence, &header);
  Bytes bytes(64);
  EXPECT_EQ(Lf7PutHeader(header, 64, bytes.data()), SVC_OK);
  return bytes;
}

// A session marker keeps its session number in logStrId, so value1 goes there; for other tags it
// is simply the first id.
Bytes Marker(uint32_t tag, uint32_t value1) {
  LTF_BUFFER buffer{};
  buffer.tag = tag;
  buffer.logStrId = value1;
  return Header(buffer, 1);
}

void Append(Bytes& to, const Bytes& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

// The trace sink is set for the whole program and points at trace_, so TearDown has to take it
// away before the fixture is destroyed. session_ outlives the single read, which lets a test watch
// it across several headers.
class Lf7Read : public ::testing::Test {
 protected:
  void SetUp() override { PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace_); }
  void TearDown() override { PrvSetTraceSink(nullptr, nullptr); }

  // The buffer points into data_ and claims exactly its 256 bytes, so it must not outlive the
  // fixture. The tests expect the options value 4 both to survive a header read and to reach the
  // stream.
  LTF_BUFFER Buffer() {
    LTF_BUFFER buffer{};
    buffer.options = 4;
    buffer.dataCapacity = static_cast<uint32_t>(data_.size());
    buffer.data = data_.data();
    return buffer;
  }

  handle_fixture::TraceLines trace_;
  Bytes data_ = Bytes(256, 0);
  uint32_t session_ = 0;
};

TEST_F(Lf7Read, ObjectHeaderFillsTheBufferFromItsStream) {
  LTF_BUFFER written{};
  written.tag = LtfTag("OBGN");
  written.logStrId = 1;
  written.phyStrId = 2;
  written.compType = 3;
  written.cmpSize = 100;
  written.uncSize = 200;
  // The offset needs more than 32 bits, so losing its upper half would show.
  written.offset = 0x100000002;
  ByteStore store(Header(written, 8), 64);
  store.LimitReads(5);  // partial reads are gone on with
  LTF_BUFFER buffer = Buffer();
  ASSERT_EQ(Lf7ReadHeader(store, &buffer, &session_), SVC_OK);
  EXPECT_EQ(buffer.options, 4u);
  EXPECT_EQ(buffer.tag, written.tag);
  EXPECT_EQ(buffer.logStrId, 1u);
  EXPECT_EQ(buffer.phyStrId, 2u);
  EXPECT_EQ(buffer.compType, 3u);
  EXPECT_EQ(buffer.cmpSize, 100u);
  EXPECT_EQ(buffer.uncSize, 200u);
  EXPECT_EQ(buffer.offset, 0x100000002u);
  // Each call made on the stream has to carry the caller's options, including those that complete
  // a partial read.
  for (uint32_t options : store.options()) EXPECT_EQ(options, 4u);
}

TEST_F(Lf7Read, FirstWordZeroIsTheEndOfTheRecordedData) {
  Bytes medium(64, 0);
  medium[20] = 0x55;  // whatever follows the zero word
  ByteStore store(medium, 64);
  LTF_BUFFER buffer = Buffer();
  // The fields start out non-zero, so the zeros expected below must have been written by the read.
  buffer.tag = 0xFFFF;
  buffer.logStrId = 7;
  buffer.offset = 9;
  ASSERT_EQ(Lf7ReadHeader(store, &buffer, &session_), SVC_OK);
  EXPECT_EQ(buffer.tag, 0u);
  EXPECT_EQ(buffer.logStrId, 0u);
  EXPECT_EQ(buffer.offset, 0u);
}

TEST_F(Lf7Read, TheStreamsEndOfDataAndFailuresComeBackAsTheyAre) {
  ByteStore empty(Bytes{}, 64);
  LTF_BUFFER buffer = Buffer();
  EXPECT_EQ(Lf7ReadHeader(empty, &buffer, &session_), 4042u);

  // The 40 bytes begin with a zero word, yet they are no empty header: the block must be complete
  // before its first word counts.
  ByteStore torn(Bytes(40, 0), 64);
  EXPECT_EQ(Lf7ReadHeader(torn, &buffer, &session_), 4042u);

  ByteStore silent(Marker(LtfTag("OBGN"), 0), 64);
  silent.LimitReads(0);  // delivers nothing and says nothing
  EXPECT_EQ(Lf7ReadHeader(silent, &buffer, &session_), 4042u);

  ByteStore failing(Marker(LtfTag("OBGN"), 0), 64);
  // The first read brings 16 bytes and the second fails. The stream's 4039 must come back, not the
  // 4042 that stands for running out of data.
  failing.LimitReads(16);
  failing.FailCall(2, 4039);
  EXPECT_EQ(Lf7ReadHeader(failing, &buffer, &session_), 4039u);
}

TEST_F(Lf7Read, AnotherMagicIsABadHeaderWithACriticalLine) {
  Bytes medium(128, 0);
  PutChars(medium, 64, "F601");
  ByteStore store(medium, 64);
  LTF_BUFFER buffer = Buffer();
  // The zero block at the front reads as an empty header, so the bad magic sits in the second
  // block. The position in the trace line, 128, is therefore the one after the bad block, and
  // 31303646 is "F601" taken as a little-endian word.
  ASSERT_EQ(Lf7ReadHeader(store, &buffer, &session_), SVC_OK);
  ASSERT_EQ(Lf7ReadHeader(store, &buffer, &session_), 4409u);
  auto lines =
      trace_.Matching("Lf7: Failed to read a valid header at ltf position 128 got 31303646");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].traceClass, uint32_t{TRACE_CRITICAL});
}

TEST_F(Lf7Read, BootImageIsPassedOverWithItsWholeBody) {
  LTF7_HEADER boot;
  // An image of 3000 bytes takes two sectors of 2048, so the body to pass over is 16320 + 4096 =
  // 20416 bytes.
  ASSERT_EQ(Lf7BuildBootImageHeader(1, 3000, &boot), SVC_OK);
  Bytes medium(64);
  ASSERT_EQ(Lf7PutHeader(boot, 64, medium.data()), SVC_OK);
  Bytes image(boot.bodyLength, 0xF7);  // would read as "F700" words if not passed over
  Append(medium, image);
  LTF_BUFFER next{};
  next.tag = LtfTag("SBGN");
  next.logStrId = 42;
  Append(medium, Header(next, 2));
  ByteStore store(medium, 64);

  LTF_BUFFER buffer = Buffer();
  ASSERT_EQ(Lf7ReadHeader(store, &buffer, &session_), SVC_OK);
  EXPECT_EQ(buffer.tag, 0u) << "the boot image reads as an empty header";
  EXPECT_EQ(store.skipped(), boot.bodyLength);
  ASSERT_EQ(Lf7ReadHeader(store, &buffer, &session_), SVC_OK);
  EXPECT_EQ(buffer.tag, LtfTag("SBGN"));
  EXPECT_EQ(buffer.logStrId, 42u);
}

// The begin marker's 17 is kept through an ordinary object header whose logStrId is 3, and the end
// marker clears the session to 0 whatever its own value, here 5.
TEST_F(Lf7Read, SessionMarkersSetAndClearTheSession) {
  Bytes medium;
  Append(medium, Marker(LTF7_BEGIN_SESSION, 17));
  Append(medium, Marker(LtfTag("OBGN"), 3));
  Append(medium, Marker(LTF7_END_SESSION, 5));
  ByteStore store(medium, 64);
  LTF_BUFFER buffer = Buffer();
  ASSERT_EQ(Lf7ReadHeader(store, &buffer, &session_), SVC_OK);
  EXPECT_EQ(buffer.tag, LTF7_BEGIN_SESSION);
  EXPECT_EQ(session_, 17u);
  ASSERT_EQ(Lf7ReadHeader(store, &buffer, &session_), SVC_OK);
  EXPECT_EQ(session_, 17u);
  ASSERT_EQ(Lf7ReadHeader(store, &buffer, &session_), SVC_OK);
  EXPECT_EQ(buffer.tag, LTF7_END_SESSION);
  EXPECT_EQ(session_, 0u);
}

// The 100 data bytes are padded with 28 to 128, two segments of 64. A read of 100 must also
// consume the padding, or the header that follows would be read from the wrong place.
TEST_F(Lf7Read, DataIsReadUpToTheSegmentAndNeverBeyondTheDataArea) {
  Bytes medium(100, 0);
  for (uint32_t i = 0; i < 100; ++i) medium[i] = static_cast<uint8_t>(i + 1);
  Append(medium, Bytes(28, 0));
  Append(medium, Marker(LtfTag("OEND"), 9));
  ByteStore store(medium, 64);
  LTF_BUFFER buffer = Buffer();
  uint32_t got = 99;
  // One byte more than the data area holds is refused, and the count is still reset from 99 to 0.
  EXPECT_EQ(Lf7ReadData(store, &buffer, 257, &got), SVC_BAD_ARGUMENT);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(store.Position(), 0u) << "a refused read takes nothing from the stream";
  ASSERT_EQ(Lf7ReadData(store, &buffer, 100, &got), SVC_OK);
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(Bytes(data_.begin(), data_.begin() + 100), Bytes(medium.begin(), medium.begin() + 100));
  EXPECT_EQ(store.Position(), 128u);
  ASSERT_EQ(Lf7ReadHeader(store, &buffer, &session_), SVC_OK);
  EXPECT_EQ(buffer.tag, LtfTag("OEND"));

  // Without a data area even one byte is too many, while a read of nothing succeeds.
  LTF_BUFFER none{};
  EXPECT_EQ(Lf7ReadData(store, &none, 1, &got), SVC_BAD_ARGUMENT);
  ASSERT_EQ(Lf7ReadData(store, &none, 0, &got), SVC_OK);
}

}  // namespace
