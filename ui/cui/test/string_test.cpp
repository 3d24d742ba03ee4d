// String fields and the input box on the memory screen driver: capacities and display widths,
// scrolling, filters, alignment, Escape and Enter, characters that stand for function keys,
// and the UTF-8 form that must fit the caller's buffer.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cui/keys.h"
#include "cui/strfield.h"
#include "fault_points.h"
#include "memory_int.h"
#include "sup/memory.h"
#include "sup/scramble.h"
#include "sup/trace.h"
#include "trace_int.h"
#include "window_fixture.h"

namespace {

constexpr uint32_t kField = 1;

// The form's window row 1 as the idle handler saw it when the typed keys ran out; it then
// ends the edit with F10.
SVC_HANDLE g_window = 0;
std::string g_seenRow;

uint32_t SeeRowThenEnd(uint32_t) {
  WinPin pin(g_window);
  g_seenRow.clear();
  for (uint32_t k = 1; k <= 60; ++k) {
    uint32_t c = pin.get()->cells[pin.get()->bufferColumns + k].character;
    g_seenRow += c < 0x80 ? static_cast<char>(c) : '*';
  }
  SUP_IGNORE_STATUS(WinPushKeyStroke(WIN_KEY_F10));
  return 0;
}

class StringTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_EQ(WinAllocateForm("strings", WIN_STYLE_SINGLE, -1, -1, 5, 70, 0, 0, &form_), 0u);
    ASSERT_EQ(WinGetFormWindow(form_, &window_), 0u);
    g_window = window_;
    g_seenRow.clear();
  }
  void TearDown() override {
    SUP_IGNORE_STATUS(WinRemoveNullKey());
    if (form_ != 0) SUP_IGNORE_STATUS(WinReleaseForm(form_));
    WindowTest::TearDown();
  }
  // Adds a field over the buffer (capacity = its size), types the keys and ends with F10.
  uint32_t Run(uint32_t flags, std::vector<char>& buffer, const std::vector<uint32_t>& keys) {
    uint32_t status = WinAddStringToForm(form_, kField, flags, 1, 1,
                                         static_cast<uint32_t>(buffer.size()), buffer.data());
    if (status != 0) return status;
    Type(keys);
    Screen().keys.push_back(WIN_KEY_F10);
    return WinEditForm(form_);
  }
  void Type(const std::vector<uint32_t>& keys) {
    for (uint32_t key : keys) Screen().keys.push_back(key);
  }
  static std::vector<uint32_t> Text(const std::string& text) {
    return std::vector<uint32_t>(text.begin(), text.end());
  }
  std::string RowText(uint32_t row, uint32_t column, uint32_t count) {
    WinPin pin(window_);
    std::string text;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t c = pin.get()->cells[row * pin.get()->bufferColumns + column + k].character;
      text += c < 0x80 ? static_cast<char>(c) : '*';
    }
    return text;
  }
  uint32_t Width() {
    WinFldCtl* field = nullptr;
    EXPECT_EQ(WinGetField(form_, kField, &field), 0u);
    return static_cast<uint32_t>(field->width);
  }

  SVC_HANDLE form_ = 0;
  SVC_HANDLE window_ = 0;
};

