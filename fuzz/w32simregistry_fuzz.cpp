// Fuzzes the Win32 stand-in's reading of a registry value from the world's registry file with
// arbitrary text: a value it takes must format into text that reads as the same value, and
// format again into the same text.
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
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  w32sim::RegistryValue value;
  if (!w32sim::ParseRegistryValue(text, &value)) return 0;
  Require(text.size() >= 2 * value.data.size() + value.name.size() + 2);
  const std::string formatted = w32sim::FormatRegistryValue(value.type, value.data, value.name);
  w32sim::RegistryValue again;
  Require(w32sim::ParseRegistryValue(formatted, &again));
  Require(again.type == value.type && again.data == value.data && again.name == value.name);
  Require(w32sim::FormatRegistryValue(again.type, again.data, again.name) == formatted);
  return 0;
}
