// Version texts and hexadecimal texts of bytes.
#include "sup/textform.h"

#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr char kHexTag[] = "Active: Hex string conversion buffer";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint32_t kVersionParts = 4;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the decimal number at `text`; null when there is none or it exceeds 32 bits.
const char* ReadNumber(const char* text, uint32_t* value) {
  if (!IsDigit(*text)) return nullptr;
  uint64_t number = 0;
  for (; IsDigit(*text); ++text) {
    number = number * 10 + static_cast<uint32_t>(*text - '0');
    if (number > UINT32_MAX) return nullptr;
  }
  *value = static_cast<uint32_t>(number);
  return text;
}

}  // namespace

SUP_STATUS SvcParseVersionString(const char* text, uint32_t* major, uint32_t* minor,
                                 uint32_t* revision, uint32_t* build) {
  if (major == nullptr || minor == nullptr || revision == nullptr || build == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  if (text == nullptr) return SVC_BAD_VERSION;
  uint32_t parts[kVersionParts] = {};
  const char* next = text;
  for (uint32_t i = 0; i < kVersionParts; ++i) {
    if (i > 0 && *next++ != '.') return SVC_BAD_VERSION;
    next = ReadNumber(next, &parts[i]);
    if (next == nullptr) return SVC_BAD_VERSION;
  }
  if (*next != '\0' || parts[0] == 0) return SVC_BAD_VERSION;
  *major = parts[0];
  *minor = parts[1];
  *revision = parts[2];
  *build = parts[3];
  return SVC_OK;
}

SUP_STATUS SvcConvertToHexString(uint32_t count, const void* bytes, char** text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  *text = nullptr;
  if (count > 0 && bytes == nullptr) return SVC_BAD_ARGUMENT;
  if (count > (UINT32_MAX - 1) / 2) return SVC_NO_MEMORY;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(count * 2 + 1, 0, kHexTag, &block);
  if (status != SVC_OK) return status;
  const auto* in = static_cast<const uint8_t*>(bytes);
  char* out = static_cast<char*>(block);
  for (uint32_t i = 0; i < count; ++i) {
    *out++ = kHexDigits[in[i] >> 4];
    *out++ = kHexDigits[in[i] & 0x0F];
  }
  *out = '\0';
  *text = static_cast<char*>(block);
  return SVC_OK;
}
