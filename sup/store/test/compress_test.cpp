// Tests of the block compressor: exact block bytes, round trips over lengths and kinds of
// data, the expansion bound on incompressible and adversarial input, refusal of damaged and
// forged blocks, and the contexts.
#include "sup/compress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "handle_fixture.h"
#include "memory_int.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSeed = 0x5EED1126;

Bytes FromText(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes Random(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(length);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

// Words from a small vocabulary: compressible, with matches of every length.
Bytes Words(size_t length, uint32_t seed) {
  static const char* const kWords[] = {"backup ", "restore ", "node ", "tape ",   "catalog ",
                                       "a",       "bb",       "ccc",   "volume ", "\n"};
  std::mt19937 generator(seed);
  Bytes bytes;
  while (bytes.size() < length) {
    const char* word = kWords[generator() % std::size(kWords)];
    bytes.insert(bytes.end(), word, word + std::strlen(word));
  }
  bytes.resize(length);
  return bytes;
}

Bytes Same(size_t length, uint32_t) {
  return Bytes(length, 'a');
}

class CompressTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    ASSERT_EQ(SvcAllocateCompressionContext(&context_), SVC_OK);
  }

  void TearDown() override {
    if (context_ != 0) {
      EXPECT_EQ(SvcReleaseCompressionContext(context_), SVC_OK);
    }
    StopHandleManager();
    PRV_MEMORY_STATISTICS statistics{};
    PrvGetMemoryStatistics(&statistics);
    EXPECT_EQ(statistics.blocksInUse, 0u) << "memory left allocated";
    HandleManagerTest::TearDown();
  }

  // The destination is exactly as large as the documented bound allows, so that any write
  // beyond it is an overrun the sanitizer reports.
  Bytes Compress(const Bytes& input) {
    Bytes block(input.size() + SVC_COMPRESS_EXPAND_BYTES);
    uint32_t length = 0;
    EXPECT_EQ(SvcCompress(context_, input.data(), static_cast<uint32_t>(input.size()), block.data(),
                          &length),
              SVC_OK);
    EXPECT_LE(length, block.size());
    block.resize(length);
    return block;
  }

  uint32_t Decompress(const Bytes& block, uint32_t capacity, Bytes* output) {
    output->assign(capacity, 0);
    uint32_t length = capacity;
    uint32_t status = SvcDecompress(context_, block.data(), static_cast<uint32_t>(block.size()),
                                    output->data(), &length);
    if (status != SVC_OK) {
      EXPECT_EQ(length, 0u);
    }
    EXPECT_LE(length, capacity);
    output->resize(length);
    return status;
  }

  // Decodes the block into a destination with room behind the data it should give, and checks
  // that it gives exactly that data and leaves the room as it was.
  void ExpectExactlyTheData(const Bytes& block, const Bytes& expected) {
    constexpr uint8_t kUntouched = 0xEE;
    constexpr size_t kRoom = 400;
    Bytes output(expected.size() + kRoom, kUntouched);
    auto length = static_cast<uint32_t>(output.size());
    ASSERT_EQ(SvcDecompress(context_, block.data(), static_cast<uint32_t>(block.size()),
                            output.data(), &length),
              SVC_OK);
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(Bytes(output.begin(), output.begin() + length), expected);
    EXPECT_EQ(Bytes(output.begin() + length, output.end()), Bytes(kRoom, kUntouched));
  }

  SVC_HANDLE context_ = 0;
};

// Exact blocks of the format, decoded and encoded again.
struct GoldenCase {
  const char* name;
  Bytes input;
  Bytes block;
};

