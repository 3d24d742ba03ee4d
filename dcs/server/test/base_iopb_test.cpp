// Tests of the I/O parameter block (its size and offsets are checked beside it, in iopb.h): the
// set-up, and the read and write fields as golden bytes that decode and encode back to the same
// block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dcs/iopb.h"
#include "sup/status.h"

namespace {

// Copies the half-open range from `from` to `from + count`. Nothing checks the range, so callers
// must keep it within DCS_IOPB_BYTES.
std::vector<uint8_t> Bytes(const DCS_IOPB& iopb, uint32_t from, uint32_t count) {
  return std::vector<uint8_t>(iopb.bytes + from, iopb.bytes + from + count);
}

TEST(IopbTest, SetUpZeroesTheBlockAndSetsCodeAndDefaultTimeout) {
  DCS_IOPB iopb;
  // With every byte at 0xCC beforehand, a zero found later must have been written by the set-up
  // and not left over in memory.
  std::memset(iopb.bytes, 0xCC, sizeof iopb.bytes);
  ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_WRITE), SVC_OK);
  // Both words are little-endian. The command code comes first, then the default timeout 98 3A 00
  // 00, which is 0x3A98 or 15000.
  EXPECT_EQ(Bytes(iopb, 0, 8), (std::vector<uint8_t>{0x10, 0x00, 0x02, 0x03, 0x98, 0x3A, 0, 0}));
  for (uint32_t i = 8; i < DCS_IOPB_BYTES; ++i) ASSERT_EQ(iopb.bytes[i], 0u) << i;
  EXPECT_EQ(DcsIopbCode(&iopb), DCS_IOCMD_WRITE);
  EXPECT_EQ(DcsClsSetupIopb(nullptr, DCS_IOCMD_WRITE), SVC_BAD_ARGUMENT);
}

TEST(IopbTest, ReadAndWriteFieldsAreGoldenAndDecodeToWhatWasEncoded) {
  uint8_t buffer[4] = {};
  const uint64_t address = reinterpret_cast<uintptr_t>(buffer);
  std::vector<uint8_t> addressBytes(8);
  // Shifting gives the address lowest byte first whatever the host's byte order, so the
  // expectation doesn't depend on a memory copy.
  for (int i = 0; i < 8; ++i) addressBytes[i] = static_cast<uint8_t>(address >> (8 * i));
  struct Case {
    const char* name;
    uint32_t code;
    // A read keeps its space word at 24 and the address at 28. A write has no space word, so its
    // address starts at 24.
    uint32_t dataOffset;
    bool hasSpace;
  };
  const Case cases[] = {
      {"read", DCS_IOCMD_READ, 28, true},
      {"write", DCS_IOCMD_WRITE, 24, false},
      {"physical read", DCS_IOCMD_PHY_READ, 28, true},
      {"physical write", DCS_IOCMD_PHY_WRITE, 24, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DCS_IOPB iopb;
    ASSERT_EQ(DcsClsSetupIopb(&iopb, c.code), SVC_OK);
    // Each value differs, so two swapped fields can't pass. The space, 0x80000, is exactly 8
    // blocks of 0x10000 bytes.
    const DCS_IOPB_TRANSFER transfer{1, 0x01020304, 0x10000, 8, 0x80000, buffer};
    ASSERT_EQ(DcsClsPutIopbTransfer(&transfer, &iopb), SVC_OK);
    EXPECT_EQ(Bytes(iopb, 8, 16),
              (std::vector<uint8_t>{1, 0, 0, 0, 4, 3, 2, 1, 0, 0, 1, 0, 8, 0, 0, 0}));
    EXPECT_EQ(Bytes(iopb, c.dataOffset, 8), addressBytes);
    if (c.hasSpace) {
      EXPECT_EQ(Bytes(iopb, 24, 4), (std::vector<uint8_t>{0, 0, 8, 0}));
    }
    // The rest must still be zero from the set-up: from byte 36 for a read, from 32 for a write.
    for (uint32_t i = c.dataOffset + 8; i < DCS_IOPB_BYTES; ++i) ASSERT_EQ(iopb.bytes[i], 0u) << i;

    DCS_IOPB_TRANSFER decoded{};
    ASSERT_EQ(DcsClsGetIopbTransfer(&iopb, &decoded), SVC_OK);
    EXPECT_EQ(decoded.options, 1u);
    EXPECT_EQ(decoded.blockPosition, 0x01020304u);
    EXPECT_EQ(decoded.blockSize, 0x10000u);
    EXPECT_EQ(decoded.blocks, 8u);
    // A write's block has nowhere to carry the space, so the 0x80000 put in comes back as 0.
    EXPECT_EQ(decoded.space, c.hasSpace ? 0x80000u : 0u);
    EXPECT_EQ(decoded.data, buffer);
    DCS_IOPB again;
    ASSERT_EQ(DcsClsSetupIopb(&again, c.code), SVC_OK);
    ASSERT_EQ(DcsClsPutIopbTransfer(&decoded, &again), SVC_OK);
    EXPECT_EQ(0, std::memcmp(again.bytes, iopb.bytes, sizeof iopb.bytes));
  }
}

TEST(IopbTest, TransferFieldsOfAnyOtherCommandAreRefusedAndLeaveTheOutputAlone) {
  DCS_IOPB iopb;
  ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_OPEN), SVC_OK);
  // The sevens are marks: a refused decode that had stored anything in options would change them.
  DCS_IOPB_TRANSFER transfer{7, 7, 7, 7, 7, nullptr};
  EXPECT_EQ(DcsClsGetIopbTransfer(&iopb, &transfer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(transfer.options, 7u);
  EXPECT_EQ(DcsClsPutIopbTransfer(&transfer, &iopb), SVC_BAD_ARGUMENT);
  for (uint32_t i = 8; i < DCS_IOPB_BYTES; ++i) ASSERT_EQ(iopb.bytes[i], 0u) << i;
  EXPECT_EQ(DcsClsGetIopbTransfer(nullptr, &transfer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(DcsClsGetIopbTransfer(&iopb, nullptr), SVC_BAD_ARGUMENT);
}

}  // namespace
