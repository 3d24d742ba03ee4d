// What the installer kernel's classes share: their trace classes and statuses, and the log
// line every one of them writes: the object's type in brackets, a blank, the pieces.
#pragma once

#include <typeinfo>

#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup/trace.h"

namespace KINS::detail {

constexpr KB::TRACE_MESSAGE TRACE_INSTALL = static_cast<KB::TRACE_MESSAGE>(4);
constexpr KB::TRACE_MESSAGE TRACE_INS_EXC = static_cast<KB::TRACE_MESSAGE>(5);

constexpr unsigned int kNoRuleState = 64;
constexpr unsigned int kStopped = 66;
constexpr unsigned int kBadRule = 7000;
constexpr unsigned int kNotInstalled = 7001;

// An installation path as the platform keeps it: Linux as given, Windows lower-cased whole.
KB::KString PlatformPathCase(KB::KString const& path);
// The path with the platform's separator added unless it ends with one: Linux "/"; Windows
// takes either and adds "\\", or "/" to a path written with "/" alone (this machine's paths,
// which the Windows build's kernel still keeps).
KB::KString AppendPlatformSeparator(KB::KString const& path);

// Builds the error with the source file the installer's errors name, writes its summary under
// its trace class and throws it.
[[noreturn]] inline void RaiseFrom(char const* file, unsigned int code, char const* function) {
  KB::KError error(KB::TRACE_CRITICAL, code, KB::KErrorBase::KB_ERROR, __LINE__, file, function,
                   nullptr);
  Msg(KB::TRACE_CRITICAL, "%s", static_cast<char const*>(error.GetSummary()));
  throw error;
}

template <typename... Pieces>
void LogLine(KB::TRACE_MESSAGE traceClass, std::type_info const& type, Pieces const&... pieces) {
  if (SvcIsMessageEnabled(traceClass) == 0) return;
  KB::KLog* log = SvcGetGlobalLogger();
  if (log == nullptr) return;
  KB::KLogBase& line = *log;
  line << traceClass << type << " ";
  (line << ... << pieces);
  line << KB::KLogTypes::ENDL;
}

}  // namespace KINS::detail
