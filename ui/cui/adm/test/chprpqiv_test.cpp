// Tests of the schedule's interval forms over a queue record of the test's own: what each level
// shows when it takes no part and by the schedule's rotation, the rotation fields editable only in
// the free rotation, the day values brought within what their fields offer, the current set
// counted from 1, and a cancelled form that stores nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cad_fixture.h"
#include "chint.h"
#include "cui/form.h"
#include "dtb/schedule.h"
#include "sup/status.h"

namespace {

enum : uint32_t { kMinute = 1, kHour, kDay, kWeek, kMonth, kYear };
constexpr uint32_t kFreeRotation = 12;

struct Level {
  uint32_t level;
  uint32_t enabledPrompt, intervalPrompt, setTypePrompt;
};
constexpr Level kLevels[] = {
    {kMinute, 0xB0221, 0xB0222, 0xB0223}, {kHour, 0xB0227, 0xB0228, 0xB0229},
    {kDay, 0xB022D, 0xB022E, 0xB022F},    {kWeek, 0xB0233, 0xB0234, 0xB0236},
    {kMonth, 0xB023A, 0xB023B, 0xB024B},  {kYear, 0xB024F, 0xB0250, 0xB0253},
};

class IntervalFormTest : public cad_fixture::CadTest {
 protected:
  void SetUp() override {
    CadTest::SetUp();
    if (HasFatalFailure()) return;
    queue_ = std::make_unique<_tagDTBPRP_QUEUE>();
    std::memset(queue_.get(), 0, sizeof *queue_);
  }
  // A level taking part, every 2nd, with three sets of type 1, the second current.
  _tagDTBQUEUE_SET_INFO& Enable(uint32_t level, uint32_t rotation = 0) {
    queue_->rotationAllowed = rotation != 0 ? 1 : 0;
    queue_->rotationType = rotation;
    _tagDTBQUEUE_SET_INFO& info = queue_->mediaSetInfo[level];
    info = {1, 1, 3, 1, 2, 0, 1, 0xFFF};
    return info;
  }
  uint32_t Edit(uint32_t level, std::vector<cad_fixture::Step> steps) {
    Play(std::move(steps));
    const uint32_t status = PrvEditIntervalForm(queue_.get(), level);
    ExpectPlayed();
    return status;
  }
  const _tagDTBQUEUE_SET_INFO& Stored(uint32_t level) const { return queue_->mediaSetInfo[level]; }

  std::unique_ptr<_tagDTBPRP_QUEUE> queue_;
};

// What the screen shows of a level's form, by whether the level takes part and the rotation.
TEST_F(IntervalFormTest, EachFormShowsItsFieldsByTheLevelsSwitchAndTheRotation) {
  struct Case {
    const char* what;
    bool enabled;
    uint32_t rotation;
    bool interval, rotationFields;
  };
  const Case cases[] = {{"takes no part", false, kFreeRotation, false, false},
                        {"no rotation", true, 0, true, false},
                        {"the free rotation", true, kFreeRotation, true, true},
                        {"a fixed rotation", true, 3, true, true}};
  for (const Level& level : kLevels) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(level.level) + " " + c.what);
      Enable(level.level, c.rotation).enabled = c.enabled ? 1 : 0;
      const std::vector<uint8_t> before(reinterpret_cast<const uint8_t*>(queue_.get()),
                                        reinterpret_cast<const uint8_t*>(queue_.get() + 1));
      bool interval = false, rotationFields = false;
      EXPECT_EQ(Edit(level.level, {{Message(level.enabledPrompt),
                                    {WIN_KEY_ESCAPE},
                                    [&] {
                                      interval = Shows(Message(level.intervalPrompt));
                                      rotationFields = Shows(Message(level.setTypePrompt));
                                    }}}),
                WIN_ESCAPED);
      EXPECT_EQ(interval, c.interval);
      EXPECT_EQ(rotationFields, c.rotationFields);
      // Cancelled: nothing stored.
      EXPECT_EQ(std::memcmp(before.data(), queue_.get(), before.size()), 0);
    }
  }
}

// Switching the level off on the form leaves only the switch.
TEST_F(IntervalFormTest, SwitchingTheLevelOffHidesEverythingElse) {
  Enable(kDay, kFreeRotation);
  bool interval = true;
  EXPECT_EQ(Edit(kDay, {{Message(0xB022E), {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER}},
                        {"", {WIN_KEY_F10}, [&] { interval = Shows(Message(0xB022E)); }}}),
            SVC_OK);
  EXPECT_FALSE(interval);
  EXPECT_EQ(Stored(kDay).enabled, 0u);
}

