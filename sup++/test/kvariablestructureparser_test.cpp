// Tests of the packed-record walk: records of one size and records carrying their own length,
// every way a buffer can fail to hold its records, the records kept after a failure, and
// reading records as types only when they are long enough and aligned.
#include "sup++/kvariablestructureparser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "kbase_fixture.h"

namespace {

using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;

using KB::KVariableStructureParser;

class KVariableStructureParserTest : public kbase_fixture::ClassLayerTest {};

struct Bytes {
  // A 32-bit little-endian value at each offset of a zeroed buffer of `size` bytes.
  Bytes(uint32_t size, std::vector<std::pair<uint32_t, uint32_t>> const& words) : data(size) {
    for (auto [offset, value] : words) {
      for (int i = 0; i < 4; ++i) data.at(offset + i) = static_cast<unsigned char>(value >> 8 * i);
    }
  }
  std::vector<unsigned char> data;
};

struct WalkCase {
  char const* name;
  bool fixedSize;
  uint32_t recordValue;
  uint32_t size;
  std::vector<std::pair<uint32_t, uint32_t>> words;
  bool raises;
  std::vector<uint32_t> offsets;  // of the records found, also after a failure
};

class KVariableStructureParserWalkTest : public KVariableStructureParserTest,
                                         public ::testing::WithParamInterface<WalkCase> {};

TEST_P(KVariableStructureParserWalkTest, FindsTheRecordsThatLieInsideTheBuffer) {
  WalkCase const& c = GetParam();
  Bytes bytes(c.size, c.words);
  KVariableStructureParser parser("KVariableStructureParser");

  Raised raised =
      RaisedBy([&] { parser.Initialize(c.recordValue, bytes.data.data(), c.size, c.fixedSize); });

  EXPECT_EQ(raised.code, c.raises ? SVC_BAD_ARGUMENT : 0u);
  if (c.raises) {
    EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  }
  ASSERT_EQ(parser.GetCount(), c.offsets.size());
  for (unsigned int i = 0; i < c.offsets.size(); ++i) {
    EXPECT_EQ(parser.GetEntry<unsigned char>(i), bytes.data.data() + c.offsets[i]) << i;
  }
  EXPECT_EQ(parser.GetEntry<unsigned char>(parser.GetCount()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, KVariableStructureParserWalkTest,
    ::testing::Values(
        WalkCase{"FixedFillsTheBuffer", true, 16, 48, {}, false, {0, 16, 32}},
        WalkCase{"FixedLastRecordShort", true, 16, 40, {}, true, {0, 16}},
        WalkCase{"FixedTrailingBytes", true, 16, 50, {}, true, {0, 16, 32}},
        WalkCase{"FixedEmptyBuffer", true, 16, 0, {}, false, {}},
        WalkCase{"FixedSizeZero", true, 0, 16, {}, true, {}},
        WalkCase{"FixedSizeZeroEmptyBuffer", true, 0, 0, {}, false, {}},
        WalkCase{"FixedOneRecordLargerThanTheBuffer", true, 64, 48, {}, true, {}},
        WalkCase{"LengthAt8TwoRecords", false, 8, 112, {{8, 56}, {64, 56}}, false, {0, 56}},
        WalkCase{"LengthAt0", false, 0, 12, {{0, 4}, {4, 4}, {8, 4}}, false, {0, 4, 8}},
        WalkCase{"LengthZero", false, 8, 112, {{8, 56}, {64, 0}}, true, {0}},
        WalkCase{"LengthPastTheEnd", false, 8, 112, {{8, 56}, {64, 57}}, true, {0}},
        WalkCase{"LengthWouldWrapThePosition", false, 8, 112, {{8, 0xFFFFFFF0u}}, true, {}},
        WalkCase{"LengthTooShortForItsOwnField", false, 8, 112, {{8, 11}}, true, {}},
        WalkCase{"LengthFieldCutOff", false, 8, 66, {{8, 56}}, true, {0}},
        WalkCase{"TrailingBytesBeforeTheField", false, 8, 60, {{8, 56}}, true, {0}},
        WalkCase{"FieldOffsetBeyondTheBuffer", false, 0xFFFFFFFFu, 16, {}, true, {}},
        WalkCase{"VariableEmptyBuffer", false, 8, 0, {}, false, {}}),
    [](auto const& info) { return info.param.name; });

TEST_F(KVariableStructureParserTest, NoDataForALengthRaises) {
  KVariableStructureParser parser("KVariableStructureParser");
  Raised raised = RaisedBy([&] { parser.Initialize(16, nullptr, 32, true); });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(parser.GetCount(), 0u);
}

TEST_F(KVariableStructureParserTest, TheConstructorWalksAndPassesAFailureOn) {
  Bytes bytes(48, {});
  KVariableStructureParser parser(16, bytes.data.data(), 48, true, "KVariableStructureParser");
  EXPECT_EQ(parser.GetCount(), 3u);
  Raised raised = RaisedBy([&] {
    KVariableStructureParser failing(16, bytes.data.data(), 40, true, "KVariableStructureParser");
  });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.function, "Initialize");
}

TEST_F(KVariableStructureParserTest, AParserWithoutABufferHasNoRecords) {
  KVariableStructureParser parser("KVariableStructureParser");
  EXPECT_EQ(parser.GetCount(), 0u);
  EXPECT_EQ(parser.GetEntry<unsigned char>(0), nullptr);
  EXPECT_EQ(parser.GetNextEntry<unsigned char>(), nullptr);
  EXPECT_EQ(parser.GetCurrentIndex(), 1u);
}

TEST_F(KVariableStructureParserTest, NextEntryWalksOnAndPastTheLastRecord) {
  Bytes bytes(48, {});
  KVariableStructureParser parser(16, bytes.data.data(), 48, true, "KVariableStructureParser");
  for (unsigned int i = 0; i < 3; ++i) {
    EXPECT_EQ(parser.GetNextEntry<unsigned char>(), bytes.data.data() + 16 * i);
    EXPECT_EQ(parser.GetCurrentIndex(), i + 1);
  }
  EXPECT_EQ(parser.GetNextEntry<unsigned char>(), nullptr);
  EXPECT_EQ(parser.GetCurrentIndex(), 4u);
  parser.ResetIndex();
  EXPECT_EQ(parser.GetCurrentIndex(), 0u);
  EXPECT_EQ(parser.GetNextEntry<unsigned char>(), bytes.data.data());
}

TEST_F(KVariableStructureParserTest, InitializeReplacesThePreviousWalk) {
  Bytes first(48, {});
  Bytes second(112, {{8, 56}, {64, 56}});
  KVariableStructureParser parser(16, first.data.data(), 48, true, "KVariableStructureParser");
  parser.GetNextEntry<unsigned char>();

  parser.Initialize(8, second.data.data(), 112, false);

  EXPECT_EQ(parser.GetCount(), 2u);
  EXPECT_EQ(parser.GetCurrentIndex(), 0u);
  EXPECT_EQ(parser.GetEntry<unsigned char>(1), second.data.data() + 56);
  EXPECT_EQ(parser.GetEntry<unsigned char>(2), nullptr);
}

struct Header {
  uint32_t tag;
  uint32_t length;
  uint32_t value;
};

struct TypeCase {
  char const* name;
  uint32_t size;
  std::vector<std::pair<uint32_t, uint32_t>> words;
  unsigned int index;
  bool raises;
};

class KVariableStructureParserTypeTest : public KVariableStructureParserTest,
                                         public ::testing::WithParamInterface<TypeCase> {};

// Records carry their length at offset 4, so a Header reads each record's own length back.
TEST_P(KVariableStructureParserTypeTest, ReadsARecordAsATypeOnlyWhenItFits) {
  TypeCase const& c = GetParam();
  Bytes bytes(c.size, c.words);
  KVariableStructureParser parser(4, bytes.data.data(), c.size, false, "KVariableStructureParser");
  Header const* header = nullptr;
  Raised raised = RaisedBy([&] { header = parser.GetEntry<Header>(c.index); });
  if (c.raises) {
    EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
    EXPECT_EQ(raised.function, "GetEntry");
    return;
  }
  ASSERT_EQ(raised.code, 0u);
  ASSERT_NE(header, nullptr);
  uint32_t offset =
      static_cast<uint32_t>(reinterpret_cast<unsigned char const*>(header) - bytes.data.data());
  EXPECT_EQ(header->length, c.words.at(c.index).second);
  EXPECT_EQ(offset + 4, c.words.at(c.index).first);
}

INSTANTIATE_TEST_SUITE_P(
    Types, KVariableStructureParserTypeTest,
    ::testing::Values(TypeCase{"LongEnough", 24, {{4, 8}, {12, 16}}, 1, false},
                      TypeCase{"ExactlyLongEnough", 20, {{4, 8}, {12, 12}}, 1, false},
                      TypeCase{"TooShort", 16, {{4, 8}, {12, 8}}, 1, true},
                      // Record 1 starts at an odd offset.
                      TypeCase{"Misaligned", 25, {{4, 13}, {17, 12}}, 1, true},
                      TypeCase{"AlignedBeforeAMisalignedOne", 25, {{4, 13}, {17, 12}}, 0, false}),
    [](auto const& info) { return info.param.name; });

}  // namespace
