// Tests of the request packet and I/O buffers: the header's bytes, the length limits, buffer
// growth, the connection's buffer operations, the request lock that admits one exchange at a
// time, and the broadcast of an I/O command to the instances of a type.
#include "sup/iobuf.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <new>
#include <thread>
#include <tuple>
#include <vector>

#include "driver_int.h"
#include "handle_fixture.h"
#include "iobuf_int.h"
#include "kernel_int.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/status.h"

namespace {

using handle_fixture::kTestWait;
using handle_fixture::WaitUntil;

constexpr char kOverflowLine[] = "Attempt to resize buffer beyond max size 5242901 5242900";

class IoBufferTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    ASSERT_EQ(PrvInitSemaphoreManager(), SVC_OK);
  }

  void TearDown() override {
    for (SVC_HANDLE connection : connections_) EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
    PrvDeinitSemaphoreManager();
    HandleManagerTest::TearDown();
  }

  SVC_HANDLE Connection(uint32_t kind = PRV_CONNECTION_LOCAL) {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(kind, &connection), SVC_OK);
    connections_.push_back(connection);
    return connection;
  }

  std::vector<SVC_HANDLE> connections_;
};

std::vector<uint8_t> Bytes(const uint8_t* packet, size_t count) {
  return std::vector<uint8_t>(packet, packet + count);
}

// ---- The header on the wire ----

TEST_F(IoBufferTest, AllocateCommandWritesTheRequestHeaderBytes) {
  SVC_HANDLE connection = Connection();
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcAllocateCommand(connection, 0x30000000, 1, 28, &packet), SVC_OK);
  const std::vector<uint8_t> golden = {0x51, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x01, 0x00,
                                       0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(packet, SVC_PACKET_HEADER_BYTES), golden);

  PRV_PACKET_HEADER header{};
  ASSERT_EQ(PrvDecodePacketHeader(packet, 28, &header), SVC_OK);
  EXPECT_EQ(header.kind, SVC_PACKET_REQUEST);
  EXPECT_EQ(header.serviceId, 0x30000000u);
  EXPECT_EQ(header.commandId, 1u);
  EXPECT_EQ(header.totalLength, 28u);
  std::array<uint8_t, SVC_PACKET_HEADER_BYTES> again{};
  PrvEncodePacketHeader(header, again.data());
  EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.end()), golden);
  EXPECT_EQ(SvcReleaseCommand(connection), SVC_OK);
}

TEST_F(IoBufferTest, EveryFieldRoundTripsInLittleEndianOrder) {
  const PRV_PACKET_HEADER header{SVC_PACKET_REPLY, 0x0201,  0x07060504,
                                 0x0B0A0908,       5242900, 0x13121110};
  std::array<uint8_t, SVC_PACKET_HEADER_BYTES> bytes{};
  PrvEncodePacketHeader(header, bytes.data());
  const std::array<uint8_t, SVC_PACKET_HEADER_BYTES> expected = {
      0x52, 0x84, 0x01, 0x02, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
      0x0A, 0x0B, 0x14, 0x00, 0x50, 0x00, 0x10, 0x11, 0x12, 0x13};
  EXPECT_EQ(bytes, expected);
  PRV_PACKET_HEADER decoded{};
  ASSERT_EQ(PrvDecodePacketHeader(bytes.data(), SVC_PACKET_MAX_LENGTH, &decoded), SVC_OK);
  EXPECT_EQ(decoded.flags, 0x0201);
  EXPECT_EQ(decoded.serviceId, 0x07060504u);
  EXPECT_EQ(decoded.commandId, 0x0B0A0908u);
  EXPECT_EQ(decoded.status, 0x13121110u);
}

struct DecodeCase {
  uint32_t totalLength;
  uint32_t received;
  uint32_t status;
};

class HeaderDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(HeaderDecodeTest, TotalLengthIsCheckedAgainstLimitsAndBytesReceived) {
  const DecodeCase& c = GetParam();
  std::array<uint8_t, SVC_PACKET_HEADER_BYTES> bytes{};
  PrvEncodePacketHeader({SVC_PACKET_REQUEST, 0, 0x30000000, 1, c.totalLength, 0}, bytes.data());
  PRV_PACKET_HEADER header{0x1111, 0, 0, 0, 0x2222, 0};
  EXPECT_EQ(PrvDecodePacketHeader(bytes.data(), c.received, &header), c.status);
  // A refused header leaves the caller's record as it was.
  EXPECT_EQ(header.totalLength, c.status == SVC_OK ? c.totalLength : 0x2222u);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, HeaderDecodeTest,
    ::testing::Values(DecodeCase{19, 20, SVC_BAD_ARGUMENT}, DecodeCase{0, 20, SVC_BAD_ARGUMENT},
                      DecodeCase{20, 20, SVC_OK}, DecodeCase{20, 19, SVC_BAD_ARGUMENT},
                      DecodeCase{28, 27, SVC_BAD_ARGUMENT}, DecodeCase{28, 28, SVC_OK},
                      DecodeCase{5242900, 5242900, SVC_OK},
                      DecodeCase{5242901, 5243392, SVC_BAD_ARGUMENT},
                      DecodeCase{0xFFFFFFFF, 0xFFFFFFFF, SVC_BAD_ARGUMENT}));

TEST_F(IoBufferTest, EveryTruncationOfTheHeaderIsRefused) {
  std::array<uint8_t, SVC_PACKET_HEADER_BYTES> bytes{};
  PrvEncodePacketHeader({SVC_PACKET_PING, 0, 0, 0, 20, 0}, bytes.data());
  PRV_PACKET_HEADER header{};
  for (uint32_t size = 0; size < SVC_PACKET_HEADER_BYTES; ++size) {
    EXPECT_EQ(PrvDecodePacketHeader(bytes.data(), size, &header), SVC_BAD_ARGUMENT) << size;
  }
  EXPECT_EQ(PrvDecodePacketHeader(bytes.data(), SVC_PACKET_HEADER_BYTES, &header), SVC_OK);
}

TEST_F(IoBufferTest, CommandLengthAndHeaderAccessors) {
  std::array<uint8_t, SVC_PACKET_HEADER_BYTES> bytes{};
  struct {
    uint32_t set;
    uint32_t read;
  } const cases[] = {{0, 20}, {19, 20}, {20, 20}, {4096, 4096}, {5242900, 5242900}};
  for (const auto& c : cases) {
    ASSERT_EQ(SvcSetCommandLength(bytes.data(), c.set), SVC_OK);
    uint32_t length = 0;
    ASSERT_EQ(SvcGetCommandLength(bytes.data(), &length), SVC_OK);
    EXPECT_EQ(length, c.read) << c.set;
  }
  bytes.fill(0xEE);
  ASSERT_EQ(SvcSetCommandLength(bytes.data(), 300), SVC_OK);
  ASSERT_EQ(SvcSetCommandHeader(bytes.data(), 0x34050505, 0x12), SVC_OK);
  PRV_PACKET_HEADER header{};
  ASSERT_EQ(PrvDecodePacketHeader(bytes.data(), 300, &header), SVC_OK);
  EXPECT_EQ(header.kind, SVC_PACKET_REQUEST);
  EXPECT_EQ(header.flags, 0);
  EXPECT_EQ(header.serviceId, 0x34050505u);
  EXPECT_EQ(header.commandId, 0x12u);
  EXPECT_EQ(header.totalLength, 300u);
  EXPECT_EQ(header.status, 0u);
}

// ---- Lengths of a command ----

struct LengthCase {
  uint32_t requested;
  uint32_t status;
  uint32_t lengthField;
};

class CommandLengthTest : public IoBufferTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(CommandLengthTest, AllocateCommandKeepsToTheLimits) {
  const LengthCase& c = GetParam();
  SVC_HANDLE connection = Connection();
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcAllocateCommand(connection, 0x30000000, 1, c.requested, &packet), c.status);
  if (c.status == SVC_OK) {
    uint32_t length = 0;
    ASSERT_EQ(SvcGetCommandLength(packet, &length), SVC_OK);
    EXPECT_EQ(length, c.lengthField);
    uint32_t capacity = 0;
    ASSERT_EQ(SvcGetConnectionBuffer(connection, &capacity, nullptr), SVC_OK);
    EXPECT_GE(capacity, length);
    // The whole packet area is ours to write.
    packet[length - 1] = 0xA5;
    ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
  } else {
    EXPECT_EQ(trace_.Matching(kOverflowLine).size(), 1u);
  }
  // Whatever the outcome, the request lock is free again for another thread.
  auto other = std::async(std::launch::async, [connection] {
    uint32_t status = SvcAllocateCommand(connection, 0x30000000, 2, 20, nullptr);
    if (status == SVC_OK) status = SvcReleaseCommand(connection);
    return status;
  });
  ASSERT_EQ(other.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(other.get(), SVC_OK);
}

