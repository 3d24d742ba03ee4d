// Tests of typed command buffers: sizing a request (the kernel's floor and limit), reading
// records of the request and of the reply only where the bytes are there, and a request whose
// reply outgrows it, in-process and checked byte for byte.
#include "sup++/kcommandbuffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kconnection_fixture.h"
#include "sup/service.h"

namespace {

using namespace kconnection_fixture;
using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;

// The support service's transfer request, bytes after the header (all little-endian).
struct TransferRecord {
  // Byte arrays keep the record free of padding and of alignment demands, so it can be laid
  // straight over the packet.
  uint8_t header[SVC_PACKET_HEADER_BYTES];
  uint8_t requestLength[4];
  uint8_t replyLength[4];
  uint8_t requestFill;
  uint8_t replyFill;
  uint8_t verify;
  uint8_t zero;
};
// The fields after the header take 4 + 4 + 1 + 1 + 1 + 1 = 12 bytes. If the sum differed from the
// service's constant, the payload would be written and read at the wrong offset.
static_assert(sizeof(TransferRecord) == SVC_TRANSFER_HEADER_BYTES);

class KCommandBufferTest : public LocalNodeTest {};

TEST_F(KCommandBufferTest, ResizeRecordsTheLengthWithinTheKernelsFloorAndLimit) {
  // Lengths below 20 are raised to 20. The largest accepted one, 5242900, is 5 MiB plus 20 bytes,
  // and one byte more is refused.
  const struct {
    uint32_t length;
    uint32_t recorded;  // 0: refused with CRITICAL/36
  } cases[] = {
      {0, 20},        {10, 20},         {20, 20},           {28, 28},
      {16404, 16404}, {100000, 100000}, {5242900, 5242900}, {5242901, 0},
  };
  KB::KConnection connection(LocalNodeTest::connection_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // A new command for each case brings the size back to 20. It is declared before the buffer, so
    // it is released after the buffer is gone, on the `continue` path too.
    KB::KScopeCommand command(connection, kTestService, kCommandRecord);
    KB::KCommandBuffer<RecordRequest> buffer(connection);
    EXPECT_EQ(buffer.Size(), 20u);
    Raised raised = RaisedBy([&] { buffer.Resize(c.length); });
    if (c.recorded == 0) {
      EXPECT_EQ(raised.code, uint32_t{SVC_BAD_ARGUMENT});
      EXPECT_EQ(raised.mask, uint32_t{KB::TRACE_CRITICAL});
      // A refused length leaves the earlier size in place.
      EXPECT_EQ(buffer.Size(), 20u);
      continue;
    }
    EXPECT_EQ(raised.code, 0u);
    EXPECT_EQ(buffer.Size(), c.recorded);
    uint8_t* packet = nullptr;
    ASSERT_EQ(SvcGetConnectionBuffer(connection, nullptr, &packet), SVC_OK);
    // The length is read from bytes 12 to 15 of the packet itself, so it is shown to be written
    // there and not merely remembered by the wrapper.
    EXPECT_EQ(bytes::GetU32(packet + 12), c.recorded);
  }
}

TEST_F(KCommandBufferTest, ARecordIsHandedOutOnlyWhenTheRequestCoversIt) {
  KB::KConnection connection(LocalNodeTest::connection_);
  KB::KScopeCommand command(connection, kTestService, kCommandRecord);
  KB::KCommandBuffer<RecordRequest> buffer(connection);
  // Header only: the body is not there yet.
  Raised early = RaisedBy([&] { buffer.GetBuffer(); });
  EXPECT_EQ(early.code, uint32_t{SVC_SHORT_READ});
  EXPECT_EQ(early.mask, uint32_t{KB::TRACE_SUP_EXC});
  // One byte short of the record is still refused; the next size up is the first that covers it.
  buffer.Resize(sizeof(RecordRequest) - 1);
  EXPECT_EQ(RaisedBy([&] { buffer.GetBuffer(); }).code, uint32_t{SVC_SHORT_READ});
  buffer.Resize(sizeof(RecordRequest));
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcGetConnectionBuffer(connection, nullptr, &packet), SVC_OK);
  // The record starts at the first byte of the packet, so its `header` field overlays the packet
  // header: the service stands at offset 4 and the command at offset 8.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(buffer.operator->()), packet);
  // The header that AllocateCommand wrote is the record's.
  EXPECT_EQ(bytes::GetU32(buffer->header + 4), kTestService);
  EXPECT_EQ(bytes::GetU32(buffer->header + 8), uint32_t{kCommandRecord});
}

