// MD5 contexts: the RFC 1321 test suite, piecewise feeding, reset and handle errors.
#include "sup/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "chunks.h"
#include "handle_fixture.h"
#include "sup/digest.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace {

struct Known {
  std::string message;
  const char* digest;
};

const Known kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Gives each test a fresh MD5 context. Digest leaves it finished, so a test that wants a second
// digest must reset it first.
class Md5Test : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    ASSERT_EQ(SvcMd5Allocate(&md5_), SVC_OK);
  }
  void TearDown() override {
    // A test that releases the context itself sets md5_ to 0, which keeps this from releasing it
    // twice.
    if (md5_ != 0) {
      EXPECT_EQ(SvcMd5Release(md5_), SVC_OK);
    }
    // Comes last, as the context must be released while the handle manager set up by the base
    // class is still there.
    HandleManagerTest::TearDown();
  }

  // Feeds `message` in pieces of `piece` bytes (0: all at once) and finishes.
  std::string Digest(const std::string& message, size_t piece = 0) {
    ForEachPiece(message, piece, [this](const char* bytes, uint32_t length) {
      EXPECT_EQ(SvcMd5Update(md5_, bytes, length), SVC_OK);
    });
    // One byte more than the 32 hex digits and the terminating zero need. It is filled with 'x' to
    // catch a write past the end, and the filling also exposes a missing terminator, since the
    // array is returned as a string.
    char text[SVC_MD5_TEXT_BYTES + 1];
    std::memset(text, 'x', sizeof(text));
    EXPECT_EQ(SvcMd5Finalize(md5_, text), SVC_OK);
    EXPECT_EQ(text[SVC_MD5_TEXT_BYTES], 'x') << "wrote past the 33 bytes";
    return text;
  }

  SVC_HANDLE md5_ = 0;
};

TEST_F(Md5Test, RfcSuiteGivesPublishedDigestsInAnyPieces) {
  // 63, 64 and 65 lie around MD5's 64-byte block, so the 80-byte message is split just before, at
  // and just after a block boundary; 1 and 3 make the context collect many small pieces.
  for (size_t piece : {0, 1, 3, 63, 64, 65}) {
    for (const Known& known : kRfcSuite) {
      ASSERT_EQ(SvcMd5Reset(md5_), SVC_OK);
      EXPECT_EQ(Digest(known.message, piece), known.digest)
          << "'" << known.message << "' in pieces of " << piece;
    }
  }
}

TEST_F(Md5Test, AFinishedContextIsUsedAgainOnlyAfterReset) {
  EXPECT_EQ(Digest("abc"), kRfcSuite[2].digest);
  // Holds a recognizable text so that the refused finalize below can be shown to write nothing.
  char text[SVC_MD5_TEXT_BYTES] = "untouched";
  EXPECT_EQ(SvcMd5Update(md5_, "d", 1), SVC_NOT_HANDLED);
  // Even an empty update is refused once the digest is finished, although the same call succeeds
  // on an open context.
  EXPECT_EQ(SvcMd5Update(md5_, nullptr, 0), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcMd5Finalize(md5_, text), SVC_NOT_HANDLED);
  EXPECT_STREQ(text, "untouched");
  ASSERT_EQ(SvcMd5Reset(md5_), SVC_OK);
  EXPECT_EQ(Digest(""), kRfcSuite[0].digest);
  ASSERT_EQ(SvcMd5Reset(md5_), SVC_OK);
  EXPECT_EQ(Digest("abc"), kRfcSuite[2].digest);
}

// Padding takes one marker byte and an 8-byte length: 55 + 1 + 8 = 64 just fills one block, 56
// needs 65 bytes and so a second block, and 64 starts a block that holds padding alone.
TEST_F(Md5Test, BlockSizedMessagesPadIntoAnExtraBlock) {
  // 55 bytes leave room for the length in the same block, 56 and 64 do not.
  const Known lengths[] = {
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
  for (const Known& known : lengths) {
    ASSERT_EQ(SvcMd5Reset(md5_), SVC_OK);
    EXPECT_EQ(Digest(known.message), known.digest) << known.message.size() << " bytes";
  }
}

TEST_F(Md5Test, MillionTimesA) {
  // Pieces of 1000 end on a 64-byte boundary every 16 pieces and in the middle otherwise.
  const std::string thousand(1000, 'a');
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(SvcMd5Update(md5_, thousand.data(), 1000), SVC_OK);
  // The empty message adds nothing here; the call just finishes the million bytes already fed.
  EXPECT_EQ(Digest(""), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST_F(Md5Test, ArgumentsAndHandlesAreChecked) {
  EXPECT_EQ(SvcMd5Update(md5_, nullptr, 1), SVC_BAD_ARGUMENT);
  // Null is accepted when there are no bytes to read, and refused one line above when there is
  // one.
  EXPECT_EQ(SvcMd5Update(md5_, nullptr, 0), SVC_OK);
  EXPECT_EQ(SvcMd5Finalize(md5_, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcMd5Allocate(nullptr), SVC_BAD_ARGUMENT);

  // A live handle of another type must be told apart from an MD5 one, and the refused release must
  // leave it intact, as its own release below shows.
  SVC_HANDLE sha1 = 0;
  ASSERT_EQ(SvcSha1Allocate(&sha1), SVC_OK);
  EXPECT_EQ(SvcMd5Update(sha1, "abc", 3), SVC_TYPE_MISMATCH);
  EXPECT_EQ(SvcMd5Release(sha1), SVC_TYPE_MISMATCH);
  EXPECT_EQ(SvcSha1Release(sha1), SVC_OK);

  ASSERT_EQ(SvcMd5Release(md5_), SVC_OK);
  char text[SVC_MD5_TEXT_BYTES];
  // Asks for failure but not for a particular status, since the handle no longer names any
  // context.
  EXPECT_NE(SvcMd5Finalize(md5_, text), SVC_OK);
  EXPECT_NE(SvcMd5Release(md5_), SVC_OK);
  // Tells TearDown that the context is already gone.
  md5_ = 0;
}

// Compares the count before and after instead of with a fixed number, so the context that the
// fixture holds does not matter.
TEST_F(Md5Test, ReleaseReturnsTheHandle) {
  uint32_t before = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_MD5, &before), SVC_OK);
  SVC_HANDLE other = 0;
  ASSERT_EQ(SvcMd5Allocate(&other), SVC_OK);
  ASSERT_EQ(SvcMd5Release(other), SVC_OK);
  uint32_t after = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_MD5, &after), SVC_OK);
  EXPECT_EQ(after, before);
}

}  // namespace
