// The size of a UTF-8 character from its lead byte: all the family needs to copy and compare
// whole characters, which the core does on names without the text area.
#pragma once

#include <array>
#include <cstdint>

namespace sup {

constexpr std::array<uint8_t, 256> MakeUtf8SizeTable() {
  std::array<uint8_t, 256> table{};
  for (uint32_t b = 0; b < 256; ++b) {
    if (b >= 0xC0 && b <= 0xDF) {
      table[b] = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      table[b] = 3;
    } else if (b >= 0xF0 && b <= 0xF7) {
      table[b] = 4;
    } else if (b >= 0xF8 && b <= 0xFB) {
      table[b] = 5;
    } else if (b >= 0xFC && b <= 0xFD) {
      table[b] = 6;
    } else {
      table[b] = 1;
    }
  }
  return table;
}

inline constexpr std::array<uint8_t, 256> kUtf8CharSize = MakeUtf8SizeTable();

inline uint8_t Utf8LeadSize(const char* p) {
  return kUtf8CharSize[static_cast<uint8_t>(*p)];
}

// The traits of the family's size: the announced size, ending early at a terminator inside it.
struct Utf8SizeTraits {
  static uint32_t ChrSize(const char* p) {
    uint32_t size = Utf8LeadSize(p);
    uint32_t taken = 1;
    while (taken < size && p[taken] != 0) ++taken;
    return taken;
  }
};

}  // namespace sup
