// The agent utility library's expansion of environment variables in the Windows build (utl.h):
// Windows' own expansion, which leaves a variable it does not know as it is written.
#include <string>

#include "sup/osdwinfile.h"
#include "utl.h"
#include "utl_int.h"
#include "w32sim/win32.h"

namespace {

// The longest expansion Windows gives, in bytes of UTF-8 (32,767 units of three bytes at most).
constexpr uint32_t kExpansionBytes = 3 * 32767 + 1;

}  // namespace

uint32_t UtlExpandEnvironment(const char* text, uint32_t size, char* out) {
  if (text == nullptr || out == nullptr || size == 0) return UTL_STATUS_BAD_ARGUMENT;
  std::string result(kExpansionBytes, '\0');
  SetLastError(ERROR_SUCCESS);
  const uint32_t length = SvcExtExpandEnvironmentStrings(text, result.data(), kExpansionBytes);
  if (length == 0) {
    const DWORD error = GetLastError();
    return utl::ExpansionFailed(UtlMapOsError(error, 0), error, text, size, out);
  }
  result.resize(length);
  return utl::Store(result, size, out);
}
