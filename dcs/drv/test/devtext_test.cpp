// Device texts on their way to a command line: serials kept only when plain, vendor, product
// and revision texts emptied where they could break out of their quotes or read as an option.
#include "devtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(DeviceTextTest, OnlyPlainSerialsPass) {
  struct Case {
    const char* serial;
    uint32_t safe;
  };
  for (const Case& c : {Case{"", 1}, Case{"HU1234", 1}, Case{"A B", 1}, Case{"a-b_c.d", 1},
                        Case{"A  B", 0}, Case{" A", 0}, Case{"A ", 0}, Case{"x\" -bind=y", 0},
                        Case{"a'b", 0}, Case{"a;b", 0}, Case{"a\tb", 0}, Case{"a=b", 0}}) {
    EXPECT_EQ(DrvSerialIsSafe(c.serial), c.safe) << "[" << c.serial << "]";
  }
}

TEST(DeviceTextTest, TextsThatCouldLeaveTheirQuotesBecomeEmpty) {
  struct Case {
    const char* text;
    const char* kept;
  };
  for (const Case& c :
       {Case{"KRSIM", "KRSIM"}, Case{"USB Stick 2.0", "USB Stick 2.0"}, Case{"a-b", "a-b"},
        Case{"", ""}, Case{"-bind=x", ""}, Case{"it's", ""}, Case{"say \"x\"", ""},
        Case{"a\tb", ""}, Case{"a\x1b", ""}, Case{"a\x7f", ""}}) {
    char text[32];
    std::strcpy(text, c.text);
    DrvCleanDeviceText(text);
    EXPECT_STREQ(text, c.kept) << "[" << c.text << "]";
  }
}

}  // namespace
