// This node's key ("sup/nodekey.h"): the file that keeps it, the verifier and proofs the
// registration with the catalog gives, and the support service's command 24.
#pragma once

#include <cstdint>

struct _tagSYSINS;

// The key file in the configuration folder; mode 0600, never shown.
constexpr char kPrvNodeKeyFile[] = "node.key";

// The verifier of this node's key for the salt. With `make`, a node without a key file makes
// its key first (written whole, mode 0600); the registration's thread alone makes it, so no two
// keys race. Without `make` a missing file is 16. A file of another length is 22.
[[nodiscard]] uint32_t PrvNodeKeyVerifier(const uint8_t* salt, bool make, uint8_t* verifier);
// This node's proof for the purpose over the nonce with the salt.
[[nodiscard]] uint32_t PrvNodeKeyProof(const uint8_t* salt, uint32_t purpose, const uint8_t* nonce,
                                       bool make, uint8_t* proof);

// Support service command 24: the host proof over the request's nonce and salt. Open to any
// caller: a proof serves only the catalog's connection it was asked for, and only as a host's.
uint32_t PrvRpl_SYS_PROVE_NODE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
