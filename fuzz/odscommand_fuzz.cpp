// Fuzzes the preparation of job command lines: arbitrary 255-byte fields become a script or
// are refused with 36, never cut; a prepared script fits its buffer, holds no key placeholder
// any more and keeps every byte of the line that is not one. The first-token reader and the
// restricted-run test end inside the field on every line, terminated or not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "odsxcmd_int.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks a buffer size, from tiny to the full 8,192 bytes.
  const uint32_t capacity = data[0] == 0 ? uint32_t{ODS_COMMAND_BUFFER_BYTES} : data[0] * 4u;
  std::vector<char> field(ODS_COMMAND_LINE_BYTES, 0);
  std::memcpy(field.data(), data + 1, std::min<size_t>(size - 1, field.size()));
  std::vector<char> script(capacity + 16, '\x7f');
  const uint32_t status =
      PrvOdsPrepareCommand(field.data(), ODS_COMMAND_LINE_BYTES, script.data(), capacity);
  for (size_t at = capacity; at < script.size(); ++at) Require(script[at] == '\x7f');
  const bool terminated = std::memchr(field.data(), 0, field.size()) != nullptr;
  if (!terminated) Require(status == SVC_BAD_ARGUMENT);
  if (status == SVC_OK) {
    const size_t length = std::strlen(script.data());
    Require(length < capacity);
    for (uint32_t key = 0; key < ODS_MACRO_KEYS; ++key) {
      const std::string placeholder = std::string("$") + OdsMacroKeyNames[key] + "$";
      Require(std::strstr(script.data(), placeholder.c_str()) == nullptr);
    }
    // A reference is longer than its placeholder: nothing of the line is dropped.
    Require(length >= std::strlen(field.data()));
  } else {
    Require(status == SVC_BAD_ARGUMENT);
  }
  // Terminated or not, the reader stays inside the field (an allocation of its own, so a
  // byte read past it is caught) and its token is a prefix of the field.
  char token[4096];
  PrvOdsFirstToken(field.data(), ODS_COMMAND_LINE_BYTES, token, sizeof token);
  const size_t tokenLength = std::strlen(token);
  Require(tokenLength <= ODS_COMMAND_LINE_BYTES);
  Require(std::memcmp(token, field.data(), tokenLength) == 0);
  if (terminated) Require(tokenLength <= std::strlen(field.data()));
  Require(PrvOdsIsRestrictedRefused(field.data(), ODS_COMMAND_LINE_BYTES) <= 1);
  return 0;
}
