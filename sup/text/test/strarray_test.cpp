// Splitting string-array texts into items and joining items back.
#include "sup/strarray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sup/status.h"

namespace {

using Items = std::vector<std::string>;

struct ParseResult {
  uint32_t status;
  Items items;
};

// The parser takes a writable char buffer and gives back pointers into it, so the text is copied
// with its terminator first. The items are copied into strings before the buffer goes out of
// scope; keeping the raw pointers would leave them dangling.
ParseResult Parse(const std::string& text, uint32_t limit) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  // One slot more than the limit stays null and is checked after the call, so a parser that stores
  // one pointer too many is noticed.
  std::vector<char*> pointers(limit + 1, nullptr);
  // The start value is larger than every limit used here, so a call that leaves the count unset
  // fails the check below.
  uint32_t count = 0xDEAD;
  ParseResult result;
  result.status = SvcParseStringArray(buffer.data(), limit, &count, pointers.data());
  EXPECT_LE(count, limit);
  // The second condition is needed because EXPECT_LE does not stop the test: with a wrong count
  // the loop would run past the pointer slots.
  for (uint32_t i = 0; i < count && i < limit; ++i) {
    // Every item lies inside the caller's text.
    EXPECT_GE(pointers[i], buffer.data());
    EXPECT_LT(pointers[i], buffer.data() + buffer.size());
    result.items.emplace_back(pointers[i]);
  }
  EXPECT_EQ(pointers[limit], nullptr);
  return result;
}

struct FormatResult {
  uint32_t status;
  std::string text;
};

// The size passed on is the room the formatter may use, terminator included. The buffer has one
// byte more, filled with 'X', and that byte must survive the call.
FormatResult Format(const Items& items, uint32_t size) {
  std::vector<const char*> pointers;
  for (const std::string& item : items) pointers.push_back(item.c_str());
  std::vector<char> buffer(size + 1, 'X');
  FormatResult result;
  result.status = SvcFormatStringArray(static_cast<uint32_t>(pointers.size()), pointers.data(),
                                       size, buffer.data());
  EXPECT_EQ(buffer[size], 'X') << "wrote beyond the buffer";
  // With size 0 the buffer holds only the 'X' and no terminator, so reading it as a string would
  // run off its end; the text then stays empty.
  if (size > 0) result.text = buffer.data();
  return result;
}

struct ParseCase {
  const char* name;
  const char* text;
  uint32_t limit;
  uint32_t status;
  Items items;
};

// In the first row the blanks around a and d are dropped, the quoted item keeps its comma, its
// doubled quote becomes one, and the semicolon ends the list, so e is no item. A row with
// SVC_BAD_ARGUMENT lists the items found before the bad quote: a,"b gives a. With limit 1 the same
// text is SVC_OK, because parsing stops before the quote.
const ParseCase kParseCases[] = {
    {"quotes_commas_and_blanks", R"( a , "b,""c" , d ;e)", 10, SVC_OK, {"a", "b,\"c", "d"}},
    {"empty_text", "", 10, SVC_OK, {}},
    {"only_blanks", " \t ", 10, SVC_OK, {}},
    {"semicolon_first", ";a,b", 10, SVC_OK, {}},
    {"single_item", "alpha", 10, SVC_OK, {"alpha"}},
    {"tabs_trimmed", "\ta\t,\t b \t", 10, SVC_OK, {"a", "b"}},
    {"inner_blanks_kept", "a b , c  d", 10, SVC_OK, {"a b", "c  d"}},
    {"empty_items_between", "a,,b", 10, SVC_OK, {"a", "", "b"}},
    {"semicolon_after_separator_ends", "a, ;b", 10, SVC_OK, {"a"}},
    {"trailing_comma_ends", "a,", 10, SVC_OK, {"a"}},
    {"quoted_empty", R"("")", 10, SVC_OK, {""}},
    {"quoted_keeps_blanks_and_semicolon", R"(" a; ",b)", 10, SVC_OK, {" a; ", "b"}},
    {"only_doubled_quotes", R"("""""")", 10, SVC_OK, {"\"\""}},
    {"text_after_closing_quote_ends_list", R"("a"b,c)", 10, SVC_OK, {"a"}},
    {"quote_inside_unquoted_item_is_plain", R"(a"b,c)", 10, SVC_OK, {"a\"b", "c"}},
    {"limit_stops", "a,b,c,d", 2, SVC_OK, {"a", "b"}},
    {"limit_zero", "a,b", 0, SVC_OK, {}},
    {"limit_reached_before_bad_quote", R"(a,"b)", 1, SVC_OK, {"a"}},
    {"missing_closing_quote", R"(a,"b)", 10, SVC_BAD_ARGUMENT, {"a"}},
    {"doubled_quote_at_end_is_not_closing", R"("ab"")", 10, SVC_BAD_ARGUMENT, {}},
    {"lone_quote", "\"", 10, SVC_BAD_ARGUMENT, {}},
    {"utf8_items",
     "\xC3\xA4\xC3\xB6, \xE2\x82\xAC",
     10,
     SVC_OK,
     {"\xC3\xA4\xC3\xB6", "\xE2\x82\xAC"}},
};

TEST(StringArrayParse, SplitsTextIntoItems) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    ParseResult result = Parse(c.text, c.limit);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.items, c.items);
  }
}

TEST(StringArrayParse, RefusesMissingArguments) {
  char text[] = "a,b";
  char* items[2] = {};
  // A nonzero start shows that the count is reset to 0 even when the text is missing.
  uint32_t count = 5;
  EXPECT_EQ(SvcParseStringArray(nullptr, 2, &count, items), SVC_BAD_ARGUMENT);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(SvcParseStringArray(text, 2, nullptr, items), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcParseStringArray(text, 2, &count, nullptr), SVC_BAD_ARGUMENT);
  // With limit 0 no slot is needed, so a null item array is accepted here, while the call above
  // with limit 2 refuses it.
  EXPECT_EQ(SvcParseStringArray(text, 0, &count, nullptr), SVC_OK);
  EXPECT_EQ(count, 0u);
}

struct FormatCase {
  const char* name;
  Items items;
  uint32_t size;
  uint32_t status;
  const char* text;
};

// The size counts the terminator: ab,cd has five characters and fits in 6, while size 5 gives ab,c
// and size 3 gives ab. A cut never splits a UTF-8 character: size 3 leaves two bytes for an a and
// a three-byte character, so only the a remains.
const FormatCase kFormatCases[] = {
    {"semicolon_and_comma_quoted", {"a;b", "x,y"}, 64, SVC_OK, R"("a;b","x,y")"},
    {"plain_items", {"a", "b c", "d"}, 64, SVC_OK, "a,b c,d"},
    {"no_items", {}, 64, SVC_OK, ""},
    {"quote_doubled", {"say \"hi\""}, 64, SVC_OK, R"("say ""hi""")"},
    {"empty_item_quoted", {"a", "", "b"}, 64, SVC_OK, R"(a,"",b)"},
    {"edge_blanks_quoted", {" a", "b\t", "c"}, 64, SVC_OK, "\" a\",\"b\t\",c"},
    {"exact_fit", {"ab", "cd"}, 6, SVC_OK, "ab,cd"},
    {"cut_one_short", {"ab", "cd"}, 5, SVC_BUFFER_TOO_SMALL, "ab,c"},
    {"cut_at_separator", {"ab", "cd"}, 3, SVC_BUFFER_TOO_SMALL, "ab"},
    {"one_byte_buffer", {"ab"}, 1, SVC_BUFFER_TOO_SMALL, ""},
    {"cut_keeps_whole_characters", {"a\xE2\x82\xAC"}, 3, SVC_BUFFER_TOO_SMALL, "a"},
    {"cut_after_whole_character", {"\xC3\xA4\xC3\xB6"}, 4, SVC_BUFFER_TOO_SMALL, "\xC3\xA4"},
};