TEST_F(KCommandBufferTest, AReplyIsReadOnlyAsFarAsItsBytesGo) {
  // The two failures differ. A reply that is too short still has a valid size, and just the record
  // is refused with SVC_SHORT_READ; a length beyond the buffer makes Size raise as well, under
  // TRACE_CRITICAL.
  const struct {
    const char* name;
    unsigned int command;
    unsigned int recordRaised;
    uint32_t recordMask;
    unsigned int sizeRaised;
  } cases[] = {
      {"whole reply", kCommandRecord, 0, 0, 0},
      {"reply shorter than the record", kCommandShortReply, SVC_SHORT_READ, KB::TRACE_SUP_EXC, 0},
      {"length beyond the buffer", kCommandBadLength, SVC_BAD_ARGUMENT, KB::TRACE_CRITICAL,
       SVC_BAD_ARGUMENT},
  };
  KB::KConnection connection(LocalNodeTest::connection_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KB::KScopeCommand command(connection, kTestService, c.command);
    KB::KCommandBuffer<RecordRequest> request(connection);
    request.Resize(sizeof(RecordRequest));
    bytes::PutU32(request->value, 3);
    command.SubmitRequest();
    KB::KCommandBuffer<RecordReply> reply(connection);
    // The inner check runs only when the record is handed out. The request carried 3 and the
    // service answers with the value plus one, hence 4.
    Raised record = RaisedBy([&] { EXPECT_EQ(bytes::GetU32(reply->value), 4u); });
    EXPECT_EQ(record.code, c.recordRaised);
    EXPECT_EQ(record.mask, c.recordMask);
    Raised size = RaisedBy([&] { reply.Size(); });
    EXPECT_EQ(size.code, c.sizeRaised);
    if (c.sizeRaised != 0) {
      EXPECT_EQ(size.mask, uint32_t{KB::TRACE_CRITICAL});
    }
  }
}

TEST_F(KCommandBufferTest, AReplyLongerThanTheRequestIsReadWhole) {
  // The request's payload is 16 bytes, so 0 and 1 give a reply shorter than the request, 3000 and
  // 20000 a longer one.
  const uint32_t payloads[] = {0, 1, 3000, 20000};
  KB::KConnection connection(LocalNodeTest::connection_);
  for (uint32_t payload : payloads) {
    SCOPED_TRACE(payload);
    KB::KScopeCommand command(connection, SVC_SERVICE_SUPPORT, SVC_SYS_TRANSFER);
    KB::KCommandBuffer<TransferRecord> transfer(connection);
    transfer.Resize(sizeof(TransferRecord) + 16);
    // This length has to match the 16 bytes by which Resize exceeded the record; they are filled
    // with the announced byte 0x11 below.
    bytes::PutU32(transfer->requestLength, 16);
    bytes::PutU32(transfer->replyLength, payload);
    transfer->requestFill = 0x11;
    transfer->replyFill = 0xC3;
    transfer->verify = 1;
    transfer->zero = 0;
    std::memset(reinterpret_cast<uint8_t*>(transfer.GetBuffer()) + sizeof(TransferRecord), 0x11,
                16);
    command.SubmitRequest();
    // The same buffer object now describes the reply: after SubmitRequest its size is the record
    // plus the reply's payload, no longer the request's 16 bytes.
    ASSERT_EQ(transfer.Size(), sizeof(TransferRecord) + payload);
    // The address is fetched again after SubmitRequest instead of being kept from the request.
    const uint8_t* body =
        reinterpret_cast<const uint8_t*>(transfer.GetBuffer()) + sizeof(TransferRecord);
    uint32_t wrong = 0;
    // Wrong bytes are counted and checked once, so a damaged reply gives one failure and not up to
    // 20000.
    for (uint32_t i = 0; i < payload; ++i) wrong += body[i] != 0xC3 ? 1 : 0;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(bytes::GetU32(transfer->replyLength), payload);
  }
}

}  // namespace
