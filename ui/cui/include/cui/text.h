// Text fields of the console window library: a multi-line UTF-8 text edited in place in the
// caller's buffer, scrolled both ways within the field.
#pragma once

#include <cstdint>

#include "cui/form.h"

inline constexpr uint32_t WIN_TEXT_GROWTH = 8192;

// The buffer holds at most `capacity` bytes of text and its terminator; a capacity of 0 is the
// text's length in characters + 8,192, which the caller's buffer must then hold. Control bytes
// other than line feeds are dropped from the text at once.
WIN_STATUS WinAddTextToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                            int32_t column, int32_t height, int32_t width, uint32_t capacity,
                            char* buffer);
