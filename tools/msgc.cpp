// msgc: the message catalog compiler. Turns one catalog source table into the .msg file that
// the support library's message loader reads, and on request into a C++ header with the
// resident texts of its first language, for programs that must name a message while no
// catalog can be loaded.
//
// Usage: msgc <source> <catalog.msg> [<texts.h>]
//
// Source syntax, one item per line (UTF-8):
//   # comment                      ignored, as are blank lines
//   group <number>                 the catalog's message group; message numbers may then also
//                                  be written as whole message ids (group in bits 16 and up)
//   language <name>                starts the texts of a language (one to three ASCII letters);
//                                  the first language is entry 0, the fallback of the loader
//   <number><TAB><text>            resident message <number> (0 to 0x7FFF)
//   <number> loadable<TAB><text>   loadable message <number>, read from the file on demand
//                                  (message number <number> | 0x8000)
//   <number> [loadable]            the same with an empty text
// Numbers are decimal or 0x-hexadecimal. In texts \n, \r, \t, \s and \\ stand for line feed,
// carriage return, tab, space (for a text that ends in one) and backslash; every other
// character stands for itself.
// A translated text takes the same arguments as the English one (the language "eng", or the
// first when there is none): every field of the one has its match in the other by argument
// index and by the kind of argument the formatter reads for it, in whatever order.
//
// Catalog file (all numbers unsigned 32-bit little-endian, offsets from the start of file):
//   0     512   identification text, not read by the loader
//   512   4     N: resident messages per language (entries of each resident offset table)
//   516   4     M: loadable messages per language
//   520   4     0
//   524   1024  32 language entries of 32 bytes:
//                 +0 used (1), +4 name (three letters and NUL), +8 resident text area offset,
//                 +12 its size, +16 loadable text area offset, +20 its size,
//                 +24 resident offset table offset, +28 loadable offset table offset
//   then per language: resident offset table (N), loadable offset table (M), resident text
//   area, loadable text area. Texts are NUL-terminated. A resident table entry of 0 means no
//   message: the resident area starts with an empty byte so that no text starts at 0. Missing
//   loadable messages point at the marker "*BADMID*" at the start of the loadable area.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kIdentSize = 512;
constexpr uint32_t kCountsOffset = 512;
constexpr uint32_t kEntriesOffset = 524;
constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kMaxLanguages = 32;
constexpr uint32_t kHeaderSize = kEntriesOffset + kMaxLanguages * kEntrySize;
constexpr uint32_t kLoadableBit = 0x8000;
constexpr uint32_t kMaxGroup = 255;
constexpr char kMissingLoadable[] = "*BADMID*";
constexpr uint32_t kArgumentSlots = 32;

static_assert(kHeaderSize == 1548);

struct Language {
  std::string name;
  std::map<uint32_t, std::string> resident;
  std::map<uint32_t, std::string> loadable;
  std::map<uint32_t, size_t> residentLines;  // where each text was given
  std::map<uint32_t, size_t> loadableLines;
};

struct Catalog {
  std::optional<uint32_t> group;
  std::vector<Language> languages;
};

class SourceError {
 public:
  SourceError(size_t line, std::string text) : line_(line), text_(std::move(text)) {}
  size_t line() const { return line_; }
  const std::string& text() const { return text_; }

 private:
  size_t line_;
  std::string text_;
};

std::optional<uint32_t> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  size_t start = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start = 2;
  }
  uint64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Checks the UTF-8 encoding: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& text) {
  struct Form {
    unsigned char first;
    unsigned char last;
    size_t extra;
    uint32_t minimum;
  };
  constexpr Form kForms[] = {
      {0xC2, 0xDF, 1, 0x80}, {0xE0, 0xEF, 2, 0x800}, {0xF0, 0xF4, 3, 0x10000}};
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const Form* form = nullptr;
    for (const Form& candidate : kForms) {
      if (lead >= candidate.first && lead <= candidate.last) form = &candidate;
    }
    if (form == nullptr || text.size() - i <= form->extra) return false;
    uint32_t code = lead & (0x3F >> form->extra);
    for (size_t k = 1; k <= form->extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < form->minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += form->extra + 1;
  }
  return true;
}

std::string Unescape(const std::string& text, size_t line) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') throw SourceError(line, "NUL byte in text");
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) throw SourceError(line, "backslash at the end of the text");
    switch (text[i]) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 's':
        out.push_back(' ');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        throw SourceError(line, std::string("unknown escape \\") + text[i]);
    }
  }
  if (!IsUtf8(out)) throw SourceError(line, "text is not valid UTF-8");
  return out;
}

