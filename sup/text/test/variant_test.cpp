// Comparison of variants by the rule of each type code.
#include "sup/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

SVC_VARIANT Make(uint32_t type) {
  SVC_VARIANT v{};
  v.type = type;
  return v;
}

template <typename Setter>
SVC_VARIANT Make(uint32_t type, Setter set) {
  SVC_VARIANT v = Make(type);
  set(v.value);
  return v;
}

SVC_VARIANT U32(uint32_t type, uint32_t n) {
  return Make(type, [n](SVC_VARIANT_VALUE& x) { x.u32 = n; });
}
SVC_VARIANT I32(int32_t n) {
  return Make(SVC_VT_INT32, [n](SVC_VARIANT_VALUE& x) { x.i32 = n; });
}
SVC_VARIANT U8(uint32_t type, uint8_t n) {
  return Make(type, [n](SVC_VARIANT_VALUE& x) { x.u8 = n; });
}
SVC_VARIANT U16(uint32_t type, uint16_t n) {
  return Make(type, [n](SVC_VARIANT_VALUE& x) { x.u16 = n; });
}
SVC_VARIANT U64(uint32_t type, uint64_t n) {
  return Make(type, [n](SVC_VARIANT_VALUE& x) { x.u64 = n; });
}
SVC_VARIANT Guid(SVC_GUID g) {
  return Make(SVC_VT_GUID, [g](SVC_VARIANT_VALUE& x) { x.guid = g; });
}
SVC_VARIANT Float(float f) {
  return Make(SVC_VT_FLOAT, [f](SVC_VARIANT_VALUE& x) { x.f = f; });
}
SVC_VARIANT Double(double d) {
  return Make(SVC_VT_DOUBLE, [d](SVC_VARIANT_VALUE& x) { x.d = d; });
}
SVC_VARIANT Pointer(uint32_t type, void* p) {
  return Make(type, [p](SVC_VARIANT_VALUE& x) { x.pointer = p; });
}
SVC_VARIANT Text(uint32_t type, const char* t) {
  return Make(type, [t](SVC_VARIANT_VALUE& x) { x.text = t; });
}

struct Case {
  std::string name;
  SVC_VARIANT first;
  SVC_VARIANT second;
  int32_t expected;
};

// Runs each case both ways: the order must turn round.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SvcCompareVariant(&c.first, &c.second), c.expected);
    EXPECT_EQ(SvcCompareVariant(&c.second, &c.first), -c.expected);
  }
}

TEST(VariantLayout, ValueAreaFollowsTypeAndReservedWord) {
  SVC_VARIANT v = U64(SVC_VT_UINT64, 0x1122334455667788ull);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&v);
  EXPECT_EQ(bytes[8], 0x88);
  EXPECT_EQ(bytes[15], 0x11);
  SVC_VARIANT n = U32(SVC_VT_NUMBER, 0xAABBCCDD);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&n)[8], 0xDD);
}

TEST(VariantCompare, DifferentOrUndefinedCodesAreNeverEqual) {
  const Case cases[] = {
      {"number_vs_uint32_same_value", U32(SVC_VT_NUMBER, 7), U32(SVC_VT_UINT32, 7), 1},
      {"dword_vs_status", U32(SVC_VT_DWORD, 0), U32(SVC_VT_STATUS, 0), 1},
      {"byte_vs_char", U8(SVC_VT_BYTE, 1), U8(SVC_VT_CHAR, 1), 1},
      {"undefined_code_0", U32(0, 1), U32(0, 1), 1},
      {"undefined_code_15", U32(15, 1), U32(15, 1), 1},
      {"undefined_code_113", U32(113, 1), U32(113, 1), 1},
      {"undefined_code_119", U32(119, 1), U32(119, 1), 1},
  };
  // Either way round the answer is "greater".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SvcCompareVariant(&c.first, &c.second), c.expected);
    EXPECT_EQ(SvcCompareVariant(&c.second, &c.first), c.expected);
  }
}

