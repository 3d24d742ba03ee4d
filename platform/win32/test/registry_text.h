// The text of a stand-in world's "registry" file for the tests that write one: key sections
// with their values, each value's data as the hex digits of its bytes (UTF-16LE for texts).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace registry_text {

struct Value {
  std::string name;
  uint32_t type;
  std::string hex;
};

// A text's UTF-16LE units and its terminator as hex digits; with `list` one more terminator,
// which ends a multi-string.
inline std::string WideHex(const std::u16string& text, bool list = false) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::u16string units = text + u'\0';
  if (list) units += u'\0';
  std::string out;
  for (const char16_t unit : units) {
    for (const int byte : {unit & 0xFF, unit >> 8}) {
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 15]);
    }
  }
  return out;
}

inline std::string DwordHex(uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const uint32_t byte = (value >> (8 * i)) & 0xFF;
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

// Backslashes as the world's files escape them.
inline std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

inline Value Text(const std::string& name, const std::u16string& text) {
  return {name, 1, WideHex(text)};
}

inline Value Number(const std::string& name, uint32_t value) {
  return {name, 4, DwordHex(value)};
}

inline Value List(const std::string& name, const std::u16string& strings) {
  return {name, 7, WideHex(strings, true)};
}

// A key's section: its full path ("HKEY_LOCAL_MACHINE\SOFTWARE") and values.
inline std::string Key(const std::string& path, const std::vector<Value>& values = {}) {
  std::string section = "[key]\npath=" + Escaped(path) + "\n";
  for (const Value& value : values) {
    section += "value=" + std::to_string(value.type) + "\\t" + value.hex + "\\t" +
               Escaped(value.name) + "\n";
  }
  return section;
}

}  // namespace registry_text
