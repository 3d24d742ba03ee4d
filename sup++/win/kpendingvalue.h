// The strings of a "PendingFileRenameOperations" value and the pair walk over them, apart from
// the registry so that a value's raw bytes can be judged on their own. A REG_MULTI_SZ value is
// UTF-16LE strings, each ended by one zero unit, the whole ended by one more; an empty string
// is a zero unit of its own, so empty targets keep their place among the pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KB {
namespace PendingValue {

using Strings = std::vector<std::u16string>;

// The strings of a value's raw bytes, up to the last whole one: an odd last byte and a tail
// without its zero unit (another program's torn write) are left out.
Strings Parse(uint8_t const* bytes, size_t size);
// The raw bytes of the strings, the whole ended by its zero unit.
std::u16string Encode(Strings const& strings);
// The size in bytes that Encode gives.
size_t EncodedBytes(Strings const& strings);

// A path of a value's string, or of a caller, as RemovePath compares them: without the rename
// mark, the NT or long-path prefix and trailing separators, ASCII letters in upper case.
std::u16string PlainPath(std::u16string text);
// The pairs, source then target, that neither have an empty source nor name `plainPath` (a
// PlainPath) or an entry beneath it, in their order; a string without its partner is dropped.
Strings KeepPairsNotConcerning(Strings const& strings, std::u16string const& plainPath);

}  // namespace PendingValue
}  // namespace KB
