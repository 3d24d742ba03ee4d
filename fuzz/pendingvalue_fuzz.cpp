// The restart-time rename value's strings and the pair walk of RemovePath over arbitrary
// REG_MULTI_SZ bytes (a value another program wrote, or a restored system's hive). The first
// byte gives the length in units of the path to remove, read from the bytes that follow; the
// rest is the value. Strings read must encode back to no more than the value's bytes and read
// back the same; the walk keeps whole pairs only, each with a source, and walking what it kept
// again keeps all of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kpendingvalue.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

KB::PendingValue::Strings Reread(KB::PendingValue::Strings const& strings) {
  const std::u16string units = KB::PendingValue::Encode(strings);
  std::string bytes;
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return KB::PendingValue::Parse(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) return 0;
  const size_t pathUnits = std::min<size_t>(data[0] % 16, (size - 1) / 2);
  std::u16string path;
  for (size_t i = 0; i < pathUnits; ++i) {
    path.push_back(static_cast<char16_t>(data[1 + 2 * i] | (data[2 + 2 * i] << 8)));
  }
  const size_t head = 1 + 2 * pathUnits;
  const KB::PendingValue::Strings strings = KB::PendingValue::Parse(data + head, size - head);
  Check(KB::PendingValue::EncodedBytes(strings) <= size - head + 2);
  Check(Reread(strings) == strings);

  const std::u16string plain = KB::PendingValue::PlainPath(path);
  const KB::PendingValue::Strings kept = KB::PendingValue::KeepPairsNotConcerning(strings, plain);
  Check(kept.size() % 2 == 0 && kept.size() <= strings.size());
  for (size_t i = 0; i < kept.size(); i += 2) Check(!kept[i].empty());
  Check(KB::PendingValue::KeepPairsNotConcerning(kept, plain) == kept);
  Check(Reread(kept) == kept);
  return 0;
}
