// Fuzzes the base64 encoder with arbitrary bytes and buffer capacities: it must never write
// past the capacity, must refuse exactly when the text and its terminator do not fit, and
// what it writes must decode back to the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sup/util.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

int Sextet(char c) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const char* at = std::strchr(kAlphabet, c);
  Require(c != 0 && at != nullptr);
  return static_cast<int>(at - kAlphabet);
}

// The reference decoder of the checks: whole groups of four, "=" only as trailing padding.
std::vector<uint8_t> Decode(const char* text, size_t length) {
  Require(length % 4 == 0);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < length; i += 4) {
    bool last = i + 4 == length;
    size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    Require(padding == 0 || text[i + 3] == '=');
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      group = group << 6 | (k < 4 - padding ? static_cast<uint32_t>(Sextet(text[i + k])) : 0);
    }
    bytes.push_back(static_cast<uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<uint8_t>(group));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the capacity, from none to a little more than the text needs.
  size_t count = size - 2;
  size_t needed = (count + 2) / 3 * 4 + 1;
  size_t capacity = (static_cast<size_t>(data[0]) << 8 | data[1]) % (needed + 8);
  // Exactly the capacity, so that the sanitizer sees any write past it.
  std::vector<char> buffer(capacity > 0 ? capacity : 1);
  char* out = capacity > 0 ? buffer.data() : reinterpret_cast<char*>(buffer.data() + 1);
  int32_t written = SvcConvertTextToBase64(data + 2, static_cast<uint32_t>(count), out,
                                           static_cast<uint32_t>(capacity));
  if (capacity < needed) {
    Require(written == -1);
    return 0;
  }
  Require(written == static_cast<int32_t>(needed - 1));
  Require(out[written] == 0);
  std::vector<uint8_t> back = Decode(out, static_cast<size_t>(written));
  Require(back.size() == count && std::memcmp(back.data(), data + 2, count) == 0);
  return 0;
}