TEST_F(StringTest, CapacityBoundsTheTextAndTheDisplay) {
  struct {
    const char* name;
    uint32_t capacity;
    uint32_t flags;
    std::string typed;
    uint32_t width;
    std::string stored;
  } cases[] = {
      {"capacity 10 keeps nine", 10, 0, "abcdefghij", 9, "abcdefghi"},
      {"digits only", 10, WIN_STRING_DIGITS, "1a2b3", 9, "123"},
      {"upper case", 10, WIN_STRING_UPPER, "abc", 9, "ABC"},
      {"lower case", 10, WIN_STRING_LOWER, "AbC", 9, "abc"},
      {"letters only", 10, WIN_STRING_LETTERS, "a1-b", 9, "ab"},
      {"hexadecimal digits", 10, WIN_STRING_HEX, "0fg9Z", 9, "0f9"},
      {"characters standing for keys go in", 20, 0, "a?b=c[d]`", 19, "a?b=c[d]`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer(c.capacity, '\0');
    ASSERT_EQ(Run(c.flags, buffer, Text(c.typed)), 0u);
    EXPECT_EQ(std::string(buffer.data()), c.stored);
    EXPECT_EQ(Width(), c.width);
    ASSERT_EQ(WinRemoveFieldFromForm(form_, kField), 0u);
  }
  std::vector<char> small(1, '\0');
  EXPECT_EQ(WinAddStringToForm(form_, kField, 0, 1, 1, 1, small.data()), 36u);
}

TEST_F(StringTest, ALongTextScrollsWithTheCursor) {
  std::vector<char> buffer(100, '\0');
  std::string typed;
  for (int i = 0; i < 70; ++i) typed += static_cast<char>('a' + i % 26);
  ASSERT_EQ(WinAddStringToForm(form_, kField, 0, 1, 1, 100, buffer.data()), 0u);
  EXPECT_EQ(Width(), 60u);
  ASSERT_EQ(WinInstallNullKey(SeeRowThenEnd), 0u);
  Type(Text(typed));
  ASSERT_EQ(WinEditForm(form_), 0u);
  // While editing, the last 60 typed were in view with the cursor after them.
  EXPECT_EQ(g_seenRow, typed.substr(10, 60));
  EXPECT_EQ(std::string(buffer.data()), typed);
  // Shown from the first character once the edit is over.
  EXPECT_EQ(RowText(1, 1, 60), typed.substr(0, 60));
}

TEST_F(StringTest, EnterFirstEmptiesAndEscapeRestores) {
  struct {
    const char* name;
    std::vector<uint32_t> keys;
    uint32_t status;
    std::string stored;
  } cases[] = {
      {"Enter as the first key starts from empty", {WIN_KEY_ENTER, 'x'}, 0, "x"},
      {"a character replaces the text", {'q'}, 0, "q"},
      {"End keeps it", {WIN_KEY_END, 'q'}, 0, "oldq"},
      {"Backspace and Delete",
       {WIN_KEY_END, WIN_KEY_BACKSPACE, WIN_KEY_HOME, WIN_KEY_DELETE},
       0,
       "l"},
      {"Escape restores and stays; F10 keeps the old text", {'q', WIN_KEY_ESCAPE}, 0, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer(10, '\0');
    std::memcpy(buffer.data(), "old", 4);
    ASSERT_EQ(Run(0, buffer, c.keys), c.status);
    EXPECT_EQ(std::string(buffer.data()), c.stored);
    ASSERT_EQ(WinRemoveFieldFromForm(form_, kField), 0u);
  }
  // A second Escape leaves the field and the form.
  std::vector<char> buffer(10, '\0');
  std::memcpy(buffer.data(), "old", 4);
  ASSERT_EQ(WinAddStringToForm(form_, kField, 0, 1, 1, 10, buffer.data()), 0u);
  Type({'q', WIN_KEY_ESCAPE, WIN_KEY_ESCAPE});
  EXPECT_EQ(WinEditForm(form_), WIN_ESCAPED);
  EXPECT_EQ(std::string(buffer.data()), "old");
  // A text kept by Down is put back when the form is left with Escape, on screen as well.
  Type({'n', 'e', 'w', WIN_KEY_DOWN, WIN_KEY_ESCAPE});
  EXPECT_EQ(WinEditForm(form_), WIN_ESCAPED);
  EXPECT_EQ(std::string(buffer.data()), "old");
  EXPECT_EQ(RowText(1, 1, 9), "old      ");
}

TEST_F(StringTest, AlignmentHoldsOnlyOutsideTheEdit) {
  std::vector<char> buffer(11, '\0');
  std::memcpy(buffer.data(), "ab", 3);
  ASSERT_EQ(WinAddStringToForm(form_, kField, WIN_STRING_RIGHT, 1, 1, 11, buffer.data()), 0u);
  ASSERT_EQ(WinRefreshField(form_, kField), 0u);
  EXPECT_EQ(RowText(1, 1, 10), "        ab");
  // While edited the text is left-aligned.
  ASSERT_EQ(WinInstallNullKey(SeeRowThenEnd), 0u);
  Type({WIN_KEY_END});
  ASSERT_EQ(WinEditForm(form_), 0u);
  EXPECT_EQ(g_seenRow.substr(0, 10), "ab        ");
  EXPECT_EQ(RowText(1, 1, 10), "        ab");
  ASSERT_EQ(WinRemoveNullKey(), 0u);
  ASSERT_EQ(WinRemoveFieldFromForm(form_, kField), 0u);
  ASSERT_EQ(WinAddStringToForm(form_, kField, WIN_STRING_CENTRE | WIN_STRING_MASKED, 1, 1, 11,
                               buffer.data()),
            0u);
  ASSERT_EQ(WinRefreshField(form_, kField), 0u);
  EXPECT_EQ(RowText(1, 1, 10), "    **    ");
}

TEST_F(StringTest, WhatIsStoredIsWhatIsShown) {
  // Three-byte characters in a 10-byte buffer: three fit with the terminator, a fourth does
  // not and is refused rather than dropped on the way to the buffer.
  std::vector<char> buffer(10, '\0');
  ASSERT_EQ(Run(0, buffer, {0x4E2D, 0x6587, 0x5B57, 0x4E2D, 'a'}), 0u);
  EXPECT_EQ(std::string(buffer.data()), "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97");
  ASSERT_EQ(WinRemoveFieldFromForm(form_, kField), 0u);
  std::vector<char> accent(4, '\0');
  ASSERT_EQ(Run(0, accent, {0xE9, 'x', 'y'}), 0u);
  EXPECT_EQ(std::string(accent.data()), "\xC3\xA9x");
}

TEST_F(StringTest, TheInputBoxEditsItsBuffer) {
  struct {
    const char* name;
    std::vector<uint32_t> keys;
    uint32_t status;
    uint8_t byte;
    std::string stored;
  } cases[] = {
      {"Enter keeps the preset", {WIN_KEY_ENTER}, 0, 0, "Macro.Mac"},
      {"typing replaces it", {'a', '.', 'm', WIN_KEY_ENTER}, 0, 0, "a.m"},
      {"F10 while editing", {WIN_KEY_END, 'x', WIN_KEY_F10}, 0, 0, "Macro.Macx"},
      {"Escape cancels", {'a', WIN_KEY_ESCAPE}, WIN_ESCAPED, 27, "Macro.Mac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[49] = "Macro.Mac";
    Type(c.keys);
    uint8_t byte = 99;
    EXPECT_EQ(WinInputStringEx(5, 5, 0, "File:", sizeof buffer, 48, buffer, &byte), c.status);
    EXPECT_EQ(byte, c.byte);
    EXPECT_EQ(std::string(buffer), c.stored);
  }
  char digits[8] = "";
  Type({'1', 'x', '2', WIN_KEY_ENTER});
  EXPECT_EQ(WinInputString(5, 5, WIN_STRING_DIGITS, "Seconds:", 7, 7, digits), 0u);
  EXPECT_EQ(std::string(digits), "12");
}

std::string Encoded(const char* text, uint32_t capacity) {
  std::vector<char> letters(capacity, '\0');
  EXPECT_EQ(SvcEncrypt2(letters.data(), text, capacity), 0u);
  return std::string(letters.data());
}

// The keys of a text and Enter, as a protected entry is typed.
std::vector<uint32_t> Entered(const std::string& text) {
  std::vector<uint32_t> keys(text.begin(), text.end());
  keys.push_back(WIN_KEY_ENTER);
  return keys;
}

std::vector<uint32_t> Joined(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> keys;
  for (const auto& part : parts) keys.insert(keys.end(), part.begin(), part.end());
  return keys;
}

TEST_F(StringTest, AProtectedPasswordIsStoredEncodedAndTypedTwice) {
  constexpr uint32_t kFlags = WIN_STRING_ENCODED_PASSWORD | WIN_STRING_VERIFY;
  const std::vector<uint32_t> boxKey = {'x'};
  struct {
    const char* name;
    std::vector<uint32_t> keys;
    std::string stored;
  } cases[] = {
      {"seven characters are refused and empty the field", Joined({Entered("short12"), boxKey}),
       ""},
      {"eight are typed again and stored encoded",
       Joined({Entered("secret12"), Entered("secret12"), boxKey}), Encoded("secret12", 40)},
      {"a different second entry is asked for again",
       Joined({Entered("secret12"), Entered("secret13"), boxKey, Entered("secret12"), boxKey}),
       Encoded("secret12", 40)},
      {"Escape in the second entry empties the field",
       Joined({Entered("secret12"), {WIN_KEY_ESCAPE}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer(40, '\0');
    ASSERT_EQ(Run(kFlags, buffer, c.keys), 0u);
    EXPECT_EQ(std::string(buffer.data()), c.stored);
    EXPECT_TRUE(Screen().keys.empty());
    ASSERT_EQ(WinRemoveFieldFromForm(form_, kField), 0u);
  }
  // Sixteen letters from A to P, two for each byte of "secret12".
  std::string letters = Encoded("secret12", 40);
  EXPECT_EQ(letters.size(), 16u);
  EXPECT_EQ(letters.find_first_not_of("ABCDEFGHIJKLMNOP"), std::string::npos);
}

TEST_F(StringTest, AnEncodedTextIsShownDecodedOrMasked) {
  struct {
    const char* name;
    uint32_t flags;
    std::string shown;
  } cases[] = {
      {"decoded", WIN_STRING_ENCODED_SHOWN, "abc      "},
      {"masked", WIN_STRING_ENCODED_MASKED, "******   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer(10, '\0');
    std::string letters = Encoded("abc", 10);
    std::memcpy(buffer.data(), letters.data(), letters.size());
    ASSERT_EQ(WinAddStringToForm(form_, kField, c.flags, 1, 1, 10, buffer.data()), 0u);
    ASSERT_EQ(WinRefreshField(form_, kField), 0u);
    EXPECT_EQ(RowText(1, 1, 9), c.shown);
    ASSERT_EQ(WinRemoveFieldFromForm(form_, kField), 0u);
  }
}

// Hiding a field draws blanks over it, whatever kind of text it shows; an encoded text is not
// decoded for that (the blank text has none of a field's length to decode).
TEST_F(StringTest, AHiddenEncodedTextLeavesBlanks) {
  for (const uint32_t flags :
       {WIN_STRING_ENCODED_SHOWN, WIN_STRING_ENCODED_MASKED, WIN_STRING_ENCODED_PASSWORD}) {
    SCOPED_TRACE(flags);
    std::vector<char> buffer(10, '\0');
    std::string letters = Encoded("abc", 10);
    std::memcpy(buffer.data(), letters.data(), letters.size());
    ASSERT_EQ(WinAddStringToForm(form_, kField, flags, 1, 1, 10, buffer.data()), 0u);
    ASSERT_EQ(WinRefreshField(form_, kField), 0u);
    ASSERT_NE(RowText(1, 1, 9), std::string(9, ' '));
    ASSERT_EQ(WinHideField(form_, kField), 0u);
    EXPECT_EQ(RowText(1, 1, 9), std::string(9, ' '));
    ASSERT_EQ(WinRemoveFieldFromForm(form_, kField), 0u);
  }
}

TEST_F(StringTest, AOneFieldFormAsksForAText) {
  struct {
    const char* name;
    uint32_t flags;
    std::vector<uint32_t> keys;
    uint32_t status;
    std::string text;
  } cases[] = {
      {"accepted", 0, {'h', 'i', WIN_KEY_F10}, 0, "hi"},
      {"left", 0, {'h', 'i', WIN_KEY_DOWN, WIN_KEY_ESCAPE}, WIN_ESCAPED, ""},
      {"a passphrase typed twice",
       WIN_STRING_ENCODED_MASKED | WIN_STRING_VERIFY,
       {'a', 'b', WIN_KEY_ENTER, 'a', 'b', WIN_KEY_ENTER, 'x', WIN_KEY_F10},
       0,
       Encoded("ab", 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Type(c.keys);
    char text[20] = "old";
    EXPECT_EQ(WinMecInputText("Passphrase", c.flags, sizeof text, text), c.status);
    EXPECT_EQ(std::string(text), c.text);
    EXPECT_TRUE(Screen().keys.empty());
  }
}

// Looks at every kernel block as it goes back for a text in its UTF-8 or UTF-32 form, and
// keeps the tags of the blocks that still held one.
class ReleasedBlocks {
 public:
  explicit ReleasedBlocks(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      needles_.push_back(text);
      std::string wide;
      for (char c : text) wide += std::string{c, '\0', '\0', '\0'};
      needles_.push_back(wide);
    }
    guard_.Probe(kPrvMemoryReleasePoint, &ReleasedBlocks::Look, this);
  }
  uint32_t released() const { return released_.load(); }
  std::vector<std::string> holding() {
    std::lock_guard<std::mutex> hold(mutex_);
    return holding_;
  }
  void Reset() {
    released_.store(0);
    std::lock_guard<std::mutex> hold(mutex_);
    holding_.clear();
  }

 private:
  // On the releasing thread, while the block is still its owner's.
  static uint64_t Look(void* context, uint64_t address, uint64_t size, uint64_t value) {
    auto* self = static_cast<ReleasedBlocks*>(context);
    self->released_.fetch_add(1);
    const std::string bytes(reinterpret_cast<const char*>(address), size);
    for (const std::string& needle : self->needles_) {
      if (bytes.find(needle) == std::string::npos) continue;
      char tag[64] = "";
      SUP_IGNORE_STATUS(SvcGetMemoryDescription(reinterpret_cast<const void*>(address), sizeof tag,
                                                tag, nullptr));
      std::lock_guard<std::mutex> hold(self->mutex_);
      self->holding_.push_back(tag);
      break;
    }
    return value;
  }

  std::vector<std::string> needles_;
  std::atomic<uint32_t> released_{0};
  std::mutex mutex_;
  std::vector<std::string> holding_;
  fault_points::Guard guard_;
};

// Every trace line, whatever the mask says, while it is installed; the lines that hold one
// of the texts are kept.
class TracedLines {
 public:
  explicit TracedLines(std::vector<std::string> texts) : texts_(std::move(texts)) {
    PrvSetTraceSink(&TracedLines::Sink, this);
  }
  ~TracedLines() { PrvSetTraceSink(nullptr, nullptr); }
  TracedLines(const TracedLines&) = delete;
  TracedLines& operator=(const TracedLines&) = delete;
  std::vector<std::string> holding() {
    std::lock_guard<std::mutex> hold(mutex_);
    return holding_;
  }
  void Reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    holding_.clear();
  }

 private:
  static void Sink(uint32_t, const char* line, void* context) {
    auto* self = static_cast<TracedLines*>(context);
    for (const std::string& text : self->texts_) {
      if (std::strstr(line, text.c_str()) == nullptr) continue;
      std::lock_guard<std::mutex> hold(self->mutex_);
      self->holding_.push_back(line);
      break;
    }
  }

  const std::vector<std::string> texts_;
  std::mutex mutex_;
  std::vector<std::string> holding_;
};

// Every copy the library makes of a protected text, plain or scrambled (the working copies,
// the form's snapshot, the verification form's buffer and field, the conversion buffers, the
// decoded copy a shown text is drawn from), is wiped before its block goes back, and no trace
// line holds the text.
TEST_F(StringTest, EveryCopyOfAProtectedTextIsWipedBeforeItIsFreed) {
  const std::string secret = "secret12";
  const std::string scrambled = Encoded(secret.c_str(), 40);
  ReleasedBlocks blocks({secret, scrambled});
  TracedLines traced({secret, scrambled});

  // The probe sees a block that still holds the text, and the sink a line that does.
  void* unwiped = nullptr;
  ASSERT_EQ(SvcAllocateMemory(64, 0, "Test: unwiped", &unwiped), SVC_OK);
  std::memcpy(unwiped, secret.c_str(), secret.size() + 1);
  ASSERT_EQ(SvcReleaseMemory(unwiped), SVC_OK);
  EXPECT_EQ(blocks.holding(), std::vector<std::string>{"Test: unwiped"});
  SUP_IGNORE_STATUS(Msg(TRACE_RESOURCE, "Test: %s", scrambled.c_str()));
  EXPECT_EQ(traced.holding().size(), 1u);

  const std::vector<uint32_t> boxKey = {'x'};
  constexpr uint32_t kPassword = WIN_STRING_ENCODED_PASSWORD | WIN_STRING_VERIFY;
  constexpr uint32_t kPassphrase = WIN_STRING_ENCODED_MASKED | WIN_STRING_VERIFY;
  enum class Through { kForm, kOneFieldForm, kInputBox };
  struct {
    const char* name;
    Through through;
    uint32_t flags;
    std::string before;  // what the caller's buffer holds at the start
    std::vector<uint32_t> keys;
  } cases[] = {
      {"a password typed twice", Through::kForm, kPassword, "",
       Joined({Entered(secret), Entered(secret), boxKey})},
      {"a second entry that differs, then the same", Through::kForm, kPassword, "",
       Joined({Entered(secret), Entered("secret13"), boxKey, Entered(secret), boxKey})},
      {"the second entry left with Escape", Through::kForm, kPassword, "",
       Joined({Entered(secret), {WIN_KEY_ESCAPE}})},
      {"a stored text shown decoded and typed again", Through::kForm, WIN_STRING_ENCODED_SHOWN,
       scrambled, Entered(secret)},
      {"a passphrase in the one-field form", Through::kOneFieldForm, kPassphrase, "",
       Joined({Entered(secret), Entered(secret), boxKey})},
      {"a passphrase in the input box", Through::kInputBox, WIN_STRING_ENCODED_MASKED, "",
       Entered(secret)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blocks.Reset();
    traced.Reset();
    std::vector<char> buffer(40, '\0');
    std::memcpy(buffer.data(), c.before.data(), c.before.size());
    Type(c.keys);
    Screen().keys.push_back(WIN_KEY_F10);
    switch (c.through) {
      case Through::kForm:
        ASSERT_EQ(WinAddStringToForm(form_, kField, c.flags, 1, 1, 40, buffer.data()), 0u);
        EXPECT_EQ(WinEditForm(form_), 0u);
        ASSERT_EQ(WinRemoveFieldFromForm(form_, kField), 0u);
        break;
      case Through::kOneFieldForm:
        EXPECT_EQ(WinMecInputText("Passphrase", c.flags, 40, buffer.data()), 0u);
        break;
      case Through::kInputBox:
        EXPECT_EQ(WinInputString(5, 5, c.flags, "Passphrase:", 40, 20, buffer.data()), 0u);
        break;
    }
    Screen().keys.clear();
    EXPECT_GT(blocks.released(), 0u);
    EXPECT_EQ(blocks.holding(), std::vector<std::string>{});
    EXPECT_EQ(traced.holding(), std::vector<std::string>{});
  }
}

}  // namespace
