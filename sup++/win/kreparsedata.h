// A reparse record as FSCTL_GET_REPARSE_POINT returns it, decoded apart from the device call so
// that arbitrary bytes can be judged on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace KB {
namespace ReparseData {

constexpr uint32_t kMountPointTag = 0xA0000003;
constexpr uint32_t kSymbolicLinkTag = 0xA000000C;

enum class Outcome {
  kDecoded,   // the tag and target of a junction, mounted folder or symbolic link
  kOther,     // a record that is whole but of another tag (or not Microsoft's): tag 0, no target
  kMalformed  // a count, length, offset or name that the returned bytes do not hold
};

// Decodes the `size` bytes returned: every length and offset is checked against them. A
// junction's target is its print name, or its substitute name where the print name is empty; a
// symbolic link's is the text from the print name's offset to its first NUL, cut before a
// "\??\" it holds. A leading "\??\" becomes "\\?\".
Outcome Decode(uint8_t const* bytes, size_t size, uint32_t* tag, std::u16string* target);

}  // namespace ReparseData
}  // namespace KB