INSTANTIATE_TEST_SUITE_P(Limits, CommandLengthTest,
                         ::testing::Values(LengthCase{0, SVC_OK, 20}, LengthCase{19, SVC_OK, 20},
                                           LengthCase{20, SVC_OK, 20},
                                           LengthCase{16405, SVC_OK, 16405},
                                           LengthCase{5242900, SVC_OK, 5242900},
                                           LengthCase{5242901, SVC_BAD_ARGUMENT, 0}));

TEST_F(IoBufferTest, OverlongCommandIsRefusedEvenWhenTheBufferIsAtItsLargest) {
  SVC_HANDLE connection = Connection();
  ASSERT_EQ(SvcAllocateCommand(connection, 0x30000000, 1, 5242900, nullptr), SVC_OK);
  ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
  uint32_t capacity = 0;
  ASSERT_EQ(SvcGetConnectionBuffer(connection, &capacity, nullptr), SVC_OK);
  ASSERT_EQ(capacity, uint32_t{SVC_IOBUFFER_MAX_CAPACITY});
  EXPECT_EQ(SvcAllocateCommand(connection, 0x30000000, 1, 5242901, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(trace_.Matching(kOverflowLine).size(), 1u);
}

// ---- Buffers ----

struct SizeCase {
  uint32_t length;
  uint32_t capacity;
};

class BufferSizeTest : public IoBufferTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BufferSizeTest, CapacityIsTheLengthRoundedUpButNeverBelowTheDefault) {
  _tagSYSIO* buffer = nullptr;
  ASSERT_EQ(SvcAllocateIOBuffer(GetParam().length, &buffer), SVC_OK);
  EXPECT_EQ(buffer->mark, uint32_t{SVC_IOBUFFER_MARK});
  EXPECT_EQ(buffer->capacity, GetParam().capacity);
  PrvIOBufferPacket(buffer)[buffer->capacity - 1] = 1;
  EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BufferSizeTest,
                         ::testing::Values(SizeCase{0, 16896}, SizeCase{1, 16896},
                                           SizeCase{16404, 16896}, SizeCase{16896, 16896},
                                           SizeCase{16897, 17408}, SizeCase{5242900, 5243392}));

TEST_F(IoBufferTest, ResizeGrowsKeepingContentsAndNeverShrinks) {
  _tagSYSIO* buffer = nullptr;
  ASSERT_EQ(SvcAllocateIOBuffer(1, &buffer), SVC_OK);
  uint8_t* packet = PrvIOBufferPacket(buffer);
  for (uint32_t i = 0; i < 64; ++i) packet[i] = static_cast<uint8_t>(i * 7);
  _tagSYSIO* same = buffer;
  for (uint32_t length : {1u, 16896u}) {
    ASSERT_EQ(SvcResizeIOBuffer(length, &buffer), SVC_OK);
    EXPECT_EQ(buffer, same) << length;
    EXPECT_EQ(buffer->capacity, 16896u);
  }
  ASSERT_EQ(SvcResizeIOBuffer(100000, &buffer), SVC_OK);
  EXPECT_EQ(buffer->capacity, 100352u);
  packet = PrvIOBufferPacket(buffer);
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(packet[i], static_cast<uint8_t>(i * 7)) << i;
  ASSERT_EQ(SvcResizeIOBuffer(20, &buffer), SVC_OK);
  EXPECT_EQ(buffer->capacity, 100352u);

  _tagSYSIO* before = buffer;
  EXPECT_EQ(SvcResizeIOBuffer(5242901, &buffer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(buffer, before);
  EXPECT_EQ(buffer->capacity, 100352u);
  EXPECT_EQ(trace_.Matching(kOverflowLine).size(), 1u);
  EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
}

TEST_F(IoBufferTest, BuffersWithoutTheMarkAreRefused) {
  _tagSYSIO* buffer = nullptr;
  ASSERT_EQ(SvcAllocateIOBuffer(1, &buffer), SVC_OK);
  buffer->mark = 0x12345678;
  _tagSYSIO* forged = buffer;
  SVC_HANDLE connection = Connection();
  _tagSYSIO* old = nullptr;
  EXPECT_EQ(SvcResizeIOBuffer(20000, &forged), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcSetConnectionIOBuffer(connection, forged), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcSwitchConnectionIOBuffer(connection, forged, &old), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcSwitchConnectionIOBuffer(connection, nullptr, &old), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcReleaseIOBuffer(forged), SVC_BAD_ARGUMENT);
  buffer->mark = SVC_IOBUFFER_MARK;
  EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
}

// ---- The connection's buffer ----

TEST_F(IoBufferTest, SwitchCarriesTheHeaderAndHandsBackTheOldBuffer) {
  SVC_HANDLE connection = Connection();
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcAllocateCommand(connection, 0x33040404, 9, 64, &packet), SVC_OK);
  const std::vector<uint8_t> header = Bytes(packet, SVC_PACKET_HEADER_BYTES);
  _tagSYSIO* original = nullptr;
  ASSERT_EQ(SvcGetConnectionIOBuffer(connection, &original), SVC_OK);

  _tagSYSIO* replacement = nullptr;
  ASSERT_EQ(SvcAllocateIOBuffer(100000, &replacement), SVC_OK);
  _tagSYSIO* old = nullptr;
  ASSERT_EQ(SvcSwitchConnectionIOBuffer(connection, replacement, &old), SVC_OK);
  EXPECT_EQ(old, original);
  uint32_t capacity = 0;
  uint8_t* moved = nullptr;
  ASSERT_EQ(SvcGetConnectionBuffer(connection, &capacity, &moved), SVC_OK);
  EXPECT_EQ(capacity, 100352u);
  EXPECT_EQ(moved, PrvIOBufferPacket(replacement));
  EXPECT_EQ(Bytes(moved, SVC_PACKET_HEADER_BYTES), header);
  EXPECT_EQ(SvcReleaseCommand(connection), SVC_OK);
  EXPECT_EQ(SvcReleaseIOBuffer(old), SVC_OK);
}

// The wipe works on the buffer the connection holds at the time, never on one it held before:
// the header stays, the body is zeroed up to the length asked or the buffer's end, the bytes
// behind the length stay.
TEST_F(IoBufferTest, AWipeZeroesTheBodyOfTheBufferTheConnectionHoldsNow) {
  SVC_HANDLE connection = Connection();
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcAllocateCommand(connection, 0x33040404, 9, 64, &packet), SVC_OK);
  _tagSYSIO* replacement = nullptr;
  ASSERT_EQ(SvcAllocateIOBuffer(100000, &replacement), SVC_OK);
  uint8_t* moved = PrvIOBufferPacket(replacement);
  std::memset(moved, 0xA5, replacement->capacity);
  std::memset(packet + SVC_PACKET_HEADER_BYTES, 0x5A, 64 - SVC_PACKET_HEADER_BYTES);
  _tagSYSIO* old = nullptr;
  ASSERT_EQ(SvcSwitchConnectionIOBuffer(connection, replacement, &old), SVC_OK);
  const std::vector<uint8_t> header = Bytes(moved, SVC_PACKET_HEADER_BYTES);

  EXPECT_EQ(SvcWipeConnectionBuffer(connection, 64), SVC_OK);
  EXPECT_EQ(Bytes(moved, SVC_PACKET_HEADER_BYTES), header);
  EXPECT_EQ(Bytes(moved + SVC_PACKET_HEADER_BYTES, 64 - SVC_PACKET_HEADER_BYTES),
            std::vector<uint8_t>(64 - SVC_PACKET_HEADER_BYTES, 0));
  EXPECT_EQ(moved[64], 0xA5);
  // The buffer held before keeps what it had.
  EXPECT_EQ(Bytes(PrvIOBufferPacket(old) + SVC_PACKET_HEADER_BYTES, 4),
            std::vector<uint8_t>(4, 0x5A));

  // A length past the buffer's end wipes to the end and no further.
  EXPECT_EQ(SvcWipeConnectionBuffer(connection, replacement->capacity + 4096), SVC_OK);
  EXPECT_EQ(Bytes(moved + SVC_PACKET_HEADER_BYTES, replacement->capacity - SVC_PACKET_HEADER_BYTES),
            std::vector<uint8_t>(replacement->capacity - SVC_PACKET_HEADER_BYTES, 0));
  EXPECT_EQ(Bytes(moved, SVC_PACKET_HEADER_BYTES), header);
  // A length inside the header wipes nothing.
  EXPECT_EQ(SvcWipeConnectionBuffer(connection, 8), SVC_OK);
  EXPECT_EQ(Bytes(moved, SVC_PACKET_HEADER_BYTES), header);

  EXPECT_EQ(SvcReleaseCommand(connection), SVC_OK);
  EXPECT_EQ(SvcReleaseIOBuffer(old), SVC_OK);
  EXPECT_NE(SvcWipeConnectionBuffer(0x7777, 64), SVC_OK);
}

TEST_F(IoBufferTest, SetInstallsTheCallersBufferOrNone) {
  SVC_HANDLE connection = Connection();
  _tagSYSIO* original = nullptr;
  ASSERT_EQ(SvcGetConnectionIOBuffer(connection, &original), SVC_OK);
  ASSERT_EQ(SvcSetConnectionIOBuffer(connection, nullptr), SVC_OK);
  _tagSYSIO* current = original;
  ASSERT_EQ(SvcGetConnectionIOBuffer(connection, &current), SVC_OK);
  EXPECT_EQ(current, nullptr);
  EXPECT_EQ(SvcGetConnectionBuffer(connection, nullptr, nullptr), SVC_BAD_ARGUMENT);
  // Without a buffer, a command makes a new one.
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcAllocateCommand(connection, 0x30000000, 1, 20, &packet), SVC_OK);
  ASSERT_EQ(SvcGetConnectionIOBuffer(connection, &current), SVC_OK);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->capacity, 16896u);
  EXPECT_EQ(SvcReleaseCommand(connection), SVC_OK);
  // The caller's buffer goes in as it is.
  ASSERT_EQ(SvcSetConnectionIOBuffer(connection, original), SVC_OK);
  ASSERT_EQ(SvcGetConnectionIOBuffer(connection, &original), SVC_OK);
  EXPECT_EQ(SvcReleaseIOBuffer(current), SVC_OK);
}

