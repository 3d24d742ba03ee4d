// Text inspector: shows how the support library measures, converts and formats each
// argument (characters, bytes, display columns and UTF-16 units).
#include <cstdio>

#include "sup/convert.h"
#include "sup/format.h"
#include "sup/utf16.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kMaxUnits = 1024;

void Describe(const char* text) {
  uint16_t wide[kMaxUnits];
  Utf8ToUtf16(wide, text, kMaxUnits);
  char units[kMaxUnits * 5 + 1] = "";
  uint32_t used = 0;
  for (uint32_t i = 0; wide[i] != 0 && used + 6 < sizeof units; ++i) {
    used += Txtsnprintf(units + used, sizeof units - used, i == 0 ? "%4.4X" : " %4.4X",
                        static_cast<uint32_t>(wide[i])) - 1;
  }
  char line[8192];
  Txtsnprintf(line, sizeof line, "\"%s\": %d characters, %d bytes, %d columns, UTF-16 [%s]", text,
              Utf8len(text), Utf8size(text), Utf8dsplen(text), units);
  std::puts(line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("usage: krlintxt TEXT...");
    Describe("abc \xE3\x80\x81 \xF0\x9F\x98\x80");
    return 0;
  }
  for (int i = 1; i < argc; ++i) Describe(argv[i]);
  return 0;
}
