// Tests of an object's own macro table: its definitions win over the global ones and the
// built-in macros, tables of different objects stay apart, a full table is refused.
#include "sup++/kcustommacro.h"

#include <gtest/gtest.h>

#include <string>

#include "kmacro_fixture.h"
#include "sup/macro.h"

namespace {

using KB::KCustomMacro;
using KB::KString;
using kmacro_fixture::Text;

class KCustomMacroTest : public kmacro_fixture::MacroLayerTest {};

TEST_F(KCustomMacroTest, OwnDefinitionsComeFirst) {
  ASSERT_EQ(SvcSetCustomKey(0, "shared", "global"), SVC_OK);
  ASSERT_EQ(SvcSetCustomKey(0, "globalOnly", "g"), SVC_OK);
  KCustomMacro macros("KCustomMacro");
  std::string builtIn = Text(macros.ExpandMacros("$os$"));
  ASSERT_NE(builtIn, "$os$");
  macros.AddCustomMacro("Shared", "own");
  macros.AddCustomMacro("os", "mine");
  struct Case {
    char const* text;
    char const* expected;
  } const cases[] = {
      {"[$shared$]", "[own]"},
      {"[$SHARED$]", "[own]"},
      {"[$os$]", "[mine]"},
      {"[$globalOnly$]", "[g]"},
      {"[$nowhere_k4u$]", "[$nowhere_k4u$]"},
      {"$1 and $$", "$1 and $"},
  };
  for (Case const& c : cases) EXPECT_EQ(Text(macros.ExpandMacros(c.text)), c.expected) << c.text;
  macros.AddCustomMacro("shared", "replaced");
  EXPECT_EQ(Text(macros.ExpandMacros("$shared$")), "replaced");
}

TEST_F(KCustomMacroTest, TablesOfObjectsStayApart) {
  KCustomMacro first("first");
  KCustomMacro second("second");
  first.AddCustomMacro("name", "one");
  EXPECT_EQ(Text(first.ExpandMacros("$name$")), "one");
  EXPECT_EQ(Text(second.ExpandMacros("$name$")), "$name$");
}

TEST_F(KCustomMacroTest, ExpansionMayGrowTheText) {
  KCustomMacro macros("KCustomMacro");
  std::string value(900, 'v');
  macros.AddCustomMacro("big", value.c_str());
  EXPECT_EQ(Text(macros.ExpandMacros("<$big$>")), "<" + value + ">");
}

TEST_F(KCustomMacroTest, FullTableAndEmptyNameRefused) {
  KCustomMacro macros("KCustomMacro");
  for (uint32_t i = 0; i < MACRO_KEY_COUNT; ++i) {
    macros.AddCustomMacro(("key" + std::to_string(i)).c_str(), "v");
  }
  kbase_fixture::Raised full =
      kbase_fixture::RaisedBy([&] { macros.AddCustomMacro("one-more", "v"); });
  EXPECT_EQ(full.code, SVC_KEYS_FULL);
  EXPECT_EQ(full.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(full.function, "AddCustomMacro");
  // Replacing one that exists still works with the table full.
  macros.AddCustomMacro("key7", "seven");
  EXPECT_EQ(Text(macros.ExpandMacros("$key7$")), "seven");
  kbase_fixture::Raised empty = kbase_fixture::RaisedBy([&] { macros.AddCustomMacro("", "v"); });
  EXPECT_EQ(empty.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(empty.function, "AddCustomMacro");
}

}  // namespace