TEST(VariantCompare, NumbersCompareByWidthAndSignedness) {
  RunCases({
      {"uint32_unsigned", U32(SVC_VT_UINT32, 0xFFFFFFFF), U32(SVC_VT_UINT32, 1), 1},
      {"number_equal", U32(SVC_VT_NUMBER, 42), U32(SVC_VT_NUMBER, 42), 0},
      {"number_less", U32(SVC_VT_NUMBER, 41), U32(SVC_VT_NUMBER, 42), -1},
      {"dword_unsigned", U32(SVC_VT_DWORD, 0x80000000), U32(SVC_VT_DWORD, 0x7FFFFFFF), 1},
      {"status_unsigned", U32(SVC_VT_STATUS, 200), U32(SVC_VT_STATUS, 14), 1},
      {"int32_signed", I32(-1), I32(1), -1},
      {"int32_equal_negative", I32(-5), I32(-5), 0},
      {"uint8_unsigned", U8(SVC_VT_UINT8, 0xFF), U8(SVC_VT_UINT8, 1), 1},
      {"char_unsigned", U8(SVC_VT_CHAR, 0x80), U8(SVC_VT_CHAR, 0x7F), 1},
      {"uchar_equal", U8(SVC_VT_UCHAR, 9), U8(SVC_VT_UCHAR, 9), 0},
      {"byte_less", U8(SVC_VT_BYTE, 3), U8(SVC_VT_BYTE, 4), -1},
      {"uint16_unsigned", U16(SVC_VT_UINT16, 0x8000), U16(SVC_VT_UINT16, 0x7FFF), 1},
      {"word_equal", U16(SVC_VT_WORD, 0x1234), U16(SVC_VT_WORD, 0x1234), 0},
      {"uint64_high_half_decides", U64(SVC_VT_UINT64, 0x100000000ull),
       U64(SVC_VT_UINT64, 0xFFFFFFFF), 1},
      {"uint64_unsigned", U64(SVC_VT_UINT64, ~0ull), U64(SVC_VT_UINT64, 0), 1},
      {"uint64_equal", U64(SVC_VT_UINT64, 0x123456789ull), U64(SVC_VT_UINT64, 0x123456789ull), 0},
      {"handle_high_word_decides", U64(SVC_VT_HANDLE, 0x0002000000000001ull),
       U64(SVC_VT_HANDLE, 0x0001FFFFFFFFFFFFull), 1},
      {"handle_equal", U64(SVC_VT_HANDLE, 0x0003000000000005ull),
       U64(SVC_VT_HANDLE, 0x0003000000000005ull), 0},
  });
}

TEST(VariantCompare, ReservedWordDoesNotTakePart) {
  SVC_VARIANT a = U32(SVC_VT_NUMBER, 5);
  SVC_VARIANT b = U32(SVC_VT_NUMBER, 5);
  b.reserved = 0xFFFFFFFF;
  EXPECT_EQ(SvcCompareVariant(&a, &b), 0);
}

TEST(VariantCompare, GuidsCompareInGuidOrder) {
  RunCases({
      {"equal", Guid({{1, 2, 3, 4}}), Guid({{1, 2, 3, 4}}), 0},
      {"word3_before_word1", Guid({{1, 9, 0, 1}}), Guid({{1, 0, 0, 2}}), -1},
      {"word0_first", Guid({{2, 0, 0, 0}}), Guid({{1, 9, 9, 9}}), 1},
  });
}

TEST(VariantCompare, FloatsCompareNumericallyAndNotANumberIsEqual) {
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  RunCases({
      {"float_less", Float(1.5f), Float(2.5f), -1},
      {"float_negative", Float(-3.0f), Float(-2.0f), -1},
      {"float_zero_signs", Float(-0.0f), Float(0.0f), 0},
      {"float_nan", Float(fnan), Float(1.0f), 0},
      {"double_greater", Double(1e300), Double(-1e300), 1},
      {"double_close", Double(1.0), Double(std::nextafter(1.0, 2.0)), -1},
      {"double_nan", Double(0.0), Double(dnan), 0},
  });
}

