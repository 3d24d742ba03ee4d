// Tests of the script module "rpt" on the memory screen: the progress clamped to 100, a
// script's text shown as text and cut on a character boundary, and Escape stopping the script
// at its next call.
#include "chrpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cad_fixture.h"
#include "memory_driver.h"
#include "scr/hostcall.h"
#include "scr/script.h"

namespace {

using cad_fixture::CadTest;

std::vector<std::string>* g_seen = nullptr;
std::vector<int32_t>* g_statuses = nullptr;
std::vector<uint32_t>* g_accents = nullptr;  // cells holding U+00E9 at each look()

std::string ScreenText() {
  memory_driver::Screen& screen = memory_driver::Current();
  std::string text;
  for (uint32_t row = 0; row < screen.rows; ++row) text += screen.Row(row) + "\n";
  return text;
}

// look() keeps the screen as the script left it, press() types Escape, note(e) keeps a status
// the script got.
uint32_t Look(_tagSCR_CONTEXT*, void*) {
  g_seen->push_back(ScreenText());
  uint32_t accents = 0;
  for (const memory_driver::Cell& cell : memory_driver::Current().cells)
    accents += cell.character == 0xE9 ? 1 : 0;
  g_accents->push_back(accents);
  return SVC_OK;
}
uint32_t Press(_tagSCR_CONTEXT*, void*) {
  memory_driver::Current().keys.push_back(WIN_KEY_ESCAPE);
  return SVC_OK;
}
uint32_t Note(_tagSCR_CONTEXT* context, void*) {
  int32_t value = 0;
  const uint32_t status = SeGetErrorParameter(context, 0, &value);
  g_statuses->push_back(value);
  return status;
}

_tagSCR_MEMBER g_probe[] = {
    SeModuleFunction("look", SCR_MEMBER_MODULE_ERROR, 0, 0, 0, Look),
    SeModuleFunction("press", SCR_MEMBER_MODULE_ERROR, 0, 0, 0, Press),
    SeModuleFunction("note", SCR_MEMBER_MODULE_ERROR, SCR_ARGUMENT_ERROR, 1, 1, Note),
    {},
};
uint32_t ProbeSession(_tagSCR_CONTEXT*, uint32_t, void*) {
  return SVC_OK;
}
_tagSCR_MODULE g_probeModule = {{}, "probe", ProbeSession, nullptr, 0};

class RptTest : public CadTest {
 protected:
  void SetUp() override {
    CadTest::SetUp();
    if (HasFatalFailure()) return;
    g_seen = &seen_;
    g_statuses = &statuses_;
    g_accents = &accents_;
    // Scripts poll the keyboard themselves: no script of keys plays into their polls.
    ASSERT_EQ(WinRemoveNullKey(), SVC_OK);
    ASSERT_EQ(PrvRptInit(), SVC_OK);
    ASSERT_EQ(SeRegisterModule(&g_probeModule, g_probe), SVC_OK);
  }
  void TearDown() override {
    EXPECT_EQ(SeDeregisterModule(&g_probeModule), SVC_OK);
    EXPECT_EQ(PrvRptDeinit(), SVC_OK);
    g_seen = nullptr;
    g_statuses = nullptr;
    CadTest::TearDown();
  }

  void Run(const std::string& main) {
    _tagSCR_CONTEXT* context = nullptr;
    ASSERT_EQ(SeAllocateContext(&context), SVC_OK);
    const std::string source = "error main() { error e;\n" + main + "\nreturn 0; }";
    EXPECT_EQ(SeCompileBlock(context, source.c_str()), SVC_OK) << source;
    EXPECT_EQ(SeExecute(context), SVC_OK);
    EXPECT_EQ(SeReleaseContext(context), SVC_OK);
  }

  std::vector<std::string> seen_;
  std::vector<int32_t> statuses_;
  std::vector<uint32_t> accents_;
};

TEST_F(RptTest, ProgressAbove100ShowsAsDoneAndTheWindowGoesAtTheRunsEnd) {
  Run("e = rptOpenStatus(\"Printing\"); note(e); e = rptSetProgress(250); note(e); look();");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_NE(seen_[0].find("Printing"), std::string::npos) << seen_[0];
  EXPECT_NE(seen_[0].find("Done: 100 percent"), std::string::npos) << seen_[0];
  EXPECT_EQ(seen_[0].find("250"), std::string::npos) << seen_[0];
  EXPECT_EQ(statuses_, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(ScreenText().find("Printing"), std::string::npos) << "the run's end closes it";
}

TEST_F(RptTest, AScriptsTextIsShownAsTextAndCutOnACharacterBoundary) {
  // 60 characters of two bytes each: 51 of them fit, and no byte of the 52nd.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xC3\xA9";
  Run("e = rptOpenStatus(\"Printing\"); e = rptSetMessage(\"%s%n%x 100%\"); look();"
      "e = rptSetMessage(\"" +
      wide + "\"); look();");
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_NE(seen_[0].find("%s%n%x 100%"), std::string::npos) << seen_[0];
  EXPECT_EQ(accents_, (std::vector<uint32_t>{0, 51})) << seen_[1];
  EXPECT_EQ(seen_[1].find(std::string(51, '*')), seen_[1].find('*')) << seen_[1];
}

TEST_F(RptTest, EscapeMakesTheNextCallStopTheScript) {
  Run("e = rptOpenStatus(\"Printing\"); e = rptSetProgress(10); note(e); press();"
      "e = rptSetMessage(\"next\"); note(e); e = rptSetProgress(20); note(e);");
  EXPECT_EQ(statuses_, (std::vector<int32_t>{0, CAD_CANCELLED, 0}));
}

}  // namespace
