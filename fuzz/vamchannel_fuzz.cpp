// Fuzzes the event-log object's reading of a channel's log-file path property: the input's first
// 8 bytes place the string pointer (an offset from 32 bytes before the buffer to 32 past its
// end), the rest is the buffer the event-log API filled. A text is taken only from a null value
// or from a string that starts inside the buffer and whose terminator lies whole within it; the
// text is then every unit before that terminator.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "kevtlogobjimp.h"
#include "sup++/kmemorytracker.h"
#include "win_sanitizer.h"

namespace {

using fuzz_files::Require;

struct Expected {
  bool taken = false;
  bool string = false;
  std::u16string units;
};

// What the buffer holds, read apart from the object's own reading.
Expected Oracle(unsigned char const* bytes, uint32_t size, int64_t at) {
  Expected expected;
  if (size < sizeof(EVT_VARIANT)) return expected;
  DWORD type = 0;
  std::memcpy(&type, bytes + offsetof(EVT_VARIANT, Type), sizeof type);
  if (type == EvtVarTypeNull) {
    expected.taken = true;
    return expected;
  }
  if (type != EvtVarTypeString || at < 0 || at >= static_cast<int64_t>(size)) return expected;
  for (uint64_t offset = static_cast<uint64_t>(at); offset + 2 <= size; offset += 2) {
    char16_t unit = 0;
    std::memcpy(&unit, bytes + offset, sizeof unit);
    if (unit == u'\0') {
      expected.taken = true;
      expected.string = true;
      return expected;
    }
    expected.units.push_back(unit);
  }
  return expected;
}

bool HasSurrogate(std::u16string const& units) {
  for (char16_t unit : units) {
    if (unit >= 0xD800 && unit <= 0xDFFF) return true;
  }
  return false;
}

std::u16string Units(KB::KString const& text) {
  std::u16string units;
  unsigned short const* wide = static_cast<unsigned short const*>(text);
  for (size_t i = 0; wide != nullptr && wide[i] != 0; ++i) units.push_back(wide[i]);
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = [] {
    fuzz_files::StartKernelWithMessages();
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  (void)started;
  if (size < 8 || size - 8 > vam::KEvtLogObjImp::kMaxPropertyBytes) return 0;
  uint64_t placed = 0;
  std::memcpy(&placed, data, sizeof placed);
  const auto length = static_cast<uint32_t>(size - 8);
  // Aligned as the API's buffer is, and never shorter than a variant, so the pointer can be set.
  std::vector<uint64_t> storage(length / 8 + 3);
  auto* bytes = reinterpret_cast<unsigned char*>(storage.data());
  std::memcpy(bytes, data + 8, length);
  const int64_t at = static_cast<int64_t>(placed % (uint64_t{length} + 64)) - 32;
  auto* variant = reinterpret_cast<EVT_VARIANT*>(bytes);
  variant->StringVal =
      reinterpret_cast<LPCWSTR>(reinterpret_cast<uintptr_t>(bytes) + static_cast<uintptr_t>(at));
  const Expected expected = Oracle(bytes, length, at);
  KB::KString text("before");
  const bool taken = vam::KEvtLogObjImp::PropertyText(variant, length, text);
  Require(taken == expected.taken);
  if (!taken || !expected.string) {
    Require(text.IsEmpty());
    return 0;
  }
  if (!HasSurrogate(expected.units)) Require(Units(text) == expected.units);
  return 0;
}
