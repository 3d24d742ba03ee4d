// The coordinator's state record: its golden bytes, a decode that gives back what was encoded,
// every length but the record's own refused, and texts that are not terminated in their fields
// refused; a text too long for its field is never cut.
#include "sysdtc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sup/status.h"

namespace {

SYS_MSDTC_STATE Sample() {
  SYS_MSDTC_STATE state;
  state.state = SYS_MSDTC_INSTALLED | SYS_MSDTC_LOG_EXISTS;
  state.startType = 3;
  state.service = "MSDTC";
  state.program = "C:\\WINNT\\System32\\msdtc.exe";
  state.log = "C:\\WINNT\\System32\\msdtc\\msdtc.log";
  return state;
}

// The record written byte by byte from its table, apart from the encoder.
std::vector<uint8_t> Golden(const SYS_MSDTC_STATE& state) {
  std::vector<uint8_t> bytes(3088, 0);
  for (int at = 0; at < 4; ++at) {
    bytes[at] = static_cast<uint8_t>(state.state >> (8 * at));
    bytes[4 + at] = static_cast<uint8_t>(state.startType >> (8 * at));
  }
  std::memcpy(bytes.data() + 16, state.service.data(), state.service.size());
  std::memcpy(bytes.data() + 1040, state.program.data(), state.program.size());
  std::memcpy(bytes.data() + 2064, state.log.data(), state.log.size());
  return bytes;
}

TEST(MsdtcRecord, ItsBytesAreTheTablesAndDecodeGivesThemBack) {
  const SYS_MSDTC_STATE state = Sample();
  std::vector<uint8_t> bytes(SYS_MSDTC_BYTES, 0xEE);
  ASSERT_EQ(SysEncodeMsdtc(state, bytes.data()), SVC_OK);
  EXPECT_EQ(bytes, Golden(state));
  EXPECT_EQ(bytes[0], 0x05);
  EXPECT_EQ(bytes[4], 0x03);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 16)), "MSDTC");

  SYS_MSDTC_STATE read;
  ASSERT_EQ(SysDecodeMsdtc(bytes.data(), SYS_MSDTC_BYTES, &read), SVC_OK);
  EXPECT_EQ(read.state, state.state);
  EXPECT_EQ(read.startType, state.startType);
  EXPECT_EQ(read.service, state.service);
  EXPECT_EQ(read.program, state.program);
  EXPECT_EQ(read.log, state.log);
  std::vector<uint8_t> again(SYS_MSDTC_BYTES);
  ASSERT_EQ(SysEncodeMsdtc(read, again.data()), SVC_OK);
  EXPECT_EQ(again, bytes);
}

TEST(MsdtcRecord, EveryOtherLengthIsRefused) {
  std::vector<uint8_t> bytes(SYS_MSDTC_BYTES + 64, 0);
  ASSERT_EQ(SysEncodeMsdtc(Sample(), bytes.data()), SVC_OK);
  for (uint32_t size = 0; size <= SYS_MSDTC_BYTES + 64; ++size) {
    if (size == SYS_MSDTC_BYTES) continue;
    SYS_MSDTC_STATE read = Sample();
    read.service = "kept";
    ASSERT_EQ(SysDecodeMsdtc(bytes.data(), size, &read), SYS_STATUS_BAD_RECORD) << size;
    EXPECT_EQ(read.service, "kept") << size;
  }
  SYS_MSDTC_STATE read;
  EXPECT_EQ(SysDecodeMsdtc(nullptr, SYS_MSDTC_BYTES, &read), SYS_STATUS_BAD_RECORD);
}

TEST(MsdtcRecord, ATextNotTerminatedInItsFieldIsRefused) {
  const struct {
    uint32_t field;
    const char* name;
  } fields[] = {{16, "service"}, {1040, "program"}, {2064, "log"}};
  for (const auto& field : fields) {
    std::vector<uint8_t> bytes(SYS_MSDTC_BYTES);
    ASSERT_EQ(SysEncodeMsdtc(Sample(), bytes.data()), SVC_OK);
    // Filled to its last byte, which the next field's first byte would seem to terminate.
    std::memset(bytes.data() + field.field, 'x', SYS_MSDTC_TEXT_BYTES);
    SYS_MSDTC_STATE read;
    EXPECT_EQ(SysDecodeMsdtc(bytes.data(), SYS_MSDTC_BYTES, &read), SYS_STATUS_BAD_RECORD)
        << field.name;
    // Its last byte a terminator: 1,023 bytes of text are whole.
    bytes[field.field + SYS_MSDTC_TEXT_BYTES - 1] = 0;
    ASSERT_EQ(SysDecodeMsdtc(bytes.data(), SYS_MSDTC_BYTES, &read), SVC_OK) << field.name;
  }
}

TEST(MsdtcRecord, ATextTooLongForItsFieldIsNotCut) {
  for (const size_t length : {size_t{1023}, size_t{1024}, size_t{5000}}) {
    SYS_MSDTC_STATE state = Sample();
    state.program.assign(length, 'p');
    std::vector<uint8_t> bytes(SYS_MSDTC_BYTES);
    const uint32_t status = SysEncodeMsdtc(state, bytes.data());
    if (length < SYS_MSDTC_TEXT_BYTES) {
      ASSERT_EQ(status, SVC_OK) << length;
      SYS_MSDTC_STATE read;
      ASSERT_EQ(SysDecodeMsdtc(bytes.data(), SYS_MSDTC_BYTES, &read), SVC_OK);
      EXPECT_EQ(read.program, state.program);
    } else {
      EXPECT_EQ(status, SYS_STATUS_BAD_ARGUMENT) << length;
    }
  }
  SYS_MSDTC_STATE inner = Sample();
  inner.log = std::string("a\0b", 3);
  std::vector<uint8_t> bytes(SYS_MSDTC_BYTES);
  EXPECT_EQ(SysEncodeMsdtc(inner, bytes.data()), SYS_STATUS_BAD_ARGUMENT)
      << "a text with a zero inside would come back cut";
}

}  // namespace