TEST_F(IoBufferTest, ResizeAndSetLengthMovesThePacketAndKeepsTheHeader) {
  SVC_HANDLE connection = Connection();
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcAllocateCommand(connection, 0x32020202, 5, 40, &packet), SVC_OK);
  std::memset(packet + SVC_PACKET_HEADER_BYTES, 0x5A, 20);
  uint8_t* grown = nullptr;
  ASSERT_EQ(SvcResizeConnectionBufferAndSetCommandLength(connection, 200000, &grown), SVC_OK);
  PRV_PACKET_HEADER header{};
  ASSERT_EQ(PrvDecodePacketHeader(grown, 200000, &header), SVC_OK);
  EXPECT_EQ(header.serviceId, 0x32020202u);
  EXPECT_EQ(header.commandId, 5u);
  EXPECT_EQ(header.totalLength, 200000u);
  for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(grown[SVC_PACKET_HEADER_BYTES + i], 0x5A) << i;
  grown[199999] = 1;
  uint8_t* same = nullptr;
  ASSERT_EQ(SvcResizeConnectionBuffer(connection, 1000, &same), SVC_OK);
  EXPECT_EQ(same, grown);
  EXPECT_EQ(SvcResizeConnectionBuffer(connection, 5242901, &same), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcReleaseCommand(connection), SVC_OK);
}

