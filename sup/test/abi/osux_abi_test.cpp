// The OS layer's error tables, file and process calls and environment answers are reachable
// by their C names from the shared library alone.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "sup/environment.h"
#include "sup/osd.h"
#include "sup/osdfile.h"
#include "sup/osdproc.h"

namespace {

TEST(OsuxAbiTest, LayerIsExported) {
  EXPECT_EQ(SvcExtMapOsError(ENOENT, 122), 3020u);
  EXPECT_EQ(SvcExtMapOsErrorToSoftbus(ENOENT, 122), 64u);

  int32_t descriptor = -1;
  EXPECT_EQ(SvcExtOpenFile("/nonexistent/krosux", O_RDONLY, 0, &descriptor), 3020u);
  EXPECT_EQ(SvcExtCloseFile(0), 0u);
  uint32_t locked = 1;
  EXPECT_EQ(OsdOpenFile("/nonexistent/krosux", 1, &descriptor, &locked), 3020u);
  uint32_t attributes = 0;
  EXPECT_EQ(OsdGetEntryAttributes("/nonexistent/krosux", &attributes), 64u);

  EXPECT_EQ(SvcExtFindProcessByName("krosux-no-such-program", nullptr, nullptr), 0u);
  EXPECT_EQ(OsdIsInstanceRunning("krosux-no-such-program", 0), 0u);

  char text[4];
  const uint16_t wide[] = {'A', 0xE9, 0};
  EXPECT_EQ(OsdConvertUtf16ToMbcs(text, wide, sizeof text), 0u);
  EXPECT_STREQ(text, "A#");
  EXPECT_EQ(OsdGetInsRootPath(text, sizeof text), 105u);
  EXPECT_EQ(OsdEnterDebugger(), 3u);
}

}  // namespace
