// UTF-8 paths of the agents to the UTF-16 of the Windows calls and back. A unit of a surrogate
// pair's half that stands alone is three bytes of its code point, so every name Windows gives
// comes back as it was.
#pragma once

#include <string>
#include <string_view>

namespace utl {

std::u16string Wide(std::string_view text);
std::string Narrow(std::u16string_view text);

}  // namespace utl
