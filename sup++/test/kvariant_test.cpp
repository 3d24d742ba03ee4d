// Tests of the tagged value: kinds and sizes, texts, comparisons across and within kinds.
#include "sup++/kvariant.h"

#include <gtest/gtest.h>

#include <string>

#include "kbase_fixture.h"

namespace {

using KB::KString;
using KB::KVariant;

using kbase_fixture::RaisedBy;

class KVariantTest : public kbase_fixture::ClassLayerTest {};

std::string Text(KVariant const& v) {
  return std::string(static_cast<char const*>(v.GetString()));
}

TEST_F(KVariantTest, EachKindGivesItsText) {
  struct {
    KVariant value;
    bool set;
    char const* text;
  } const cases[] = {
      {KVariant(), false, "Init"},
      {KVariant(true), true, "1"},
      {KVariant(false), true, "0"},
      {KVariant(4294967295u), true, "4294967295"},
      {KVariant(7ul), true, "7"},
      {KVariant(18446744073709551615ull), true, "18446744073709551615"},
      {KVariant(_tagQword{0, 1}), true, "4294967296"},
      {KVariant("abc"), true, "abc"},
      {KVariant(KString("t\u00E9xt")), true, "t\u00E9xt"},
      {KVariant(reinterpret_cast<unsigned char const*>("u")), true, "u"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.value.IsSet(), c.set) << c.text;
    EXPECT_EQ(Text(c.value), c.text);
  }
}

TEST_F(KVariantTest, TextKindHoldsTheTerminatedBytes) {
  KVariant text("abc");
  EXPECT_TRUE(text == "abc");
  EXPECT_TRUE(text == KString("abc"));
  EXPECT_FALSE(text == "abd");
  EXPECT_FALSE(text == "ab");
  EXPECT_FALSE(text == "abcd");
}

TEST_F(KVariantTest, NumbersCompareWithinTheirKind) {
  EXPECT_TRUE(KVariant(5u) == 5u);
  EXPECT_FALSE(KVariant(5u) == 6u);
  EXPECT_TRUE(KVariant(5ull) == 5ull);
  EXPECT_TRUE(KVariant(0x100000002ull) == (_tagQword{2, 1}));
  EXPECT_TRUE(KVariant(true) == true);
  EXPECT_FALSE(KVariant(true) == false);
}

TEST_F(KVariantTest, ComparingWithAValueOfAnotherKindThrows) {
  KVariant text("abc");
  auto raised = RaisedBy([&] { (void)(text == true); });
  EXPECT_EQ(raised.code, SVC_OTHER_KIND);
  EXPECT_EQ(raised.mask, KB::TRACE_SUP_EXC);
  EXPECT_EQ(raised.function, "KB::KVariant::operator ==");
  EXPECT_EQ(RaisedBy([] { (void)(KVariant(1u) == 1ull); }).code, SVC_OTHER_KIND);
  EXPECT_EQ(RaisedBy([] { (void)(KVariant() == "x"); }).code, SVC_OTHER_KIND);
}

TEST_F(KVariantTest, VariantsAreEqualWhenKindAndBytesAre) {
  EXPECT_TRUE(KVariant("abc") == KVariant(KString("abc")));
  EXPECT_FALSE(KVariant(1u) == KVariant(1ull));
  EXPECT_FALSE(KVariant(true) == KVariant(false));
  EXPECT_TRUE(KVariant() == KVariant());
}

TEST_F(KVariantTest, CopiesAreIndependentAndInitializeUnsets) {
  KVariant original("first");
  KVariant copy(original);
  original = KVariant(3u);
  EXPECT_EQ(Text(copy), "first");
  EXPECT_EQ(Text(original), "3");
  KVariant& alias = copy;
  copy = alias;
  EXPECT_EQ(Text(copy), "first");
  copy.Initialize();
  EXPECT_FALSE(copy.IsSet());
  EXPECT_EQ(Text(copy), "Init");
  EXPECT_TRUE(copy == KVariant());
}

}  // namespace
