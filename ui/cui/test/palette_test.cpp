// The palette editor with the library's catalog and a profile of the test's own: confirmed
// colours are saved and written, Escape and F4 put the saved ones back, Shift-F2 inside the
// editor opens nothing, and a failed write is shown and changes no saved colour.
#include <cerrno>
#include <string>
#include <vector>

#include "cui/keys.h"
#include "cui/win.h"
#include "library_fixture.h"
#include "syscall_faults.h"

namespace {

constexpr uint32_t kShiftF2 = 0x5500;
constexpr uint32_t kF4 = 0x3E00;

// Calls of the idle handler: keys that ran out inside the editor.
uint32_t g_idleCalls = 0;

uint32_t Idle(uint32_t) {
  ++g_idleCalls;
  for (int i = 0; i < 4; ++i) SUP_IGNORE_STATUS(WinPushKeyStroke(WIN_KEY_ESCAPE));
  return 0;
}

class PaletteTest : public library_fixture::LibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartKernel(""));
    ASSERT_NO_FATAL_FAILURE(Start());
    g_idleCalls = 0;
    ASSERT_EQ(WinInstallNullKey(Idle), 0u);
  }
  void TearDown() override {
    SUP_IGNORE_STATUS(WinRemoveNullKey());
    LibraryTest::TearDown();
  }
  void Type(const std::vector<uint32_t>& keys) {
    for (uint32_t key : keys) memory_driver::Current().keys.push_back(key);
  }
  // The first entry of the first palette: the one the editor starts on.
  static uint32_t Current() {
    uint32_t value = 0;
    EXPECT_EQ(WinGetPalettePhysicalColor(0, FirstEntry(), &value), 0u);
    return value;
  }
  static uint32_t FirstEntry() {
    uint32_t i = 0;
    while (PrvPaletteEntryName(0, i) == nullptr) ++i;
    return i;
  }
  static uint32_t Changed() {
    uint32_t v = PrvPaletteDefault(0, FirstEntry());
    return (v & 0xF0) | ((v + 1) & 0x0F);
  }
};

TEST_F(PaletteTest, AConfirmedColourIsSavedAndWritten) {
  // Tab twice reaches the wheel; Right changes the foreground.
  Type({WIN_KEY_TAB, WIN_KEY_TAB, WIN_KEY_RIGHT, WIN_KEY_F10});
  ASSERT_EQ(WinSetPalette(), 0u);
  EXPECT_EQ(Current(), Changed());
  EXPECT_EQ(PrvPaletteSaved(0, FirstEntry()), Changed());
  std::string text = Profile();
  EXPECT_EQ(Count(text, ".color="), 1u) << text;
  EXPECT_NE(text.find("customColors=Yes"), std::string::npos) << text;
  EXPECT_EQ(g_idleCalls, 0u);
}

TEST_F(PaletteTest, UnconfirmedColoursAreDropped) {
  struct {
    const char* name;
    std::vector<uint32_t> keys;
  } cases[] = {
      {"Escape", {WIN_KEY_TAB, WIN_KEY_TAB, WIN_KEY_RIGHT, WIN_KEY_DOWN, WIN_KEY_ESCAPE}},
      {"F4 before F10", {WIN_KEY_TAB, WIN_KEY_TAB, WIN_KEY_RIGHT, kF4, WIN_KEY_F10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Type(c.keys);
    ASSERT_EQ(WinSetPalette(), 0u);
    EXPECT_EQ(Current(), PrvPaletteDefault(0, FirstEntry()));
    EXPECT_EQ(PrvPaletteSaved(0, FirstEntry()), PrvPaletteDefault(0, FirstEntry()));
    EXPECT_EQ(Count(Profile(), ".color="), 0u);
    EXPECT_TRUE(memory_driver::Current().keys.empty());
  }
  EXPECT_EQ(g_idleCalls, 0u);
}

TEST_F(PaletteTest, ShiftF2InsideTheEditorOpensNothing) {
  // A second editor would wait for keys of its own after the Escape closes the first.
  Type({kShiftF2, kShiftF2, WIN_KEY_ESCAPE, 'q'});
  uint32_t key = 0;
  ASSERT_EQ(WinGetKey(0, &key), 0u);
  EXPECT_EQ(key, static_cast<uint32_t>('q'));
  EXPECT_EQ(g_idleCalls, 0u);
}

TEST_F(PaletteTest, AFailedWriteIsShownAndNoSavedColourChanges) {
  std::string before = Profile();
  // The error box is confirmed with Enter.
  Type({WIN_KEY_TAB, WIN_KEY_TAB, WIN_KEY_RIGHT, WIN_KEY_F10, WIN_KEY_ENTER});
  {
    syscall_faults::Guard faults;
    faults.FailFrom(syscall_faults::Call::kRename, 1, EIO);
    ASSERT_EQ(WinSetPalette(), 0u);
  }
  EXPECT_EQ(Profile(), before);
  EXPECT_EQ(PrvPaletteSaved(0, FirstEntry()), PrvPaletteDefault(0, FirstEntry()));
  EXPECT_EQ(Current(), PrvPaletteDefault(0, FirstEntry()));
  EXPECT_TRUE(memory_driver::Current().keys.empty());
  EXPECT_EQ(g_idleCalls, 0u);
}

}  // namespace
