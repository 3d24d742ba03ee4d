// Windows layer: text across the Windows boundary, UTF-8 on the library's side and UTF-16 on
// Windows'.
#include <cstring>

#include "oswin_int.h"
#include "sup/convert.h"
#include "sup/status.h"

namespace oswin {

uint32_t WideFromUtf8(const char* text, std::u16string* out) {
  out->clear();
  if (text == nullptr || Utf8Valid(text) == 0) return SVC_BAD_ARGUMENT;
  // Every UTF-8 character takes at least as many bytes as it takes UTF-16 units.
  const size_t capacity = std::strlen(text) + 1;
  out->resize(capacity);
  Utf8ToUtf16(reinterpret_cast<uint16_t*>(out->data()), text, static_cast<uint32_t>(capacity));
  out->resize(std::char_traits<char16_t>::length(out->c_str()));
  return SVC_OK;
}

void Utf8FromWide(const WCHAR* text, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  Utf16ToUtf8(buffer, reinterpret_cast<const uint16_t*>(text), size);
}

}  // namespace oswin