// Set type and count change only in the free rotation; another rotation fixes them.
TEST_F(IntervalFormTest, OnlyTheFreeRotationLetsTheSetCountChange) {
  for (const uint32_t rotation : {kFreeRotation, 3u}) {
    SCOPED_TRACE(rotation);
    Enable(kMinute, rotation);
    // Down to the set count (the fourth field), a new count, accepted.
    std::vector<uint32_t> keys(3, WIN_KEY_DOWN);
    keys.insert(keys.end(), {'7', WIN_KEY_ENTER, WIN_KEY_F10});
    EXPECT_EQ(Edit(kMinute, {{Message(0xB0224), keys}}), SVC_OK);
    EXPECT_EQ(Stored(kMinute).setType, 1u);
    EXPECT_EQ(Stored(kMinute).setCount, rotation == kFreeRotation ? 7u : 3u);
  }
}

TEST_F(IntervalFormTest, TheCurrentSetIsShownCountedFromOne) {
  Enable(kHour, kFreeRotation);
  bool shownFromOne = false;
  std::vector<uint32_t> keys(4, WIN_KEY_DOWN);
  keys.insert(keys.end(), {'1', WIN_KEY_ENTER, WIN_KEY_F10});
  EXPECT_EQ(Edit(kHour, {{Message(0xB022B), keys,
                          [&] {
                            const std::string screen = Screen();
                            const size_t at = screen.find(Message(0xB022B));
                            shownFromOne = at != std::string::npos &&
                                           screen.substr(at, 60).find(" 2") != std::string::npos;
                          }}}),
            SVC_OK);
  EXPECT_TRUE(shownFromOne);
  EXPECT_EQ(Stored(kHour).currentSet, 0u);
}

// A day value is brought within what its field offers; a weekday above the menu's last one
// becomes the last.
TEST_F(IntervalFormTest, DayValuesAreBroughtWithinTheirFields) {
  const struct {
    uint32_t level, rule, day, expected;
  } cases[] = {{kMonth, 0, 0, 1},    {kMonth, 0, 40, 31}, {kMonth, 0, 15, 15},
               {kMonth, 3, 31, 6},   {kMonth, 2, 4, 4},   {kMonth, 1, 40, 40},
               {kYear, 0, 400, 366}, {kYear, 0, 0, 1},    {kYear, 1, 400, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " rule " + std::to_string(c.rule) + " day " +
                 std::to_string(c.day));
    _tagDTBQUEUE_SET_INFO& info = Enable(c.level);
    info.dayRule = c.rule;
    info.dayValue = c.day;
    EXPECT_EQ(Edit(c.level, {{"", {WIN_KEY_F10}}}), SVC_OK);
    EXPECT_EQ(Stored(c.level).dayValue, c.expected);
    EXPECT_EQ(Stored(c.level).dayRule, c.rule);
  }
}

// The day field the sub type shows is the one stored: a day of the month typed, or a weekday
// chosen (the level starts on day 1).
TEST_F(IntervalFormTest, TheDayOfTheSubTypeIsStored) {
  const struct {
    uint32_t rule;
    std::vector<uint32_t> keys;  // on the fourth field shown
    uint32_t expected;
  } cases[] = {{0, {'2', '0', WIN_KEY_ENTER}, 20},
               {3, {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Enable(kMonth).dayRule = c.rule;
    std::vector<uint32_t> keys(3, WIN_KEY_DOWN);
    keys.insert(keys.end(), c.keys.begin(), c.keys.end());
    keys.push_back(WIN_KEY_F10);
    EXPECT_EQ(Edit(kMonth, {{Message(0xB023C), keys}}), SVC_OK);
    EXPECT_EQ(Stored(kMonth).dayRule, c.rule);
    EXPECT_EQ(Stored(kMonth).dayValue, c.expected);
  }
}

// A day of the month typed, then a weekday sub type chosen: the day becomes the last weekday.
TEST_F(IntervalFormTest, ChoosingAWeekdaySubTypeCapsTheDayTyped) {
  Enable(kMonth).dayRule = 0;
  EXPECT_EQ(
      Edit(kMonth, {{Message(0xB023D),
                     {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, '3', '1', WIN_KEY_ENTER, WIN_KEY_UP,
                      WIN_KEY_UP, WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_ENTER}},
                    {Message(0xB023E), {WIN_KEY_F10}}}),
      SVC_OK);
  EXPECT_EQ(Stored(kMonth).dayRule, 2u);
  EXPECT_EQ(Stored(kMonth).dayValue, 6u);
}

TEST_F(IntervalFormTest, ALevelOutsideTheSixIsRefused) {
  for (const uint32_t level : {0u, 7u}) EXPECT_EQ(PrvEditIntervalForm(queue_.get(), level), 36u);
  EXPECT_EQ(PrvEditIntervalForm(nullptr, kDay), 36u);
}

}  // namespace
