// The strings of the Session Manager's rename value and the pair walk that drops the pairs of
// one path.
#include "kpendingvalue.h"

namespace KB {
namespace PendingValue {

namespace {

// Whether `text` names the path or an entry beneath it.
bool Concerns(std::u16string const& text, std::u16string const& plainPath) {
  const std::u16string plain = PlainPath(text);
  if (plainPath.empty() || !plain.starts_with(plainPath)) return false;
  return plain.size() == plainPath.size() || plain[plainPath.size()] == u'\\';
}

}  // namespace

Strings Parse(uint8_t const* bytes, size_t size) {
  std::u16string units(size / sizeof(char16_t), u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  // The zero unit that ends the whole follows the zero of the last string, or stands alone.
  const size_t count = units.size();
  if (count >= 1 && units[count - 1] == u'\0' && (count == 1 || units[count - 2] == u'\0')) {
    units.pop_back();
  }
  Strings strings;
  for (size_t start = 0; start < units.size();) {
    const size_t end = units.find(u'\0', start);
    if (end == std::u16string::npos) break;
    strings.push_back(units.substr(start, end - start));
    start = end + 1;
  }
  return strings;
}

std::u16string Encode(Strings const& strings) {
  std::u16string units;
  for (std::u16string const& text : strings) {
    units += text;
    units.push_back(u'\0');
  }
  units.push_back(u'\0');
  return units;
}

size_t EncodedBytes(Strings const& strings) {
  size_t bytes = sizeof(char16_t);
  for (std::u16string const& text : strings) bytes += (text.size() + 1) * sizeof(char16_t);
  return bytes;
}

std::u16string PlainPath(std::u16string text) {
  if (text.starts_with(u"!")) text.erase(0, 1);
  if (text.starts_with(u"\\??\\")) text.erase(0, 4);
  if (text.starts_with(u"\\\\?\\")) text.erase(0, 4);
  while (text.size() > 1 && (text.back() == u'\\' || text.back() == u'/')) text.pop_back();
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

Strings KeepPairsNotConcerning(Strings const& strings, std::u16string const& plainPath) {
  Strings kept;
  for (size_t i = 0; i + 1 < strings.size(); i += 2) {
    std::u16string const& source = strings[i];
    std::u16string const& target = strings[i + 1];
    if (source.empty() || Concerns(source, plainPath) || Concerns(target, plainPath)) continue;
    kept.push_back(source);
    kept.push_back(target);
  }
  return kept;
}

}  // namespace PendingValue
}  // namespace KB
