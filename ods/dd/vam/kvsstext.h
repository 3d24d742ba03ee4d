// The records' shared steps over the shadow-copy interfaces: a failed call raised as its
// result, the interface's texts taken over and freed, and a path of at most 260 characters
// from a Windows call that would otherwise cut it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup++/kstring.h"
#include "sup/trace.h"
#include "vam_int.h"
#include "w32sim/vss.h"

namespace vam {

constexpr uint32_t kPathUnits = 260;
constexpr uint32_t kTraceVamInfo = 228;

// Raises a failed result as a shadow-copy error under the critical class.
inline void CheckResult(HRESULT result, char const* method, unsigned line, char const* file) {
  if (result < 0) {
    RaiseOfType(kTraceCritical, static_cast<uint32_t>(result), KB::KErrorBase::COM_ERROR, line,
                file, method);
  }
}

inline bool SameGuid(GUID const& a, GUID const& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Releases an interface reference at the end of a scope.
template <typename T>
struct Held {
  T* pointer;
  ~Held() {
    if (pointer != nullptr) pointer->Release();
  }
};

// The text and frees the interface's copy of it; a null text is empty.
inline KB::KString TakeText(BSTR text) {
  if (text == nullptr) return KB::KString();
  const KB::KString taken(reinterpret_cast<unsigned short const*>(text));
  SysFreeString(text);
  return taken;
}

inline std::u16string WideOf(KB::KString const& text) {
  unsigned short const* units = static_cast<unsigned short const*>(text);
  std::u16string wide;
  if (units == nullptr) return wide;
  for (size_t i = 0; units[i] != 0; ++i) wide.push_back(static_cast<char16_t>(units[i]));
  return wide;
}

inline KB::KString TextOf(std::u16string const& wide) {
  return KB::KString(reinterpret_cast<unsigned short const*>(wide.c_str()));
}

// A line of the client context: the text, the record's print-out and the tail, through the
// process's logger.
template <typename Record>
void LogRecord(uint32_t traceClass, char const* text, Record const& record, char const* tail = "") {
  KB::KLog* logger = SvcGetGlobalLogger();
  if (logger == nullptr) {
    Msg(traceClass, "KClientCtx %s%s", text, tail);
    return;
  }
  *logger << static_cast<KB::TRACE_MESSAGE>(traceClass) << "KClientCtx " << text << record << tail
          << KB::KLogTypes::ENDL;
}

// Windows paths: "\\" separates the entries.
inline KB::KString AppendSep(KB::KString const& path) {
  const unsigned length = path.GetLength();
  if (length > 0 && path[static_cast<int>(length) - 1] == '\\') return path;
  return path + "\\";
}
// Without its closing separators.
inline KB::KString RemoveSep(KB::KString const& path) {
  std::string text = static_cast<char const*>(path);
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return KB::KString(text);
}
// The directory part with its trailing separator, and the text after the last separator.
inline std::pair<KB::KString, KB::KString> SplitFile(KB::KString const& path) {
  const std::string text = static_cast<char const*>(path);
  const size_t last = text.rfind('\\');
  if (last == std::string::npos) return {KB::KString(), path};
  return {KB::KString(text.substr(0, last + 1)), KB::KString(text.substr(last + 1))};
}

}  // namespace vam
