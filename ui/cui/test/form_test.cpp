// Forms with a test field kind that logs every message and event: navigation, the edit and
// view loops, undo, the first error and releasing, on the memory screen driver.
#include "cui/form.h"

#include <string>
#include <vector>

#include "cui/keys.h"
#include "sup/memory.h"
#include "window_fixture.h"

namespace {

struct TestField {
  WinFldCtl common;
  int32_t value;
};

std::vector<std::string> g_log;
uint32_t g_refuseOnce = 0;
SVC_HANDLE g_releaseFrom = 0;
uint32_t g_releaseStatus = 0;

std::string Entry(const char* kind, uint32_t id, uint32_t code) {
  return std::string(kind) + std::to_string(code) + "@" + std::to_string(id);
}

// Edits by reading keys: "x" changes the value, any other key ends the edit with that key.
uint32_t TestKind(SVC_HANDLE form, uint32_t id, uint32_t message, SVC_VARIANT* variants) {
  g_log.push_back(Entry("m", id, message));
  if (message != WIN_MSG_EDIT) return 0;
  WinFldCtl* field = nullptr;
  if (WinGetField(form, id, &field) != 0) return 36;
  for (;;) {
    uint32_t key = 0;
    if (WinWaitKey(0, &key) != 0) return 36;
    if (key == 'x') {
      ++*static_cast<int32_t*>(field->value);
      continue;
    }
    variants->value.u32 = key;
    return 0;
  }
}

uint32_t LogField(SVC_HANDLE form, uint32_t id, uint32_t event, SVC_VARIANT*) {
  g_log.push_back(Entry("e", id, event));
  if (event == 104 && g_refuseOnce > 0) {
    --g_refuseOnce;
    return 1;
  }
  if (event == 102 && g_releaseFrom == form) g_releaseStatus = WinReleaseForm(form);
  return 0;
}

uint32_t LogForm(SVC_HANDLE, uint32_t, uint32_t event, SVC_VARIANT*) {
  g_log.push_back(Entry("f", 0, event));
  return 0;
}

class FormTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    g_log.clear();
    g_refuseOnce = 0;
    g_releaseFrom = 0;
    g_releaseStatus = 0;
    ASSERT_EQ(WinAllocateForm("form", WIN_STYLE_SINGLE, -1, -1, 10, 40, 0, 0, &form_), 0u);
  }
  void TearDown() override {
    if (form_ != 0) SUP_IGNORE_STATUS(WinReleaseForm(form_));
    WindowTest::TearDown();
  }
  uint32_t Add(uint32_t id, int32_t* value, uint32_t flags = 0) {
    void* memory = nullptr;
    EXPECT_EQ(SvcAllocateMemory(sizeof(TestField), 0, "Win: FldCtl", &memory), 0u);
    auto* field = static_cast<TestField*>(memory);
    *field = {};
    field->common.kind = TestKind;
    field->common.flags = flags;
    field->common.row = static_cast<int32_t>(id);
    field->common.height = 1;
    field->common.width = 5;
    field->common.valueSize = value != nullptr ? sizeof *value : 0;
    field->common.value = value;
    uint32_t status = WinAddFieldToForm(form_, id, &field->common);
    if (status != 0) {
      SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
      return status;
    }
    EXPECT_EQ(WinSetFieldCallback(form_, id, LogField), 0u);
    return 0;
  }
  void Type(std::initializer_list<uint32_t> keys) {
    for (uint32_t key : keys) Screen().keys.push_back(key);
  }
  // The fields that got the edit message, in order.
  std::vector<uint32_t> Edited() const {
    std::vector<uint32_t> ids;
    for (const std::string& entry : g_log) {
      if (entry.rfind("m2@", 0) == 0) ids.push_back(std::stoul(entry.substr(3)));
    }
    return ids;
  }

  SVC_HANDLE form_ = 0;
};

