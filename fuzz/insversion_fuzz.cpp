// Arbitrary bytes as two version texts, split at the first newline, through the installer
// kit's comparison: a result is a comparison (1) or no version (0), the outcome one of three
// and consistent both ways round, and a text equals itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ins/module.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  // Texts end at their first zero byte, as a script's texts do.
  const std::string a = input.substr(0, split).c_str();
  const std::string b =
      split == std::string::npos ? std::string() : input.substr(split + 1).c_str();

  uint32_t forward = 9;
  uint32_t backward = 9;
  const uint32_t compared = PrvIns_CompareVersionTexts(a.c_str(), b.c_str(), &forward);
  Check(PrvIns_CompareVersionTexts(b.c_str(), a.c_str(), &backward) == compared);
  Check(compared == 0 || compared == 1);
  if (compared == 0) {
    Check(forward == 2 && backward == 2);
  } else {
    Check(forward <= 2 && backward == 2 - forward);
  }
  uint32_t self = 9;
  const uint32_t alone = PrvIns_CompareVersionTexts(a.c_str(), a.c_str(), &self);
  Check(alone == 0 ? self == 2 : self == 1);
  return 0;
}
