// Reading keys, hot keys and special keys, the key window's prompts and busy indicator, and
// keyboard macros, on the memory screen driver and a test clock.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cui/keys.h"
#include "osux_fixture.h"
#include "thread_int.h"
#include "window_fixture.h"

namespace {

namespace fs = std::filesystem;

// CountHotKey writes these two and the tests read them. They are globals because a hot key handler
// is a plain function that gets no context, and SetUp zeroes them so that one test's calls do not
// count in the next.
uint32_t hotCalls = 0;
uint32_t hotKey = 0;

uint32_t CountHotKey(uint32_t key) {
  ++hotCalls;
  hotKey = key;
  return 0;
}

// A clock that moves only when the library waits: a wait moves it on by its length.
struct TestClock {
  // In milliseconds, since Sleep adds the length of the wait unchanged. It starts at 0 for every
  // test because each test gets a fixture of its own.
  uint64_t now = 0;
  static uint64_t Read(void* context) { return static_cast<TestClock*>(context)->now; }
  static void Sleep(uint32_t milliseconds, void* context) {
    static_cast<TestClock*>(context)->now += milliseconds;
  }
};

// SetUp puts the library on the test clock. TearDown takes back what a test may leave in
// library-wide state: macros, hot keys, the special key switch, pushed keys and prompts.
class KeyTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    hotCalls = 0;
    hotKey = 0;
    // Both hooks get the address of a fixture member, so TearDown has to take them out again
    // before the fixture is destroyed.
    PrvSetKernelClock(&TestClock::Read, &clock_);
    PrvSetKernelSleep(&TestClock::Sleep, &clock_);
  }
  void TearDown() override {
    SUP_IGNORE_STATUS(WinStopMacroPlay());
    SUP_IGNORE_STATUS(WinStopMacroRecord());
    for (uint32_t key : {0x3B00u, 0x3C00u}) SUP_IGNORE_STATUS(WinRemoveHotKey(key));
    // The range that the slot test fills. Removing a key that was not installed may fail, which is
    // why the statuses are ignored here.
    for (uint32_t i = 0; i < WIN_HOT_KEYS; ++i) SUP_IGNORE_STATUS(WinRemoveHotKey(0x100 + i));
    SUP_IGNORE_STATUS(WinEnableSpecialKeys(1));
    uint32_t key = 0;
    // An empty queue answers WIN_NO_KEY, which ends the loop.
    while (WinPopKeyStroke(&key) == 0) {
    }
    while (WinPopKeyPrompt() == 0 && promptDepth_-- > 0) {
    }
    PrvSetKernelClock(nullptr, nullptr);
    PrvSetKernelSleep(nullptr, nullptr);
    WindowTest::TearDown();
  }
  // These keys go to the driver, behind those already waiting there, as if typed. WinPushKeyStroke
  // fills the library's own queue instead.
  void Type(std::initializer_list<uint32_t> keys) {
    for (uint32_t key : keys) Screen().keys.push_back(key);
  }
  fs::path Write(const std::string& name, const std::string& bytes) {
    fs::path path = dir_.path() / name;
    // The stream is a temporary, so the file is closed and complete before the path is returned
    // and the library opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TestClock clock_;
  osux_fixture::TempDir dir_;
  // Prompts pushed and not yet popped. A test raises it right after its push and lowers it after
  // its own pop, so a test that stops halfway still leaves TearDown the right count.
  int promptDepth_ = 0;
};

TEST_F(KeyTest, PushedKeysAreReadOldestFirstAndTheQueueHolds128) {
  // One key more than the queue holds. The extra push also answers 0 but its key is dropped: the
  // reads below give 1 to WIN_KEY_STACK and then find nothing.
  for (uint32_t key = 1; key <= WIN_KEY_STACK + 1; ++key) ASSERT_EQ(WinPushKeyStroke(key), 0u);
  for (uint32_t want = 1; want <= WIN_KEY_STACK; ++want) {
    uint32_t key = 0;
    ASSERT_EQ(WinGetKey(0, &key), 0u);
    EXPECT_EQ(key, want);
  }
  uint32_t key = 0;
  EXPECT_EQ(WinGetKey(0, &key), WIN_KEY_NONE_WAITING);
  // Key 0 is accepted without being queued, so the pop that follows finds the queue empty.
  EXPECT_EQ(WinPushKeyStroke(0), 0u);
  EXPECT_EQ(WinPopKeyStroke(&key), WIN_NO_KEY);
}

