// Tests of tag removal: what stays of texts with tags, without tags, with unclosed tags and
// with ">" standing alone.
#include "sup/htmltext.h"

#include <gtest/gtest.h>

#include <string>

#include "sup/status.h"

namespace {

TEST(ParseHtml, KeepsTheTextOutsideTheTags) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"<b>bold</b>", "bold"},
      {"a <b>bold</b> word", "a bold word"},
      {"<p align=\"left\">one</p><p>two</p>", "onetwo"},
      {"no tags here", "no tags here"},
      {"", ""},
      // Without any ">" nothing is a tag.
      {"a < b and c<d", "a < b and c<d"},
      // An unclosed tag loses everything from its "<" on.
      {"<b>bold</b> and <i unclosed", "bold and "},
      // A ">" that follows no "<" is text.
      {"x > y <b>z</b>", "x > y z"},
      {"<<b>>", ">"},
      {"<>", ""},
      {"\xC3\xA4<i>\xE6\x97\xA5</i>", "\xC3\xA4\xE6\x97\xA5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    ASSERT_EQ(SvcParseHtml(text.data()), SVC_OK);
    EXPECT_STREQ(text.c_str(), c.expected);
  }
}

TEST(ParseHtml, RefusesANullText) {
  EXPECT_EQ(SvcParseHtml(nullptr), SVC_BAD_ARGUMENT);
}

}  // namespace
