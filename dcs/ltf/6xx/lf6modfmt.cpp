// The version 6 formatter's commands over a device's reading control and stream: identify a
// medium, open and close the reading control, read and translate records, check the media
// password. Version 6 media are never written: every writing command answers 3.
#include <openssl/crypto.h>

#include <cctype>
#include <cstring>

#include "lf6mod.h"
#include "sup/scramble.h"
#include "sup/status.h"

namespace {

// Serves the formatter commands by code: Lf6Command picks a handler, which checks the variants it
// needs and then works on the reading control behind the device's `reader` pointer. An open for
// reading puts a control there, and header and data reads answer LF6_STATUS_NOT_OPEN while there
// is none. A close releases it and sets the pointer back to null. Identifying a medium and
// checking its password need no control.
constexpr uint32_t kHeaderBytesRead = 450;  // what the device controller reads at the start

bool Is(const SVC_VARIANT& argument, uint32_t type) {
  return argument.type == type;
}

bool IsBytes(const SVC_VARIANT& argument) {
  return (Is(argument, SVC_VT_POINTER) || Is(argument, SVC_VT_PUINT8)) &&
         argument.value.pointer != nullptr;
}

// A wrong type and a null pointer both come back as null, so the callers need a single test.
// Unlike IsBytes, this does not accept SVC_VT_PUINT8.
LTF_BUFFER* BufferOf(const SVC_VARIANT& argument) {
  return Is(argument, SVC_VT_POINTER) ? static_cast<LTF_BUFFER*>(argument.value.pointer) : nullptr;
}

uint32_t Decode(SVC_VARIANT* a) {
  if (!IsBytes(a[2]) || !Is(a[4], SVC_VT_POINTER) || a[4].value.pointer == nullptr)
    return SVC_BAD_ARGUMENT;
  // No size is taken from the variants, so variant 2 must point to at least 450 readable bytes.
  return Lf6DecodeHeader(static_cast<const uint8_t*>(a[2].value.pointer), kHeaderBytesRead,
                         static_cast<DCSMED*>(a[4].value.pointer));
}

uint32_t Open(SVC_VARIANT* a, Lf6Reader** reader) {
  if (!Is(a[1], SVC_VT_NUMBER)) return SVC_BAD_ARGUMENT;
  // The result code is stored before the open is tried, so a refused mode still leaves it in
  // variant 2.
  a[2].type = SVC_VT_STATUS;
  a[2].value.u32 = LF6_OPEN_RESULT;
  // A reading control left by an open without its close goes first.
  Lf6Reader::Release(*reader);
  *reader = nullptr;
  return Lf6Open(a[1].value.u32, reader);
}

uint32_t ReadHeader(SVC_VARIANT* a, const LF6_DEVICE& device) {
  LTF_BUFFER* buffer = BufferOf(a[1]);
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  if (*device.reader == nullptr) return LF6_STATUS_NOT_OPEN;
  return (*device.reader)->ReadHeader(*device.stream, buffer);
}

uint32_t ReadData(SVC_VARIANT* a, const LF6_DEVICE& device) {
  LTF_BUFFER* buffer = BufferOf(a[1]);
  if (buffer == nullptr || !Is(a[2], SVC_VT_NUMBER)) return SVC_BAD_ARGUMENT;
  if (*device.reader == nullptr) return LF6_STATUS_NOT_OPEN;
  uint32_t got = 0;
  const uint32_t status = (*device.reader)->ReadData(*device.stream, buffer, a[2].value.u32, &got);
  // The count is handed back on failure too; it is 0 unless the reader put data in the buffer.
  a[3].type = SVC_VT_NUMBER;
  a[3].value.u32 = got;
  return status;
}

uint32_t CheckPassword(SVC_VARIANT* a, const LF6_DEVICE& device) {
  if (device.media == nullptr) return SVC_BAD_ARGUMENT;
  // A null or differently typed candidate counts as empty text, not as a bad argument, so a medium
  // without a password still passes.
  const char* candidate = "";
  if (Is(a[1], SVC_VT_PUTF8) || Is(a[1], SVC_VT_PSBCS) || Is(a[1], SVC_VT_PMBCS)) {
    if (a[1].value.text != nullptr) candidate = a[1].value.text;
  }
  // One byte more than the field, so the text ends in a zero even if all 48 bytes are in use.
  char stored[LTF6_PASSWORD_BYTES + 1] = {};
  std::memcpy(stored, device.media->password, LTF6_PASSWORD_BYTES);
  const uint32_t status = Lf6CheckPassword(stored, candidate);
  OPENSSL_cleanse(stored, sizeof stored);
  return status;
}

uint8_t RotateLeft(uint8_t value, uint32_t by) {
  by &= 7;
  // The second mask turns a shift of 8 into 0, so rotating by 0 or 8 returns the value unchanged.
  // Example: 0x81 by 1 gives 0x02 | 0x01 = 0x03.
  return static_cast<uint8_t>((value << by) | (value >> ((8 - by) & 7)));
}

}  // namespace