TEST(StringArrayFormat, JoinsItemsWithinTheBuffer) {
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(c.name);
    FormatResult result = Format(c.items, c.size);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.text, c.text);
  }
}

TEST(StringArrayFormat, RefusesBadBuffers) {
  const char* items[] = {"a"};
  char buffer[4] = "zz";
  // A buffer of size 0 has no room even for a terminator, so its content must stay as it was.
  EXPECT_EQ(SvcFormatStringArray(1, items, 0, buffer), SVC_BUFFER_TOO_SMALL);
  EXPECT_STREQ(buffer, "zz");
  EXPECT_EQ(SvcFormatStringArray(1, items, sizeof buffer, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcFormatStringArray(1, nullptr, sizeof buffer, buffer), SVC_BAD_ARGUMENT);
}

// What the formatter writes, the parser gives back item for item.
const Items kRoundTripCases[] = {
    {"a;b", "x,y"},
    {"plain", "two words", "3"},
    {""},
    {"", ""},
    {"a", ""},
    {" lead", "trail ", "\tboth\t"},
    {"\"", "\"\"", "a\"b", "\"quoted\""},
    {";", ",", ";,\";"},
    {"\xC3\xA4", "\xE2\x82\xAC,\xE2\x82\xAC"},
};

TEST(StringArrayRoundTrip, ParseGivesBackTheFormattedItems) {
  for (const Items& items : kRoundTripCases) {
    SCOPED_TRACE(testing::PrintToString(items));
    FormatResult formatted = Format(items, 256);
    // A refused or cut text would make the comparison below meaningless, so the test stops here.
    ASSERT_EQ(formatted.status, SVC_OK);
    // The limit of 16 is above the longest list in the table, which has four items, so it cannot
    // cut the result. A list with one empty item must be written as two quotes, since an empty
    // text parses to no items.
    ParseResult parsed = Parse(formatted.text, 16);
    EXPECT_EQ(parsed.status, SVC_OK);
    EXPECT_EQ(parsed.items, items) << formatted.text;
  }
}

// Without the quotes the text would be a;b,x,y, and the parser would end the list at the semicolon
// with a as its only item.
TEST(StringArrayRoundTrip, SemicolonItemAndCommaItemParseBackAsTwo) {
  FormatResult formatted = Format({"a;b", "x,y"}, 64);
  ASSERT_EQ(formatted.status, SVC_OK);
  EXPECT_EQ(formatted.text.front(), '"');
  EXPECT_EQ(Parse(formatted.text, 16).items, (Items{"a;b", "x,y"}));
}

}  // namespace
