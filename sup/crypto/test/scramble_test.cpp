// Packet and text scrambling: the exact bytes a peer must speak, round trips over many lengths
// and keys, the header rules of scrambled packets, and the letter form's size rules.
#include "sup/scramble.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "handle_fixture.h"
#include "scramble_int.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "trace_int.h"

namespace {

using handle_fixture::TraceLines;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kGoldenKeyWord1 = 0x01234567;
constexpr uint32_t kGoldenKeyWord2 = 0x89ABCDEF;
constexpr SVC_HANDLE kClientHandle = 0x0004000100000005;
constexpr SVC_HANDLE kServerHandle = 0x0004000100000007;
// The sum of the four values above: 0x01234567 + 0x89ABCDEF = 0x8ACF1356, and the low words 5 and
// 7 of the two handles add 12 to give 0x8ACF1362. Changing one of them means computing this and
// the golden bytes anew.
constexpr uint32_t kGoldenKey = 0x8ACF1362;
constexpr SVC_HANDLE kConnection = 0x0004000100000042;

// A packet of the given body with a request header, as the session code would hand it over.
Bytes Packet(const Bytes& body, uint16_t flags = 0) {
  // Builds the 20-byte header by hand rather than through the library, so a wrong offset in the
  // scrambler cannot cancel out here. A 23-byte body gives a total length of 43.
  Bytes packet(SVC_PACKET_HEADER_BYTES, 0);
  uint32_t length = static_cast<uint32_t>(packet.size() + body.size());
  packet[0] = 0x51;
  packet[1] = 0x84;
  packet[2] = static_cast<uint8_t>(flags);
  packet[3] = static_cast<uint8_t>(flags >> 8);
  // The total length goes to bytes 12 to 15, least significant first, and counts the header as
  // well as the body.
  for (int i = 0; i < 4; ++i) packet[12 + i] = static_cast<uint8_t>(length >> (8 * i));
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

// Reads the flag word back in the byte order in which Packet writes it.
uint16_t Flags(const Bytes& packet) {
  return static_cast<uint16_t>(packet[2] | packet[3] << 8);
}

// Leaves out the terminating zero, so the body holds just the visible characters.
Bytes Text(const char* text) {
  return Bytes(text, text + std::strlen(text));
}

// Takes the generator by reference, so successive calls continue one sequence and give different
// bytes.
Bytes RandomBytes(std::mt19937& random, size_t length) {
  Bytes bytes(length);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// ---- Working key ----

struct KeyCase {
  const char* name;
  uint32_t word1;
  uint32_t word2;
  SVC_HANDLE own;
  SVC_HANDLE peer;
  uint32_t key;
};

TEST(PacketKey, SumsTheLowWordsModulo2To32) {
  // The second row adds up to 1 + 2 + 3 + 4 = 10 because the upper halves of the handles are cut
  // off. In the third, twice 0xFFFFFFFF plus 2 is 2^33, which is 0 in 32 bits.
  const KeyCase cases[] = {
      {"golden", kGoldenKeyWord1, kGoldenKeyWord2, kClientHandle, kServerHandle, kGoldenKey},
      {"high halves ignored", 1, 2, 0xFFFFFFFF00000003, 0x1234567800000004, 10},
      {"wraps", 0xFFFFFFFF, 0xFFFFFFFF, 1, 1, 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrvGetPacketKey(c.word1, c.word2, c.own, c.peer), c.key);
    // Each side's own handle is the other's peer id.
    EXPECT_EQ(PrvGetPacketKey(c.word1, c.word2, c.peer, c.own), c.key);
  }
}

// ---- Body transform ----

TEST(PacketBody, GoldenBytes) {
  Bytes body = Text("Hello, scrambled world!");
  // The second byte, 'e' (0x65) at position 1: minus slot 1, plus key byte 0x13 and 0x31 gives
  // 0xA8; key bit 1 is set, so XOR with 0x13 gives 0xBB; table byte 0x21 makes it 0x9A, and offset
  // 1 makes it 0x9B. These bytes are the wire format: if they change, peers no longer understand
  // each other.
  const Bytes expected = {0xCF, 0x9B, 0xAF, 0x37, 0x97, 0x73, 0xC6, 0xB8, 0x6A, 0xBC, 0x3F, 0x9F,
                          0xF4, 0x92, 0x2B, 0xDA, 0xB0, 0x55, 0x41, 0xB5, 0xC5, 0x87, 0xBC};
  PrvScrambleBody(body.data(), static_cast<uint32_t>(body.size()), kGoldenKey);
  EXPECT_EQ(body, expected);
}

// Positions past the table's 32 bytes and past 256, where the position term wraps.
TEST(PacketBody, GoldenBytesAtWrappingPositions) {
  // With a zero body the result shows the position and key terms alone. Positions 32 and 256 share
  // slot 0 and key byte 0xEF and reach 0x3D before the last step; adding offset 32 gives 0x5D,
  // while offset 256 has wrapped to 0 and leaves 0x3D.
  Bytes body(300, 0);
  PrvScrambleBody(body.data(), static_cast<uint32_t>(body.size()), 0xDEADBEEF);
  const std::pair<size_t, uint8_t> expected[] = {{31, 0xC3},  {32, 0x5D},  {255, 0xA3},
                                                 {256, 0x3D}, {257, 0x72}, {299, 0x14}};
  for (const auto& [position, value] : expected) {
    SCOPED_TRACE(position);
    EXPECT_EQ(body[position], value);
  }
}

TEST(PacketBody, RoundTripsOverManyLengthsAndKeys) {
  // Each run draws a new seed, and the trace prints it on failure so that the failing run can be
  // repeated.
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // Key 0 takes the adding branch at every position and 0xFFFFFFFF the XOR branch at every
  // position; the others mix the two.
  const uint32_t keys[] = {0, 0xFFFFFFFF, kGoldenKey, 0x80000001, static_cast<uint32_t>(random())};
  for (uint32_t key : keys) {
    for (size_t length = 0; length <= 600; ++length) {
      Bytes original = RandomBytes(random, length);
      Bytes body = original;
      PrvScrambleBody(body.data(), static_cast<uint32_t>(length), key);
      // A very short random body might scramble to itself by chance, so a visible change is
      // demanded only from 16 bytes on.
      if (length >= 16) {
        ASSERT_NE(body, original) << "key " << key << " length " << length;
      }
      PrvUnscrambleBody(body.data(), static_cast<uint32_t>(length), key);
      ASSERT_EQ(body, original) << "key " << key << " length " << length;
    }
  }
}

TEST(PacketBody, OtherKeyDoesNotUnscramble) {
  Bytes original = Text("a body that only the right key restores");
  Bytes body = original;
  PrvScrambleBody(body.data(), static_cast<uint32_t>(body.size()), kGoldenKey);
  // The neighbouring key differs in its lowest bit alone, which reaches just the positions
  // divisible by 4. The rest of the body comes back intact, so the test compares the whole body
  // and not a single byte.
  PrvUnscrambleBody(body.data(), static_cast<uint32_t>(body.size()), kGoldenKey + 1);
  EXPECT_NE(body, original);
}

// ---- Packets ----

class PacketScrambling : public testing::Test {
 protected:
  // The sink receives the address of trace_, a member of this test object, so TearDown must unset
  // it before the object goes away.
  void SetUp() override { PrvSetTraceSink(&TraceLines::Sink, &trace_); }
  void TearDown() override { PrvSetTraceSink(nullptr, nullptr); }

  // Passes the whole vector as the span and fixes key, connection and peer name, so the tests vary
  // only the packet.
  uint32_t Encrypt(Bytes& packet) {
    return PrvEncryptPacket(packet.data(), static_cast<uint32_t>(packet.size()), kGoldenKey,
                            kConnection, "peer-node");
  }
  uint32_t Decrypt(Bytes& packet) {
    return PrvDecryptPacket(packet.data(), static_cast<uint32_t>(packet.size()), kGoldenKey,
                            kConnection, "peer-node");
  }

  TraceLines trace_;
};

TEST_F(PacketScrambling, BodyScrambledHeaderClearWithFlag) {
  Bytes body = Text("Hello, scrambled world!");
  // Starts with another flag set, to show that the scrambled flag is added to the word and does
  // not replace it.
  Bytes packet = Packet(body, SVC_PACKET_FLAG_ALERTS);
  Bytes header(packet.begin(), packet.begin() + SVC_PACKET_HEADER_BYTES);
  ASSERT_EQ(Encrypt(packet), SVC_OK);
  EXPECT_EQ(Flags(packet), SVC_PACKET_FLAG_ALERTS | SVC_PACKET_FLAG_SCRAMBLED);
  // The flag 0x2 lies in the low byte of the flag word, so this is the one header byte expected to
  // change.
  header[2] |= SVC_PACKET_FLAG_SCRAMBLED;
  EXPECT_TRUE(std::equal(header.begin(), header.end(), packet.begin()));
  Bytes scrambled = body;
  PrvScrambleBody(scrambled.data(), static_cast<uint32_t>(scrambled.size()), kGoldenKey);
  EXPECT_TRUE(std::equal(scrambled.begin(), scrambled.end(), packet.begin() + 20));
  EXPECT_EQ(trace_.Matching("Ses: Encrypting packet for ").size(), 1u);
  EXPECT_EQ(trace_.Matching("(peer-node)").size(), 1u);

  ASSERT_EQ(Decrypt(packet), SVC_OK);
  // The flag is still expected after decrypting: the body is restored, but the header keeps what
  // the peer sent.
  EXPECT_EQ(Packet(body, SVC_PACKET_FLAG_ALERTS | SVC_PACKET_FLAG_SCRAMBLED), packet);
  EXPECT_EQ(trace_.Matching("Ses: Decrypting packet for ").size(), 1u);
}

// Only the header's total length counts: bytes of the span beyond it are not touched.
TEST_F(PacketScrambling, SpanBeyondTheTotalLengthIsLeftAlone) {
  Bytes packet = Packet(Text("body"));
  // The header still says 24 bytes while the span now holds 32; the 8 extra bytes stand for
  // whatever follows the packet in a buffer.
  packet.resize(packet.size() + 8, 0xEE);
  ASSERT_EQ(Encrypt(packet), SVC_OK);
  EXPECT_EQ(Bytes(packet.end() - 8, packet.end()), Bytes(8, 0xEE));
}

TEST_F(PacketScrambling, BarePacketGetsNoFlagButTheTrace) {
  // A header alone, with total length 20. The trace line is written before the body is looked at,
  // so it appears although the packet stays the same.
  Bytes packet = Packet({});
  const Bytes before = packet;
  ASSERT_EQ(Encrypt(packet), SVC_OK);
  EXPECT_EQ(packet, before);
  EXPECT_EQ(trace_.Matching("Ses: Encrypting packet for ").size(), 1u);
}

TEST_F(PacketScrambling, ReceiverFollowsThePacketFlag) {
  // A packet without the flag passes unchanged and untraced, even though a valid key is at hand.
  Bytes plain = Packet(Text("plain body"));
  const Bytes before = plain;
  ASSERT_EQ(Decrypt(plain), SVC_OK);
  EXPECT_EQ(plain, before);
  EXPECT_TRUE(trace_.Matching("Ses: Decrypting").empty());

  Bytes body = Text("scrambled by a peer");
  Bytes scrambled = body;
  // The body is scrambled directly and the flag set by hand, so the receiving side is tested
  // without help from PrvEncryptPacket.
  PrvScrambleBody(scrambled.data(), static_cast<uint32_t>(scrambled.size()), kGoldenKey);
  Bytes packet = Packet(scrambled, SVC_PACKET_FLAG_SCRAMBLED);
  ASSERT_EQ(Decrypt(packet), SVC_OK);
  EXPECT_EQ(packet, Packet(body, SVC_PACKET_FLAG_SCRAMBLED));
}

TEST_F(PacketScrambling, RoundTripsAtEveryBodyLength) {
  // A fixed seed, so every run sees the same packets.
  std::mt19937 random(2190);
  for (size_t length = 0; length <= 300; ++length) {
    Bytes original = Packet(RandomBytes(random, length));
    Bytes packet = original;
    ASSERT_EQ(Encrypt(packet), SVC_OK);
    ASSERT_EQ(Decrypt(packet), SVC_OK);
    // Only a packet with a body gets the flag, and decrypting leaves it set; at length 0 the
    // packet must come back exactly as it was.
    if (length != 0) original[2] |= SVC_PACKET_FLAG_SCRAMBLED;
    ASSERT_EQ(packet, original) << "body length " << length;
  }
}

TEST_F(PacketScrambling, MalformedLengthsRefusedUntouched) {
  struct Case {
    const char* name;
    uint32_t spanSize;
    uint32_t totalLength;
  };
  const Case cases[] = {
      {"span shorter than a header", 19, 19},
      {"total length below 20", 64, 19},
      {"total length beyond the span", 64, 65},
      {"total length far beyond the span", 64, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer really holds 64 bytes in every case, and only the stated sizes lie. The flag is
    // set so that PrvDecryptPacket would change the body if it missed the bad length.
    Bytes packet = Packet(Bytes(44, 0x5A), SVC_PACKET_FLAG_SCRAMBLED);
    // Overwrites the correct length that Packet stored with the one under test.
    for (int i = 0; i < 4; ++i) packet[12 + i] = static_cast<uint8_t>(c.totalLength >> (8 * i));
    const Bytes before = packet;
    EXPECT_EQ(PrvEncryptPacket(packet.data(), c.spanSize, kGoldenKey, kConnection, "p"),
              SVC_BAD_ARGUMENT);
    EXPECT_EQ(PrvDecryptPacket(packet.data(), c.spanSize, kGoldenKey, kConnection, "p"),
              SVC_BAD_ARGUMENT);
    EXPECT_EQ(packet, before);
  }
  EXPECT_EQ(PrvEncryptPacket(nullptr, 64, kGoldenKey, kConnection, "p"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(PrvDecryptPacket(nullptr, 64, kGoldenKey, kConnection, "p"), SVC_BAD_ARGUMENT);
}

// ---- Text scramblers ----

TEST(TextScrambler, GoldenBytesAndBack) {
  char text[] = "Secret1!";
  ASSERT_EQ(SvcEncrypt(text), SVC_OK);
  // The last byte shows the offset at work: '!' (0x21) at offset 0xE0 plus 0xDC gives 0xDD, the
  // first mask 0x7B, adding 0x21 gives 0x9C, the second mask 0x3C, and taking off 0xE0 leaves
  // 0x5C.
  const Bytes expected = {0x0A, 0x28, 0x1A, 0x29, 0xA8, 0x37, 0x6C, 0x5C};
  EXPECT_EQ(Bytes(text, text + 8), expected);
  ASSERT_EQ(SvcDecrypt(text), SVC_OK);
  EXPECT_STREQ(text, "Secret1!");
}

// No byte that UTF-8 text can hold scrambles to 0 at any position, so a scrambled value
// stored as a terminated text keeps its length.
TEST(TextScrambler, NoUtf8ByteScramblesToZero) {
  // Stops at 0xF4, the highest byte UTF-8 uses, and skips the two lower ones it never uses. Beyond
  // that a zero can occur: 0xFD at offset 0 scrambles to 0.
  for (uint32_t value = 1; value <= 0xF4; ++value) {
    if (value == 0xC0 || value == 0xC1) continue;
    SCOPED_TRACE(value);
    // The offset repeats every 8 bytes, so 24 equal bytes meet each of the eight offsets three
    // times.
    std::string text(24, static_cast<char>(value));
    ASSERT_EQ(SvcEncrypt(text.data()), SVC_OK);
    ASSERT_EQ(std::strlen(text.c_str()), 24u);
    ASSERT_EQ(SvcDecrypt(text.data()), SVC_OK);
    ASSERT_EQ(text, std::string(24, static_cast<char>(value)));
  }
}

TEST(TextScrambler, RoundTripsUtf8Texts) {
  const char* texts[] = {"", "a", "pass phrase with blanks", "Grüße, 密码, пароль", "~!@#$%^&*()"};
  for (const char* original : texts) {
    SCOPED_TRACE(original);
    std::string text = original;
    ASSERT_EQ(SvcEncrypt(text.data()), SVC_OK);
    ASSERT_EQ(SvcDecrypt(text.data()), SVC_OK);
    EXPECT_EQ(text, original);

    char letters[128];
    char back[64];
    ASSERT_EQ(SvcEncrypt2(letters, original, sizeof letters), SVC_OK);
    // Two letters for each byte, not for each character: "ü" takes two bytes and so four letters.
    EXPECT_EQ(std::strlen(letters), 2 * std::strlen(original));
    ASSERT_EQ(SvcDecrypt2(back, letters, sizeof back), SVC_OK);
    EXPECT_STREQ(back, original);
  }
}

TEST(TextScrambler, LettersGolden) {
  char letters[32];
  ASSERT_EQ(SvcEncrypt2(letters, "Passw0rd", sizeof letters), SVC_OK);
  // 'P' (0x50) at offset 0 scrambles to 0x0B, and its halves 0 and 11 are the letters 'A' and 'L'.
  EXPECT_STREQ(letters, "ALJMKKCKLGOLKJCH");
}

TEST(TextScrambler, LettersWrittenWhileMoreThanTwoBytesRemain) {
  struct Case {
    uint32_t size;
    size_t letters;
  };
  // Five bytes need 10 letters and a terminating zero, so 11 is the smallest size that holds them
  // all. Size 10 stops at 8 letters, because after four pairs just 2 bytes are free; sizes 2 and 1
  // have room for no pair.
  const Case cases[] = {{11, 10}, {12, 10}, {10, 8}, {3, 2}, {2, 0}, {1, 0}};
  char full[16];
  ASSERT_EQ(SvcEncrypt2(full, "abcde", sizeof full), SVC_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Longer than every tested size, so that out[c.size] exists and shows a write past the end.
    std::string out(16, '#');
    ASSERT_EQ(SvcEncrypt2(out.data(), "abcde", c.size), SVC_OK);
    EXPECT_EQ(std::strlen(out.c_str()), c.letters);
    EXPECT_EQ(out.substr(0, c.letters), std::string(full, c.letters));
    EXPECT_EQ(out[c.size], '#');  // nothing past the output size
  }
}

TEST(TextScrambler, LetterDecodingStops) {
  char letters[16];
  ASSERT_EQ(SvcEncrypt2(letters, "abcde", sizeof letters), SVC_OK);
  std::string valid = letters;
  struct Case {
    const char* name;
    std::string input;
    uint32_t size;
    const char* expected;
  };
  // Decoding keeps the pairs before the first bad one: the lower-case letter spoils the third pair
  // and leaves "ab", the 'Q' the second and leaves "a". Seven letters are three pairs and a letter
  // whose partner is the terminating zero. Size 4 has room for three bytes and the zero.
  const Case cases[] = {
      {"whole", valid, 16, "abcde"},
      {"lower-case pair", valid.substr(0, 4) + "aB" + valid.substr(6), 16, "ab"},
      {"letter beyond P", valid.substr(0, 2) + "AQ" + valid.substr(4), 16, "a"},
      {"lone last letter", valid.substr(0, 7), 16, "abc"},
      {"output size", valid, 4, "abc"},
      {"output size of one", valid, 1, ""},
      {"empty", "", 16, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out(20, '#');
    // Every case returns SVC_OK, so a caller cannot tell a damaged or cut text from a whole one by
    // the status.
    ASSERT_EQ(SvcDecrypt2(out.data(), c.input.c_str(), c.size), SVC_OK);
    EXPECT_STREQ(out.c_str(), c.expected);
    EXPECT_EQ(out[c.size], '#');
  }
}

TEST(TextScrambler, AbsentArgumentsRefused) {
  char buffer[8] = "x";
  EXPECT_EQ(SvcEncrypt(nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcDecrypt(nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcEncrypt2(nullptr, "x", 8), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcEncrypt2(buffer, nullptr, 8), SVC_BAD_ARGUMENT);
  // Size 0 counts as a missing argument, as not even the terminating zero would fit.
  EXPECT_EQ(SvcEncrypt2(buffer, "x", 0), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcDecrypt2(nullptr, "AB", 8), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcDecrypt2(buffer, nullptr, 8), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcDecrypt2(buffer, "AB", 0), SVC_BAD_ARGUMENT);
  // None of the refused calls may have written to the buffer.
  EXPECT_STREQ(buffer, "x");
}

}  // namespace
