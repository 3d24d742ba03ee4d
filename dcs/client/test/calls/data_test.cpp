// Data transfer: how the copying calls cut a transfer into pieces, what the in-place calls
// write around the caller's data, which counts they refuse, and that the caller's buffer
// always comes back.
#include "dcs_standin.h"
#include "memory_int.h"

namespace {

using namespace dcs_standin;

constexpr SVC_HANDLE kDevice = 0xDA7A;
constexpr uint32_t kOneMiB = 1048576;

uint32_t U32(const Received& r, uint32_t offset) {
  return bytes::GetU32(r.packet.data() + offset);
}
uint64_t U64(const Received& r, uint32_t offset) {
  return bytes::GetU64(r.packet.data() + offset);
}
// What the memory tracker counts in use. An I/O buffer left behind adds at least its smallest
// capacity, twice the margin a check allows.
constexpr uint64_t kMargin = SVC_IOBUFFER_MIN_CAPACITY / 2;
uint64_t BytesInUse() {
  PRV_MEMORY_STATISTICS statistics{};
  PrvGetMemoryStatistics(&statistics);
  return statistics.bytesInUse;
}

bool ZeroFrom(const Received& r, uint32_t from, uint32_t to) {
  for (uint32_t at = from; at < to; ++at)
    if (r.packet[at] != 0) return false;
  return true;
}

// A data reply: the header fields from 20 to 91, then `data` pattern bytes.
Canned DataReply(uint32_t status, uint32_t rate, uint32_t count, uint32_t data,
                 uint32_t cmpSize = 0) {
  Body header(DCS_DATA_HEADER_BYTES);
  header.U32(52, rate).U32(76, cmpSize).U32(80, count);
  return Canned{status, header.bytes(), data, false};
}

// A WRITE reply of its 100 bytes.
Canned WriteReply(uint32_t rate, uint32_t count) {
  return Canned{SVC_OK, Body(DCS_WRITE_REPLY_BYTES).U32(52, rate).U32(80, count).bytes(), 0, false};
}

class DataTest : public DcsClientTest {
 protected:
  void SetUp() override {
    DcsClientTest::SetUp();
    if (HasFatalFailure()) return;
    device_ = Allocated(kDevice);
  }

  // An I/O buffer of the caller's own, with `data` pattern bytes at packet offset 92.
  _tagSYSIO* CallerBuffer(uint32_t capacity, uint32_t data) {
    _tagSYSIO* buffer = nullptr;
    EXPECT_EQ(SvcAllocateIOBuffer(capacity, &buffer), SVC_OK);
    uint8_t* packet = reinterpret_cast<uint8_t*>(buffer + 1);
    std::memset(packet, 0xEE, buffer->capacity);
    for (uint32_t i = 0; i < data; ++i) packet[DCS_DATA_HEADER_BYTES + i] = PatternByte(i);
    return buffer;
  }

  _tagSYSIO* OwnBuffer() {
    _tagSYSIO* buffer = nullptr;
    EXPECT_EQ(SvcGetConnectionIOBuffer(ConnectionOf(device_), &buffer), SVC_OK);
    return buffer;
  }

  SVC_HANDLE device_ = 0;
};

TEST_F(DataTest, ACopyingReadGoesInPiecesOfTheLargestPacket) {
  constexpr uint32_t kTotal = 12582912;
  constexpr uint32_t kPieces[] = {5242808, 5242808, 2097296};
  for (uint32_t piece : kPieces) Can(DCS_REQUEST_READ, DataReply(SVC_OK, 300, piece, piece));
  std::vector<uint8_t> into(kTotal, 0);
  uint32_t total = 0;
  uint32_t rate = 0;
  EXPECT_EQ(EntDcsReadFromDevice(device_, 3, kTotal, into.data(), &total, &rate), SVC_OK);
  EXPECT_EQ(total, kTotal);
  EXPECT_EQ(rate, 300u);
  const auto sent = LogOf(DCS_REQUEST_READ);
  ASSERT_EQ(sent.size(), 3u);
  uint32_t at = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(sent[i].length, 116u);
    EXPECT_EQ(U64(sent[i], 20), kDevice);
    EXPECT_EQ(U32(sent[i], 56), 3u);
    EXPECT_EQ(U32(sent[i], 76), kPieces[i]);
    EXPECT_TRUE(ZeroFrom(sent[i], 28, 56));
    EXPECT_TRUE(ZeroFrom(sent[i], 60, 76));
    EXPECT_TRUE(ZeroFrom(sent[i], 80, 116));
    // Each piece lands where it belongs.
    EXPECT_EQ(into[at], PatternByte(0));
    EXPECT_EQ(into[at + kPieces[i] - 1], PatternByte(kPieces[i] - 1));
    at += kPieces[i];
  }
}

