// Texts that belong to a status code: the short message and the description from the error
// message catalog (message group 0x29, where the message number is the status code).
#pragma once

#include "sup/base.h"
#include "sup/message.h"

enum : uint32_t {
  MSG_GROUP_SUPPORT = 0x28,  // the support library's own texts
  MSG_GROUP_ERROR = 0x29,    // error texts: the message number is the status code
  MSG_SUPPORT_ERROR_GENERIC = 183,
};

// Builds a message id from a group and a message number.
constexpr uint32_t SvcMessageId(uint32_t group, uint32_t number) {
  return (group << 16) | number;
}

// Short message of a status code (catalog memory, read-only, valid while the catalog stays
// loaded); the generic text when the catalog has none for the code. Never null.
SUP_EXPORT const char* SvcGetErrorMessage(uint32_t code);
// The description of a status code, cut to `size` bytes at a whole character and terminated,
// into the buffer, which is returned: a marker text beginning with "*" when the catalog is not
// loaded or lacks the text, empty when the catalog file cannot be read.
SUP_EXPORT char* SvcGetErrorDescription(uint32_t code, uint32_t size, char* buffer);

// Writes the HTML error block of the code into a report stream and makes its short message the
// stream's title. The first failing output ends the block and is the result.
SUP_STATUS SvcRenderError(SVC_HANDLE stream, uint32_t code);

// The system manager's side: loads the error catalog (one more user of a loaded one), and
// counts one user less.
[[nodiscard]] uint32_t PrvErrLoadMessage(void);
uint32_t PrvErrUnloadMessage(void);
