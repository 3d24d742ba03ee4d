// Internal text helpers the client's texts share.
#pragma once

#include <cstdint>
#include <cstring>

#include "sup/utf8.h"

// Appends as much of the part as fits the buffer of `size` bytes, ending on a whole character.
inline void PrvAppendText(const char* part, uint32_t size, char* text) {
  const uint32_t used = static_cast<uint32_t>(std::strlen(text));
  if (used + 1 < size) Utf8ncat(text, part, size - used);
}
