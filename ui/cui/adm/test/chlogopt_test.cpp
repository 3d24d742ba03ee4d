// Tests of the log option field: which fields the advanced form shows for a level and the print
// switch, where the page goes on after the form, and what the form keeps of its edits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cad_fixture.h"
#include "chint.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "sup/status.h"

namespace {

using cad_fixture::CadTest;
using cad_fixture::Step;
using cad_fixture::Typed;

constexpr uint32_t kLogField = 1;
constexpr uint32_t kNextField = 2;

class LogFieldTest : public CadTest {
 protected:
  void TearDown() override {
    if (page_ != 0) SUP_IGNORE_STATUS(WinReleaseForm(page_));
    if (levels_ != 0) SUP_IGNORE_STATUS(WinReleaseMenu(levels_));
    CadTest::TearDown();
  }
  // A fresh page over a record holding only these flags.
  void Reopen(uint32_t flags) {
    options_ = CadLogOptions{};
    options_.flags = flags;
    next_[0] = '\0';
    if (page_ != 0) SUP_IGNORE_STATUS(WinReleaseForm(page_));
    if (levels_ != 0) SUP_IGNORE_STATUS(WinReleaseMenu(levels_));
    page_ = levels_ = 0;
    OpenPage();
  }
  // A page with the log-level field over the record, then a text field.
  void OpenPage() {
    ASSERT_EQ(WinAllocateForm("Job", CAD_STYLE_FORM, -1, -1, 6, 60, 0, 0, &page_), SVC_OK);
    ASSERT_EQ(PrvUsrAllocateLogOptions(&levels_), SVC_OK);
    ASSERT_EQ(WinAddMenuToForm(page_, kLogField, levels_, 0, 1, 20, &options_.flags), SVC_OK);
    ASSERT_EQ(WinSetMenuBitmask(page_, kLogField, CAD_LOG_LEVEL), SVC_OK);
    ASSERT_EQ(PrvInitLogField(page_, kLogField, 0, &options_), SVC_OK);
    ASSERT_EQ(WinAddStringToForm(page_, kNextField, 0, 3, 20, sizeof next_, next_), SVC_OK);
  }