TEST_F(DataTest, CopyingLoopsEndOnNothingMovedAndOnFailure) {
  uint32_t total = 99;
  EXPECT_EQ(EntDcsWriteToDevice(device_, 0, 0, nullptr, &total, nullptr), SVC_OK);
  EXPECT_EQ(total, 0u);
  EXPECT_TRUE(Log().empty());

  std::vector<uint8_t> into(1000, 0x11);
  Can(DCS_REQUEST_READ, DataReply(SVC_OK, 0, 0, 0));
  EXPECT_EQ(EntDcsReadFromDevice(device_, 0, 1000, into.data(), &total, nullptr), SVC_OK);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(LogOf(DCS_REQUEST_READ).size(), 1u);
  EXPECT_EQ(into[0], 0x11);

  // A count beyond the bytes that arrived is refused and nothing is copied.
  ClearLog();
  Can(DCS_REQUEST_READ, DataReply(SVC_OK, 0, 600, 500));
  EXPECT_EQ(EntDcsReadFromDevice(device_, 0, 1000, into.data(), &total, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(into[0], 0x11);
  // A count above the piece is cut to it.
  Can(DCS_REQUEST_READ, DataReply(SVC_OK, 0, 4096, 4096));
  EXPECT_EQ(EntDcsReadFromDevice(device_, 0, 1000, into.data(), &total, nullptr), SVC_OK);
  EXPECT_EQ(total, 1000u);
  Can(DCS_REQUEST_READ, DataReply(4006, 0, 0, 0));
  EXPECT_EQ(EntDcsReadFromDevice(device_, 0, 1000, into.data(), &total, nullptr), 4006u);
  EXPECT_EQ(total, 0u);
}

TEST_F(DataTest, ACopyingWriteSendsTheDataBehindAZeroHeader) {
  std::vector<uint8_t> data(3000);
  for (uint32_t i = 0; i < data.size(); ++i) data[i] = PatternByte(i);
  Can(DCS_REQUEST_WRITE, WriteReply(900, 3000));
  uint32_t written = 0;
  DCS_POSITION position{7, 7};
  EXPECT_EQ(EntDcsWriteToDevice(device_, 4, 3000, data.data(), &written, &position), SVC_OK);
  EXPECT_EQ(written, 3000u);
  EXPECT_EQ(position.first | position.second, 0u);
  const auto sent = LogOf(DCS_REQUEST_WRITE);
  ASSERT_EQ(sent.size(), 1u);
  const Received& r = sent[0];
  ASSERT_EQ(r.length, 3000u + 108u);
  EXPECT_EQ(U64(r, 20), kDevice);
  EXPECT_EQ(U32(r, 56), 4u);
  EXPECT_EQ(U32(r, 76), 3000u);
  EXPECT_TRUE(ZeroFrom(r, 28, 56));
  EXPECT_TRUE(ZeroFrom(r, 60, 76));
  EXPECT_TRUE(ZeroFrom(r, 80, 92));
  EXPECT_EQ(std::memcmp(r.packet.data() + 92, data.data(), data.size()), 0);
  EXPECT_TRUE(ZeroFrom(r, 92 + 3000, r.length));
  // A write reply cut short fails the write.
  ClearLog();
  Can(DCS_REQUEST_WRITE, Canned{SVC_OK, Body(DCS_WRITE_REPLY_BYTES).Cut(99).bytes(), 0, false});
  EXPECT_EQ(EntDcsWriteToDevice(device_, 4, 10, data.data(), &written, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(written, 0u);
}

TEST_F(DataTest, AnInPlaceReadCutsTheCountToWhatWasAsked) {
  _tagSYSIO* own = OwnBuffer();
  _tagSYSIO* buffer = CallerBuffer(kOneMiB, 0);
  Can(DCS_REQUEST_READ, DataReply(SVC_OK, 12, 4096, 4096));
  uint32_t read = 0;
  uint32_t rate = 0;
  EXPECT_EQ(EntDcsReadBuffer(device_, 2, 1000, &buffer, &read, &rate), SVC_OK);
  EXPECT_EQ(read, 1000u);
  EXPECT_EQ(rate, 12u);
  EXPECT_EQ(OwnBuffer(), own);
  const auto sent = LogOf(DCS_REQUEST_READ);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].length, DCS_READ_REQUEST_BYTES);
  EXPECT_EQ(U32(sent[0], 56), 2u);
  EXPECT_EQ(U32(sent[0], 76), 1000u);
  EXPECT_TRUE(ZeroFrom(sent[0], 28, 56));
  EXPECT_TRUE(ZeroFrom(sent[0], 80, 100));
  const uint8_t* packet = reinterpret_cast<uint8_t*>(buffer + 1);
  EXPECT_EQ(packet[92 + 999], PatternByte(999));
  EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
}

TEST_F(DataTest, AnInPlaceWriteKeepsTheModeAndRefusesMoreThanTheBufferHolds) {
  _tagSYSIO* buffer = CallerBuffer(64 * 1024, 2000);
  uint8_t* packet = reinterpret_cast<uint8_t*>(buffer + 1);
  bytes::PutU32(packet + 56, 5);
  Can(DCS_REQUEST_WRITE, WriteReply(40, 2000));
  uint32_t written = 0;
  uint32_t rate = 0;
  EXPECT_EQ(EntDcsWriteBuffer(device_, 2000, &buffer, &written, &rate), SVC_OK);
  EXPECT_EQ(written, 2000u);
  EXPECT_EQ(rate, 40u);
  auto sent = LogOf(DCS_REQUEST_WRITE);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].length, 92u + 2000u);
  EXPECT_EQ(U64(sent[0], 20), kDevice);
  EXPECT_EQ(U32(sent[0], 56), 5u);
  EXPECT_EQ(U32(sent[0], 76), 2000u);
  EXPECT_TRUE(ZeroFrom(sent[0], 28, 56));
  EXPECT_TRUE(ZeroFrom(sent[0], 60, 76));
  EXPECT_TRUE(ZeroFrom(sent[0], 80, 92));
  EXPECT_EQ(sent[0].packet[92 + 1999], PatternByte(1999));

  ClearLog();
  _tagSYSIO* lent = buffer;
  EXPECT_EQ(EntDcsWriteBuffer(device_, buffer->capacity, &buffer, &written, nullptr),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(buffer, lent);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
}

TEST_F(DataTest, AnInPlaceRecordWriteChecksTheRecordsCount) {
  _tagSYSIO* buffer = CallerBuffer(2 * kOneMiB, 4000);
  uint8_t* packet = reinterpret_cast<uint8_t*>(buffer + 1);
  // The caller's record header: mode and SYSDATA, kept as they are; 28 to 55 are cleared.
  bytes::PutU32(packet + 56, 1);
  const uint32_t header[] = {0x4E474253, 2, 3, 0, 4000, 5000};
  for (uint32_t i = 0; i < 6; ++i) bytes::PutU32(packet + 60 + 4 * i, header[i]);
  bytes::PutU64(packet + 84, 0x123456789ull);
  Body reply(DCS_LTF_WRITE_REPLY_BYTES);
  reply.U64(28, 0x9000).U32(52, 77);
  CanBody(DCS_REQUEST_LTF_WRITE, reply);
  uint32_t rate = 0;
  EXPECT_EQ(EntDcsLtfWriteBuffer(device_, &buffer, &rate), SVC_OK);
  EXPECT_EQ(rate, 77u);
  auto sent = LogOf(DCS_REQUEST_LTF_WRITE);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].length, 92u + 4000u);
  EXPECT_EQ(U64(sent[0], 20), kDevice);
  EXPECT_TRUE(ZeroFrom(sent[0], 28, 56));
  EXPECT_EQ(U32(sent[0], 56), 1u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(U32(sent[0], 60 + 4 * i), header[i]);
  EXPECT_EQ(U64(sent[0], 84), 0x123456789ull);
  // The frame position of the write is in the returned buffer.
  packet = reinterpret_cast<uint8_t*>(buffer + 1);
  EXPECT_EQ(bytes::GetU64(packet + 28), 0x9000u);

  // A record above 1 MiB, or beyond the buffer, is refused before anything is sent.
  for (uint32_t cmpSize : {kOneMiB + 1, buffer->capacity}) {
    ClearLog();
    packet = reinterpret_cast<uint8_t*>(buffer + 1);
    bytes::PutU32(packet + 76, cmpSize);
    EXPECT_EQ(EntDcsLtfWriteBuffer(device_, &buffer, &rate), SVC_BAD_ARGUMENT) << cmpSize;
    EXPECT_TRUE(Log().empty()) << cmpSize;
  }
  EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
}

