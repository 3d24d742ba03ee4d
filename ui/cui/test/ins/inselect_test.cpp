// The installer's selection screens run by scripts on the memory screen: the codes each list
// returns by row, the rows installed mode leaves out, the language preselection, the package
// list, the target folder and the domain choice with its path checks.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "inint.h"
#include "screens_fixture.h"
#include "sup/message.h"

namespace {

namespace fs = std::filesystem;
using screens_fixture::Kept;
using screens_fixture::kSnapKey;
using screens_fixture::ScreensTest;
using screens_fixture::Shot;
using screens_fixture::Shots;
using screens_fixture::Shows;

// The expected wording is looked up by message id instead of being written out, so a reworded
// message leaves these checks standing.
std::string Message(uint32_t id) {
  return SvcGetMessagePtr(id);
}

// The call is pasted between "keep(" and ")" of a script, so it has to be one expression without a
// semicolon, and it has to pass a, the variable the script reads back.
struct ListCase {
  const char* call;
  std::vector<uint32_t> keys;
  Kept expected;  // the result, then parameter 0
};

// The codes do not follow from the row number: the rows of insGetAction count from 1 and those of
// insGetOption from 0, insGetUpgradeRemoveAction gives 3, 2, 4 from the top, and
// insCreateOrJoinDomain gives 1, then 0. F10 takes the current row just as Enter does: two Downs
// and F10 in insGetOption give 2.
TEST_F(ScreensTest, ListScreensReturnTheCodeOfTheChosenRow) {
  constexpr uint32_t kDown = WIN_KEY_DOWN;
  const ListCase cases[] = {
      {"insGetAction(a)", {WIN_KEY_ENTER}, {"0", "1"}},
      {"insGetAction(a)", {kDown, WIN_KEY_ENTER}, {"0", "2"}},
      {"insGetAction(a)", {kDown, kDown, WIN_KEY_ENTER}, {"0", "3"}},
      {"insGetAction(a)", {kDown, kDown, kDown, WIN_KEY_F10}, {"0", "4"}},
      {"insGetAction(a)", {WIN_KEY_ESCAPE}, {"118", "9"}},
      {"insGetUpgradeRemoveAction(a, \"\", 1)", {WIN_KEY_ENTER}, {"0", "3"}},
      {"insGetUpgradeRemoveAction(a, \"\", 1)", {kDown, WIN_KEY_ENTER}, {"0", "2"}},
      {"insGetUpgradeRemoveAction(a, \"\", 1)", {kDown, kDown, WIN_KEY_ENTER}, {"0", "4"}},
      {"insGetUpgradeRemoveAction(a, \"\", 1)", {WIN_KEY_ESCAPE}, {"118", "9"}},
      {"insCreateOrJoinDomain(a)", {WIN_KEY_ENTER}, {"0", "1"}},
      {"insCreateOrJoinDomain(a)", {kDown, WIN_KEY_ENTER}, {"0", "0"}},
      {"insCreateOrJoinDomain(a)", {WIN_KEY_ESCAPE}, {"118", "9"}},
      {"insGetOption(a, 0, 0, 0)", {WIN_KEY_ENTER}, {"0", "0"}},
      {"insGetOption(a, 0, 0, 0)", {kDown, WIN_KEY_ENTER}, {"0", "1"}},
      {"insGetOption(a, 0, 0, 0)", {kDown, kDown, WIN_KEY_F10}, {"0", "2"}},
      {"insGetOption(a, 0, 0, 0)", {WIN_KEY_ESCAPE}, {"118", "9"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " with " + std::to_string(c.keys.size()) + " keys");
    // No row gives 9, so a 9 read back after Escape shows that the call left its parameter alone
    // and reported 118 only through its result.
    EXPECT_EQ(RunScreens(std::string("number a = 9; keep(") + c.call + "); keep(a);", c.keys),
              c.expected);
  }
}

// The rows of the screen at which a frame stands in the list screens' left column.
std::vector<size_t> FrameRows(const Shot& shot) {
  std::vector<size_t> rows;
  for (size_t row = 0; row < shot.size(); ++row) {
    // Index 10 is the eleventh byte of the row. The length is tested first because a shorter row
    // has no such byte to read.
    if (shot[row].size() > 10 && shot[row][10] == '#') rows.push_back(row);
  }
  return rows;
}

// The same screen is run before and after MarkInstalled, and the first run is the reference for
// the second. The marking cannot move up, or both pictures would show the shortened list.
TEST_F(ScreensTest, InstalledModeListsRemoveAndExitInAFourRowFormWithTheirOwnCodes) {
  EXPECT_EQ(RunScreens("number a = 9; keep(insGetAction(a)); keep(a);", {kSnapKey, WIN_KEY_ENTER}),
            (Kept{"0", "1"}));
  MarkInstalled();
  // With two rows gone the same keys mean other codes: Enter alone now gives 2, which took one
  // Down before, and one Down gives 4, which took three. A code belongs to its row's meaning and
  // not to its position.
  EXPECT_EQ(RunScreens("number a = 9; keep(insGetAction(a)); keep(a);", {kSnapKey, WIN_KEY_ENTER}),
            (Kept{"0", "2"}));
  EXPECT_EQ(
      RunScreens("number a = 9; keep(insGetAction(a)); keep(a);", {WIN_KEY_DOWN, WIN_KEY_ENTER}),
      (Kept{"0", "4"}));
  EXPECT_EQ(RunScreens("number a = 9; keep(insGetUpgradeRemoveAction(a, \"\", 1)); keep(a);",
                       {WIN_KEY_ENTER}),
            (Kept{"0", "2"}));
  // Pictures add up over the runs of a test. Only the first two runs press kSnapKey, so there are
  // two, the full list first.
  ASSERT_EQ(Shots().size(), 2u);
  const Shot& all = Shots()[0];
  const Shot& installed = Shots()[1];
  for (uint32_t id : {INS_MSG_INSTALL, INS_MSG_REMOVE, INS_MSG_UPGRADE, INS_MSG_EXIT}) {
    EXPECT_TRUE(Shows(all, Message(id))) << std::hex << id;
  }
  EXPECT_FALSE(Shows(installed, Message(INS_MSG_INSTALL)));
  EXPECT_FALSE(Shows(installed, Message(INS_MSG_UPGRADE)));
  EXPECT_TRUE(Shows(installed, Message(INS_MSG_REMOVE)));
  EXPECT_TRUE(Shows(installed, Message(INS_MSG_EXIT)));
  // Two empty lists would compare equal, so a frame has to be found before the comparison below
  // says anything. Equal rows then mean that the form keeps its height although it lists two rows
  // fewer.
  EXPECT_FALSE(FrameRows(all).empty());
  EXPECT_EQ(FrameRows(installed), FrameRows(all));
}

// One script opens the screen three times, and each opening uses up one kSnapKey and one Enter, so
// the pictures stand in the order of the calls. The third argument chooses the wording: 0 shows
// INS_MSG_UPGRADE_REPLACE, while 1 and 7 both show INS_MSG_UPGRADE_KEEP, the 7 being there to show
// that a value other than 1 counts like it.
TEST_F(ScreensTest, TheUpgradeRowKeepsItsWordingUnlessTheScriptNamesOne) {
  Kept kept = RunScreens(
      "number a = 9; keep(insGetUpgradeRemoveAction(a, \"\", 1));"
      " keep(insGetUpgradeRemoveAction(a, \"\", 7)); keep(insGetUpgradeRemoveAction(a, \"\", 0));",
      {kSnapKey, WIN_KEY_ENTER, kSnapKey, WIN_KEY_ENTER, kSnapKey, WIN_KEY_ENTER});
  EXPECT_EQ(kept, (Kept{"0", "0", "0"}));
  ASSERT_EQ(Shots().size(), 3u);
  EXPECT_TRUE(Shows(Shots()[0], Message(INS_MSG_UPGRADE_KEEP)));
  EXPECT_TRUE(Shows(Shots()[1], Message(INS_MSG_UPGRADE_KEEP)));
  EXPECT_TRUE(Shows(Shots()[2], Message(INS_MSG_UPGRADE_REPLACE)));
  EXPECT_FALSE(Shows(Shots()[2], Message(INS_MSG_UPGRADE_KEEP)));
}

TEST_F(ScreensTest, TheLanguageMatchingExactlyIsPreselected) {
  // The preselection is seen through the keys: Enter alone gives back the row the list opened on,
  // and for "fre" one Down moves from there to "ger". With "ITA" the variable does not keep its
  // value but is overwritten with the first row's "eng".
  struct Case {
    const char* current;
    std::vector<uint32_t> keys;
    Kept expected;
  } const cases[] = {
      {"ita", {WIN_KEY_ENTER}, {"0", "ita"}},
      // The comparison is exact: nothing is preselected, the first row is current.
      {"ITA", {WIN_KEY_ENTER}, {"0", "eng"}},
      {"fre", {WIN_KEY_DOWN, WIN_KEY_ENTER}, {"0", "ger"}},
      {"spa", {WIN_KEY_F10}, {"0", "spa"}},
      {"ita", {WIN_KEY_ESCAPE}, {"118", "ita"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(RunScreens(std::string("string l = \"") + c.current +
                             "\"; keep(insGetLanguage(l)); keep(l);",
                         c.keys),
              c.expected);
  }
}

// The first row of the shot that shows the text, empty when none does.
std::string LineOf(const Shot& shot, const std::string& text) {
  for (const std::string& row : shot) {
    if (row.find(text) != std::string::npos) return row;
  }
  // A search in this empty row finds nothing, so a check that a text is absent from the result
  // also passes when the row itself is missing. Pair it with a check that something is present.
  return {};
}

// All packages get the same two ids in the middle, so their lines read alike on the screen and
// only the id and the flag tell them apart.
std::string AddPackage(uint32_t id, uint32_t selected) {
  return "insAddPackageToList(" + std::to_string(id) + ", 0xE0018, 0xE0019, " +
         std::to_string(selected) + ");";
}

TEST_F(ScreensTest, TheThirtyThirdPackageIsDroppedAndAnUnknownIdLeavesTheFlag) {
  std::string body;
  // Odd ids are added as selected: 31 gets 1 and 32 gets 0. Id 33 would get 1 too, so a flag still
  // at 7 shows that it was never stored.
  for (uint32_t id = 1; id <= 33; ++id) body += AddPackage(id, id % 2);
  body +=
      " number s = 7; keep(insGetPackageSelected(31, s)); keep(s);"
      " s = 7; keep(insGetPackageSelected(32, s)); keep(s);"
      " s = 7; keep(insGetPackageSelected(33, s)); keep(s);"
      " s = 7; keep(insGetPackageSelected(99, s)); keep(s);"
      " insClearPackageList(); s = 7; keep(insGetPackageSelected(31, s)); keep(s);" +
      AddPackage(33, 1) + " s = 7; keep(insGetPackageSelected(33, s)); keep(s);";
  // The values come in pairs of result and flag. The result is 0 even for an id that is not in the
  // list, so a script can notice that only by the flag it set beforehand, here 7. After the list
  // is cleared, 33 is taken and gives 1: it was dropped for want of room, not for its number.
  EXPECT_EQ(RunScreens(body), (Kept{"0", "1", "0", "0", "0", "7", "0", "7", "0", "7", "0", "1"}));
}

// The flags are read back after the list has closed. In the second run Insert asks about package
// 4, Up and Enter answer Yes, and F10 ends the list with 0; package 6 keeps the 1 it was added
// with.
TEST_F(ScreensTest, PackagesAreChosenByAYesNoQuestionForEveryEntryOfTheId) {
  // Two entries of id 5: Enter asks twice, each question left with Escape; the third Escape
  // would have left the list.
  EXPECT_EQ(RunScreens(AddPackage(5, 0) + AddPackage(5, 0) +
                           " keep(insGetPackages(0)); number s = 7;"
                           " keep(insGetPackageSelected(5, s)); keep(s);",
                       {WIN_KEY_ENTER, WIN_KEY_ESCAPE, WIN_KEY_ESCAPE, WIN_KEY_F10}),
            (Kept{"0", "0", "0"}));
  // Insert asks too; Yes marks the package in the list and in the flag.
  EXPECT_EQ(
      RunScreens(AddPackage(4, 0) + AddPackage(6, 1) +
                     " keep(insGetPackages(0)); number s = 7;"
                     " keep(insGetPackageSelected(4, s)); keep(s);"
                     " keep(insGetPackageSelected(6, s)); keep(s);",
                 {kSnapKey, WIN_KEY_INSERT, WIN_KEY_UP, WIN_KEY_ENTER, kSnapKey, WIN_KEY_F10}),
      (Kept{"0", "0", "1", "0", "1"}));
  ASSERT_EQ(Shots().size(), 2u);
  // The package's line shows its mark, the name beyond the list's separator.
  const std::string name = Message(INS_MSG_OPTION_STD);
  const std::string off = Message(INS_MSG_NOT_SELECTED);
  const std::string on = Message(INS_MSG_SELECTED);
  // Packages 4 and 6 show the same name, and LineOf takes the upper line, that of package 4, which
  // starts unselected.
  EXPECT_NE(LineOf(Shots()[0], name).find(off), std::string::npos);
  EXPECT_NE(LineOf(Shots()[1], name).find(on), std::string::npos);
  // Finding the one mark would prove little if its text were part of the other, so the old mark
  // has to be gone as well.
  EXPECT_EQ(LineOf(Shots()[1], name).find(off), std::string::npos);
  // Escape leaves the list with 118 and the flags as they were chosen.
  EXPECT_EQ(RunScreens(AddPackage(4, 0) + " keep(insGetPackages(0));", {WIN_KEY_ESCAPE}),
            Kept{"118"});
}

TEST_F(ScreensTest, TheTargetGivesTheTypedPathCutToItsField) {
  EXPECT_EQ(RunScreens("string p = \"/opt/k\"; keep(insGetTarget(0x2B00C0, p)); keep(p);",
                       {WIN_KEY_END, 'r', WIN_KEY_F10}),
            (Kept{"0", "/opt/kr"}));
  EXPECT_EQ(RunScreens("string p = \"/opt/k\"; keep(insGetTarget(0x2B00C0, p)); keep(p);",
                       {WIN_KEY_ESCAPE}),
            (Kept{"118", "/opt/k"}));
  // The path has 601 bytes, the slash and 600 letters; 511 come back, the slash and 510 letters.
  // F10 is the only key, so the cut does not depend on any editing.
  const std::string longPath = "/" + std::string(600, 'a');
  EXPECT_EQ(RunScreens("string p = \"" + longPath + "\"; keep(insGetTarget(0x2B00C0, p)); keep(p);",
                       {WIN_KEY_F10}),
            (Kept{"0", longPath.substr(0, 511)}));
}

class DomainTest : public ScreensTest {
 protected:
  // The script's call with the server name and the path given; the result, the code, the
  // server name and the path after it, and a picture of the screen after the call.
  Kept Choose(const std::string& server, const std::string& path,
              const std::vector<uint32_t>& keys) {
    // The picture is taken by the script after the call has returned and not by a key, so it is
    // the last one of the run, which ExpectNoFormLeft relies on.
    return RunScreens("number a = 9; string s = " + Literal(server) +
                          "; string p = " + Literal(path) +
                          "; keep(insCreateOrJoinDomainEx(a, s, p)); keep(a); keep(s); keep(p);"
                          " snap();",
                      keys);
  }
  // Call this after Choose. The three texts belong to the target, the domain choice and the server
  // name prompt. A failed ASSERT leaves only this function, which is enough to keep back() away
  // from an empty list.
  void ExpectNoFormLeft() {
    ASSERT_FALSE(Shots().empty());
    EXPECT_FALSE(Shows(Shots().back(), Message(INS_MSG_TARGET_TITLE)));
    EXPECT_FALSE(Shows(Shots().back(), Message(INS_MSG_DOMAIN_TITLE)));
    EXPECT_FALSE(Shows(Shots().back(), Message(INS_MSG_TEXT_PROMPT)));
  }
};

TEST_F(DomainTest, AnUnusablePathGives7007WithThePathAsTyped) {
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the script runs.
  std::ofstream(Work() / "file") << "x";
  const std::string typed = (Work() / "file").string();
  // The path is handed over without its last letter, which is then typed: "fil" and 'e' give
  // "file". The script therefore gets the edited path back even on a refusal. The keys end with
  // the target's F10 and the code is still 9, so the path is checked before the domain choice is
  // asked.
  EXPECT_EQ(Choose("srv", typed.substr(0, typed.size() - 1), {WIN_KEY_END, 'e', WIN_KEY_F10}),
            (Kept{"7007", "9", "srv", typed}));
  ExpectNoFormLeft();
}

TEST_F(DomainTest, APathHoldingAnInstallationGives7003WithThePathAsTyped) {
  const fs::path config = Work() / "old" / "korrinserverbackup" / "config";
  // Opening a stream creates no folders, so they have to exist before the file is written. The
  // path chosen below is "old", two levels above the folder that holds the file.
  fs::create_directories(config);
  std::ofstream(config / "krconfig.ini") << "[configuration]\n";
  const std::string typed = (Work() / "old").string();
  EXPECT_EQ(Choose("srv", typed.substr(0, typed.size() - 1), {WIN_KEY_END, 'd', WIN_KEY_F10}),
            (Kept{"7003", "9", "srv", typed}));
  ExpectNoFormLeft();
}

TEST_F(DomainTest, CreatingWritesTheCodeAndPathAndKeepsTheServerName) {
  const std::string path = (Work() / "new" / "target").string();
  // F10 accepts the target and Enter takes the first row, code 1. Neither "new" nor "target" is
  // made here, so the folder found afterwards, parent included, comes from the call.
  EXPECT_EQ(Choose("srv", path, {WIN_KEY_F10, WIN_KEY_ENTER}), (Kept{"0", "1", "srv", path}));
  EXPECT_TRUE(fs::is_directory(path));
  ExpectNoFormLeft();
}

TEST_F(DomainTest, JoiningAsksTheServerName) {
  const std::string path = (Work() / "joined").string();
  // Down and Enter choose the second row, code 0, and only then is the name asked. The prompt
  // starts with the name passed in: End and '2' turn "srv" into "srv2".
  EXPECT_EQ(Choose("srv", path,
                   {WIN_KEY_F10, WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_END, '2', WIN_KEY_F10}),
            (Kept{"0", "0", "srv2", path}));
  ExpectNoFormLeft();
}

TEST_F(DomainTest, EscapeOnAnyOfItsScreensGives118AndWritesNothing) {
  const std::string path = (Work() / "esc").string();
  // The ways stop at the target, at the domain choice and at the server name. In the last one a
  // row has already been chosen, yet the code is still 9: the variables are written only once the
  // final screen is accepted.
  const std::vector<std::vector<uint32_t>> ways = {
      {WIN_KEY_ESCAPE},
      {WIN_KEY_F10, WIN_KEY_ESCAPE},
      {WIN_KEY_F10, WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_ESCAPE},
  };
  for (size_t way = 0; way < ways.size(); ++way) {
    SCOPED_TRACE(way);
    // Without this, a run that took no picture would be judged by the last picture of the way
    // before it.
    Shots().clear();
    EXPECT_EQ(Choose("srv", path, ways[way]), (Kept{"118", "9", "srv", path}));
    ExpectNoFormLeft();
  }
}

}  // namespace
