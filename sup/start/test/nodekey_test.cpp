// This node's key: made once, on the registration's first use, as a file of mode 0600 in the
// configuration folder; the verifier and proofs derived from it with the documented inputs; and
// the support service's command 24, which answers the catalog's nonce with the host proof.
#include "sup/nodekey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "node_fixture.h"
#include "nodekey_int.h"
#include "sup/bytes.h"
#include "sup/sysmgr.h"

namespace {

using namespace node_fixture;
namespace fs = std::filesystem;

// Computes the expected digest directly with OpenSSL, so the tests compare against a second
// calculation and not against the code they check. The 32 bytes of the output are the length of a
// SHA-256 digest.
std::vector<uint8_t> Hmac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(32);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &length);
  return out;
}

class NodeKeyTest : public NodeTest {
 protected:
  fs::path KeyFile() const {
    return install_fixture::ConfigDirectory(tree_.path()) / kPrvNodeKeyFile;
  }

  // A missing file reads as an empty vector, so the size or the existence of the file has to be
  // checked beside the contents.
  std::vector<uint8_t> KeyBytes() const {
    std::ifstream in(KeyFile(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // The buffer comes back whatever the status says, still zero-filled if nothing was written to
  // it. Look at the status before using the bytes.
  std::vector<uint8_t> VerifierOf(const uint8_t* salt, bool make, uint32_t* status) {
    std::vector<uint8_t> verifier(SVC_NODE_VERIFIER_BYTES);
    *status = PrvNodeKeyVerifier(salt, make, verifier.data());
    return verifier;
  }

  // Salt and nonce share no byte value, so a mix-up of the two in a message or a digest would
  // change the result.
  static constexpr uint8_t kSalt[SVC_NODE_SALT_BYTES] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                         9, 10, 11, 12, 13, 14, 15, 16};
  static constexpr uint8_t kNonce[SVC_NODE_NONCE_BYTES] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                                                           0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,
                                                           0xAC, 0xAD, 0xAE, 0xAF};
};

TEST_F(NodeKeyTest, TheKeyIsMadeOnceAsAnOwnerOnlyFileAndKeptFromThenOn) {
  uint32_t status = 0;
  // This has to run before the call that makes the key: with a key file in place it could no
  // longer show that make = false creates nothing.
  VerifierOf(kSalt, false, &status);
  EXPECT_EQ(status, uint32_t{SVC_NO_ENTRY}) << "only the registration makes the key";
  EXPECT_FALSE(fs::exists(KeyFile()));

  const std::vector<uint8_t> first = VerifierOf(kSalt, true, &status);
  ASSERT_EQ(status, SVC_OK);
  struct stat info {};
  ASSERT_EQ(stat(KeyFile().c_str(), &info), 0);
  // The mask drops the file type bits that stat also reports in st_mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::vector<uint8_t> key = KeyBytes();
  ASSERT_EQ(key.size(), size_t{SVC_NODE_KEY_BYTES});
  EXPECT_NE(key, std::vector<uint8_t>(SVC_NODE_KEY_BYTES, 0));

  // verifier = HMAC-SHA-256(key, "node key verifier" || salt)
  std::vector<uint8_t> input{'n', 'o', 'd', 'e', ' ', 'k', 'e', 'y', ' ',
                             'v', 'e', 'r', 'i', 'f', 'i', 'e', 'r'};
  // The label is spelled as 17 single characters, so no terminating zero gets into the digest
  // between it and the salt.
  input.insert(input.end(), kSalt, kSalt + sizeof kSalt);
  EXPECT_EQ(first, Hmac(key, input));

  // Asking with make = true again must find the existing key: the same key and salt give the same
  // verifier.
  EXPECT_EQ(VerifierOf(kSalt, true, &status), first);
  EXPECT_EQ(status, SVC_OK);
  EXPECT_EQ(KeyBytes(), key) << "a second use keeps the key";
}

TEST_F(NodeKeyTest, ADamagedKeyFileIsReportedAndKept) {
  // An empty file, and one byte less and one byte more than 32: a longer file is refused too, not
  // cut to its first bytes.
  for (const size_t length : {size_t{0}, size_t{31}, size_t{33}}) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> damaged(length, 0x5A);
    // The temporary stream truncates the file left by the previous pass and closes at the end of
    // the statement, so the bytes are in place before the key is asked for.
    std::ofstream(KeyFile(), std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(length));
    uint32_t status = 0;
    // Even make = true, which may create a missing key, must not write over a file that is there.
    VerifierOf(kSalt, true, &status);
    EXPECT_EQ(status, uint32_t{SVC_DAMAGED});
    EXPECT_EQ(KeyBytes(), damaged) << "the node's identity is not replaced silently";
  }
}

