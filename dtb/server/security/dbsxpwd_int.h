// Stored passwords of catalog users: the current password field and each history entry of a
// user's login record hold a salted PBKDF2 digest, never the text or a reversible form of it.
//
// A field is a zero-terminated text in one of three forms:
//   empty                      no password is set; only the empty password matches
//   "$pbkdf2-sha256$<iterations>$<salt>$<hash>"   salt 16 and hash 32 bytes in lower-case hex
//   capital letters 'A' to 'P' the older scrambled form, which still verifies and is replaced
//                              by a digest at the next successful login
// Passwords on the wire stay scrambled as peers speak them; that hides nothing.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/secret.h"

enum : uint32_t {
  DTB_PASSWORD_FIELD_BYTES = 128,
  DTB_PASSWORD_TEXT_BYTES = 64,  // a decoded password: at most 63 characters and the 0
  DTB_PASSWORD_ITERATIONS_DEFAULT = 600000,
  DTB_PASSWORD_ITERATIONS_MIN = 1000,
};

// A clear password in memory is a secret (sup/secret.h) holding a zero-terminated text of at
// most 63 characters; an empty secret is the empty password.
// Decodes a 128-byte scrambled wire field. A field that is not terminated inside its 128
// bytes is refused with 36, leaving the password empty.
[[nodiscard]] uint32_t PrvPasswordFromWire(const uint8_t* field, PrvSecret* password);
// Copies a text of at most 63 bytes; 36 for a longer one, leaving the password empty.
[[nodiscard]] uint32_t PrvPasswordFromText(const char* text, PrvSecret* password);
inline bool PrvPasswordIsEmpty(const PrvSecret& password) {
  return password.text()[0] == 0;
}

// The iteration count for new digests: "passwordIterations" of section "configuration" of the
// system profile, never below DTB_PASSWORD_ITERATIONS_MIN, DTB_PASSWORD_ITERATIONS_DEFAULT
// when it is not set.
uint32_t PrvGetPasswordIterations();
// Writes the stored form of the password into the 128-byte field: empty for an empty
// password, else a digest with a fresh salt from the system's random source. 0 or the failure.
[[nodiscard]] uint32_t PrvStorePassword(const PrvSecret& password, uint8_t* field);
// Writes into the 128-byte field the stored form a login checks for a user that does not
// exist: a digest of the current iteration count over a fixed salt, which no password
// matches.
void PrvUnknownUserField(uint8_t* field);
// Whether the password matches the stored field; the older form sets `olderForm` (may be
// null). A malformed field matches nothing. Comparisons run in constant time.
bool PrvPasswordMatches(const uint8_t* field, const PrvSecret& password, bool* olderForm);
