// The installer's text pages, text entry, message boxes and status window, run by scripts on
// the memory screen: how each screen ends by key, what the status window draws where, and
// what a waiting key does to the next update.
#include <string>
#include <vector>

#include "inint.h"
#include "screens_fixture.h"
#include "sup/message.h"

namespace {

using screens_fixture::Column;
using screens_fixture::Kept;
using screens_fixture::kSnapKey;
using screens_fixture::ScreensTest;
using screens_fixture::Shots;
using screens_fixture::Shows;

std::string Message(uint32_t id) {
  return SvcGetMessagePtr(id);
}

// The count is in pieces and not in bytes: 63 times a two-byte character makes 126 bytes.
std::string Repeat(const std::string& piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Each case has a single key, so the screen has to end on that key; the expected text is the
// call's result as keep records it.
struct KeyCase {
  const char* call;
  uint32_t key;
  const char* expected;
};

// Escape gives 118 on the agreement, the viewed text and the prompt, but 0 on the final screen,
// where a script cannot tell it from F10.
TEST_F(ScreensTest, TextPagesEndWithF10AsAcceptedAndWithEscapeAsTheirOwnAnswer) {
  const KeyCase cases[] = {
      // The agreement is accepted without being scrolled to its end.
      {"insPageEula(0xE0024, 0)", WIN_KEY_F10, "0"},
      {"insPageEula(0xE0024, 0)", WIN_KEY_ESCAPE, "118"},
      {"insViewText(\"notes\", \"<p>What is new</p>\")", WIN_KEY_F10, "0"},
      {"insViewText(\"notes\", \"<p>What is new</p>\")", WIN_KEY_ESCAPE, "118"},
      // Leaving the final screen with Escape is leaving it done.
      {"insViewFinalScreen(\"Done\", \"<p>Installed</p>\")", WIN_KEY_ESCAPE, "0"},
      {"insViewFinalScreen(\"Done\", \"<p>Installed</p>\")", WIN_KEY_F10, "0"},
      {"insPrompt(\"Sure\", \"<p>Go on?</p>\", 0)", WIN_KEY_F10, "0"},
      {"insPrompt(\"Sure\", \"<p>Go on?</p>\", 0)", WIN_KEY_ESCAPE, "118"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " key " + std::to_string(c.key));
    EXPECT_EQ(RunScreens(std::string("keep(") + c.call + ");", {c.key}), Kept{c.expected});
  }
}

TEST_F(ScreensTest, APageShowsItsTitleAndTextWhileItWaits) {
  // kSnapKey takes the picture while the page is open and does not answer it, so the page goes on
  // waiting until F10 gives the 0.
  Kept kept = RunScreens("keep(insPrompt(\"Remove the node\", \"<p>All its files go.</p>\", 0));",
                         {kSnapKey, WIN_KEY_F10});
  EXPECT_EQ(kept, Kept{"0"});
  ASSERT_EQ(Shots().size(), 1u);
  EXPECT_TRUE(Shows(Shots()[0], "Remove the node"));
  EXPECT_TRUE(Shows(Shots()[0], "All its files go."));
}

TEST_F(ScreensTest, CtrlLRedrawsAWaitingScreenWhichWaitsOn) {
  // The count is compared with its value before the run and not with a fixed number. Ctrl+L is no
  // answer either: the page still takes the picture key, which shows the text standing after the
  // redraw, and then F10.
  const uint32_t clears = memory_driver::Current().clears;
  Kept kept = RunScreens("keep(insPrompt(\"Sure\", \"<p>Go on?</p>\", 0));",
                         {WIN_KEY_CTRL_L, kSnapKey, WIN_KEY_F10});
  EXPECT_EQ(kept, Kept{"0"});
  EXPECT_GT(memory_driver::Current().clears, clears);
  ASSERT_EQ(Shots().size(), 1u);
  EXPECT_TRUE(Shows(Shots()[0], "Go on?"));
}

TEST_F(ScreensTest, TextEntryGivesWhatWasTypedAndEscapeLeavesTheText) {
  // End puts the cursor behind the proposed "ab", so the 'c' is appended to it. Escape gives 118
  // and the variable keeps the text it came with.
  EXPECT_EQ(RunScreens("string t = \"ab\"; keep(insGetText(0xE002D, t, 0)); keep(t);",
                       {WIN_KEY_END, 'c', WIN_KEY_F10}),
            (Kept{"0", "abc"}));
  EXPECT_EQ(
      RunScreens("string t = \"ab\"; keep(insGetText(0xE002D, t, 0)); keep(t);", {WIN_KEY_ESCAPE}),
      (Kept{"118", "ab"}));
}

TEST_F(ScreensTest, BitTwoOfTheThirdArgumentMasksTheEntryOnScreen) {
  // The bit meant is the one of value 2: 3 is 2 + 1 and 6 is 4 + 2, so both mask, while 0 and 1
  // lack it. Masking changes only the picture, and the script gets "Qzk7x" in every case.
  struct Case {
    const char* options;
    bool masked;
  } const cases[] = {{"0", false}, {"1", false}, {"2", true}, {"3", true}, {"6", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // Pictures add up over the runs, so they are dropped for the count of one and the index 0
    // below to mean this case.
    Shots().clear();
    EXPECT_EQ(RunScreens(std::string("string t = \"\"; keep(insGetText(0xE002D, t, ") + c.options +
                             ")); keep(t);",
                         {'Q', 'z', 'k', '7', 'x', kSnapKey, WIN_KEY_F10}),
              (Kept{"0", "Qzk7x"}));
    ASSERT_EQ(Shots().size(), 1u);
    EXPECT_EQ(Shows(Shots()[0], "Qzk7x"), !c.masked);
    // One star stands for each of the five characters typed. Checking both texts in both modes
    // also catches an entry that shows nothing at all.
    EXPECT_EQ(Shows(Shots()[0], "*****"), c.masked);
  }
}

TEST_F(ScreensTest, AProposedTextLongerThanTheFieldIsCutOnACharacterBoundary) {
  // 100 two-byte characters: 63 of them fill the 127 bytes the field holds.
  const std::string proposed = Repeat("\xC3\xA9", 100);
  // The proposal has 200 bytes. A cut at exactly 127 would keep the first half of the 64th
  // character, so it falls back to 126 bytes, which are 63 whole characters.
  EXPECT_EQ(
      RunScreens("string t = " + Literal(proposed) + "; keep(insGetText(0xE002D, t, 0)); keep(t);",
                 {WIN_KEY_F10}),
      (Kept{"0", Repeat("\xC3\xA9", 63)}));
}

TEST_F(ScreensTest, PopupAnswersByItsButtons) {
  struct Case {
    const char* buttons;
    uint32_t key;
    const char* expected;
  } const cases[] = {
      // OK: only F10 is OK.
      {"0", WIN_KEY_ENTER, "66"},
      {"0", WIN_KEY_F10, "0"},
      {"0", WIN_KEY_ESCAPE, "66"},
      // OK and Cancel: Enter reads as F10.
      {"1", WIN_KEY_ENTER, "0"},
      {"1", WIN_KEY_F10, "0"},
      {"1", WIN_KEY_ESCAPE, "66"},
      // Yes and No, Yes preset.
      {"2", WIN_KEY_ENTER, "0"},
      {"2", WIN_KEY_ESCAPE, "66"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("buttons ") + c.buttons + " key " + std::to_string(c.key));
    // The OK and Cancel box empties the keyboard before it waits: its key comes late.
    const bool late = std::string(c.buttons) == "1";
    // The key goes into just one of the two lists below: the first is there when the box opens,
    // the second arrives late. Given early, the key for buttons "1" would be thrown away and the
    // box would have nothing to end on.
    const std::vector<uint32_t> keys = {c.key};
    EXPECT_EQ(
        RunScreens(std::string("keep(insPopup(\"Title\", \"Text\", ") + c.buttons + "));",
                   late ? std::vector<uint32_t>{} : keys, late ? keys : std::vector<uint32_t>{}),
        Kept{c.expected});
  }
}

// The title is accepted but does not appear with buttons 2, so a script has to put everything the
// user must know into the text.
TEST_F(ScreensTest, PopupYesNoAsksTheTextAndNeverShowsTheTitle) {
  Kept kept = RunScreens("keep(insPopup(\"BoxTitle\", \"Keep the catalog?\", 2));",
                         {kSnapKey, WIN_KEY_ESCAPE});
  EXPECT_EQ(kept, Kept{"66"});
  ASSERT_EQ(Shots().size(), 1u);
  EXPECT_TRUE(Shows(Shots()[0], "Keep the catalog?"));
  EXPECT_FALSE(Shows(Shots()[0], "BoxTitle"));
}

TEST_F(ScreensTest, PopupShowsAPercentSignAsItIs) {
  // Read as a format, "%s" and "%n" would be taken as conversions; unchanged on the screen, they
  // show that the text is passed as plain data. Both keys come late because this is the OK and
  // Cancel box, which empties the keyboard first.
  Kept kept =
      RunScreens("keep(insPopup(\"Note\", \"100%s done %n\", 1));", {}, {kSnapKey, WIN_KEY_F10});
  EXPECT_EQ(kept, Kept{"0"});
  ASSERT_EQ(Shots().size(), 1u);
  EXPECT_TRUE(Shows(Shots()[0], "100%s done %n"));
}

// The "%s" is only a marker that OpenStatus replaces. There is no semicolon, so the call can stand
// inside keep().
constexpr char kOpen[] = "insOpenStatus(%s, 0, \"\", 0, 0, 0, 0, 0, 0, 0)";

std::string OpenStatus(uint32_t title) {
  std::string call = kOpen;
  // The 2 is the length of the marker. The marker has to stay in kOpen, since replace throws when
  // find returns npos.
  return call.replace(call.find("%s"), 2, std::to_string(title));
}

TEST_F(ScreensTest, StatusUpdatesWithoutAnOpenWindowDrawNothingAndGiveZero) {
  Kept kept = RunScreens(
      "snap(); keep(insUpdateStatus(0xE0011)); keep(insUpdateSummary(0xE0012));"
      " snap(); keep(" +
      OpenStatus(INS_MSG_PACKAGES_TITLE) +
      "); keep(insCloseStatus(0)); snap();"
      " keep(insUpdateStatus(0xE0011, \"x\", \"y\")); keep(insUpdateSummary(0xE0012));"
      " snap();");
  EXPECT_EQ(kept, (Kept{"0", "0", "0", "0", "0", "0"}));
  ASSERT_EQ(Shots().size(), 4u);
  // An update without a window returns 0 like one that draws, so only the pictures can tell them
  // apart: the first pair surrounds updates before any window was opened, the second pair updates
  // after it was closed.
  EXPECT_EQ(Shots()[0], Shots()[1]);
  EXPECT_EQ(Shots()[2], Shots()[3]);
  EXPECT_FALSE(Shows(Shots()[1], Message(INS_MSG_INSTALL)));
  EXPECT_FALSE(Shows(Shots()[3], Message(INS_MSG_INSTALL)));
}

TEST_F(ScreensTest, AStatusTextOf51CharactersStartsAtColumn13AndOneOf52AtColumn1) {
  const std::string message = Message(INS_MSG_INSTALL);
  // Two-byte characters: the width is counted in characters, not bytes.
  const std::string detail51 = Repeat("\xC3\xA9", 51 - message.size() - 1);
  const std::string detail52 = Repeat("\xC3\xA9", 52 - message.size() - 1);
  Kept kept = RunScreens("keep(" + OpenStatus(INS_MSG_PACKAGES_TITLE) +
                         "); keep(insUpdateStatus(0xE0011, " + Literal(detail51) +
                         ", \"\")); snap(); keep(insUpdateStatus(0xE0011, " + Literal(detail52) +
                         ", \"\")); snap(); keep(insUpdateStatus(0xE0011, \"hidden\")); snap();"
                         " keep(insCloseStatus(0));");
  EXPECT_EQ(kept, (Kept{"0", "0", "0", "0", "0"}));
  ASSERT_EQ(Shots().size(), 3u);
  // The picture shows the detail's two-byte character as a star, so the message, a blank and a
  // star mark where the status text begins.
  const int at51 = Column(Shots()[0], message + " *");
  const int at52 = Column(Shots()[1], message + " *");
  ASSERT_GE(at51, 0);
  ASSERT_GE(at52, 0);
  // Columns 13 and 1 count within the window, while Column measures on the screen. The difference,
  // 13 - 1 = 12, holds wherever the window stands.
  EXPECT_EQ(at51 - at52, 12);
  // With two parameters the detail is not shown.
  EXPECT_GE(Column(Shots()[2], message), 0);
  EXPECT_FALSE(Shows(Shots()[2], "hidden"));
}

TEST_F(ScreensTest, AWaitingEscapeMakesTheNextUpdate118AndOtherKeysAreSwallowedOnePerUpdate) {
  // Each update takes one waiting key, and the summary counts as an update: the first status takes
  // 'a', the summary 'b', and the second status takes Escape and gives 118. Opening takes none, or
  // the 118 would come one call earlier. The Escape is then used up, so the next update gives 0
  // again and a script has to act on the 118 when it gets it.
  Kept kept = RunScreens("keep(" + OpenStatus(INS_MSG_PACKAGES_TITLE) +
                             "); keep(insUpdateStatus(0xE0011)); keep(insUpdateSummary(0xE0012));"
                             " keep(insUpdateStatus(0xE0011)); keep(insUpdateStatus(0xE0011));"
                             " keep(insCloseStatus(0));",
                         {'a', 'b', WIN_KEY_ESCAPE});
  EXPECT_EQ(kept, (Kept{"0", "0", "0", "118", "0", "0"}));
}

TEST_F(ScreensTest, ASecondOpenReplacesTheStatusWindowAndCloseRemovesIt) {
  Kept kept = RunScreens("keep(" + OpenStatus(INS_MSG_PACKAGES_TITLE) + "); keep(" +
                         OpenStatus(INS_MSG_OPTION_TITLE) +
                         "); snap(); keep(insCloseStatus(0)); snap(); keep(insCloseStatus(0));");
  // The last result is only known not to be 0, so the four are checked one by one, and the count
  // has to be right before they are indexed. Two opens and one successful close show that the
  // second open leaves a single window behind.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0], "0");
  EXPECT_EQ(kept[1], "0");
  EXPECT_EQ(kept[2], "0");
  // With no window left the close is refused by the window library.
  EXPECT_NE(kept[3], "0");
  ASSERT_EQ(Shots().size(), 2u);
  EXPECT_TRUE(Shows(Shots()[0], Message(INS_MSG_OPTION_TITLE)));
  EXPECT_FALSE(Shows(Shots()[0], Message(INS_MSG_PACKAGES_TITLE)));
  EXPECT_FALSE(Shows(Shots()[1], Message(INS_MSG_OPTION_TITLE)));
}

TEST_F(ScreensTest, TheSummaryGoesToTheFirstRowAndTheStatusBelowIt) {
  // The summary is sent before the status, and each still lands on its own row.
  Kept kept = RunScreens("keep(" + OpenStatus(INS_MSG_PACKAGES_TITLE) +
                         "); keep(insUpdateSummary(0xE0012)); keep(insUpdateStatus(0xE0011));"
                         " snap(); keep(insCloseStatus(0));");
  EXPECT_EQ(kept, (Kept{"0", "0", "0", "0"}));
  ASSERT_EQ(Shots().size(), 1u);
  // The -1 stands for a text that was not found. Once summaryRow is known to be 0 or more, a
  // missing status fails the comparison too, because that asks for at least 2. The two texts have
  // one row between them.
  int summaryRow = -1;
  int statusRow = -1;
  for (size_t row = 0; row < Shots()[0].size(); ++row) {
    if (Shots()[0][row].find(Message(INS_MSG_REMOVE)) != std::string::npos) summaryRow = row;
    if (Shots()[0][row].find(Message(INS_MSG_INSTALL)) != std::string::npos) statusRow = row;
  }
  ASSERT_GE(summaryRow, 0);
  EXPECT_EQ(statusRow, summaryRow + 2);
}

}  // namespace
