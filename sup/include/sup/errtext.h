// Texts that belong to a status code, and the lookup of message texts by message id
// (message group in bits 16-23, message number in bits 0-15).
#pragma once

#include "sup/base.h"

enum : uint32_t {
  MSG_GROUP_SUPPORT = 0x28,  // the support library's own texts
  MSG_GROUP_ERROR = 0x29,    // error texts: the message number is the status code
  MSG_SUPPORT_ERROR_GENERIC = 183,
};

// Builds a message id from a group and a message number.
constexpr uint32_t SvcMessageId(uint32_t group, uint32_t number) {
  return (group << 16) | number;
}

// Read-only text of a resident message, or a marker text beginning with "*"; never null.
SUP_EXPORT const char* SvcGetMessagePtr(uint32_t id);

// Short message of a status code; the generic text when the catalog has none for the code.
SUP_EXPORT const char* SvcGetErrorMessage(uint32_t code);
