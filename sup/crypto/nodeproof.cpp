// The keyed digests of the node-key proofs ("sup/nodekey.h"), which libcrypto computes.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "nodeproof_int.h"
#include "sup/bytes.h"
#include "sup/nodekey.h"
#include "sup/secret.h"
#include "sup/status.h"

namespace {

// The label is hashed without its terminating zero, hence the `sizeof - 1` at each use. It is part
// of every derived verifier, so a changed label turns verifiers already kept into mismatches.
constexpr char kVerifierLabel[] = "node key verifier";
constexpr uint32_t kProofInputBytes = 4 + SVC_NODE_NONCE_BYTES + 16;

// `out` must have room for the 32 bytes of a SHA-256 digest. A null result or another length
// becomes SVC_DAMAGED, so callers test one status and never look at libcrypto's own.
uint32_t Hmac(const uint8_t* key, uint32_t keyBytes, const uint8_t* data, size_t dataBytes,
              uint8_t* out) {
  unsigned int length = 0;
  const unsigned char* done =
      HMAC(EVP_sha256(), key, static_cast<int>(keyBytes), data, dataBytes, out, &length);
  return done != nullptr && length == 32 ? uint32_t{SVC_OK} : uint32_t{SVC_DAMAGED};
}

}  // namespace

uint32_t PrvDeriveNodeVerifier(const uint8_t* key, const uint8_t* salt, uint8_t* verifier) {
  uint8_t input[sizeof kVerifierLabel - 1 + SVC_NODE_SALT_BYTES];
  std::memcpy(input, kVerifierLabel, sizeof kVerifierLabel - 1);
  std::memcpy(input + sizeof kVerifierLabel - 1, salt, SVC_NODE_SALT_BYTES);
  return Hmac(key, SVC_NODE_KEY_BYTES, input, sizeof input, verifier);
}

uint32_t SvcComputeNodeProof(const uint8_t* verifier, uint32_t purpose, const uint8_t* nonce,
                             const SVC_GUID* node, uint8_t* proof) {
  if (verifier == nullptr || nonce == nullptr || node == nullptr || proof == nullptr)
    return SVC_BAD_ARGUMENT;
  uint8_t input[kProofInputBytes];
  bytes::PutU32(input, purpose);
  std::memcpy(input + 4, nonce, SVC_NODE_NONCE_BYTES);
  // The four words of the GUID fill the last 16 bytes, at 0, 4, 8 and 12 past the nonce, so
  // `input` has no byte left unset when it is hashed.
  for (uint32_t word = 0; word < 4; ++word)
    bytes::PutU32(input + 4 + SVC_NODE_NONCE_BYTES + 4 * word, node->data[word]);
  return Hmac(verifier, SVC_NODE_VERIFIER_BYTES, input, sizeof input, proof);
}

uint32_t SvcCheckNodeProof(const uint8_t* verifier, uint32_t purpose, const uint8_t* nonce,
                           const SVC_GUID* node, const uint8_t* proof) {
  // Checked here because the call below receives `expected` as its output and would never see a
  // null `proof`. The other pointers are left to SvcComputeNodeProof.
  if (proof == nullptr) return SVC_BAD_ARGUMENT;
  PrvSecret expected;
  uint32_t status = expected.Allocate(SVC_NODE_PROOF_BYTES);
  if (status == SVC_OK)
    status = SvcComputeNodeProof(verifier, purpose, nonce, node, expected.data());
  // The comparison runs only on a proof that was really computed, and CRYPTO_memcmp takes the same
  // time wherever the first difference lies. A failure of an earlier step keeps its own status
  // instead of becoming SVC_ACCESS_DENIED.
  if (status == SVC_OK && CRYPTO_memcmp(expected.data(), proof, SVC_NODE_PROOF_BYTES) != 0)
    status = SVC_ACCESS_DENIED;
  return status;
}
