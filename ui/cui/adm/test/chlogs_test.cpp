// Tests of the logs page and the recent-logs view: the page lists an object's logs with the last
// slot first, shows the current log, and deletes the current and the marked logs only when the
// user says yes; the recent-logs view lists the entries with a time, each line keeping its
// entry, and shows the log of the entry chosen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chview.h"
#include "cui/form.h"
#include "cui/list.h"
#include "dtb/hive.h"
#include "dtb/joblog.h"
#include "dtb/object.h"
#include "dtb/util.h"
#include "sup/datetime.h"
#include "sup/status.h"
#include "tree_fixture.h"

namespace {

using cad_fixture::Step;
using tree_fixture::TreeTest;

constexpr uint32_t kListField = 255;
constexpr uint32_t kF5 = 0x3F00;
constexpr uint32_t kLogOpenFlags = 0x86F;  // read-write, created empty
constexpr uint32_t kLogLine = 0x01000000;
constexpr uint32_t kRecentLogs = 0x20010602;
constexpr uint32_t kRecentEntries = 200;
constexpr uint32_t kRecentIdsAt = 800;
constexpr uint32_t kRecentLogsCommand = 0xFF5602;
constexpr uint32_t kDeleteQuestion = 0xB0006;
// Times of the logs, far enough apart to show as different texts.
constexpr uint32_t kFirstTime = 1'700'000'000;
constexpr uint32_t kTimeStep = 86'400;

std::string TimeText(uint32_t time) {
  char text[256] = "";
  EXPECT_EQ(SvcGetDateTimeString(time, DATETIME_SHORT, sizeof text, text), SVC_OK);
  return text;
}

uint32_t LogIdOf(uint32_t slot) {
  return DTB_LOG_ID_FIRST + slot;
}

uint32_t SlotTime(uint32_t slot) {
  return kFirstTime + slot * kTimeStep;
}

uint32_t Listed(SVC_HANDLE, const SVC_GUID*, uint32_t, uint32_t logId, void* user) {
  static_cast<std::vector<uint32_t>*>(user)->push_back(logId);
  return 0;
}

class LogsTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (HasFatalFailure()) return;
    hDatabaseView = view_;
  }
  void TearDown() override {
    hDatabaseView = 0;
    TreeTest::TearDown();
  }

  // Logs of the object in these slots, each with the time of its slot and one line naming it.
  void AddLogs(const SVC_GUID& object, const std::vector<uint32_t>& slots) {
    std::vector<uint8_t> list(DTB_LOG_LIST_BYTES);
    for (uint32_t slot : slots) {
      store_fixture::Put32(list.data() + 4 * slot, SlotTime(slot));
      uint64_t hive = 0;
      ASSERT_EQ(EntOpenObjectHive(view_, &object, slot + 1, kLogOpenFlags, &hive), SVC_OK);
      ASSERT_EQ(EntLogStringString(view_, hive, kLogLine, LogText(slot).c_str(), "done"), SVC_OK);
      ASSERT_EQ(EntCloseObjectHive(view_, &object, hive), SVC_OK);
    }
    ASSERT_EQ(Put(engine_, object, DTB_LOG_LIST_PROPERTY, list), SVC_OK);
  }
  static std::string LogText(uint32_t slot) { return "log of slot " + std::to_string(slot); }

  std::vector<uint32_t> LogIds(const SVC_GUID& object) {
    std::vector<uint32_t> ids;
    EXPECT_EQ(EntEnumLogs(view_, &object, Listed, &ids), SVC_OK);
    return ids;
  }

  // The logs page of the object edited with the script; the lines' texts and log ids when the
  // script ended, and the destroy's status.
  uint32_t EditPage(const SVC_GUID& object, std::vector<Step> steps,
                    std::vector<std::string>* lines = nullptr,
                    std::vector<uint32_t>* data = nullptr) {
    uint32_t count = 0;
    const CadPageModule* modules = PrvLogPageModules(&count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(modules[0].id, CAD_PAGE_LOGS);
    void* page = nullptr;
    EXPECT_EQ(PrvCreatePage(view_, &object, CAD_PAGE_LOGS, nullptr, CAD_PAGE_SHEET, &page), SVC_OK);
    if (page == nullptr) return SVC_INVALID_HANDLE;
    const SVC_HANDLE form = static_cast<UsrForm*>(page)->form;
    Play(std::move(steps));
    SUP_IGNORE_STATUS(WinEditForm(form));
    ExpectPlayed();
    Lines(form, lines, data);
    return PrvDestroyPage(view_, &object, CAD_PAGE_LOGS, 1, page);
  }
  static void Lines(SVC_HANDLE form, std::vector<std::string>* lines, std::vector<uint32_t>* data) {
    uint32_t count = 0;
    EXPECT_EQ(WinGetNumberOfItems(form, kListField, &count), SVC_OK);
    for (uint32_t item = 0; item < count; ++item) {
      char text[256] = {};
      EXPECT_EQ(WinGetItemText(form, kListField, item, text, sizeof text), SVC_OK);
      WinItemData value{};
      EXPECT_EQ(WinGetItemData(form, kListField, item, &value), SVC_OK);
      if (lines != nullptr) lines->push_back(text);
      if (data != nullptr) data->push_back(value.value.u32);
    }
  }

  // The root's recent-logs record of these entries (time, object).
  void PutRecent(const std::vector<std::pair<uint32_t, SVC_GUID>>& entries) {
    std::vector<uint8_t> record(kRecentIdsAt + 16 * kRecentEntries);
    for (size_t entry = 0; entry < entries.size(); ++entry) {
      store_fixture::Put32(record.data() + 4 * entry, entries[entry].first);
      for (uint32_t word = 0; word < 4; ++word)
        store_fixture::Put32(record.data() + kRecentIdsAt + 16 * entry + 4 * word,
                             entries[entry].second.data[word]);
    }
    ASSERT_EQ(Put(engine_, root_, kRecentLogs, record), SVC_OK);
  }
};

