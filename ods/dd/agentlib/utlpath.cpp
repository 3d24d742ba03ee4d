// The agent utility library's text and path cutting (utl.h). Paths keep the Windows shapes of
// the agents' records ("X:\dir", "\\server\share", "\\?\" long forms) on every system.
#include <cctype>
#include <cstring>
#include <string>

#include "sup/trace.h"
#include "utl.h"
#include "utl_int.h"

namespace {

// Where the code needs the length of one of these arrays it takes sizeof less 1 for the
// terminator: the long prefix is 4 characters in an array of 5.
constexpr char kLongPrefix[] = "\\\\?\\";
constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr char kVolumePrefix[] = "\\\\?\\Volume{";
constexpr char kGlobalRootPrefix[] = "\\\\?\\GLOBALROOT\\Device\\";
constexpr char kRecursiveSuffix[] = " /s";
// A set of this many characters or more gets a trace line in UtlFindAnyChar; the search still goes
// through the whole set.
constexpr size_t kLocalSetBytes = 10;

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// A text shorter than the prefix gives false, since strncmp stops at its terminator.
bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A shorter text ends the loop at its terminator, which differs from the prefix character there,
// so nothing past it is read. The casts keep bytes above 127 from reaching tolower as negative
// values.
bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (std::tolower(static_cast<unsigned char>(*text)) !=
        std::tolower(static_cast<unsigned char>(*prefix))) {
      return false;
    }
  }
  return true;
}

// The length is the caller's, so that UtlIsRootPath can leave a trailing separator out of the
// count.
uint32_t CountSeparators(const char* path, size_t length) {
  uint32_t count = 0;
  for (size_t at = 0; at < length; ++at) count += IsSeparator(path[at]) ? 1 : 0;
  return count;
}

}  // namespace