TEST_F(IoBufferTest, BufferLimitsAreTheLibrarysConstants) {
  uint32_t length = 0;
  ASSERT_EQ(SvcGetDefaultBufferLength(0, &length), SVC_OK);
  EXPECT_EQ(length, 16404u);
  ASSERT_EQ(SvcGetMaximumBufferLength(0, &length), SVC_OK);
  EXPECT_EQ(length, 5242900u);
}

// ---- The request lock ----

struct KindCase {
  uint32_t kind;
  uint32_t status;
};

class ConnectionKindTest : public IoBufferTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ConnectionKindTest, OnlyConnectionsThatSendRequestsCanBeLocked) {
  SVC_HANDLE connection = Connection(GetParam().kind);
  EXPECT_EQ(SvcAllocateCommand(connection, 0x30000000, 1, 20, nullptr), GetParam().status);
  if (GetParam().status == SVC_OK) {
    ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
  }
  EXPECT_EQ(SvcLockConnection(connection), GetParam().status);
  if (GetParam().status == SVC_OK) {
    ASSERT_EQ(SvcUnlockConnection(connection), SVC_OK);
  }
  // Nothing stays pinned, whatever the answer.
  uint32_t pins = 99;
  ASSERT_EQ(SvcGetHandleReferenceCount(HANDLE_TYPE_CONNECTION, connection, &pins), SVC_OK);
  EXPECT_EQ(pins, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConnectionKindTest,
    ::testing::Values(KindCase{0, SVC_OK}, KindCase{PRV_CONNECTION_LOCAL, SVC_OK},
                      KindCase{PRV_CONNECTION_SERVER_SIDE, SVC_BAD_ARGUMENT},
                      KindCase{PRV_CONNECTION_SERVER_SIDE | PRV_CONNECTION_LOCAL, SVC_OK}));

TEST_F(IoBufferTest, AHeldCommandKeepsTheConnectionPinned) {
  SVC_HANDLE connection = Connection();
  ASSERT_EQ(SvcAllocateCommand(connection, 0x30000000, 1, 20, nullptr), SVC_OK);
  uint32_t pins = 0;
  ASSERT_EQ(SvcGetHandleReferenceCount(HANDLE_TYPE_CONNECTION, connection, &pins), SVC_OK);
  EXPECT_EQ(pins, 1u);
  ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
  ASSERT_EQ(SvcGetHandleReferenceCount(HANDLE_TYPE_CONNECTION, connection, &pins), SVC_OK);
  EXPECT_EQ(pins, 0u);
}

TEST_F(IoBufferTest, SecondCommandWaitsForTheFirstToBeReleased) {
  SVC_HANDLE connection = Connection();
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcAllocateCommand(connection, 0x30000000, 1, 20, &packet), SVC_OK);
  std::atomic<bool> released{false};
  std::promise<void> started;
  auto second = std::async(std::launch::async, [&] {
    started.set_value();
    uint8_t* mine = nullptr;
    uint32_t status = SvcAllocateCommand(connection, 0x30000000, 2, 20, &mine);
    bool afterRelease = released.load();
    uint32_t command = 0;
    if (status == SVC_OK) {
      PRV_PACKET_HEADER header{};
      if (PrvDecodePacketHeader(mine, 20, &header) == SVC_OK) command = header.commandId;
      status = SvcReleaseCommand(connection);
    }
    return std::make_tuple(status, afterRelease, command);
  });
  ASSERT_EQ(started.get_future().wait_for(kTestWait), std::future_status::ready);
  // The first exchange still owns the buffer: its header is intact.
  PRV_PACKET_HEADER header{};
  ASSERT_EQ(PrvDecodePacketHeader(packet, 20, &header), SVC_OK);
  EXPECT_EQ(header.commandId, 1u);
  released.store(true);
  ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
  ASSERT_EQ(second.wait_for(kTestWait), std::future_status::ready);
  auto [status, afterRelease, command] = second.get();
  EXPECT_EQ(status, SVC_OK);
  EXPECT_TRUE(afterRelease);
  EXPECT_EQ(command, 2u);
}

