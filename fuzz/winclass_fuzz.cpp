// Texts and raw values the Windows classes read from outside: a GUID's text form (profiles,
// XML files) and a multi-string value's raw bytes (hives from media). The first byte picks the
// reader; the rest is its input. A GUID read back must give its own text again; a raw value
// must walk inside its buffer, end in its zero units, and keep its entries when appended to.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_int.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void ReadGuid(std::string const& text) {
  GUID guid{};
  try {
    guid = KB::KWinUtil::GuidFromString(KB::KString(text));
  } catch (KB::KError const& error) {
    Check(error.GetOriginalCcode() == SVC_NOT_A_NUMBER);
    return;
  }
  const KB::KString written = KB::KWinUtil::GuidToString(guid);
  Check(written.GetLength() == 36);
  const GUID again = KB::KWinUtil::GuidFromString(written);
  Check(std::memcmp(&guid, &again, sizeof guid) == 0);
}

// The entries before the first empty one, each within the buffer.
std::vector<std::u16string> Walk(KB::KRegistryMultiString& list) {
  std::vector<std::u16string> entries;
  auto const* start = reinterpret_cast<WCHAR const*>(list.GetRawValuePointer());
  for (WCHAR const* entry = list.GetNextEntry(nullptr); entry != nullptr && *entry != u'\0';
       entry = list.GetNextEntry(entry)) {
    Check(entry >= start);
    entries.emplace_back(entry);
    // Entries lie in the raw value, which the final zero ends.
    Check(static_cast<unsigned long>(entry - start + entries.back().size()) * 2 + 2 <=
          list.GetRawValueLength());
  }
  return entries;
}

void ReadMultiString(uint8_t const* data, size_t size) {
  KB::KRegistryMultiString list;
  list.SetRawValue(size, data);
  const unsigned long length = list.GetRawValueLength();
  Check(length >= 2 && length % 2 == 0 && length <= size + 5);
  const unsigned char* raw = list.GetRawValuePointer();
  Check(raw[length - 1] == 0 && raw[length - 2] == 0);
  std::vector<std::u16string> entries = Walk(list);
  KB::KRegistryMultiString copy(list);
  Check(copy == list);
  list += "x";
  Check(list.GetRawValueLength() == length + 4);
  std::vector<std::u16string> after = Walk(list);
  // An empty entry in the middle ends the walk before the appended text.
  if (after.size() == entries.size() + 1) Check(after.back() == u"x");
  for (size_t i = 0; i < entries.size() && i < after.size(); ++i) Check(after[i] == entries[i]);
  copy += list;
  Check(copy.GetRawValueLength() == length + list.GetRawValueLength() - 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = [] {
    if (PrvInitMemoryManager() != SVC_OK) return false;
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  if (!started || size < 1) return 0;
  if (data[0] % 2 == 0) {
    ReadGuid(std::string(reinterpret_cast<char const*>(data + 1), size - 1));
  } else {
    ReadMultiString(data + 1, size - 1);
  }
  return 0;
}
