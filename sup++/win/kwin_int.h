// What the Windows classes share: their raising convention (an error is built, its summary
// written under its trace class, then thrown), the UTF-16 forms of texts and Windows paths.
#pragma once

#include <string>
#include <string_view>

#include "sup++/kerror.h"
#include "sup++/kstring.h"
#include "sup/trace.h"
#include "winapi.h"

namespace KB {

// The registry classes' trace class.
constexpr TRACE_MESSAGE TRACE_REG = static_cast<TRACE_MESSAGE>(249);

// Test point (sup/fault.h) of the period after which Windows PE's start reports a
// "wpeutil.exe" still running (default 180,000 ms).
constexpr char kWinpeToolReportPoint[] = "winpe tool report";

inline KError MakeWinError(TRACE_MESSAGE mask, unsigned int code, KErrorBase::ERROR_TYPE type,
                           char const* file, char const* function, unsigned int line) {
  KError error(mask, code, type, line, file, function, nullptr);
  Msg(mask, "%s", static_cast<char const*>(error.GetSummary()));
  return error;
}

[[noreturn]] inline void RaiseWin(TRACE_MESSAGE mask, unsigned int code,
                                  KErrorBase::ERROR_TYPE type, char const* file,
                                  char const* function, unsigned int line) {
  throw MakeWinError(mask, code, type, file, function, line);
}

// The text in UTF-16, a copy of its own.
inline std::u16string WideText(KString const& text) {
  const auto* wide = reinterpret_cast<char16_t const*>(text.CreateCachedUtf16String());
  return wide != nullptr ? std::u16string(wide) : std::u16string();
}

// The UTF-8 text of `units` UTF-16 units, up to an earlier zero unit.
inline KString TextOfUnits(WCHAR const* text, size_t units) {
  std::u16string copy(text, units);
  copy.resize(std::char_traits<char16_t>::length(copy.c_str()));
  return KString(reinterpret_cast<unsigned short const*>(copy.c_str()));
}

// ASCII letters folded to lower case, as Windows compares volume and device names.
inline char16_t FoldedUnit(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

inline bool StartsFolded(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (FoldedUnit(text[i]) != FoldedUnit(prefix[i])) return false;
  }
  return true;
}

// The numbers of the disks that hold the boot volume (the system partition's drive letter) and
// the system volume (the Windows directory's), which no removable-disk preparation may touch
// (kremovablediskutil.cpp).
unsigned long BootDiskNumber(char const* function);
unsigned long SystemDiskNumber(char const* function);

// The snapshot device registered with the process's global object that begins the path
// (KGlobal::ParseSnapshotVolume); false while there is no global object.
bool FindRegisteredSnapshot(KString const& path, KString& snapshot);

// The path with one "\" at its end (a lone "\" for the empty text): the class layer's own
// path helpers write the Linux separator.
inline KString AppendWinPathSep(KString const& path) {
  const char* text = path;
  const size_t length = std::char_traits<char>::length(text);
  if (length != 0 && text[length - 1] == '\\') return path;
  return path + "\\";
}

}  // namespace KB
