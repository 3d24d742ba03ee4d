// The console administrator on the window library's memory screen driver, against the catalog
// service served in the test's process. A test plays the user through a script: each time the
// program waits for a key, the next step checks what the screen shows and types its keys.
// When the script is used up the exit key ends every form, so a test can never hang on one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "chint.h"
#include "cui/keys.h"
#include "cui/win.h"
#include "memory_driver.h"
#include "sup/message.h"

namespace cad_fixture {

namespace fs = std::filesystem;

constexpr uint32_t kCtrlE = 5;

struct Step {
  std::string shown;  // text the screen must show before the keys are typed ("" for any)
  std::vector<uint32_t> keys;
  std::function<void()> before = nullptr;  // what else happens meanwhile, before the keys
};

// Keys of a text.
inline std::vector<uint32_t> Typed(const std::string& text) {
  return std::vector<uint32_t>(text.begin(), text.end());
}

class CadTest : public catalog_service::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* catalog : {"krcuiwin.msg", "krcuiadm.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                    ProgramDirectory() / "resource" / catalog);
    }
    StartScreen(25, 80);
  }

  void StartScreen(uint32_t rows, uint32_t columns) {
    memory_driver::Screen& screen = memory_driver::Current();
    screen.rows = rows;
    screen.columns = columns;
    screen.initStatus = 0;
    screen.keys.clear();
    WinUseScreenDriver(memory_driver::Driver());
    ASSERT_EQ(WinInitialize(), SVC_OK);
    windows_ = true;
    ASSERT_EQ(SvcLoadMessage(CAD_MESSAGE_GROUP, CAD_CATALOG), SVC_OK);
    PrvSetFormSizes(rows, columns);
    ExitRequest.store(0);
    // An exit request of an earlier test may have left Escape keys on the library's stack.
    for (uint32_t key = 0; WinPopKeyStroke(&key) == SVC_OK;) {
    }
    current_ = this;
    ASSERT_EQ(WinInstallHotKey(kCtrlE, ExitKey), SVC_OK);
    ASSERT_EQ(WinInstallNullKey(Idle), SVC_OK);
  }

  void StopScreen() {
    if (!windows_) return;
    SUP_IGNORE_STATUS(WinRemoveNullKey());
    SUP_IGNORE_STATUS(WinRemoveHotKey(kCtrlE));
    SUP_IGNORE_STATUS(SvcUnloadMessage(CAD_MESSAGE_GROUP));
    SUP_IGNORE_STATUS(WinDeinitialize());
    WinUseScreenDriver(nullptr);
    windows_ = false;
    current_ = nullptr;
  }

  void TearDown() override {
    SUP_IGNORE_STATUS(PrvStopDatabase());
    StopScreen();
    ServiceTest::TearDown();
  }

  void Play(std::vector<Step> steps) {
    steps_ = std::move(steps);
    next_ = 0;
    seen_.clear();
  }
  // Every step was taken.
  void ExpectPlayed() { EXPECT_EQ(next_, steps_.size()) << "steps taken of the script"; }

  static std::string Screen() {
    memory_driver::Screen& screen = memory_driver::Current();
    std::string text;
    for (uint32_t row = 0; row < screen.rows; ++row) text += screen.Row(row) + "\n";
    return text;
  }
  static bool Shows(const std::string& text) { return Screen().find(text) != std::string::npos; }
  // The start of a message's text, as much as a box's first line holds.
  static std::string Message(uint32_t id, size_t length = 20) {
    return std::string(SvcGetMessagePtr(id)).substr(0, length);
  }

  // What the screen showed at each step, for a failure's message.
  std::vector<std::string> seen_;
  // While the screen shows this text the program is busy and only polls the keyboard: the
  // script waits.
  std::string busy_;

 private:
  static uint32_t ExitKey(uint32_t) { return SvcRaiseEvent(CAD_EVENT_EXIT_REQUEST, nullptr); }

  static uint32_t Idle(uint32_t) {
    CadTest* self = current_;
    if (self == nullptr || !memory_driver::Current().keys.empty()) return 0;
    if (!self->busy_.empty() && Shows(self->busy_)) return 0;
    if (self->next_ >= self->steps_.size()) {
      // The script is used up: leave whatever is open.
      self->seen_.push_back(Screen());
      if (++self->overrun_ < 4) memory_driver::Current().keys.push_back(kCtrlE);
      if (self->overrun_ == 4) {
        ADD_FAILURE() << "the program did not end after the script";
        ExitRequest.store(1);
      }
      for (uint32_t key = 0; key < 8 && self->overrun_ >= 4; ++key)
        memory_driver::Current().keys.push_back(WIN_KEY_ESCAPE);
      return 0;
    }
    const Step& step = self->steps_[self->next_++];
    const std::string screen = Screen();
    self->seen_.push_back(screen);
    EXPECT_NE(screen.find(step.shown), std::string::npos)
        << "step " << self->next_ << " expects \"" << step.shown << "\" on\n"
        << screen;
    if (step.before) step.before();
    for (uint32_t key : step.keys) memory_driver::Current().keys.push_back(key);
    return 0;
  }

  static inline CadTest* current_ = nullptr;
  std::vector<Step> steps_;
  size_t next_ = 0;
  uint32_t overrun_ = 0;
  bool windows_ = false;
};

}  // namespace cad_fixture
