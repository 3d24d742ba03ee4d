// The agent utility library's expansion of environment variables in the Linux build (utl.h):
// the process's environment, read through the support library.
#include <cstring>
#include <string>

#include "sup/program.h"
#include "utl.h"
#include "utl_int.h"

uint32_t UtlExpandEnvironment(const char* text, uint32_t size, char* out) {
  if (text == nullptr || out == nullptr || size == 0) return UTL_STATUS_BAD_ARGUMENT;
  std::string result;
  for (const char* at = text; *at != '\0';) {
    const char* close = *at == '%' ? std::strchr(at + 1, '%') : nullptr;
    if (close == nullptr || close == at + 1) {
      result += *at++;
      continue;
    }
    const std::string variable(at + 1, close);
    char value[UTL_PATH_BYTES];
    if (SvcGetEnvironmentString(variable.c_str(), sizeof value, value) == 0) {
      result += value;
    } else {
      result.append(at, close + 1);
    }
    at = close + 1;
  }
  if (result.empty()) return utl::ExpansionFailed(UTL_STATUS_NO_SYSTEM_ERROR, 0, text, size, out);
  return utl::Store(result, size, out);
}
