// Tests of the combined digest: the published texts of known inputs, one text however a stream
// is cut, the reset that Finalize makes, a failing kernel call passing through, and moves that
// hand both contexts over so each is released once.
#include "sup++/kquorhash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kfile_fixture.h"
#include "sup++/kmd5.h"
#include "sup++/ksha1.h"
#include "sup/status.h"

namespace {

using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;

constexpr char kEmpty[] =
    "d41d8cd98f00b204e9800998ecf8427e-da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr char kAbc[] = "900150983cd24fb0d6963f7d28e17f72-a9993e364706816aba3e25717850c26c9cd0d89d";

static_assert(!std::is_copy_constructible_v<KB::KQuorHash>);
static_assert(!std::is_copy_assignable_v<KB::KQuorHash>);
static_assert(std::is_move_constructible_v<KB::KQuorHash>);

class KQuorHashTest : public kfile_fixture::KFileTest {
 protected:
  KQuorHashTest() : KFileTest({HANDLE_TYPE_MD5, HANDLE_TYPE_SHA1}) {}

  static std::string Text(KB::KString const& text) { return static_cast<char const*>(text); }

  static uint32_t Count(uint32_t type) {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(type, &count), SVC_OK);
    return count;
  }

  // A stream whose bytes are not periodic in any block size.
  static std::vector<unsigned char> Stream(size_t size) {
    std::vector<unsigned char> bytes(size);
    uint32_t state = 2463534242u;
    for (unsigned char& byte : bytes) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      byte = static_cast<unsigned char>(state);
    }
    return bytes;
  }
};

TEST_F(KQuorHashTest, KnownStreamsGiveThePublishedTexts) {
  struct Case {
    std::string input;
    char const* text;
  };
  Case const cases[] = {
      {"", kEmpty},
      {"abc", kAbc},
      {"The quick brown fox jumps over the lazy dog",
       "9e107d9d372bb6826bd81d3542a419d6-2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
  };
  KB::KQuorHash hash;
  for (Case const& c : cases) {
    hash.Update(c.input.data(), static_cast<unsigned int>(c.input.size()));
    EXPECT_EQ(hash.GetOffset().GetDword64(), c.input.size());
    std::string text = Text(hash.Finalize());
    EXPECT_EQ(text, c.text) << c.input;
    EXPECT_EQ(text.size(), 73u);
  }
}

TEST_F(KQuorHashTest, OneTextHoweverTheStreamIsCut) {
  std::vector<unsigned char> const stream = Stream(1 << 20);
  KB::KQuorHash whole;
  whole.Update(stream.data(), static_cast<unsigned int>(stream.size()));
  std::string const expected = Text(whole.Finalize());

  // The same bytes through each digest alone.
  KB::KMd5 md5;
  KB::KSha1 sha1;
  md5.Update(stream.data(), static_cast<unsigned int>(stream.size()));
  sha1.Update(stream.data(), static_cast<unsigned int>(stream.size()));
  EXPECT_EQ(expected, Text(md5.Finalize()) + "-" + Text(sha1.Finalize()));

  unsigned int const seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> piece(1, 4096);
  KB::KQuorHash cut;
  for (size_t at = 0; at < stream.size();) {
    size_t length = std::min(piece(random), stream.size() - at);
    cut.Update(stream.data() + at, static_cast<unsigned int>(length));
    at += length;
    ASSERT_EQ(cut.GetOffset().GetDword64(), at) << "seed " << seed;
  }
  EXPECT_EQ(Text(cut.Finalize()), expected) << "seed " << seed;
}

TEST_F(KQuorHashTest, FinalizeAndResetStartANewStream) {
  KB::KQuorHash hash;
  hash.Update("abc", 3);
  EXPECT_EQ(Text(hash.Finalize()), kAbc);
  EXPECT_EQ(hash.GetOffset().GetDword64(), 0u);
  EXPECT_EQ(Text(hash.Finalize()), kEmpty) << "a second Finalize without Update";

  hash.Update("garbage", 7);
  hash.Reset();
  EXPECT_EQ(hash.GetOffset().GetDword64(), 0u);
  hash.Update("abc", 3);
  EXPECT_EQ(Text(hash.Finalize()), kAbc) << "nothing fed before the reset remains";
}

TEST_F(KQuorHashTest, AFailingDigestCallPassesThrough) {
  KB::KQuorHash hash;
  hash.Update("ab", 2);
  Raised raised = RaisedBy([&] { hash.Update(nullptr, 5); });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, "Update");
  EXPECT_EQ(hash.GetOffset().GetDword64(), 2u);
}

TEST_F(KQuorHashTest, AMoveHandsBothContextsOver) {
  uint32_t const md5s = Count(HANDLE_TYPE_MD5);
  uint32_t const sha1s = Count(HANDLE_TYPE_SHA1);
  {
    KB::KQuorHash source;
    source.Update("a", 1);
    KB::KQuorHash moved(std::move(source));
    EXPECT_EQ(Count(HANDLE_TYPE_MD5), md5s + 1) << "no context is made or copied";
    EXPECT_EQ(Count(HANDLE_TYPE_SHA1), sha1s + 1);
    EXPECT_EQ(moved.GetOffset().GetDword64(), 1u);
    moved.Update("bc", 2);
    EXPECT_EQ(Text(moved.Finalize()), kAbc) << "the stream goes on in the new object";
    // NOLINTNEXTLINE(bugprone-use-after-move): the source holds no context any more.
    Raised raised = RaisedBy([&] { source.Update("x", 1); });
    EXPECT_NE(raised.code, SVC_OK);
  }
  EXPECT_EQ(Count(HANDLE_TYPE_MD5), md5s) << "each context released once";
  EXPECT_EQ(Count(HANDLE_TYPE_SHA1), sha1s);
}

}  // namespace