uint32_t Lf6DecodeHeader(const uint8_t* header, uint32_t size, DCSMED* media) {
  if (header == nullptr || media == nullptr) return SVC_BAD_ARGUMENT;
  LTF_MEDIA_INFO info;
  const uint32_t status = Lf6DecodeMediaHeader(header, size, &info);
  if (status != SVC_OK) return status;
  LtfPutMediaInfo(info, LTF6_NAME_BYTES, LTF6_PASSWORD_BYTES, media);
  // The decoded info carries the stored password, so the local copy is wiped once it has been
  // passed on.
  OPENSSL_cleanse(&info, sizeof info);
  return SVC_OK;
}

// Each byte is mixed from the running sum and its position, then put through one step per
// bit of the character: a set bit rotates, a clear one complements. A zero result would end
// the stored text, so it becomes a letter chosen by the position.
void Lf6ScramblePassword(const char* text, char* out) {
  std::memset(out, 0, LTF6_PASSWORD_BYTES);
  size_t begin = 0;
  size_t end = strnlen(text, LF6_CANDIDATE_BYTES);
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  // At most 47 characters are used, which leaves the last byte of `out` zero as the terminator.
  if (end - begin > LTF6_PASSWORD_BYTES - 1) end = begin + LTF6_PASSWORD_BYTES - 1;
  uint32_t sum = 0;
  for (size_t i = 0; begin + i < end; ++i) {
    const auto c = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(text[begin + i])));
    auto b = static_cast<uint8_t>(c ^ sum ^ (i * 0x1D));
    // For "a" at position 0, c and b both start as 0x41. Bit 0 rotates b to 0x82, bits 1 to 5
    // complement it to 0x7D, bit 6 rotates it by 7 to 0xBE, and bit 7 complements it to 0x41.
    for (uint32_t bit = 0; bit < 8; ++bit)
      b = ((c >> bit) & 1) != 0 ? RotateLeft(b, bit + 1) : static_cast<uint8_t>(~b);
    if (b == 0) b = static_cast<uint8_t>('A' + i % 26);
    out[i] = static_cast<char>(b);
    // The sum takes in the final byte, after any replacement of a zero, so each byte depends on
    // those before it.
    sum += static_cast<uint32_t>(i) + b;
  }
}

uint32_t Lf6CheckPassword(const char* stored, const char* candidate) {
  if (stored[0] == '\0') return SVC_OK;
  char plain[LF6_CANDIDATE_BYTES] = {};
  char scrambled[LTF6_PASSWORD_BYTES] = {};
  char expected[LTF6_PASSWORD_BYTES] = {};
  // The rest of `expected` stays zero, as it does in `scrambled`, so comparing all 48 bytes also
  // compares the lengths.
  std::memcpy(expected, stored, strnlen(stored, LTF6_PASSWORD_BYTES));
  uint32_t status = SvcDecrypt2(plain, candidate, sizeof plain);
  if (status == SVC_OK) {
    Lf6ScramblePassword(plain, scrambled);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, which memcmp does not
    // promise.
    status = CRYPTO_memcmp(scrambled, expected, sizeof expected) == 0
                 ? SVC_OK
                 : LTF_STATUS_PASSWORD_MISMATCH;
  }
  OPENSSL_cleanse(plain, sizeof plain);
  OPENSSL_cleanse(scrambled, sizeof scrambled);
  OPENSSL_cleanse(expected, sizeof expected);
  return status;
}

uint32_t Lf6Command(uint32_t code, SVC_VARIANT* arguments, const LF6_DEVICE& device) {
  if (arguments == nullptr) return SVC_BAD_ARGUMENT;
  switch (code) {
    case LF6_IOCMD_DECODE_MEDIA_HEADER:
      return Decode(arguments);
    case LF6_IOCMD_GET_FORMAT_ID:
      arguments[0].type = SVC_VT_NUMBER;
      arguments[0].value.u32 = LTF6_FORMAT_ID;
      return SVC_OK;
    case LF6_IOCMD_OPEN:
      return Open(arguments, device.reader);
    case LF6_IOCMD_CLOSE:
      // Release accepts null, so a close without an open also answers SVC_OK.
      Lf6Reader::Release(*device.reader);
      *device.reader = nullptr;
      return SVC_OK;
    case LF6_IOCMD_READ_HEADER:
      return ReadHeader(arguments, device);
    case LF6_IOCMD_READ_DATA:
      return ReadData(arguments, device);
    case LF6_IOCMD_CHECK_PASSWORD:
      return CheckPassword(arguments, device);
    default:
      return SVC_NOT_HANDLED;
  }
}
