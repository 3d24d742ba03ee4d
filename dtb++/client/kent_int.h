// Shared helpers of the catalog class client: texts copied into fixed fields with whole
// characters, and secrets wiped from the buffers that held them.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstring>

#include "sup/secret.h"

namespace DTB {

// Bytes of `text` that fit a field of `room` bytes with its terminator, ending on a whole
// UTF-8 character.
inline std::size_t FitUtf8(char const* text, std::size_t room) {
  if (room == 0) return 0;
  std::size_t length = std::strlen(text);
  if (length < room) return length;
  length = room - 1;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0u) == 0x80u) --length;
  return length;
}

// Clears the field, then copies what fits of the text with its terminator.
inline void PutField(unsigned char* field, std::size_t room, char const* text) {
  std::memset(field, 0, room);
  std::memcpy(field, text, FitUtf8(text, room));
}

// Wipes a buffer of secrets: the support library's wipe.
inline void Wipe(void* buffer, std::size_t size) {
  PrvWipeSecret(buffer, size);
}

}  // namespace DTB
