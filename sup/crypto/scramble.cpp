// The packet scrambler and the two text scramblers. Their constants are wire and storage
// formats: every process of the system must use the same values, so they are never settings.
#include "sup/scramble.h"

#include "bytes_int.h"
#include "scramble_int.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

using bytes::GetU16;
using bytes::GetU32;
using bytes::PutU16;

// ---- Packet scrambler ----

constexpr uint8_t EncryptTable[32] = {
    0xF2, 0x21, 0x94, 0x9A, 0xF3, 0x16, 0x15, 0x00, 0xEE, 0x0D, 0x13, 0x33, 0x63, 0x33, 0x3B, 0x51,
    0x61, 0xFD, 0xBD, 0x32, 0xFC, 0xD4, 0x62, 0xC5, 0x28, 0xBD, 0x13, 0x3E, 0x03, 0xDA, 0xB8, 0x8A,
};
constexpr uint8_t kPacketAddend = 0x31;

// Byte offsets in the clear header: a 16-bit flag word and the 32-bit total length, which counts
// the header too.
constexpr uint32_t kFlagsOffset = 2;
constexpr uint32_t kLengthOffset = 12;

// The terms that vary with the position. Both directions take them from PositionOf, so they cannot
// disagree about a byte.
struct BytePosition {
  uint8_t slot;    // position modulo 32: table byte and key bit
  uint8_t key;     // key byte of position modulo 4
  uint8_t offset;  // position modulo 256
  bool keyBitSet;
};

// Position 37 under key 0x8ACF1362 gives slot 5, key byte 0x13 (byte 1 of the key), offset 37 and
// a set key bit, since bit 5 of 0x62 is 1.
BytePosition PositionOf(uint32_t position, uint32_t key) {
  BytePosition at{};
  at.slot = static_cast<uint8_t>(position % 32);
  at.key = static_cast<uint8_t>(key >> (8 * (position % 4)));
  at.offset = static_cast<uint8_t>(position);
  at.keyBitSet = ((key >> at.slot) & 1) != 0;
  return at;
}

// Each step can be undone modulo 256, which is what makes the transform reversible. 'H' (0x48) at
// position 0 under key 0x8ACF1362: adding 0x62 and 0x31 gives 0xDB, the clear key bit adds 0x62
// again for 0x3D, the table byte 0xF2 turns that into 0xCF, and offset 0 leaves it.
uint8_t ScrambleByte(uint8_t b, const BytePosition& at) {
  uint8_t x = static_cast<uint8_t>(b - at.slot);
  x = static_cast<uint8_t>(x + at.key + kPacketAddend);
  x = at.keyBitSet ? static_cast<uint8_t>(x ^ at.key) : static_cast<uint8_t>(x + at.key);
  x = static_cast<uint8_t>(x ^ EncryptTable[at.slot]);
  return static_cast<uint8_t>(x + at.offset);
}

// Undoes the steps of ScrambleByte in reverse order: 0xCF goes back over 0x3D and 0xDB to 0x48. A
// change to one function needs its mirror image in the other.
uint8_t UnscrambleByte(uint8_t c, const BytePosition& at) {
  uint8_t x = static_cast<uint8_t>(c - at.offset);
  x = static_cast<uint8_t>(x ^ EncryptTable[at.slot]);
  x = at.keyBitSet ? static_cast<uint8_t>(x ^ at.key) : static_cast<uint8_t>(x - at.key);
  x = static_cast<uint8_t>(x - at.key - kPacketAddend);
  return static_cast<uint8_t>(x + at.slot);
}

// The total length from the header, checked against the bytes the span holds.
bool ReadTotalLength(const uint8_t* packet, uint32_t size, uint32_t* length) {
  // The size test comes first because the length field itself lies inside the header.
  if (packet == nullptr || size < SVC_PACKET_HEADER_BYTES) return false;
  *length = GetU32(packet + kLengthOffset);
  // The lower bound keeps `length - SVC_PACKET_HEADER_BYTES` in the callers from wrapping below
  // zero; the upper bound keeps the body loop inside the span.
  return *length >= SVC_PACKET_MIN_LENGTH && *length <= size;
}

// ---- Text scramblers ----

// Chosen so that only bytes that never occur in UTF-8 (0xC0, 0xC1, 0xF5 and above) can
// scramble to 0 at any offset: a scrambled UTF-8 text is never cut short.
constexpr uint8_t kTextAddend1 = 0xDC;
constexpr uint8_t kTextMask1 = 0xA6;
constexpr uint8_t kTextAddend2 = 0x21;
constexpr uint8_t kTextMask2 = 0xA0;
// Added to the offset after each byte, so the offsets repeat every 8 bytes (8 * 0x20 = 0x100).
constexpr uint8_t kTextStep = 0x20;

// 'S' (0x53) at offset 0: adding 0xDC gives 0x2F, the first mask 0x89, adding 0x21 gives 0xAA, and
// the second mask 0x0A.
uint8_t ScrambleTextByte(uint8_t b, uint8_t offset) {
  uint8_t x = static_cast<uint8_t>((offset + b + kTextAddend1) ^ kTextMask1);
  x = static_cast<uint8_t>((x + kTextAddend2) ^ kTextMask2);
  return static_cast<uint8_t>(x - offset);
}

// The inverse, last step first: 0x0A at offset 0 goes back over 0xAA, 0x89 and 0x2F to 0x53.
uint8_t UnscrambleTextByte(uint8_t c, uint8_t offset) {
  uint8_t x = static_cast<uint8_t>((offset + c) ^ kTextMask2);
  x = static_cast<uint8_t>((x - kTextAddend2) ^ kTextMask1);
  return static_cast<uint8_t>(x - offset - kTextAddend1);
}

