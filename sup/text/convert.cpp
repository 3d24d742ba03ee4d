// Converters between UTF-8, UTF-16, UTF-32 and, through UTF-16, the byte encodings.
#include "sup/convert.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "convert_int.h"
#include "sup/mbcs.h"
#include "sup/memory.h"
#include "sup/sbcs.h"
#include "sup/status.h"

namespace {

using Byte = unsigned char;

// Bytes that a UTF-8 lead byte announces. A byte that cannot lead (ASCII, a stray
// continuation byte, 0xFF) is a character of its own.
uint32_t Utf8Length(Byte lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  if (lead < 0xFE) return 6;
  return lead == 0xFE ? 7 : 1;
}

uint32_t Utf8EncodedLength(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  if (cp < 0x200000) return 4;
  if (cp < 0x4000000) return 5;
  return cp < 0x80000000u ? 6 : 7;
}

bool IsHighSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

// Decoders: store the code point at p and return the units it spans. The continuation
// bytes are not checked; a terminator among them ends the character early, so nothing
// past it is read.
uint32_t DecodeUtf8(const char* p, uint32_t* cp) {
  const Byte* b = reinterpret_cast<const Byte*>(p);
  uint32_t length = Utf8Length(b[0]);
  if (length == 1) {
    *cp = b[0];
    return 1;
  }
  uint32_t value = b[0] & (0x7Fu >> length);
  uint32_t used = 1;
  for (; used < length && b[used] != 0; ++used) value = (value << 6) | (b[used] & 0x3Fu);
  *cp = value;
  return used;
}

// The unit after a high surrogate is taken as its pair unchecked, unless it is the
// terminator: then the high surrogate stands alone.
uint32_t DecodeUtf16(const uint16_t* p, uint32_t* cp) {
  if (IsHighSurrogate(p[0]) && p[1] != 0) {
    *cp = ((p[0] - 0xD800u) << 10) + (p[1] - 0xDC00u) + 0x10000u;
    return 2;
  }
  *cp = p[0];
  return 1;
}

uint32_t DecodeUtf32(const uint32_t* p, uint32_t* cp) {
  *cp = *p;
  return 1;
}

// Encoders: write cp in at most room units and return the units written, or 0 (nothing
// written) when it does not fit.
uint32_t EncodeUtf8(uint32_t cp, char* out, uint32_t room) {
  uint32_t length = Utf8EncodedLength(cp);
  if (length > room) return 0;
  if (length == 1) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  for (uint32_t i = length - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80u | (cp & 0x3Fu));
    cp >>= 6;
  }
  out[0] = static_cast<char>(((0xFF00u >> length) & 0xFFu) | cp);
  return length;
}

// A pair reaches U+10FFFF only; a larger value would wrap into two unrelated units (even
// ASCII ones), so it becomes the replacement character.
constexpr uint32_t kLastCodePoint = 0x10FFFF;
constexpr uint16_t kReplacementCharacter = 0xFFFD;

uint32_t EncodeUtf16(uint32_t cp, uint16_t* out, uint32_t room) {
  if (room == 0) return 0;
  if (cp > kLastCodePoint) {
    out[0] = kReplacementCharacter;
    return 1;
  }
  if (cp <= 0xFFFF) {
    out[0] = static_cast<uint16_t>(cp);
    return 1;
  }
  if (room < 2) return 0;
  out[0] = static_cast<uint16_t>(0xD800u + ((cp - 0x10000u) >> 10));
  out[1] = static_cast<uint16_t>(0xDC00u + (cp & 0x3FFu));
  return 2;
}

uint32_t EncodeUtf32(uint32_t cp, uint32_t* out, uint32_t room) {
  if (room == 0) return 0;
  *out = cp;
  return 1;
}

template <typename S>
using Decoder = uint32_t (*)(const S*, uint32_t*);
template <typename D>
using Encoder = uint32_t (*)(uint32_t, D*, uint32_t);

template <typename S, typename D, Decoder<S> Decode, Encoder<D> Encode>
D* ConvertChar(D* out, const S* p, uint32_t n) {
  if (n == 0) return nullptr;
  uint32_t cp = 0;
  Decode(p, &cp);
  return Encode(cp, out, n) != 0 ? out : nullptr;
}

