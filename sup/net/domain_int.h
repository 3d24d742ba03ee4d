// Internal side of the domain list: the check of an address text.
#pragma once

#include <cstdint>

// 0 when every character of the text is a letter, a digit, ".", "-", "_" or ":", else 15.
[[nodiscard]] uint32_t LclCheckNameAddress(const char* address);