TEST_F(IoBufferTest, ACommandOnAConnectionBeingReleasedGets47) {
  SVC_HANDLE connection = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection), SVC_OK);
  ASSERT_EQ(SvcAllocateCommand(connection, 0x30000000, 1, 20, nullptr), SVC_OK);
  void* object = nullptr;
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection, &object), SVC_OK);
  auto* record = static_cast<_tagSYSCON*>(object);
  ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection, &object), SVC_OK);

  auto release =
      std::async(std::launch::async, [connection] { return PrvReleaseConnection(connection); });
  // The release marks the record and then waits for the exchange in progress.
  ASSERT_TRUE(WaitUntil([record] { return record->releasing.load() != 0; }));
  auto late = std::async(std::launch::async, [connection] {
    return SvcAllocateCommand(connection, 0x30000000, 2, 20, nullptr);
  });
  EXPECT_EQ(release.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
  ASSERT_EQ(late.wait_for(kTestWait), std::future_status::ready);
  uint32_t lateStatus = late.get();
  // Either the late caller met the mark under the lock, or the handle was already withdrawn.
  EXPECT_TRUE(lateStatus == SVC_PEER_CLOSED || lateStatus == SVC_NOT_READY ||
              lateStatus == SVC_INVALID_HANDLE)
      << lateStatus;
  ASSERT_EQ(release.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(release.get(), SVC_OK);
  EXPECT_NE(SvcAllocateCommand(connection, 0x30000000, 3, 20, nullptr), SVC_OK);
}

// ---- Broadcast ----

struct BroadcastLog {
  std::atomic<uint32_t> calls{0};
};

struct BroadcastInstance {
  _tagSYSINS record;
  uint32_t answer;
  BroadcastLog* log;
};

uint32_t BroadcastEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  auto* self = reinterpret_cast<BroadcastInstance*>(instance);
  if (command != 0x3000042 || arguments == nullptr || arguments[0].value.u32 != 77) {
    return SVC_BAD_ARGUMENT;
  }
  self->log->calls.fetch_add(1);
  return self->answer;
}

