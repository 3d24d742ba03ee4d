// Throughput of UTF-8 to UTF-16 conversion against a plain copy of the same bytes, on ASCII
// and on mixed text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "sup/convert.h"

namespace {

constexpr size_t kTextBytes = 64 * 1024;

std::string Repeat(const std::string& unit) {
  std::string text;
  while (text.size() + unit.size() <= kTextBytes) text += unit;
  return text;
}

// Latin accents, CJK and a character outside the basic plane among ASCII words.
const std::string& Mixed() {
  static const std::string* text =
      new std::string(Repeat("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 text, "));
  return *text;
}

const std::string& Ascii() {
  static const std::string* text = new std::string(Repeat("plain ascii words, "));
  return *text;
}

void Convert(benchmark::State& state, const std::string& text) {
  std::vector<uint16_t> dst(text.size() + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Utf8ToUtf16(dst.data(), text.c_str(), static_cast<uint32_t>(dst.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void Copy(benchmark::State& state, const std::string& text) {
  std::vector<char> dst(text.size() + 1);
  for (auto _ : state) {
    std::memcpy(dst.data(), text.c_str(), text.size() + 1);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_Utf8ToUtf16Ascii(benchmark::State& state) {
  Convert(state, Ascii());
}
void BM_MemcpyAscii(benchmark::State& state) {
  Copy(state, Ascii());
}
void BM_Utf8ToUtf16Mixed(benchmark::State& state) {
  Convert(state, Mixed());
}
void BM_MemcpyMixed(benchmark::State& state) {
  Copy(state, Mixed());
}

BENCHMARK(BM_Utf8ToUtf16Ascii);
BENCHMARK(BM_MemcpyAscii);
BENCHMARK(BM_Utf8ToUtf16Mixed);
BENCHMARK(BM_MemcpyMixed);

}  // namespace

BENCHMARK_MAIN();