TEST_F(CompressTest, GoldenBlocksEncodeAndDecode) {
  Bytes thousand(1000, 'q');
  Bytes thousandBlock = Compress(thousand);
  ASSERT_EQ(thousandBlock.size(), 134u);
  const GoldenCase cases[] = {
      {"empty", {}, {1, 0, 0, 0}},
      {"short", FromText("abcde"), {1, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'}},
      {"start string and three letters",
       FromText("123456789012345678xyz"),
       {0x00, 0x00, 0x00, 0x00, 0xF1, 0xFF, 0x0F, 0x00, 0x78, 0x79, 0x7A}},
      // A literal, two copies of 18 naming the phrase before each, and 4 literals at the end.
      {"equal bytes",
       Bytes(41, 'q'),
       {0x00, 0x00, 0x00, 0x00, 0x86, 0xFF, 'q', 0x0F, 0x00, 0x0F, 0x01, 'q', 'q', 'q', 'q'}},
      // The latest phrase starting "abc" gives 3 bytes, an older one on its chain 18.
      {"longest copy from an older phrase",
       FromText("abcdefghijklmnopqrstuvwxyzabcXabcdefghijklmnopqr"),
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'a', 'b', 'c',  'd',  'e',  'f',  'g',
        'h',  'i',  'j',  'k',  'l',  'm',  'n', 'o', 'p',  0x00, 0xF4, 'q',  'r',
        's',  't',  'u',  'v',  'w',  'x',  'y', 'z', 0x00, 0x00, 'X',  0x0F, 0x00}},
  };
  for (const GoldenCase& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(Compress(item.input), item.block);
    Bytes output;
    ASSERT_EQ(Decompress(item.block, static_cast<uint32_t>(item.input.size()), &output), SVC_OK);
    EXPECT_EQ(output, item.input);
    EXPECT_EQ(Compress(output), item.block);
  }
  // One literal, 55 copies of length 18 and the last 9 bytes as literals.
  EXPECT_EQ(thousandBlock[4], 0xFE);
  EXPECT_EQ(thousandBlock[5], 0xFF);
  EXPECT_EQ(thousandBlock[6], 'q');
}

TEST_F(CompressTest, GoldenBlockOfPhraseWrap) {
  // 4,097 equal literals would not be produced; a forged block of copies after the first
  // literal refers back across the wrap of the phrase numbers.
  Bytes block = {0, 0, 0, 0};
  uint32_t items = 0;
  for (uint32_t group = 0; group < 257; ++group) {
    uint16_t control = group == 0 ? 0xFFFE : 0xFFFF;
    block.push_back(static_cast<uint8_t>(control));
    block.push_back(static_cast<uint8_t>(control >> 8));
    for (uint32_t item = 0; item < 16; ++item, ++items) {
      if (items == 0) {
        block.push_back('z');
        continue;
      }
      // Phrase 4,095 exists only once the numbers have gone round; before that the previous one.
      uint32_t phrase = items >= 4096 ? 4095 : items - 1;
      block.push_back(static_cast<uint8_t>(((phrase >> 4) & 0xF0) | 0));
      block.push_back(static_cast<uint8_t>(phrase));
    }
  }
  Bytes output;
  uint32_t expected = 1 + (items - 1) * 3;
  ASSERT_EQ(Decompress(block, expected, &output), SVC_OK);
  EXPECT_EQ(output, Bytes(expected, 'z'));
}

// Every length near the run and copy limits, over several kinds of data.
TEST_F(CompressTest, RoundTripsEveryLength) {
  using Maker = Bytes (*)(size_t, uint32_t);
  const Maker makers[] = {Random, Words, Same};
  for (Maker make : makers) {
    for (uint32_t length = 0; length <= 700; ++length) {
      Bytes input = make(length, kSeed + length);
      Bytes block = Compress(input);
      ASSERT_LE(block.size(), input.size() + SVC_COMPRESS_EXPAND_BYTES) << length;
      Bytes output;
      ASSERT_EQ(Decompress(block, length, &output), SVC_OK) << length;
      ASSERT_EQ(output, input) << length;
    }
  }
}

TEST_F(CompressTest, LongInputsWrapPhraseNumbers) {
  struct Case {
    const char* name;
    Bytes input;
    bool shrinks;
  };
  const Case cases[] = {
      {"words", Words(300000, kSeed), true},
      {"equal bytes", Same(200000, 0), true},
      {"random", Random(100000, kSeed), false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    Bytes block = Compress(item.input);
    EXPECT_EQ(block[0], item.shrinks ? SVC_COMPRESS_METHOD_COMPRESSED : SVC_COMPRESS_METHOD_STORED);
    if (item.shrinks) {
      EXPECT_LT(block.size(), item.input.size() / 2);
    }
    Bytes output;
    ASSERT_EQ(Decompress(block, static_cast<uint32_t>(item.input.size()), &output), SVC_OK);
    EXPECT_EQ(output, item.input);
  }
}

// Incompressible stretches make the encoder search less; text after them must be found
// again, and phrase numbers wrap meanwhile.
TEST_F(CompressTest, AlternatingRandomAndTextRoundTrips) {
  for (uint32_t stretch : {100u, 300u, 5000u, 70000u}) {
    SCOPED_TRACE(stretch);
    Bytes input;
    for (uint32_t part = 0; part < 6; ++part) {
      Bytes piece = part % 2 == 0 ? Random(stretch, kSeed + part) : Words(stretch, kSeed + part);
      input.insert(input.end(), piece.begin(), piece.end());
    }
    Bytes block = Compress(input);
    EXPECT_EQ(block[0], SVC_COMPRESS_METHOD_COMPRESSED);
    Bytes output;
    ASSERT_EQ(Decompress(block, static_cast<uint32_t>(input.size()), &output), SVC_OK);
    EXPECT_EQ(output, input);
    // Random bytes cost 9 bits each as literals; the text must still shrink about as much as
    // on its own: a search that stayed sparse would leave it as literals too.
    Bytes textOnly;
    for (uint32_t part = 1; part < 6; part += 2) {
      Bytes piece = Words(stretch, kSeed + part);
      textOnly.insert(textOnly.end(), piece.begin(), piece.end());
    }
    size_t randomBytes = 3 * stretch;
    EXPECT_LT(block.size(), randomBytes * 9 / 8 + 64 + 2 * Compress(textOnly).size());
  }
}

TEST_F(CompressTest, IncompressibleInputIsStored) {
  for (uint32_t length : {6u, 17u, 288u, 289u, 5000u, 65536u}) {
    Bytes input = Random(length, kSeed ^ length);
    Bytes block = Compress(input);
    ASSERT_EQ(block.size(), length + 4u);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 4), Bytes({1, 0, 0, 0}));
    EXPECT_TRUE(std::equal(input.begin(), input.end(), block.begin() + 4));
  }
}