// The answers a posted record write's owner was told, in the order told.
struct WriteAnswers {
  DCS_WRITE_ANSWER answer{Told};
  std::vector<std::pair<uint32_t, uint32_t>> told;  // status, rate

  static void Told(DCS_WRITE_ANSWER* answer, uint32_t status, uint32_t rate) {
    reinterpret_cast<WriteAnswers*>(answer)->told.emplace_back(status, rate);
  }
};

// Records posted one after the other go out as the in-place write lays them down, and each
// owner is told its own record's answer, a refusal among them; the caller has its buffer back
// after each, and a settle with nothing owed sends nothing.
TEST_F(DataTest, PostedRecordWritesAreEachAnsweredToTheirOwnerInOrder) {
  struct Case {
    uint32_t status;
    uint32_t rate;
    uint32_t cmpSize;
  };
  const Case cases[] = {{SVC_OK, 77, 4000}, {4012, 0, 100}, {SVC_OK, 78, kOneMiB}};
  for (const Case& c : cases) {
    Body reply(DCS_LTF_WRITE_REPLY_BYTES);
    reply.U32(52, c.rate);
    CanBody(DCS_REQUEST_LTF_WRITE, reply, c.status);
  }
  _tagSYSIO* own = OwnBuffer();
  _tagSYSIO* buffer = CallerBuffer(2 * kOneMiB, kOneMiB);
  WriteAnswers answers;
  for (const Case& c : cases) {
    uint8_t* packet = reinterpret_cast<uint8_t*>(buffer + 1);
    bytes::PutU32(packet + 56, 0);
    bytes::PutU32(packet + 76, c.cmpSize);
    EXPECT_EQ(EntDcsLtfPostBuffer(device_, &buffer, &answers.answer), SVC_OK) << c.cmpSize;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(OwnBuffer(), own);
  }
  const auto sent = LogOf(DCS_REQUEST_LTF_WRITE);
  ASSERT_EQ(sent.size(), std::size(cases));
  std::vector<std::pair<uint32_t, uint32_t>> expected;
  for (size_t at = 0; at < sent.size(); ++at) {
    EXPECT_EQ(sent[at].length, 92u + cases[at].cmpSize);
    EXPECT_EQ(U64(sent[at], 20), kDevice);
    EXPECT_TRUE(ZeroFrom(sent[at], 28, 56));
    EXPECT_EQ(U32(sent[at], 76), cases[at].cmpSize);
    expected.emplace_back(cases[at].status, cases[at].rate);
  }
  // An in-process device controller answers each record as it is sent.
  EXPECT_EQ(answers.told, expected);
  ClearLog();
  EXPECT_EQ(EntDcsSettleDeviceRequests(device_), SVC_OK);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(answers.told.size(), std::size(cases));
  EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
}

