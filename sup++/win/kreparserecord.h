// The reading of a reparse record's bytes, apart from the control that returns them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sup++/kstring.h"

namespace KB {
namespace KFileUtil {

// The tag and target of the `returned` bytes of a record, as GetReparseInfo gives them; 36
// where a length or name leaves the bytes.
void ParseReparseRecord(uint8_t const* bytes, size_t returned, unsigned long& tag, KString& target);

}  // namespace KFileUtil
}  // namespace KB
