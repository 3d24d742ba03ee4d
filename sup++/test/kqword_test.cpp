// Tests of the 64-bit number object and of the stream output of the 64-bit record.
#include "sup++/kqword.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include "kbase_fixture.h"

namespace {

using KB::KQword;

class KQwordTest : public kbase_fixture::ClassLayerTest {};

TEST_F(KQwordTest, HoldsTheValueLowHalfFirst) {
  KQword value(0x1122334455667788ull);
  _tagQword const* record = &value;
  EXPECT_EQ(record->low, 0x55667788u);
  EXPECT_EQ(record->high, 0x11223344u);
  EXPECT_EQ(KQword(_tagQword{0x9, 0x1}).GetDword64(), 0x100000009ull);
  EXPECT_EQ(KQword().GetDword64(), 0u);
}

TEST_F(KQwordTest, ArithmeticWrapsModulo64Bits) {
  struct {
    unsigned long long a;
    unsigned long long b;
    unsigned long long sum;
    unsigned long long difference;
    unsigned long long quotient;
  } const cases[] = {
      {0xFFFFFFFFull, 1, 0x100000000ull, 0xFFFFFFFEull, 0xFFFFFFFFull},
      {0xFFFFFFFFFFFFFFFFull, 2, 1, 0xFFFFFFFFFFFFFFFDull, 0x7FFFFFFFFFFFFFFFull},
      {1, 2, 3, 0xFFFFFFFFFFFFFFFFull, 0},
      {0x300000000ull, 0x100000000ull, 0x400000000ull, 0x200000000ull, 3},
  };
  for (auto const& c : cases) {
    KQword sum(c.a);
    sum += KQword(c.b);
    EXPECT_EQ(sum.GetDword64(), c.sum);
    EXPECT_EQ((KQword(c.a) - KQword(c.b)).GetDword64(), c.difference);
    EXPECT_EQ((KQword(c.a) / KQword(c.b)).GetDword64(), c.quotient);
  }
}

TEST_F(KQwordTest, DivisionByZeroThrows) {
  EXPECT_EQ(kbase_fixture::RaisedBy([] { (void)(KQword(5) / KQword(0)); }).code, SVC_BAD_ARGUMENT);
}

TEST_F(KQwordTest, AssignmentCopiesTheValue) {
  KQword a(7);
  KQword b(9);
  a = b;
  b += KQword(1);
  EXPECT_EQ(a.GetDword64(), 9u);
  _tagQword record = b;
  EXPECT_EQ(record.low, 10u);
}

TEST(QwordStream, WritesOneNumberUnderTheStreamsFlags) {
  struct {
    _tagQword value;
    std::ios_base::fmtflags base;
    int width;
    char const* expected;
  } const cases[] = {
      {{0, 0}, std::ios_base::dec, 0, "0"},
      {{0xFFFFFFFF, 0xFFFFFFFF}, std::ios_base::dec, 0, "18446744073709551615"},
      {{0x89ABCDEF, 0x1}, std::ios_base::hex, 0, "189abcdef"},
      {{0x10, 0}, std::ios_base::oct, 0, "20"},
      {{42, 0}, std::ios_base::dec, 6, "    42"},
  };
  for (auto const& c : cases) {
    std::ostringstream stream;
    stream.setf(c.base, std::ios_base::basefield);
    stream << std::setw(c.width);
    KB::operator<<(stream, c.value) << "|";
    EXPECT_EQ(stream.str(), std::string(c.expected) + "|");
  }
}

}  // namespace
