// Throughput of the UTF-8 and UTF-16 converters both ways, on ASCII and on mixed text, beside
// their plain character-at-a-time form, the C library's iconv and a plain copy of the same
// bytes. Bytes per second count the UTF-8 text in either direction.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "convert_int.h"
#include "sup/convert.h"

namespace {

// The cap for one text in bytes. Repeat stops before passing it, so the texts come out slightly
// shorter.
constexpr size_t kTextBytes = 64 * 1024;

std::string Repeat(const std::string& unit) {
  // Only whole units are appended, so a multibyte character is not cut at the end. The 19-byte
  // ASCII unit fits 3449 times, giving 65531 bytes; the 24-byte mixed unit fits 2730 times, giving
  // 65520.
  std::string text;
  while (text.size() + unit.size() <= kTextBytes) text += unit;
  return text;
}

// Latin accents, CJK and a character outside the basic plane among ASCII words.
const std::string& Mixed() {
  // Built on first use and never deleted, so the returned reference stays valid until the process
  // ends.
  static const std::string* text =
      new std::string(Repeat("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 text, "));
  return *text;
}

const std::string& Ascii() {
  static const std::string* text = new std::string(Repeat("plain ascii words, "));
  return *text;
}

const std::string& Text(int64_t which) {
  return which == 0 ? Ascii() : Mixed();
}

// Must choose by the same test as Text, or a row would carry the wrong label.
const char* TextName(int64_t which) {
  return which == 0 ? "ascii" : "mixed";
}

std::vector<uint16_t> Wide(const std::string& text) {
  // UTF-8 of n bytes yields at most n UTF-16 units, reached by ASCII, so one more element leaves
  // room for the terminator.
  std::vector<uint16_t> wide(text.size() + 1);
  sup::PlainUtf8ToUtf16(wide.data(), text.c_str(), static_cast<uint32_t>(wide.size()));
  return wide;
}

void Count(benchmark::State& state, const std::string& text) {
  state.SetLabel(TextName(state.range(0)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

using ToUtf16 = uint16_t* (*)(uint16_t*, const char*, uint32_t);
using ToUtf8 = char* (*)(char*, const uint16_t*, uint32_t);

// Taking the converter as a pointer puts both implementations through the same loop, buffers and
// indirect call.
void Narrow(benchmark::State& state, ToUtf16 convert) {
  const std::string& text = Text(state.range(0));
  std::vector<uint16_t> dst(text.size() + 1);
  for (auto _ : state) {
    // The last argument counts destination elements, not bytes.
    benchmark::DoNotOptimize(convert(dst.data(), text.c_str(), static_cast<uint32_t>(dst.size())));
    benchmark::ClobberMemory();
  }
  Count(state, text);
}

void Widen(benchmark::State& state, ToUtf8 convert) {
  const std::string& text = Text(state.range(0));
  // The input is prepared before the loop, so its conversion is not timed.
  std::vector<uint16_t> wide = Wide(text);
  std::vector<char> dst(text.size() + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert(dst.data(), wide.data(), static_cast<uint32_t>(dst.size())));
    benchmark::ClobberMemory();
  }
  Count(state, text);
}

// iconv works on counted buffers, so it does not look for a terminator.
void Iconv(benchmark::State& state, const char* to, const char* from, bool toWide) {
  const std::string& text = Text(state.range(0));
  std::vector<uint16_t> wide = Wide(text);
  size_t wideBytes = (wide.size() - 1) * sizeof(uint16_t);
  // ASCII doubles in size as UTF-16: 65531 bytes of text become 131062.
  std::vector<char> dst(text.size() * 2 + 2);
  iconv_t converter = iconv_open(to, from);
  // iconv_open reports failure as -1 cast to iconv_t, not as null.
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open");
    return;
  }
  for (auto _ : state) {
    // iconv advances both pointers and lowers both counts, so all four are set afresh in each
    // iteration.
    char* in = toWide ? const_cast<char*>(text.data()) : reinterpret_cast<char*>(wide.data());
    size_t inLeft = toWide ? text.size() : wideBytes;
    char* out = dst.data();
    size_t outLeft = dst.size();
    if (iconv(converter, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
      state.SkipWithError("iconv");
      // Leaving by break rather than return still reaches iconv_close.
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  iconv_close(converter);
  Count(state, text);
}

void BM_Utf8ToUtf16(benchmark::State& state) {
  Narrow(state, Utf8ToUtf16);
}
void BM_Utf8ToUtf16Plain(benchmark::State& state) {
  Narrow(state, sup::PlainUtf8ToUtf16);
}
void BM_Utf8ToUtf16Iconv(benchmark::State& state) {
  // Naming the byte order keeps iconv from writing a byte order mark.
  Iconv(state, "UTF-16LE", "UTF-8", true);
}
void BM_Utf16ToUtf8(benchmark::State& state) {
  Widen(state, Utf16ToUtf8);
}
void BM_Utf16ToUtf8Plain(benchmark::State& state) {
  Widen(state, sup::PlainUtf16ToUtf8);
}
void BM_Utf16ToUtf8Iconv(benchmark::State& state) {
  Iconv(state, "UTF-8", "UTF-16LE", false);
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& text = Text(state.range(0));
  std::vector<char> dst(text.size() + 1);
  for (auto _ : state) {
    // The terminator is copied too, though Count leaves it out of the bytes.
    std::memcpy(dst.data(), text.c_str(), text.size() + 1);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  Count(state, text);
}

// The arguments 0 and 1 become range(0), which selects the ASCII and the mixed text.
BENCHMARK(BM_Utf8ToUtf16)->DenseRange(0, 1);
BENCHMARK(BM_Utf8ToUtf16Plain)->DenseRange(0, 1);
BENCHMARK(BM_Utf8ToUtf16Iconv)->DenseRange(0, 1);
BENCHMARK(BM_Utf16ToUtf8)->DenseRange(0, 1);
BENCHMARK(BM_Utf16ToUtf8Plain)->DenseRange(0, 1);
BENCHMARK(BM_Utf16ToUtf8Iconv)->DenseRange(0, 1);
BENCHMARK(BM_Memcpy)->DenseRange(0, 1);

}  // namespace

BENCHMARK_MAIN();
