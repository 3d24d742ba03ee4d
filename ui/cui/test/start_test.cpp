// Start and stop of the library and its video configuration, with a kernel started from an
// install tree of the test's own and the memory screen driver.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fault_points.h"
#include "library_fixture.h"
#include "syscall_faults.h"

namespace {

namespace fs = std::filesystem;
using StartTest = library_fixture::LibraryTest;

TEST_F(StartTest, WithoutEntriesTheModeFollowsTheDriverAndEverythingIsDefault) {
  // A failed ASSERT inside a helper returns only from the helper; the wrapper makes the test stop
  // there too.
  ASSERT_NO_FATAL_FAILURE(StartKernel(""));
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(WinIsColorMonitor(), 1u);
  uint32_t page = 0;
  ASSERT_EQ(WinGetVideoCodePage(&page), 0u);
  EXPECT_EQ(page, 437u);
  for (uint32_t p = 0; p < WIN_PALETTES; ++p) {
    for (uint32_t i = 0; i < WIN_PALETTE_ENTRIES; ++i) {
      uint32_t value = 0;
      ASSERT_EQ(WinGetPalettePhysicalColor(p, i, &value), 0u);
      EXPECT_EQ(value, PrvPaletteDefault(p, i)) << p << "." << i;
    }
  }
  EXPECT_TRUE(memory_driver::Current().running);
  EXPECT_EQ(memory_driver::Current().At(0, 0).character, WIN_BACKGROUND_CHAR);
  // This text can be found only while the library's catalog is loaded; the test of failed starts
  // uses the same number to see that it is gone.
  EXPECT_STREQ(SvcGetMessagePtr(0x2A006C), "Palettes");
}

TEST_F(StartTest, TheProfileChoosesModeCodePageAndColours) {
  ASSERT_NO_FATAL_FAILURE(StartKernel(
      "[windows]\nisColorMonitor=no\ncodePage=850\nrows=50\n"
      "[windows-colors]\ncustomColors=yes\nStandard Blue Palette.Border - Active.color=0x4e\n"));
  ASSERT_NO_FATAL_FAILURE(Start());
  // The profile wins over the driver, which reports colour when there is no entry.
  EXPECT_EQ(WinIsColorMonitor(), 0u);
  uint32_t page = 0, value = 0;
  ASSERT_EQ(WinGetVideoCodePage(&page), 0u);
  EXPECT_EQ(page, 850u);
  EXPECT_EQ(WinPreferredRows, 50u);
  // "Border - Active" of "Standard Blue Palette" is entry 1 of palette 0.
  ASSERT_EQ(WinGetPalettePhysicalColor(0, 1, &value), 0u);
  EXPECT_EQ(value, 0x4Eu);
  // Unsaved edits go when the mode changes.
  ASSERT_EQ(WinSetPalettePhysicalColor(0, 2, 0x11), 0u);
  ASSERT_EQ(WinSetVideoMode(2), 0u);
  ASSERT_EQ(WinGetPalettePhysicalColor(0, 2, &value), 0u);
  // The profile names no colour for entry 2, so the edit gives way to the built-in default.
  EXPECT_EQ(value, PrvPaletteDefault(0, 2));
}

TEST_F(StartTest, TheNextCodePageComesRoundAfterFour) {
  ASSERT_NO_FATAL_FAILURE(StartKernel(""));
  ASSERT_NO_FATAL_FAILURE(Start());
  // Page 0 asks for the one after the current page. The start is at 437, so four calls go through
  // the whole ring and end there again.
  const uint32_t order[] = {850, 1, 2, 437};
  for (uint32_t want : order) {
    ASSERT_EQ(WinSetVideoCodePage(0), 0u);
    uint32_t page = 0;
    ASSERT_EQ(WinGetVideoCodePage(&page), 0u);
    EXPECT_EQ(page, want);
  }
  EXPECT_EQ(WinSetVideoCodePage(852), WIN_CODE_PAGE_UNKNOWN);
  uint32_t page = 0;
  ASSERT_EQ(WinGetVideoCodePage(&page), 0u);
  // The refused page leaves the current one in place.
  EXPECT_EQ(page, 437u);
}

TEST_F(StartTest, ASavedCodePageThatIsAlsoTheDefaultIsNotWritten) {
  ASSERT_NO_FATAL_FAILURE(StartKernel("[windows]\ncodePage=1\n"));
  ASSERT_NO_FATAL_FAILURE(Start());
  // The high bit makes the page the default as well as the current one. A save writes the key only
  // when the two differ, so the codePage=1 from the profile is removed rather than replaced.
  ASSERT_EQ(WinSetVideoCodePage(850 | 0x80000000u), 0u);
  uint32_t page = 0;
  ASSERT_EQ(WinGetDefaultVideoCodePage(&page), 0u);
  EXPECT_EQ(page, 850u);
  ASSERT_EQ(WinSaveVideoConfiguration(), 0u);
  EXPECT_EQ(Profile().find("codePage"), std::string::npos) << Profile();
  // Without the high bit the default stays 850, so 437 now differs from it and is written.
  ASSERT_EQ(WinSetVideoCodePage(437), 0u);
  ASSERT_EQ(WinSaveVideoConfiguration(), 0u);
  EXPECT_NE(Profile().find("codePage=437"), std::string::npos) << Profile();
  // Reset the default for the tests after this one.
  ASSERT_EQ(WinSetVideoCodePage(437 | 0x80000000u), 0u);
}

TEST_F(StartTest, OneChangedColourWritesOneKeyAndItsDefaultDeletesTheSection) {
  ASSERT_NO_FATAL_FAILURE(StartKernel(""));
  ASSERT_NO_FATAL_FAILURE(Start());
  // Only the saved colour is set, since the save compares saved colours with the defaults. Palette
  // 3, entry 5 is the "Highlight" of the red palette.
  PrvSetPaletteSaved(3, 5, 0x1A);
  ASSERT_EQ(WinSaveVideoConfiguration(), 0u);
  std::string text = Profile();
  EXPECT_EQ(Count(text, ".color="), 1u) << text;
  EXPECT_NE(text.find("Standard Red Palette.Highlight.color=0x1a"), std::string::npos) << text;
  EXPECT_NE(text.find("customColors=Yes"), std::string::npos) << text;
  EXPECT_EQ(text.find("isColorMonitor"), std::string::npos) << text;
  // With no colour left that differs, the whole section goes, customColors included.
  PrvSetPaletteSaved(3, 5, PrvPaletteDefault(3, 5));
  ASSERT_EQ(WinSaveVideoConfiguration(), 0u);
  EXPECT_EQ(Profile().find("windows-colors"), std::string::npos) << Profile();
}

TEST_F(StartTest, AFailedRenameIsReportedAndTheOldProfileStaysWhole) {
  ASSERT_NO_FATAL_FAILURE(StartKernel("[windows]\ncodePage=850\n"));
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string before = Profile();
  ASSERT_EQ(WinSetVideoCodePage(1), 0u);
  {
    // The guard's scope ends the fault before the second save below. The new profile takes the old
    // one's place by a rename, so a failure there must leave the old text as it was.
    syscall_faults::Guard faults;
    faults.FailFrom(syscall_faults::Call::kRename, 1, EIO);
    EXPECT_NE(WinSaveVideoConfiguration(), 0u);
  }
  EXPECT_EQ(Profile(), before);
  // The failed save does not lose the chosen page: it is written now without being set again.
  ASSERT_EQ(WinSaveVideoConfiguration(), 0u);
  EXPECT_NE(Profile().find("codePage=1"), std::string::npos) << Profile();
}

TEST_F(StartTest, AFailedStepUndoesTheStepsBeforeIt) {
  // Each case lets one step of the start fail, and the same checks follow: the driver is stopped,
  // the mask is gone and the catalog is unloaded, whichever step it was.
  struct {
    const char* name;
    bool catalog;
    uint32_t driverStatus;
    uint32_t maskStatus;
  } cases[] = {
      {"no catalog", false, 0, 0},
      {"no driver", true, SVC_OPEN_FAILED, 0},
      {"no mask", true, 0, SVC_NO_MEMORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartKernel("", c.catalog));
    memory_driver::Current().initStatus = c.driverStatus;
    // Made anew for each case, so a fault set for one does not reach the next.
    fault_points::Guard faults;
    if (c.maskStatus != 0) faults.Fail(kWinMaskPoint, kPrvAnyFaultKey, c.maskStatus);
    EXPECT_NE(WinInitialize(), 0u);
    EXPECT_FALSE(memory_driver::Current().running);
    EXPECT_EQ(WinMask, nullptr);
    EXPECT_STRNE(SvcGetMessagePtr(0x2A006C), "Palettes");
    // Called by hand so that the next case can start a kernel of its own. The framework calls it
    // once more after the test, so it has to stand a repeated call.
    TearDown();
    std::error_code ignored;
    // The next case builds its install tree afresh; a catalog left over would hide that one is
    // absent. The error_code form keeps a failed removal from throwing.
    fs::remove_all(tree_.path() / "lin", ignored);
    fs::remove_all(tree_.path() / "config", ignored);
  }
}

}  // namespace