class BroadcastTest : public IoBufferTest {
 protected:
  void TearDown() override {
    for (SVC_HANDLE handle : instances_) {
      EXPECT_EQ(SvcSetHandleNotReady(HANDLE_TYPE_INSTANCE, handle, nullptr), SVC_OK);
      EXPECT_EQ(SvcReleaseHandle(HANDLE_TYPE_INSTANCE, handle), SVC_OK);
    }
    IoBufferTest::TearDown();
  }

  // A running instance of the type whose driver answers `answer` and counts into `log`.
  void Add(uint32_t type, uint32_t answer, BroadcastLog* log) {
    void* object = nullptr;
    SVC_HANDLE handle = 0;
    ASSERT_EQ(SvcAllocateHandle(HANDLE_TYPE_INSTANCE, sizeof(BroadcastInstance), "Test: Instance",
                                &handle, &object),
              SVC_OK);
    auto* instance = new (object) BroadcastInstance{};
    instance->record.handle = handle;
    instance->record.instanceType = type;
    instance->record.ioEntry = BroadcastEntry;
    instance->record.stateWord = INSTANCE_FLAG_ENABLED | INSTANCE_RUNNING;
    instance->answer = answer;
    instance->log = log;
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_INSTANCE, handle), SVC_OK);
    instances_.push_back(handle);
  }

  uint32_t Broadcast(uint32_t type) {
    SVC_VARIANT argument{};
    argument.type = SVC_VT_NUMBER;
    argument.value.u32 = 77;
    return SvcBroadcast(type, 0x3000042, &argument);
  }

  std::vector<SVC_HANDLE> instances_;
};

TEST_F(BroadcastTest, ReachesEveryInstanceOfTheTypeAndCountsNotHandledAsSuccess) {
  BroadcastLog ours, others;
  Add(0x301, SVC_NOT_HANDLED, &ours);
  Add(0x999, SVC_OK, &others);
  Add(0x301, SVC_OK, &ours);
  Add(0x301, SVC_NOT_HANDLED, &ours);
  EXPECT_EQ(Broadcast(0x301), SVC_OK);
  EXPECT_EQ(ours.calls.load(), 3u);
  EXPECT_EQ(others.calls.load(), 0u);
}

TEST_F(BroadcastTest, NoInstanceOfTheTypeIsSuccess) {
  BroadcastLog others;
  EXPECT_EQ(Broadcast(0x301), SVC_OK);
  Add(0x999, SVC_ACCESS_DENIED, &others);
  EXPECT_EQ(Broadcast(0x301), SVC_OK);
  EXPECT_EQ(others.calls.load(), 0u);
}

TEST_F(BroadcastTest, TheFirstFailureEndsTheWalk) {
  BroadcastLog before, after;
  Add(0x301, SVC_NOT_HANDLED, &before);
  Add(0x301, SVC_ACCESS_DENIED, &before);
  Add(0x301, SVC_OK, &after);
  EXPECT_EQ(Broadcast(0x301), SVC_ACCESS_DENIED);
  EXPECT_EQ(before.calls.load(), 2u);
  EXPECT_EQ(after.calls.load(), 0u);
}

}  // namespace
