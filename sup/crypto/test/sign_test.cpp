// Keyed signatures: round trips, tamper detection, mode checks and the handles they hold.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "chunks.h"
#include "handle_fixture.h"
#include "sup/digest.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace {

// The key is 10 bytes and the data 16. Both are passed with explicit lengths, so no terminator
// enters the digest.
const std::string kKey = "secret key";
const std::string kData = "the archive body";
// SHA-1 of the key followed by the data.
constexpr const char* kSignature = "9509b24d0fc0cf1998f26bfafee76e08ff4ba58d";

// Each test gets a fresh context in `sign_` that has no mode yet. `Sign` and `Verify` open
// contexts of their own and leave `sign_` alone.
class SignTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    // Counted before the signature context exists, so a digest context that it holds shows up as a
    // surplus.
    ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_SHA1, &sha1Before_), SVC_OK);
    ASSERT_EQ(SvcSignAllocate(&sign_), SVC_OK);
  }
  void TearDown() override {
    // A test that releases `sign_` itself must set it to 0, or the second release here fails.
    if (sign_ != 0) {
      EXPECT_EQ(SvcSignRelease(sign_), SVC_OK);
    }
    // Read only after `sign_` is gone. A SHA-1 handle that a test opened and left open fails this
    // check too.
    uint32_t sha1After = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_SHA1, &sha1After), SVC_OK);
    EXPECT_EQ(sha1After, sha1Before_) << "the signature's digest context was not released";
    HandleManagerTest::TearDown();
  }

  // Signs `data` with `key` on a context of its own, feeding `piece` bytes at a time.
  std::string Sign(const std::string& key, const std::string& data, size_t piece = 0) {
    SVC_HANDLE sign = 0;
    EXPECT_EQ(SvcSignAllocate(&sign), SVC_OK);
    EXPECT_EQ(SvcSignInitializeForSigning(sign, static_cast<uint32_t>(key.size()), key.data()),
              SVC_OK);
    Feed(sign, data, piece);
    // One byte more than the signature needs. Its 'x' must survive the finish, which shows that
    // nothing was written past the end.
    char signature[SVC_SIGNATURE_BYTES + 1];
    std::memset(signature, 'x', sizeof(signature));
    uint32_t length = 0;
    EXPECT_EQ(SvcSignFinalizeSigning(sign, &length, signature), SVC_OK);
    EXPECT_EQ(length, SVC_SIGNATURE_BYTES);
    EXPECT_EQ(signature[SVC_SIGNATURE_BYTES], 'x') << "wrote past the signature";
    EXPECT_EQ(SvcSignRelease(sign), SVC_OK);
    // The explicit length keeps the terminator as character 40 of the string, so `Verify` can pass
    // all 41 bytes on.
    return std::string(signature, SVC_SIGNATURE_BYTES);
  }

  static void Feed(SVC_HANDLE sign, const std::string& data, size_t piece) {
    ForEachPiece(data, piece, [sign](const char* bytes, uint32_t length) {
      EXPECT_EQ(SvcSignDigest(sign, length, bytes), SVC_OK);
    });
  }

  // Returns only the status of the final comparison; the steps before it must succeed. `length` is
  // separate from the string's size so that wrong lengths can be tried, but `signature` must hold
  // at least that many bytes.
  uint32_t Verify(const std::string& key, const std::string& data, const std::string& signature,
                  uint32_t length) {
    SVC_HANDLE verify = 0;
    EXPECT_EQ(SvcSignAllocate(&verify), SVC_OK);
    EXPECT_EQ(
        SvcSignInitializeForVerification(verify, static_cast<uint32_t>(key.size()), key.data()),
        SVC_OK);
    Feed(verify, data, 0);
    uint32_t status = SvcSignFinalizeVerification(verify, length, signature.data());
    EXPECT_EQ(SvcSignRelease(verify), SVC_OK);
    return status;
  }

  SVC_HANDLE sign_ = 0;
  uint32_t sha1Before_ = 0;
};

TEST_F(SignTest, SignatureIsTheDigestOfKeyThenData) {
  // With pieces of 5 the 16 data bytes go in as 5, 5, 5 and 1; 64 is more than the whole data. The
  // split must not affect the result.
  for (size_t piece : {0, 1, 5, 64}) {
    std::string signature = Sign(kKey, kData, piece);
    EXPECT_STREQ(signature.c_str(), kSignature) << "pieces of " << piece;
    EXPECT_EQ(signature[40], '\0');
  }
}

TEST_F(SignTest, SameKeyAndDataVerify) {
  std::string signature = Sign(kKey, kData);
  EXPECT_EQ(Verify(kKey, kData, signature, SVC_SIGNATURE_BYTES), SVC_OK);
  // An empty key with empty data still gives a signature that verifies.
  EXPECT_EQ(Verify("", "", Sign("", ""), SVC_SIGNATURE_BYTES), SVC_OK);
}

