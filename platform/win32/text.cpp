// The world's file format, the text conversions of the stand-in's calls and its matching of
// names against shell specs.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "w32sim/file.h"
#include "w32sim_int.h"

namespace w32sim {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

bool Unescape(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        out->push_back('\\');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'x': {
        if (i + 2 >= text.size()) return false;
        const int high = HexDigit(text[i + 1]);
        const int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Runs of plain bytes go in one append each: a world's side tables are written whole at every
// change and hold an entry for each file that has any.
void AppendEscaped(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t plain = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte != 0x7F && byte != '\\') continue;
    out->append(text.substr(plain, at - plain));
    plain = at + 1;
    if (byte == '\\') {
      out->append("\\\\");
    } else if (byte == '\r') {
      out->append("\\r");
    } else if (byte == '\n') {
      out->append("\\n");
    } else if (byte == '\t') {
      out->append("\\t");
    } else {
      const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
      out->append(escaped, sizeof escaped);
    }
  }
  out->append(text.substr(plain));
}

}  // namespace

const Section* TextFile::Find(std::string_view name) const {
  for (const Section& section : sections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

std::string TextFile::Value(std::string_view section, std::string_view key,
                            std::string_view fallback) const {
  const Section* found = Find(section);
  if (found != nullptr) {
    for (const Entry& entry : found->entries) {
      if (entry.key == key) return entry.value;
    }
  }
  return std::string(fallback);
}

bool SameSections(const std::vector<Section>& a, const std::vector<Section>& b) {
  const auto sameEntry = [](const Entry& x, const Entry& y) {
    return x.key == y.key && x.value == y.value;
  };
  const auto sameSection = [&sameEntry](const Section& x, const Section& y) {
    return x.name == y.name && std::equal(x.entries.begin(), x.entries.end(), y.entries.begin(),
                                          y.entries.end(), sameEntry);
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameSection);
}

bool ParseTextFile(std::string_view bytes, TextFile* file) {
  file->sections.clear();
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.size() < 3 || line.back() != ']') return false;
      file->sections.push_back({std::string(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0 || file->sections.empty()) return false;
    Entry entry{std::string(line.substr(0, equals)), {}};
    if (!Unescape(line.substr(equals + 1), &entry.value)) return false;
    file->sections.back().entries.push_back(std::move(entry));
  }
  return true;
}

std::string FormatTextFile(const TextFile& file) {
  std::string out;
  for (const Section& section : file.sections) {
    out += '[';
    out += section.name;
    out += "]\n";
    for (const Entry& entry : section.entries) {
      out += entry.key;
      out += '=';
      AppendEscaped(entry.value, &out);
      out += '\n';
    }
  }
  return out;
}

bool Utf16FromWtf8(std::string_view text, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t point = 0;
    size_t length = 0;
    if (lead < 0x80) {
      point = lead;
      length = 1;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      point = lead & 0x1F;
      length = 2;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      point = lead & 0x0F;
      length = 3;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      point = lead & 0x07;
      length = 4;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms and points past U+10FFFF are refused.
    if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF))) {
      return false;
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return true;
}

std::string Wtf8FromUtf16(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t point = text[i];
    if (point >= 0xD800 && point < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      point = 0x10000 + ((point - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (point < 0x80) {
      out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (point >> 6)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }
  return out;
}

std::u16string FoldCase(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

std::string FoldBytes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ParseNumber(std::string_view text, uint32_t* value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The greedy walk goes back to the latest "*" only, so it takes at most name times pattern steps.
bool MatchesWildcards(std::u16string_view name, std::u16string_view pattern) {
  size_t n = 0;
  size_t p = 0;
  size_t star = std::u16string_view::npos;
  size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

}  // namespace w32sim

namespace {

// A name against one pattern: "*" any run of characters, "?" one, ASCII letters in either case.
bool MatchesPattern(std::u16string_view name, std::u16string_view pattern) {
  if (pattern == u"*.*") return true;  // Windows' own reading: every name, with or without a dot
  return w32sim::MatchesWildcards(w32sim::FoldCase(name), w32sim::FoldCase(pattern));
}

}  // namespace

BOOL PathMatchSpecW(LPCWSTR name, LPCWSTR pattern) {
  if (name == nullptr || pattern == nullptr) return FALSE;
  // Patterns are separated by ";", blanks before each one skipped.
  const std::u16string_view all(pattern);
  for (size_t start = 0; start <= all.size();) {
    size_t end = all.find(u';', start);
    if (end == std::u16string_view::npos) end = all.size();
    std::u16string_view one = all.substr(start, end - start);
    while (!one.empty() && one.front() == u' ') one.remove_prefix(1);
    if (!one.empty() && MatchesPattern(name, one)) return TRUE;
    start = end + 1;
  }
  return FALSE;
}
