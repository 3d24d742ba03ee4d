// The record pages' shared pieces: a text field over a text of a property record, shown from a
// copy of its own so the record keeps its bytes as read until the user changes the text.
#pragma once

#include <cstdint>
#include <cstring>

#include "chint.h"

// A text of `Size` bytes at an offset of a record. The field edits `text`; `read` keeps what was
// shown first, so an untouched text goes back as it came, terminated or not.
template <uint32_t Size>
struct CadRecordText {
  char text[Size];
  char read[Size];

  // The record's text, used within its field and cut at the field's end when unterminated.
  void Load(const uint8_t* record, uint32_t at) {
    PrvCopyText(text, reinterpret_cast<const char*>(record + at), Size);
    std::memcpy(read, text, Size);
  }
  bool Changed() const { return std::strcmp(text, read) != 0; }
  // A changed text fills its field, zeros after it; an unchanged one leaves the field as read.
  void Store(uint8_t* record, uint32_t at) const {
    if (!Changed()) return;
    std::memset(record + at, 0, Size);
    std::memcpy(record + at, text, strnlen(text, Size - 1));
  }
};
