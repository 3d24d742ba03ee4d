// Restore targets of the Exchange agent (exctarget.h).
#include "exctarget.h"

namespace {

bool IsSeparator(char16_t unit) {
  return unit == u'\\' || unit == u'/';
}

// Refuses control characters, zero among them, and the characters Windows does not allow in file
// names. Both separators are included, so a component cannot hide a further path level.
bool IsForbidden(char16_t unit) {
  if (unit < 0x20) return true;
  switch (unit) {
    case u'\\':
    case u'/':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
      return true;
    default:
      return false;
  }
}

bool IsLetter(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z');
}

}  // namespace

bool ExcIsPlainComponent(std::u16string_view name) {
  if (name.empty()) return false;
  // Names made of dots and blanks alone, such as "." and "..", are refused; ".a" passes.
  bool onlyDotsAndBlanks = true;
  for (const char16_t unit : name) {
    if (IsForbidden(unit)) return false;
    if (unit != u'.' && unit != u' ') onlyDotsAndBlanks = false;
  }
  return !onlyDotsAndBlanks;
}

// The view points into the caller's `path`; a path ending in a separator gives an empty one.
std::u16string_view ExcFileNameOf(std::u16string_view path) {
  size_t at = path.size();
  while (at > 0 && !IsSeparator(path[at - 1])) --at;
  return path.substr(at);
}

bool ExcIsPlainRelative(std::u16string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = start;
    while (end < path.size() && path[end] != u'\\') ++end;
    // Doubled, leading or trailing backslashes leave an empty component and fail here: "a\b"
    // passes, "a\" does not.
    if (!ExcIsPlainComponent(path.substr(start, end - start))) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

bool ExcIsBeneath(std::u16string_view folder, std::u16string_view path) {
  // The closing separator keeps "C:\data" from matching "C:\database\x".
  if (folder.empty() || !IsSeparator(folder.back()) || path.size() <= folder.size()) return false;
  if (path.substr(0, folder.size()) != folder) return false;
  return ExcIsPlainRelative(path.substr(folder.size()));
}

bool ExcIsAbsoluteFolder(std::u16string_view folder) {
  if (folder.size() < 3 || !IsLetter(folder[0]) || folder[1] != u':' || folder[2] != u'\\')
    return false;
  std::u16string_view rest = folder.substr(3);
  // One trailing backslash is dropped, since ExcIsPlainRelative would refuse it.
  if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
  return rest.empty() || ExcIsPlainRelative(rest);
}

// Turns an administrative share into its drive path: "\\SRV\D$\mdb" becomes "D:\mdb". A folder
// without two leading separators comes back unchanged; other shares give an empty string.
std::u16string ExcLocalFolder(std::u16string_view folder) {
  if (folder.size() < 2 || !IsSeparator(folder[0]) || !IsSeparator(folder[1]))
    return std::u16string(folder);
  const std::u16string_view afterTwo = folder.substr(2);
  const size_t serverEnd = afterTwo.find(u'\\');
  if (serverEnd == std::u16string_view::npos) return {};
  if (!ExcIsPlainComponent(afterTwo.substr(0, serverEnd))) return {};
  const std::u16string_view share = afterTwo.substr(serverEnd + 1);
  if (share.size() < 2 || !IsLetter(share[0]) || share[1] != u'$') return {};
  if (share.size() > 2 && share[2] != u'\\') return {};
  std::u16string local{share[0], u':', u'\\'};
  // Skips the drive letter, "$" and backslash, which `local` already replaces.
  if (share.size() > 3) local.append(share.substr(3));
  return local;
}

std::u16string ExcWithSeparator(std::u16string_view folder) {
  std::u16string out(folder);
  // An empty folder becomes a lone backslash.
  if (out.empty() || !IsSeparator(out.back())) out.push_back(u'\\');
  return out;
}