TEST_F(KeyTest, AHotKeyIsHandledAndTheWaitGoesOn) {
  ASSERT_EQ(WinInstallHotKey(WIN_KEY_F1, CountHotKey), 0u);
  Type({WIN_KEY_F1});
  uint32_t key = 0;
  // The hot key was the only key there. The read spends it on the handler and answers WIN_NO_KEY,
  // while a read with nothing typed answers WIN_KEY_NONE_WAITING.
  EXPECT_EQ(WinGetKey(0, &key), WIN_NO_KEY);
  EXPECT_EQ(hotCalls, 1u);
  EXPECT_EQ(hotKey, static_cast<uint32_t>(WIN_KEY_F1));
  Type({WIN_KEY_F1, 'x'});
  // A single wait runs the handler for F1 and goes on to 'x', which takes hotCalls from 1 to 2.
  ASSERT_EQ(WinWaitKey(0, &key), 0u);
  EXPECT_EQ(key, static_cast<uint32_t>('x'));
  EXPECT_EQ(hotCalls, 2u);
}

TEST_F(KeyTest, SixteenHotKeySlotsAndNoMore) {
  for (uint32_t i = 0; i < WIN_HOT_KEYS; ++i) {
    ASSERT_EQ(WinInstallHotKey(0x100 + i, CountHotKey), 0u);
  }
  // Every slot holds a different key by now, so a further one is refused until a slot is freed.
  EXPECT_EQ(WinInstallHotKey(WIN_KEY_F1, CountHotKey), WIN_NO_KEY);
  ASSERT_EQ(WinRemoveHotKey(0x100), 0u);
  EXPECT_EQ(WinInstallHotKey(WIN_KEY_F1, CountHotKey), 0u);
}

TEST_F(KeyTest, WithSpecialKeysOffF9IsDroppedAndAHotKeyIsAPlainKey) {
  ASSERT_EQ(WinInstallHotKey(WIN_KEY_F1, CountHotKey), 0u);
  ASSERT_EQ(WinEnableSpecialKeys(0), 0u);
  Type({0x4300, WIN_KEY_F1});
  uint32_t key = 0;
  // One read passes over 0x4300 and returns F1. The handler is still installed but is not called.
  ASSERT_EQ(WinGetKey(0, &key), 0u);
  EXPECT_EQ(key, static_cast<uint32_t>(WIN_KEY_F1));
  EXPECT_EQ(hotCalls, 0u);
}

TEST_F(KeyTest, TheMacroMenuAndPaletteEditorKeysWithoutSpecialKeysAreDropped) {
  ASSERT_EQ(WinEnableSpecialKeys(0), 0u);
  Type({0x5400, 0x5500, 'r'});
  uint32_t key = 0;
  ASSERT_EQ(WinGetKey(0, &key), 0u);
  EXPECT_EQ(key, static_cast<uint32_t>('r'));
}

