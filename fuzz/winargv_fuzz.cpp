// The Windows build's command line from an argument vector, split again as the system splits a
// command line. The bytes are UTF-16LE units; a zero unit ends each argument, the first being
// the program. A program the join refuses must hold a quote; every line it makes must split
// back into the very vector it was made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "oswinargv.h"
#include "w32sim/spawn.h"
#include "w32sim/win32.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::vector<std::u16string> arguments(1);
  for (size_t at = 0; at + 1 < size; at += 2) {
    const auto unit = static_cast<char16_t>(data[at] | (data[at + 1] << 8));
    if (unit == 0) {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(unit);
    }
  }
  std::u16string line;
  if (!oswin::JoinCommandLine(arguments, &line)) {
    Check(arguments[0].find(u'"') != std::u16string::npos);
    Check(line.empty());
    return 0;
  }
  Check(line.find(u'\0') == std::u16string::npos);
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(line.c_str(), &count);
  Check(split != nullptr);
  Check(static_cast<size_t>(count) == arguments.size());
  for (size_t i = 0; i < arguments.size(); ++i) Check(arguments[i] == split[i]);
  LocalFree(split);
  return 0;
}
