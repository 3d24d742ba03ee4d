// The reparse record's decoding, with every field checked against the bytes returned.
#include "kreparsedata.h"

namespace KB {
namespace ReparseData {

namespace {

constexpr size_t kHeader = 8;         // tag, data length, reserved
constexpr size_t kNameFields = 8;     // four 16-bit offsets and lengths
constexpr size_t kLinkFlags = 4;      // a symbolic link's flags after them
constexpr std::u16string_view kNtPrefix = u"\\??\\";
constexpr std::u16string_view kLongPrefix = u"\\\\?\\";

uint32_t Get(uint8_t const* bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

std::u16string Units(uint8_t const* bytes, size_t count) {
  std::u16string text(count, u'\0');
  for (size_t i = 0; i < count; ++i) {
    text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return text;
}

}  // namespace

Outcome Decode(uint8_t const* bytes, size_t size, uint32_t* tag, std::u16string* target) {
  *tag = 0;
  target->clear();
  if (bytes == nullptr || size < kHeader) return Outcome::kMalformed;
  const uint32_t found = Get(bytes, 0, 4);
  const size_t length = Get(bytes, 4, 2);
  if (kHeader + length > size) return Outcome::kMalformed;
  if ((found & 0x80000000u) == 0 || (found != kMountPointTag && found != kSymbolicLinkTag)) {
    return Outcome::kOther;
  }
  const size_t fixed = kNameFields + (found == kSymbolicLinkTag ? kLinkFlags : 0);
  if (length < fixed) return Outcome::kMalformed;
  // The path buffer: what the data length holds after the fixed fields.
  uint8_t const* names = bytes + kHeader + fixed;
  const size_t room = length - fixed;
  const size_t substituteAt = Get(bytes, 8, 2);
  const size_t substituteLength = Get(bytes, 10, 2);
  const size_t printAt = Get(bytes, 12, 2);
  const size_t printLength = Get(bytes, 14, 2);
  const auto holds = [room](size_t at, size_t count) {
    return at % 2 == 0 && count % 2 == 0 && at <= room && count <= room - at;
  };
  if (!holds(substituteAt, substituteLength) || !holds(printAt, printLength)) {
    return Outcome::kMalformed;
  }
  std::u16string text;
  if (found == kMountPointTag) {
    text = printLength != 0 ? Units(names + printAt, printLength / 2)
                            : Units(names + substituteAt, substituteLength / 2);
  } else {
    // From the print name to its first NUL within the buffer.
    text = Units(names + printAt, (room - printAt) / 2);
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    // What comes before a kernel-form copy of the name; a name that is all kernel form stays.
    const size_t cut = text.find(kNtPrefix);
    if (cut != std::u16string::npos && cut > 0) text.resize(cut);
  }
  if (text.starts_with(kNtPrefix)) text.replace(0, kNtPrefix.size(), kLongPrefix);
  *tag = found;
  *target = std::move(text);
  return Outcome::kDecoded;
}

}  // namespace ReparseData
}  // namespace KB
