// The Windows print settings record: device-names blocks taken only whole and within their
// field, every cut refused, and the device mode kept within its 220 bytes.
#include "printsetup_int.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sup/status.h"

namespace {

// A block: the header's offsets, then the texts at them (offsets in UTF-16 units).
std::vector<uint8_t> Block(uint16_t driver, uint16_t device, uint16_t port,
                           const std::u16string& texts) {
  // The header is four 16-bit values, 8 bytes or 4 UTF-16 units, so the first text stands at
  // offset 4. Each value is stored low byte first, whatever the byte order of the machine.
  std::vector<uint8_t> block(8 + texts.size() * 2);
  const uint16_t header[4] = {driver, device, port, 1};
  for (size_t i = 0; i < 4; ++i) {
    block[2 * i] = static_cast<uint8_t>(header[i]);
    block[2 * i + 1] = static_cast<uint8_t>(header[i] >> 8);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    block[8 + 2 * i] = static_cast<uint8_t>(texts[i]);
    block[9 + 2 * i] = static_cast<uint8_t>(texts[i] >> 8);
  }
  return block;
}

// The length is given because the string holds NULs and would otherwise end after "winspool". With
// their terminators the texts take 9 + 6 + 6 = 21 units, so they start at offsets 4, 13 and 19,
// and the block is 8 + 42 = 50 bytes long.
const std::u16string kTexts = std::u16string(u"winspool\0Laser\0LPT1:\0", 21);

TEST(PrintSetupTest, AWholeBlockIsTakenUpToItsLastTextAndReadsBack) {
  const std::vector<uint8_t> block = Block(4, 13, 19, kTexts);
  // The 0xAA filling shows that the zeros behind the 50 block bytes are written by the call and
  // were not there before.
  std::vector<uint8_t> field(PRINT_NAMES_BYTES, 0xAA);
  ASSERT_EQ(PrvPrintTakeDeviceNames(block.data(), block.size(), field.data()), SVC_OK);
  EXPECT_EQ(std::vector<uint8_t>(field.begin(), field.begin() + block.size()), block);
  EXPECT_EQ(std::vector<uint8_t>(field.begin() + block.size(), field.end()),
            std::vector<uint8_t>(PRINT_NAMES_BYTES - block.size(), 0));
  PrintDeviceNames names;
  ASSERT_EQ(PrvPrintReadDeviceNames(field.data(), field.size(), &names), SVC_OK);
  EXPECT_EQ(names.driver, u"winspool");
  EXPECT_EQ(names.device, u"Laser");
  EXPECT_EQ(names.port, u"LPT1:");
}

TEST(PrintSetupTest, EveryCutOfABlockIsRefusedAndLeavesTheField) {
  const std::vector<uint8_t> block = Block(4, 13, 19, kTexts);
  // The longest cut, 49 bytes, loses just the high byte of the last terminator and must still be
  // refused.
  for (size_t size = 0; size < block.size(); ++size) {
    std::vector<uint8_t> field(PRINT_NAMES_BYTES, 0xAA);
    EXPECT_EQ(PrvPrintTakeDeviceNames(block.data(), size, field.data()), SVC_BAD_ARGUMENT)
        << size;
    EXPECT_EQ(field, std::vector<uint8_t>(PRINT_NAMES_BYTES, 0xAA)) << size;
  }
}

TEST(PrintSetupTest, OffsetsOutsideTheTextsOrTheFieldAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
  };
  // The port's text stays terminated and its offset stays valid, so it is the size that must
  // refuse this case: 621 units and the header make 1,250 bytes.
  std::u16string padded = kTexts;
  padded.insert(19, std::u16string(600, u' '));  // the port's text runs past 1,024 bytes
  const Case cases[] = {
      {"a text inside the header", Block(2, 13, 19, kTexts)},
      {"an offset past the block", Block(4, 13, 400, kTexts)},
      {"an unterminated text", Block(4, 13, 19, kTexts.substr(0, 20))},
      {"a text past the field", Block(4, 13, 19, padded)},
      {"no block", {}},
  };
  for (const Case& c : cases) {
    PrintDeviceNames names;
    EXPECT_EQ(PrvPrintReadDeviceNames(c.block.empty() ? nullptr : c.block.data(),
                                      c.block.size(), &names),
              SVC_BAD_ARGUMENT)
        << c.what;
  }
}

TEST(PrintSetupTest, TheDeviceModeKeepsItsFixedPartWithoutDriverBytes) {
  std::vector<uint8_t> mode(300, 0x11);
  mode[PRINT_MODE_SIZE_AT] = 0x2C;  // 300
  mode[PRINT_MODE_SIZE_AT + 1] = 0x01;
  mode[PRINT_MODE_EXTRA_AT] = 80;
  std::vector<uint8_t> field(PRINT_MODE_BYTES, 0xAA);
  PrvPrintKeepDeviceMode(mode.data(), mode.size(), field.data());
  // The size is rewritten to the 220 bytes kept, not copied as the 300 that the source declares.
  EXPECT_EQ(field[PRINT_MODE_SIZE_AT] | field[PRINT_MODE_SIZE_AT + 1] << 8, 220);
  EXPECT_EQ(field[PRINT_MODE_EXTRA_AT] | field[PRINT_MODE_EXTRA_AT + 1] << 8, 0);
  EXPECT_EQ(field[0], 0x11);
  // The field is not refilled between the calls, so what the first one left behind byte 9 must be
  // cleared by the second.
  PrvPrintKeepDeviceMode(mode.data(), 10, field.data());
  EXPECT_EQ(field[9], 0x11);
  EXPECT_EQ(field[10], 0) << "a short mode is filled with zeros";
}

}  // namespace