// Random bytes written as literals bring the output right up to the input length; a run of
// 16 copies that ends the input would then finish a block 28 bytes over the bound. The block
// must stay within input + 4, written into a destination of exactly that size.
TEST_F(CompressTest, AdversarialInputStaysWithinBound) {
  for (uint32_t prefix = 2200; prefix <= 2300; ++prefix) {
    for (uint32_t tail : {288u, 289u, 300u, 306u}) {
      Bytes input = Random(prefix, kSeed + prefix);
      for (uint32_t i = 0; i < tail; ++i) input.push_back(input[512 + i]);
      Bytes block = Compress(input);
      ASSERT_LE(block.size(), input.size() + SVC_COMPRESS_EXPAND_BYTES) << prefix << "+" << tail;
      Bytes output;
      ASSERT_EQ(Decompress(block, static_cast<uint32_t>(input.size()), &output), SVC_OK);
      ASSERT_EQ(output, input) << prefix << "+" << tail;
    }
  }
}

TEST_F(CompressTest, RefusesDamagedAndForgedBlocks) {
  struct Case {
    const char* name;
    Bytes block;
    uint32_t capacity;
    uint32_t status;
  };
  const Case cases[] = {
      {"no header", {}, 16, SVC_DAMAGED},
      {"header cut", {0, 0, 0}, 16, SVC_DAMAGED},
      {"unknown method", {2, 0, 0, 0, 'a'}, 16, SVC_DAMAGED},
      {"reserved bytes set", {0, 0, 1, 0, 0xFE, 0xFF, 'a'}, 16, SVC_DAMAGED},
      {"control word cut", {0, 0, 0, 0, 0xFE}, 16, SVC_DAMAGED},
      {"group without items", {0, 0, 0, 0, 0xFF, 0xFF}, 16, SVC_DAMAGED},
      {"literal missing", {0, 0, 0, 0, 0xFC, 0xFF, 'a'}, 16, SVC_DAMAGED},
      {"copy item cut", {0, 0, 0, 0, 0xFE, 0xFF, 'a', 0x00}, 16, SVC_DAMAGED},
      {"phrase not yet written", {0, 0, 0, 0, 0xFE, 0xFF, 'a', 0x00, 0x05}, 16, SVC_DAMAGED},
      {"phrase of the item itself", {0, 0, 0, 0, 0xFE, 0xFF, 'a', 0x00, 0x01}, 16, SVC_DAMAGED},
      {"high phrase before wrap", {0, 0, 0, 0, 0xFF, 0xFF, 0xF0, 0xFF}, 16, SVC_DAMAGED},
      {"stored past capacity", {1, 0, 0, 0, 'a', 'b', 'c'}, 2, SVC_BUFFER_TOO_SMALL},
      {"literal past capacity", {0, 0, 0, 0, 0xF8, 0xFF, 'a', 'b', 'c'}, 2, SVC_BUFFER_TOO_SMALL},
      {"copy past capacity", {0, 0, 0, 0, 0xFF, 0xFF, 0x0F, 0x00}, 17, SVC_BUFFER_TOO_SMALL},
      {"zero capacity", {0, 0, 0, 0, 0xFE, 0xFF, 'a'}, 0, SVC_BUFFER_TOO_SMALL},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    Bytes output;
    EXPECT_EQ(Decompress(item.block, item.capacity, &output), item.status);
  }
  // A group with room for all its items inside the block and the destination is decoded
  // without checks per item: its forged copies are refused all the same. Sixteen literals
  // (phrases 0 to 15), then sixteen copies of three bytes whose first names `phrase`.
  const auto wholeGroups = [](uint8_t phrase) {
    Bytes block = {0, 0, 0, 0, 0x00, 0x00};
    for (uint8_t literal = 'a'; literal < 'a' + 16; ++literal) block.push_back(literal);
    block.insert(block.end(), {0xFF, 0xFF, 0x00, phrase});
    for (int copy = 1; copy < 16; ++copy) block.insert(block.end(), {0x00, 0x00});
    return block;
  };
  const struct {
    const char* name;
    uint8_t phrase;
    uint32_t status;
  } wholeCases[] = {
      {"whole group, phrase not yet written", 20, SVC_DAMAGED},
      {"whole group, phrase of the item itself", 16, SVC_DAMAGED},
      {"whole group, last literal", 15, SVC_OK},
  };
  for (const auto& item : wholeCases) {
    SCOPED_TRACE(item.name);
    Bytes output;
    ASSERT_EQ(Decompress(wholeGroups(item.phrase), 1000, &output), item.status);
    if (item.status != SVC_OK) continue;
    // The first copy runs into its own bytes; the others copy phrase 0.
    Bytes expected = FromText("abcdefghijklmnopppp");
    for (int copy = 1; copy < 16; ++copy) expected.insert(expected.end(), {'a', 'b', 'c'});
    EXPECT_EQ(output, expected);
  }
  // The same items in order are fine: phrase 0 names the literal once it is written, and
  // before any item the start string.
  Bytes output;
  ASSERT_EQ(Decompress({0, 0, 0, 0, 0xFE, 0xFF, 'a', 0x00, 0x00}, 16, &output), SVC_OK);
  EXPECT_EQ(output, FromText("aaaa"));
  ASSERT_EQ(Decompress({0, 0, 0, 0, 0xFF, 0xFF, 0x0F, 0x00}, 18, &output), SVC_OK);
  EXPECT_EQ(output, FromText("123456789012345678"));
}

