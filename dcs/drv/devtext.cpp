// Device texts checked before they reach a driver instance's command line.
#include "devtext.h"

#include <cctype>
#include <cstddef>

// Tests serials against allowed characters without altering them, and empties other device texts
// in place at the first unsuitable character.
uint32_t DrvSerialIsSafe(const char* serial) {
  for (size_t i = 0; serial[i] != 0; ++i) {
    const unsigned char c = static_cast<unsigned char>(serial[i]);
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') continue;
    // So "A B" passes, while " A", "A " and "A  B" return 0; an empty serial returns 1.
    if (c == ' ' && i != 0 && serial[i + 1] != 0 && serial[i + 1] != ' ') continue;
    return 0;
  }
  return 1;
}

void DrvCleanDeviceText(char* text) {
  if (text[0] == '-') {
    text[0] = 0;
    return;
  }
  for (size_t i = 0; text[i] != 0; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\'' || c == '"' || c < 0x20 || c == 0x7F) {
      text[0] = 0;
      return;
    }
  }
}
