// DES: known answers both ways, the key schedule form, and the padded multi-block form.
#include "sup/des.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "handle_fixture.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

using Block = std::array<uint8_t, 8>;

// Puts the most significant byte first, so a block reads like its hex number: 0x0123456789ABCDEF
// gives block[0] = 0x01 and block[7] = 0xEF.
Block FromHex(uint64_t value) {
  Block block;
  for (int i = 7; i >= 0; --i, value >>= 8) block[i] = static_cast<uint8_t>(value);
  return block;
}

struct Known {
  uint64_t key;
  uint64_t plain;
  uint64_t cipher;
};

// Row 0 also serves the schedule test, and the cipher block of row 1 returns in
// EqualBlocksGiveEqualCipherBlocks; keep both when adding rows.
const Known kKnownAnswers[] = {
    {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
    {0x0123456789ABCDEF, 0x4E6F772069732074, 0x3FA40E8A984D4815},  // "Now is t"
    {0x0101010101010101, 0x8000000000000000, 0x95F8A5E5DD31D900},  // variable plain text
    {0x8001010101010101, 0x0000000000000000, 0x95A8D72813DAA94D},  // variable key
    {0x0E329232EA6D0D73, 0x8787878787878787, 0x0000000000000000},
};

TEST(DesBlock, KnownAnswersBothWays) {
  for (const Known& known : kKnownAnswers) {
    Block key = FromHex(known.key), plain = FromHex(known.plain), cipher = FromHex(known.cipher);
    // Reused for both directions. The two results differ, so a decryption that wrote nothing would
    // leave the cipher block here and fail.
    Block out{};
    SvcEncryptDes(key.data(), plain.data(), out.data());
    EXPECT_EQ(out, cipher) << std::hex << known.key;
    SvcDecryptDes(key.data(), cipher.data(), out.data());
    EXPECT_EQ(out, plain) << std::hex << known.key;
  }
}

TEST(DesBlock, ParityBitsAreIgnored) {
  Block key = FromHex(0x133457799BBCDFF1), flipped = key, plain = FromHex(0x0123456789ABCDEF);
  // Flips the lowest bit of each key byte, for example 0x13 to 0x12. DES takes 56 of the 64 key
  // bits and leaves out exactly these.
  for (uint8_t& byte : flipped) byte ^= 1;
  Block a{}, b{};
  SvcEncryptDes(key.data(), plain.data(), a.data());
  SvcEncryptDes(flipped.data(), plain.data(), b.data());
  EXPECT_EQ(a, b);
}

TEST(DesBlock, ScheduleFormMatchesAndWorksInPlace) {
  const Known& known = kKnownAnswers[0];
  Block key = FromHex(known.key), block = FromHex(known.plain);
  SVC_DES_KEY_SCHEDULE schedule;
  _des_expand_key(key.data(), &schedule);
  // Source and destination are the same block, so the routine must have read its input before it
  // writes. The last argument selects the direction: 1 enciphers, 0 deciphers.
  _des_crypt(block.data(), block.data(), &schedule, 1);
  EXPECT_EQ(block, FromHex(known.cipher));
  _des_crypt(block.data(), block.data(), &schedule, 0);
  EXPECT_EQ(block, FromHex(known.plain));
}

class DesPadded : public handle_fixture::HandleManagerTest {};

// At least one pad byte is always added, so a length that is already a multiple of 8 grows by a
// whole block: 7 gives 8, but 8 gives 16 and 24 gives 32.
TEST_F(DesPadded, PadsToWholeBlocksAndEnciphersEachOnItsOwn) {
  const Block key = FromHex(0x0123456789ABCDEF);
  // Differs from every source byte, which run from 'A' to 'X' at the longest length, so padding
  // and text cannot be confused.
  const uint8_t kPad = 0x20;
  struct Case {
    uint32_t length;
    uint32_t expected;
  };
  for (Case c : {Case{0, 8}, Case{1, 8}, Case{7, 8}, Case{8, 16}, Case{13, 16}, Case{24, 32}}) {
    // With length 0 the vector is empty and data() may be null, so that case also covers a source
    // without bytes.
    std::vector<uint8_t> source(c.length);
    for (uint32_t i = 0; i < c.length; ++i) source[i] = static_cast<uint8_t>('A' + i);
    uint32_t length = 0;
    void* buffer = nullptr;
    ASSERT_EQ(SvcEncryptDesEx(key.data(), c.length, source.data(), kPad, &length, &buffer), SVC_OK);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(length, c.expected) << c.length;

    std::vector<uint8_t> plain(length);
    const auto* cipher = static_cast<const uint8_t*>(buffer);
    // Deciphering block by block with the single-block function works only if no block depends on
    // the one before it.
    for (uint32_t at = 0; at < length; at += 8) {
      SvcDecryptDes(key.data(), cipher + at, plain.data() + at);
    }
    EXPECT_TRUE(std::equal(source.begin(), source.end(), plain.begin())) << c.length;
    // The pad bytes all hold the caller's value, not a count, so the plain length cannot be read
    // back from them.
    for (uint32_t i = c.length; i < length; ++i) EXPECT_EQ(plain[i], kPad) << c.length;
    EXPECT_EQ(SvcReleaseMemory(buffer), SVC_OK);
  }
}

// The 16 text bytes are two equal blocks, and the padding adds a third, hence 24. Both text blocks
// must match the known answer for "Now is t".
TEST_F(DesPadded, EqualBlocksGiveEqualCipherBlocks) {
  const Block key = FromHex(0x0123456789ABCDEF);
  const char text[] = "Now is tNow is t";
  uint32_t length = 0;
  void* buffer = nullptr;
  ASSERT_EQ(SvcEncryptDesEx(key.data(), 16, text, 0, &length, &buffer), SVC_OK);
  ASSERT_EQ(length, 24u);
  const auto* cipher = static_cast<const uint8_t*>(buffer);
  Block first, second;
  std::memcpy(first.data(), cipher, 8);
  std::memcpy(second.data(), cipher + 8, 8);
  EXPECT_EQ(first, FromHex(0x3FA40E8A984D4815));
  EXPECT_EQ(second, first);
  EXPECT_EQ(SvcReleaseMemory(buffer), SVC_OK);
}

TEST_F(DesPadded, BadArgumentsReturnNoBuffer) {
  const Block key = FromHex(0x0123456789ABCDEF);
  // Both outputs start with values other than zero and null, so the checks after the first call
  // show that a refused call clears them.
  uint32_t length = 99;
  void* buffer = &length;
  EXPECT_EQ(SvcEncryptDesEx(key.data(), 4, nullptr, 0, &length, &buffer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(SvcEncryptDesEx(nullptr, 4, "abcd", 0, &length, &buffer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcEncryptDesEx(key.data(), 4, "abcd", 0, nullptr, &buffer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcEncryptDesEx(key.data(), 4, "abcd", 0, &length, nullptr), SVC_BAD_ARGUMENT);
  // The padded length of this would not fit in 32 bits.
  static const uint8_t kOne = 0;
  // Padding 0xFFFFFFF9 bytes up to the next multiple of 8 gives 0x100000000, which wraps to 0 in
  // 32 bits. The source holds a single byte, so the call must refuse before reading it.
  EXPECT_EQ(SvcEncryptDesEx(key.data(), 0xFFFFFFF9u, &kOne, 0, &length, &buffer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(buffer, nullptr);
}

}  // namespace
