// Stored passwords of catalog users (dbsxpwd_int.h).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dbsxpwd_int.h"
#include "sup/profile.h"
#include "sup/scramble.h"
#include "sup/status.h"

namespace {

// Turns clear passwords into the 128-byte field of a login record and checks passwords against it.
// PrvStorePassword draws a salt, derives a PBKDF2 hash and lets PutDigest write both as text with
// the iteration count. PrvPasswordMatches picks the form by the field's content, reads salt and
// count back through ParseDigest and derives again with them. The code keeps no state between
// calls; the count for new digests is read from the system profile each time.
constexpr char kTag[] = "$pbkdf2-sha256$";
constexpr size_t kTagBytes = sizeof(kTag) - 1;
constexpr uint32_t kSaltBytes = 16;
constexpr uint32_t kHashBytes = 32;
constexpr uint32_t kIterationsMax = 100000000;
constexpr char kConfiguration[] = "configuration";
constexpr char kIterationsKey[] = "passwordIterations";
constexpr char kHex[] = "0123456789abcdef";

// A digest's parts, wiped when they go.
struct Digest {
  uint32_t iterations = 0;
  uint8_t salt[kSaltBytes] = {};
  uint8_t hash[kHashBytes] = {};
  // OPENSSL_cleanse is used because a plain memset just before the object dies may be optimized
  // away.
  ~Digest() { OPENSSL_cleanse(this, sizeof(*this)); }
};

// Answers the full 128 when no zero is found, which callers can tell from any terminated text.
size_t FieldLength(const uint8_t* field) {
  const void* end = std::memchr(field, 0, DTB_PASSWORD_FIELD_BYTES);
  if (end == nullptr) return DTB_PASSWORD_FIELD_BYTES;
  return static_cast<size_t>(static_cast<const uint8_t*>(end) - field);
}

// A digest starts with '$', outside 'A' to 'P', so the two forms cannot be confused. Empty,
// unterminated and odd-length fields are refused.
bool IsOlderForm(const uint8_t* field, size_t length) {
  if (length == 0 || length == DTB_PASSWORD_FIELD_BYTES || length % 2 != 0) return false;
  for (size_t i = 0; i < length; ++i) {
    if (field[i] < 'A' || field[i] > 'P') return false;
  }
  return true;
}

// Salt and iterations must be set beforehand; only the hash is written. The count fits an int
// because both of its sources cap it at kIterationsMax.
uint32_t Derive(const PrvSecret& password, Digest* digest) {
  int done = PKCS5_PBKDF2_HMAC(password.text(), static_cast<int>(std::strlen(password.text())),
                               digest->salt, kSaltBytes, static_cast<int>(digest->iterations),
                               EVP_sha256(), kHashBytes, digest->hash);
  return done == 1 ? SVC_OK : SVC_NOT_READY;
}

void PutHex(char* at, const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    at[2 * i] = kHex[bytes[i] >> 4];
    at[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
}

bool GetHex(const char* at, uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < 2 * count; ++i) {
    const char* digit = std::strchr(kHex, at[i]);
    // strchr also finds the terminating 0 of kHex, so a 0 in the text needs its own test. This
    // also stops the reading at the end of a short text.
    if (at[i] == 0 || digit == nullptr) return false;
    uint8_t half = static_cast<uint8_t>(digit - kHex);
    // The even digit sets the high half and the odd one joins it: "a3" gives 0xa0, then 0xa3.
    bytes[i / 2] = static_cast<uint8_t>(i % 2 == 0 ? half << 4 : bytes[i / 2] | half);
  }
  return true;
}

// "<iterations>$<salt>$<hash>" after the tag, and nothing more.
bool ParseDigest(const char* text, Digest* digest) {
  uint64_t iterations = 0;
  size_t i = 0;
  // Ten digits at most, so the 64-bit sum cannot overflow before the range check.
  for (; text[i] >= '0' && text[i] <= '9' && i < 10; ++i) {
    iterations = iterations * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i == 0 || text[i] != '$' || iterations == 0 || iterations > kIterationsMax) return false;
  digest->iterations = static_cast<uint32_t>(iterations);
  const char* salt = text + i + 1;
  if (!GetHex(salt, digest->salt, kSaltBytes) || salt[2 * kSaltBytes] != '$') return false;
  const char* hash = salt + 2 * kSaltBytes + 1;
  return GetHex(hash, digest->hash, kHashBytes) && hash[2 * kHashBytes] == 0;
}

uint32_t DrawSalt(uint8_t* salt) {
  size_t filled = 0;
  while (filled < kSaltBytes) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
    // is filled.
    ssize_t got = getrandom(salt + filled, kSaltBytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return SVC_NOT_READY;
    filled += static_cast<size_t>(got);
  }
  return SVC_OK;
}

// The field's stored form of a digest, zero-filled after it.
void PutDigest(const Digest& digest, uint8_t* field) {
  // PutHex writes no terminator; the zeros put here end the text.
  std::memset(field, 0, DTB_PASSWORD_FIELD_BYTES);
  char* text = reinterpret_cast<char*>(field);
  int used = std::snprintf(text, DTB_PASSWORD_FIELD_BYTES, "%s%u$", kTag, digest.iterations);
  PutHex(text + used, digest.salt, kSaltBytes);
  used += 2 * kSaltBytes;
  text[used++] = '$';
  PutHex(text + used, digest.hash, kHashBytes);
  // The longest text is 15 + 9 + 1 + 32 + 1 + 64 = 122 bytes, the 9 being the digits of
  // kIterationsMax. A longer tag, salt or hash must still leave room for the 0.
  static_assert(kTagBytes + 9 + 1 + 2 * kSaltBytes + 1 + 2 * kHashBytes < DTB_PASSWORD_FIELD_BYTES);
}

}  // namespace

