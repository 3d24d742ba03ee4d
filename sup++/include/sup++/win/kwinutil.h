// Recurring Windows chores of the Windows classes (the Windows build alone): path forms, GUID
// values and their text form. Texts are UTF-8; failures throw KB::KError.
#pragma once

#include <cstdint>

#include "sup++/kstring.h"
#include "winapi.h"

namespace KB {
namespace KWinUtil {

// One GUID in the Windows layout; the null GUID has all 16 bytes zero.
class KB_EXPORT KWinGuid {
 public:
  KWinGuid();
  KWinGuid(uint32_t first, uint16_t second, uint16_t third, uint8_t b0, uint8_t b1, uint8_t b2,
           uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7);
  explicit KWinGuid(GUID const* guid);
  KWinGuid(GUID const& guid);  // NOLINT(google-explicit-constructor): a GUID is one
  // GuidFromString of the text; throws as it does.
  explicit KWinGuid(KString const& text);

  KWinGuid& operator=(GUID const& guid);
  operator GUID() const;  // NOLINT(google-explicit-constructor)

  bool IsNull() const;
  void Clear();
  KString GetString() const;

 private:
  GUID m_guid;
};
static_assert(sizeof(KWinGuid) == 16);

// "\\?\" in front of the path, unless it is shorter than two characters or begins with two
// backslashes already ("\\?\", "\\.\" or a UNC path).
KB_EXPORT KString PrependLongPathPrefix(KString const& path);

// The 36 upper-case characters 6B29FC40-CA47-1067-B31D-00DD010662DA, no braces.
KB_EXPORT KString GuidToString(GUID const& guid);
// Eight, four, four, four and twelve hexadecimal digits joined by "-", bare or in one pair of
// braces. The empty text throws CRITICAL/176, any other text that is not such a GUID SUP_EXC/176.
KB_EXPORT GUID GuidFromString(KString const& text);
// The text form of a new GUID; a failure of CoCreateGuid throws CRITICAL with its COM result.
KB_EXPORT KString GetGuidString();

}  // namespace KWinUtil
}  // namespace KB
