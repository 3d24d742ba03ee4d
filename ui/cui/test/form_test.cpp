// Forms with a test field kind that logs every message and event: navigation, the edit and
// view loops, undo, the first error and releasing, on the memory screen driver.
#include "cui/form.h"

#include <functional>
#include <string>
#include <vector>

#include "cui/keys.h"
#include "sup/memory.h"
#include "window_fixture.h"

namespace {

// A field as this kind allocates it. The common part has to stay the first member: Add gives the
// form a pointer to it, and only there does it share the address of the allocated block.
struct TestField {
  WinFldCtl common;
  int32_t value;
};

// Messages ("m"), field events ("e") and form events ("f") go into one list, so a test can check
// their order among each other.
std::vector<std::string> g_log;
// Where the kind drew or erased its field: "m1 row,column" or "m6 row,column".
std::vector<std::string> g_places;
// How many of the next 104 events LogField answers with a refusal.
uint32_t g_refuseOnce = 0;
// The form that LogField tries to release from inside its 102 event, or 0 for none. The status of
// that attempt is kept in g_releaseStatus for the test to check after the edit.
SVC_HANDLE g_releaseFrom = 0;
uint32_t g_releaseStatus = 0;

// Gives entries such as "m2@5": message 2 for field 5. Edited relies on this shape, with one
// letter and the code before the "@".
std::string Entry(const char* kind, uint32_t id, uint32_t code) {
  return std::string(kind) + std::to_string(code) + "@" + std::to_string(id);
}

// Edits by reading keys: "x" changes the value, any other key ends the edit with that key.
uint32_t TestKind(SVC_HANDLE form, uint32_t id, uint32_t message, SVC_VARIANT* variants) {
  // Logged before anything can fail, so a message that ends in an error shows up too.
  g_log.push_back(Entry("m", id, message));
  WinFldCtl* field = nullptr;
  if (message == WIN_MSG_DISPLAY || message == WIN_MSG_ERASE) {
    if (WinGetField(form, id, &field) != 0) return 36;
    // The position is read at the moment of the message, so a move shows the old place in its
    // erase and the new one in its draw.
    g_places.push_back("m" + std::to_string(message) + " " + std::to_string(field->row) + "," +
                       std::to_string(field->column));
  }
  // The other messages need no work from this kind, and 0 lets the form go on.
  if (message != WIN_MSG_EDIT) return 0;
  if (WinGetField(form, id, &field) != 0) return 36;
  for (;;) {
    uint32_t key = 0;
    // A wait that fails ends the edit with an error rather than going round the loop again.
    if (WinWaitKey(0, &key) != 0) return 36;
    if (key == 'x') {
      // Writes straight into the test's variable, without keeping the old value or setting a flag:
      // undo and the changed flag are left to the form. Fields without a value must be read-only,
      // so that they never get here.
      ++*static_cast<int32_t*>(field->value);
      continue;
    }
    // The key that ended the edit goes back to the form, which decides where to go next.
    variants->value.u32 = key;
    return 0;
  }
}

uint32_t LogField(SVC_HANDLE form, uint32_t id, uint32_t event, SVC_VARIANT*) {
  g_log.push_back(Entry("e", id, event));
  // Any answer but 0 to event 104 refuses the value and keeps the form on the field. The count
  // goes down so that a later attempt gets through.
  if (event == 104 && g_refuseOnce > 0) {
    --g_refuseOnce;
    return 1;
  }
  // Tries the release while WinEditForm is still running on this form. The result is only stored,
  // and the callback answers 0 as usual.
  if (event == 102 && g_releaseFrom == form) g_releaseStatus = WinReleaseForm(form);
  return 0;
}

// Form events belong to no field, so they are logged with id 0.
uint32_t LogForm(SVC_HANDLE, uint32_t, uint32_t event, SVC_VARIANT*) {
  g_log.push_back(Entry("f", 0, event));
  return 0;
}

class FormTest : public WindowTest {
 protected:
  // The globals outlive a test, so they are reset here. The base comes first because the form
  // needs the window system it starts.
  void SetUp() override {
    WindowTest::SetUp();
    g_log.clear();
    g_places.clear();
    g_refuseOnce = 0;
    g_releaseFrom = 0;
    g_releaseStatus = 0;
    ASSERT_EQ(WinAllocateForm("form", WIN_STYLE_SINGLE, -1, -1, 10, 40, 0, 0, &form_), 0u);
  }
  void TearDown() override {
    if (form_ != 0) SUP_IGNORE_STATUS(WinReleaseForm(form_));
    WindowTest::TearDown();
  }
  // Adds a field of one row and five columns at row id, column 0, so field 1 is drawn at "1,0". On
  // success the form owns the block; on failure the status is returned and no field remains.
  uint32_t Add(uint32_t id, int32_t* value, uint32_t flags = 0) {
    void* memory = nullptr;
    // The block comes from the library's allocator because the form takes it over and nothing in
    // the tests releases it after a successful add.
    EXPECT_EQ(SvcAllocateMemory(sizeof(TestField), 0, "Win: FldCtl", &memory), 0u);
    auto* field = static_cast<TestField*>(memory);
    *field = {};
    field->common.kind = TestKind;
    field->common.flags = flags;
    field->common.row = static_cast<int32_t>(id);
    field->common.height = 1;
    field->common.width = 5;
    // A field without a value has size 0 to go with its null pointer.
    field->common.valueSize = value != nullptr ? sizeof *value : 0;
    field->common.value = value;
    uint32_t status = WinAddFieldToForm(form_, id, &field->common);
    if (status != 0) {
      // A refused field was not taken over by the form, so its block is still ours to release.
      SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
      return status;
    }
    // The callback is found by id, so it can be set only after the add. Field events sent during
    // the add itself are therefore not logged.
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
      // Searching backwards from position 0 can match only at the start, so this asks whether the
      // entry begins with "m2@". The id follows those three characters: "m2@9" gives 9.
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
  // The only field is read-only, which leaves nothing to edit, so WinEditForm scrolls the form as
  // a viewer would.
  ASSERT_EQ(Add(1, nullptr, WIN_FIELD_READ_ONLY), 0u);
  ASSERT_EQ(WinSetFormScrollLength(form_, 40), 0u);
  SVC_HANDLE window = 0;
  ASSERT_EQ(WinGetFormWindow(form_, &window), 0u);
  // A page is the 10 rows shown less two, so Page Down goes to 8. In the third case Up makes that
  // 7, and Page Up would give -1 but stops at 0. Forty Downs end at 31, the same limit that End
  // goes to.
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
    // The pan outlasts a run, so each case starts from the top again.
    ASSERT_EQ(WinSetPan(window, 0, 0), 0u);
    for (uint32_t key : c.keys) Screen().keys.push_back(key);
    Screen().keys.push_back(WIN_KEY_F10);
    EXPECT_EQ(WinEditForm(form_), 0u);
    // Starts at a value no case expects, so a call that wrote nothing would be noticed.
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
  // The ids go in as 5, 3, 9 and each row equals its id, so neither sorting by id nor sorting by
  // row gives the expected order.
  ASSERT_EQ(Add(5, &values[0]), 0u);
  ASSERT_EQ(Add(3, &values[1]), 0u);
  ASSERT_EQ(Add(9, &values[2]), 0u);
  // Each list starts with 5, the field the run opens on. F10 adds no entry, since it ends the
  // form. 'q' ends the edit but moves nowhere, so 5 is edited twice.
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
    // A run opens on the field edited last, so the start has to be set again for every case.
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
  // No F10 is queued: Enter on field 2 alone has to end the form, with the same 0 that F10 gives.
  Type({WIN_KEY_DOWN, WIN_KEY_ENTER});
  EXPECT_EQ(WinEditForm(form_), 0u);
  EXPECT_EQ(Edited(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(FormTest, EscapeAfterAChangeRestoresTheValues) {
  int32_t first = 10, second = 20;
  ASSERT_EQ(Add(1, &first), 0u);
  ASSERT_EQ(Add(2, &second), 0u);
  // The values reach 11 and 22 before Escape. The first field has already been left by then, and
  // its change is taken back as well.
  Type({'x', WIN_KEY_DOWN, 'x', 'x', WIN_KEY_ESCAPE});
  EXPECT_EQ(WinEditForm(form_), WIN_ESCAPED);
  EXPECT_EQ(first, 10);
  EXPECT_EQ(second, 20);
  // The next run starts on the field edited last.
  Type({'x', WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  EXPECT_EQ(first, 10);
  // 'x' went to field 2, where the last run stopped: 20 becomes 21 and the first value stays 10.
  EXPECT_EQ(second, 21);
  WinFldCtl* field = nullptr;
  ASSERT_EQ(WinGetField(form_, 2, &field), 0u);
  // TestKind never sets this flag, so the form itself noticed that the value changed.
  EXPECT_NE(field->flags & WIN_FIELD_CHANGED, 0u);
}

TEST_F(FormTest, ARefusedValueKeepsTheField) {
  int32_t value = 0;
  ASSERT_EQ(Add(1, &value), 0u);
  ASSERT_EQ(Add(2, &value), 0u);
  g_refuseOnce = 1;
  // The first Down is refused and field 1 is edited again; the second Down is accepted and moves
  // to field 2.
  Type({WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  EXPECT_EQ(Edited(), (std::vector<uint32_t>{1, 1, 2}));
}

TEST_F(FormTest, RemovingTheCurrentFieldMakesTheFirstEditableOneCurrent) {
  int32_t value = 0;
  // Comes first in the order but is read-only, so field 2 is the one that has to become current.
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
  // Only the read-only field is left, and a form with nothing to edit counts as locked.
  EXPECT_EQ(locked, 1u);
}

TEST_F(FormTest, TheFirstErrorOfTheAddsIsKept) {
  int32_t value = 0;
  EXPECT_EQ(Add(0, &value), 36u);
  EXPECT_EQ(Add(7, &value), 0u);
  // The same id a second time is refused with 36, as id 0 was.
  EXPECT_EQ(Add(7, &value), 36u);
  // Together with field 7 these fill all WIN_FORM_FIELDS places, so the next add finds the form
  // full.
  for (uint32_t id = 100; id < 100 + WIN_FORM_FIELDS - 1; ++id) ASSERT_EQ(Add(id, &value), 0u);
  EXPECT_EQ(Add(9999, &value), WIN_FORM_FULL);
  // Still the 36 of the very first add; the later WIN_FORM_FULL does not replace it.
  EXPECT_EQ(WinFormCreateError(form_), 36u);
}

TEST_F(FormTest, AnUnmatchedEndOfDeferRefreshesTheForm) {
  int32_t value = 0;
  ASSERT_EQ(Add(1, &value), 0u);
  g_log.clear();
  ASSERT_EQ(WinEndDeferForm(form_), 0u);
  // One drawing is three entries: event 105, the display message and event 106.
  EXPECT_EQ(g_log, (std::vector<std::string>{"e105@1", "m1@1", "e106@1"}));
  g_log.clear();
  ASSERT_EQ(WinBeginDeferForm(form_), 0u);
  ASSERT_EQ(WinRefreshField(form_, 1), 0u);
  ASSERT_EQ(WinEndDeferForm(form_), 0u);
  // Two drawings of three entries each: one for the refresh asked for during the deferral and one
  // for its end.
  EXPECT_EQ(g_log.size(), 6u);
}

TEST_F(FormTest, ACallbackReleasingItsRunningFormIsRefused) {
  int32_t value = 0;
  ASSERT_EQ(Add(1, &value), 0u);
  g_releaseFrom = form_;
  Type({WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  // The release is refused with 83 and the edit still ends normally, so the form stays valid for
  // TearDown.
  EXPECT_EQ(g_releaseStatus, 83u);
  g_releaseFrom = 0;
}

TEST_F(FormTest, OneEditSendsItsMessagesAndEventsInOrder) {
  int32_t value = 0;
  ASSERT_EQ(Add(4, &value), 0u);
  ASSERT_EQ(WinSetFormCallback(form_, LogForm), 0u);
  // Drops what the add has logged, so the list starts with the run itself.
  g_log.clear();
  Type({WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  // The field is drawn twice before its edit, once between f52 and f53 and once after f54. Event
  // 102 comes right before the edit message and 104 right after it, ahead of 103, so a value can
  // be refused before the field is left. Event 101 and message 4 mirror message 3 and event 100 at
  // the start.
  const std::vector<std::string> want = {
      "m3@4", "e100@4", "f50@0",  "f52@0", "e105@4", "m1@4",   "e106@4", "f53@0", "f54@0", "e105@4",
      "m1@4", "e106@4", "e102@4", "m2@4",  "e104@4", "e103@4", "e101@4", "m4@4",  "f51@0"};
  EXPECT_EQ(g_log, want);
}

TEST_F(FormTest, MovingAndSizingAFieldDrawsItOnlyWhereAsked) {
  struct Place {
    int32_t row, column, promptRow, promptColumn, height, width;
    // Lets EXPECT_EQ compare all six numbers at once.
    bool operator==(const Place&) const = default;
  };
  // Each case starts at row 1, column 0, size 1 by 5, with the prompt at 0,10. WinMoveField adds
  // its numbers, so -1 is a real step: 0 - 1 = -1, and the prompt goes from 10 to 9. For
  // WinSetFormFieldPosition -1 means keep. The resize gives 1 + 2 = 3 rows and 5 - 2 = 3 columns.
  struct {
    const char* name;
    bool hidden;
    std::function<uint32_t(SVC_HANDLE)> change;
    Place place;
    std::vector<std::string> drawn;
  } cases[] = {
      {"a new position erases the old place and draws the new one, the prompt stays",
       false,
       [](SVC_HANDLE form) { return WinSetFieldPosition(form, 1, 4, 6); },
       {4, 6, 0, 10, 1, 5},
       {"m6 1,0", "m1 4,6"}},
      {"a hidden field only stores its position",
       true,
       [](SVC_HANDLE form) { return WinSetFieldPosition(form, 1, 4, 6); },
       {4, 6, 0, 10, 1, 5},
       {}},
      {"a move takes the prompt along",
       false,
       [](SVC_HANDLE form) { return WinMoveField(form, 1, 2, -1); },
       {3, -1, 2, 9, 1, 5},
       {"m6 1,0", "m1 3,-1"}},
      {"a hidden field moves without drawing",
       true,
       [](SVC_HANDLE form) { return WinMoveField(form, 1, 2, 3); },
       {3, 3, 2, 13, 1, 5},
       {}},
      {"-1 keeps the row",
       false,
       [](SVC_HANDLE form) { return WinSetFormFieldPosition(form, 1, -1, 7); },
       {1, 7, 0, 10, 1, 5},
       {}},
      {"-1 keeps the column",
       false,
       [](SVC_HANDLE form) { return WinSetFormFieldPosition(form, 1, 8, -1); },
       {8, 0, 0, 10, 1, 5},
       {}},
      {"a display size is stored",
       false,
       [](SVC_HANDLE form) { return WinSetFieldDisplaySize(form, 1, 3, 12); },
       {1, 0, 0, 10, 3, 12},
       {}},
      {"a resize adds to the size",
       false,
       [](SVC_HANDLE form) { return WinResizeField(form, 1, 2, -2); },
       {1, 0, 0, 10, 3, 3},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t value = 0;
    ASSERT_EQ(Add(1, &value), 0u);
    ASSERT_EQ(WinSetFieldPrompt(form_, 1, 0, 10, "Name"), 0u);
    if (c.hidden) {
      ASSERT_EQ(WinHideField(form_, 1), 0u);
    }
    // Cleared only after the set-up, since setting the prompt or hiding the field may draw or
    // erase it.
    g_places.clear();
    EXPECT_EQ(c.change(form_), 0u);
    EXPECT_EQ(g_places, c.drawn);
    WinFldCtl* field = nullptr;
    ASSERT_EQ(WinGetField(form_, 1, &field), 0u);
    Place place{0, 0, field->promptRow, field->promptColumn, field->height, field->width};
    // Row and column are taken through the public call, the rest from the control itself, so both
    // ways of reading are covered.
    ASSERT_EQ(WinGetFieldPosition(form_, 1, &place.row, &place.column), 0u);
    EXPECT_EQ(place, c.place);
    ASSERT_EQ(WinRemoveFieldFromForm(form_, 1), 0u);
  }
  int32_t value = 0;
  ASSERT_EQ(Add(1, &value), 0u);
  int32_t row = -1;
  // A caller who wants only the row may pass null for the column.
  EXPECT_EQ(WinGetFieldPosition(form_, 1, &row, nullptr), 0u);
  EXPECT_EQ(row, 1);
}

TEST_F(FormTest, OnlyTheEndOfTheOutermostFieldDeferralRedraws) {
  enum Step { kBegin, kEnd };
  // Begins and ends are counted, and only the end that brings the count from 1 to 0 draws. Two
  // begins and one end leave 1 and draw nothing. An end at 0 neither draws nor goes below 0.
  // WIN_FIELD_DEFERRED has the effect of one begin already made.
  struct {
    const char* name;
    uint32_t flags;
    std::vector<Step> steps;
    std::vector<std::string> drawn;
    int32_t deferCount;
  } cases[] = {
      {"one deferral", 0, {kBegin, kEnd}, {"m1 1,0"}, 0},
      {"nested deferrals draw once", 0, {kBegin, kBegin, kEnd, kEnd}, {"m1 1,0"}, 0},
      {"an inner end draws nothing", 0, {kBegin, kBegin, kEnd}, {}, 1},
      {"an unmatched end stays at 0 and draws nothing", 0, {kEnd, kEnd}, {}, 0},
      {"a field created deferred is drawn by one end", WIN_FIELD_DEFERRED, {kEnd}, {"m1 1,0"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t value = 0;
    ASSERT_EQ(Add(1, &value, c.flags), 0u);
    g_places.clear();
    for (Step step : c.steps) {
      ASSERT_EQ(step == kBegin ? WinBeginDeferField(form_, 1) : WinEndDeferField(form_, 1), 0u);
    }
    EXPECT_EQ(g_places, c.drawn);
    WinFldCtl* field = nullptr;
    ASSERT_EQ(WinGetField(form_, 1, &field), 0u);
    EXPECT_EQ(field->deferCount, c.deferCount);
    ASSERT_EQ(WinRemoveFieldFromForm(form_, 1), 0u);
  }
}

TEST_F(FormTest, OtherInfoOfAFieldIsKeptApartFromTheForm) {
  int32_t value = 0;
  ASSERT_EQ(Add(1, &value), 0u);
  ASSERT_EQ(Add(2, &value), 0u);
  SVC_VARIANT info = {};
  info.type = SVC_VT_NUMBER;
  // The first and the last slot of a field, which get 100 and 107.
  for (uint32_t slot : {0u, 7u}) {
    info.value.u32 = 100 + slot;
    ASSERT_EQ(WinSetFieldOtherInfo(form_, 1, slot, &info), 0u);
  }
  info.value.u32 = 555;
  ASSERT_EQ(WinSetFormOtherInfo(form_, 0, &info), 0u);
  ASSERT_EQ(WinSetFieldOtherInfo(form_, 2, 0, &info), 0u);
  // Slot 7 of field 2 was never set, and reading it succeeds with 0. Slot 8 is past the end and
  // gives 36, while a field that does not exist gives WIN_UNKNOWN_FIELD.
  struct {
    uint32_t id, slot, status, value;
  } cases[] = {
      {1, 0, 0, 100},
      {1, 7, 0, 107},
      {2, 0, 0, 555},
      {2, 7, 0, 0},
      {1, 8, 36, 0},
      {4, 0, WIN_UNKNOWN_FIELD, 0},
      {0, 0, WIN_UNKNOWN_FIELD, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.slot));
    // Starts at zero, so the expected 0 of the failing rows also shows that they wrote no value.
    SVC_VARIANT got = {};
    EXPECT_EQ(WinGetFieldOtherInfo(form_, c.id, c.slot, &got), c.status);
    EXPECT_EQ(got.value.u32, c.value);
  }
  EXPECT_EQ(WinSetFieldOtherInfo(form_, 1, 8, &info), 36u);
  SVC_VARIANT formInfo = {};
  ASSERT_EQ(WinGetFormOtherInfo(form_, 0, &formInfo), 0u);
  EXPECT_EQ(formInfo.value.u32, 555u);
}

TEST_F(FormTest, FieldCallsOnAnUnknownFieldOrAReleasedFormChangeNothing) {
  int32_t value = 0;
  ASSERT_EQ(Add(1, &value), 0u);
  SVC_VARIANT info = {};
  int32_t row = 0;
  // Every call has the same shape, form and field id, so one loop can try them all. The 3s differ
  // from the field's own numbers, so a change that slipped through would show at the end.
  struct {
    const char* name;
    std::function<uint32_t(SVC_HANDLE, uint32_t)> call;
  } calls[] = {
      {"position", [](SVC_HANDLE f, uint32_t id) { return WinSetFieldPosition(f, id, 3, 3); }},
      {"move", [](SVC_HANDLE f, uint32_t id) { return WinMoveField(f, id, 3, 3); }},
      {"stored position",
       [](SVC_HANDLE f, uint32_t id) { return WinSetFormFieldPosition(f, id, 3, 3); }},
      {"get position",
       [&](SVC_HANDLE f, uint32_t id) { return WinGetFieldPosition(f, id, &row, nullptr); }},
      {"size", [](SVC_HANDLE f, uint32_t id) { return WinSetFieldDisplaySize(f, id, 3, 3); }},
      {"resize", [](SVC_HANDLE f, uint32_t id) { return WinResizeField(f, id, 3, 3); }},
      {"begin defer", [](SVC_HANDLE f, uint32_t id) { return WinBeginDeferField(f, id); }},
      {"end defer", [](SVC_HANDLE f, uint32_t id) { return WinEndDeferField(f, id); }},
      {"set info",
       [&](SVC_HANDLE f, uint32_t id) { return WinSetFieldOtherInfo(f, id, 0, &info); }},
      {"get info",
       [&](SVC_HANDLE f, uint32_t id) { return WinGetFieldOtherInfo(f, id, 0, &info); }},
      {"quick help", [](SVC_HANDLE f, uint32_t) { return WinSetFormQuickHelp(f, "help"); }},
  };
  SVC_HANDLE released = 0;
  ASSERT_EQ(WinAllocateForm("gone", 0, 0, 0, 5, 20, 0, 0, &released), 0u);
  ASSERT_EQ(WinReleaseForm(released), 0u);
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // Only asks for some error, as the exact status for a released form is not part of this test.
    EXPECT_NE(c.call(released, 1), 0u);
    // The quick help belongs to the form and takes no field.
    if (std::string(c.name) == "quick help") {
      EXPECT_EQ(c.call(form_, 0), 0u);
      continue;
    }
    // Field 2 was never added, and 0 is not a valid id.
    EXPECT_EQ(c.call(form_, 2), WIN_UNKNOWN_FIELD);
    EXPECT_EQ(c.call(form_, 0), WIN_UNKNOWN_FIELD);
  }
  WinFldCtl* field = nullptr;
  ASSERT_EQ(WinGetField(form_, 1, &field), 0u);
  EXPECT_EQ(field->row, 1);
  EXPECT_EQ(field->column, 0);
  EXPECT_EQ(field->height, 1);
  EXPECT_EQ(field->width, 5);
  EXPECT_EQ(field->deferCount, 0);
  // Nothing has been logged here since SetUp, so neither the add nor the refused calls drew
  // anything.
  EXPECT_TRUE(g_places.empty());
}

}  // namespace