// Gives -1 for everything outside 'A' to 'P', the terminating zero included; SvcDecrypt2 finds the
// end of its input that way.
int LetterValue(char letter) {
  if (letter < 'A' || letter > 'P') return -1;
  return letter - 'A';
}

}  // namespace

uint32_t PrvGetPacketKey(uint32_t keyWord1, uint32_t keyWord2, SVC_HANDLE ownHandle,
                         SVC_HANDLE peerId) {
  return keyWord1 + keyWord2 + static_cast<uint32_t>(ownHandle) + static_cast<uint32_t>(peerId);
}

void PrvScrambleBody(uint8_t* body, uint32_t length, uint32_t key) {
  for (uint32_t i = 0; i < length; ++i) body[i] = ScrambleByte(body[i], PositionOf(i, key));
}

void PrvUnscrambleBody(uint8_t* body, uint32_t length, uint32_t key) {
  for (uint32_t i = 0; i < length; ++i) body[i] = UnscrambleByte(body[i], PositionOf(i, key));
}

uint32_t PrvEncryptPacket(uint8_t* packet, uint32_t size, uint32_t key, SVC_HANDLE connection,
                          const char* peerName) {
  uint32_t length = 0;
  if (!ReadTotalLength(packet, size, &length)) return SVC_BAD_ARGUMENT;
  Msg(TRACE_SESSION, "Ses: Encrypting packet for %h (%s)", connection, peerName);
  // A packet without a body leaves unflagged, so PrvDecryptPacket on the other side passes it by.
  if (length == SVC_PACKET_HEADER_BYTES) return SVC_OK;
  uint16_t flags = GetU16(packet + kFlagsOffset);
  PutU16(packet + kFlagsOffset, static_cast<uint16_t>(flags | SVC_PACKET_FLAG_SCRAMBLED));
  PrvScrambleBody(packet + SVC_PACKET_HEADER_BYTES, length - SVC_PACKET_HEADER_BYTES, key);
  return SVC_OK;
}

uint32_t PrvDecryptPacket(uint8_t* packet, uint32_t size, uint32_t key, SVC_HANDLE connection,
                          const char* peerName) {
  uint32_t length = 0;
  if (!ReadTotalLength(packet, size, &length)) return SVC_BAD_ARGUMENT;
  // The flag is not cleared afterwards, so a second call on the same packet would transform the
  // body again: call this once per packet.
  if ((GetU16(packet + kFlagsOffset) & SVC_PACKET_FLAG_SCRAMBLED) == 0) return SVC_OK;
  Msg(TRACE_SESSION, "Ses: Decrypting packet for %h (%s)", connection, peerName);
  PrvUnscrambleBody(packet + SVC_PACKET_HEADER_BYTES, length - SVC_PACKET_HEADER_BYTES, key);
  return SVC_OK;
}

uint32_t SvcEncrypt(char* text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t offset = 0;
  // Works in place: `at` moves on before the test, so the zero that ends the loop is looked for in
  // bytes not yet scrambled.
  for (char* at = text; *at != '\0'; ++at, offset = static_cast<uint8_t>(offset + kTextStep)) {
    *at = static_cast<char>(ScrambleTextByte(static_cast<uint8_t>(*at), offset));
  }
  return SVC_OK;
}

uint32_t SvcDecrypt(char* text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t offset = 0;
  for (char* at = text; *at != '\0'; ++at, offset = static_cast<uint8_t>(offset + kTextStep)) {
    *at = static_cast<char>(UnscrambleTextByte(static_cast<uint8_t>(*at), offset));
  }
  return SVC_OK;
}

// `size` counts the whole output with its terminating zero, so 0 is refused. A text too long for
// it is cut at a whole byte and still gives SVC_OK.
uint32_t SvcEncrypt2(char* output, const char* text, uint32_t size) {
  if (output == nullptr || text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOP";
  uint32_t written = 0;
  uint8_t offset = 0;
  // More than two free bytes means room for a letter pair and the terminating zero. With size 12,
  // five pairs leave 2 bytes free and the loop stops at 10 letters.
  for (const char* at = text; *at != '\0' && size - written > 2; ++at) {
    uint8_t c = ScrambleTextByte(static_cast<uint8_t>(*at), offset);
    output[written++] = kLetters[c >> 4];
    output[written++] = kLetters[c & 0xF];
    offset = static_cast<uint8_t>(offset + kTextStep);
  }
  output[written] = '\0';
  return SVC_OK;
}

uint32_t SvcDecrypt2(char* output, const char* letters, uint32_t size) {
  if (output == nullptr || letters == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  uint32_t written = 0;
  uint8_t offset = 0;
  // One decoded byte and the terminating zero need two free bytes, so size 4 yields at most 3
  // bytes.
  for (const char* at = letters; size - written >= 2; at += 2) {
    int high = LetterValue(at[0]);
    // Leaving before at[1] is read keeps the loop from stepping past the terminating zero. A bad
    // or half pair ends the text there, and what was decoded so far is returned with SVC_OK.
    if (high < 0) break;
    int low = LetterValue(at[1]);
    if (low < 0) break;
    uint8_t c = static_cast<uint8_t>(high << 4 | low);
    output[written++] = static_cast<char>(UnscrambleTextByte(c, offset));
    offset = static_cast<uint8_t>(offset + kTextStep);
  }
  output[written] = '\0';
  return SVC_OK;
}
