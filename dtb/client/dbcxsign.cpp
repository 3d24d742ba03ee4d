// One check of downloaded code for the whole product: the catalog's update packs and the
// clients' upgrade manifests are verified with the same key and the same digest.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "dbcxsign_int.h"
#include "dtb/signature.h"
#include "dtb/status.h"
#include "sup/file.h"
#include "sup/identity.h"
#include "sup/profile.h"
#include "sup/status.h"

namespace {

// Reads a file in blocks and feeds them to OpenSSL, either for a plain digest or for a signature
// check, so a file of any size needs one block of memory. Both go through ReadBlocks, which
// separates a failing file from a refused block by status. The signature check first gets its
// public key from DtbGetUpdateVerificationKey, which prefers a key set in the system profile to
// the built-in one, and accepts the file only after the final OpenSSL step has returned 1.
constexpr char kConfiguration[] = "configuration";
constexpr char kPublicKeyKey[] = "updatePublicKey";
constexpr uint32_t kBlockBytes = 64 * 1024;

// Hands every block of the file to `take` in order; 36 when it refuses one.
template <typename Take>
uint32_t ReadBlocks(PATH_MAP map, const char* path, Take take) {
  SVC_HANDLE file = 0;
  uint32_t status = SvcOpenFile(map, path, SVC_OPEN_READ, &file);
  std::vector<uint8_t> block(kBlockBytes);
  uint64_t at = 0;
  while (status == SVC_OK) {
    // The 64-bit position is handed over as two halves, low one first: 0x100010000 becomes 0x10000
    // and 1.
    const SVC_QWORD offset{static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32)};
    uint32_t count = kBlockBytes;
    // `count` is the room on the way in and the bytes read on the way out. A short block is normal
    // and moves the position by what was read; only 0 bytes means the end.
    status = SvcReadFile64Ex(file, &offset, &count, block.data());
    if (status != SVC_OK || count == 0) break;
    if (!take(block.data(), count)) status = SVC_BAD_ARGUMENT;
    at += count;
  }
  // The handle stays 0 if the open failed, so close is called just for a file that was opened.
  if (file != 0) SUP_IGNORE_STATUS(SvcCloseFile(file));
  return status;
}

}  // namespace

uint32_t PrvSha256File(PATH_MAP map, const char* path, uint8_t (&digest)[PRV_SHA256_BYTES],
                       uint64_t* size) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return SVC_NO_MEMORY;
  uint64_t total = 0;
  // An OpenSSL failure here or in the final step is reported as SVC_NO_MEMORY, while a failed
  // update comes out of ReadBlocks as SVC_BAD_ARGUMENT. File errors pass through unchanged.
  uint32_t status = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 ? SVC_OK : SVC_NO_MEMORY;
  if (status == SVC_OK) {
    status = ReadBlocks(map, path, [&](const uint8_t* data, uint32_t count) {
      total += count;
      return EVP_DigestUpdate(context, data, count) == 1;
    });
  }
  unsigned int length = 0;
  if (status == SVC_OK &&
      (EVP_DigestFinal_ex(context, digest, &length) != 1 || length != PRV_SHA256_BYTES))
    status = SVC_NO_MEMORY;
  EVP_MD_CTX_free(context);
  // The size is stored only on success; a caller must not use it, or the digest, after another
  // status.
  if (status == SVC_OK) *size = total;
  return status;
}

uint32_t DtbGetUpdateVerificationKey(uint32_t capacity, uint8_t* key, uint32_t* length) {
  if (key == nullptr || length == nullptr) return SVC_BAD_ARGUMENT;
  // Two digits for each key byte, the terminator and one spare place, so a text one digit longer
  // than the longest key still shows up as an odd count and is refused.
  char hex[2 * DTB_VERIFY_KEY_MAX_BYTES + 2] = {};
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    if (SvcGetProfileString(profile, kConfiguration, kPublicKeyKey, "", sizeof hex, hex) != SVC_OK)
      hex[0] = '\0';
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  }
  const size_t digits = std::strlen(hex);
  if (digits == 0) {
    // An unopened profile or a failed read leaves no digits, and the built-in key is copied
    // instead, provided the caller's buffer can hold it.
    const uint32_t size = SvcGetPublicKeySize();
    if (size > capacity) return SVC_BUFFER_TOO_SMALL;
    std::memcpy(key, SvcGetPublicKey(), size);
    *length = size;
    return SVC_OK;
  }
  if (digits % 2 != 0) return SVC_DAMAGED;
  if (digits / 2 > capacity) return SVC_BUFFER_TOO_SMALL;
  for (size_t i = 0; i < digits; i += 2) {
    const char pair[3] = {hex[i], hex[i + 1], '\0'};
    char* end = nullptr;
    const unsigned long value = std::strtoul(pair, &end, 16);
    // strtoul has to consume both characters: "30" gives 0x30, while "3G" stops after one and
    // makes the whole key damaged. Bytes already converted stay in `key`, but `length` is set only
    // at the end.
    if (end != pair + 2) return SVC_DAMAGED;
    key[i / 2] = static_cast<uint8_t>(value);
  }
  *length = static_cast<uint32_t>(digits / 2);
  return SVC_OK;
}

uint32_t DtbVerifyFileSignature(PATH_MAP map, const char* path, const uint8_t* signature,
                                uint32_t signatureBytes) {
  if (path == nullptr || signature == nullptr || signatureBytes == 0 ||
      signatureBytes > DTB_SIGNATURE_MAX_BYTES)
    return DTB_STATUS_UPGRADE_BAD_PACK;
  std::vector<uint8_t> key(DTB_VERIFY_KEY_MAX_BYTES);
  uint32_t keyBytes = 0;
  if (DtbGetUpdateVerificationKey(static_cast<uint32_t>(key.size()), key.data(), &keyBytes) !=
      SVC_OK)
    return DTB_STATUS_UPGRADE_BAD_PACK;
  // d2i_PUBKEY moves the pointer it is given past what it parsed, so it gets a copy and not the
  // vector's own pointer.
  const uint8_t* der = key.data();
  EVP_PKEY* publicKey = d2i_PUBKEY(nullptr, &der, static_cast<long>(keyBytes));
  if (publicKey == nullptr) return DTB_STATUS_UPGRADE_BAD_PACK;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  uint32_t status = context == nullptr ? SVC_NO_MEMORY : SVC_OK;
  if (status == SVC_OK &&
      EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, publicKey) != 1)
    status = DTB_STATUS_UPGRADE_BAD_PACK;
  if (status == SVC_OK) {
    status = ReadBlocks(map, path, [&](const uint8_t* data, uint32_t count) {
      return EVP_DigestVerifyUpdate(context, data, count) == 1;
    });
    // SVC_BAD_ARGUMENT is how ReadBlocks reports a refused block, so it becomes a bad pack. Other
    // file statuses are kept, which lets the caller tell an unreadable file from a wrong
    // signature.
    if (status == SVC_BAD_ARGUMENT) status = DTB_STATUS_UPGRADE_BAD_PACK;
  }
  // The final call returns 0 for a mismatch and may return a negative value for other errors, so
  // only exactly 1 counts as verified.
  if (status == SVC_OK && EVP_DigestVerifyFinal(context, signature, signatureBytes) != 1)
    status = DTB_STATUS_UPGRADE_BAD_PACK;
  // Both objects are released on every path from here back to their creation; the context may be
  // null, which EVP_MD_CTX_free accepts.
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(publicKey);
  return status;
}
