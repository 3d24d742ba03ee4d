// Action entries of the task status record: the entry count and its limit, the room the
// caller's buffer has, the host, device, media and stream entries with their typed cells, and
// the failed pair of a status entry.
#include <gtest/gtest.h>

#include <vector>

#include "dbsxtsk_int.h"
#include "server_fixture.h"

namespace {

using server_fixture::Get32;
using server_fixture::Get64;
using Record = std::vector<uint8_t>;

constexpr uint32_t kFull = DTB_TASK_STATUS_RECORD_BYTES;

// At(n) is the offset of entry n and also the length of a record that holds n entries, which is
// why the tests compare the reported length with it.
uint32_t At(uint32_t entry) {
  return DTB_TASK_STATUS_RECORD_HEAD + DTB_TASK_ACTION_BYTES * entry;
}
// An entry opens with a 4-byte kind word, and its cells follow at 24 bytes each. Inside a cell the
// type is at +0 and the value at +8, so the value of cell 1 in entry 0 lies 4 + 24 + 8 = 36 bytes
// past the head.
uint32_t Cell(uint32_t entry, uint32_t cell) {
  return At(entry) + 4 + 24 * cell;
}
SVC_GUID GetId(const uint8_t* at) {
  return SVC_GUID{{Get32(at), Get32(at + 4), Get32(at + 8), Get32(at + 12)}};
}
bool Same(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

TEST(TaskActionTest, TheTableHoldsAtMost2047EntriesAndTheLengthInUse) {
  Record record(kFull, 0);
  DTBTSK_STATUS status{record.data(), kFull};
  uint8_t* entry = nullptr;
  uint32_t length = 0;
  // The loop takes one entry less than the limit, which is all the table gives. Each entry must
  // start exactly where the one before it ended.
  for (uint32_t i = 0; i < DTB_TASK_ACTION_LIMIT - 1; ++i) {
    ASSERT_EQ(DtbClsAllocateTaskActionEntry(&status, &entry, &length), SVC_OK) << i;
    ASSERT_EQ(entry, record.data() + At(i));
  }
  EXPECT_EQ(length, At(DTB_TASK_ACTION_LIMIT - 1));
  EXPECT_EQ(DtbClsAllocateTaskActionEntry(&status, &entry, &length), SVC_NO_MORE);
  EXPECT_EQ(Get32(&record[DTB_TASK_ACTIONS_AT]), DTB_TASK_ACTION_LIMIT - 1);
  EXPECT_EQ(length, At(DTB_TASK_ACTION_LIMIT - 1)) << "a refused entry changes nothing";
}

// A record shorter than the whole status property, or a count read from damaged bytes, never
// gives an entry past the buffer.
TEST(TaskActionTest, NoEntryPassesTheCallersBuffer) {
  // Each row gives the buffer size, the count already in the record and the entries still to be
  // granted. One byte short of a third entry gives two, room for five with four in use gives one,
  // and a count of 0xFFFFFFFF gives none even in a full-size buffer.
  const struct {
    uint32_t capacity;
    uint32_t count;
    uint32_t granted;
  } cases[] = {
      {At(0), 0, 0},          {At(2), 0, 2}, {At(2) + DTB_TASK_ACTION_BYTES - 1, 0, 2},
      {kFull, 0xFFFFFFFF, 0}, {At(5), 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    Record record(c.capacity, 0);
    server_fixture::Put32(&record[DTB_TASK_ACTIONS_AT], c.count);
    DTBTSK_STATUS status{record.data(), c.capacity};
    uint8_t* entry = nullptr;
    uint32_t length = 0;
    uint32_t granted = 0;
    while (DtbClsAllocateTaskActionEntry(&status, &entry, &length) == SVC_OK) {
      ++granted;
      EXPECT_LE(length, c.capacity);
      EXPECT_LE(entry + DTB_TASK_ACTION_BYTES, record.data() + c.capacity);
    }
    EXPECT_EQ(granted, c.granted);
  }
  // A buffer that cannot hold even the head is a bad argument, not a full table, so the status
  // differs from the one that ends the loop above.
  Record tiny(DTB_TASK_STATUS_RECORD_HEAD - 1, 0);
  DTBTSK_STATUS status{tiny.data(), static_cast<uint32_t>(tiny.size())};
  uint8_t* entry = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(DtbClsAllocateTaskActionEntry(&status, &entry, &length), SVC_BAD_ARGUMENT);
}

TEST(TaskActionTest, AHostEntryIsFollowedByItsCountsAndByteTotals) {
  // The 0xEE fill tells written bytes from untouched ones. The count must then be zeroed by hand,
  // or the fill itself would be read as the number of entries in use.
  Record record(kFull, 0xEE);
  server_fixture::Put32(&record[DTB_TASK_ACTIONS_AT], 0);
  DTBTSK_STATUS status{record.data(), kFull};
  DTBTSK_HOST_ACTION host{};
  host.objectId = SVC_GUID{{0x1001, 2, 3, 44}};
  host.streams = 3;
  host.state = 14;
  host.status = 1050;
  // The last byte total is 2^32, so a total cut to 32 bits would read back as 0.
  host.counts = {{10, 7, 2, 1}, {1000, 700, 200, 0x100000000ull}};
  uint32_t length = 0;
  ASSERT_EQ(DtbClsAddTaskHostAction(&status, &host, 0x40000000, &length), SVC_OK);
  // One call adds three entries: the host, its counts and its byte totals. The flags passed in are
  // ORed into the kind word of all three.
  EXPECT_EQ(length, At(3));
  EXPECT_EQ(Get32(&record[At(0)]), 0x40000000u | DTB_TASK_ACTION_HOST);
  EXPECT_EQ(Get32(&record[Cell(0, 0)]), uint32_t{SVC_VT_GUID});
  EXPECT_EQ(Get32(&record[Cell(0, 0) + 4]), 0u);
  EXPECT_TRUE(Same(GetId(&record[Cell(0, 0) + 8]), host.objectId));
  const uint32_t numbers[] = {3, 14, 1050};
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(Get32(&record[Cell(0, k + 1)]), uint32_t{SVC_VT_NUMBER}) << k;
    EXPECT_EQ(Get32(&record[Cell(0, k + 1) + 8]), numbers[k]) << k;
  }
  EXPECT_EQ(record[Cell(0, 4)], 0xEE) << "cells past the last listed are left";
  EXPECT_EQ(Get32(&record[At(1)]), 0x40000000u | DTB_TASK_ACTION_COUNTS);
  EXPECT_EQ(Get32(&record[At(2)]), 0x40000000u | DTB_TASK_ACTION_BYTE_TOTALS);
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(Get32(&record[Cell(1, k) + 8]), host.counts.count[k]) << k;
    EXPECT_EQ(Get32(&record[Cell(2, k)]), uint32_t{SVC_VT_UINT64}) << k;
    EXPECT_EQ(Get64(&record[Cell(2, k) + 8]), host.counts.bytes[k]) << k;
  }
}

TEST(TaskActionTest, DeviceMediaAndStreamEntriesCarryTheirCells) {
  Record record(kFull, 0);
  DTBTSK_STATUS status{record.data(), kFull};
  uint32_t length = 0;
  const DTBTSK_DEVICE_ACTION device{SVC_GUID{{0x1001, 0, 0, 7}}, 900, 1034, 0x2};
  ASSERT_EQ(DtbClsAddTaskDeviceAction(&status, &device, 0x08000000, &length), SVC_OK);
  EXPECT_EQ(Get32(&record[At(0)]), 0x08000000u | DTB_TASK_ACTION_DEVICE);
  EXPECT_EQ(Get32(&record[Cell(0, 1) + 8]), 900u);
  EXPECT_EQ(Get32(&record[Cell(0, 2)]), uint32_t{SVC_VT_STATUS});
  EXPECT_EQ(Get32(&record[Cell(0, 2) + 8]), 1034u);
  EXPECT_EQ(Get32(&record[Cell(0, 3) + 8]), 0x2u);

  DTBTSK_MEDIA_ACTION media{};
  media.objectId = SVC_GUID{{0x1001, 0, 0, 8}};
  media.flags = 0x40;
  // The 5 sits at index 1 of the counts, so it is looked for in cell 1 of the entry after the
  // media entry.
  media.counts.count[1] = 5;
  ASSERT_EQ(DtbClsAddTaskMediaAction(&status, &media, 0, &length), SVC_OK);
  EXPECT_EQ(Get32(&record[At(1)]), uint32_t{DTB_TASK_ACTION_MEDIA});
  EXPECT_EQ(Get32(&record[Cell(1, 1) + 8]), 0x40u);
  EXPECT_EQ(Get32(&record[Cell(2, 1) + 8]), 5u) << "the media's counts follow it";

  const DTBTSK_STREAM_ACTION stream{SVC_GUID{{0x1001, 0, 0, 9}}, SVC_GUID{{0x1001, 0, 0, 10}}, 1,
                                    3};
  // The device took entry 0 and the media call entries 1 to 3, so the stream lands in entry 4. Its
  // percentage is cut, not rounded up: 1 of 3 bytes is 33.
  ASSERT_EQ(DtbClsAddTaskStreamAction(&status, &stream, 0, &length), SVC_OK);
  EXPECT_EQ(Get32(&record[At(4)]), uint32_t{DTB_TASK_ACTION_STREAM});
  EXPECT_TRUE(Same(GetId(&record[Cell(4, 1) + 8]), stream.currentObjectId));
  EXPECT_EQ(Get32(&record[Cell(4, 2) + 8]), 33u) << "one of three bytes done";
  EXPECT_EQ(Get64(&record[Cell(4, 3) + 8]), 3u);
  EXPECT_EQ(Get32(&record[DTB_TASK_ACTIONS_AT]), 5u);
  EXPECT_EQ(length, At(5));
}

TEST(TaskActionTest, AHostEntryCutShortKeepsWhatItTook) {
  Record record(At(2), 0);
  // There is room for the host and its counts but not for the byte totals. The call reports
  // SVC_NO_MORE, yet the two entries already added stay counted.
  DTBTSK_STATUS status{record.data(), At(2)};
  DTBTSK_HOST_ACTION host{};
  uint32_t length = 0;
  // This form takes the host entry's whole kind word from the caller, while the counts entry after
  // it keeps its usual kind.
  EXPECT_EQ(DtbClsAddTaskHostActionEx(&status, &host, 0, 0x80000007, &length), SVC_NO_MORE);
  EXPECT_EQ(Get32(&record[DTB_TASK_ACTIONS_AT]), 2u);
  EXPECT_EQ(Get32(&record[At(0)]), 0x80000007u) << "the kind given";
  EXPECT_EQ(Get32(&record[At(1)]), uint32_t{DTB_TASK_ACTION_COUNTS});
}

TEST(TaskActionTest, AStatusEntrysFailedPairGrows) {
  uint8_t entry[DTB_HISTORY_ENTRY_BYTES] = {};
  // The failed count is the word at 60 and the failed bytes are the 64-bit value at 64. Starting
  // from 0xFFFFFFFF, adding 2 gives 1.
  server_fixture::Put32(entry + 60, 0xFFFFFFFF);
  const uint64_t bytes = 0x100000001ull;
  ASSERT_EQ(DtbClsAddLockedStatusFailure(entry, 2, &bytes), SVC_OK);
  EXPECT_EQ(Get32(entry + 60), 1u) << "the count wraps like a u32";
  EXPECT_EQ(Get64(entry + 64), bytes);
  ASSERT_EQ(DtbClsAddLockedStatusFailure(entry, 1, nullptr), SVC_OK);
  EXPECT_EQ(Get32(entry + 60), 2u);
  EXPECT_EQ(Get64(entry + 64), bytes) << "no bytes given";
  EXPECT_EQ(Get32(entry + 48), 0u) << "the completed pair is not touched";
  EXPECT_EQ(DtbClsAddLockedStatusFailure(nullptr, 1, nullptr), SVC_BAD_ARGUMENT);
}

}  // namespace
