// A node's own key and the proofs that it holds it. A node makes a random key once and keeps it
// in its configuration folder; the catalog keeps, for that node, a verifier derived from the key
// with a salt of the catalog's (trust on first use). A proof is a keyed digest of a fresh
// challenge of the catalog's, keyed with the verifier, so the key itself never travels.
//
//   verifier = HMAC-SHA-256(key, "node key verifier" || salt)
//   proof    = HMAC-SHA-256(verifier, purpose (u32) || nonce || node GUID (4 u32))
// Numbers little-endian. The purpose keeps a host's answer to the catalog from serving as the
// begin of a registration pass, and the reverse.
//
// Support service command 24 (a host proves its key to the catalog on the catalog's connection):
//   offset  size  field
//        0    20  header
//       20    16  the catalog's nonce
//       36    16  the salt of the catalog's verifier
// Total length 52. Reply: 20 the proof (32), purpose 2, total length 52; its status 0, or the
// node's failure to read or make its key.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  SVC_NODE_KEY_BYTES = 32,
  SVC_NODE_NONCE_BYTES = 16,
  SVC_NODE_SALT_BYTES = 16,
  SVC_NODE_VERIFIER_BYTES = 32,
  SVC_NODE_PROOF_BYTES = 32,
  SVC_NODE_PROOF_REGISTRATION = 1,  // the begin of a registration pass
  SVC_NODE_PROOF_HOST = 2,          // a host's answer on a connection of the catalog's
  SYS_PROVE_NODE = 24,
  SYS_PROVE_NODE_LENGTH = 52,
  SYS_PROVE_NODE_REPLY_LENGTH = 52,
};

// The proof of the verifier's holder over the nonce for the node and purpose.
SUP_STATUS SvcComputeNodeProof(const uint8_t* verifier, uint32_t purpose, const uint8_t* nonce,
                               const SVC_GUID* node, uint8_t* proof);
// 0 when `proof` is that proof, compared in constant time; 99 when it is not.
SUP_STATUS SvcCheckNodeProof(const uint8_t* verifier, uint32_t purpose, const uint8_t* nonce,
                             const SVC_GUID* node, const uint8_t* proof);
// Asks the node at the other end of the connection for its host proof over the nonce with the
// salt (command 24); the proof into `proof` on 0.
SUP_STATUS SvcAskNodeProof(SVC_HANDLE connection, const uint8_t* nonce, const uint8_t* salt,
                           uint8_t* proof);