TEST(VariantCompare, PointerKindsCompareWhatTheyPointAt) {
  uint32_t u32[] = {7, 7, 0xFFFFFFFF};
  int32_t i32[] = {-1, 1};
  uint8_t u8[] = {0x80, 0x7F};
  uint16_t u16[] = {2, 2};
  uint64_t u64[] = {0x100000000ull, 0xFFFFFFFFull};
  SVC_GUID guids[] = {{{1, 0, 0, 1}}, {{1, 0, 0, 1}}, {{1, 5, 0, 0}}};
  double doubles[] = {2.0, 3.0, std::numeric_limits<double>::quiet_NaN()};
  float floats[] = {4.0f, 4.0f};
  RunCases({
      {"p_uint32_equal_targets", Pointer(SVC_VT_PUINT32, &u32[0]), Pointer(SVC_VT_PUINT32, &u32[1]),
       0},
      {"p_uint32_unsigned", Pointer(SVC_VT_PUINT32, &u32[2]), Pointer(SVC_VT_PUINT32, &u32[0]), 1},
      {"p_number_equal_targets", Pointer(SVC_VT_PNUMBER, &u32[0]), Pointer(SVC_VT_PNUMBER, &u32[1]),
       0},
      {"p_int32_signed", Pointer(SVC_VT_PINT32, &i32[0]), Pointer(SVC_VT_PINT32, &i32[1]), -1},
      {"p_uint8_unsigned", Pointer(SVC_VT_PUINT8, &u8[0]), Pointer(SVC_VT_PUINT8, &u8[1]), 1},
      {"p_uint16_equal_targets", Pointer(SVC_VT_PUINT16, &u16[0]), Pointer(SVC_VT_PUINT16, &u16[1]),
       0},
      {"p_uint64_high_half", Pointer(SVC_VT_PUINT64, &u64[0]), Pointer(SVC_VT_PUINT64, &u64[1]), 1},
      {"p_guid_equal_targets", Pointer(SVC_VT_PGUID, &guids[0]), Pointer(SVC_VT_PGUID, &guids[1]),
       0},
      {"p_guid_word3_first", Pointer(SVC_VT_PGUID, &guids[2]), Pointer(SVC_VT_PGUID, &guids[0]),
       -1},
      {"p_double_less", Pointer(SVC_VT_PDOUBLE, &doubles[0]), Pointer(SVC_VT_PDOUBLE, &doubles[1]),
       -1},
      {"p_double_nan", Pointer(SVC_VT_PDOUBLE, &doubles[2]), Pointer(SVC_VT_PDOUBLE, &doubles[0]),
       0},
      {"p_float_equal_targets", Pointer(SVC_VT_PFLOAT, &floats[0]),
       Pointer(SVC_VT_PFLOAT, &floats[1]), 0},
      {"p_null_before_target", Pointer(SVC_VT_PUINT32, nullptr), Pointer(SVC_VT_PUINT32, &u32[0]),
       -1},
      {"p_both_null", Pointer(SVC_VT_PGUID, nullptr), Pointer(SVC_VT_PGUID, nullptr), 0},
  });
}

TEST(VariantCompare, DataPointersCompareAddressesNotContents) {
  uint32_t same[2] = {9, 9};
  RunCases({
      {"equal_contents_other_address", Pointer(SVC_VT_POINTER, &same[0]),
       Pointer(SVC_VT_POINTER, &same[1]), -1},
      {"same_address", Pointer(SVC_VT_POINTER, &same[1]), Pointer(SVC_VT_POINTER, &same[1]), 0},
  });
}

