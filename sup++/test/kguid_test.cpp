// Tests of the GUID wrapper.
#include "sup++/kguid.h"

#include <gtest/gtest.h>

namespace {

TEST(KGuid, StartsNullAndComparesByTheKernelsRule) {
  KB::KGuid guid;
  EXPECT_TRUE(guid.IsNull());
  _tagGuid const value{{1, 2, 3, 4}};
  guid = value;
  EXPECT_FALSE(guid.IsNull());
  EXPECT_TRUE(guid == value);
  EXPECT_FALSE(guid == (_tagGuid{{1, 2, 3, 5}}));
  _tagGuid copy = guid;
  EXPECT_EQ(copy.data[3], 4u);
  (&guid)->data[0] = 9;
  EXPECT_FALSE(guid == value);
  guid.Nullify();
  EXPECT_TRUE(guid.IsNull());
}

}  // namespace