uint32_t PrvPasswordFromWire(const uint8_t* field, PrvSecret* password) {
  uint32_t status = password->Allocate(DTB_PASSWORD_TEXT_BYTES);
  // Checked before decoding, which takes the field as text without its size.
  if (status == SVC_OK && std::memchr(field, 0, DTB_PASSWORD_FIELD_BYTES) == nullptr) {
    status = SVC_BAD_ARGUMENT;
  }
  if (status == SVC_OK) {
    status = SvcDecrypt2(reinterpret_cast<char*>(password->data()),
                         reinterpret_cast<const char*>(field), DTB_PASSWORD_TEXT_BYTES);
  }
  if (status != SVC_OK) password->Release();
  return status;
}

uint32_t PrvPasswordFromText(const char* text, PrvSecret* password) {
  return password->AssignText(text, DTB_PASSWORD_TEXT_BYTES);
}

uint32_t PrvGetPasswordIterations() {
  uint32_t iterations = DTB_PASSWORD_ITERATIONS_DEFAULT;
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kConfiguration, kIterationsKey,
                                         DTB_PASSWORD_ITERATIONS_DEFAULT, &iterations));
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  }
  // A configured 10 becomes 1000. The upper bound is the one ParseDigest accepts, so a digest
  // written with this count can be read back.
  if (iterations < DTB_PASSWORD_ITERATIONS_MIN) iterations = DTB_PASSWORD_ITERATIONS_MIN;
  if (iterations > kIterationsMax) iterations = kIterationsMax;
  return iterations;
}

void PrvUnknownUserField(uint8_t* field) {
  // "no-such-user-sal"; the hash of zeros is no password's.
  static constexpr uint8_t kSalt[kSaltBytes] = {0x6e, 0x6f, 0x2d, 0x73, 0x75, 0x63, 0x68, 0x2d,
                                                0x75, 0x73, 0x65, 0x72, 0x2d, 0x73, 0x61, 0x6c};
  Digest digest;
  digest.iterations = PrvGetPasswordIterations();
  std::memcpy(digest.salt, kSalt, kSaltBytes);
  PutDigest(digest, field);
}

uint32_t PrvStorePassword(const PrvSecret& password, uint8_t* field) {
  // A failure below leaves the field zeroed, which reads as "no password set", so callers may save
  // it only when the answer is 0.
  std::memset(field, 0, DTB_PASSWORD_FIELD_BYTES);
  if (PrvPasswordIsEmpty(password)) return SVC_OK;
  Digest digest;
  digest.iterations = PrvGetPasswordIterations();
  uint32_t status = DrawSalt(digest.salt);
  if (status == SVC_OK) status = Derive(password, &digest);
  if (status != SVC_OK) return status;
  PutDigest(digest, field);
  return SVC_OK;
}

bool PrvPasswordMatches(const uint8_t* field, const PrvSecret& password, bool* olderForm) {
  if (olderForm != nullptr) *olderForm = false;
  size_t length = FieldLength(field);
  if (length == 0) return PrvPasswordIsEmpty(password);
  if (IsOlderForm(field, length)) {
    // Set before the comparison, so it can be true for a wrong password too; callers must look at
    // the result as well.
    if (olderForm != nullptr) *olderForm = true;
    PrvSecret stored;
    if (PrvPasswordFromWire(field, &stored) != SVC_OK) return false;
    PrvSecret given;
    if (given.AssignText(password.text(), DTB_PASSWORD_TEXT_BYTES) != SVC_OK) return false;
    return CRYPTO_memcmp(stored.data(), given.data(), DTB_PASSWORD_TEXT_BYTES) == 0;
  }
  if (length <= kTagBytes || std::memcmp(field, kTag, kTagBytes) != 0) return false;
  Digest stored;
  if (!ParseDigest(reinterpret_cast<const char*>(field) + kTagBytes, &stored)) return false;
  Digest given;
  // The stored count is used, not the configured one, so older digests still verify after the
  // setting changes.
  given.iterations = stored.iterations;
  std::memcpy(given.salt, stored.salt, kSaltBytes);
  if (Derive(password, &given) != SVC_OK) return false;
  return CRYPTO_memcmp(given.hash, stored.hash, kHashBytes) == 0;
}
