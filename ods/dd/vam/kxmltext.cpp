// What the XML parser may be handed (kxmltext.h).
#include "kxmltext.h"

#include <cstring>

#include "sup/convert.h"

namespace vam {

namespace {

// Whether no element of the text lies deeper than the limit; the documents the product reads
// nest a few levels. Comments, sections and processing instructions are passed over and quoted
// attribute values may hold '>' and "/>"; where the text stops being a document the scan stops,
// as the parser does.
bool NestedWithin(char const* text, unsigned limit) {
  unsigned depth = 0;
  for (char const* at = std::strchr(text, '<'); at != nullptr; at = std::strchr(at, '<')) {
    if (std::strncmp(at, "<!--", 4) == 0 || std::strncmp(at, "<![CDATA[", 9) == 0 || at[1] == '?' ||
        at[1] == '!') {
      char const* end = std::strncmp(at, "<!--", 4) == 0        ? std::strstr(at + 4, "-->")
                        : std::strncmp(at, "<![CDATA[", 9) == 0 ? std::strstr(at + 9, "]]>")
                                                                : std::strchr(at + 1, '>');
      if (end == nullptr) return true;
      at = end + 1;
      continue;
    }
    const bool closing = at[1] == '/';
    char const* end = at + 1;
    for (char quote = 0; *end != 0 && (quote != 0 || *end != '>'); ++end) {
      if (quote == 0 && (*end == '"' || *end == '\'')) {
        quote = *end;
      } else if (*end == quote) {
        quote = 0;
      }
    }
    if (*end == 0) return true;
    if (closing) {
      if (depth > 0) --depth;
    } else if (end[-1] != '/' && ++depth > limit) {
      return false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

bool IsParsableXml(char const* text, unsigned depthLimit) {
  return Utf8Valid(text) != 0 && NestedWithin(text, depthLimit);
}

}  // namespace vam