// A destination one byte short of the data is refused and never written past.
TEST_F(CompressTest, ShortDestinationIsNeverOverrun) {
  for (const Bytes& input : {Words(5000, kSeed), Same(1000, 0), Random(300, kSeed)}) {
    Bytes block = Compress(input);
    auto capacity = static_cast<uint32_t>(input.size() - 1);
    Bytes output(capacity);
    uint32_t length = capacity;
    EXPECT_EQ(SvcDecompress(context_, block.data(), static_cast<uint32_t>(block.size()),
                            output.data(), &length),
              SVC_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 0u);
  }
}

// Decoding writes the data and nothing behind it, however much room the destination has.
TEST_F(CompressTest, NothingIsWrittenPastTheData) {
  for (const Bytes& input : {Words(5000, kSeed), Same(1000, 0), Random(300, kSeed)}) {
    ExpectExactlyTheData(Compress(input), input);
  }
}

// An item of a forged block: a literal byte, or a copy of `count` bytes from `phrase`.
struct ForgedItem {
  bool copy;
  uint8_t literal;
  uint32_t phrase;
  uint32_t count;
};

// The block of whole groups of 16 items, and what it decodes to, a copy taken byte by byte
// from where its phrase began, as the format reads.
void Forge(const std::vector<ForgedItem>& items, Bytes* block, Bytes* expected) {
  *block = {0, 0, 0, 0};
  expected->clear();
  std::vector<uint32_t> phrases;
  for (size_t group = 0; group < items.size(); group += 16) {
    uint16_t control = 0;
    for (size_t i = group; i < group + 16 && i < items.size(); ++i)
      if (items[i].copy) control = static_cast<uint16_t>(control | (1u << (i - group)));
    block->push_back(static_cast<uint8_t>(control));
    block->push_back(static_cast<uint8_t>(control >> 8));
    for (size_t i = group; i < group + 16 && i < items.size(); ++i) {
      const ForgedItem& item = items[i];
      const auto start = static_cast<uint32_t>(expected->size());
      if (!item.copy) {
        block->push_back(item.literal);
        expected->push_back(item.literal);
      } else {
        block->push_back(static_cast<uint8_t>(((item.phrase >> 4) & 0xF0) | (item.count - 3)));
        block->push_back(static_cast<uint8_t>(item.phrase));
        const uint32_t from = phrases[item.phrase];
        for (uint32_t k = 0; k < item.count; ++k) expected->push_back((*expected)[from + k]);
      }
      phrases.push_back(start);
    }
  }
}

