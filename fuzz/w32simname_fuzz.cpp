// Fuzzes the Win32 stand-in's mapping between a volume's entry names and Windows names, and its
// path reader, with arbitrary bytes: every entry name (bytes without a NUL) must come back byte
// for byte through its Windows name, and every Windows name the mapping takes must come back
// unit for unit, so that no two names of one side meet on the other.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "file_int.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.find('\0') == std::string_view::npos) {
    std::string back;
    Require(w32sim::LinuxName(w32sim::WindowsName(bytes), &back));
    Require(back == bytes);
  }
  // The same bytes as UTF-16 units, read as a path and as one name.
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  std::string name;
  if (w32sim::LinuxName(units, &name)) Require(w32sim::WindowsName(name) == units);
  w32sim::WindowsPath path;
  if (w32sim::ParseWindowsPath(units.c_str(), &path) == 0) {
    for (const std::u16string& entry : path.entries) {
      Require(!entry.empty() && entry != u"." && entry != u"..");
      Require(entry.find_first_of(u"\\/") == std::u16string::npos);
    }
  }
  return 0;
}
