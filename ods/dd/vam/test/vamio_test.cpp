// VAM I/O: the positions it counts, calls it spares for empty transfers, the trace class a
// failure surfaces with, and the client's reader over the data stream's read buffers.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "kvamio.h"
#include "ods/classdrv.h"
#include "sup/iobuf.h"
#include "vam_memory_io.h"

namespace {

using kbase_fixture::RaisedBy;
using vam_memory_io::MemoryIo;

class VamIoTest : public kbase_fixture::ClassLayerTest {};

TEST_F(VamIoTest, PositionsCountEveryTransferAndEmptyOnesMakeNoCall) {
  MemoryIo io;
  io.Init(nullptr, 0);
  std::vector<uint8_t> bytes(100, 7);
  io.Write(20, bytes.data());
  io.Write(100, bytes.data());
  EXPECT_EQ(io.GetPosition(), 120u);
  EXPECT_EQ(io.GetLastPosition(), 20u);
  EXPECT_EQ(io.calls, 2);
  io.Write(0, nullptr);
  io.Read(0, nullptr);
  EXPECT_EQ(io.calls, 2);
  EXPECT_EQ(io.GetPosition(), 120u);
  EXPECT_EQ(io.GetLastPosition(), 20u);
  // Reading counts the same way; Init starts again at 0.
  io.Init(nullptr, 0);
  EXPECT_EQ(io.GetPosition(), 0u);
  std::vector<uint8_t> into(30);
  io.Read(30, into.data());
  io.Read(30, into.data());
  EXPECT_EQ(io.GetPosition(), 60u);
  EXPECT_EQ(io.GetLastPosition(), 30u);
}

TEST_F(VamIoTest, OnlyACancellationKeepsItsTraceClass) {
  struct Case {
    uint32_t status;
    uint32_t mask;
  };
  for (Case const& row : {Case{66, vam::kTraceVamExc}, Case{SVC_BAD_ARGUMENT, vam::kTraceCritical},
                          Case{vam_memory_io::kEndOfObject, vam::kTraceCritical},
                          Case{SVC_NO_MEMORY, vam::kTraceCritical}}) {
    for (bool write : {true, false}) {
      MemoryIo io;
      io.Init(nullptr, 0);
      std::vector<uint8_t> bytes(64);
      io.Write(20, bytes.data());
      io.readAt = 0;
      io.failNext = row.status;
      auto raised = RaisedBy([&] {
        if (write) {
          io.Write(10, bytes.data());
        } else {
          io.Read(10, bytes.data());
        }
      });
      EXPECT_EQ(raised.code, row.status);
      EXPECT_EQ(raised.mask, row.mask) << row.status;
      EXPECT_EQ(io.GetPosition(), 20u);
      EXPECT_EQ(io.GetLastPosition(), 20u);  // the failed transfer's start
    }
  }
}

TEST_F(VamIoTest, TheDataStreamsRefusalOfAnUnboundObjectIsCritical) {
  vam::KVamIo io;
  io.Init(nullptr, 0);
  uint8_t bytes[4] = {};
  auto written = RaisedBy([&] { io.Write(4, bytes); });
  EXPECT_EQ(written.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(written.mask, vam::kTraceCritical);
  EXPECT_EQ(written.function, "KVamIo::WriteObject");
  auto read = RaisedBy([&] { io.Read(4, bytes); });
  EXPECT_EQ(read.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(read.function, "KVamIo::ReadObject");
  EXPECT_EQ(io.GetPosition(), 0u);
}

// Read buffers of the data stream made by hand: stream 0 an attribute buffer, 1 data.
struct Buffers {
  ~Buffers() {
    for (_tagSYSIO* buffer : queued) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(buffer));
  }

  void Queue(uint32_t stream, std::string const& data, uint32_t claimed = UINT32_MAX) {
    _tagSYSIO* buffer = nullptr;
    ASSERT_EQ(SvcAllocateIOBuffer(ODS_DATA_HEADER_BYTES + static_cast<uint32_t>(data.size()) + 1,
                                  &buffer),
              SVC_OK);
    SYSDATA header{};
    header.logStrId = stream;
    header.uncSize = claimed != UINT32_MAX ? claimed : static_cast<uint32_t>(data.size());
    header.cmpSize = header.uncSize;
    PrvSetHeader(buffer, header);
    std::memcpy(PrvBufferData(buffer), data.data(), data.size());
    queued.push_back(buffer);
  }

  static uint32_t Get(void* context, _tagSYSIO** buffer) {
    auto* self = static_cast<Buffers*>(context);
    if (self->getStatus != SVC_OK) return self->getStatus;
    if (self->queued.empty()) return vam_memory_io::kEndOfObject;
    *buffer = self->queued.front();
    self->queued.pop_front();
    ++self->got;
    return SVC_OK;
  }
  static uint32_t Put(void* context, _tagSYSIO* buffer) {
    ++static_cast<Buffers*>(context)->returned;
    return SvcReleaseIOBuffer(buffer);
  }

  std::deque<_tagSYSIO*> queued;
  int got = 0;
  int returned = 0;
  uint32_t getStatus = SVC_OK;
};

class ClientIo : public vam::KBundleClientIo {
 public:
  explicit ClientIo(Buffers& buffers)
      : vam::KBundleClientIo(vam::KReadBufferCalls{Buffers::Get, Buffers::Put, &buffers},
                             "KBundleClientIo") {}

  std::string Take(uint32_t size) {
    std::string out(size, '\0');
    Read(size, out.data());
    return out;
  }
};

TEST_F(VamIoTest, TheClientReaderSkipsTheAttributesAndSpansDataBuffers) {
  Buffers buffers;
  buffers.Queue(0, "attributes");
  buffers.Queue(1, "0123456789");
  buffers.Queue(1, "abcdefghij");
  buffers.Queue(1, "KLM");
  ClientIo io(buffers);
  EXPECT_EQ(io.Take(4), "0123");
  EXPECT_EQ(buffers.got, 2);
  EXPECT_EQ(buffers.returned, 1);  // the attribute buffer, at once
  // A request larger than what is left spans the next buffer; the used one goes back.
  EXPECT_EQ(io.Take(10), "456789abcd");
  EXPECT_EQ(buffers.returned, 2);
  EXPECT_EQ(io.Take(6), "efghij");
  EXPECT_EQ(buffers.returned, 3);  // used up by this read, given back at once
  EXPECT_EQ(io.Take(3), "KLM");
  EXPECT_EQ(buffers.returned, 4);
  EXPECT_EQ(io.GetPosition(), 23u);
  // The end of the object surfaces as the data stream's status.
  EXPECT_EQ(RaisedBy([&] { io.Take(1); }).code, vam_memory_io::kEndOfObject);
}

TEST_F(VamIoTest, TheClientReaderRefusesALengthBeyondItsBufferAndAFailedGet) {
  {
    Buffers buffers;
    buffers.Queue(1, "abc", 1u << 20);
    ClientIo io(buffers);
    EXPECT_EQ(RaisedBy([&] { io.Take(2); }).code, vam::kStatusCorruptStream);
    EXPECT_EQ(buffers.returned, 1);
  }
  {
    Buffers buffers;
    buffers.getStatus = 66;
    ClientIo io(buffers);
    auto raised = RaisedBy([&] { io.Take(2); });
    EXPECT_EQ(raised.code, 66u);
    EXPECT_EQ(raised.mask, vam::kTraceVamExc);
  }
  {
    // Only one attribute buffer is passed over: the next is data whatever its stream.
    Buffers buffers;
    buffers.Queue(0, "first");
    buffers.Queue(0, "second");
    ClientIo io(buffers);
    EXPECT_EQ(io.Take(6), "second");
  }
  {
    // A buffer still held when the reader goes is given back.
    Buffers buffers;
    buffers.Queue(1, "abcdef");
    {
      ClientIo io(buffers);
      EXPECT_EQ(io.Take(2), "ab");
      EXPECT_EQ(buffers.returned, 0);
    }
    EXPECT_EQ(buffers.returned, 1);
  }
}

}  // namespace
