// Error texts of status codes while no message catalog is loaded.
#include "sup/errtext.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrText, MessageIdZeroIsEmptyAndOtherIdsNameAnUnloadedGroup) {
  EXPECT_STREQ(SvcGetMessagePtr(0), "");
  const uint32_t ids[] = {SvcMessageId(MSG_GROUP_SUPPORT, 181), SvcMessageId(MSG_GROUP_ERROR, 64),
                          0x0000FFFF, 0x01000000};
  for (uint32_t id : ids) EXPECT_STREQ(SvcGetMessagePtr(id), "*BADGRP*") << id;
}

TEST(ErrText, ErrorMessagesAreTheGenericTextWhichIsAlsoUnloaded) {
  const uint32_t codes[] = {0, 14, 64, 0x7FFF};
  for (uint32_t code : codes) EXPECT_STREQ(SvcGetErrorMessage(code), "*BADGRP*") << code;
}

}  // namespace