  CadLogOptions options_{};
  char next_[16] = "";
  SVC_HANDLE page_ = 0;
  SVC_HANDLE levels_ = 0;
};

TEST_F(LogFieldTest, TheLevelHidesFileAndMailAndThePrintSwitchItsFields) {
  const std::string level = Message(0xB00CD), file = Message(0xB00CE), mail = Message(0xB00CF),
                    address = Message(0xB00D0), printer = Message(0xB00D2),
                    copies = Message(0xB00D3);
  const struct {
    const char* name;
    uint32_t flags;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  } cases[] = {
      {"level 0 with file, mail and print bits",
       0x200 | 0x10000 | CAD_LOG_PRINT,
       {printer, copies},
       {level, file, mail, address}},
      {"level 0 without print", 0x200 | 0x10000, {}, {level, file, mail, address, printer, copies}},
      {"level 1, no file, mail", 1 | 0x10000, {level, mail, address}, {file, printer, copies}},
      {"level 7, file, no mail, print",
       7 | 0x100 | CAD_LOG_PRINT,
       {level, file, mail, printer, copies},
       {address}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Reopen(c.flags));
    std::string advanced;
    Play({{"Job", {WIN_KEY_ENTER}},
          {Message(CAD_MSG_LOG_TITLE), {WIN_KEY_ESCAPE}, [&] { advanced = Screen(); }},
          {"Job", {WIN_KEY_ESCAPE}}});
    SUP_IGNORE_STATUS(WinEditForm(page_));
    ExpectPlayed();
    for (const std::string& text : c.shown)
      EXPECT_NE(advanced.find(text), std::string::npos) << text << " on\n" << advanced;
    for (const std::string& text : c.hidden)
      EXPECT_EQ(advanced.find(text), std::string::npos) << text << " on\n" << advanced;
  }
}

TEST_F(LogFieldTest, F10MovesThePageOnAndKeepsTheEditsEscapeDoesNeither) {
  const struct {
    const char* name;
    uint32_t leave;
    std::vector<Step> after;  // once the advanced form is left
    uint32_t flags;
    std::string next;
  } cases[] = {
      // The level menu offers "Everything" last: End and Enter choose it.
      {"F10", WIN_KEY_F10, {{"Job", Typed("x")}}, 7, "x"},
      // Still on the log field, a typed key opens the form again.
      {"Escape",
       WIN_KEY_ESCAPE,
       {{"Job", Typed("x")}, {Message(CAD_MSG_LOG_TITLE), {WIN_KEY_ESCAPE}}},
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Reopen(0));
    std::vector<Step> steps = {{"Job", {WIN_KEY_ENTER}},
                               {Message(CAD_MSG_LOG_TITLE), {WIN_KEY_ENTER}},
                               {Message(0xB00BC), {WIN_KEY_END, WIN_KEY_ENTER}},
                               {Message(CAD_MSG_LOG_TITLE), {c.leave}}};
    steps.insert(steps.end(), c.after.begin(), c.after.end());
    steps.push_back({"Job", {WIN_KEY_F10}});
    Play(steps);
    EXPECT_EQ(WinEditForm(page_), SVC_OK);
    ExpectPlayed();
    EXPECT_EQ(options_.flags, c.flags);
    EXPECT_EQ(std::string(next_), c.next);
  }
}

// Each format offered by name is the one the node writes for its bits: 0x100 a whole HTML page,
// 0x200 XML, 0x400 CSV, 0x800 plain text; a mail 0x10000 as HTML, 0x20000 as text.
TEST_F(LogFieldTest, EachFormatChosenByNameIsTheOneTheNodeWrites) {
  const struct {
    const char* name;
    uint32_t field;  // 2 the file's format, 4 the mail's
    uint32_t bits;
  } cases[] = {{"HTML", 2, 0x100}, {"XML", 2, 0x200},    {"CSV", 2, 0x400},
               {"Text", 2, 0x800}, {"HTML", 4, 0x10000}, {"Text", 4, 0x20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in field " + std::to_string(c.field));
    ASSERT_NO_FATAL_FAILURE(Reopen(1));
    // The format field, or past it and the hidden file to the mail's.
    std::vector<uint32_t> keys(c.field == 2 ? 1 : 2, WIN_KEY_DOWN);
    keys.push_back(WIN_KEY_ENTER);
    const std::vector<uint32_t> typed = Typed(c.name);
    keys.insert(keys.end(), typed.begin(), typed.end());
    keys.push_back(WIN_KEY_ENTER);
    Play({{"Job", {WIN_KEY_ENTER}},
          {Message(CAD_MSG_LOG_TITLE), keys},
          {Message(CAD_MSG_LOG_TITLE), {WIN_KEY_F10}},
          {"Job", {WIN_KEY_F10}}});
    EXPECT_EQ(WinEditForm(page_), SVC_OK);
    ExpectPlayed();
    EXPECT_EQ(options_.flags, 1 | c.bits);
  }
}

// Up and Down walk the form top to bottom: the file follows the format that shows it, the
// address the e-mail menu; what is typed there is what the record keeps.
TEST_F(LogFieldTest, TheFieldsAreWalkedInTheOrderTheyAreShown) {
  constexpr uint32_t kSummary = 1, kHtml = 0x100, kText = 0x800, kMailText = 0x20000;
  std::vector<uint32_t> chooseHtml = {WIN_KEY_DOWN, WIN_KEY_ENTER};
  for (uint32_t key : Typed("HTML")) chooseHtml.push_back(key);
  chooseHtml.push_back(WIN_KEY_ENTER);
  const struct {
    const char* name;
    uint32_t flags;               // read
    std::vector<uint32_t> reach;  // from the level field to the one typed in
    uint32_t written;             // flags at the end
    std::string file, address;
  } cases[] = {
      {"HTML chosen moves on to the file", kSummary, chooseHtml, kSummary | kHtml, "run.html", ""},
      {"Down from the format",
       kSummary | kText,
       {WIN_KEY_DOWN, WIN_KEY_DOWN},
       kSummary | kText,
       "run.html",
       ""},
      {"Tab from the format",
       kSummary | kText,
       {WIN_KEY_DOWN, WIN_KEY_TAB},
       kSummary | kText,
       "run.html",
       ""},
      {"Up from the e-mail",
       kSummary | kText | kMailText,
       {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_UP},
       kSummary | kText | kMailText,
       "run.html",
       ""},
      {"Down from the e-mail without a file",
       kSummary | kMailText,
       {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN},
       kSummary | kMailText,
       "",
       "run.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Reopen(c.flags));
    std::vector<uint32_t> keys = c.reach;
    for (uint32_t key : Typed("run.html")) keys.push_back(key);
    keys.push_back(WIN_KEY_F10);
    Play({{"Job", {WIN_KEY_ENTER}}, {Message(CAD_MSG_LOG_TITLE), keys}, {"Job", {WIN_KEY_F10}}});
    EXPECT_EQ(WinEditForm(page_), SVC_OK);
    ExpectPlayed();
    EXPECT_EQ(options_.flags, c.written);
    EXPECT_EQ(std::string(options_.file), c.file);
    EXPECT_EQ(std::string(options_.address), c.address);
  }
}

}  // namespace
