// The installer's user interface opened and closed by scripts: the header it shows once, the
// run record each run makes, and the names the header gives each operating-system type.
#include <string>

#include "inint.h"
#include "screens_fixture.h"

namespace {

using screens_fixture::Kept;
using screens_fixture::ScreensTest;
using screens_fixture::Shots;
using screens_fixture::Shows;

TEST(InstallerHeader, EachOperatingSystemTypeHasItsName) {
  struct Case {
    uint32_t type;
    const char* name;
  } const cases[] = {
      {1, "DOS"},        {2, "Windows"},    {3, "Windows"},   {5, "Windows"},
      {6, "NetWare"},    {8, "Linux"},      {11, "Solaris"},  {12, "Solaris"},
      {14, "Mac OS X"},  {4, "(Unknown)"},  {7, "(Unknown)"}, {9, "(Unknown)"},
      {10, "(Unknown)"}, {13, "(Unknown)"}, {0, "(Unknown)"}, {15, "(Unknown)"},
  };
  for (const Case& c : cases) EXPECT_STREQ(PrvInsOsName(c.type), c.name) << c.type;
}

TEST_F(ScreensTest, TheHeaderNamesThisSystemAndASecondStartOpensNoSecondOne) {
  // The header stands on the top rows; after a second start, one stop closes it.
  Kept kept = Run("insInitUI(); snap(); keep(insInitUI()); insDeinitUI(); snap(); insDeinitUI();");
  EXPECT_EQ(kept, Kept{"0"});
  ASSERT_EQ(Shots().size(), 2u);
  EXPECT_NE(Shots()[0][0].find("Installation for Linux"), std::string::npos) << Shots()[0][0];
  EXPECT_FALSE(Shows(Shots()[1], "Installation for Linux"));
}

TEST_F(ScreensTest, ConsoleNoOpsGiveZeroWhateverTheirParameters) {
  EXPECT_EQ(
      RunScreens("keep(insSetBackground(\"x\")); keep(insSetOverlayText(5));"
                 " keep(insClearAction()); keep(insCloseSummary(1)); keep(insPlaySound(\"s\"));"
                 " keep(insStopSound()); keep(insSetWaitCursor(1)); keep(insLaunchAdmin(\"x\"));"),
      (Kept{"0", "0", "0", "0", "0", "0", "0", "0"}));
}

}  // namespace