// What cannot be sent is refused before anything goes out, and the owner is never told: a
// record above 1 MiB or beyond the buffer, an answer without its callback, a dead connection.
TEST_F(DataTest, APostedRecordWriteThatCannotBeSentTellsNoOwner) {
  _tagSYSIO* buffer = CallerBuffer(64 * 1024, 100);
  _tagSYSIO* lent = buffer;
  WriteAnswers answers;
  DCS_WRITE_ANSWER silent{nullptr};
  struct Case {
    const char* name;
    uint32_t cmpSize;
    DCS_WRITE_ANSWER* answer;
    bool dead;
    uint32_t status;
  };
  const Case cases[] = {
      {"above 1 MiB", kOneMiB + 1, &answers.answer, false, SVC_BAD_ARGUMENT},
      {"beyond the buffer", 64 * 1024, &answers.answer, false, SVC_BAD_ARGUMENT},
      {"no answer", 100, nullptr, false, SVC_BAD_ARGUMENT},
      {"no callback", 100, &silent, false, SVC_BAD_ARGUMENT},
      {"dead connection", 100, &answers.answer, true, SVC_CONNECTION_DEAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dead) {
      ASSERT_EQ(EntDcsMarkConnectionDead(device_), SVC_OK);
    }
    bytes::PutU32(reinterpret_cast<uint8_t*>(buffer + 1) + 76, c.cmpSize);
    EXPECT_EQ(EntDcsLtfPostBuffer(device_, &buffer, c.answer), c.status);
    EXPECT_EQ(buffer, lent);
  }
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(answers.told.empty());
  EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
}