TEST_F(NodeKeyTest, AProofIsTheVerifiersDigestOfPurposeNonceAndNode) {
  // The proof functions take all they need as arguments, so a made-up verifier does and no key
  // file is involved.
  const std::vector<uint8_t> verifier(SVC_NODE_VERIFIER_BYTES, 0x42);
  // Sixteen different bytes, so a wrong word or byte order shows: 0x11223344 must enter the digest
  // as 44 33 22 11.
  const SVC_GUID node{{0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00}};
  uint8_t proof[SVC_NODE_PROOF_BYTES] = {};
  ASSERT_EQ(SvcComputeNodeProof(verifier.data(), SVC_NODE_PROOF_HOST, kNonce, &node, proof),
            SVC_OK);
  // purpose (u32) || nonce || node GUID (4 u32), little-endian
  std::vector<uint8_t> input{2, 0, 0, 0};
  // The 2 that opens the input is SVC_NODE_PROOF_HOST written out, which fixes its value as well
  // as its width of four bytes.
  input.insert(input.end(), kNonce, kNonce + sizeof kNonce);
  for (const uint8_t byte : {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99,
                             0x00, 0xFF, 0xEE, 0xDD})
    input.push_back(byte);
  EXPECT_EQ(std::vector<uint8_t>(proof, proof + sizeof proof), Hmac(verifier, input));

  // The untouched proof must pass first; otherwise the denials below could have another cause than
  // the one edit in their row.
  EXPECT_EQ(SvcCheckNodeProof(verifier.data(), SVC_NODE_PROOF_HOST, kNonce, &node, proof), SVC_OK);
  struct Case {
    const char* what;
    uint32_t purpose;
    // SVC_NODE_PROOF_BYTES lies one past the last index and means that no byte is flipped.
    uint32_t byte;  // of the proof, flipped
    // Added to the first word of the node's GUID; 0 keeps the node.
    uint32_t nodeWord;
  };
  const Case cases[] = {
      {"another purpose", SVC_NODE_PROOF_REGISTRATION, SVC_NODE_PROOF_BYTES, 0},
      {"first byte", SVC_NODE_PROOF_HOST, 0, 0},
      {"last byte", SVC_NODE_PROOF_HOST, SVC_NODE_PROOF_BYTES - 1, 0},
      {"another node", SVC_NODE_PROOF_HOST, SVC_NODE_PROOF_BYTES, 1},
  };
  for (const Case& c : cases) {
    uint8_t edited[SVC_NODE_PROOF_BYTES];
    std::memcpy(edited, proof, sizeof edited);
    // One changed bit is enough for a denial, at either end of the proof, so the comparison has to
    // cover its full length.
    if (c.byte < sizeof edited) edited[c.byte] ^= 1;
    SVC_GUID other = node;
    other.data[0] += c.nodeWord;
    EXPECT_EQ(SvcCheckNodeProof(verifier.data(), c.purpose, kNonce, &other, edited),
              uint32_t{SVC_ACCESS_DENIED})
        << c.what;
  }
}

TEST_F(NodeKeyTest, TheHostProofAnswersTheNonceWithThisNodesKey) {
  // The length constant counts the packet header, which is not part of the body. The body is the
  // nonce followed by the salt.
  std::vector<uint8_t> body(SYS_PROVE_NODE_LENGTH - kHeader);
  std::memcpy(body.data(), kNonce, sizeof kNonce);
  std::memcpy(body.data() + SVC_NODE_NONCE_BYTES, kSalt, sizeof kSalt);
  // A node without a key proves nothing, and makes none for a stranger's ask.
  Reply reply = Call(PrvRpl_SYS_PROVE_NODE, remote_, SYS_PROVE_NODE, body);
  EXPECT_EQ(reply.status, uint32_t{SVC_NO_ENTRY});
  // A refusal is a bare header, with no proof bytes behind it.
  EXPECT_EQ(reply.length, kHeader);
  EXPECT_FALSE(fs::exists(KeyFile()));

  uint32_t status = 0;
  // Makes the key as a registration would, with the salt that the request carries, so this
  // verifier can check the answer.
  const std::vector<uint8_t> verifier = VerifierOf(kSalt, true, &status);
  ASSERT_EQ(status, SVC_OK);
  reply = Call(PrvRpl_SYS_PROVE_NODE, remote_, SYS_PROVE_NODE, body);
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.length, uint32_t{SYS_PROVE_NODE_REPLY_LENGTH});
  SVC_GUID node{};
  ASSERT_EQ(SvcGetNodeGuid(&node), SVC_OK);
  EXPECT_EQ(
      SvcCheckNodeProof(verifier.data(), SVC_NODE_PROOF_HOST, kNonce, &node, reply.body.data()),
      SVC_OK);
  // Verifier, nonce, node and proof are those just accepted; the purpose alone makes the
  // difference.
  EXPECT_EQ(SvcCheckNodeProof(verifier.data(), SVC_NODE_PROOF_REGISTRATION, kNonce, &node,
                              reply.body.data()),
            uint32_t{SVC_ACCESS_DENIED})
      << "a host's answer never begins a registration pass";

  // The client call over a connection served in the process gives the same proof.
  uint8_t asked[SVC_NODE_PROOF_BYTES] = {};
  ASSERT_EQ(SvcAskNodeProof(local_, kNonce, kSalt, asked), SVC_OK);
  // With key, salt and nonce unchanged the proof is the same bytes again. The vector comparison
  // also requires the reply body to be exactly one proof long.
  EXPECT_EQ(std::vector<uint8_t>(asked, asked + sizeof asked), reply.body);

  // Tries lengths from the bare header up to just below the full request. The key exists by now,
  // so the refusal comes from the length and not from a missing key.
  for (uint32_t length = kHeader; length < SYS_PROVE_NODE_LENGTH; length += 8) {
    EXPECT_EQ(Call(PrvRpl_SYS_PROVE_NODE, remote_, SYS_PROVE_NODE, body, length).status,
              uint32_t{SVC_BAD_ARGUMENT})
        << length;
  }
}

}  // namespace