std::vector<ForgedItem> Literals(uint32_t count, uint8_t first) {
  std::vector<ForgedItem> items;
  for (uint32_t i = 0; i < count; ++i)
    items.push_back({false, static_cast<uint8_t>(first + i), 0, 0});
  return items;
}

// Copies that read from far enough behind are made in whole pieces, whatever their count; the
// decoded bytes are those a byte-by-byte copy gives, and nothing is written past them, also
// where such copies end the block.
TEST_F(CompressTest, CopiesOfEveryCountAndDistanceDecodeExactly) {
  const auto join = [](std::vector<std::vector<ForgedItem>> parts) {
    std::vector<ForgedItem> items;
    for (const auto& part : parts) items.insert(items.end(), part.begin(), part.end());
    return items;
  };
  std::vector<ForgedItem> everyCount;   // counts 3 to 18, all from the first phrase
  std::vector<ForgedItem> shortFar;     // copies of 3 from the first phrase
  std::vector<ForgedItem> overlapping;  // each from the phrase just before: 17 or fewer behind
  for (uint32_t i = 0; i < 16; ++i) {
    everyCount.push_back({true, 0, 0, 3 + i});
    shortFar.push_back({true, 0, 0, 3});
    overlapping.push_back({true, 0, 32 + i - 1, 18 - (i % 2)});
  }
  const struct {
    const char* name;
    std::vector<ForgedItem> items;
  } cases[] = {
      {"every count, more of the block behind",
       join({Literals(32, 'a'), everyCount, Literals(16, 'A')})},
      {"short far copies end the block", join({Literals(32, 'a'), shortFar})},
      {"every count ends the block", join({Literals(32, 'a'), everyCount})},
      {"copies from close behind", join({Literals(32, 'a'), overlapping, Literals(16, 'A')})},
      {"far copies behind close ones",
       join({Literals(32, 'a'), overlapping, everyCount, shortFar})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block;
    Bytes expected;
    Forge(c.items, &block, &expected);
    ExpectExactlyTheData(block, expected);
  }
}

// A block cut anywhere is refused, or decodes to less than its data: the format cannot tell a
// cut on a group boundary from a shorter block, so the caller's recorded length decides.
TEST_F(CompressTest, EveryTruncationIsRefused) {
  Bytes input = Words(3000, kSeed);
  Bytes block = Compress(input);
  ASSERT_EQ(block[0], SVC_COMPRESS_METHOD_COMPRESSED);
  for (size_t cut = 0; cut < block.size(); ++cut) {
    Bytes output;
    uint32_t status = Decompress(Bytes(block.begin(), block.begin() + cut),
                                 static_cast<uint32_t>(input.size()), &output);
    // Inside the header, inside the first control word, or before any item of a group.
    if (cut < 4 || cut == 5 || cut == 6) {
      EXPECT_NE(status, SVC_OK) << cut;
    }
    if (status != SVC_OK) continue;
    ASSERT_LT(output.size(), input.size()) << cut;
    ASSERT_TRUE(std::equal(output.begin(), output.end(), input.begin())) << cut;
  }
}

// A single damaged byte never makes the decoder write past the destination or crash.
TEST_F(CompressTest, DamagedBytesStayInsideDestination) {
  Bytes input = Words(2000, kSeed);
  Bytes block = Compress(input);
  for (size_t at = 0; at < block.size(); ++at) {
    for (uint8_t mask : {0x01, 0x10, 0xFF}) {
      Bytes damaged = block;
      damaged[at] ^= mask;
      Bytes output;
      uint32_t status = Decompress(damaged, static_cast<uint32_t>(input.size()), &output);
      EXPECT_TRUE(status == SVC_OK || status == SVC_DAMAGED || status == SVC_BUFFER_TOO_SMALL);
    }
  }
}

TEST_F(CompressTest, ExCallsUseAPinnedWorkArea) {
  SVC_HANDLE context = 0;
  void* work = nullptr;
  ASSERT_EQ(SvcAllocateCompressionContextEx(&context, &work), SVC_OK);
  ASSERT_NE(work, nullptr);
  uint32_t pins = 0;
  ASSERT_EQ(SvcGetHandleReferenceCount(HANDLE_TYPE_COMPRESS, context, &pins), SVC_OK);
  EXPECT_EQ(pins, 1u);

  Bytes input = Words(1000, kSeed);
  Bytes block(input.size() + 4);
  uint32_t length = 0;
  ASSERT_EQ(SvcCompressEx(0, work, input.data(), 1000, block.data(), &length), SVC_OK);
  block.resize(length);
  EXPECT_EQ(block, Compress(input));
  Bytes output(1000);
  uint32_t decoded = 1000;
  ASSERT_EQ(SvcDecompressEx(0, work, block.data(), length, output.data(), &decoded), SVC_OK);
  EXPECT_EQ(output, input);

  ASSERT_EQ(SvcReleaseCompressionContextEx(context, &work), SVC_OK);
  EXPECT_EQ(work, nullptr);
  EXPECT_NE(SvcCompress(context, input.data(), 1000, block.data(), &length), SVC_OK);
}

TEST_F(CompressTest, ContextErrors) {
  uint32_t size = 0;
  ASSERT_EQ(SvcGetCompressionExpandSize(&size), SVC_OK);
  EXPECT_EQ(size, 4u);

  SVC_HANDLE released = 0;
  ASSERT_EQ(SvcAllocateCompressionContext(&released), SVC_OK);
  ASSERT_EQ(SvcReleaseCompressionContext(released), SVC_OK);
  uint8_t byte = 'a';
  uint8_t block[8] = {};
  uint32_t length = 99;
  EXPECT_NE(SvcCompress(released, &byte, 1, block, &length), SVC_OK);
  EXPECT_EQ(length, 0u);
  length = 8;
  EXPECT_NE(SvcDecompress(released, block, 5, block, &length), SVC_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_NE(SvcReleaseCompressionContext(released), SVC_OK);
  EXPECT_EQ(SvcCompress(context_, nullptr, 1, block, &length), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcCompress(context_, &byte, 0xFFFFFFFC, block, &length), SVC_BAD_ARGUMENT);
}

}  // namespace
