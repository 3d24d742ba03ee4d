// DES (FIPS 46-3) block by block: key schedule, the 16-round cipher and the padded form.
#include "sup/des.h"

#include <cstring>

#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr const char* kBufferTag = "Sup: Encrypted DES buffer";

// Permutation tables name input bits from 1, the most significant bit first.
constexpr uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

// Inverse of kInitialPermutation: that table moves input bit 58 to output bit 1, and entry 58 here
// is 1, which moves it back. The two must stay a pair, or decryption no longer restores the input.
constexpr uint8_t kFinalPermutation[64] = {
    40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
    62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
    51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};

// Widens 32 bits to 48 by using 16 of them twice: each group of six shares two bits with the next
// one, and the ends wrap round, so the first group starts with bit 32 and the last ends with bit
// 1.
constexpr uint8_t kExpansion[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr uint8_t kRoundPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                           26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                           3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

// No entry is a multiple of 8, so the lowest bit of each key byte is ignored, and keys that differ
// only there encrypt alike. The first 28 entries form one half of the schedule's state, the other
// 28 the second.
constexpr uint8_t kKeyChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                     10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                     63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                     14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Picks 48 of the 56 state bits. The first 24 entries stay within 1 to 28 and the rest within 29
// to 56, so each half of a round key comes from one rotated half.
constexpr uint8_t kKeyChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, the width of a half, so after the last round both halves are back where
// they started.
constexpr uint8_t kKeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Each box by row (outer bits of the 6-bit input) and column (inner four bits).
constexpr uint8_t kSBoxes[8][4][16] = {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
                                        {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
                                        {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
                                        {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
                                       {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
                                        {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
                                        {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
                                        {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
                                       {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
                                        {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
                                        {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
                                        {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
                                       {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
                                        {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
                                        {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
                                        {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
                                       {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
                                        {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
                                        {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
                                        {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
                                       {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
                                        {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
                                        {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
                                        {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
                                       {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
                                        {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
                                        {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
                                        {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
                                       {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
                                        {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
                                        {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
                                        {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Output bit i (from the most significant) is input bit table[i] of an `inBits`-bit value.
template <size_t OutBits>
uint64_t Permute(uint64_t input, int inBits, const uint8_t (&table)[OutBits]) {
  uint64_t output = 0;
  // Bit 1 is the top bit of an inBits-wide value, hence the shift by inBits - position: with 64
  // bits, position 58 shifts by 6. The result sits in the low OutBits bits, and a wrong inBits
  // would silently pick other bits.
  for (uint8_t position : table) output = (output << 1) | ((input >> (inBits - position)) & 1);
  return output;
}

// Big-endian whatever the host's byte order, so that bit 1 of the tables is the top bit of the
// first byte.
uint64_t LoadBlock(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

void StoreBlock(uint64_t value, uint8_t* bytes) {
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<uint8_t>(value);
}

uint32_t RotateHalf(uint32_t half, int count) {
  // Works on 28 bits held in a 32-bit word, so the mask must drop what moves past bit 27:
  // 0x8000001 rotated by 1 gives 0x10000003 before the mask and 0x3 after it.
  return ((half << count) | (half >> (28 - count))) & 0x0FFFFFFF;
}

uint32_t RoundFunction(uint32_t right, uint64_t roundKey) {
  uint64_t mixed = Permute(right, 32, kExpansion) ^ roundKey;
  uint32_t substituted = 0;
  for (int box = 0; box < 8; ++box) {
    // The first box takes the top six of the 48 bits (shift 42), the last box the lowest six
    // (shift 0).
    uint32_t six = static_cast<uint32_t>(mixed >> (42 - 6 * box)) & 0x3F;
    // For six = 011011 the outer bits 0 and 1 give row 1 and the inner 1101 gives column 13, so
    // the first box yields 5.
    uint32_t row = ((six >> 4) & 2) | (six & 1);
    uint32_t column = (six >> 1) & 0xF;
    substituted = (substituted << 4) | kSBoxes[box][row][column];
  }
  return static_cast<uint32_t>(Permute(substituted, 32, kRoundPermutation));
}

void CryptWithKey(const uint8_t* key, const uint8_t* input, uint8_t* output, uint32_t encrypt) {
  SVC_DES_KEY_SCHEDULE schedule;
  _des_expand_key(key, &schedule);
  _des_crypt(input, output, &schedule, encrypt);
  // The schedule is as good as the key, so it must not stay on the stack; a plain memset of a
  // dying local could be optimized away.
  explicit_bzero(&schedule, sizeof(schedule));
}

}  // namespace

// Reads exactly 8 key bytes and fills all 16 round keys, each in the low 48 bits of its entry.
// Neither pointer is checked.
void _des_expand_key(const uint8_t* key, SVC_DES_KEY_SCHEDULE* schedule) {
  uint64_t chosen = Permute(LoadBlock(key), 64, kKeyChoice1);
  uint32_t c = static_cast<uint32_t>(chosen >> 28) & 0x0FFFFFFF;
  uint32_t d = static_cast<uint32_t>(chosen) & 0x0FFFFFFF;
  for (int round = 0; round < 16; ++round) {
    // The rotations accumulate: each round turns the halves left by the round before, so the round
    // keys must be derived in order.
    c = RotateHalf(c, kKeyShifts[round]);
    d = RotateHalf(d, kKeyShifts[round]);
    schedule->roundKey[round] = Permute(uint64_t{c} << 28 | d, 56, kKeyChoice2);
  }
  explicit_bzero(&chosen, sizeof(chosen));
}

// Handles one 8-byte block. The input is fully loaded before anything is stored, so input and
// output may be the same buffer, which SvcEncryptDesEx relies on.
void _des_crypt(const uint8_t* input, uint8_t* output, const SVC_DES_KEY_SCHEDULE* schedule,
                uint32_t encrypt) {
  uint64_t block = Permute(LoadBlock(input), 64, kInitialPermutation);
  uint32_t left = static_cast<uint32_t>(block >> 32);
  uint32_t right = static_cast<uint32_t>(block);
  for (int round = 0; round < 16; ++round) {
    // Decryption is the same network with the round keys in reverse, starting from entry 15; any
    // nonzero `encrypt` means encryption.
    uint64_t roundKey = schedule->roundKey[encrypt != 0 ? round : 15 - round];
    uint32_t next = left ^ RoundFunction(right, roundKey);
    left = right;
    right = next;
  }
  // The halves go out swapped, right first, which undoes the last round's exchange. Without this,
  // running the rounds with reversed keys would not undo encryption.
  StoreBlock(Permute(uint64_t{right} << 32 | left, 64, kFinalPermutation), output);
}

void SvcEncryptDes(const uint8_t* key, const uint8_t* input, uint8_t* output) {
  CryptWithKey(key, input, output, 1);
}

void SvcDecryptDes(const uint8_t* key, const uint8_t* input, uint8_t* output) {
  CryptWithKey(key, input, output, 0);
}

uint32_t SvcEncryptDesEx(const uint8_t* key, uint32_t length, const void* source, uint8_t padByte,
                         uint32_t* outLength, void** buffer) {
  // The outputs are cleared before any check, so every failure leaves a zero length and a null
  // buffer in whichever of them was supplied.
  if (outLength != nullptr) *outLength = 0;
  if (buffer != nullptr) *buffer = nullptr;
  if (key == nullptr || outLength == nullptr || buffer == nullptr ||
      (source == nullptr && length != 0)) {
    return SVC_BAD_ARGUMENT;
  }
  // Rounds up to the next whole block and always adds at least one pad byte: 5 becomes 8, but 8
  // becomes 16 and an empty input 8. The sum is 64-bit because lengths from 4294967288 up give
  // 4294967296, which the next check refuses instead of wrapping to 0.
  uint64_t padded = uint64_t{length} - length % SVC_DES_BLOCK_BYTES + SVC_DES_BLOCK_BYTES;
  if (padded > UINT32_MAX) return SVC_BAD_ARGUMENT;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(static_cast<uint32_t>(padded), 0, kBufferTag, &block);
  if (status != SVC_OK) return status;
  // Enciphered in place: the plain text never sits in a second buffer.
  auto* bytes = static_cast<uint8_t*>(block);
  // An empty input may come with a null source, which memcpy must not be given even for zero
  // bytes.
  if (length != 0) std::memcpy(bytes, source, length);
  // The caller's byte fills the whole tail and no count is stored, so whoever decrypts needs
  // another way to tell where the text ends.
  std::memset(bytes + length, padByte, padded - length);
  // Blocks are enciphered independently, with no chaining, so SvcDecryptDes can restore any one of
  // them on its own.
  for (uint64_t offset = 0; offset < padded; offset += SVC_DES_BLOCK_BYTES) {
    SvcEncryptDes(key, bytes + offset, bytes + offset);
  }
  *outLength = static_cast<uint32_t>(padded);
  *buffer = block;
  return SVC_OK;
}
