// The message catalog functions are reachable by their C names from the shared library alone.
#include <gtest/gtest.h>

#include "sup/message.h"
#include "sup/status.h"

namespace {

TEST(MessageAbiTest, CatalogLoadingAndLookupsAreExported) {
  EXPECT_EQ(SvcLoadMessage(0x77, "absent"), SVC_CATALOG_OPEN);
  EXPECT_STREQ(SvcGetMessagePtr(0), "");
  EXPECT_STREQ(SvcGetMessagePtr(0x770001), "*BADGRP*");
  char text[16];
  EXPECT_EQ(SvcGetLoadableMessage(0x778001, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "*BADGRP*");
  EXPECT_EQ(SvcGetLanguageMessage(1, 0x770001, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "*BADGRP*");
  EXPECT_EQ(SvcCloseMessageFile(0x77), SVC_OK);
  EXPECT_EQ(SvcUnloadMessage(0x77), SVC_OK);
}

}  // namespace
