// Windows layer: an argument vector joined into one command line that splits back into the same
// vector.
#include "oswinargv.h"

namespace {

bool NeedsQuotes(const std::u16string& argument) {
  return argument.empty() || argument.find_first_of(u" \t\n\v\"") != std::u16string::npos;
}

void AppendQuoted(const std::u16string& argument, std::u16string* line) {
  *line += u'"';
  size_t backslashes = 0;
  for (const char16_t unit : argument) {
    if (unit == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes stand for themselves unless a quote follows them.
    line->append(unit == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
    backslashes = 0;
    *line += unit;
  }
  // Those before the closing quote are doubled so that it still closes.
  line->append(backslashes * 2, u'\\');
  *line += u'"';
}

}  // namespace

bool oswin::JoinCommandLine(const std::vector<std::u16string>& arguments, std::u16string* line) {
  if (arguments.empty() || arguments[0].find(u'"') != std::u16string::npos) return false;
  std::u16string joined = u"\"" + arguments[0] + u"\"";
  for (size_t i = 1; i < arguments.size(); ++i) {
    joined += u' ';
    if (NeedsQuotes(arguments[i])) {
      AppendQuoted(arguments[i], &joined);
    } else {
      joined += arguments[i];
    }
  }
  *line = std::move(joined);
  return true;
}
