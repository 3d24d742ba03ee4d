// Arbitrary bytes through the text converters and the validity check. Every destination is
// a heap block of exactly the capacity given, so any write or read past it shows under
// AddressSanitizer. The first byte picks a small capacity; the rest is the text. The
// block-at-a-time UTF-8 and UTF-16 converters must give what the plain ones give.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "convert_int.h"
#include "kernel_int.h"
#include "sup/convert.h"
#include "sup/mbcs.h"
#include "sup/sbcs.h"
#include "sup/status.h"
#include "sup/utf16.h"
#include "sup/utf32.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A terminated copy of the input in units of U, in a block of exactly its size.
template <typename U>
std::vector<U> Units(const uint8_t* data, size_t size) {
  size_t count = size / sizeof(U);
  std::vector<U> units(count + 1, U{0});
  std::memcpy(units.data(), data, count * sizeof(U));
  return units;
}

template <typename D>
bool TerminatedWithin(const D* dst, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (dst[i] == 0) return true;
  }
  return false;
}

// Runs a string converter into exactly n units; its output must be terminated inside.
template <typename D, typename S>
std::unique_ptr<D[]> Run(D* (*convert)(D*, const S*, uint32_t), const S* src, uint32_t n) {
  std::unique_ptr<D[]> dst(new D[n]);
  Check(convert(dst.get(), src, n) == dst.get());
  Check(n == 0 || TerminatedWithin(dst.get(), n));
  return dst;
}

// Runs a character converter into exactly n units.
template <typename D, typename S>
void RunChar(D* (*convert)(D*, const S*, uint32_t), const S* src, uint32_t n) {
  std::unique_ptr<D[]> out(new D[n]);
  D* result = convert(out.get(), src, n);
  Check(result == nullptr || result == out.get());
}

// The text up to its terminator within n units.
template <typename D>
std::vector<D> Text(const D* dst, uint32_t n) {
  std::vector<D> text;
  for (uint32_t i = 0; i < n && dst[i] != 0; ++i) text.push_back(dst[i]);
  return text;
}

template <typename D, typename S>
void SameAsPlain(D* (*fast)(D*, const S*, uint32_t), D* (*plain)(D*, const S*, uint32_t),
                 const S* src, uint32_t n) {
  std::unique_ptr<D[]> got = Run(fast, src, n);
  std::unique_ptr<D[]> want = Run(plain, src, n);
  Check(Text(got.get(), n) == Text(want.get(), n));
}

template <typename D, typename S>
void RunAll(D* (*convert)(D*, const S*, uint32_t), const S* src, uint32_t small, uint32_t large) {
  Run(convert, src, small);
  Run(convert, src, large);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return PrvInitMemoryManager() == SVC_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t small = data[0] % 24;
  ++data;
  --size;
  std::vector<char> bytes = Units<char>(data, size);
  std::vector<uint16_t> wide = Units<uint16_t>(data, size);
  std::vector<uint32_t> wide32 = Units<uint32_t>(data, size);
  // Room for the whole text in any target: 7 bytes per UTF-32 unit is the largest growth.
  uint32_t large = static_cast<uint32_t>(7 * size + 1);

  SUP_IGNORE_STATUS(Utf8Valid(bytes.data()));
  RunChar(Utf8ToUtf32Char, bytes.data(), small);
  RunChar(Utf8ToUtf16Char, bytes.data(), small);
  RunChar(Utf16ToUtf32Char, wide.data(), small);
  RunChar(Utf16ToUtf8Char, wide.data(), small);
  RunChar(Utf32ToUtf8Char, wide32.data(), small);
  RunChar(Utf32ToUtf16Char, wide32.data(), small);

  for (uint32_t n : {small, large, static_cast<uint32_t>(size / 2 + 1)}) {
    SameAsPlain(Utf8ToUtf16, sup::PlainUtf8ToUtf16, bytes.data(), n);
    SameAsPlain(Utf16ToUtf8, sup::PlainUtf16ToUtf8, wide.data(), n);
  }
  RunAll(Utf8ToUtf16, bytes.data(), small, large);
  RunAll(Utf8ToUtf32, bytes.data(), small, large);
  RunAll(Utf16ToUtf32, wide.data(), small, large);
  RunAll(Utf32ToUtf16, wide32.data(), small, large);
  RunAll(SbcsToUtf8, bytes.data(), small, large);
  RunAll(Utf8ToSbcs, bytes.data(), small, large);
  RunAll(MbcsToUtf8, bytes.data(), small, large);
  RunAll(Utf8ToMbcs, bytes.data(), small, large);
  RunAll(SbcsToMbcs, bytes.data(), small, large);
  RunAll(MbcsToSbcs, bytes.data(), small, large);
  RunAll(Utf16ToSbcs, wide.data(), small, large);
  RunAll(Utf16ToMbcs, wide.data(), small, large);
  RunAll(SbcsToUtf16, bytes.data(), small, large);
  RunAll(MbcsToUtf16, bytes.data(), small, large);

  // The encoders write only well-formed UTF-8, and UTF-32 survives the trip through it.
  Run(Utf16ToUtf8, wide.data(), 0);
  Run(Utf32ToUtf8, wide32.data(), 0);
  uint32_t room = small + 1;
  Check(Utf8Valid(Run(Utf16ToUtf8, wide.data(), room).get()) == 1);
  Check(Utf8Valid(Run(Utf16ToUtf8, wide.data(), large).get()) == 1);
  Check(Utf8Valid(Run(Utf32ToUtf8, wide32.data(), room).get()) == 1);
  std::unique_ptr<char[]> utf8 = Run(Utf32ToUtf8, wide32.data(), large);
  Check(Utf8Valid(utf8.get()) == 1);
  std::unique_ptr<uint32_t[]> back = Run(Utf8ToUtf32, utf8.get(), large);
  Check(Utf32cmp(back.get(), wide32.data()) == 0);

  // Values without a UTF-16 pair come back as the replacement character, everything else as
  // it was (lone surrogates aside, which join with their neighbours).
  std::vector<uint32_t> expected;
  bool surrogate = false;
  for (uint32_t value = 0; wide32[value] != 0; ++value) {
    uint32_t cp = wide32[value];
    surrogate = surrogate || (cp >= 0xD800 && cp <= 0xDFFF);
    expected.push_back(cp > 0x10FFFF ? 0xFFFD : cp);
  }
  if (!surrogate) {
    auto count = static_cast<uint32_t>(expected.size());
    std::unique_ptr<uint16_t[]> utf16 = Run(Utf32ToUtf16, wide32.data(), 2 * count + 1);
    std::unique_ptr<uint32_t[]> again = Run(Utf16ToUtf32, utf16.get(), count + 1);
    Check(std::equal(expected.begin(), expected.end(), again.get()) && again[count] == 0);
  }

  // The walks of the unit families stay inside the text, a lone surrogate at its end too.
  Check(Utf16len(wide.data()) <= Utf16size(wide.data()));
  Check(Utf16dsplen(wide.data()) <= 2 * Utf16len(wide.data()));
  Run(Utf16ncpy, wide.data(), small);
  Check(Utf32dsplen(wide32.data()) <= 2 * Utf32len(wide32.data()));
  return 0;
}