// Whole characters while they fit in n units, terminator included.
template <typename S, typename D, Decoder<S> Decode, Encoder<D> Encode>
D* ConvertString(D* dst, const S* src, uint32_t n) {
  if (n == 0) return dst;
  D* out = dst;
  while (*src != 0 && n > 1) {
    uint32_t cp = 0;
    uint32_t used = Decode(src, &cp);
    uint32_t written = Encode(cp, out, n - 1);
    if (written == 0) break;
    n -= written;
    out += written;
    src += used;
  }
  *out = 0;
  return dst;
}

// ---- Fast paths between UTF-8 and UTF-16 ----

constexpr uintptr_t kPageBytes = 4096;
constexpr uint32_t kBlockUnits = 16;
constexpr uint32_t kShortRun = 8;

// A load that stays inside one page cannot fault, even where it runs past the terminator: the
// bytes beyond it are never used. The sanitizers would still report them, hence the attribute.
bool InOnePage(const void* p, uintptr_t bytes) {
  return (reinterpret_cast<uintptr_t>(p) & (kPageBytes - 1)) <= kPageBytes - bytes;
}

__attribute__((no_sanitize("address", "thread"))) __m128i LoadBlock(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

// Bit i is set where byte i is the terminator or not ASCII.
uint32_t Utf8Stops(__m128i bytes) {
  __m128i zero = _mm_cmpeq_epi8(bytes, _mm_setzero_si128());
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(bytes, zero)));
}

// Bit i is set where unit i of the sixteen is the terminator or not ASCII.
uint32_t Utf16Stops(__m128i low, __m128i high) {
  const __m128i none = _mm_setzero_si128();
  const __m128i above = _mm_set1_epi16(static_cast<int16_t>(0xFF80));
  __m128i asciiLow = _mm_cmpeq_epi16(_mm_and_si128(low, above), none);
  __m128i asciiHigh = _mm_cmpeq_epi16(_mm_and_si128(high, above), none);
  __m128i zeroLow = _mm_cmpeq_epi16(low, none);
  __m128i zeroHigh = _mm_cmpeq_epi16(high, none);
  __m128i go =
      _mm_packs_epi16(_mm_andnot_si128(zeroLow, asciiLow), _mm_andnot_si128(zeroHigh, asciiHigh));
  return ~static_cast<uint32_t>(_mm_movemask_epi8(go)) & 0xFFFFu;
}

// Sixteen ASCII units at src go to out in one step; false, with nothing written, when the
// block holds the terminator or another character.
bool AsciiBlockToUtf16(uint16_t* out, const Byte* src) {
  __m128i bytes = LoadBlock(src);
  if (Utf8Stops(bytes) != 0) return false;
  __m128i none = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, none));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(bytes, none));
  return true;
}

