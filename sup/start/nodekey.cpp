// This node's key: made once from the operating system's random source, kept in the
// configuration folder as a file of mode 0600, and used only to derive the verifier and the
// proofs the catalog asks for. Neither the key nor the verifier is ever traced.
#include "sup/nodekey.h"

#include <cstring>

#include "caller_int.h"
#include "driver_int.h"
#include "file_int.h"
#include "nodekey_int.h"
#include "nodeproof_int.h"
#include "sup/file.h"
#include "sup/secret.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"

namespace {

// Proves this node's identity and asks other nodes for theirs. PrvNodeKeyProof fetches the node
// GUID, has PrvNodeKeyVerifier load the key and derive the verifier for the salt, then computes
// the proof from that verifier. The service handler answers a peer's packet along this path, while
// SvcAskNodeProof builds the matching request and copies the proof out of the reply.
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
// Offsets count from the start of the packet, header included. Request and reply share offset 20:
// it holds the nonce on the way in and the proof on the way out.
constexpr uint32_t kAtNonce = 20;
constexpr uint32_t kAtSalt = 36;
constexpr uint32_t kAtProof = 20;

uint32_t ReadKey(PrvSecret* key) {
  SVC_HANDLE file = 0;
  uint32_t status =
      SvcOpenFile(PATH_MAP_CONFIG, kPrvNodeKeyFile, SVC_OPEN_READ | SVC_OPEN_NO_FOLLOW, &file);
  if (status != SVC_OK) return status;
  uint32_t length = 0;
  status = SvcGetFileLength(file, &length);
  // The length is checked before the read, so a short or overlong file ends as SVC_DAMAGED and no
  // part of it is taken as a key. A failure still passes through the close below.
  if (status == SVC_OK && length != SVC_NODE_KEY_BYTES) status = SVC_DAMAGED;
  if (status == SVC_OK) status = key->Allocate(SVC_NODE_KEY_BYTES);
  if (status == SVC_OK) status = SvcReadFile(file, 0, SVC_NODE_KEY_BYTES, key->data());
  SUP_IGNORE_STATUS(SvcCloseFile(file));
  return status;
}

uint32_t MakeKey(PrvSecret* key) {
  uint32_t status = key->Allocate(SVC_NODE_KEY_BYTES);
  // The random bytes must be complete before the file is written; if the source fails, no key file
  // appears.
  if (status == SVC_OK) status = OsdFillRandom(key->data(), SVC_NODE_KEY_BYTES);
  if (status != SVC_OK) return status;
  const SVC_QWORD size{SVC_NODE_KEY_BYTES, 0};
  status = SvcReplaceFileContents(PATH_MAP_CONFIG, kPrvNodeKeyFile, &size, key->data());
  if (status == SVC_OK) Msg(TRACE_REGISTRAR, "Reg: Made this node's key");
  return status;
}

uint32_t LoadKey(bool make, PrvSecret* key) {
  uint32_t status = SvcDoesFileExist(PATH_MAP_CONFIG, kPrvNodeKeyFile);
  // Only a missing file leads to a new key. A damaged or unreadable one keeps its status, so an
  // existing key is not replaced.
  if (status == SVC_NO_ENTRY && make) return MakeKey(key);
  if (status == SVC_OK) status = ReadKey(key);
  if (status != SVC_OK) Msg(TRACE_REGISTRAR, "Reg: This node's key cannot be read (%e)", status);
  return status;
}

}  // namespace

uint32_t PrvNodeKeyVerifier(const uint8_t* salt, bool make, uint8_t* verifier) {
  PrvSecret key;
  const uint32_t status = LoadKey(make, &key);
  return status == SVC_OK ? PrvDeriveNodeVerifier(key.data(), salt, verifier) : status;
}

uint32_t PrvNodeKeyProof(const uint8_t* salt, uint32_t purpose, const uint8_t* nonce, bool make,
                         uint8_t* proof) {
  SVC_GUID node{};
  uint32_t status = SvcGetNodeGuid(&node);
  PrvSecret verifier;
  if (status == SVC_OK) status = verifier.Allocate(SVC_NODE_VERIFIER_BYTES);
  if (status == SVC_OK) status = PrvNodeKeyVerifier(salt, make, verifier.data());
  if (status == SVC_OK) status = SvcComputeNodeProof(verifier.data(), purpose, nonce, &node, proof);
  return status;
}

uint32_t PrvRpl_SYS_PROVE_NODE(_tagSYSINS*, SVC_HANDLE, uint32_t length, uint8_t* packet) {
  return PrvGuarded([&]() -> uint32_t {
    if (length < SYS_PROVE_NODE_LENGTH) {
      // A failed request is answered with the bare header, so the request's own bytes do not go
      // back as a reply body.
      SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
      return SVC_BAD_ARGUMENT;
    }
    uint8_t nonce[SVC_NODE_NONCE_BYTES];
    uint8_t salt[SVC_NODE_SALT_BYTES];
    // Both inputs are copied out first because the proof is written into the same packet, over the
    // nonce.
    std::memcpy(nonce, packet + kAtNonce, sizeof nonce);
    std::memcpy(salt, packet + kAtSalt, sizeof salt);
    const uint32_t status =
        PrvNodeKeyProof(salt, SVC_NODE_PROOF_HOST, nonce, false, packet + kAtProof);
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
      return status;
    }
    return SvcSetCommandLength(packet, SYS_PROVE_NODE_REPLY_LENGTH);
  });
}

uint32_t SvcAskNodeProof(SVC_HANDLE connection, const uint8_t* nonce, const uint8_t* salt,
                         uint8_t* proof) {
  if (nonce == nullptr || salt == nullptr || proof == nullptr) return SVC_BAD_ARGUMENT;
  return PrvSupportRequest(
      connection, SYS_PROVE_NODE, SYS_PROVE_NODE_LENGTH - kHeader,
      [&](uint8_t* body) {
        // The body starts behind the header, so the packet offsets are reduced by kHeader.
        std::memcpy(body + kAtNonce - kHeader, nonce, SVC_NODE_NONCE_BYTES);
        std::memcpy(body + kAtSalt - kHeader, salt, SVC_NODE_SALT_BYTES);
      },
      [&](const uint8_t* packet, uint32_t length) -> uint32_t {
        // A short reply is refused before the copy, which leaves the caller's proof buffer
        // untouched.
        if (length < SYS_PROVE_NODE_REPLY_LENGTH) return SVC_BAD_ARGUMENT;
        std::memcpy(proof, packet + kAtProof, SVC_NODE_PROOF_BYTES);
        return SVC_OK;
      });
}
