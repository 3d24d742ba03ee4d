// One trace line of the shadow-copy classes, its pieces in order: through the class layer's
// logger where there is one (a descriptor, an error in their log forms), else composed as text
// (a descriptor by its directory and specification, an error by its summary).
#pragma once

#include <cstdint>
#include <string>

#include "kfiledescriptor.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup++/kstring.h"
#include "sup/trace.h"

namespace vam {

namespace line_text {

inline void Append(std::string& line, char const* text) {
  line += text;
}
inline void Append(std::string& line, KB::KString const& text) {
  line += static_cast<char const*>(text);
}
inline void Append(std::string& line, unsigned long long value) {
  line += std::to_string(value);
}
inline void Append(std::string& line, KB::KError const& error) {
  line += static_cast<char const*>(error.GetSummary());
}
inline void Append(std::string& line, KFileDescriptor const& descriptor) {
  Append(line, descriptor.GetPath());
  line += " ";
  Append(line, descriptor.GetFileSpec());
}

}  // namespace line_text

// Composed only when the class is enabled.
template <typename... Parts>
void TraceLine(uint32_t traceClass, Parts const&... parts) {
  const auto traceMessage = static_cast<KB::TRACE_MESSAGE>(traceClass);
  if (SvcIsMessageEnabled(traceMessage) == 0) return;
  if (KB::KLog* logger = SvcGetGlobalLogger()) {
    *logger << traceMessage;
    ((*logger << parts), ...);
    *logger << KB::KLogTypes::ENDL;
    return;
  }
  std::string line;
  (line_text::Append(line, parts), ...);
  Msg(traceMessage, "%s", line.c_str());
}

}  // namespace vam