TEST_F(FormTest, AFormWithoutEditableFieldsIsViewedAndScrolledWithinItsLength) {
  // A form whose buffer holds its 40 rows of content.
  ASSERT_EQ(WinReleaseForm(form_), 0u);
  ASSERT_EQ(WinAllocateForm("view", 0, 2, 2, 10, 40, 50, 40, &form_), 0u);
  ASSERT_EQ(Add(1, nullptr, WIN_FIELD_READ_ONLY), 0u);
  ASSERT_EQ(WinSetFormScrollLength(form_, 40), 0u);
  SVC_HANDLE window = 0;
  ASSERT_EQ(WinGetFormWindow(form_, &window), 0u);
  struct {
    const char* name;
    std::vector<uint32_t> keys;
    int32_t pan;
  } cases[] = {
      {"Down stops at the limit", std::vector<uint32_t>(40, WIN_KEY_DOWN), 31},
      {"Page Down moves a page less two rows", {WIN_KEY_PAGE_DOWN}, 8},
      {"Page Up does not pass the top", {WIN_KEY_PAGE_DOWN, WIN_KEY_UP, WIN_KEY_PAGE_UP}, 0},
      {"End", {WIN_KEY_END}, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WinSetPan(window, 0, 0), 0u);
    for (uint32_t key : c.keys) Screen().keys.push_back(key);
    Screen().keys.push_back(WIN_KEY_F10);
    EXPECT_EQ(WinEditForm(form_), 0u);
    int32_t pan = -1;
    ASSERT_EQ(WinGetPan(window, &pan, nullptr), 0u);
    EXPECT_EQ(pan, c.pan);
  }
  Type({WIN_KEY_ESCAPE});
  EXPECT_EQ(WinViewForm(form_), WIN_ESCAPED);
  EXPECT_TRUE(Edited().empty());
}