bool AsciiBlockToUtf8(char* out, const uint16_t* src) {
  __m128i low = LoadBlock(src);
  __m128i high = LoadBlock(src + 8);
  if (Utf16Stops(low, high) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
  return true;
}

template <typename S, typename D>
uint32_t AsciiUnits(D* out, const S* src, uint32_t moved, uint32_t end) {
  while (moved < end && src[moved] - 1u < 0x7Fu) {
    out[moved] = static_cast<D>(src[moved]);
    ++moved;
  }
  return moved;
}

// The ASCII run at src up to the terminator or the first other character, or a part of it
// when a block would leave its page; returns the units moved (src is ASCII and room is at
// least one). Words between other characters are short, so a run starts unit by unit, and a
// lone unit (a blank between two other characters) is told at once: a block test would
// mostly fail on them. Nothing is written past the run: callers without a limit pass the
// largest room.
template <typename S, typename D, bool (*Block)(D*, const S*)>
uint32_t AsciiRun(D* out, const S* src, uint32_t room) {
  out[0] = static_cast<D>(src[0]);
  if (src[1] - 1u >= 0x7Fu) return 1;
  uint32_t moved = AsciiUnits(out, src, 1, std::min(room, kShortRun));
  if (moved < kShortRun) return moved;
  while (room - moved >= kBlockUnits && InOnePage(src + moved, kBlockUnits * sizeof(S)) &&
         Block(out + moved, src + moved)) {
    moved += kBlockUnits;
  }
  return AsciiUnits(out, src, moved, moved + std::min(room - moved, kBlockUnits));
}

// Any other character, by the plain decoder and encoder. Returns the units written (0: no
// room) and sets the units used.
uint32_t OtherUtf8ToUtf16(const Byte* p, uint16_t* out, uint32_t room, uint32_t* used) {
  uint32_t cp = 0;
  *used = DecodeUtf8(reinterpret_cast<const char*>(p), &cp);
  return EncodeUtf16(cp, out, room);
}

// Units of two and three bytes (a lone surrogate among them) go straight to the bytes that
// EncodeUtf8 writes for them; a pair the plain way.
uint32_t OtherUtf16ToUtf8(const uint16_t* p, char* out, uint32_t room, uint32_t* used) {
  uint32_t unit = p[0];
  *used = 1;
  if (unit < 0x800) {
    if (room < 2) return 0;
    out[0] = static_cast<char>(0xC0u | (unit >> 6));
    out[1] = static_cast<char>(0x80u | (unit & 0x3Fu));
    return 2;
  }
  if (!IsHighSurrogate(unit) || p[1] == 0) {
    if (room < 3) return 0;
    out[0] = static_cast<char>(0xE0u | (unit >> 12));
    out[1] = static_cast<char>(0x80u | ((unit >> 6) & 0x3Fu));
    out[2] = static_cast<char>(0x80u | (unit & 0x3Fu));
    return 3;
  }
  uint32_t cp = 0;
  *used = DecodeUtf16(p, &cp);
  return EncodeUtf8(cp, out, room);
}

// Runs of ASCII go a block at a time; the other characters give the same units as the plain
// decoder and encoder, so both paths stop at the same place and replace the same values.
template <typename S, typename D, uint32_t (*Ascii)(D*, const S*, uint32_t),
          uint32_t (*Other)(const S*, D*, uint32_t, uint32_t*)>
D* FastConvertString(D* dst, const S* src, uint32_t n) {
  if (n == 0) return dst;
  D* out = dst;
  uint32_t room = n - 1;
  while (room != 0 && *src != 0) {
    uint32_t used = 0;
    uint32_t written = 0;
    if (*src < 0x80) {
      written = Ascii(out, src, room);
      used = written;
    } else {
      written = Other(src, out, room, &used);
      if (written == 0) break;
    }
    room -= written;
    out += written;
    src += used;
  }
  *out = 0;
  return dst;
}

// Up to this many UTF-16 units the work area of a cross conversion stays on the stack.
constexpr uint64_t kStackWorkUnits = 256;
constexpr const char* kWorkAreaTag = "Sup: Convert Buffer";

using ToUtf16 = uint16_t* (*)(uint16_t*, const char*, uint32_t);
using FromUtf16 = char* (*)(char*, const uint16_t*, uint32_t);

// The source goes to UTF-16 with room 2n and from there to dst with room n. A byte of the
// source never yields more than one UTF-16 unit, so a work area of the source's length
// plus the terminator gives the same result whenever it is smaller.
template <ToUtf16 In, FromUtf16 Out>
char* CrossConvert(char* dst, const char* src, uint32_t n) {
  if (n == 0) return dst;
  uint64_t units = std::min<uint64_t>(2ull * n, std::strlen(src) + 1ull);
  uint16_t local[kStackWorkUnits];
  uint16_t* work = local;
  void* block = nullptr;
  if (units > kStackWorkUnits) {
    uint64_t bytes = units * sizeof(uint16_t);
    if (bytes > UINT32_MAX ||
        SvcAllocateMemory(static_cast<uint32_t>(bytes), 0, kWorkAreaTag, &block) != SVC_OK ||
        block == nullptr) {
      dst[0] = 0;
      return dst;
    }
    work = static_cast<uint16_t*>(block);
  }
  In(work, src, static_cast<uint32_t>(units));
  Out(dst, work, n);
  if (block != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return dst;
}

}  // namespace

SUP_EXPORT uint32_t Utf8Valid(const char* s) {
  const Byte* b = reinterpret_cast<const Byte*>(s);
  while (*b != 0) {
    if (*b < 0x80) {
      ++b;
      continue;
    }
    if (*b < 0xC0 || *b == 0xFF) return 0;
    uint32_t length = Utf8Length(*b);
    for (uint32_t i = 1; i < length; ++i) {
      if ((b[i] & 0xC0) != 0x80) return 0;
    }
    b += length;
  }
  return 1;
}

SUP_EXPORT uint32_t* Utf8ToUtf32Char(uint32_t* out, const char* p, uint32_t n) {
  return ConvertChar<char, uint32_t, DecodeUtf8, EncodeUtf32>(out, p, n);
}
SUP_EXPORT char* Utf32ToUtf8Char(char* out, const uint32_t* p, uint32_t n) {
  return ConvertChar<uint32_t, char, DecodeUtf32, EncodeUtf8>(out, p, n);
}
SUP_EXPORT uint32_t* Utf16ToUtf32Char(uint32_t* out, const uint16_t* p, uint32_t n) {
  return ConvertChar<uint16_t, uint32_t, DecodeUtf16, EncodeUtf32>(out, p, n);
}
SUP_EXPORT uint16_t* Utf32ToUtf16Char(uint16_t* out, const uint32_t* p, uint32_t n) {
  return ConvertChar<uint32_t, uint16_t, DecodeUtf32, EncodeUtf16>(out, p, n);
}
SUP_EXPORT uint16_t* Utf8ToUtf16Char(uint16_t* out, const char* p, uint32_t n) {
  return ConvertChar<char, uint16_t, DecodeUtf8, EncodeUtf16>(out, p, n);
}
SUP_EXPORT char* Utf16ToUtf8Char(char* out, const uint16_t* p, uint32_t n) {
  return ConvertChar<uint16_t, char, DecodeUtf16, EncodeUtf8>(out, p, n);
}

SUP_EXPORT uint32_t* Utf8ToUtf32(uint32_t* dst, const char* src, uint32_t n) {
  return ConvertString<char, uint32_t, DecodeUtf8, EncodeUtf32>(dst, src, n);
}
SUP_EXPORT char* Utf32ToUtf8(char* dst, const uint32_t* src, uint32_t n) {
  return ConvertString<uint32_t, char, DecodeUtf32, EncodeUtf8>(dst, src, n);
}
SUP_EXPORT uint32_t* Utf16ToUtf32(uint32_t* dst, const uint16_t* src, uint32_t n) {
  return ConvertString<uint16_t, uint32_t, DecodeUtf16, EncodeUtf32>(dst, src, n);
}
SUP_EXPORT uint16_t* Utf32ToUtf16(uint16_t* dst, const uint32_t* src, uint32_t n) {
  return ConvertString<uint32_t, uint16_t, DecodeUtf32, EncodeUtf16>(dst, src, n);
}
SUP_EXPORT uint16_t* Utf8ToUtf16(uint16_t* dst, const char* src, uint32_t n) {
  return FastConvertString<Byte, uint16_t, AsciiRun<Byte, uint16_t, AsciiBlockToUtf16>,
                           OtherUtf8ToUtf16>(dst, reinterpret_cast<const Byte*>(src), n);
}
SUP_EXPORT char* Utf16ToUtf8(char* dst, const uint16_t* src, uint32_t n) {
  return FastConvertString<uint16_t, char, AsciiRun<uint16_t, char, AsciiBlockToUtf8>,
                           OtherUtf16ToUtf8>(dst, src, n);
}

namespace sup {

uint16_t* PlainUtf8ToUtf16(uint16_t* dst, const char* src, uint32_t n) {
  return ConvertString<char, uint16_t, DecodeUtf8, EncodeUtf16>(dst, src, n);
}
char* PlainUtf16ToUtf8(char* dst, const uint16_t* src, uint32_t n) {
  return ConvertString<uint16_t, char, DecodeUtf16, EncodeUtf8>(dst, src, n);
}

}  // namespace sup

SUP_EXPORT char* SbcsToUtf8(char* dst, const char* src, uint32_t n) {
  return CrossConvert<SbcsToUtf16, Utf16ToUtf8>(dst, src, n);
}
SUP_EXPORT char* Utf8ToSbcs(char* dst, const char* src, uint32_t n) {
  return CrossConvert<Utf8ToUtf16, Utf16ToSbcs>(dst, src, n);
}
SUP_EXPORT char* MbcsToUtf8(char* dst, const char* src, uint32_t n) {
  return CrossConvert<MbcsToUtf16, Utf16ToUtf8>(dst, src, n);
}
SUP_EXPORT char* Utf8ToMbcs(char* dst, const char* src, uint32_t n) {
  return CrossConvert<Utf8ToUtf16, Utf16ToMbcs>(dst, src, n);
}
SUP_EXPORT char* SbcsToMbcs(char* dst, const char* src, uint32_t n) {
  return CrossConvert<SbcsToUtf16, Utf16ToMbcs>(dst, src, n);
}
SUP_EXPORT char* MbcsToSbcs(char* dst, const char* src, uint32_t n) {
  return CrossConvert<MbcsToUtf16, Utf16ToSbcs>(dst, src, n);
}
