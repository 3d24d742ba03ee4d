// Fuzzes the Win32 stand-in's world file reader and its text conversion with arbitrary bytes:
// a file it takes must format back into one that reads as the same file, and every text it
// decodes must come back unit for unit through its encoder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "w32sim_int.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  w32sim::TextFile file;
  if (w32sim::ParseTextFile(bytes, &file)) {
    const std::string formatted = w32sim::FormatTextFile(file);
    w32sim::TextFile again;
    Require(w32sim::ParseTextFile(formatted, &again));
    Require(w32sim::FormatTextFile(again) == formatted);
    Require(again.sections.size() == file.sections.size());
    for (size_t i = 0; i < file.sections.size(); ++i) {
      Require(again.sections[i].name == file.sections[i].name);
      Require(again.sections[i].entries.size() == file.sections[i].entries.size());
      for (size_t k = 0; k < file.sections[i].entries.size(); ++k) {
        Require(again.sections[i].entries[k].key == file.sections[i].entries[k].key);
        Require(again.sections[i].entries[k].value == file.sections[i].entries[k].value);
      }
    }
  }
  std::u16string wide;
  if (w32sim::Utf16FromWtf8(bytes, &wide)) {
    std::u16string back;
    Require(w32sim::Utf16FromWtf8(w32sim::Wtf8FromUtf16(wide), &back));
    Require(back == wide);
  }
  return 0;
}
