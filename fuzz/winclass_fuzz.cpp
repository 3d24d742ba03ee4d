// Texts and raw values the Windows classes read from outside: a GUID's text form (profiles,
// XML files), a multi-string value's raw bytes (hives from media), and recorded paths (backup
// catalogs) through the volume-name reader and Windows PE's restore map. The first byte picks
// the reader; the rest is its input. A GUID read back must give its own text again; a raw value
// must walk inside its buffer, end in its zero units, and keep its entries when appended to; a
// path's volume must begin it, and a mapped path must begin with a restore path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_int.h"
#include "kwin_int.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinpeutil.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"

// The fuzzed process has no Windows global object, so no snapshot device is registered (the
// Windows build's own definition lives with that object).
bool KB::FindRegisteredSnapshot(KB::KString const&, KB::KString&) {
  return false;
}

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

void ReadPath(std::string const& text) {
  const KB::KString path(text);
  KB::KString volume;
  try {
    volume = KB::KWinUtil::GetVolumeFromPath(path, nullptr);
  } catch (KB::KError const& error) {
    Check(error.GetOriginalCcode() == 205);
    return;
  }
  const KB::KString rest = KB::KWinUtil::RemoveVolumeFromPath(path);
  // Lengths are compared in the UTF-16 form the parts are cut from: bytes that are no UTF-8
  // come back as replacement characters, so counts of the UTF-8 texts need not agree.
  const size_t whole = KB::WideText(path).size();
  const size_t tail = KB::WideText(rest).size();
  Check(tail <= whole);
  // A path with neither a volume prefix nor a separator after it keeps its text.
  Check(rest == path || tail + KB::WideText(volume).size() <= whole);

  KB::KWinpeUtil pe;
  pe.SetWinpeMode();
  pe.AddWinpeRestoreMap("C:\\", "E:\\");
  try {
    // A recorded path's volume is read again with its separator, which may end the text
    // Windows gets elsewhere when the path holds bytes that are no UTF-8.
    pe.AddWinpeRestoreMap(path, "F:\\");
  } catch (KB::KError const& error) {
    Check(error.GetOriginalCcode() == 205);
    return;
  }
  try {
    // Unchanged only as a volume GUID path, which its UTF-16 form, the one Windows is given,
    // shows; read back as UTF-8 that form can lose units of bytes that are no UTF-8.
    const KB::KString mapped = pe.MapWinpeRestorePath(path);
    const std::string result = static_cast<char const*>(mapped);
    const std::u16string wide = KB::WideText(path);
    Check(result.rfind("E:", 0) == 0 || result.rfind("F:", 0) == 0 ||
          (mapped == path && wide.find(u"\\\\?\\Volume") != std::u16string::npos));
  } catch (KB::KError const& error) {
    Check(error.GetOriginalCcode() == 126);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = [] {
    if (PrvInitMemoryManager() != SVC_OK) return false;
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  if (!started || size < 1) return 0;
  const std::string rest(reinterpret_cast<char const*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      ReadGuid(rest);
      break;
    case 1:
      ReadMultiString(data + 1, size - 1);
      break;
    default:
      ReadPath(rest);
      break;
  }
  return 0;
}