bool IsLanguageName(const std::string& name) {
  if (name.empty() || name.size() > 3) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// A message number of the source: bare, or a whole message id of the declared group.
uint32_t MessageNumber(const Catalog& catalog, const std::string& text, size_t line) {
  std::optional<uint32_t> value = ParseNumber(text);
  if (!value) throw SourceError(line, "bad message number '" + text + "'");
  uint32_t number = *value;
  if (number > 0xFFFF) {
    if (!catalog.group || (number >> 16) != *catalog.group) {
      throw SourceError(line, "message id '" + text + "' is not of the catalog's group");
    }
    number &= 0xFFFF;
  }
  if (number & kLoadableBit) {
    throw SourceError(line, "message number '" + text + "' has bit 0x8000: write 'loadable'");
  }
  return number;
}

void ParseDirective(Catalog& catalog, const std::string& keyword, const std::string& value,
                    size_t line) {
  if (keyword == "group") {
    std::optional<uint32_t> group = ParseNumber(value);
    if (!group || *group == 0 || *group > kMaxGroup) throw SourceError(line, "bad group");
    if (catalog.group) throw SourceError(line, "group given twice");
    catalog.group = *group;
    return;
  }
  if (!IsLanguageName(value)) throw SourceError(line, "bad language name '" + value + "'");
  for (const Language& language : catalog.languages) {
    if (language.name == value) throw SourceError(line, "language '" + value + "' given twice");
  }
  if (catalog.languages.size() == kMaxLanguages) throw SourceError(line, "too many languages");
  catalog.languages.push_back(Language{value, {}, {}, {}, {}});
}

void ParseMessage(Catalog& catalog, const std::string& key, const std::string& rawText,
                  size_t line) {
  if (catalog.languages.empty()) throw SourceError(line, "message before any 'language'");
  std::istringstream words(key);
  std::string numberText;
  std::string kind;
  std::string extra;
  words >> numberText >> kind >> extra;
  if (!extra.empty() || (!kind.empty() && kind != "loadable")) {
    throw SourceError(line, "expected '<number>' or '<number> loadable' before the tab");
  }
  uint32_t number = MessageNumber(catalog, numberText, line);
  Language& language = catalog.languages.back();
  auto& table = kind.empty() ? language.resident : language.loadable;
  if (!table.emplace(number, Unescape(rawText, line)).second) {
    throw SourceError(line, "message " + numberText + " given twice");
  }
  (kind.empty() ? language.residentLines : language.loadableLines)[number] = line;
}

// ---- Fields of a text, as the formatter reads them ----

// A field: the argument index it reads and the kind of argument (a letter per kind).
using Field = std::pair<uint32_t, char>;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

uint32_t ReadNumber(const std::string& text, size_t& at) {
  uint32_t value = 0;
  while (at < text.size() && IsDigit(text[at])) {
    value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(text[at++] - '0'), 0xFFFF);
  }
  return value;
}

// The argument kind of a conversion letter with its size letter; 0 for no conversion.
char ArgumentKind(char letter, char size) {
  bool wide = size == 'w' || size == 'W';
  // "l" makes every integer field read a long, whatever it prints.
  bool isLong = size == 'l' || size == 'L';
  switch (letter) {
    case 'd':
    case 'D':
    case 'u':
    case 'U':
    case 'i':
    case 'I':
      if (size == 'n' || size == 'N') return 'n';
      return wide || isLong ? 'w' : 'd';
    case 'x':
    case 'X':
    case 'e':
      return isLong ? 'w' : 'd';
    case 'f':
    case 'F':
      return wide ? 'F' : 'f';
    case 'p':
    case 'P':
      return 'p';
    case 'c':
    case 'C':
      return isLong ? 'w' : 'c';
    case 's':
    case 'S':
    case 't':
    case 'T':
      return 's';
    case 'g':
    case 'G':
      return 'g';
    case 'h':
    case 'H':
      return 'h';
    case 'm':
    case 'M':
      return isLong ? 'w' : 'm';
    case 'a':
    case 'A':
      return 'a';
    default:
      return 0;
  }
}

