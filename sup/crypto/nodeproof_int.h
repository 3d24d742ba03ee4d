// The node side of the node-key proofs ("sup/nodekey.h"): the verifier the catalog keeps.
#pragma once

#include <cstdint>

// The verifier of the key (SVC_NODE_KEY_BYTES) for the salt (SVC_NODE_SALT_BYTES), into
// `verifier` (SVC_NODE_VERIFIER_BYTES); 22 when libcrypto fails.
[[nodiscard]] uint32_t PrvDeriveNodeVerifier(const uint8_t* key, const uint8_t* salt,
                                             uint8_t* verifier);
