// SHA-1 contexts: FIPS 180 known answers fed at once and in pieces, the state after finishing,
// and handle errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "chunks.h"
#include "handle_fixture.h"
#include "sup/digest.h"
#include "sup/handle.h"
#include "sup/md5.h"
#include "sup/status.h"

namespace {

struct Known {
  std::string message;
  const char* digest;
};

const Known kEmpty = {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"};
const Known kAbc = {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"};

const Known kKnownAnswers[] = {
    kEmpty,
    kAbc,
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    // Lengths around the block where the bit count no longer fits behind the padding byte.
    {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
    {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
    {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
};

class Sha1Test : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    ASSERT_EQ(SvcSha1Allocate(&sha1_), SVC_OK);
  }
  void TearDown() override {
    if (sha1_ != 0) {
      EXPECT_EQ(SvcSha1Release(sha1_), SVC_OK);
    }
    HandleManagerTest::TearDown();
  }

  void Feed(const std::string& message, size_t piece = 0) {
    ForEachPiece(message, piece, [this](const char* bytes, uint32_t length) {
      ASSERT_EQ(SvcSha1Update(sha1_, bytes, length), SVC_OK);
    });
  }

  std::string Finish() {
    char text[SVC_SHA1_TEXT_BYTES + 1];
    std::memset(text, 'x', sizeof(text));
    EXPECT_EQ(SvcSha1Finalize(sha1_, text), SVC_OK);
    EXPECT_EQ(text[SVC_SHA1_TEXT_BYTES], 'x') << "wrote past the 41 bytes";
    return text;
  }

  SVC_HANDLE sha1_ = 0;
};

TEST_F(Sha1Test, KnownAnswersInAnyPieces) {
  for (size_t piece : {0, 1, 7, 63, 64, 65}) {
    for (const Known& known : kKnownAnswers) {
      ASSERT_EQ(SvcSha1Reset(sha1_), SVC_OK);
      Feed(known.message, piece);
      EXPECT_EQ(Finish(), known.digest) << known.message.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST_F(Sha1Test, MillionTimesA) {
  // Pieces of 1000 end on a 64-byte boundary every 16 pieces and in the middle otherwise.
  const std::string thousand(1000, 'a');
  for (int i = 0; i < 1000; ++i) Feed(thousand);
  EXPECT_EQ(Finish(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST_F(Sha1Test, EmptyUpdateChangesNothing) {
  ASSERT_EQ(SvcSha1Update(sha1_, nullptr, 0), SVC_OK);
  Feed("ab");
  ASSERT_EQ(SvcSha1Update(sha1_, "", 0), SVC_OK);
  Feed("c");
  EXPECT_EQ(Finish(), kAbc.digest);
}

TEST_F(Sha1Test, FinishingLeavesThePaddedMessageToContinue) {
  // After each finish the context holds the message, its padding and bit count; 60 bytes
  // need a second block for the count.
  struct Case {
    Known first;
    const char* thenX;   // after "x" is fed and the context finished again
    const char* thenYz;  // after "yz" is fed on top of that and finished once more
  };
  const Case cases[] = {
      {kAbc, "4bbdcc9aa1543ef8c647893b53bf1176df0590a3",
       "4485ecd482d0d48805ab3e7c6fc8190974001cf3"},
      {{std::string(60, 'a'), "13d956033d9af449bfe2c4ef78c17c20469c4bf1"},
       "94c375244b5d43b713e224fd0c73ed636707b064",
       "223ebf48913dfd5151ac7b3d0521a1836affe468"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first.message.size());
    ASSERT_EQ(SvcSha1Reset(sha1_), SVC_OK);
    Feed(c.first.message);
    EXPECT_EQ(Finish(), c.first.digest);
    Feed("x");
    EXPECT_EQ(Finish(), c.thenX);
    Feed("yz");
    EXPECT_EQ(Finish(), c.thenYz);
  }
  ASSERT_EQ(SvcSha1Reset(sha1_), SVC_OK);
  EXPECT_EQ(Finish(), kEmpty.digest);
}

TEST_F(Sha1Test, ArgumentsAndHandlesAreChecked) {
  EXPECT_EQ(SvcSha1Update(sha1_, nullptr, 1), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcSha1Finalize(sha1_, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcSha1Allocate(nullptr), SVC_BAD_ARGUMENT);

  SVC_HANDLE md5 = 0;
  ASSERT_EQ(SvcMd5Allocate(&md5), SVC_OK);
  EXPECT_EQ(SvcSha1Update(md5, "abc", 3), SVC_TYPE_MISMATCH);
  EXPECT_EQ(SvcSha1Reset(md5), SVC_TYPE_MISMATCH);
  EXPECT_EQ(SvcSha1Release(md5), SVC_TYPE_MISMATCH);
  EXPECT_EQ(SvcMd5Release(md5), SVC_OK);

  uint32_t before = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_SHA1, &before), SVC_OK);
  ASSERT_EQ(SvcSha1Release(sha1_), SVC_OK);
  uint32_t after = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_SHA1, &after), SVC_OK);
  EXPECT_EQ(after + 1, before);
  EXPECT_NE(SvcSha1Update(sha1_, "abc", 3), SVC_OK);
  EXPECT_NE(SvcSha1Release(sha1_), SVC_OK);
  sha1_ = 0;
}

}  // namespace
