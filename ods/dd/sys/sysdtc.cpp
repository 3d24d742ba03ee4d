// The coordinator's state record (sysdtc.h), field by field.
#include "sysdtc.h"

#include <cstring>

#include "sup/bytes.h"
#include "sup/status.h"

namespace {

// Converts the coordinator's state between its struct and the fixed 3,088-byte record. Encoder and
// decoder both pair this table with a list of string pointers, so the order service, program, log
// must be the same in all three. A text that cannot be held whole is refused in either direction,
// and a refusal leaves no half-written result.
constexpr uint32_t kTextFields[] = {SYS_MSDTC_SERVICE_AT, SYS_MSDTC_PROGRAM_AT, SYS_MSDTC_LOG_AT};

bool PutText(const std::string& text, uint8_t* field) {
  // The terminator needs a byte of its own: 1,023 bytes fit, 1,024 do not.
  if (text.size() >= SYS_MSDTC_TEXT_BYTES || text.find('\0') != std::string::npos) return false;
  std::memcpy(field, text.data(), text.size());
  return true;
}

bool GetText(const uint8_t* field, std::string* text) {
  const void* end = std::memchr(field, 0, SYS_MSDTC_TEXT_BYTES);
  if (end == nullptr) return false;
  text->assign(reinterpret_cast<const char*>(field), static_cast<const uint8_t*>(end) - field);
  return true;
}

}  // namespace

uint32_t SysEncodeMsdtc(const SYS_MSDTC_STATE& state, uint8_t* out) {
  // PutText copies no terminator; this zero fill supplies it, and bytes 8 to 15 as well.
  std::memset(out, 0, SYS_MSDTC_BYTES);
  bytes::PutU32(out + SYS_MSDTC_STATE_AT, state.state);
  bytes::PutU32(out + SYS_MSDTC_START_AT, state.startType);
  const std::string* texts[] = {&state.service, &state.program, &state.log};
  for (size_t at = 0; at < 3; ++at) {
    if (!PutText(*texts[at], out + kTextFields[at])) {
      std::memset(out, 0, SYS_MSDTC_BYTES);
      return SYS_STATUS_BAD_ARGUMENT;
    }
  }
  return SVC_OK;
}

uint32_t SysDecodeMsdtc(const uint8_t* bytes, uint32_t size, SYS_MSDTC_STATE* state) {
  if (bytes == nullptr || size != SYS_MSDTC_BYTES) return SYS_STATUS_BAD_RECORD;
  SYS_MSDTC_STATE read;
  read.state = bytes::GetU32(bytes + SYS_MSDTC_STATE_AT);
  read.startType = bytes::GetU32(bytes + SYS_MSDTC_START_AT);
  std::string* texts[] = {&read.service, &read.program, &read.log};
  for (size_t at = 0; at < 3; ++at) {
    if (!GetText(bytes + kTextFields[at], texts[at])) return SYS_STATUS_BAD_RECORD;
  }
  *state = std::move(read);
  return SVC_OK;
}