TEST_F(LogsTest, ThePageListsTheLastSlotFirstAndStartsOnIt) {
  ASSERT_NO_FATAL_FAILURE(AddLogs(top_, {0, 5, 9}));
  std::vector<std::string> lines;
  std::vector<uint32_t> data;
  EXPECT_EQ(EditPage(top_, {{"", {WIN_KEY_ESCAPE}, [] {}}}, &lines, &data), SVC_OK);
  const std::vector<std::string> times = {TimeText(SlotTime(9)), TimeText(SlotTime(5)),
                                          TimeText(SlotTime(0))};
  EXPECT_EQ(lines, times);
  EXPECT_EQ(data, (std::vector<uint32_t>{LogIdOf(9), LogIdOf(5), LogIdOf(0)}));
  ASSERT_FALSE(seen_.empty());
  EXPECT_NE(seen_[0].find(Message(0xB0379)), std::string::npos) << seen_[0];
}

TEST_F(LogsTest, ViewKeysShowTheCurrentLogAndSaveNothing) {
  ASSERT_NO_FATAL_FAILURE(AddLogs(top_, {0, 5, 9}));
  const struct {
    const char* name;
    std::vector<uint32_t> keys;  // on the list, from its first line
    uint32_t slot;               // whose log is shown
  } cases[] = {
      {"Enter", {WIN_KEY_ENTER}, 9},
      {"v", {WIN_KEY_DOWN, 'v'}, 5},
      {"V", {WIN_KEY_DOWN, WIN_KEY_DOWN, 'V'}, 0},
      {"Insert", {WIN_KEY_DOWN, WIN_KEY_INSERT}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EditPage(top_, {{"", c.keys},
                              {LogText(c.slot), {WIN_KEY_ESCAPE}},
                              {Message(0xB0379), {WIN_KEY_ESCAPE}}}),
              SVC_OK);
    for (uint32_t other : {0u, 5u, 9u}) {
      if (other == c.slot) continue;
      ASSERT_GE(seen_.size(), 2u);
      EXPECT_EQ(seen_[1].find(LogText(other)), std::string::npos) << seen_[1];
    }
    EXPECT_EQ(LogIds(top_), (std::vector<uint32_t>{LogIdOf(0), LogIdOf(5), LogIdOf(9)}));
  }
}

