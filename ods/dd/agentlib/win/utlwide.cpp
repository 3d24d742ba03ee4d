// UTF-8 and UTF-16 of the Windows calls (utlwide.h).
#include "utlwide.h"

#include <cstdint>

namespace utl {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// The code point at `at` and its length; a byte that starts none is taken as the replacement.
uint32_t Decode(std::string_view text, size_t at, size_t* length) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t first = byte(at);
  *length = 1;
  // ASCII stands for itself. Otherwise the lead byte's high bits tell how many continuation bytes
  // follow and which of its low bits begin the code point.
  if (first < 0x80) return first;
  size_t extra = 0;
  uint32_t point = 0;
  if ((first & 0xE0) == 0xC0) {
    extra = 1;
    point = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    extra = 2;
    point = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    extra = 3;
    point = first & 0x07;
  } else {
    return kReplacement;
  }
  // A sequence cut off by the end, or broken by a wrong byte, leaves the length at 1, so decoding
  // resumes at the very next byte. A final E2 82 therefore becomes two replacements.
  if (at + extra >= text.size()) return kReplacement;
  for (size_t i = 1; i <= extra; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return kReplacement;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    point = point << 6 | (byte(at + i) & 0x3F);
  }
  *length = extra + 1;
  return point > 0x10FFFF ? kReplacement : point;
}

}  // namespace

std::u16string Wide(std::string_view text) {
  std::u16string wide;
  // Enough for the whole result, since no byte yields more than one unit; four bytes make two.
  wide.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t length = 0;
    const uint32_t point = Decode(text, at, &length);
    at += length;
    if (point < 0x10000) {
      wide.push_back(static_cast<char16_t>(point));
    } else {
      // U+1F600 less 0x10000 is 0xF600: the upper ten bits give D83D, the lower ten DE00.
      wide.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    }
  }
  return wide;
}

std::string Narrow(std::u16string_view text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    uint32_t point = text[at];
    // Only a high half directly followed by a low half is joined. A lone half falls to the
    // three-byte case, so D800 becomes ED A0 80, which Wide turns back into D800.
    if (point >= 0xD800 && point < 0xDC00 && at + 1 < text.size() && text[at + 1] >= 0xDC00 &&
        text[at + 1] < 0xE000) {
      point = 0x10000 + ((point - 0xD800) << 10) + (text[at + 1] - 0xDC00);
      ++at;
    }
    if (point < 0x80) {
      narrow.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      narrow.push_back(static_cast<char>(0xC0 | point >> 6));
      narrow.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      narrow.push_back(static_cast<char>(0xE0 | point >> 12));
      narrow.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
      narrow.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      narrow.push_back(static_cast<char>(0xF0 | point >> 18));
      narrow.push_back(static_cast<char>(0x80 | (point >> 12 & 0x3F)));
      narrow.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
      narrow.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }
  return narrow;
}

}  // namespace utl