TEST_F(DataTest, AfterARecordReadTheCallerGoesOnWithTheReturnedBuffer) {
  _tagSYSIO* buffer = CallerBuffer(SVC_IOBUFFER_MIN_CAPACITY, 0);
  _tagSYSIO* own = OwnBuffer();
  Canned record = DataReply(SVC_OK, 5, 0, kOneMiB, kOneMiB);
  bytes::PutU64(record.body.data() + 8, 0xF00D);  // the frame position at 28
  Can(DCS_REQUEST_LTF_READ, record);
  uint32_t rate = 0;
  EXPECT_EQ(EntDcsLtfReadBuffer(device_, 8, &buffer, &rate), SVC_OK);
  EXPECT_EQ(rate, 5u);
  EXPECT_EQ(OwnBuffer(), own);
  ASSERT_GE(buffer->capacity, 92u + kOneMiB);
  const uint8_t* packet = reinterpret_cast<uint8_t*>(buffer + 1);
  EXPECT_EQ(bytes::GetU64(packet + 28), 0xF00Du);
  EXPECT_EQ(bytes::GetU32(packet + 76), kOneMiB);
  EXPECT_EQ(packet[92 + kOneMiB - 1], PatternByte(kOneMiB - 1));
  const auto sent = LogOf(DCS_REQUEST_LTF_READ);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].length, DCS_READ_REQUEST_BYTES);
  EXPECT_EQ(U32(sent[0], 56), 8u);
  EXPECT_TRUE(ZeroFrom(sent[0], 60, 100));

  // A record that claims more than 1 MiB, or more than arrived, is refused.
  Can(DCS_REQUEST_LTF_READ, DataReply(SVC_OK, 5, 0, kOneMiB + 4, kOneMiB + 4));
  Can(DCS_REQUEST_LTF_READ, DataReply(SVC_OK, 5, 0, 100, 101));
  for (int i = 0; i < 2; ++i) {
    rate = 0;
    EXPECT_EQ(EntDcsLtfReadBuffer(device_, 8, &buffer, &rate), SVC_BAD_ARGUMENT);
    EXPECT_EQ(rate, 0u);
    EXPECT_NE(buffer, nullptr);
  }
  EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
}