// "%" [flags] [index ":"] [width] ["." precision] [size letter] conversion letter; "%%" is a
// percent sign.
std::multiset<Field> FieldsOf(const std::string& text) {
  std::multiset<Field> fields;
  uint32_t next = 0;
  size_t at = 0;
  while ((at = text.find('%', at)) != std::string::npos) {
    if (++at < text.size() && text[at] == '%') {
      ++at;
      continue;
    }
    while (at < text.size() && std::strchr("-+ !0", text[at]) != nullptr && text[at] != '\0' &&
           !(text[at] == '0' && at + 1 < text.size() && text[at + 1] == ':')) {
      ++at;
    }
    bool haveNumber = at < text.size() && IsDigit(text[at]);
    uint32_t number = haveNumber ? ReadNumber(text, at) : 0;
    bool haveIndex = false;
    if (at < text.size() && text[at] == ':') {
      haveIndex = haveNumber;
      ReadNumber(text, ++at);
    }
    if (at < text.size() && text[at] == '.') ReadNumber(text, ++at);
    char size = 0;
    if (at < text.size() && std::strchr("lLnNwW", text[at]) != nullptr) size = text[at++];
    if (at >= text.size()) break;
    char kind = ArgumentKind(text[at], size);
    if (kind == 0) continue;
    ++at;
    uint32_t index = haveIndex ? number : next++;
    // The formatter has 32 argument slots; a field beyond them reads nothing.
    if (index < kArgumentSlots) fields.emplace(index, kind);
  }
  return fields;
}

const Language& EnglishOf(const Catalog& catalog) {
  for (const Language& language : catalog.languages) {
    if (language.name.size() == 3 && std::tolower(language.name[0]) == 'e' &&
        std::tolower(language.name[1]) == 'n' && std::tolower(language.name[2]) == 'g') {
      return language;
    }
  }
  return catalog.languages.front();
}

void CheckTable(const std::map<uint32_t, std::string>& english,
                const std::map<uint32_t, std::string>& translated,
                const std::map<uint32_t, size_t>& lines, const std::string& name) {
  for (const auto& [number, text] : translated) {
    auto original = english.find(number);
    if (original == english.end() || FieldsOf(original->second) == FieldsOf(text)) continue;
    throw SourceError(lines.at(number), "message " + std::to_string(number) + " of language '" +
                                            name + "' has other fields than the English text");
  }
}

void CheckTranslations(const Catalog& catalog) {
  const Language& english = EnglishOf(catalog);
  for (const Language& language : catalog.languages) {
    if (&language == &english) continue;
    CheckTable(english.resident, language.resident, language.residentLines, language.name);
    CheckTable(english.loadable, language.loadable, language.loadableLines, language.name);
  }
}

Catalog Parse(std::istream& in) {
  Catalog catalog;
  std::string line;
  size_t lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    if (tab != std::string::npos) {
      ParseMessage(catalog, line.substr(0, tab), line.substr(tab + 1), lineNumber);
      continue;
    }
    std::istringstream words(line);
    std::string keyword;
    std::string value;
    std::string extra;
    words >> keyword >> value >> extra;
    if (ParseNumber(keyword)) {
      ParseMessage(catalog, line, "", lineNumber);
      continue;
    }
    if ((keyword != "group" && keyword != "language") || value.empty() || !extra.empty()) {
      throw SourceError(lineNumber, "expected 'group <number>', 'language <name>' or a message");
    }
    ParseDirective(catalog, keyword, value, lineNumber);
  }
  if (catalog.languages.empty()) throw SourceError(lineNumber, "no language in the source");
  CheckTranslations(catalog);
  return catalog;
}

class Image {
 public:
  explicit Image(uint32_t size) : bytes_(size, 0) {}

  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  void PutU32(uint32_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }

  void PutText(uint32_t offset, const std::string& text) {
    std::memcpy(bytes_.data() + offset, text.data(), text.size());
  }

  // Room for `count` bytes at the end, starting on a 4-byte boundary; returns its offset.
  uint32_t Reserve(uint64_t count) {
    uint64_t start = (bytes_.size() + 3) & ~uint64_t{3};
    if (start + count > UINT32_MAX) throw std::length_error("catalog larger than 4 GiB");
    bytes_.resize(start + count, 0);
    return static_cast<uint32_t>(start);
  }

  // Appends NUL-terminated texts; returns the offset of each within the area.
  std::map<uint32_t, uint32_t> AppendArea(const std::map<uint32_t, std::string>& texts,
                                          const std::string& lead, uint32_t* start,
                                          uint32_t* size) {
    uint64_t total = lead.size() + 1;
    for (const auto& [number, text] : texts) total += text.size() + 1;
    *start = Reserve(total);
    *size = static_cast<uint32_t>(total);
    PutText(*start, lead);
    uint32_t at = static_cast<uint32_t>(lead.size() + 1);
    std::map<uint32_t, uint32_t> offsets;
    for (const auto& [number, text] : texts) {
      PutText(*start + at, text);
      offsets[number] = at;
      at += static_cast<uint32_t>(text.size() + 1);
    }
    return offsets;
  }