TEST_F(SignTest, TamperingIsDetected) {
  const std::string good = Sign(kKey, kData);
  std::string upper = good;
  // Digits and the terminator stay as they are; only the letters a to f change. The hex value is
  // the same, yet the copy must be refused.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lastDigit = good;
  // Picks a digit that surely differs: here the final 'd' becomes '0'.
  lastDigit[39] = lastDigit[39] == '0' ? '1' : '0';
  std::string noTerminator = good;
  noTerminator[40] = ' ';
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    std::string signature;
    uint32_t length;
  };
  // Each row departs from the good call in one respect. Length 40 offers all the digits without
  // the terminator, and length 42 comes with a real extra byte, so the read stays inside the
  // string.
  const Case cases[] = {
      {"other key", "secret kez", kData, good, SVC_SIGNATURE_BYTES},
      {"other data", kKey, "the archive bodY", good, SVC_SIGNATURE_BYTES},
      {"data cut short", kKey, kData.substr(1), good, SVC_SIGNATURE_BYTES},
      {"length 40", kKey, kData, good, 40},
      {"length 42", kKey, kData, good + "x", 42},
      {"upper-case copy", kKey, kData, upper, SVC_SIGNATURE_BYTES},
      {"last digit changed", kKey, kData, lastDigit, SVC_SIGNATURE_BYTES},
      {"terminator changed", kKey, kData, noTerminator, SVC_SIGNATURE_BYTES},
  };
  for (const Case& c : cases) {
    // A wrong length gives the same status as a wrong digit, not a bad-argument status.
    EXPECT_EQ(Verify(c.key, c.data, c.signature, c.length), SVC_PACK_SIGNATURE) << c.name;
  }
}

TEST_F(SignTest, OperationsNeedTheRightMode) {
  char signature[SVC_SIGNATURE_BYTES];
  uint32_t length = 0;
  EXPECT_EQ(SvcSignDigest(sign_, 3, "abc"), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcSignFinalizeSigning(sign_, &length, signature), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcSignFinalizeVerification(sign_, SVC_SIGNATURE_BYTES, kSignature), SVC_NOT_HANDLED);

  // The same handle goes from no mode to verification and then to signing without a release in
  // between.
  ASSERT_EQ(SvcSignInitializeForVerification(sign_, 3, "key"), SVC_OK);
  EXPECT_EQ(SvcSignFinalizeSigning(sign_, &length, signature), SVC_NOT_HANDLED);
  // Neither refused finish may have touched the caller's length.
  EXPECT_EQ(length, 0u);

  ASSERT_EQ(SvcSignInitializeForSigning(sign_, 3, "key"), SVC_OK);
  EXPECT_EQ(SvcSignFinalizeVerification(sign_, SVC_SIGNATURE_BYTES, kSignature), SVC_NOT_HANDLED);
}

TEST_F(SignTest, FinishedContextGivesNoSecondSignature) {
  // A second finish would otherwise sign what follows without the key.
  ASSERT_EQ(SvcSignInitializeForSigning(sign_, 3, "key"), SVC_OK);
  char signature[SVC_SIGNATURE_BYTES];
  uint32_t length = 0;
  ASSERT_EQ(SvcSignFinalizeSigning(sign_, &length, signature), SVC_OK);
  // Once finished, the context refuses data as well, with the status of one that was never
  // initialised.
  EXPECT_EQ(SvcSignDigest(sign_, 3, "abc"), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcSignFinalizeSigning(sign_, &length, signature), SVC_NOT_HANDLED);
}

TEST_F(SignTest, InitialisingAgainStartsOver) {
  // If anything survived the second initialisation, the digest would also cover "stalejunk" and
  // could not match `kSignature`.
  ASSERT_EQ(SvcSignInitializeForSigning(sign_, 5, "stale"), SVC_OK);
  ASSERT_EQ(SvcSignDigest(sign_, 4, "junk"), SVC_OK);
  ASSERT_EQ(SvcSignInitializeForSigning(sign_, static_cast<uint32_t>(kKey.size()), kKey.data()),
            SVC_OK);
  Feed(sign_, kData, 0);
  char signature[SVC_SIGNATURE_BYTES];
  uint32_t length = 0;
  ASSERT_EQ(SvcSignFinalizeSigning(sign_, &length, signature), SVC_OK);
  EXPECT_STREQ(signature, kSignature);
}

TEST_F(SignTest, ArgumentsAndHandlesAreChecked) {
  EXPECT_EQ(SvcSignAllocate(nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcSignInitializeForSigning(sign_, 3, nullptr), SVC_BAD_ARGUMENT);
  // An absent key is accepted only with length 0. This call also puts the context in signing mode,
  // so the refusals below come from the arguments and not from the mode.
  ASSERT_EQ(SvcSignInitializeForSigning(sign_, 0, nullptr), SVC_OK);
  EXPECT_EQ(SvcSignDigest(sign_, 1, nullptr), SVC_BAD_ARGUMENT);
  uint32_t length = 0;
  EXPECT_EQ(SvcSignFinalizeSigning(sign_, &length, nullptr), SVC_BAD_ARGUMENT);
  char signature[SVC_SIGNATURE_BYTES];
  EXPECT_EQ(SvcSignFinalizeSigning(sign_, nullptr, signature), SVC_BAD_ARGUMENT);

  SVC_HANDLE sha1 = 0;
  // A live handle of another type. The refused release must leave it open, since its own release
  // then succeeds.
  ASSERT_EQ(SvcSha1Allocate(&sha1), SVC_OK);
  EXPECT_EQ(SvcSignDigest(sha1, 3, "abc"), SVC_TYPE_MISMATCH);
  EXPECT_EQ(SvcSignRelease(sha1), SVC_TYPE_MISMATCH);
  EXPECT_EQ(SvcSha1Release(sha1), SVC_OK);

  ASSERT_EQ(SvcSignRelease(sign_), SVC_OK);
  // The handle is stale from here on. The checks ask only for a failure, not for a particular
  // status.
  EXPECT_NE(SvcSignDigest(sign_, 3, "abc"), SVC_OK);
  EXPECT_NE(SvcSignRelease(sign_), SVC_OK);
  sign_ = 0;
}

}  // namespace
