// The key that downloaded code is checked with, and the check of a detached signature over a
// whole file. The key is the setting "updatePublicKey" of section "configuration" (its DER
// bytes as hex) when it holds one, else the library's own public key.
#pragma once

#include "sup/pathmap.h"

enum : uint32_t {
  DTB_VERIFY_KEY_MAX_BYTES = 4096,
  DTB_SIGNATURE_MAX_BYTES = 4096,
};

// The verification key's DER bytes: 96 when they do not fit the capacity, 22 when the setting
// holds text that is not hex.
SUP_STATUS DtbGetUpdateVerificationKey(uint32_t capacity, uint8_t* key, uint32_t* length);
// Checks the SHA-256 signature over every byte of the file with the verification key: 0 when
// it holds, 1628 when it does not or the key is unusable, else the file's status.
SUP_STATUS DtbVerifyFileSignature(PATH_MAP map, const char* path, const uint8_t* signature,
                                  uint32_t signatureBytes);