namespace utl {

// The size includes the terminator: 4 characters need a size of 5. A text that does not fit leaves
// `out` untouched, so callers that rewrite a path in place still hold their input after a failure.
uint32_t Store(const std::string& text, uint32_t size, char* out) {
  if (text.size() + 1 > size) return UTL_STATUS_NO_MEMORY;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return UTL_STATUS_OK;
}

// Unlike Store, cuts the text to size - 1 bytes and always terminates it. A null or zero-sized
// output is skipped, which lets callers of the split functions leave out parts they don't want;
// the test also keeps size - 1 from wrapping.
void StoreCut(const std::string& text, uint32_t size, char* out) {
  if (out == nullptr || size == 0) return;
  const size_t length = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

// Hands the unexpanded text back in `out`, cut to fit, and returns `status` unchanged. The text
// becomes a string of its own before the copy, so `text` and `out` may be the same buffer.
uint32_t ExpansionFailed(uint32_t status, uint32_t osError, const char* text, uint32_t size,
                         char* out) {
  Msg(UTL_TRACE_CRITICAL, "Utl: Expand environment variable, Ccode:%ld WinEr:%ld rtn:%ld DstSz:%ld",
      static_cast<long>(status), static_cast<long>(osError), 0L, static_cast<long>(size));
  StoreCut(text, size, out);
  return status;
}

}  // namespace utl

using utl::Store;
using utl::StoreCut;

// Tries the characters in the set's order and returns the first place of the earliest one that
// occurs, not the leftmost match: for "a/b\c" with the set "\/" it gives the backslash at index 3.
// Null when none occurs or an argument is null.
const char* UtlFindAnyChar(const char* text, const char* set) {
  if (text == nullptr || set == nullptr) return nullptr;
  if (std::strlen(set) >= kLocalSetBytes) {
    Msg(UTL_TRACE_CRITICAL, "Utl: Failed to make local copy of string");
  }
  for (const char* candidate = set; *candidate != '\0'; ++candidate) {
    const char* found = std::strchr(text, *candidate);
    if (found != nullptr) return found;
  }
  return nullptr;
}

// Returns 1 when the text was shortened in place, 0 when it stayed as it was, empty and null
// arguments included.
uint32_t UtlTrimLeadingChars(char* text, const char* set) {
  if (text == nullptr || *text == '\0' || set == nullptr) return 0;
  size_t skipped = 0;
  while (text[skipped] != '\0' && UtlFindAnyChar(text + skipped, set) == text + skipped) ++skipped;
  if (skipped == 0) return 0;
  // The ranges overlap, hence memmove; the extra byte carries the terminator along.
  std::memmove(text, text + skipped, std::strlen(text + skipped) + 1);
  return 1;
}

// Sets `*out` just past the count-th separator, or past the last one when count is negative; a
// count of 0 gives the path itself. `*out` stays null on failure.
uint32_t UtlSkipSeparators(const char** out, const char* path, int32_t count,
                           const char* separators) {
  if (out == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  *out = nullptr;
  if (separators == nullptr) separators = "\\";
  if (path == nullptr || *path == '\0' || *separators == '\0') return UTL_STATUS_BAD_ARGUMENT;
  const char* at = path;
  for (int32_t skipped = 0; count < 0 || skipped < count; ++skipped) {
    const char* next = UtlFindAnyChar(at, separators);
    if (next == nullptr) {
      // Running out of separators is the normal end for a negative count, provided at least one
      // was passed.
      if (count < 0 && skipped > 0) break;
      return UTL_STATUS_NOT_IN_LIST;
    }
    at = next + 1;
  }
  *out = at;
  return UTL_STATUS_OK;
}

// The separator at the cut goes to neither part: "X:\dir" gives "X:" and "dir" and returns 1,
// "X:\dir\" gives "X:\dir" and an empty name and returns 0. Without a separator the whole text
// becomes the parent.
uint32_t UtlSplitLastComponent(const char* path, uint32_t parentSize, char* parent,
                               uint32_t nameSize, char* name) {
  const std::string whole = path != nullptr ? path : "";
  const size_t last = whole.find_last_of("\\/");
  if (last == std::string::npos) {
    StoreCut(whole, parentSize, parent);
    StoreCut("", nameSize, name);
    return 0;
  }
  StoreCut(whole.substr(0, last), parentSize, parent);
  StoreCut(whole.substr(last + 1), nameSize, name);
  return last + 1 < whole.size() ? 1 : 0;
}

// The parts joined again give the path, as long as none was cut: "X:\dir\a.b.txt" becomes "X:",
// "\dir\", "a.b" and ".txt". A null path gives four empty parts.
void UtlSplitPath(const char* path, uint32_t driveSize, uint32_t dirSize, uint32_t nameSize,
                  uint32_t extSize, char* drive, char* dir, char* name, char* ext) {
  std::string rest = path != nullptr ? path : "";
  std::string driveText;
  if (rest.size() >= 2 && rest[1] == ':') {
    driveText = rest.substr(0, 2);
    rest.erase(0, 2);
  }
  const size_t last = rest.find_last_of("\\/");
  const std::string dirText = last == std::string::npos ? "" : rest.substr(0, last + 1);
  const std::string file = last == std::string::npos ? rest : rest.substr(last + 1);
  // Searched in the file part alone, so a dot in a directory name starts no extension.
  const size_t dot = file.find_last_of('.');
  StoreCut(driveText, driveSize, drive);
  StoreCut(dirText, dirSize, dir);
  StoreCut(dot == std::string::npos ? file : file.substr(0, dot), nameSize, name);
  StoreCut(dot == std::string::npos ? "" : file.substr(dot), extSize, ext);
}

// Rewrites the entry in place. The suffix goes first, then the long prefix, then a leading
// backslash gets its "*", and environment variables are expanded last. The scope is set even when
// storing the path fails.
uint32_t UtlParseFilterPath(uint32_t size, char* path, uint32_t* scope) {
  if (path == nullptr || scope == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  std::string entry = path;
  *scope = UTL_SCOPE_THIS;
  const size_t suffix = sizeof kRecursiveSuffix - 1;
  if (entry.size() >= suffix &&
      StartsWithNoCase(entry.c_str() + entry.size() - suffix, kRecursiveSuffix)) {
    // "X:\dir /S" becomes "X:\dir" with the scope below it.
    entry.erase(entry.size() - suffix);
    *scope = UTL_SCOPE_BELOW;
  }
  if (StartsWith(entry.c_str(), kLongPrefix)) entry.erase(0, sizeof kLongPrefix - 1);
  // An entry without a drive gets "*" in that place: "\dir" becomes "*\dir". This has to follow
  // the prefix removal, or the prefix's own backslash would match.
  if (!entry.empty() && entry[0] == '\\') entry = "*" + entry;
  if (entry.find('%') == std::string::npos) return Store(entry, size, path);
  return UtlExpandEnvironment(entry.c_str(), size, path);
}

// "X:\dir" becomes "\\?\X:\dir\" in the NT family and needs a size of 12. A prefix already there
// is not doubled, and a path that would not fit stays unchanged.
uint32_t UtlAddLongPathPrefix(uint32_t size, char* path) {
  if (path == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  std::string result = path;
  if (UtlIsNtFamily() != 0 && !StartsWith(path, kLongPrefix)) result = kLongPrefix + result;
  if (result.empty() || !IsSeparator(result.back())) result += '\\';
  return Store(result, size, path);
}

uint32_t UtlIsLongFormOf(const char* path, const char* plain) {
  if (path == nullptr || plain == nullptr || *path == '\0' || *plain == '\0') return 0;
  std::string expected = std::string(kLongPrefix) + plain;
  if (!IsSeparator(expected.back())) expected += '\\';
  // The lengths must agree first, because the prefix test below would also accept a longer path.
  if (std::strlen(path) != expected.size()) return 0;
  return StartsWithNoCase(path, expected.c_str()) ? 1 : 0;
}

// "X:\" becomes "\\.\X:", and "\\?\Volume{g}\" becomes "\\.\Volume{g}".
uint32_t UtlVolumeDevicePath(const char* volume, uint32_t size, char* out) {
  if (volume == nullptr || out == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  const char* part = volume;
  if (StartsWithNoCase(volume, kVolumePrefix)) {
    const char* after = nullptr;
    // Three backslashes lie before "Volume{", at indexes 0, 1 and 3, so the part starts at index
    // 4.
    if (UtlSkipSeparators(&after, volume, 3, "\\") == UTL_STATUS_OK) part = after;
  }
  std::string result = std::string(kDevicePrefix) + part;
  while (result.size() > sizeof kDevicePrefix - 1 && IsSeparator(result.back())) result.pop_back();
  return Store(result, size, out);
}

// Accepts "X:", "X:\", "\\server\share" and "\\?\X:\", but not "X:\dir" or "\\server".
uint32_t UtlIsRootPath(const char* path) {
  if (path == nullptr) return 0;
  const size_t length = std::strlen(path);
  if (length >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':') {
    return length == 2 || (length == 3 && IsSeparator(path[2])) ? 1 : 0;
  }
  if (!StartsWith(path, "\\\\")) return 0;
  // One trailing separator is left out, so "\\server\share\" counts 3 like the form without it.
  const size_t trimmed = length > 2 && IsSeparator(path[length - 1]) ? length - 1 : length;
  const uint32_t separators = CountSeparators(path, trimmed);
  if (separators == 3) return 1;
  // The device form has five separators up to its device name; one more entry below makes six and
  // is no root.
  return StartsWithNoCase(path, kGlobalRootPrefix) && separators == 5 ? 1 : 0;
}
