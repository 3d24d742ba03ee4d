// Fuzzes the unscrambling of packets and texts that arrive from outside: a key, then the bytes
// of a packet whose header may claim any length and flags. Unscrambling must stay inside the
// span and the claimed length, refuse what does not fit, and scrambling the result again must
// give back exactly the bytes received.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytes_int.h"
#include "scramble_int.h"
#include "sup/iobuf.h"
#include "sup/scramble.h"
#include "sup/status.h"

namespace {

using bytes::GetU32;

void Require(bool condition) {
  if (!condition) std::abort();
}

void FuzzPacket(uint32_t key, const uint8_t* data, size_t size) {
  std::vector<uint8_t> packet(data, data + size);
  uint32_t span = static_cast<uint32_t>(size);
  uint32_t status = PrvDecryptPacket(packet.data(), span, key, 0x40001, "fuzz");
  if (status != SVC_OK) {
    Require(status == SVC_BAD_ARGUMENT);
    Require(std::memcmp(packet.data(), data, size) == 0);
    return;
  }
  uint32_t length = GetU32(data + 12);
  Require(size >= SVC_PACKET_HEADER_BYTES && length >= SVC_PACKET_MIN_LENGTH && length <= size);
  Require(std::memcmp(packet.data(), data, SVC_PACKET_HEADER_BYTES) == 0);
  Require(std::memcmp(packet.data() + length, data + length, size - length) == 0);
  bool scrambled = (data[2] & SVC_PACKET_FLAG_SCRAMBLED) != 0;
  if (scrambled) {
    PrvScrambleBody(packet.data() + SVC_PACKET_HEADER_BYTES, length - SVC_PACKET_HEADER_BYTES, key);
  }
  Require(std::memcmp(packet.data(), data, size) == 0);
}

// The letter form's output is always terminated inside its size.
void FuzzLetters(const uint8_t* data, size_t size) {
  std::vector<char> letters(data, data + size);
  letters.push_back('\0');
  uint32_t outputSize = size == 0 ? 1 : data[0] % 64 + 1;
  std::vector<char> output(outputSize, '#');
  Require(SvcDecrypt2(output.data(), letters.data(), outputSize) == SVC_OK);
  Require(std::memchr(output.data(), '\0', outputSize) != nullptr);
  Require(SvcDecrypt(letters.data()) == SVC_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  FuzzPacket(GetU32(data), data + 4, size - 4);
  FuzzLetters(data + 4, size - 4);
  return 0;
}