TEST_F(LogsTest, DeleteRemovesTheCurrentAndTheMarkedLogsOnYes) {
  const struct {
    const char* name;
    std::vector<uint32_t> keys;    // on the list, from its first line, before Delete
    std::vector<uint32_t> answer;  // to the question
    std::vector<uint32_t> left;    // slots
  } cases[] = {
      {"the current one", {WIN_KEY_DOWN}, {WIN_KEY_ENTER}, {9, 0}},
      {"marked and current", {kF5, WIN_KEY_DOWN, WIN_KEY_DOWN}, {WIN_KEY_ENTER}, {5}},
      {"two marked, current among them", {kF5, WIN_KEY_DOWN, kF5}, {WIN_KEY_ENTER}, {0}},
      {"no", {kF5, WIN_KEY_DOWN}, {WIN_KEY_DOWN, WIN_KEY_ENTER}, {9, 5, 0}},
      {"escape", {}, {WIN_KEY_ESCAPE}, {9, 5, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SVC_GUID object = Add(top_, c.name);
    ASSERT_NO_FATAL_FAILURE(AddLogs(object, {0, 5, 9}));
    std::vector<uint32_t> keys = c.keys;
    keys.push_back(WIN_KEY_DELETE);
    std::vector<std::string> lines;
    std::vector<uint32_t> data;
    EXPECT_EQ(EditPage(object,
                       {{"", keys},
                        {Message(kDeleteQuestion), c.answer},
                        {Message(0xB0379), {WIN_KEY_ESCAPE}}},
                       &lines, &data),
              SVC_OK);
    std::vector<uint32_t> expected;
    std::vector<std::string> times;
    for (uint32_t slot : c.left) {
      expected.push_back(LogIdOf(slot));
      times.push_back(TimeText(SlotTime(slot)));
    }
    EXPECT_EQ(data, expected) << "the list is read again";
    EXPECT_EQ(lines, times);
    std::vector<uint32_t> stored(expected.rbegin(), expected.rend());
    EXPECT_EQ(LogIds(object), stored);
  }
}

TEST_F(LogsTest, AnObjectWithoutLogsShowsAnEmptyListThatIgnoresItsKeys) {
  std::vector<uint32_t> data;
  EXPECT_EQ(EditPage(top_, {{Message(0xB0379), {WIN_KEY_ENTER, WIN_KEY_DELETE, WIN_KEY_ESCAPE}}},
                     nullptr, &data),
            SVC_OK);
  EXPECT_TRUE(data.empty());
  for (const std::string& screen : seen_)
    EXPECT_EQ(screen.find(Message(kDeleteQuestion)), std::string::npos) << screen;
}

TEST_F(LogsTest, RecentLogsListEntriesWithATimeAndShowTheChosenLog) {
  const SVC_GUID first = Add(top_, "First job");
  const SVC_GUID second = Add(top_, "Second job");
  const SVC_GUID unlogged = Add(top_, "Unlogged job");
  ASSERT_NO_FATAL_FAILURE(AddLogs(first, {3}));
  ASSERT_NO_FATAL_FAILURE(AddLogs(second, {7}));
  ASSERT_NO_FATAL_FAILURE(PutRecent(
      {{SlotTime(3), first}, {0, unlogged}, {SlotTime(7), second}, {SlotTime(1), unlogged}}));
  const std::string firstLine = TimeText(SlotTime(3)) + "  First job";
  const std::string secondLine = TimeText(SlotTime(7)) + "  Second job";
  const std::string unloggedLine = TimeText(SlotTime(1)) + "  Unlogged job";
  Play({{firstLine, {WIN_KEY_DOWN, WIN_KEY_ENTER}},
        {LogText(7), {WIN_KEY_ESCAPE}},
        {secondLine, {WIN_KEY_UP, 'v'}},
        {LogText(3), {WIN_KEY_ESCAPE}},
        // A log no longer there shows nothing.
        {unloggedLine, {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_ESCAPE}}});
  ViewCtl* none = nullptr;
  EXPECT_EQ(PrvProcessCommand(view_, none, kRecentLogsCommand, 0, nullptr), CAD_CANCELLED);
  ExpectPlayed();
  ASSERT_EQ(seen_.size(), 5u);
  const std::string& list = seen_[0];
  EXPECT_EQ(list.find("Unlogged job"), list.rfind("Unlogged job"))
      << "the entry of time 0 has no line\n"
      << list;
  const size_t firstAt = list.find(firstLine);
  const size_t secondAt = list.find(secondLine);
  const size_t unloggedAt = list.find(unloggedLine);
  EXPECT_LT(firstAt, secondAt);
  EXPECT_LT(secondAt, unloggedAt);
}

}  // namespace
