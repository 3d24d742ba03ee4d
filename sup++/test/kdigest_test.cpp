// Tests of the digest classes, SHA-1 and MD5 alike: published digests of known inputs fed in
// pieces of every size, the offset of bytes fed, and the reset that Finalize and Reset make.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kfile_fixture.h"
#include "sup++/kmd5.h"
#include "sup++/ksha1.h"
#include "sup/status.h"

namespace {

using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;

struct Known {
  std::string input;
  char const* sha1;
  char const* md5;
};

// Published test vectors of both digests.
std::vector<Known> KnownDigests() {
  return {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12",
       "9e107d9d372bb6826bd81d3542a419d6"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "50abf5706a150990a08b2c5ea40fa0e585554732", "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "7707d6ae4e027c70eea2a935c2296f21"},
  };
}

template <typename Digest>
struct Traits;
template <>
struct Traits<KB::KSha1> {
  static constexpr uint32_t kHandleType = HANDLE_TYPE_SHA1;
  static char const* Expected(Known const& known) { return known.sha1; }
};
template <>
struct Traits<KB::KMd5> {
  static constexpr uint32_t kHandleType = HANDLE_TYPE_MD5;
  static char const* Expected(Known const& known) { return known.md5; }
};

template <typename Digest>
class DigestTest : public kfile_fixture::KFileTest {
 protected:
  DigestTest() : KFileTest({Traits<Digest>::kHandleType}) {}

  static std::string Text(KB::KString const& text) { return static_cast<char const*>(text); }

  // Feeds the input in pieces of the size, checking the offset after each.
  static void Feed(Digest& digest, std::string const& input, size_t piece) {
    for (size_t at = 0; at < input.size(); at += piece) {
      size_t length = std::min(piece, input.size() - at);
      digest.Update(input.data() + at, static_cast<unsigned int>(length));
      ASSERT_EQ(digest.GetOffset().GetDword64(), at + length);
    }
  }
};

using DigestTypes = ::testing::Types<KB::KSha1, KB::KMd5>;
TYPED_TEST_SUITE(DigestTest, DigestTypes);

TYPED_TEST(DigestTest, KnownDigestsInPiecesOfAnySize) {
  TypeParam digest;
  for (Known const& known : KnownDigests()) {
    // Pieces around the 64-byte block, and the whole input at once.
    std::vector<size_t> pieces = {65, 4096, known.input.size() + 1};
    if (known.input.size() < 1000) pieces.insert(pieces.end(), {1, 3, 63, 64});
    for (size_t piece : pieces) {
      this->Feed(digest, known.input, piece);
      EXPECT_EQ(this->Text(digest.Finalize()), Traits<TypeParam>::Expected(known))
          << known.input.substr(0, 40) << " in pieces of " << piece;
      EXPECT_EQ(digest.GetOffset().GetDword64(), 0u) << "Finalize resets";
    }
  }
}

TYPED_TEST(DigestTest, FinalizeLeavesTheObjectReadyForTheNextDigest) {
  TypeParam digest;
  std::string empty = Traits<TypeParam>::Expected(KnownDigests()[0]);
  EXPECT_EQ(this->Text(digest.Finalize()), empty);
  EXPECT_EQ(this->Text(digest.Finalize()), empty) << "two in a row";
  digest.Update("abc", 3);
  EXPECT_EQ(this->Text(digest.Finalize()), Traits<TypeParam>::Expected(KnownDigests()[1]));
  EXPECT_EQ(this->Text(digest.Finalize()), empty) << "nothing of the last digest remains";
}

TYPED_TEST(DigestTest, ResetDiscardsWhatWasFed) {
  TypeParam digest;
  digest.Update("garbage", 7);
  digest.Reset();
  EXPECT_EQ(digest.GetOffset().GetDword64(), 0u);
  digest.Update("abc", 3);
  EXPECT_EQ(this->Text(digest.Finalize()), Traits<TypeParam>::Expected(KnownDigests()[1]));
}

TYPED_TEST(DigestTest, AFailedUpdateLeavesTheOffset) {
  TypeParam digest;
  digest.Update("ab", 2);
  Raised raised = RaisedBy([&] { digest.Update(nullptr, 5); });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, "Update");
  EXPECT_EQ(digest.GetOffset().GetDword64(), 2u);
  digest.Update("c", 1);
  EXPECT_EQ(this->Text(digest.Finalize()), Traits<TypeParam>::Expected(KnownDigests()[1]))
      << "the refused bytes were not fed";
}

TYPED_TEST(DigestTest, ObjectsHaveContextsOfTheirOwn) {
  TypeParam first;
  TypeParam second;
  first.Update("The quick brown fox ", 20);
  second.Update("abc", 3);
  first.Update("jumps over the lazy dog", 23);
  EXPECT_EQ(this->Text(second.Finalize()), Traits<TypeParam>::Expected(KnownDigests()[1]));
  EXPECT_EQ(this->Text(first.Finalize()), Traits<TypeParam>::Expected(KnownDigests()[2]));
}

}  // namespace