TEST_F(FormTest, NavigationFollowsTheOrderOfAdding) {
  int32_t values[3] = {};
  ASSERT_EQ(Add(5, &values[0]), 0u);
  ASSERT_EQ(Add(3, &values[1]), 0u);
  ASSERT_EQ(Add(9, &values[2]), 0u);
  struct {
    const char* name;
    std::vector<uint32_t> keys;
    std::vector<uint32_t> edited;
  } cases[] = {
      {"Tab goes round", {WIN_KEY_TAB, WIN_KEY_TAB, WIN_KEY_TAB, WIN_KEY_F10}, {5, 3, 9, 5}},
      {"Up from the first goes to the last", {WIN_KEY_UP, WIN_KEY_F10}, {5, 9}},
      {"other keys edit the field again", {'q', WIN_KEY_DOWN, WIN_KEY_F10}, {5, 5, 3}},
      {"Enter on the last field goes to the first",
       {WIN_KEY_UP, WIN_KEY_ENTER, WIN_KEY_F10},
       {5, 9, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WinSetCurrentFormField(form_, 5), 0u);
    g_log.clear();
    for (uint32_t key : c.keys) Screen().keys.push_back(key);
    EXPECT_EQ(WinEditForm(form_), 0u);
    EXPECT_EQ(Edited(), c.edited);
  }
}

TEST_F(FormTest, EnterOnAFieldThatEndsTheFormIsF10) {
  int32_t value = 0;
  ASSERT_EQ(Add(1, &value), 0u);
  ASSERT_EQ(Add(2, &value, WIN_FIELD_ENTER_ENDS), 0u);
  Type({WIN_KEY_DOWN, WIN_KEY_ENTER});
  EXPECT_EQ(WinEditForm(form_), 0u);
  EXPECT_EQ(Edited(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(FormTest, EscapeAfterAChangeRestoresTheValues) {
  int32_t first = 10, second = 20;
  ASSERT_EQ(Add(1, &first), 0u);
  ASSERT_EQ(Add(2, &second), 0u);
  Type({'x', WIN_KEY_DOWN, 'x', 'x', WIN_KEY_ESCAPE});
  EXPECT_EQ(WinEditForm(form_), WIN_ESCAPED);
  EXPECT_EQ(first, 10);
  EXPECT_EQ(second, 20);
  // The next run starts on the field edited last.
  Type({'x', WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  EXPECT_EQ(first, 10);
  EXPECT_EQ(second, 21);
  WinFldCtl* field = nullptr;
  ASSERT_EQ(WinGetField(form_, 2, &field), 0u);
  EXPECT_NE(field->flags & WIN_FIELD_CHANGED, 0u);
}

TEST_F(FormTest, ARefusedValueKeepsTheField) {
  int32_t value = 0;
  ASSERT_EQ(Add(1, &value), 0u);
  ASSERT_EQ(Add(2, &value), 0u);
  g_refuseOnce = 1;
  Type({WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  EXPECT_EQ(Edited(), (std::vector<uint32_t>{1, 1, 2}));
}

TEST_F(FormTest, RemovingTheCurrentFieldMakesTheFirstEditableOneCurrent) {
  int32_t value = 0;
  ASSERT_EQ(Add(1, nullptr, WIN_FIELD_READ_ONLY), 0u);
  ASSERT_EQ(Add(2, &value), 0u);
  ASSERT_EQ(Add(3, &value), 0u);
  ASSERT_EQ(WinSetCurrentFormField(form_, 3), 0u);
  ASSERT_EQ(WinRemoveFieldFromForm(form_, 3), 0u);
  EXPECT_EQ(WinRemoveFieldFromForm(form_, 3), WIN_UNKNOWN_FIELD);
  Type({WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  EXPECT_EQ(Edited(), (std::vector<uint32_t>{2}));
  ASSERT_EQ(WinRemoveFieldFromForm(form_, 2), 0u);
  uint32_t locked = 0;
  ASSERT_EQ(WinIsFormLocked(form_, &locked), 0u);
  EXPECT_EQ(locked, 1u);
}

TEST_F(FormTest, TheFirstErrorOfTheAddsIsKept) {
  int32_t value = 0;
  EXPECT_EQ(Add(0, &value), 36u);
  EXPECT_EQ(Add(7, &value), 0u);
  EXPECT_EQ(Add(7, &value), 36u);
  for (uint32_t id = 100; id < 100 + WIN_FORM_FIELDS - 1; ++id) ASSERT_EQ(Add(id, &value), 0u);
  EXPECT_EQ(Add(9999, &value), WIN_FORM_FULL);
  EXPECT_EQ(WinFormCreateError(form_), 36u);
}

TEST_F(FormTest, AnUnmatchedEndOfDeferRefreshesTheForm) {
  int32_t value = 0;
  ASSERT_EQ(Add(1, &value), 0u);
  g_log.clear();
  ASSERT_EQ(WinEndDeferForm(form_), 0u);
  EXPECT_EQ(g_log, (std::vector<std::string>{"e105@1", "m1@1", "e106@1"}));
  g_log.clear();
  ASSERT_EQ(WinBeginDeferForm(form_), 0u);
  ASSERT_EQ(WinRefreshField(form_, 1), 0u);
  ASSERT_EQ(WinEndDeferForm(form_), 0u);
  EXPECT_EQ(g_log.size(), 6u);
}

TEST_F(FormTest, ACallbackReleasingItsRunningFormIsRefused) {
  int32_t value = 0;
  ASSERT_EQ(Add(1, &value), 0u);
  g_releaseFrom = form_;
  Type({WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  EXPECT_EQ(g_releaseStatus, 83u);
  g_releaseFrom = 0;
}

TEST_F(FormTest, OneEditSendsItsMessagesAndEventsInOrder) {
  int32_t value = 0;
  ASSERT_EQ(Add(4, &value), 0u);
  ASSERT_EQ(WinSetFormCallback(form_, LogForm), 0u);
  g_log.clear();
  Type({WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  const std::vector<std::string> want = {
      "m3@4", "e100@4", "f50@0",  "f52@0", "e105@4", "m1@4",   "e106@4", "f53@0", "f54@0", "e105@4",
      "m1@4", "e106@4", "e102@4", "m2@4",  "e104@4", "e103@4", "e101@4", "m4@4",  "f51@0"};
  EXPECT_EQ(g_log, want);
}

}  // namespace
