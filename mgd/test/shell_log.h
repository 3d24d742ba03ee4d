// What the tests of the world's Exchange shell read back: the commands run, a line each, and
// how the last run connected.
#pragma once

#include <string>

#include "w32sim/exchangeshell.h"

namespace mgd_test {

inline std::string CommandLog() {
  const DWORD needed = W32SimExchangeCommandLog(nullptr, 0);
  std::string text(needed, '\0');
  W32SimExchangeCommandLog(text.data(), needed);
  text.resize(needed - 1);
  return text;
}

inline std::string LastRunspace() {
  const DWORD needed = W32SimExchangeLastRunspace(nullptr, 0);
  std::string text(needed, '\0');
  W32SimExchangeLastRunspace(text.data(), needed);
  text.resize(needed - 1);
  return text;
}

}  // namespace mgd_test