TEST(VariantCompare, Utf8TextsCompareByTextNotByPointer) {
  char first[] = "alpha";
  char second[] = "alpha";
  char later[] = "alphb";
  RunCases({
      {"equal_texts_other_pointers", Text(SVC_VT_PUTF8, first), Text(SVC_VT_PUTF8, second), 0},
      {"text_order", Text(SVC_VT_PUTF8, first), Text(SVC_VT_PUTF8, later), -1},
      {"prefix_is_smaller", Text(SVC_VT_PUTF8, ""), Text(SVC_VT_PUTF8, first), -1},
      {"null_before_text", Text(SVC_VT_PUTF8, nullptr), Text(SVC_VT_PUTF8, first), -1},
      {"single_byte_equal", Text(SVC_VT_PSBCS, first), Text(SVC_VT_PSBCS, second), 0},
      {"single_byte_order", Text(SVC_VT_PSBCS, later), Text(SVC_VT_PSBCS, first), 1},
      {"multi_byte_equal", Text(SVC_VT_PMBCS, first), Text(SVC_VT_PMBCS, second), 0},
      {"multi_byte_order", Text(SVC_VT_PMBCS, first), Text(SVC_VT_PMBCS, later), -1},
  });
}

TEST(VariantCompare, WideTextsCompareByText) {
  uint16_t a16[] = {'a', 'b', 0};
  uint16_t b16[] = {'a', 'b', 0};
  uint16_t c16[] = {'a', 'c', 0};
  uint32_t a32[] = {0x1F600, 0};
  uint32_t b32[] = {0x1F600, 0};
  uint32_t c32[] = {0x1F601, 0};
  auto wide16 = [](uint16_t* t) {
    return Make(SVC_VT_PUTF16, [t](SVC_VARIANT_VALUE& x) { x.text16 = t; });
  };
  auto wide32 = [](uint32_t* t) {
    return Make(SVC_VT_PUTF32, [t](SVC_VARIANT_VALUE& x) { x.text32 = t; });
  };
  RunCases({
      {"utf16_equal", wide16(a16), wide16(b16), 0},
      {"utf16_order", wide16(c16), wide16(a16), 1},
      {"utf32_equal", wide32(a32), wide32(b32), 0},
      {"utf32_order", wide32(a32), wide32(c32), -1},
  });
}

TEST(VariantCompare, VariantPointersCompareTheVariantsPointedAt) {
  SVC_VARIANT five = U32(SVC_VT_NUMBER, 5);
  SVC_VARIANT fiveAgain = U32(SVC_VT_NUMBER, 5);
  SVC_VARIANT six = U32(SVC_VT_NUMBER, 6);
  SVC_VARIANT fiveOtherKind = U32(SVC_VT_UINT32, 5);
  auto to = [](SVC_VARIANT* v) {
    return Make(SVC_VT_PVARIANT, [v](SVC_VARIANT_VALUE& x) { x.pvariant = v; });
  };
  RunCases({
      {"equal_targets", to(&five), to(&fiveAgain), 0},
      {"ordered_targets", to(&five), to(&six), -1},
  });
  SVC_VARIANT a = to(&five);
  SVC_VARIANT b = to(&fiveOtherKind);
  EXPECT_EQ(SvcCompareVariant(&a, &b), 1);
  EXPECT_EQ(SvcCompareVariant(&b, &a), 1);

  SVC_VARIANT self = Make(SVC_VT_PVARIANT);
  self.value.pvariant = &self;
  EXPECT_EQ(SvcCompareVariant(&self, &self), 0);
}

TEST(VariantCompare, MissingVariantIsUnequal) {
  SVC_VARIANT v = U32(SVC_VT_NUMBER, 1);
  EXPECT_EQ(SvcCompareVariant(&v, nullptr), 1);
  EXPECT_EQ(SvcCompareVariant(nullptr, &v), 1);
}

}  // namespace