TEST_F(DataTest, ADroppedConnectionGivesTheBufferBack) {
  _tagSYSIO* own = OwnBuffer();
  ASSERT_EQ(EntDcsMarkConnectionDead(device_), SVC_OK);
  const uint64_t before = BytesInUse();
  _tagSYSIO* buffer = CallerBuffer(64 * 1024, 100);
  _tagSYSIO* lent = buffer;
  bytes::PutU32(reinterpret_cast<uint8_t*>(buffer + 1) + 76, 100);
  uint32_t count = 0;
  EXPECT_EQ(EntDcsReadBuffer(device_, 0, 100, &buffer, &count, nullptr), SVC_CONNECTION_DEAD);
  EXPECT_EQ(EntDcsWriteBuffer(device_, 100, &buffer, &count, nullptr), SVC_CONNECTION_DEAD);
  EXPECT_EQ(EntDcsLtfReadBuffer(device_, 0, &buffer, nullptr), SVC_CONNECTION_DEAD);
  EXPECT_EQ(EntDcsLtfWriteBuffer(device_, &buffer, nullptr), SVC_CONNECTION_DEAD);
  EXPECT_EQ(buffer, lent);
  EXPECT_EQ(OwnBuffer(), own);
  EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
  const uint64_t after = BytesInUse();
  EXPECT_LT(after, before + kMargin) << before << " before, " << after;
  EXPECT_TRUE(Log().empty());
}

TEST_F(DataTest, AFailureInsideTheRequestStillGivesTheGrownBufferBack) {
  _tagSYSIO* own = OwnBuffer();
  const uint32_t handles = HandleCount(HANDLE_TYPE_CONNECTION);
  // The service grows the lent buffer for a megabyte and then fails, as a dropped peer does.
  const uint32_t requests[] = {DCS_REQUEST_READ, DCS_REQUEST_WRITE, DCS_REQUEST_LTF_READ,
                               DCS_REQUEST_LTF_WRITE};
  for (uint32_t request : requests)
    Can(request, Canned{SVC_CONNECTION_DEAD, std::vector<uint8_t>(72, 0), kOneMiB, false});
  const uint64_t before = BytesInUse();
  _tagSYSIO* buffer = CallerBuffer(SVC_IOBUFFER_MIN_CAPACITY, 100);
  uint32_t count = 0;
  for (uint32_t request : requests) {
    bytes::PutU32(reinterpret_cast<uint8_t*>(buffer + 1) + 76, 100);
    uint32_t status = SVC_OK;
    switch (request) {
      case DCS_REQUEST_READ:
        status = EntDcsReadBuffer(device_, 0, 100, &buffer, &count, nullptr);
        break;
      case DCS_REQUEST_WRITE:
        status = EntDcsWriteBuffer(device_, 100, &buffer, &count, nullptr);
        break;
      case DCS_REQUEST_LTF_READ:
        status = EntDcsLtfReadBuffer(device_, 0, &buffer, nullptr);
        break;
      default:
        status = EntDcsLtfWriteBuffer(device_, &buffer, nullptr);
        break;
    }
    EXPECT_EQ(status, SVC_CONNECTION_DEAD) << request;
    ASSERT_NE(buffer, nullptr) << request;
    EXPECT_GE(buffer->capacity, 92u + kOneMiB) << request;
    EXPECT_EQ(OwnBuffer(), own) << request;
    EXPECT_EQ(count, 0u) << request;
  }
  EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
  // Neither a grown nor a swapped buffer is left: the memory tracker is back where it was.
  const uint64_t after = BytesInUse();
  EXPECT_LT(after, before + kMargin) << before << " before, " << after;
  EXPECT_EQ(LogOf(DCS_REQUEST_READ).size(), 1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_CONNECTION), handles);
}

// The answer a posted header record's owner was told.
struct HeaderAnswer {
  DCS_HEADER_ANSWER answer{Told};
  uint32_t told = 0;
  uint32_t status = SVC_OK;
  bool media = false;
  SVC_GUID mediaId{};
  uint64_t position = 0;