TEST_F(KeyTest, AMacroDelayWaitsOnTheKernelClock) {
  fs::path file = Write("play.mac", "KEYF1\nDELAY 2\n\"ab\"\n");
  ASSERT_EQ(WinStartMacroPlay(0, file.c_str()), 0u);
  uint32_t key = 0;
  ASSERT_EQ(WinWaitKey(0, &key), 0u);
  EXPECT_EQ(key, static_cast<uint32_t>(WIN_KEY_F1));
  // The clock is read between the two waits because the delay is served by the wait that follows
  // F1, not by the one that returns it.
  uint64_t start = clock_.now;
  ASSERT_EQ(WinWaitKey(0, &key), 0u);
  EXPECT_EQ(key, static_cast<uint32_t>('a'));
  // DELAY counts seconds: 2 must move the clock by at least 2000 ms, and the upper bound leaves
  // less than 200 ms for other waiting.
  EXPECT_GE(clock_.now - start, 2000u);
  EXPECT_LT(clock_.now - start, 2200u);
  ASSERT_EQ(WinWaitKey(0, &key), 0u);
  EXPECT_EQ(key, static_cast<uint32_t>('b'));
  EXPECT_EQ(WinGetKey(0, &key), WIN_KEY_NONE_WAITING);
}

TEST_F(KeyTest, MacroLinesAreKeysTextsOrSkipped) {
  // Each file must give exactly these keys and then none. The 600 letters are over the line limit
  // and are skipped whole, so F3 comes straight after F2, while the unquoted "hi" is typed letter
  // by letter.
  struct {
    const char* name;
    std::string file;
    std::vector<uint32_t> keys;
  } cases[] = {
      {"names in any case", "keyenter\n  KeyPgDn \n", {13, 0x5100}},
      {"comments and blanks", "; note\n\n\t\nKEYSTOP\n", {27}},
      {"plain text", "hi\n", {'h', 'i'}},
      {"a line over 511 bytes", "KEYF2\n" + std::string(600, 'a') + "\nKEYF3\n", {0x3C00, 0x3D00}},
      {"a long delay is bounded", "DELAY 99999999999\nKEYF4\n", {0x3E00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = Write("case.mac", c.file);
    ASSERT_EQ(WinStartMacroPlay(0, file.c_str()), 0u);
    for (uint32_t want : c.keys) {
      uint32_t key = 0;
      ASSERT_EQ(WinWaitKey(0, &key), 0u);
      EXPECT_EQ(key, want);
    }
    uint32_t key = 0;
    EXPECT_EQ(WinGetKey(0, &key), WIN_KEY_NONE_WAITING);
  }
  // The bounded delay is a day at most.
  EXPECT_LE(clock_.now, 86400u * 1000u + 1000u);
  EXPECT_EQ(WinStartMacroPlay(0, (dir_.path() / "missing.mac").c_str()), WIN_MACRO_NOT_OPENED);
}

TEST_F(KeyTest, RecordingWritesOneLinePerKey) {
  fs::path file = dir_.path() / "record.mac";
  ASSERT_EQ(WinStartMacroRecord(0, file.c_str()), 0u);
  // Shift-F1 opens the macro menu, left here with Escape: neither is recorded.
  Type({WIN_KEY_ENTER, 'x', WIN_KEY_F20, 0x5400, WIN_KEY_ESCAPE});
  // Three reads return Enter, 'x' and F20. The fourth, below, spends Shift-F1 and Escape on the
  // menu and so finds no key.
  for (int i = 0; i < 3; ++i) {
    uint32_t key = 0;
    ASSERT_EQ(WinGetKey(0, &key), 0u);
  }
  uint32_t key = 0;
  EXPECT_EQ(WinGetKey(0, &key), WIN_KEY_NONE_WAITING);
  ASSERT_EQ(WinStopMacroRecord(), 0u);
  EXPECT_EQ(Read(file), "KEYENTER\n\"x\"\nKEYF20\n");
}

TEST_F(KeyTest, APromptShowsKeyEqualsDescriptionItems) {
  ASSERT_EQ(WinOpenKey(), 0u);
  ASSERT_EQ(WinPushKeyPrompt("<F1>Help<F10>Done< >x<Esc>"), 0u);
  ++promptDepth_;
  ASSERT_EQ(WinRefreshKey(), 0u);
  // One blank, "F1=Help", two blanks, "F10=Done" and two blanks: 1 + 7 + 2 + 8 + 2 = 20 columns.
  EXPECT_EQ(Screen().Row(24, 0, 20), " F1=Help  F10=Done  ");
  uint32_t keyColor = 0, textColor = 0;
  ASSERT_EQ(WinGetPalettePhysicalColor(5, 8, &keyColor), 0u);
  ASSERT_EQ(WinGetPalettePhysicalColor(5, 0, &textColor), 0u);
  // Column 1 is the F of the key name, column 3 the equals sign and column 4 the H of Help: the
  // sign is drawn in the description's colour, not the key's.
  EXPECT_EQ(Screen().At(24, 1).attribute & 0xFF, keyColor);
  EXPECT_EQ(Screen().At(24, 3).attribute & 0xFF, textColor);
  EXPECT_EQ(Screen().At(24, 4).attribute & 0xFF, textColor);
  ASSERT_EQ(WinPopKeyPrompt(), 0u);
  --promptDepth_;
  ASSERT_EQ(WinRefreshKey(), 0u);
  EXPECT_EQ(Screen().Row(24, 0, 20), std::string(20, ' '));
}

TEST_F(KeyTest, ALongPromptPansLineByLineWithF9) {
  ASSERT_EQ(WinOpenKey(), 0u);
  std::string text;
  // Twelve items of at least 12 characters need 144 columns or more, so the prompt cannot fit on
  // one 80-column line.
  for (int i = 0; i < 12; ++i) text += "<F" + std::to_string(i % 10 + 1) + ">Something";
  ASSERT_EQ(WinPushKeyPrompt(text.c_str()), 0u);
  ++promptDepth_;
  ASSERT_EQ(WinRefreshKey(), 0u);
  EXPECT_EQ(Screen().Row(24, 1, 12), "F1=Something");
  Type({0x4300, 'z'});
  uint32_t key = 0;
  // F9 pans the prompt inside the read and is not returned; the same call goes on to 'z'.
  ASSERT_EQ(WinGetKey(0, &key), 0u);
  EXPECT_EQ(key, static_cast<uint32_t>('z'));
  int32_t panRow = 0;
  ASSERT_EQ(WinGetPan(WinKey, &panRow, nullptr), 0u);
  EXPECT_EQ(panRow, 1);
  EXPECT_NE(Screen().Row(24, 1, 12), "F1=Something");
}

TEST_F(KeyTest, TheBusyIndicatorRunsThroughTwentyFramesAndWraps) {
  const char* frames[] = {"       ", ">      ", "->     ", "-->    ", " -->   ",
                          "  -->  ", "   --> ", "    -->", "     --", "      -",
                          "       ", "      <", "     <-", "    <--", "   <-- ",
                          "  <--  ", " <--   ", "<--    ", "--     ", "-      "};
  ASSERT_EQ(WinOpenKey(), 0u);
  ASSERT_EQ(WinStartWait(), 0u);
  for (uint32_t step = 1; step <= 21; ++step) {
    ASSERT_EQ(WinUpdateWaitIndicator(), 0u);
    // Step 20 shows the blank frame 0 and step 21 shows frame 1 again, which proves the wrap.
    EXPECT_EQ(Screen().Row(24, 68, 7), frames[step % 20]) << step;
  }
  ASSERT_EQ(WinStopWait(), 0u);
  // Stopping when no wait is running is accepted too.
  ASSERT_EQ(WinStopWait(), 0u);
}

TEST_F(KeyTest, AClearedTerminalIsDrawnAgainFromTheWindows) {
  SVC_HANDLE window = Open(0, 2, 2, 3, 10);
  ASSERT_EQ(WinPutsAt(window, 0, 0, "kept"), 0u);
  uint32_t clears = Screen().clears;
  ASSERT_EQ(WinClearTerminal(), 0u);
  EXPECT_EQ(Screen().clears, clears + 1);
  // Nothing refreshed the window after the clear, so this text was drawn again from what the
  // window keeps.
  EXPECT_EQ(Screen().Row(2, 2, 4), "kept");
  EXPECT_EQ(Screen().At(0, 0).character, WIN_BACKGROUND_CHAR);
}

}  // namespace
