// The raising convention of the Windows classes: an error is built, its summary written under
// its trace class, then thrown.
#pragma once

#include "sup++/kerror.h"
#include "sup++/kstring.h"
#include "sup/trace.h"

namespace KB {

// The registry classes' trace class.
constexpr TRACE_MESSAGE TRACE_REG = static_cast<TRACE_MESSAGE>(249);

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

}  // namespace KB