 private:
  std::vector<uint8_t> bytes_;
};

uint32_t CountOf(const Catalog& catalog, bool loadable) {
  uint32_t count = 0;
  for (const Language& language : catalog.languages) {
    const auto& table = loadable ? language.loadable : language.resident;
    if (!table.empty()) count = std::max(count, table.rbegin()->first + 1);
  }
  return count;
}

void WriteLanguage(Image& image, uint32_t index, const Language& language, uint32_t n, uint32_t m) {
  uint32_t residentTable = image.Reserve(uint64_t{n} * 4);
  uint32_t loadableTable = image.Reserve(uint64_t{m} * 4);
  uint32_t residentArea = 0;
  uint32_t residentSize = 0;
  auto resident = image.AppendArea(language.resident, "", &residentArea, &residentSize);
  uint32_t loadableArea = 0;
  uint32_t loadableSize = 0;
  auto loadable =
      image.AppendArea(language.loadable, kMissingLoadable, &loadableArea, &loadableSize);
  for (const auto& [number, offset] : resident) image.PutU32(residentTable + 4 * number, offset);
  for (const auto& [number, offset] : loadable) image.PutU32(loadableTable + 4 * number, offset);

  uint32_t entry = kEntriesOffset + index * kEntrySize;
  image.PutU32(entry + 0, 1);
  image.PutText(entry + 4, language.name);
  image.PutU32(entry + 8, residentArea);
  image.PutU32(entry + 12, residentSize);
  image.PutU32(entry + 16, loadableArea);
  image.PutU32(entry + 20, loadableSize);
  image.PutU32(entry + 24, residentTable);
  image.PutU32(entry + 28, loadableTable);
}

Image Build(const Catalog& catalog, const std::string& title) {
  Image image(kHeaderSize);
  std::string ident = "Message catalog " + title + "\r\n\x1A";
  image.PutText(0, ident.substr(0, kIdentSize - 1));
  uint32_t n = CountOf(catalog, false);
  uint32_t m = CountOf(catalog, true);
  image.PutU32(kCountsOffset, n);
  image.PutU32(kCountsOffset + 4, m);
  for (uint32_t i = 0; i < catalog.languages.size(); ++i) {
    WriteLanguage(image, i, catalog.languages[i], n, m);
  }
  return image;
}

// Written beside the target and renamed over it, so a failed run never leaves half a file.
bool WriteFile(const std::string& path, const char* bytes, size_t size) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes, static_cast<std::streamsize>(size));
    out.flush();
    if (!out) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// A C++ string literal of the text: printable ASCII as itself, every other byte in octal.
std::string Literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

// The header's namespace is the catalog's name: the source's base name without extension.
std::string TextsHeader(const Catalog& catalog, const std::string& sourceName) {
  std::string name = sourceName.substr(0, sourceName.find('.'));
  const Language& first = catalog.languages.front();
  std::ostringstream out;
  out << "// Generated by msgc from " << sourceName << ": the resident texts of language \""
      << first.name << "\", by message number.\n"
      << "#pragma once\n\n#include <cstdint>\n\nnamespace msgc_" << name << " {\n\n"
      << "struct Text {\n  uint32_t number;\n  const char* text;\n};\n\n"
      << "inline constexpr Text kTexts[] = {\n";
  for (const auto& [number, text] : first.resident) {
    out << "    {" << number << "u, " << Literal(text) << "},\n";
  }
  out << "};\n\n}  // namespace msgc_" << name << "\n";
  return out.str();
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: msgc <source> <catalog.msg> [<texts.h>]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << argv[1] << ": cannot open: " << std::strerror(errno) << "\n";
    return 1;
  }
  try {
    Catalog catalog = Parse(in);
    Image image = Build(catalog, BaseName(argv[2]));
    if (!WriteFile(argv[2], reinterpret_cast<const char*>(image.bytes().data()), image.size())) {
      std::cerr << argv[2] << ": cannot write: " << std::strerror(errno) << "\n";
      return 1;
    }
    const std::string header = argc == 4 ? TextsHeader(catalog, BaseName(argv[1])) : "";
    if (argc == 4 && !WriteFile(argv[3], header.data(), header.size())) {
      std::cerr << argv[3] << ": cannot write: " << std::strerror(errno) << "\n";
      return 1;
    }
  } catch (const SourceError& error) {
    std::cerr << argv[1] << ":" << error.line() << ": " << error.text() << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << argv[1] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
