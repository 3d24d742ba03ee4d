// Arbitrary bytes as the text of a string: character stepping, cutting, searching, splitting
// and replacing must stay inside the text however malformed its UTF-8 is, the UTF-16 copy must
// stay within its room, and base64 must decode what it encoded.
// The first two bytes pick a position and a separator; the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel_int.h"
#include "sup++/kerror.h"
#include "sup++/kstring.h"
#include "sup/convert.h"
#include "sup/status.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Exercise(KB::KString& text, unsigned int position, unsigned char separator) {
  unsigned int length = text.GetLength();
  Check(text.GetByteSize() == std::strlen(static_cast<char const*>(text)) + 1);
  unsigned int offset = text.ConvertCharacterOffsetToByteOffset(position);
  Check(offset == KB::KString::NOT_FOUND || offset < text.GetByteSize());
  unsigned int found = text.Find(separator, position, false);
  Check(found == KB::KString::NOT_FOUND || found < length);
  Check(text.Left(position).GetLength() <= length);
  Check(text.Right(position).GetLength() <= length);
  Check(text.Mid(position, 3).GetLength() <= 3);
  auto parts = text.Split(separator, ';', false, true);
  Check(parts.first.GetLength() + parts.second.GetLength() <= length);
  Check(!text.SectionVector(separator, true).empty());
  KB::KString copy(text);
  char pattern[2] = {static_cast<char>(separator), 0};
  try {
    copy.Replace(pattern, "<>", position, 4, false);
  } catch (KB::KError const& error) {
    Check(error.GetCcode() == SVC_BAD_ARGUMENT);
  }
  copy.TrimWhiteSpaces();
  try {
    KB::KUtil::StringToNumber<unsigned int>(text, false);
  } catch (KB::KError const& error) {
    Check(error.GetCcode() == SVC_NOT_A_NUMBER);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = PrvInitMemoryManager() == SVC_OK;
  if (!started || size < 2) return 0;
  unsigned int position = data[0] % 16;
  unsigned char separator = data[1];
  std::string bytes(reinterpret_cast<char const*>(data + 2), size - 2);

  KB::KString text(bytes);
  Exercise(text, position, separator);

  if (Utf8Valid(static_cast<char const*>(text)) != 0) {
    // Each character gives at most two UTF-16 units, each unit at most one character back.
    KB::KString back(text.CreateCachedUtf16String());
    Check(back.GetLength() <= 2 * text.GetLength());
  }

  std::string encoded = KB::base64_encode(reinterpret_cast<unsigned char const*>(bytes.data()),
                                          static_cast<unsigned int>(bytes.size()));
  Check(KB::base64_decode(encoded) == bytes);
  KB::base64_decode(bytes);
  return 0;
}