  static void Told(DCS_HEADER_ANSWER* answer, uint32_t status, const SVC_GUID* media,
                   uint64_t position) {
    auto* self = reinterpret_cast<HeaderAnswer*>(answer);
    ++self->told;
    self->status = status;
    self->media = media != nullptr;
    if (media != nullptr) self->mediaId = *media;
    self->position = position;
  }
};

// A header record, written and waited for or posted, goes out as the same 116 bytes; its reply's
// position and medium reach the caller, and a short reply is refused.
TEST_F(DataTest, ARecordHeaderWithoutData) {
  for (const bool posted : {false, true}) {
    SCOPED_TRACE(posted);
    ClearLog();
    Body reply(DCS_LTF_WRITE_REPLY_BYTES);
    const SVC_GUID media{{0x1002, 0x5A53, 0x90, 0x91}};
    reply.U64(28, 0x77770000ull).Guid(36, media);
    CanBody(DCS_REQUEST_LTF_WRITE, reply);
    const uint64_t offset = 0xAABBCCDD11ull;
    SVC_GUID outMedia{};
    uint64_t position = 0;
    HeaderAnswer answer;
    if (posted) {
      ASSERT_EQ(EntDcsLtfPostHeader(device_, 1, 0x444E4553, 2, 3, 4, &offset, &answer.answer),
                SVC_OK);
      ASSERT_EQ(EntDcsSettleDeviceRequests(device_), SVC_OK);
      ASSERT_EQ(answer.told, 1u);
      EXPECT_EQ(answer.status, SVC_OK);
      EXPECT_TRUE(answer.media);
      outMedia = answer.mediaId;
      position = answer.position;
    } else {
      EXPECT_EQ(
          EntDcsLtfWriteHeader(device_, 1, 0x444E4553, 2, 3, 4, &offset, &outMedia, &position),
          SVC_OK);
    }
    EXPECT_EQ(position, 0x77770000ull);
    EXPECT_EQ(outMedia.data[2], media.data[2]);
    const auto sent = LogOf(DCS_REQUEST_LTF_WRITE);
    ASSERT_EQ(sent.size(), 1u);
    const Received& r = sent[0];
    ASSERT_EQ(r.length, 116u);
    EXPECT_EQ(U64(r, 20), kDevice);
    EXPECT_TRUE(ZeroFrom(r, 28, 56));
    const uint32_t words[] = {1, 0x444E4553, 2, 3, 4, 0, 0};
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(U32(r, 56 + 4 * i), words[i]) << i;
    EXPECT_EQ(U64(r, 84), offset);
    EXPECT_TRUE(ZeroFrom(r, 92, 116));
    CanBody(DCS_REQUEST_LTF_WRITE, Body(DCS_LTF_WRITE_REPLY_BYTES).Cut(115));
    if (posted) {
      answer = HeaderAnswer{};
      ASSERT_EQ(EntDcsLtfPostHeader(device_, 1, 2, 3, 4, 5, nullptr, &answer.answer), SVC_OK);
      ASSERT_EQ(EntDcsSettleDeviceRequests(device_), SVC_OK);
      ASSERT_EQ(answer.told, 1u);
      EXPECT_EQ(answer.status, SVC_BAD_ARGUMENT);
      EXPECT_FALSE(answer.media);
      EXPECT_EQ(answer.position, 0u);
    } else {
      position = 1;
      EXPECT_EQ(EntDcsLtfWriteHeader(device_, 1, 2, 3, 4, 5, nullptr, nullptr, &position),
                SVC_BAD_ARGUMENT);
      EXPECT_EQ(position, 1u);
    }
  }
  HeaderAnswer unused;
  unused.answer.answered = nullptr;
  EXPECT_EQ(EntDcsLtfPostHeader(device_, 1, 2, 3, 4, 5, nullptr, &unused.answer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntDcsLtfPostHeader(device_, 1, 2, 3, 4, 5, nullptr, nullptr), SVC_BAD_ARGUMENT);
}

}  // namespace
